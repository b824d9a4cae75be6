#!/usr/bin/env node
// Writes the C++ types of the OCPP 1.6 messages (with the security extension) from ocpp-rpc's
// lib/schemas/ocpp1_6.json: one struct per request and confirmation, its nested objects as structs,
// its enumerations as enum classes, with a reading function per struct that checks the schema's
// rules and a writing function per struct.
// Usage: node generate_messages.js <ocpp1_6.json> <header out> <source out>
//
// Objects of the same shape are one type wherever they occur (the sampled values of MeterValues
// and of StopTransaction, the charging profile of SetChargingProfile and RemoteStartTransaction),
// so that code handling them is written once. Any keyword or form the readers do not judge stops
// the generator: a new schema must not be read more loosely than the validator reads it.
'use strict';
const fs = require('fs');
const path = require('path');

const [schemaFile, headerOut, sourceOut] = process.argv.slice(2);
if (!schemaFile || !headerOut || !sourceOut) {
  console.error('usage: node generate_messages.js <ocpp1_6.json> <header out> <source out>');
  process.exit(2);
}

function fail(message) {
  console.error(`generate_messages: ${message}`);
  process.exit(1);
}

// The same rule as ocpp::camel_to_snake: each capital becomes "_" and its small letter.
const snake = (name) => name.replace(/[A-Z]/g, (c, i) => (i ? '_' : '') + c.toLowerCase());
const pascal = (name) => name.charAt(0).toUpperCase() + name.slice(1);

const CPP_KEYWORDS = new Set(`alignas alignof and and_eq asm auto bitand bitor bool break case catch char
  char8_t char16_t char32_t class compl concept const consteval constexpr constinit const_cast continue
  co_await co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
  extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
  nullptr operator or or_eq private protected public register reinterpret_cast requires return short
  signed sizeof static static_assert static_cast struct switch template this thread_local throw true try
  typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq`.split(/\s+/));

function identifier(name, what) {
  if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(name) || CPP_KEYWORDS.has(name) || /^_[A-Z_]|__/.test(name))
    fail(`${what} "${name}" is no usable C++ name`);
  return name;
}

// ---- the schemas as a tree of types ---------------------------------------------------------

const ANNOTATIONS = new Set(['description', 'title', '$comment', 'comment', 'javaType', 'default', 'examples']);
const ALLOWED = {
  object: new Set(['type', 'properties', 'required', 'additionalProperties']),
  string: new Set(['type', 'maxLength', 'format', 'enum']),
  integer: new Set(['type']),
  number: new Set(['type', 'multipleOf']),
  boolean: new Set(['type']),
  array: new Set(['type', 'items', 'minItems']),
};

const structs = [];  // distinct object shapes, children before parents
const structByShape = new Map();

function shape(t) {
  switch (t.kind) {
    case 'struct': return `S(${t.fields.map((f) => `${f.camel}${f.required ? '!' : '?'}${shape(f.type)}`).join(',')})`;
    case 'enum': return `E${t.definition ? `<${t.definition}>` : ''}(${t.values.join('|')})`;
    case 'text': return `T${t.maxLength ?? ''}${t.dateTime ? 'd' : ''}`;
    case 'integer': return 'I';
    case 'number': return `N${t.multipleOf ?? ''}`;
    case 'boolean': return 'B';
    case 'list': return `L${t.minItems ?? ''}[${shape(t.items)}]`;
  }
  fail(`unknown kind ${t.kind}`);
}

