// The run's page and its headless driver. It serves, from its own loopback origin, the
// page a person opens (sessions_page.js): the page asks the manager's web API for a VESK
// session and a QVL session and plays them itself, the VESK playlist the manager answers
// with hls.js and the QVL program as HLS with hls.js and as DASH with dash.js at the
// streamer's address, showing each player's state beside its picture. The driver opens
// that same page in headless Chromium and reports what it saw as JSON lines on stdout:
//   {"event":"page","origin":...}
//   {"event":"created","player":...,"url":...,"answer":...}   the manager's answer
//   {"event":"playing","player":...,"startup_ms":...,"video_width":...}
//   {"event":"sample","wall_s":...,"players":{name:{"current_time":...,"stalls":n},...}}  once a second
//   {"event":"error"|"warning","player":...,...}
//   {"event":"stall","player":...,"from_s":...,"seconds":...}  playback time stood still that long
//   {"event":"screenshot","file":...}                          at the end, with --screenshot
//   {"event":"done","ok":...,"players":{name:{"ok":...,"advanced_s":...,"stalls":n,"errors":n},...}}
// usage: node sessions.mjs --manager http://127.0.0.1:P --qvl-player http://127.0.0.1:P --qvl-server ADDR
//        [--program 1001] [--uniqid u1] [--profileid p1] [--seconds 0] [--start-timeout 120]
//        [--stall-limit 6] [--page-host 127.0.0.2] [--page-port 0] [--out file] [--chromium /usr/bin/chromium]
//        [--figures file] [--screenshot file] [--chart file]
// --figures names a JSON file the run keeps current ({player: {"agent":..., "peer_share":...}}),
// served to the page as /figures.json. --screenshot: where the end writes a picture of
// the page (PNG); /page.png takes one then (at most one every 2 s) and answers it.
// --chart names the run's chart (SVG), which it keeps current, served as /chart.svg. --seconds 0 plays until SIGINT or SIGTERM. Exit 0 when every
// player started, advanced, and neither failed nor stalled for --stall-limit seconds
// after its start.
import { createServer } from 'node:http';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const args = { program: '1001', uniqid: 'u1', profileid: 'p1', seconds: '0', 'start-timeout': '120', 'stall-limit': '6',
  chromium: '/usr/bin/chromium', 'page-host': '127.0.0.2', 'page-port': '0' };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  if (process.argv[i + 1] === undefined) { console.error(`sessions.mjs: --${name} needs a value`); process.exit(2); }
  args[name] = process.argv[i + 1];
}
for (const needed of ['manager', 'qvl-player', 'qvl-server']) {
  if (!args[needed]) { console.error(`sessions.mjs: --${needed} is required`); process.exit(2); }
}
const seconds = Number(args.seconds);
const startTimeout = Number(args['start-timeout']);
const stallLimit = Number(args['stall-limit']);
const events = [];
const emit = (event) => { events.push(event); console.log(JSON.stringify(event)); };

const script = (parts) => readFileSync(join(here, ...parts));
const scripts = {
  '/hls.min.js': script(['node_modules', 'hls.js', 'dist', 'hls.min.js']),
  '/dash.all.min.js': script(['node_modules', 'dashjs', 'dist', 'modern', 'umd', 'dash.all.min.js']),
  '/sessions_page.js': script(['sessions_page.js']),
};
// The page's settings, as JSON that no "</script>" can end early.
const settings = JSON.stringify({ manager: args.manager, qvlPlayer: args['qvl-player'], qvlServer: args['qvl-server'],
  program: args.program, uniqid: args.uniqid, profileid: args.profileid, stallLimit, startTimeout }).replace(/</g, '\\u003c');
const page = `<!doctype html><html><head><meta charset="utf-8"><title>The run's sessions</title>
<style>
body { font-family: sans-serif; margin: 16px; background: #f4f4f4; }
#players { display: flex; gap: 12px; flex-wrap: wrap; }
.beside { display: flex; gap: 12px; align-items: flex-start; }
section { background: #fff; padding: 8px; border-radius: 6px; box-shadow: 0 1px 3px #0003; }
h2 { font-size: 15px; margin: 0 0 6px; }
video { background: #000; display: block; }
td { font-size: 13px; padding: 1px 8px 1px 0; max-width: 170px; }
</style></head>
<body><h1 style="font-size:18px">The run's sessions, played through the manager at ${args.manager.replace(/[<&"]/g, '')}</h1>
<p style="font-size:13px">${[args.chart ? '<a href="/chart.svg">the run\'s chart so far</a>' : '', args.screenshot ? '<a href="/page.png">a picture of this page now</a>' : ''].filter(Boolean).join(' · ')}</p>
<div id="players"></div>
<script>window.__settings = ${settings};</script>
<script src="/hls.min.js"></script><script src="/dash.all.min.js"></script><script src="/sessions_page.js"></script>
</body></html>`;
// What the run last wrote of its agents; a file that is missing or too large is none.
const figures = () => {
  if (!args.figures) return '{}';
  try {
    const text = readFileSync(args.figures, 'utf8');
    return text.length <= 65536 ? text : '{}';
  } catch (e) { return '{}'; }
};

