// Plays a live HLS playlist with hls.js (or a live DASH manifest with dash.js, --player
// dashjs) in headless Chromium from a page served on another loopback origin, and
// reports what happened as JSON lines on stdout:
//   {"event":"page","origin":...}        the page's own origin
//   {"event":"preflight","ok":...}       a fetch with a header that needs a CORS preflight
//   {"event":"playing","startup_ms":...,"video_width":...} playback time first moved
//   {"event":"stranger",...}             what a page of an origin the agent does not know
//                                        got: its playlist fetch, and an <img> of /stop
//   {"event":"sample","current_time":...,"video_width":...} once a second
//   {"event":"error",...}                a fatal player error, a media element or page error
//   {"event":"warning",...}              a non-fatal player error (the player recovers by itself)
//   {"event":"stall","from_s":...,"seconds":...}  playback time stood still that long
//   {"event":"done","ok":...,"advanced_s":...,"video_width":...,"errors":n,"warnings":n,"stalls":n}
//                                        video_width: the picture's width at the last sample;
//                                        widths: every width the samples saw, in order of appearance
// usage: node play.mjs --url <playlist> [--player hlsjs|dashjs] [--seconds 20] [--start-timeout 40] [--stall-limit 6]
//        [--out file] [--chromium /usr/bin/chromium] [--page-host 127.0.0.2] [--page-port 0]
// The agent answers the page only when its allow-list holds the page's origin, so a
// caller that wants playback names the page port it allowed.
// --seconds 0 plays until SIGINT or SIGTERM. Exit 0 when playback advanced with no error
// and no stall of --stall-limit seconds or more; warnings are recorded, not failed on.
import { createServer } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const args = { player: 'hlsjs', seconds: '20', 'start-timeout': '40', 'stall-limit': '6', chromium: '/usr/bin/chromium', 'page-host': '127.0.0.2', 'page-port': '0' };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  if (process.argv[i + 1] === undefined) { console.error(`play.mjs: --${name} needs a value`); process.exit(2); }
  args[name] = process.argv[i + 1];
}
if (!args.url) { console.error('play.mjs: --url is required'); process.exit(2); }
const seconds = Number(args.seconds);
const startTimeout = Number(args['start-timeout']);
const stallLimit = Number(args['stall-limit']);
const events = [];
const emit = (event) => { events.push(event); console.log(JSON.stringify(event)); };

const players = {
  hlsjs: { file: ['hls.js', 'dist', 'hls.min.js'], play: `
  if (!Hls.isSupported()) { window.__errors.push({ source: 'page', details: 'no MSE' }); return; }
  const hls = new Hls();
  hls.on(Hls.Events.ERROR, (_, data) =>
    window.__errors.push({ source: 'hls.js', type: data.type, details: data.details, fatal: data.fatal }));
  hls.loadSource(url);
  hls.attachMedia(video);
  hls.on(Hls.Events.MANIFEST_PARSED, () => { video.play().catch((e) => window.__errors.push({ source: 'play', details: String(e) })); });` },
  // A failed clock synchronisation (code 16: no time source reachable) is the one error
  // dash.js goes on from, with the device's clock; every other one is fatal.
  dashjs: { file: ['dashjs', 'dist', 'modern', 'umd', 'dash.all.min.js'], play: `
  const player = dashjs.MediaPlayer().create();
  player.on(dashjs.MediaPlayer.events.ERROR, (e) => {
    const error = e.error || {};
    window.__errors.push({ source: 'dash.js', code: error.code, details: String(error.message).slice(0, 300),
      fatal: error.code !== 16 });
  });
  player.initialize(video, url, true);` },
};
const player = players[args.player];
if (!player) { console.error(`play.mjs: --player is hlsjs or dashjs`); process.exit(2); }
const playerScript = readFileSync(join(here, 'node_modules', ...player.file));
const page = `<!doctype html><html><head><meta charset="utf-8"><title>player</title></head>
<body><video id="v" muted playsinline></video>
<script src="/player.min.js"></script>
<script>
window.__errors = [];
window.__play = async (url) => {
  const video = document.getElementById('v');
  video.addEventListener('error', () => window.__errors.push({ source: 'video', code: video.error && video.error.code }));
  ${player.play}
};
// A set of two ranges is no CORS-safelisted Range: the fetch is preflighted.
window.__preflight = async (url) => {
  try {
    const answer = await fetch(url, { headers: { Range: 'bytes=0-0,2-3' }, cache: 'no-store' });
    return { ok: answer.ok, status: answer.status };
  } catch (e) { return { ok: false, error: String(e) }; }
};
window.__fetch = async (url) => {
  try {
    const answer = await fetch(url, { cache: 'no-store' });
    const text = await answer.text();
    return { ok: answer.ok, status: answer.status, read: text.length };
  } catch (e) { return { ok: false, error: String(e) }; }
};
window.__image = (url) => new Promise((resolve) => {
  const image = new Image();
  image.onload = () => resolve({ loaded: true });
  image.onerror = () => resolve({ loaded: false });
  image.src = url;
});
</script></body></html>`;

// The page's own origin: another loopback address than the agent's. A second server
// of the same page on a port of its own is the stranger.
const servePage = async (port) => {
  const server = createServer((req, res) => {
    if (req.url === '/player.min.js') { res.writeHead(200, { 'Content-Type': 'text/javascript' }); res.end(playerScript); return; }
    if (req.url === '/' || req.url === '/index.html') { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end(page); return; }
    res.writeHead(404); res.end();
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, args['page-host'], resolve); });
  return { server, origin: `http://${args['page-host']}:${server.address().port}` };
};
const { server, origin: pageOrigin } = await servePage(Number(args['page-port']));
const { server: strangerServer, origin: strangerOrigin } = await servePage(0);
emit({ event: 'page', origin: pageOrigin });