// `where`: a readable position for messages; `definition`: the definitions entry this node is.
function build(node, root, where, definition, isRoot) {
  if (node === null || typeof node !== 'object' || Array.isArray(node)) fail(`${where}: not a schema`);
  if ('$ref' in node) {
    for (const k of Object.keys(node))
      if (k !== '$ref' && !ANNOTATIONS.has(k)) fail(`${where}: $ref beside ${k}`);
    const m = /^#\/definitions\/([A-Za-z0-9]+)$/.exec(node.$ref);
    if (!m || !root.definitions || !(m[1] in root.definitions)) fail(`${where}: unresolvable $ref ${node.$ref}`);
    return build(root.definitions[m[1]], root, `${where} -> ${m[1]}`, m[1], false);
  }
  const type = node.type;
  if (typeof type !== 'string' || !(type in ALLOWED)) fail(`${where}: type ${JSON.stringify(type)} is not judged`);
  for (const k of Object.keys(node)) {
    if (ANNOTATIONS.has(k) || ALLOWED[type].has(k)) continue;
    if (isRoot && (k === '$schema' || k === '$id' || k === 'definitions')) continue;
    fail(`${where}: keyword ${k} is not judged`);
  }
  switch (type) {
    case 'object': {
      if (node.additionalProperties !== false) fail(`${where}: only closed objects are read`);
      const required = node.required ?? [];
      const props = node.properties ?? {};
      for (const r of required) if (!(r in props)) fail(`${where}: required ${r} is no property`);
      const fields = Object.entries(props).map(([camel, sub]) => ({
        camel,
        snake: identifier(snake(camel), `${where}: field`),
        required: required.includes(camel),
        type: build(sub, root, `${where}.${camel}`, undefined, false),
      }));
      if (fields.length > 32) fail(`${where}: more than 32 fields`);
      const t = {kind: 'struct', fields, definition, uses: []};
      if (isRoot) return t;  // each message has a type of its own
      const key = shape(t);
      const known = structByShape.get(key);
      if (known) return known;
      structByShape.set(key, t);
      structs.push(t);
      for (const f of fields) useBy(t, f);
      return t;
    }
    case 'string': {
      if ('format' in node && node.format !== 'date-time' && node.format !== 'uri')
        fail(`${where}: format ${node.format} is not judged`);
      if ('enum' in node) {
        if (!Array.isArray(node.enum) || !node.enum.every((v) => typeof v === 'string') || node.enum.length === 0)
          fail(`${where}: only enumerations of texts are read`);
        if ('maxLength' in node || 'format' in node) fail(`${where}: enumeration with other rules`);
        return {kind: 'enum', values: node.enum, definition};
      }
      const t = {kind: 'text', dateTime: node.format === 'date-time'};
      if ('maxLength' in node) {
        if (!Number.isInteger(node.maxLength) || node.maxLength < 0) fail(`${where}: bad maxLength`);
        t.maxLength = node.maxLength;
      }
      return t;
    }
    case 'integer': return {kind: 'integer'};
    case 'number': {
      const t = {kind: 'number'};
      if ('multipleOf' in node) {
        if (typeof node.multipleOf !== 'number' || !(node.multipleOf > 0)) fail(`${where}: bad multipleOf`);
        t.multipleOf = node.multipleOf;
      }
      return t;
    }
    case 'boolean': return {kind: 'boolean'};
    case 'array': {
      if (!node.items) fail(`${where}: array without items`);
      const t = {kind: 'list', items: build(node.items, root, `${where}[]`, undefined, false)};
      if ('minItems' in node) {
        if (!Number.isInteger(node.minItems) || node.minItems < 0) fail(`${where}: bad minItems`);
        t.minItems = node.minItems;
      }
      return t;
    }
  }
  fail(`${where}: unreachable`);
}

// Records where a struct or enumeration occurs: its name comes from its first place.
function useBy(parent, field) {
  let t = field.type;
  if (t.kind === 'list') t = t.items;
  if (t.kind === 'struct') t.uses.push({parent, property: field.camel});
  if (t.kind === 'enum') (t.uses ??= []).push({parent, property: field.camel});
}

