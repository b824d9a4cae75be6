// An independent OCPP-J client (ocpp-rpc, strict schema validation) against the service.
// Usage: node ocpp_rpc_client.js <node_modules> <port> [options as JSON]
// Options: {"identity", "password", "tls": {"ca", "cert", "key"} (file paths; wss when given)}.
const fs = require('fs');
const path = require('path');
const { RPCClient } = require(path.join(process.argv[2], 'ocpp-rpc'));

async function main() {
  const opts = process.argv[4] ? JSON.parse(process.argv[4]) : {};
  const scheme = opts.tls ? 'wss' : 'ws';
  const wsOpts = {};
  if (opts.tls) {
    for (const k of ['ca', 'cert', 'key']) if (opts.tls[k]) wsOpts[k] = fs.readFileSync(opts.tls[k]);
  }
  const cli = new RPCClient({
    endpoint: `${scheme}://127.0.0.1:${process.argv[3]}/ocpp`,
    identity: opts.identity || 'RPC-CP1',
    password: opts.password ?? null,
    protocols: ['ocpp1.6'],
    strictMode: true,
    reconnect: false,
    wsOpts,
  });
  cli.handle(({ method, params }) => {
    // The service configures a new charge point; accept what it asks.
    if (method === 'ChangeConfiguration' || method === 'SetChargingProfile') return { status: 'Accepted' };
    throw new Error('unexpected ' + method);
  });
  await cli.connect();
  const boot = await cli.call('BootNotification', { chargePointVendor: 'Interop', chargePointModel: 'RPC' });
  if (boot.status !== 'Accepted' || typeof boot.interval !== 'number') throw new Error('boot ' + JSON.stringify(boot));
  for (let i = 0; i < 3; i++) {
    const hb = await cli.call('Heartbeat', {});
    if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(hb.currentTime)) throw new Error('heartbeat ' + JSON.stringify(hb));
  }
  await cli.close({ code: 1000 });
  console.log('interop ok');
}

main().catch((e) => {
  console.error('interop failed:', e && e.stack ? e.stack : e);
  process.exit(1);
});
