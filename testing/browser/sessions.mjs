// The page a user opens: from its own loopback origin it asks the manager's web API for
// a VESK session and a QVL session, and plays them side by side in headless Chromium:
// the VESK playlist the manager answers with hls.js, and the QVL program as HLS with
// hls.js and as DASH with dash.js at the streamer's address. Reports JSON lines on stdout:
//   {"event":"page","origin":...}
//   {"event":"created","player":...,"url":...,"answer":...}   the manager's answer
//   {"event":"playing","player":...,"startup_ms":...,"video_width":...}
//   {"event":"sample","wall_s":...,"players":{name:{"current_time":...,"stalls":n},...}}  once a second
//   {"event":"error"|"warning","player":...,...}
//   {"event":"stall","player":...,"from_s":...,"seconds":...}  playback time stood still that long
//   {"event":"done","ok":...,"players":{name:{"ok":...,"advanced_s":...,"stalls":n,"errors":n},...}}
// usage: node sessions.mjs --manager http://127.0.0.1:P --qvl-player http://127.0.0.1:P --qvl-server ADDR
//        [--program 1001] [--uniqid u1] [--profileid p1] [--seconds 0] [--start-timeout 120]
//        [--stall-limit 6] [--page-host 127.0.0.2] [--page-port 0] [--out file] [--chromium /usr/bin/chromium]
// --seconds 0 plays until SIGINT or SIGTERM. Exit 0 when every player started, advanced,
// and neither failed nor stalled for --stall-limit seconds after its start.
import { createServer } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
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

const program = encodeURIComponent(args.program);
const qvlQuery = (protocol) => `protocol=${protocol}&prgmid=${program}&pprgmid=${program}&rprgmid=${program}` +
  `&ip=${encodeURIComponent(args['qvl-server'])}`;
// What each player asks the manager for, and how it finds what to play.
const sessions = [
  { name: 'vesk_hls', player: 'hls',
    create: `${args.manager}/v4/hls/create?vesk_test=true&uniqid=${encodeURIComponent(args.uniqid)}` +
      `&profileid=${encodeURIComponent(args.profileid)}` },
  { name: 'qvl_hls', player: 'hls', create: `${args.manager}/v4/hls/create?${qvlQuery('hls')}`,
    url: `${args['qvl-player']}/${program}/index.m3u8`, isstart: `${args['qvl-player']}/isstart?pprgmid=${program}` },
  { name: 'qvl_dash', player: 'dash', create: `${args.manager}/v4/dash/create?${qvlQuery('dash')}`,
    url: `${args['qvl-player']}/${program}/index.mpd`, isstart: `${args['qvl-player']}/isstart?pprgmid=${program}` },
];

const script = (parts) => readFileSync(join(here, 'node_modules', ...parts));
const hlsScript = script(['hls.js', 'dist', 'hls.min.js']);
const dashScript = script(['dashjs', 'dist', 'modern', 'umd', 'dash.all.min.js']);
const page = `<!doctype html><html><head><meta charset="utf-8"><title>sessions</title></head>
<body>${sessions.map((s) => `<video id="${s.name}" muted playsinline width="320"></video>`).join('')}
<script src="/hls.min.js"></script><script src="/dash.all.min.js"></script>
<script>
window.__errors = [];
window.__get = async (url) => {
  try {
    const answer = await fetch(url, { cache: 'no-store' });
    return { ok: answer.ok, status: answer.status, text: await answer.text() };
  } catch (e) { return { ok: false, error: String(e) }; }
};
window.__play = (name, player, url) => {
  const video = document.getElementById(name);
  const report = (e) => window.__errors.push({ player: name, ...e });
  video.addEventListener('error', () => report({ source: 'video', code: video.error && video.error.code }));
  if (player === 'hls') {
    if (!Hls.isSupported()) { report({ source: 'page', details: 'no MSE' }); return; }
    const hls = new Hls();
    hls.on(Hls.Events.ERROR, (_, data) => report({ source: 'hls.js', type: data.type, details: data.details, fatal: data.fatal }));
    hls.loadSource(url);
    hls.attachMedia(video);
    hls.on(Hls.Events.MANIFEST_PARSED, () => { video.play().catch((e) => report({ source: 'play', details: String(e) })); });
  } else {
    // A failed clock synchronisation (code 16) is the one error dash.js goes on from.
    const dash = dashjs.MediaPlayer().create();
    dash.on(dashjs.MediaPlayer.events.ERROR, (e) => {
      const error = e.error || {};
      report({ source: 'dash.js', code: error.code, details: String(error.message).slice(0, 300), fatal: error.code !== 16 });
    });
    dash.initialize(video, url, true);
  }
};
window.__state = (name) => { const v = document.getElementById(name); return { t: v.currentTime, width: v.videoWidth }; };
</script></body></html>`;