const schemas = JSON.parse(fs.readFileSync(schemaFile, 'utf8'));
if (!Array.isArray(schemas)) fail(`${schemaFile} is not an array of schemas`);
const actions = new Map();
for (const schema of schemas) {
  const m = /^urn:([A-Za-z0-9]+)\.(req|conf)$/.exec(schema.$id ?? '');
  if (!m) fail(`schema without a usable $id: ${schema.$id}`);
  const [, action, part] = m;
  const type = build(schema, schema, schema.$id, undefined, true);
  if (type.kind !== 'struct') fail(`${schema.$id}: a message is an object`);
  type.top = {action, request: part === 'req'};
  for (const f of type.fields) useBy(type, f);
  structs.push(type);
  const entry = actions.get(action) ?? {};
  if (entry[part]) fail(`${schema.$id} twice`);
  entry[part] = type;
  actions.set(action, entry);
}
for (const [action, entry] of actions)
  if (!entry.req || !entry.conf) fail(`${action} lacks its request or confirmation`);

// ---- names ------------------------------------------------------------------------------------
// Messages: <Action>Request, <Action>Confirmation. Entries of "definitions" keep their name less
// its "Type" / "EnumType" ending. Other objects are named after the property they first occur
// under (meterValue: MeterValue), enumerations too unless the name is a vague word or stands for
// different value lists in different places (status, type): those are named after the object
// holding them as well (BootNotificationStatus, ResetType).

const VAGUE = new Set(['status', 'type', 'format', 'context', 'unit', 'location', 'reason', 'kind', 'value', 'data',
                       'errorCode']);
// GetLog's "logType" is a LogEnumType; "Log" alone would read as the log's parameters ("log").
const RENAMED_DEFINITIONS = {LogEnumType: 'LogType'};

const stem = (t) => (t.top ? t.top.action : t.name);
const qualify = (owner, candidate) => (candidate.startsWith(owner) ? candidate : owner + candidate);

function definitionName(def) {
  return RENAMED_DEFINITIONS[def] ?? (def.replace(/EnumType$|Type$/, '') || def);
}

// Structs: children come before parents in `structs`, names are given parents first.
const structCandidates = new Map();
for (const t of structs) {
  if (t.top) continue;
  t.candidate = t.definition ? definitionName(t.definition) : pascal(t.uses[0].property);
  structCandidates.set(t.candidate, (structCandidates.get(t.candidate) ?? 0) + 1);
}
function nameStruct(t) {
  if (t.name) return t.name;
  if (t.top) {
    t.name = t.top.action + (t.top.request ? 'Request' : 'Confirmation');
  } else if (t.definition || structCandidates.get(t.candidate) === 1) {
    t.name = t.candidate;
  } else {
    const owner = t.uses[0].parent;
    nameStruct(owner);
    t.name = qualify(stem(owner), t.candidate);
  }
  return t.name;
}
structs.forEach(nameStruct);

// Enumerations: one per name; the same name with other values is a generator error.
const enums = [];
const enumByName = new Map();
const enumValueLists = new Map();  // property -> distinct value lists under it
for (const t of structs)
  for (const f of t.fields) {
    const e = f.type.kind === 'list' ? f.type.items : f.type;
    if (e.kind !== 'enum' || e.definition) continue;
    const lists = enumValueLists.get(f.camel) ?? new Set();
    lists.add(e.values.join('|'));
    enumValueLists.set(f.camel, lists);
  }
for (const t of structs)
  for (const f of t.fields) {
    const holder = f.type.kind === 'list' ? f.type : f;
    const e = holder.type ?? holder.items;
    if (e.kind !== 'enum') continue;
    let name;
    if (e.definition) {
      name = definitionName(e.definition);
    } else {
      const candidate = pascal(f.camel);
      const shared = enumValueLists.get(f.camel).size === 1 && !VAGUE.has(f.camel);
      name = shared ? candidate : qualify(stem(t), candidate);
      const other = enumByName.get(name);
      if (other && other.values.join('|') !== e.values.join('|') && t.top)
        name = qualify(t.name, candidate);  // a request's and its confirmation's differ
    }
    let canonical = enumByName.get(name);
    if (!canonical) {
      canonical = {kind: 'enum', name, values: e.values, definition: e.definition};
      enumByName.set(name, canonical);
      enums.push(canonical);
    } else if (canonical.values.join('|') !== e.values.join('|')) {
      fail(`enumeration ${name} stands for two value lists`);
    }
    if (f.type.kind === 'list') f.type.items = canonical; else f.type = canonical;
  }

