// Genuine logins against a flood of wrong passwords. The genuine charge points connect from
// 127.0.0.1, the flood from 127.0.0.2 (another address to the service), each attempt a WebSocket
// handshake with Basic credentials. Phases: ROUNDS genuine charge points log in alone, then ROUNDS
// others while FLOOD wrong attempts are kept in flight (each one replaced when it ends), for at
// most LIMIT_S seconds. Each genuine charge point logs in twice: first with its password checked
// in full (a key derivation), then again (known from its first login). Prints one JSON object:
// the latencies (median, p90, max in ms) of each, and what the flood's attempts were answered.
// The genuine ids are <id>-0 ... <id>-(2*ROUNDS-1), each with the password given.
//
//   node bench/login_flood.js <node_modules> <port> <id> <password> [FLOOD=2000] [ROUNDS=20]
const [modules, port, id, password, floodArg, roundsArg] = process.argv.slice(2);
const WebSocket = require(require('path').join(modules, 'ws'));
const FLOOD = Number(floodArg || 2000);
const ROUNDS = Number(roundsArg || 20);
const LIMIT_S = Number(process.env.LIMIT_S || 120);

const basic = (user, pw) => 'Basic ' + Buffer.from(`${user}:${pw}`).toString('base64');

// Resolves with [outcome, ms]: "open", "status N" or "error".
function attempt(cp, pw, localAddress) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const done = (outcome) => resolve([outcome, Number(process.hrtime.bigint() - t0) / 1e6]);
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ocpp/${cp}`, 'ocpp1.6', {
      headers: { Authorization: basic(cp, pw) },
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

async function genuine(first, rounds, until) {
  const ms = { first: [], again: [] };
  const failed = {};
  for (let i = first; i < first + rounds && Date.now() < until; i++) {
    for (const pass of ['first', 'again']) {
      const [outcome, t] = await attempt(`${id}-${i}`, password, '127.0.0.1');
      if (outcome === 'open') ms[pass].push(t); else failed[outcome] = (failed[outcome] || 0) + 1;
      await new Promise((r) => setTimeout(r, 50));  // the session before has left
    }
  }
  return { first_login: stats(ms.first), known_login: stats(ms.again), failed };
}

(async () => {
  const until = Date.now() + LIMIT_S * 1000;
  const alone = await genuine(0, ROUNDS, until);
  const answered = {};
  let stop = false;
  let started = 0;
  const runner = async (n) => {
    while (!stop && Date.now() < until) {
      started++;
      const [outcome] = await attempt(`${id}-flooded`, `wrong-password-${n}-${started}`, '127.0.0.2');
      answered[outcome] = (answered[outcome] || 0) + 1;
    }
  };
  const flood = [];
  for (let n = 0; n < FLOOD; n++) flood.push(runner(n));
  await new Promise((r) => setTimeout(r, 2000));  // the flood is at full height
  const underFlood = await genuine(ROUNDS, ROUNDS, until);
  stop = true;
  await Promise.all(flood);
  console.log(JSON.stringify({ flood: FLOOD, alone, under_flood: underFlood, flood_attempts: started, flood_answered: answered }));
  process.exit(0);
})();
