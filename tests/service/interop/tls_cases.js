// Opens one WebSocket per case against the service and prints how each ended, one JSON line per
// case: {"name", "outcome": "open" | "status <code>" | "tls <reason>" | "error <text>", "cert_cn"}.
// Usage: node tls_cases.js <node_modules> <cases as JSON>
// A case: {"name", "url", "ca", "cert", "key", "headers", "hold_ms"} (file paths, all but name and
// url optional). With hold_ms an opened connection stays open that long and then must answer a
// ping ("still_open_after_hold").
const fs = require('fs');
const path = require('path');
const WebSocket = require(path.join(process.argv[2], 'ws'));

function run(c) {
  return new Promise((resolve) => {
    const o = { headers: c.headers || {}, handshakeTimeout: 5000 };
    for (const k of ['ca', 'cert', 'key']) if (c[k]) o[k] = fs.readFileSync(c[k]);
    let done = false;
    const finish = (outcome, extra) => {
      if (done) return;
      done = true;
      resolve(Object.assign({ name: c.name, outcome }, extra || {}));
    };
    const ws = new WebSocket(c.url, ['ocpp1.6'], o);
    ws.on('open', () => {
      const peer = ws._socket && ws._socket.getPeerCertificate ? ws._socket.getPeerCertificate() : null;
      const cn = peer && peer.subject ? peer.subject.CN : null;
      if (!c.hold_ms) {
        finish('open', { cert_cn: cn });
        ws.close(1000);
        return;
      }
      setTimeout(() => {
        const noPong = setTimeout(() => {
          finish('open', { cert_cn: cn, still_open_after_hold: false });
          ws.terminate();
        }, 2000);
        ws.once('pong', () => {
          clearTimeout(noPong);
          finish('open', { cert_cn: cn, still_open_after_hold: true });
          ws.close(1000);
        });
        if (ws.readyState === WebSocket.OPEN) ws.ping();
      }, c.hold_ms);
    });
    ws.on('close', () => finish('closed early'));
    ws.on('unexpected-response', (req, res) => {
      finish('status ' + res.statusCode, { www_authenticate: res.headers['www-authenticate'] || null });
      req.destroy();
    });
    ws.on('error', (e) => {
      const text = String(e && (e.code || e.message));
      // A server that refuses the client's certificate ends the handshake with an alert, which
      // the client may see only as a reset or an early close.
      finish(/SSL|TLS|ECONNRESET|socket hang up|EPROTO|CERT|certificate/i.test(text + ' ' + e.message) ? 'tls ' + text : 'error ' + text);
    });
  });
}

(async () => {
  const cases = JSON.parse(process.argv[3]);
  for (const c of cases) console.log(JSON.stringify(await run(c)));
})().catch((e) => {
  console.error('cases failed:', e && e.stack ? e.stack : e);
  process.exit(1);
});