// Enumerators keep the text they stand for; characters no name may hold become "_".
for (const e of enums) {
  e.members = e.values.map((v) => identifier(v.replace(/[^A-Za-z0-9_]/g, '_').replace(/^([0-9])/, '_$1'), `${e.name} member`));
  if (new Set(e.members).size !== e.members.length) fail(`${e.name}: two members with one name`);
}

const taken = new Map();
function claim(name, what) {
  identifier(name, what);
  if (taken.has(name)) fail(`${name} names both ${taken.get(name)} and ${what}`);
  taken.set(name, what);
}
for (const a of actions.keys()) claim(a, `the action ${a}`);
for (const t of structs) claim(t.name, `a struct at ${t.top ? t.top.action : t.uses[0].property}`);
for (const e of enums) claim(e.name, `an enumeration`);
for (const t of structs) {
  const names = new Set(t.fields.map((f) => f.snake));
  if (names.size !== t.fields.length) fail(`${t.name}: two fields with one snake_case name`);
}

// ---- C++ --------------------------------------------------------------------------------------

const cppString = (s) => JSON.stringify(s);  // the texts are plain ASCII

// `head` + items joined by ", " + `tail`, continued on lines of `indent` spaces past 100 columns.
function wrapped(head, items, tail, indent) {
  const lines = [];
  let line = head;
  items.forEach((item, i) => {
    const piece = item + (i + 1 < items.length ? ',' : '');
    if (line.length + 1 + piece.length > 100 && line.trim().length && line !== head) {
      lines.push(line);
      line = ' '.repeat(indent) + piece;
    } else {
      line += (line === head || line.endsWith('(') || line.endsWith('{') ? '' : ' ') + piece;
    }
  });
  lines.push(line + tail);
  return lines.join('\n');
}
const number = (x) => (Number.isInteger(x) ? `${x}.0` : `${x}`);

function cppType(t) {
  switch (t.kind) {
    case 'struct': case 'enum': return t.name;
    case 'text': return 'std::string';
    case 'integer': return 'std::int32_t';
    case 'number': return 'double';
    case 'boolean': return 'bool';
    case 'list': return `std::vector<${cppType(t.items)}>`;
  }
  fail(`unknown kind ${t.kind}`);
}

function rulesNote(t) {
  const notes = [];
  switch (t.kind) {
    case 'text':
      if (t.dateTime) notes.push('date-time');
      if (t.maxLength !== undefined) notes.push(`at most ${t.maxLength} characters`);
      break;
    case 'number': if (t.multipleOf !== undefined) notes.push(`a multiple of ${t.multipleOf}`); break;
    case 'list':
      if (t.minItems !== undefined) notes.push(`at least ${t.minItems}`);
      notes.push(...rulesNote(t.items).map((n) => `each ${n}`));
      break;
  }
  return notes;
}

const h = [];
h.push(`// Generated by cmake/generate_messages.js from ocpp-rpc's lib/schemas/ocpp1_6.json; do not edit.
// The OCPP 1.6 messages as C++ types: ocpp/messages.hpp tells how they are read and written.
#pragma once
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/list.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ocpp/message_io.hpp"

namespace ocpp::messages {
`);

h.push('// ---- enumerations: each member stands for the text of the same name ("." and "-" as "_") ----\n');
for (const e of enums) {
  h.push(wrapped(`enum class ${e.name} { `, e.members, ' };', 2));
  h.push(wrapped(`BOOST_DESCRIBE_ENUM(${e.name}, `, e.members, ')', 20));
  h.push(`std::string_view wire_text(${e.name} value);`);
  h.push(`bool from_wire_text(std::string_view text, ${e.name}& value);\n`);
}

// The objects whose enumeration fields a tolerant reading may find outside their enumeration
// (chargers' vendor contexts, units and measurands), and keeps as texts.
function keepsUnlisted(t) {
  return t.name === 'SampledValue';
}

