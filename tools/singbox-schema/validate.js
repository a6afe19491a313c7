#!/usr/bin/env node
// Checks sing-box documents against the public sing-box 1.12.3 JSON schema and
// checks that every tag a document names exists in it (the schema cannot).
//
//   node validate.js <folder or file>...   every *.json file given; exit 1 on
//                                          any failure or when none is found
//   node validate.js --self-test <folder>  shows that faults planted in the
//                                          first document of the folder, and
//                                          an empty folder, fail
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

let Ajv2020;
let addFormats;
let SCHEMA_FILE;
try {
  Ajv2020 = require('ajv/dist/2020').default;
  addFormats = require('ajv-formats').default;
  SCHEMA_FILE = require.resolve('@black-duty/sing-box-schema/schema.json');
} catch (error) {
  console.error(`${error.message}\nThe packages are missing: run "npm ci --omit=peer" in ${__dirname} `
    + '(scripts/deps.sh does).');
  process.exit(1);
}

// The schema names its definitions with string "id" keywords, which JSON
// Schema 2020-12 does not know; drop them (an "id" property definition is an
// object and stays).
function withoutStringIds(node) {
  if (Array.isArray(node)) return node.map(withoutStringIds);
  if (node === null || typeof node !== 'object') return node;
  const out = {};
  for (const [key, value] of Object.entries(node)) {
    if (key === 'id' && typeof value === 'string') continue;
    out[key] = withoutStringIds(value);
  }
  return out;
}

function compileSchema() {
  const schema = withoutStringIds(JSON.parse(fs.readFileSync(SCHEMA_FILE, 'utf8')));
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  return ajv.compile(schema);
}

// The legacy block outbound is still accepted by sing-box 1.12 but no longer
// described by the schema: only its exact form is taken out before the check.
function isLegacyBlock(outbound) {
  return outbound !== null && typeof outbound === 'object' && !Array.isArray(outbound)
    && Object.keys(outbound).length === 2 && outbound.type === 'block' && outbound.tag === 'block';
}

function withoutLegacyBlock(doc) {
  if (!doc || !Array.isArray(doc.outbounds)) return doc;
  return { ...doc, outbounds: doc.outbounds.filter((o) => !isLegacyBlock(o)) };
}

function tagsOf(list) {
  const tags = new Set();
  for (const item of Array.isArray(list) ? list : []) {
    if (item && typeof item.tag === 'string') tags.add(item.tag);
  }
  return tags;
}

function asList(value) {
  if (value === undefined) return [];
  return Array.isArray(value) ? value : [value];
}

// Every rule and every rule nested in a logical rule.
function flatRules(rules) {
  const out = [];
  for (const rule of Array.isArray(rules) ? rules : []) {
    if (!rule || typeof rule !== 'object') continue;
    out.push(rule);
    if (Array.isArray(rule.rules)) out.push(...flatRules(rule.rules));
  }
  return out;
}

// Texts naming each reference that points at no tag of the document.
function danglingReferences(doc) {
  const problems = [];
  const outbounds = new Set([...tagsOf(doc.outbounds), ...tagsOf(doc.endpoints)]);
  const inbounds = tagsOf(doc.inbounds);
  const dnsServers = tagsOf(doc.dns && doc.dns.servers);
  const need = (set, value, where) => {
    if (typeof value !== 'string' || !set.has(value)) problems.push(`${where}: no tag ${JSON.stringify(value)}`);
  };

  const route = doc.route || {};
  if (route.final !== undefined) need(outbounds, route.final, 'route.final');
  flatRules(route.rules).forEach((rule, i) => {
    if (rule.outbound !== undefined) need(outbounds, rule.outbound, `route.rules[${i}].outbound`);
    for (const inbound of asList(rule.inbound)) need(inbounds, inbound, `route.rules[${i}].inbound`);
  });
  if (route.default_domain_resolver !== undefined) {
    const resolver = route.default_domain_resolver;
    need(dnsServers, typeof resolver === 'string' ? resolver : resolver && resolver.server,
      'route.default_domain_resolver');
  }

  (Array.isArray(doc.outbounds) ? doc.outbounds : []).forEach((outbound, i) => {
    if (!outbound || typeof outbound !== 'object') return;
    for (const member of asList(outbound.outbounds)) need(outbounds, member, `outbounds[${i}].outbounds`);
    if (outbound.default !== undefined) need(outbounds, outbound.default, `outbounds[${i}].default`);
    if (outbound.detour !== undefined) need(outbounds, outbound.detour, `outbounds[${i}].detour`);
  });

  const dns = doc.dns || {};
  (Array.isArray(dns.servers) ? dns.servers : []).forEach((server, i) => {
    if (server && server.detour !== undefined) need(outbounds, server.detour, `dns.servers[${i}].detour`);
  });
  flatRules(dns.rules).forEach((rule, i) => {
    if (rule.server !== undefined) need(dnsServers, rule.server, `dns.rules[${i}].server`);
    for (const inbound of asList(rule.inbound)) need(inbounds, inbound, `dns.rules[${i}].inbound`);
  });
  if (dns.final !== undefined) need(dnsServers, dns.final, 'dns.final');
  return problems;
}

