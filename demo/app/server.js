// Demo backend for the desktop shell. It speaks the shell's startup pipe:
// reads the start token from stdin, serves a small page on 127.0.0.1 and
// announces it with one "ready" record on stdout. The page shows what the
// shell handed over (start token and environment), so a person can see the
// whole road from launcher to backend work. It shows its release's version
// and, when an update is staged, a button that asks the shell to install it.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const readline = require('readline');

// The backend runs from <install>/resources/app.
const installRoot = path.resolve(__dirname, '..', '..');
const planPath = path.join(installRoot, '.updates', 'next', 'plan.json');

const startedAt = new Date();
let startToken = null;

function record(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

function releaseVersion() {
  try {
    return JSON.parse(fs.readFileSync(path.join(installRoot, 'distribution.json'), 'utf8')).version;
  } catch (_) {
    return '?';
  }
}

// The staged update's plan, or null when none is staged or it is unreadable.
function stagedPlan() {
  try {
    const plan = JSON.parse(fs.readFileSync(planPath, 'utf8'));
    const txOk = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(plan.txId);
    return txOk && /^[0-9a-f]{64}$/.test(plan.digest) ? { txId: plan.txId, digest: plan.digest } : null;
  } catch (_) {
    return null;
  }
}

// What the shell recorded about the last update it tried, as written.
function lastAttempt() {
  try {
    return fs.readFileSync(path.join(installRoot, '.updates', 'last-attempt.json'), 'utf8');
  } catch (_) {
    return null;
  }
}

function updateSection() {
  const plan = stagedPlan();
  const attempt = lastAttempt();
  const last = attempt === null ? '' :
    `<p class="lead">Последняя попытка:</p><pre id="last-attempt">${escapeHtml(attempt)}</pre>`;
  if (!plan) return `<section><h2>Обновление</h2><p class="lead">Нет подготовленного обновления.</p>${last}</section>`;
  return `<section><h2>Обновление</h2>
    <p class="lead">Подготовлено обновление <code id="staged-tx">${escapeHtml(plan.txId)}</code></p>
    <form method="post" action="/apply"><button id="apply" type="submit">Install the staged update</button></form>
    ${last}
  </section>`;
}

function shellEnvironment() {
  const names = Object.keys(process.env).filter((n) => n.startsWith('PELLOMAR_') ||
    n === 'PYTHONDONTWRITEBYTECODE').sort();
  return names.map((n) => {
    let value = process.env[n];
    if (n === 'PELLOMAR_UPDATE_CONTEXT') {
      try { value = JSON.stringify(JSON.parse(value), null, 2); } catch (_) { /* shown raw */ }
    }
    return [n, value];
  });
}

function page() {
  const rows = shellEnvironment().map(([n, v]) =>
    `<tr><th>${escapeHtml(n)}</th><td><pre>${escapeHtml(v)}</pre></td></tr>`).join('');
  return `<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Velmora AI</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; font: 15px/1.5 system-ui, "DejaVu Sans", sans-serif;
         background: #0f1220; color: #e6e8f2; }
  header { padding: 28px 40px 12px; }
  h1 { margin: 0; font-size: 26px; font-weight: 600; letter-spacing: .3px; }
  h1 span { color: #8c7cff; }
  p.lead { margin: 6px 0 0; color: #a3a8c3; }
  main { padding: 8px 40px 40px; }
  section { background: #171b2e; border: 1px solid #262b45; border-radius: 12px;
            padding: 18px 22px; margin-top: 18px; }
  h2 { margin: 0 0 10px; font-size: 16px; color: #c7cbe6; }
  table { border-collapse: collapse; width: 100%; }
  th { text-align: left; vertical-align: top; padding: 6px 16px 6px 0;
       color: #8c7cff; font-weight: 500; white-space: nowrap; }
  td pre { margin: 0; padding: 6px 0; white-space: pre-wrap; word-break: break-all;
           font: 13px/1.45 "DejaVu Sans Mono", monospace; color: #d8dbee; }
  .release { display: inline-block; margin-left: 12px; padding: 2px 12px; border-radius: 8px;
             background: #8c7cff; color: #0f1220; font-size: 18px; font-weight: 700; }
  button { font: inherit; font-size: 16px; padding: 8px 18px; border-radius: 8px; border: 0;
           background: #7ee2a8; color: #0f1220; cursor: pointer; }
  .ok { display: inline-block; padding: 2px 10px; border-radius: 999px;
        background: #1f3b2c; color: #7ee2a8; font-size: 13px; }
</style></head>
<body>
<header>
  <h1>Velmora <span>AI</span> <span class="release" id="version">${escapeHtml(releaseVersion())}</span></h1>
  <p class="lead">Демонстрационный сервер агента запущен оболочкой <span class="ok" id="status">готов</span></p>
</header>
<main>
  ${updateSection()}
  <section><h2>Стартовый токен</h2><pre id="token">${escapeHtml(JSON.stringify(startToken))}</pre></section>
  <section><h2>Окружение от оболочки</h2><table id="env">${rows}</table></section>
  <section><h2>Процесс</h2><table>
    <tr><th>pid</th><td><pre id="pid">${process.pid}</pre></td></tr>
    <tr><th>node</th><td><pre>${escapeHtml(process.version)}</pre></td></tr>
    <tr><th>запущен</th><td><pre>${escapeHtml(startedAt.toISOString())}</pre></td></tr>
  </table></section>
</main>
<script>
  // An update staged while the page is open shows its button without a reload by hand.
  const shown = ${JSON.stringify((stagedPlan() || {}).txId || null)};
  setInterval(() => fetch('/staged').then((r) => r.json()).then((staged) => {
    if (staged.txId !== shown) location.reload();
  }).catch(() => {}), 2000);
</script>
</body></html>`;
}

function serve() {
  const port = Number.parseInt(process.env.PELLOMAR_PORT || '0', 10) || 0;
  const server = http.createServer((req, res) => {
    if (req.url === '/health') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ ok: true, token: startToken }));
      return;
    }
    if (req.url === '/staged') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ txId: (stagedPlan() || {}).txId || null }));
      return;
    }
    if (req.url === '/apply' && req.method === 'POST') {
      // The shell takes over from here: it shows its installing page and
      // stops this process.
      const plan = stagedPlan();
      if (plan) record({ type: 'apply', txId: plan.txId, digest: plan.digest });
      res.writeHead(plan ? 202 : 409, { 'content-type': 'text/plain; charset=utf-8' });
      res.end(plan ? 'installing\n' : 'no staged update\n');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(page());
  });
  server.on('error', (error) => {
    record({ type: 'error', message: `cannot listen on 127.0.0.1:${port}: ${error.code || error.message}` });
    process.exit(1);
  });
  server.listen(port, '127.0.0.1', () => {
    record({ type: 'ready', url: `http://127.0.0.1:${server.address().port}/` });
  });
}

// The first stdin line is the start token; when the shell closes stdin the
// backend's work is over.
const input = readline.createInterface({ input: process.stdin });
input.once('line', (line) => {
  try {
    startToken = JSON.parse(line);
  } catch (_) {
    record({ type: 'error', message: 'start token was not JSON' });
    process.exit(1);
  }
  if (!startToken || startToken.type !== 'start') {
    record({ type: 'error', message: 'unexpected start token' });
    process.exit(1);
  }
  serve();
});
input.on('close', () => process.exit(0));
