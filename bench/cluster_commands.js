// Commands per second through the HTTP API: `concurrency` clients on kept-alive connections send
// POST /get_configuration/<infra id> for the given charge points in turn, for `seconds`.
// Usage: node bench/cluster_commands.js <port> <ids file, one infra id per line> <concurrency> <seconds>
// Prints one JSON line: requests, non-200 answers, commands per second, latency percentiles (ms).
const http = require('http');
const fs = require('fs');

const [port, idsFile, concurrencyText, secondsText] = process.argv.slice(2);
const ids = fs.readFileSync(idsFile, 'utf8').split('\n').filter(Boolean);
const concurrency = Number(concurrencyText);
const seconds = Number(secondsText);
if (!ids.length || !(concurrency > 0) || !(seconds > 0)) {
  console.error('usage: cluster_commands.js <port> <ids file> <concurrency> <seconds>');
  process.exit(2);
}
const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
const latencies = [];
let failures = 0;
let next = 0;

function send(id) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const req = http.request(
      { host: '127.0.0.1', port, method: 'POST', agent, path: '/get_configuration/' + encodeURIComponent(id),
        headers: { 'Content-Type': 'application/json' }, timeout: 60000 },
      (res) => {
        res.resume();
        res.on('end', () => {
          if (res.statusCode !== 200) failures++;
          latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
          resolve();
        });
      });
    req.on('error', () => { failures++; resolve(); });
    req.on('timeout', () => req.destroy());
    req.end('{}');
  });
}

async function worker(until) {
  while (Date.now() < until) await send(ids[next++ % ids.length]);
}

(async () => {
  const start = Date.now();
  const until = start + seconds * 1000;
  await Promise.all(Array.from({ length: concurrency }, () => worker(until)));
  const elapsed = (Date.now() - start) / 1000;
  latencies.sort((a, b) => a - b);
  const pct = (p) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))] : null);
  console.log(JSON.stringify({
    requests: latencies.length, failures, per_second: latencies.length / elapsed,
    p50_ms: pct(0.5), p90_ms: pct(0.9), p99_ms: pct(0.99),
  }));
  agent.destroy();
})();
