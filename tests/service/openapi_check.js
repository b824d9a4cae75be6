// Fetches the API description from a running service and judges it with independent validators:
// swagger-parser checks the document against the OpenAPI schema of its version (and resolves
// every reference), and Ajv compiles each of its schemas as JSON Schema 2020-12, the dialect of
// OpenAPI 3.1, refusing keywords that dialect does not know (such as OpenAPI 3.0's "nullable",
// which a 3.1 reader would silently ignore).
// Usage: node openapi_check.js <http port>; needs @apidevtools/swagger-parser and ajv (NODE_PATH).
'use strict';
const SwaggerParser = require('@apidevtools/swagger-parser');
const Ajv2020 = require('ajv/dist/2020');

const port = process.argv[2];
setTimeout(() => { console.log('FAIL: no verdict within 60 s'); process.exit(2); }, 60000).unref();

// The keywords that OpenAPI 3.1 adds to JSON Schema 2020-12 in its schema objects.
const OPENAPI_KEYWORDS = ['discriminator', 'xml', 'externalDocs', 'example'];
const COMPONENTS = '#/components/schemas/';
const BASE = 'https://openapi-check.invalid/api';

// A copy of a schema whose references into the components point into one shared JSON Schema.
function rebased(node) {
  if (Array.isArray(node)) return node.map(rebased);
  if (!node || typeof node !== 'object') return node;
  const out = {};
  for (const [k, v] of Object.entries(node)) {
    out[k] = k === '$ref' && typeof v === 'string' && v.startsWith(COMPONENTS)
      ? `${BASE}#/$defs/${v.slice(COMPONENTS.length)}` : rebased(v);
  }
  return out;
}

// Every schema object of the document with where it is.
function schemasOf(doc) {
  const found = [];
  for (const [name, s] of Object.entries((doc.components || {}).schemas || {})) found.push([`components/${name}`, s]);
  for (const [path, item] of Object.entries(doc.paths || {})) {
    for (const [method, op] of Object.entries(item)) {
      const where = `${method.toUpperCase()} ${path}`;
      for (const p of op.parameters || []) if (p.schema) found.push([`${where} parameter ${p.name}`, p.schema]);
      for (const [type, c] of Object.entries((op.requestBody || {}).content || {})) {
        if (c.schema) found.push([`${where} body ${type}`, c.schema]);
      }
      for (const [status, r] of Object.entries(op.responses || {})) {
        for (const [type, c] of Object.entries(r.content || {})) {
          if (c.schema) found.push([`${where} ${status} ${type}`, c.schema]);
        }
      }
    }
  }
  return found;
}

async function main() {
  const res = await fetch(`http://127.0.0.1:${port}/openapi.json`, { signal: AbortSignal.timeout(20000) });
  if (res.status !== 200) throw new Error(`GET /openapi.json answered ${res.status}`);
  const doc = await res.json();

  // validate() dereferences in place: it gets its own copy.
  await SwaggerParser.validate(structuredClone(doc));

  const problems = [];
  if (!String(doc.openapi).startsWith('3.1.')) problems.push(`openapi is ${doc.openapi}, not 3.1.x`);
  const ajv = new Ajv2020({
    strictSchema: true, strictTypes: false, strictTuples: false, strictRequired: false,
    validateFormats: false, allErrors: true, logger: false,
  });
  ajv.addVocabulary(OPENAPI_KEYWORDS);
  ajv.removeKeyword('nullable');  // Ajv understands it for OpenAPI 3.0; 3.1 has no such keyword
  ajv.addSchema({ $id: BASE, $defs: rebased((doc.components || {}).schemas || {}) });
  const all = schemasOf(doc);
  for (const [where, schema] of all) {
    try {
      ajv.compile(rebased(schema));
    } catch (e) {
      problems.push(`${where}: ${e.message}`);
    }
  }
  if (problems.length) throw new Error(problems.join('\n'));
  console.log(`openapi ok: ${doc.openapi}, ${Object.keys(doc.paths).length} paths, ${all.length} schemas`);
}

main().then(() => process.exit(0), (e) => {
  console.log(`FAIL: ${e.message}`);
  for (const d of e.details || []) console.log(JSON.stringify(d));
  process.exit(1);
});
