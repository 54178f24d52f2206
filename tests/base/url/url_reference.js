// Parses every string of the JSON array in the file named by argv[2] with
// Node's WHATWG URL class and prints one line per input: "fail", or "ok"
// followed by the URL's parts, each JSON-encoded, separated by tabs.
'use strict';
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const lines = inputs.map((input) => {
  let url;
  try {
    url = new URL(input);
  } catch (e) {
    return 'fail';
  }
  const parts = [url.href, url.protocol, url.username, url.password, url.hostname, url.port,
                 url.pathname, url.search, url.hash, url.origin];
  return ['ok', ...parts.map((p) => JSON.stringify(p))].join('\t');
});
process.stdout.write(lines.join('\n') + '\n');
