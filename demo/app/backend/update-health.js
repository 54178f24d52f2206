// Health check of a demo release, run by the shell before it commits an
// update: argv[2] is expected.json (the release and skill set the shell is
// about to commit). It answers the start token on stdin with one "health"
// record and leaves once stdin closes.
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');

function report(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

// The release being checked: its backend must be there and load as a script.
function checkRelease() {
  const server = path.join(__dirname, '..', 'server.js');
  new Function(fs.readFileSync(server, 'utf8'));  // throws on a syntax error
}

const input = readline.createInterface({ input: process.stdin });
input.once('line', () => {
  try {
    const expected = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
    checkRelease();
    report({ type: 'health', ok: true, appReleaseId: expected.appReleaseId, skillSetId: expected.skillSetId });
  } catch (error) {
    report({ type: 'health', ok: false, error: String(error && error.message || error) });
  }
});
input.on('close', () => process.exit(0));
