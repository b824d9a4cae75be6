// Genuine logins against a flood of wrong passwords. The genuine charge point connects from
// 127.0.0.1, the flood from 127.0.0.2 (another address to the service), each attempt a WebSocket
// handshake with Basic credentials. Phases: ROUNDS genuine logins alone, then the same while
// FLOOD wrong attempts are kept in flight (each one replaced when it ends), for at most LIMIT_S
// seconds. Prints one JSON object: the genuine login's latency alone and under the flood
// (median, p90, max in ms), and what the flood's attempts were answered.
//
//   node bench/login_flood.js <node_modules> <port> <id> <password> [FLOOD=2000] [ROUNDS=20]
const [modules, port, id, password, floodArg, roundsArg] = process.argv.slice(2);
const WebSocket = require(require('path').join(modules, 'ws'));
const FLOOD = Number(floodArg || 2000);
const ROUNDS = Number(roundsArg || 20);
const LIMIT_S = Number(process.env.LIMIT_S || 120);

const basic = (user, pw) => 'Basic ' + Buffer.from(`${user}:${pw}`).toString('base64');

// Resolves with [outcome, ms]: "open", "status N" or "error".
function attempt(pw, localAddress) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const done = (outcome) => resolve([outcome, Number(process.hrtime.bigint() - t0) / 1e6]);
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ocpp/${id}`, 'ocpp1.6', {
      headers: { Authorization: basic(id, pw) },
      localAddress,
      handshakeTimeout: 60000,
    });
    ws.on('open', () => { ws.terminate(); done('open'); });
    ws.on('unexpected-response', (_req, res) => { res.resume(); ws.terminate(); done(`status ${res.statusCode}`); });
    ws.on('error', () => done('error'));
  });
}

function stats(ms) {
  const s = [...ms].sort((a, b) => a - b);
  const at = (q) => s.length ? Math.round(s[Math.min(s.length - 1, Math.floor(q * s.length))] * 10) / 10 : null;
  return { n: s.length, p50_ms: at(0.5), p90_ms: at(0.9), max_ms: s.length ? Math.round(s[s.length - 1] * 10) / 10 : null };
}

async function genuine(rounds, until) {
  const ms = [];
  const failed = {};
  for (let i = 0; i < rounds && Date.now() < until; i++) {
    const [outcome, t] = await attempt(password, '127.0.0.1');
    if (outcome === 'open') ms.push(t); else failed[outcome] = (failed[outcome] || 0) + 1;
    await new Promise((r) => setTimeout(r, 50));  // the session before has left
  }
  return { ...stats(ms), failed };
}

(async () => {
  const until = Date.now() + LIMIT_S * 1000;
  const alone = await genuine(ROUNDS, until);
  const answered = {};
  let stop = false;
  let started = 0;
  const runner = async (n) => {
    while (!stop && Date.now() < until) {
      started++;
      const [outcome] = await attempt(`wrong-password-${n}-${started}`, '127.0.0.2');
      answered[outcome] = (answered[outcome] || 0) + 1;
    }
  };
  const flood = [];
  for (let n = 0; n < FLOOD; n++) flood.push(runner(n));
  await new Promise((r) => setTimeout(r, 2000));  // the flood is at full height
  const underFlood = await genuine(ROUNDS, until);
  stop = true;
  await Promise.all(flood);
  console.log(JSON.stringify({ flood: FLOOD, alone, under_flood: underFlood, flood_attempts: started, flood_answered: answered }));
  process.exit(0);
})();