// Nothing may leave the machine: every name resolves nowhere and every host outside
// loopback goes to a proxy that does not exist.
// The signals are ours to handle (playwright's own handlers would end the process with
// 130 before the report is written).
const browser = await chromium.launch({
  executablePath: args.chromium,
  headless: true,
  handleSIGINT: false,
  handleSIGTERM: false,
  handleSIGHUP: false,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-default-apps', '--no-first-run',
    '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--autoplay-policy=no-user-gesture-required',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE 127.0.0.2', '--proxy-server=http://127.0.0.1:9',
    '--proxy-bypass-list=127.0.0.1;127.0.0.2;localhost'],
});
let stopping = false;
let playing = null;  // { first, last, movedAt, stalled } once playback started
const count = (name) => events.filter((e) => e.event === name).length;
// Playback time that stood still since it last moved is a stall when it is long enough.
const closeStall = () => {
  const seconds = (Date.now() - playing.movedAt) / 1000;
  if (seconds >= stallLimit) emit({ event: 'stall', from_s: playing.last, seconds });
};
const finish = async (ok, extra) => {
  if (stopping) return;
  stopping = true;
  if (playing && playing.stalled) closeStall();
  const errors = count('error');
  const stalls = count('stall');
  const advanced = playing ? playing.last - playing.first : 0;
  const moved = playing !== null && advanced > 0;
  const done = { event: 'done', ok: ok && errors === 0 && stalls === 0 && moved, errors, warnings: count('warning'),
    stalls, ...(playing ? { advanced_s: advanced, video_width: playing.width, widths: [...playing.widths] } : {}),
    ...extra };
  if (ok && !moved && !done.reason) done.reason = 'playback did not advance';
  if (ok && stalls > 0 && !done.reason) done.reason = 'playback stalled';
  if (ok && errors > 0 && !done.reason) done.reason = 'fatal error';
  emit(done);
  if (args.out) writeFileSync(args.out, JSON.stringify({ events }, null, 1));
  await browser.close().catch(() => {});
  server.close();
  strangerServer.close();
  process.exit(done.ok ? 0 : 1);
};
process.on('SIGINT', () => finish(true, { stopped: true }));
process.on('SIGTERM', () => finish(true, { stopped: true }));

try {
  const tab = await browser.newPage();
  tab.on('pageerror', (e) => emit({ event: 'error', source: 'page', details: String(e) }));
  await tab.goto(pageOrigin + '/');
  emit({ event: 'preflight', ...(await tab.evaluate((u) => window.__preflight(u), args.url)) });
  const begin = Date.now();
  await tab.evaluate((u) => window.__play(u), args.url);
  let seen = 0;
  const drainErrors = async () => {
    const all = await tab.evaluate(() => window.__errors);
    for (; seen < all.length; ++seen) {
      const e = all[seen];
      emit({ event: e.fatal === false ? 'warning' : 'error', ...e });
    }
  };
  const now = () => tab.evaluate(() => document.getElementById('v').currentTime);
  const width = () => tab.evaluate(() => document.getElementById('v').videoWidth);
  let first = 0;
  while ((first = await now()) <= 0) {
    await drainErrors();
    if (Date.now() - begin > startTimeout * 1000) { await finish(false, { reason: 'playback never started' }); }
    await new Promise((r) => setTimeout(r, 100));
  }
  // A loaded browser may move the clock before it knows the picture's size: the width
  // that counts is the one the samples see.
  emit({ event: 'playing', startup_ms: Date.now() - begin, current_time: first, video_width: await width() });
  // The stranger reads nothing and stops nothing; the samples below show playback goes on.
  const stranger = await browser.newPage();
  await stranger.goto(strangerOrigin + '/');
  const agentOrigin = new URL(args.url).origin;
  emit({ event: 'stranger', origin: strangerOrigin, fetch: await stranger.evaluate((u) => window.__fetch(u), args.url),
    stop_image: await stranger.evaluate((u) => window.__image(u), agentOrigin + '/stop'),
    page_stop_image: await tab.evaluate((u) => window.__image(u), agentOrigin + '/stop') });
  await stranger.close();
  const sampledFrom = Date.now();
  playing = { first, last: first, movedAt: Date.now(), stalled: false, width: await width() };
  playing.widths = new Set([playing.width]);
  while (seconds === 0 || Date.now() - sampledFrom < seconds * 1000) {
    await new Promise((r) => setTimeout(r, 1000));
    await drainErrors();
    const current = await now();
    if (current > playing.last) {
      if (playing.stalled) closeStall();
      playing.stalled = false;
      playing.movedAt = Date.now();
    } else {
      playing.stalled = true;
    }
    playing.last = Math.max(playing.last, current);
    playing.width = await width();
    playing.widths.add(playing.width);
    emit({ event: 'sample', current_time: current, video_width: playing.width,
      wall_s: (Date.now() - sampledFrom) / 1000 });
  }
  await drainErrors();
  await finish(true, { wall_s: (Date.now() - sampledFrom) / 1000 });
} catch (e) {
  // A stop closes the browser under a pending call; that is no error of the playback.
  if (stopping) await new Promise(() => {});
  emit({ event: 'error', source: 'driver', details: String(e) });
  await finish(false, { reason: 'driver failed' });
}