let tab;
let stopping = false;
// A picture of the page as it plays, written whole or not at all.
const screenshot = async () => {
  if (!args.screenshot || !tab) return;
  try {
    await tab.screenshot({ path: `${args.screenshot}.part`, type: 'png', fullPage: true });
    renameSync(`${args.screenshot}.part`, args.screenshot);
    emit({ event: 'screenshot', file: args.screenshot });
  } catch (e) {
    emit({ event: 'warning', source: 'driver', details: `screenshot: ${String(e)}` });
  }
};
// A picture asked for by a visitor: a new one unless one is under way or was taken in the
// last 2 s, so that asking often costs the playback nothing more.
let taking = null;
let takenAt = 0;
const freshScreenshot = async () => {
  if (stopping) return;
  if (!taking && Date.now() - takenAt >= 2000) {
    taking = screenshot().finally(() => { takenAt = Date.now(); taking = null; });
  }
  if (taking) await taking;
};
// A file the run keeps current; one that is missing or too large is none.
const current = (file, limit) => {
  try {
    const bytes = readFileSync(file);
    return bytes.length <= limit ? bytes : null;
  } catch (e) { return null; }
};

const server = createServer(async (req, res) => {
  if (req.method !== 'GET') { res.writeHead(405); res.end(); return; }
  if (req.url === '/chart.svg' && args.chart) {
    const chart = current(args.chart, 8 << 20);
    res.writeHead(chart ? 200 : 404, chart ? { 'Content-Type': 'image/svg+xml', 'Cache-Control': 'no-store' } : {});
    res.end(chart ?? undefined);
    return;
  }
  if (req.url === '/page.png' && args.screenshot) {
    await freshScreenshot().catch(() => {});
    const picture = current(args.screenshot, 32 << 20);
    res.writeHead(picture ? 200 : 404, picture ? { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' } : {});
    res.end(picture ?? undefined);
    return;
  }
  if (scripts[req.url]) {
    res.writeHead(200, { 'Content-Type': 'text/javascript' });
    res.end(scripts[req.url]);
    return;
  }
  if (req.url === '/figures.json') {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(figures());
    return;
  }
  if (req.url === '/' || req.url === '/index.html') { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end(page); return; }
  res.writeHead(404); res.end();
});
await new Promise((resolve, reject) => { server.once('error', reject); server.listen(Number(args['page-port']), args['page-host'], resolve); });
const pageOrigin = `http://${args['page-host']}:${server.address().port}`;
emit({ event: 'page', origin: pageOrigin });

// Nothing may leave the machine: names resolve nowhere, and hosts outside loopback go to
// a proxy that does not exist. The signals are ours (the report comes first).
const browser = await chromium.launch({
  executablePath: args.chromium, headless: true, handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-default-apps', '--no-first-run',
    '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--autoplay-policy=no-user-gesture-required',
    '--disable-background-media-suspend', '--disable-renderer-backgrounding', '--disable-background-timer-throttling',
    `--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE ${args['page-host']}`,
    '--proxy-server=http://127.0.0.1:9', `--proxy-bypass-list=127.0.0.1;${args['page-host']};localhost`],
});

const drain = async () => { for (const event of await tab.evaluate(() => window.__take())) emit(event); };
const finish = async (extra) => {
  if (stopping) return;
  stopping = true;
  let verdict = { ok: false, players: {} };
  if (tab) {
    try {
      await drain();
      await screenshot();
      verdict = await tab.evaluate(() => window.__verdict());
    } catch (e) { emit({ event: 'error', source: 'driver', details: String(e) }); }
  }
  emit({ event: 'done', ...verdict, ...extra });
  if (args.out) writeFileSync(args.out, JSON.stringify({ events }, null, 1));
  await browser.close().catch(() => {});
  server.close();
  process.exit(verdict.ok ? 0 : 1);
};
process.on('SIGINT', () => finish({ stopped: true }));
process.on('SIGTERM', () => finish({ stopped: true }));

try {
  tab = await browser.newPage({ viewport: { width: 1400, height: 480 } });
  tab.on('pageerror', (e) => emit({ event: 'error', source: 'page', details: String(e) }));
  await tab.goto(pageOrigin + '/');
  const begin = Date.now();
  // The page plays by itself; the driver reads what it reports once a second.
  while (seconds === 0 || Date.now() - begin < seconds * 1000) {
    await drain();
    await new Promise((r) => setTimeout(r, 1000));
  }
  await finish({});
} catch (e) {
  // A stop closes the browser under a pending call; that is no error of the playback.
  if (stopping) await new Promise(() => {});
  emit({ event: 'error', source: 'driver', details: String(e) });
  await finish({ reason: 'driver failed' });
}
