#!/usr/bin/env node
// Parses PowerShell scripts with the tree-sitter PowerShell grammar.
//   node check.js FILE...   one line per script: "ok NAME", or for each fault
//                           "NAME:LINE:COLUMN: KIND: SOURCE LINE"; exit 1 on any fault.
// A script is faulty when its tree holds an ERROR or a MISSING node.
'use strict';

// The grammar is a large WebAssembly module: optimising it costs seconds at
// every start, while the baseline compiler parses a script in milliseconds.
require('v8').setFlagsFromString('--liftoff-only');

const fs = require('fs');
const path = require('path');
const { Parser, Language } = require('web-tree-sitter');

function faults(tree) {
  const found = [];
  const walk = (node) => {
    if (node.isError || node.isMissing) {
      found.push({ node, kind: node.isMissing ? `missing ${node.type}` : 'syntax error' });
      return;
    }
    if (!node.hasError) return;
    for (const child of node.children) walk(child);
  };
  walk(tree.rootNode);
  return found;
}

async function main(files) {
  if (files.length === 0) {
    console.error('usage: node check.js FILE...');
    return 2;
  }
  await Parser.init();
  const wasm = path.join(path.dirname(require.resolve('tree-sitter-powershell/package.json')),
                         'tree-sitter-powershell.wasm');
  const language = await Language.load(wasm);
  const parser = new Parser();
  parser.setLanguage(language);
  let failed = false;
  for (const file of files) {
    const text = fs.readFileSync(file, 'utf8');
    const tree = parser.parse(text);
    const name = path.basename(file);
    const found = faults(tree);
    if (found.length === 0) {
      console.log(`ok ${name}`);
      continue;
    }
    failed = true;
    const lines = text.split('\n');
    for (const { node, kind } of found) {
      const row = node.startPosition.row;
      console.log(`${name}:${row + 1}:${node.startPosition.column + 1}: ${kind}: ${(lines[row] || '').trimEnd()}`);
    }
    tree.delete();
  }
  return failed ? 1 : 0;
}

main(process.argv.slice(2)).then((code) => { process.exitCode = code; },
                                   (error) => { console.error(error); process.exitCode = 2; });
