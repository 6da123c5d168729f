// The run's page, in the browser that opens it: it asks the manager's web API for a VESK
// session and a QVL session (HLS and DASH), plays each with hls.js or dash.js, and shows
// beside each picture its player's state, playback time, buffered seconds, stalls,
// errors and the peer share of the agent it plays through. sessions.mjs serves it with
// its settings in window.__settings, and its headless driver reads window.__take().
(() => {
  const settings = window.__settings;
  const program = encodeURIComponent(settings.program);
  const qvlQuery = (protocol) => `protocol=${protocol}&prgmid=${program}&pprgmid=${program}&rprgmid=${program}` +
    `&ip=${encodeURIComponent(settings.qvlServer)}`;
  // What each player asks the manager for, and how it finds what to play.
  const sessions = [
    { name: 'vesk_hls', player: 'hls', title: 'VESK, HLS through the manager\'s VeskLive',
      create: `${settings.manager}/v4/hls/create?vesk_test=true&uniqid=${encodeURIComponent(settings.uniqid)}` +
        `&profileid=${encodeURIComponent(settings.profileid)}` },
    { name: 'qvl_hls', player: 'hls', title: 'QVL, HLS through Halvane', create: `${settings.manager}/v4/hls/create?${qvlQuery('hls')}`,
      url: `${settings.qvlPlayer}/${program}/index.m3u8`, isstart: `${settings.qvlPlayer}/isstart?pprgmid=${program}` },
    { name: 'qvl_dash', player: 'dash', title: 'QVL, DASH through Halvane', create: `${settings.manager}/v4/dash/create?${qvlQuery('dash')}`,
      url: `${settings.qvlPlayer}/${program}/index.mpd`, isstart: `${settings.qvlPlayer}/isstart?pprgmid=${program}` },
  ];

  // Events since the driver last took them, in the forms sessions.mjs reports.
  let pending = [];
  // A page that no driver reads keeps only the latest.
  const emit = (event) => { pending.push(event); if (pending.length > 1000) pending.shift(); };
  const begin = Date.now();
  // Per player: created (the manager answered), url, started (play called), playing
  // ({ first, last, movedAt, stalled } once its time moved), stalls, errors.
  const state = Object.fromEntries(sessions.map((s) => [s.name, { stalls: 0, errors: 0 }]));
  let figures = {};

  const get = async (url) => {
    try {
      const answer = await fetch(url, { cache: 'no-store' });
      return { ok: answer.ok, status: answer.status, text: await answer.text() };
    } catch (e) { return { ok: false, error: String(e) }; }
  };
  const report = (name, e) => {
    const fatal = e.fatal !== false;
    if (fatal) state[name].errors += 1;
    emit({ event: fatal ? 'error' : 'warning', player: name, ...e });
  };

  const box = (s) => {
    const element = document.createElement('section');
    element.innerHTML = `<h2></h2><div class="beside"><video muted playsinline width="256" height="144"></video><table></table></div>`;
    element.querySelector('h2').textContent = s.title;
    document.getElementById('players').appendChild(element);
    s.video = element.querySelector('video');
    s.table = element.querySelector('table');
  };
  const play = (s) => {
    const video = s.video;
    video.addEventListener('error', () => report(s.name, { source: 'video', code: video.error && video.error.code }));
    if (s.player === 'hls') {
      if (!Hls.isSupported()) { report(s.name, { source: 'page', details: 'no MSE' }); return; }
      const hls = new Hls();
      hls.on(Hls.Events.ERROR, (_, data) => report(s.name, { source: 'hls.js', type: data.type, details: data.details, fatal: data.fatal }));
      hls.loadSource(s.url);
      hls.attachMedia(video);
      hls.on(Hls.Events.MANIFEST_PARSED, () => { video.play().catch((e) => report(s.name, { source: 'play', details: String(e) })); });
    } else {
      // A failed clock synchronisation (code 16) is the one error dash.js goes on from.
      const dash = dashjs.MediaPlayer().create();
      dash.on(dashjs.MediaPlayer.events.ERROR, (e) => {
        const error = e.error || {};
        report(s.name, { source: 'dash.js', code: error.code, details: String(error.message).slice(0, 300), fatal: error.code !== 16 });
      });
      dash.initialize(video, s.url, true);
    }
  };
  const closeStall = (name) => {
    const p = state[name].playing;
    const stood = (Date.now() - p.movedAt) / 1000;
    if (stood >= settings.stallLimit) { state[name].stalls += 1; emit({ event: 'stall', player: name, from_s: p.last, seconds: stood }); }
  };
  const buffered = (video) => {
    for (let i = 0; i < video.buffered.length; ++i) {
      if (video.buffered.start(i) <= video.currentTime + 0.1 && video.currentTime <= video.buffered.end(i)) {
        return video.buffered.end(i) - video.currentTime;
      }
    }
    return 0;
  };
  const stateName = (st) => (st.playing ? (st.playing.stalled ? 'stalled' : 'playing') : st.started ? 'starting'
    : st.created ? 'created' : 'creating');
  const show = (s) => {
    const st = state[s.name];
    const agent = figures[s.name] || {};
    const share = typeof agent.peer_share === 'number' ? `${(100 * agent.peer_share).toFixed(0)}%` : 'not reported';
    const rows = [
      ['state', stateName(st) + (st.reason ? ` (${st.reason})` : '')],
      ['playing', st.playing ? `${(st.playing.last - st.playing.first).toFixed(1)} s` : '-'],
      ['buffered', `${buffered(s.video).toFixed(1)} s`],
      ['stalls', String(st.stalls)],
      ['errors', String(st.errors)],
      ['its agent', agent.agent || '-'],
      ['peer share of its agent', share],
    ];
    s.table.replaceChildren(...rows.map(([label, value]) => {
      const row = document.createElement('tr');
      for (const text of [label, value]) { const cell = document.createElement('td'); cell.textContent = text; row.appendChild(cell); }
      return row;
    }));
  };

  // One pass a second: create what is not yet created, start what is ready, sample what
  // plays. Until its player plays, a session is asked for again each pass: only a create
  // or a fragment keeps a session that no player reads yet from stopping.
  const pass = async (s) => {
    const st = state[s.name];
    if (!st.created) {
      const answer = await get(s.create);
      if (!answer.ok) return;
      if (!s.url) {
        try {
          const reply = JSON.parse(answer.text);
          st.url = reply.master;
          st.isstart = reply.isstart;
        } catch (e) { st.reason = `the manager's answer is no session: ${answer.text.slice(0, 200)}`; return; }
      } else {
        if (answer.text.trim() !== 'OK!!!') { st.reason = `the manager answered ${answer.text.slice(0, 200)}`; return; }
        st.url = s.url;
        st.isstart = s.isstart;
      }
      s.url = st.url;
      st.created = Date.now();
      st.reason = undefined;
      emit({ event: 'created', player: s.name, url: st.url, answer: answer.text.trim().slice(0, 300) });
    }
    const now = s.video.currentTime;
    if (!st.playing) {
      if (Date.now() - st.created > 1000) await get(s.create);
      const ready = await get(st.isstart);
      if (!st.started && ready.ok && ready.text.trim() !== 'false') {
        st.started = Date.now();
        play(s);
      }
      if (st.started && now > 0) {
        st.playing = { first: now, last: now, movedAt: Date.now(), stalled: false };
        emit({ event: 'playing', player: s.name, startup_ms: Date.now() - st.created, current_time: now, video_width: s.video.videoWidth });
      }
      return;
    }
    const p = st.playing;
    if (now > p.last) {
      if (p.stalled) closeStall(s.name);
      p.stalled = false;
      p.movedAt = Date.now();
    } else {
      p.stalled = true;
    }
    p.last = Math.max(p.last, now);
  };

  const loop = async () => {
    for (const s of sessions) {
      await pass(s);
      const st = state[s.name];
      if (!st.playing && Date.now() - begin > settings.startTimeout * 1000 && !st.reason) st.reason = 'playback never started';
    }
    const answer = await get('/figures.json');
    if (answer.ok) { try { figures = JSON.parse(answer.text); } catch (e) { figures = {}; } }
    const players = {};
    for (const s of sessions) {
      const st = state[s.name];
      players[s.name] = { current_time: st.playing ? st.playing.last : 0, stalls: st.stalls, errors: st.errors,
        state: st.playing ? 'playing' : st.started ? 'starting' : st.created ? 'created' : 'creating' };
      show(s);
    }
    emit({ event: 'sample', wall_s: (Date.now() - begin) / 1000, players });
    setTimeout(loop, 1000);
  };

  // For the driver: the events since its last call.
  window.__take = () => { const out = pending; pending = []; return out; };
  // The verdict: every player started, advanced, and neither failed nor stalled.
  window.__verdict = () => {
    const players = {};
    let ok = true;
    for (const s of sessions) {
      const st = state[s.name];
      if (st.playing && st.playing.stalled) {
        closeStall(s.name);
        st.playing.stalled = false;
        st.playing.movedAt = Date.now();
      }
      const advanced = st.playing ? st.playing.last - st.playing.first : 0;
      const playerOk = st.playing !== undefined && advanced > 0 && st.stalls === 0 && st.errors === 0;
      players[s.name] = { ok: playerOk, advanced_s: advanced, stalls: st.stalls, errors: st.errors,
        ...(st.reason ? { reason: st.reason } : {}) };
      ok = ok && playerOk;
    }
    return { ok, players, wall_s: (Date.now() - begin) / 1000 };
  };

  for (const s of sessions) box(s);
  loop();
})();