const server = createServer((req, res) => {
  if (req.url === '/hls.min.js' || req.url === '/dash.all.min.js') {
    res.writeHead(200, { 'Content-Type': 'text/javascript' });
    res.end(req.url === '/hls.min.js' ? hlsScript : dashScript);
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

// Per player: created (the manager answered), url, started (play called), playing
// ({ first, last, movedAt, stalled } once its time moved), stalls, errors.
const state = Object.fromEntries(sessions.map((s) => [s.name, { stalls: 0, errors: 0, begin: 0 }]));
let stopping = false;
const closeStall = (name) => {
  const p = state[name].playing;
  const stood = (Date.now() - p.movedAt) / 1000;
  if (stood >= stallLimit) { state[name].stalls += 1; emit({ event: 'stall', player: name, from_s: p.last, seconds: stood }); }
};
const finish = async (extra) => {
  if (stopping) return;
  stopping = true;
  const players = {};
  let ok = true;
  for (const s of sessions) {
    const st = state[s.name];
    if (st.playing && st.playing.stalled) closeStall(s.name);
    const advanced = st.playing ? st.playing.last - st.playing.first : 0;
    const playerOk = st.playing !== undefined && advanced > 0 && st.stalls === 0 && st.errors === 0;
    players[s.name] = { ok: playerOk, advanced_s: advanced, stalls: st.stalls, errors: st.errors,
      ...(st.reason ? { reason: st.reason } : {}) };
    ok = ok && playerOk;
  }
  emit({ event: 'done', ok, players, ...extra });
  if (args.out) writeFileSync(args.out, JSON.stringify({ events }, null, 1));
  await browser.close().catch(() => {});
  server.close();
  process.exit(ok ? 0 : 1);
};
process.on('SIGINT', () => finish({ stopped: true }));
process.on('SIGTERM', () => finish({ stopped: true }));

try {
  const tab = await browser.newPage();
  tab.on('pageerror', (e) => emit({ event: 'error', source: 'page', details: String(e) }));
  await tab.goto(pageOrigin + '/');
  const get = (url) => tab.evaluate((u) => window.__get(u), url);
  const begin = Date.now();
  let seen = 0;
  const drainErrors = async () => {
    const all = await tab.evaluate(() => window.__errors);
    for (; seen < all.length; ++seen) {
      const e = all[seen];
      const fatal = e.fatal !== false;
      if (fatal && state[e.player]) state[e.player].errors += 1;
      emit({ event: fatal ? 'error' : 'warning', ...e });
    }
  };
  // One pass a second: create what is not yet created, start what is ready, sample
  // what plays. Until its player plays, a session is asked for again each pass: only a
  // create or a fragment keeps a session that no player reads yet from stopping.
  while (seconds === 0 || Date.now() - begin < seconds * 1000) {
    for (const s of sessions) {
      const st = state[s.name];
      if (!st.created) {
        const answer = await get(s.create);
        if (!answer.ok) continue;
        if (s.player === 'hls' && !s.url) {
          try {
            const reply = JSON.parse(answer.text);
            st.url = reply.master;
            st.isstart = reply.isstart;
          } catch (e) { st.reason = `the manager's answer is no session: ${answer.text.slice(0, 200)}`; continue; }
        } else {
          if (answer.text.trim() !== 'OK!!!') { st.reason = `the manager answered ${answer.text.slice(0, 200)}`; continue; }
          st.url = s.url;
          st.isstart = s.isstart;
        }
        st.created = Date.now();
        emit({ event: 'created', player: s.name, url: st.url, answer: answer.text.trim().slice(0, 300) });
      }
      if (!st.playing) {
        if (Date.now() - st.created > 1000) await get(s.create);
        const ready = await get(st.isstart);
        if (!st.started && ready.ok && ready.text.trim() !== 'false') {
          st.started = Date.now();
          await tab.evaluate(([n, p, u]) => window.__play(n, p, u), [s.name, s.player, st.url]);
        }
        if (!st.started) continue;
        const now = await tab.evaluate((n) => window.__state(n), s.name);
        if (now.t > 0) {
          st.playing = { first: now.t, last: now.t, movedAt: Date.now(), stalled: false };
          emit({ event: 'playing', player: s.name, startup_ms: Date.now() - st.created, current_time: now.t, video_width: now.width });
        }
        continue;
      }
      const now = await tab.evaluate((n) => window.__state(n), s.name);
      const p = st.playing;
      if (now.t > p.last) {
        if (p.stalled) closeStall(s.name);
        p.stalled = false;
        p.movedAt = Date.now();
      } else {
        p.stalled = true;
      }
      p.last = Math.max(p.last, now.t);
    }
    await drainErrors();
    const players = {};
    for (const s of sessions) {
      const st = state[s.name];
      players[s.name] = { current_time: st.playing ? st.playing.last : 0, stalls: st.stalls, errors: st.errors,
        state: st.playing ? 'playing' : st.started ? 'starting' : st.created ? 'created' : 'creating' };
    }
    emit({ event: 'sample', wall_s: (Date.now() - begin) / 1000, players });
    for (const s of sessions) {
      const st = state[s.name];
      if (!st.playing && Date.now() - begin > startTimeout * 1000 && !st.reason) st.reason = 'playback never started';
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
  await drainErrors();
  await finish({ wall_s: (Date.now() - begin) / 1000 });
} catch (e) {
  // A stop closes the browser under a pending call; that is no error of the playback.
  if (stopping) await new Promise(() => {});
  emit({ event: 'error', source: 'driver', details: String(e) });
  await finish({ reason: 'driver failed' });
}
