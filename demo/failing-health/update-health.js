// Health check of the demo release that must not be installed
// (scripts/demo-update.sh --failing-health): it answers the start token with
// a refusal, so the shell keeps the release it has.
'use strict';
const readline = require('readline');

const input = readline.createInterface({ input: process.stdin });
input.once('line', () => {
  process.stdout.write(JSON.stringify({
    type: 'health', ok: false, error: 'demo release refuses its own health check',
  }) + '\n');
});
input.on('close', () => process.exit(0));