h.push('// ---- objects, in the order the schemas list their properties ----\n');
for (const t of structs) {
  if (t.top) h.push(`// ${t.top.action}.${t.top.request ? 'req' : 'conf'}`);
  h.push(`struct ${t.name} {`);
  h.push(`  static constexpr std::string_view type_name = "${t.name}";`);
  for (const f of t.fields) {
    let type = cppType(f.type);
    if (!f.required) type = `std::optional<${type}>`;
    const init = f.required && ['integer', 'number', 'boolean', 'enum'].includes(f.type.kind) ? '{}' : '';
    const notes = rulesNote(f.type);
    h.push(`  ${type} ${f.snake}${init};${notes.length ? `  // ${notes.join(', ')}` : ''}`);
  }
  if (keepsUnlisted(t)) h.push('  UnlistedTexts unlisted{};  // texts outside an enumeration, kept by a tolerant reading');
  // Only an object of several fields has an order worth keeping.
  if (t.fields.length > 1) h.push('  FieldOrder received_order{};  // as a received message listed the fields');
  h.push(`  bool operator==(const ${t.name}&) const = default;`);
  h.push('};');
  h.push(wrapped(`BOOST_DESCRIBE_STRUCT(${t.name}, (), (`, t.fields.map((f) => f.snake), '))', 22));
  h.push(`void write(JsonSink& out, const ${t.name}& in);`);
  if (t.top) {
    h.push(`std::optional<SchemaViolation> read(const boost::json::value& payload, ${t.name}& out,`);
    h.push('                                    Form form = Form::wire);');
  }
  h.push('');
}

h.push('// ---- the actions: name, request type, confirmation type ----\n');
for (const [action, entry] of actions) {
  h.push(`struct ${action} {
  static constexpr std::string_view name = ${cppString(action)};
  using Request = ${entry.req.name};
  using Confirmation = ${entry.conf.name};
};
template <> struct MessageTraits<${entry.req.name}> {
  using Action = ${action};
  static constexpr bool is_request = true;
};
template <> struct MessageTraits<${entry.conf.name}> {
  using Action = ${action};
  static constexpr bool is_request = false;
};`);
}
h.push(`\nusing Actions = boost::mp11::mp_list<${[...actions.keys()].join(', ')}>;\n`);
h.push('}  // namespace ocpp::messages\n');

const c = [];
c.push(`// Generated by cmake/generate_messages.js from ocpp-rpc's lib/schemas/ocpp1_6.json; do not edit.
#include "ocpp/message_types.hpp"

#include <memory>

#include "ocpp/message_reading.hpp"

namespace ocpp::messages {
namespace {

using namespace reading;
`);
for (const e of enums)
  c.push(wrapped(`constexpr std::string_view k${e.name}Texts[] = {`, e.values.map(cppString), '};', 4));
c.push('');

// Texts, numbers and truth values, optional or not, and lists of texts are read and written by
// the overloads of message_reading.hpp, so that the code of each field is one call here.
const isScalar = (t) => ['text', 'integer', 'number', 'boolean'].includes(t.kind);
const isTextList = (t) => t.kind === 'list' && t.items.kind === 'text';

function scalarReader(t, src, dst) {
  switch (t.kind) {
    case 'text': return `read_text(${src}, ${dst}, ${t.maxLength ?? 'kNoMaxLength'}, ${t.dateTime}, rules)`;
    case 'integer': return `read_integer(${src}, ${dst})`;
    case 'number': return `read_number(${src}, ${dst}, ${t.multipleOf !== undefined ? number(t.multipleOf) : '0.0'})`;
    case 'boolean': return `read_boolean(${src}, ${dst})`;
  }
  fail(`no reader for ${t.kind}`);
}

let loopDepth = 0;
// Statements that read `src` (a boost::json::value) into `dst` (never an optional), returning
// false when it does not fit.
function readInto(t, src, dst, indent) {
  const p = ' '.repeat(indent);
  if (isScalar(t)) return [`${p}if (!${scalarReader(t, src, dst)}) return false;`];
  switch (t.kind) {
    case 'enum': return [`${p}if (!read_enum(${src}, k${t.name}Texts, ${dst})) return false;`];
    case 'struct': return [`${p}if (!read_value(${src}, ${dst}, rules)) return false;`];
    case 'list': {
      if (isTextList(t)) {
        const it = t.items;
        return [`${p}if (!read_texts(${src}, ${dst}, ${t.minItems ?? 0}, ${it.maxLength ?? 'kNoMaxLength'}, ${it.dateTime}, rules)) return false;`];
      }
      const i = `i${loopDepth}`, a = `a${loopDepth}`;
      loopDepth++;
      const lines = [
        `${p}const boost::json::array* ${a} = read_list(${src}, ${t.minItems ?? 0});`,
        `${p}if (!${a}) return false;`,
        `${p}${dst}.resize(${a}->size());`,
        `${p}for (std::size_t ${i} = 0; ${i} < ${a}->size(); ++${i}) {`,
        ...readInto(t.items, `(*${a})[${i}]`, `${dst}[${i}]`, indent + 2),
        `${p}}`,
      ];
      loopDepth--;
      return lines;
    }
  }
  fail(`unknown kind ${t.kind}`);
}

// Statements that write the value `src` (never an optional) without its key.
function writeValue(t, src, indent) {
  const p = ' '.repeat(indent);
  switch (t.kind) {
    case 'text': return [`${p}out.text(${src});`];
    case 'integer': return [`${p}out.integer(${src});`];
    case 'number': return [`${p}out.number(${src});`];
    case 'boolean': return [`${p}out.boolean(${src});`];
    case 'enum': return [`${p}out.text(wire_text(${src}));`];
    case 'struct': return [`${p}write(out, ${src});`];
    case 'list': {
      const x = `x${loopDepth++}`;
      const lines = [`${p}out.begin_array();`, `${p}for (const auto& ${x} : ${src}) {`,
                     ...writeValue(t.items, x, indent + 2), `${p}}`, `${p}out.end_array();`];
      loopDepth--;
      return lines;
    }
  }
  fail(`unknown kind ${t.kind}`);
}

for (const t of structs) {
  const fieldsTable = `k${t.name}Fields`;
  if (t.fields.length)
    c.push(wrapped(`constexpr FieldName ${fieldsTable}[] = {`, t.fields.map((f) => `{${cppString(f.camel)}, ${cppString(f.snake)}}`), '};', 4));
  c.push(`bool read_value(const boost::json::value& v, ${t.name}& out, const Rules& rules) {`);
  c.push('  const boost::json::object* o = v.if_object();');
  if (!t.fields.length) {
    c.push('  (void)out;', '  (void)rules;', '  return o && o->empty();  // no property is allowed', '}');
    continue;
  }
  c.push('  if (!o) return false;');
  c.push('  std::uint32_t seen = 0;');
  c.push('  for (const auto& member : *o) {');
  c.push(`    const int field = field_index(member.key(), ${fieldsTable}, rules);`);
  c.push('    const boost::json::value& x = member.value();');
  c.push('    switch (field) {');
  t.fields.forEach((f, i) => {
    const member = `out.${f.snake}`;
    if (keepsUnlisted(t) && f.type.kind === 'enum' && !f.required) {
      c.push(`      case ${i}:`,
             `        if (!read_enum(x, k${f.type.name}Texts, ${member}.emplace())) {`,
             '          if (!rules.keep_unlisted || !x.is_string()) return false;',
             `          ${member}.reset();`,
             `          out.unlisted.set(${fieldsTable}[${i}].snake, x.get_string());`,
             '        }',
             '        break;');
    } else if (isScalar(f.type) || isTextList(f.type)) {
      // The overloads take the optional itself.
      const [line] = readInto(f.type, 'x', member, 0);
      c.push(`      case ${i}: ${line} break;`);
    } else if (f.type.kind !== 'list') {
      const [line] = readInto(f.type, 'x', f.required ? member : `${member}.emplace()`, 0);
      c.push(`      case ${i}: ${line} break;`);
    } else {
      c.push(`      case ${i}: {`);
      if (!f.required) c.push(`        auto& list = ${member}.emplace();`);
      c.push(...readInto(f.type, 'x', f.required ? member : 'list', 8));
      c.push('        break;');
      c.push('      }');
    }
  });
  c.push('      default: return false;  // no other property is allowed');
  c.push('    }');
  if (t.fields.length > 1) c.push('    if (!(seen & (std::uint32_t{1} << field))) out.received_order.add(field);');
  c.push('    seen |= std::uint32_t{1} << field;');
  c.push('  }');
  const mask = t.fields.reduce((m, f, i) => (f.required ? m + 2 ** i : m), 0);
  c.push(mask ? `  return (seen & 0x${mask.toString(16)}u) == 0x${mask.toString(16)}u;` : '  return true;');
  c.push('}');
}
c.push('\n}  // namespace\n');

for (const e of enums) {
  c.push(`std::string_view wire_text(${e.name} v) { return text_at(k${e.name}Texts, static_cast<int>(v)); }`);
  c.push(`bool from_wire_text(std::string_view text, ${e.name}& v) { return from_text(k${e.name}Texts, text, v); }`);
}
c.push('');
for (const t of structs) {
  const fieldsTable = `k${t.name}Fields`;
  c.push(`void write(JsonSink& out, const ${t.name}& in) {`);
  if (!t.fields.length) c.push('  (void)in;');
  c.push('  out.begin_object();');
  const ordered = t.fields.length > 1;
  // Each field's statements; with several fields, a case of the switch in_order calls.
  const pushField = (line) => c.push(ordered ? `    ${line}` : line);
  if (ordered) c.push('  in_order(in.received_order, ' + t.fields.length + ', [&](int row) {', '  switch (row) {');
  t.fields.forEach((f, i) => {
    if (ordered) c.push(`    case ${i}: {`);
    const key = `${fieldsTable}[${i}]`;
    if (isScalar(f.type) || isTextList(f.type)) {
      pushField(`  write_field(out, ${key}, in.${f.snake});`);
    } else if (f.type.kind === 'enum' && keepsUnlisted(t) && !f.required) {
      pushField(`  if (in.${f.snake}) write_field(out, ${key}, wire_text(*in.${f.snake}));`);
      pushField(`  else if (const auto* t = in.unlisted.find(${key}.snake)) write_field(out, ${key}, *t);`);
    } else if (f.type.kind === 'enum') {
      pushField(f.required ? `  write_field(out, ${key}, wire_text(in.${f.snake}));`
                           : `  if (in.${f.snake}) write_field(out, ${key}, wire_text(*in.${f.snake}));`);
    } else if (f.required) {
      pushField(`  out.key(${key});`);
      writeValue(f.type, `in.${f.snake}`, 2).forEach(pushField);
    } else {
      pushField(`  if (in.${f.snake}) {`);
      pushField(`    out.key(${key});`);
      writeValue(f.type, `*in.${f.snake}`, 4).forEach(pushField);
      pushField('  }');
    }
    if (ordered) c.push('      break;', '    }');
  });
  if (ordered) c.push('  }', '  });');
  c.push('  out.end_object();');
  c.push('}');
  if (t.top) {
    c.push(`std::optional<SchemaViolation> read(const boost::json::value& payload, ${t.name}& out, Form form) {`);
    // Made anew rather than assigned: no field of an earlier message stays, and no assignment
    // operator of every message type is compiled for it.
    c.push('  std::destroy_at(&out);');
    c.push('  std::construct_at(&out);');
    c.push(`  if (read_value(payload, out, rules_of(form))) return std::nullopt;`);
    c.push(`  return violation_of(payload, ${cppString(t.top.action)}, ${t.top.request}, form);`);
    c.push('}');
  }
}
c.push('\n}  // namespace ocpp::messages');

// Written only when the text changed, so a new run recompiles nothing.
function writeIfChanged(file, text) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === text) return;
  fs.writeFileSync(file, text);
}
writeIfChanged(headerOut, h.join('\n'));
writeIfChanged(sourceOut, c.join('\n') + '\n');