// Problems of one document text; empty when it is valid.
function problemsOf(validate, text) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (error) {
    return [`not JSON: ${error.message}`];
  }
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return ['root is not an object'];
  const problems = [];
  if (!validate(withoutLegacyBlock(doc))) {
    for (const error of validate.errors) problems.push(`schema: ${error.instancePath || '/'} ${error.message}`);
  }
  return problems.concat(danglingReferences(doc));
}

function jsonFiles(target) {
  const stat = fs.statSync(target);
  if (!stat.isDirectory()) return [target];
  return fs.readdirSync(target).filter((name) => name.endsWith('.json')).sort()
    .map((name) => path.join(target, name));
}

function validateAll(targets) {
  const validate = compileSchema();
  const files = targets.flatMap(jsonFiles);
  if (files.length === 0) {
    console.error('no sing-box documents found');
    return 1;
  }
  let failed = 0;
  for (const file of files) {
    const problems = problemsOf(validate, fs.readFileSync(file, 'utf8'));
    if (problems.length === 0) {
      console.log(`ok ${file}`);
      continue;
    }
    failed += 1;
    console.log(`FAIL ${file}`);
    for (const problem of problems.slice(0, 20)) console.log(`  ${problem}`);
  }
  console.log(`${files.length - failed} of ${files.length} documents valid`);
  return failed === 0 ? 0 : 1;
}

// Each fault, planted in a copy of a valid document, must be reported.
function selfTest(folder) {
  const validate = compileSchema();
  const files = jsonFiles(folder);
  if (files.length === 0) {
    console.error('no sing-box documents found');
    return 1;
  }
  const base = JSON.parse(fs.readFileSync(files[0], 'utf8'));
  if (problemsOf(validate, JSON.stringify(base)).length !== 0) {
    console.error(`${files[0]} is not valid to begin with`);
    return 1;
  }
  const faults = {
    'unknown top-level key': (d) => { d.extra = true; },
    'wrong value type': (d) => { d.log.timestamp = 'yes'; },
    'block outbound with a further key': (d) => { d.outbounds.push({ type: 'block', tag: 'block2', x: 1 }); },
    'route.final names no outbound': (d) => { d.route.final = 'missing'; },
    'rule outbound names no outbound': (d) => { d.route.rules.push({ ip_is_private: true, outbound: 'missing' }); },
    'rule inbound names no inbound': (d) => { d.route.rules.push({ inbound: 'missing', action: 'sniff' }); },
    'group member names no outbound': (d) => {
      d.outbounds.unshift({ type: 'urltest', tag: 'g', outbounds: ['missing'] });
    },
    'DNS detour names no outbound': (d) => { d.dns.servers[0].detour = 'missing'; },
    'DNS rule names no server': (d) => { d.dns.rules.push({ domain_suffix: ['a.example'], server: 'missing' }); },
    'dns.final names no server': (d) => { d.dns.final = 'missing'; },
    'default resolver names no server': (d) => { d.route.default_domain_resolver.server = 'missing'; },
    'the block outbound removed while a rule names it': (d) => {
      d.outbounds = d.outbounds.filter((o) => o.tag !== 'block');
      d.route.rules.push({ ip_version: 6, outbound: 'block' });
    },
  };
  let missed = 0;
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'singbox-schema-'));
  try {
    const status = validateAll([empty]);
    console.log(`${status ? 'caught' : 'MISSED'} a folder without documents`);
    if (!status) missed += 1;
  } finally {
    fs.rmSync(empty, { recursive: true, force: true });
  }
  for (const [name, plant] of Object.entries(faults)) {
    const doc = JSON.parse(JSON.stringify(base));
    plant(doc);
    const problems = problemsOf(validate, JSON.stringify(doc));
    console.log(`${problems.length ? 'caught' : 'MISSED'} ${name}${problems.length ? `: ${problems[0]}` : ''}`);
    if (!problems.length) missed += 1;
  }
  return missed === 0 ? 0 : 1;
}

function main(argv) {
  if (argv[0] === '--self-test') return argv.length === 2 ? selfTest(argv[1]) : 2;
  if (argv.length === 0) {
    console.error('usage: validate.js <folder or file>... | --self-test <folder>');
    return 2;
  }
  try {
    return validateAll(argv);
  } catch (error) {
    console.error(error.message);
    return 1;
  }
}

process.exitCode = main(process.argv.slice(2));
