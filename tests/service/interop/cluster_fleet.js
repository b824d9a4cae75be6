// A fleet of independent OCPP-J charge points (ocpp-rpc, strict schema validation) that stays
// connected: after losing its connection each one comes back within about a second, as real
// charge points do after a node of the central system is gone.
// Usage: node cluster_fleet.js <node_modules> <port> <count> [prefix]
// Prints one JSON line per event: {"event":"open","id"} once a (re)connection is booted,
// {"event":"close","id","code"} when a connection is lost. Runs until killed.
const path = require('path');
const { RPCClient } = require(path.join(process.argv[2], 'ocpp-rpc'));

const port = Number(process.argv[3]);
const count = Number(process.argv[4]);
const prefix = process.argv[5] ?? 'CL-';
const HEARTBEAT_MS = 2000;
// The first connection is not retried by the client itself; a bounded number of our own tries
// keeps a proxy that is not yet up from failing the fleet.
const FIRST_CONNECT_TRIES = 50;
const FIRST_CONNECT_PAUSE_MS = 200;

function report(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

const accepted = { status: 'Accepted' };

function answers(identity) {
  return {
    GetConfiguration: () => ({ configurationKey: [{ key: 'Identity', readonly: true, value: identity }] }),
    ChangeConfiguration: () => accepted,
    SetChargingProfile: () => accepted,
    ClearChargingProfile: () => accepted,
    Reset: () => accepted,
    RemoteStartTransaction: () => accepted,
    RemoteStopTransaction: () => accepted,
    ChangeAvailability: () => accepted,
    TriggerMessage: () => accepted,
    DataTransfer: () => accepted,
    UnlockConnector: () => ({ status: 'Unlocked' }),
  };
}

function startChargePoint(identity) {
  const cli = new RPCClient({
    endpoint: `ws://127.0.0.1:${port}/ocpp`,
    identity,
    protocols: ['ocpp1.6'],
    strictMode: true,
    reconnect: true,
    maxReconnects: Infinity,
    // Short and nearly flat: a charge point of a lost node is connected elsewhere within ~1 s.
    backoff: { initialDelay: 100, maxDelay: 800, factor: 2, randomisationFactor: 0.2 },
    callTimeoutMs: 10000,
  });
  for (const [method, answer] of Object.entries(answers(identity))) cli.handle(method, answer);

  cli.on('open', async () => {
    try {
      const boot = await cli.call('BootNotification', { chargePointVendor: 'Cluster', chargePointModel: 'Fleet' });
      if (boot.status === 'Accepted') report({ event: 'open', id: identity });
      else report({ event: 'boot', id: identity, status: boot.status });
    } catch (e) {
      // The connection went away before the answer; the next 'open' boots again.
    }
  });
  cli.on('disconnect', ({ code }) => report({ event: 'close', id: identity, code }));

  setInterval(() => {
    if (cli.state === RPCClient.OPEN) cli.call('Heartbeat', {}).catch(() => {});
  }, HEARTBEAT_MS);

  (async () => {
    for (let attempt = 1; ; attempt++) {
      try {
        await cli.connect();
        return;
      } catch (e) {
        if (attempt >= FIRST_CONNECT_TRIES) {
          report({ event: 'failed', id: identity, error: String(e && e.message) });
          return;
        }
        await new Promise((r) => setTimeout(r, FIRST_CONNECT_PAUSE_MS));
      }
    }
  })();
}

for (let i = 1; i <= count; i++) startChargePoint(`${prefix}${String(i).padStart(2, '0')}`);

process.on('SIGTERM', () => process.exit(0));
