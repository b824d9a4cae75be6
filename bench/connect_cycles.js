// Connect/disconnect churn: N charge points each connect, boot, heartbeat and close, `parallel`
// at a time. Used to look for memory that grows per connection (run the service under
// LeakSanitizer or watch its resident memory). Loopback only; bounded by N.
// Usage: node bench/connect_cycles.js <port> [cycles=3000] [parallel=20]
const WebSocket = require(require('path').join(__dirname, '..', 'node_modules', 'ws'));

const port = process.argv[2];
const cycles = Number(process.argv[3] || 3000);
const parallel = Number(process.argv[4] || 20);
let started = 0, done = 0, failed = 0;

function one(n) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ocpp/CYCLE-${n % 500}`, 'ocpp1.6');
    const timer = setTimeout(() => { failed++; ws.terminate(); resolve(); }, 10000);
    ws.on('open', () => ws.send(JSON.stringify([2, 'b', 'BootNotification', { chargePointVendor: 'V', chargePointModel: 'M' }])));
    ws.on('message', (m) => {
      const f = JSON.parse(m.toString());
      if (f[0] === 2) { ws.send(JSON.stringify([3, f[1], { status: 'Accepted' }])); return; }
      if (f[1] === 'b') ws.send(JSON.stringify([2, 'h', 'Heartbeat', {}]));
      else if (f[1] === 'h') ws.close(1000);
    });
    ws.on('close', () => { clearTimeout(timer); done++; resolve(); });
    ws.on('error', () => {});
  });
}

async function worker() {
  while (started < cycles) await one(started++);
}

Promise.all(Array.from({ length: parallel }, worker)).then(() => {
  console.log(`cycles=${done} failed=${failed}`);
});
