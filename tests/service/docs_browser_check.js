// Opens the API documentation page in headless Chromium, checks that the endpoint groups are
// shown and that "Try it out" of GET /health answers "OK".
// Usage: node docs_browser_check.js <chromium> <http port>; needs the "ws" package (NODE_PATH).
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const WebSocket = require('ws');

const [chromiumPath, port] = process.argv.slice(2);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'docs-check-'));
const browser = spawn(chromiumPath, [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-dev-shm-usage', `--user-data-dir=${profile}`, '--remote-debugging-address=127.0.0.1',
  '--remote-debugging-port=0', 'about:blank',
], { stdio: ['ignore', 'ignore', 'pipe'] });

function finish(code, message) {
  console.log(message);
  browser.kill('SIGKILL');
  try { fs.rmSync(profile, { recursive: true, force: true }); } catch (e) { /* left for the OS */ }
  process.exit(code);
}
setTimeout(() => finish(2, 'FAIL: no result within 60 s'), 60000).unref();

function devtoolsPort() {
  return new Promise((resolve, reject) => {
    let text = '';
    browser.stderr.on('data', (d) => {
      text += d;
      const m = text.match(/DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) resolve(m[1]);
    });
    browser.on('exit', (c) => reject(new Error(`chromium ended (${c}): ${text}`)));
  });
}

// The check itself, run inside the page.
const inPage = `(async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, fn, ms = 30000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) { const v = fn(); if (v) return v; await sleep(100); }
    const block = healthBlock && healthBlock();
    throw new Error('not shown: ' + what + (block ? ' in ' + block.outerHTML.slice(0, 1500) : ''));
  };
  await until('endpoint groups', () => document.querySelector('.opblock-tag'));
  const tags = [...document.querySelectorAll('.opblock-tag')].map((e) => e.getAttribute('data-tag'));
  const healthBlock = () => [...document.querySelectorAll('.opblock-get')].find((b) =>
      (b.querySelector('.opblock-summary-path') || {}).textContent === '/health');
  (await until('GET /health', healthBlock)).querySelector('.opblock-summary-control').click();
  (await until('Try it out', () => healthBlock().querySelector('.try-out__btn'))).click();
  (await until('Execute', () => healthBlock().querySelector('.execute'))).click();
  const body = await until('the answer', () => {
    const pre = healthBlock().querySelector('.live-responses-table tbody .response-col_description pre');
    return pre && pre.textContent.trim();
  });
  const status = healthBlock().querySelector('.live-responses-table tbody .response-col_status').textContent.trim();
  return { tags, status, body };
})()`;

async function main() {
  const dport = await devtoolsPort();
  const targets = await (await fetch(`http://127.0.0.1:${dport}/json/list`)).json();
  const page = targets.find((t) => t.type === 'page');
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
  let nextId = 1;
  const pending = new Map();
  ws.on('message', (m) => {
    const msg = JSON.parse(m);
    if (msg.id && pending.has(msg.id)) { pending.get(msg.id)(msg); pending.delete(msg.id); }
    if (msg.method === 'Page.loadEventFired' && onLoad) onLoad();
  });
  let onLoad = null;
  const loaded = new Promise((r) => { onLoad = r; });
  const send = (method, params) => new Promise((r) => {
    const id = nextId++;
    pending.set(id, r);
    ws.send(JSON.stringify({ id, method, params }));
  });
  await send('Page.enable', {});
  await send('Page.navigate', { url: `http://127.0.0.1:${port}/docs` });
  // The page's own load, then the check (which waits for the rendering itself).
  await loaded;
  const res = await send('Runtime.evaluate', { expression: inPage, awaitPromise: true, returnByValue: true });
  if (res.result.exceptionDetails) {
    return finish(1, 'FAIL: ' + JSON.stringify(res.result.exceptionDetails.exception || res.result.exceptionDetails));
  }
  finish(0, 'RESULT ' + JSON.stringify(res.result.result.value));
}

main().catch((e) => finish(1, 'FAIL: ' + e.message));
