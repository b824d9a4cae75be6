// Fetches /metrics from a running service and reads it with an independent parser of the
// Prometheus text format; prints the samples as one JSON object, keyed by the metric name and its
// labels in name order: {"name{a=\"x\",b=\"y\"}": value}, and the type of every family.
// Usage: node metrics_check.js <http port>; needs parse-prometheus-text-format (NODE_PATH).
'use strict';
const parse = require('parse-prometheus-text-format');

const port = process.argv[2];
setTimeout(() => { console.log('FAIL: no answer within 30 s'); process.exit(2); }, 30000).unref();

// The parser loses track of a histogram whose _count and _sum lines come before its buckets (the
// format allows any order of a family's lines; prometheus-cpp writes _count first): each
// family's bucket lines are handed to it first, the lines themselves unchanged.
function bucketsFirst(text) {
  const out = [];
  let family = [];
  const flush = () => {
    out.push(...family.filter((l) => /^[a-zA-Z_:][a-zA-Z0-9_:]*_bucket[{ ]/.test(l)));
    out.push(...family.filter((l) => !/^[a-zA-Z_:][a-zA-Z0-9_:]*_bucket[{ ]/.test(l)));
    family = [];
  };
  for (const line of text.split('\n')) {
    if (line.startsWith('# HELP')) flush();
    if (line.startsWith('#')) out.push(line); else family.push(line);
  }
  flush();
  return out.join('\n');
}

function key(name, labels) {
  const pairs = Object.keys(labels || {}).sort().map((k) => `${k}=${JSON.stringify(labels[k])}`);
  return pairs.length ? `${name}{${pairs.join(',')}}` : name;
}

(async () => {
  const res = await fetch(`http://127.0.0.1:${port}/metrics`);
  const type = res.headers.get('content-type');
  if (res.status !== 200 || type !== 'text/plain; version=0.0.4; charset=utf-8') {
    console.log(`FAIL: status ${res.status}, content type ${type}`);
    process.exit(1);
  }
  const samples = {};
  const types = {};
  for (const family of parse(bucketsFirst(await res.text()))) {
    types[family.name] = family.type;
    // The parser folds a histogram's series into one (and drops labelled counts): only the other
    // kinds' values are read.
    if (family.type === 'HISTOGRAM') continue;
    for (const m of family.metrics) {
      samples[key(family.name, m.labels)] = Number(m.value);
    }
  }
  console.log(JSON.stringify({ types, samples }));
})().catch((e) => { console.log(`FAIL: ${e.stack || e}`); process.exit(1); });
