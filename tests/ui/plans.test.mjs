// Listener requests, set plans and the host link on the pages, in a real browser: `tulvex serve`
// on the fixture Serato library, linked to a host double and a request-relay double that run
// in this process on loopback, and Debian's chromium driven by playwright-core.
//
// Environment as in support.mjs: TULVEX_BINARY, TULVEX_UI_FIXTURE, TULVEX_UI_DIR,
// TULVEX_UI_ARTIFACTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';
import { ARTIFACTS, FIXTURE, PHONE, freePort, startService, until } from './support.mjs';

const DESK = { viewport: { width: 900, height: 1100 } };

const HOST_KEY = 'acct-key-7f3a';
const RELAY_KEY = 'relay-key-19c2';
const SUPPORT_REF = 'TLX-20261217-42';


const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tulvex-plans-'));
const home = path.join(scratch, 'home');
let browser;
let svc;
let host;
let relay;
let master;

// Reads a request body, gzip or plain, as JSON (null when empty or not JSON).
function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let raw = Buffer.concat(chunks);
      try {
        if (req.headers['content-encoding'] === 'gzip') raw = zlib.gunzipSync(raw);
        resolve(raw.length ? JSON.parse(raw.toString('utf8')) : null);
      } catch (e) {
        resolve(null);
      }
    });
  });
}

function listen(handler) {
  return new Promise((resolve) => {
    const srv = http.createServer(async (req, res) => {
      const url = new URL(req.url, 'http://double');
      const body = await readBody(req);
      const [status, answer] = await handler(req, url, body);
      const text = JSON.stringify(answer);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

// The host service as the program uses it: the library sync, plans, re-planning, support,
// and {} for the events it only reports. `replies` overrides answers per path, so a test can
// make the host refuse one request.
async function startHost() {
  const h = {
    calls: [],
    tracks: [],            // the rows of the last library sync
    plans: new Map(),      // id -> plan record
    replies: new Map(),    // path -> [status, answer]
  };
  h.server = await listen((req, url, body) => {
    h.calls.push({ path: url.pathname, query: Object.fromEntries(url.searchParams), body });
    if (req.headers['x-tulvex-key'] !== HOST_KEY) return [401, { ok: false, error: 'wrong account key' }];
    if (h.replies.has(url.pathname)) return h.replies.get(url.pathname);
    switch (url.pathname) {
      case '/api/sync_library':
        h.tracks = (body && body.tracks) || [];
        return [200, { ok: true, tracks: h.tracks.length }];
      case '/api/plans':
        return [200, { ok: true, plans: [...h.plans.values()].map((p) => ({ id: p.id, name: p.name, series: p.series, tracks: p.tracks.length })) }];
      case '/api/plan': {
        const p = h.plans.get(Number(url.searchParams.get('id')));
        return p ? [200, { ok: true, plan: p }] : [404, { ok: false, error: 'no such plan' }];
      }
      case '/api/plan/replan':
        // The rest of the plan, the other way round.
        return [200, { ok: true, tracks: [...(body.remaining || [])].reverse().map((id) => h.rowOf(id)) }];
      case '/api/suggest':
        return [200, { ok: false }];  // the local engine answers
      case '/api/support':
        return [200, { ok: true, reference: SUPPORT_REF }];
      default:
        return [200, {}];
    }
  });
  h.base = `http://127.0.0.1:${h.server.address().port}`;
  h.idOf = (title) => {
    const row = h.tracks.find((t) => t.title === title);
    assert.ok(row, `${title} was synced to the host`);
    return row.track_id;
  };
  h.rowOf = (id) => {
    const t = h.tracks.find((r) => r.track_id === id);
    return t ? { track_id: id, artist: t.artist, title: t.title, key: t.key, bpm: t.bpm, genre: t.genre }
      : { track_id: id, artist: 'Nobody Known', title: 'Ghost Track', key: '', bpm: null, genre: '' };
  };
  return h;
}

// The listeners' request page: it holds requests until the DJ plays or dismisses them, keeps
// its open state, and records every action.
async function startRelay() {
  const r = { calls: [], pending: [], open: true, nextId: 100 };
  r.server = await listen((req, url, body) => {
    const a = url.searchParams.get('a');
    r.calls.push({ a, query: Object.fromEntries(url.searchParams), body });
    if (req.headers['x-dj-key'] !== RELAY_KEY) return [403, { error: 'bad key' }];
    switch (a) {
      case 'pending': {
        const since = Number(url.searchParams.get('since') || 0);
        return [200, {
          requests: r.pending.filter((q) => q.id > since),
          max_id: r.pending.reduce((m, q) => Math.max(m, q.id), 0),
          open: r.open,
          queued: r.pending.map((q) => q.id),
        }];
      }
      case 'ack':
        if (body && (body.state === 'played' || body.state === 'dismissed'))
          r.pending = r.pending.filter((q) => !body.ids.includes(q.id));
        return [200, { ok: true }];
      case 'open':
        r.open = !!(body && body.open);
        return [200, { ok: true, open: r.open }];
      case 'clear': {
        const cleared = r.pending.length;
        r.pending = [];
        return [200, { cleared }];
      }
      case 'sync':
        return [200, { total: ((body && body.tracks) || []).length }];
      default:  // nowplaying, offline
        return [200, { ok: true }];
    }
  });
  r.base = `http://127.0.0.1:${r.server.address().port}/relay`;
  r.add = (fields) => {
    const q = { id: ++r.nextId, track_id: '', artist: '', title: '', note: '', who: '', created: Math.floor(Date.now() / 1000), votes: 1, state: 'new', ...fields };
    r.pending.push(q);
    return q;
  };
  r.acks = (state) => r.calls.filter((c) => c.a === 'ack' && c.body && c.body.state === state).flatMap((c) => c.body.ids);
  return r;
}

// Starts `tulvex serve` on a fixture library with its own HOME, port and Link port.
async function startPlansService({ name = 'plans-service', homeDir = home, library = master, env }) {
  return startService(name, {
    home: homeDir,
    args: [library],
    env: { TULVEX_LINK_PORT: String(await freePort()), ...env },
  });
}

async function api(route, body) {
  const res = await fetch(svc.base + route, body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const text = await res.text();
  assert.equal(res.status, 200, `${route} answered ${res.status}: ${text}`);
  return JSON.parse(text);
}

async function pick(title) {
  const [hit] = (await api('/api/search?q=' + encodeURIComponent(title.toLowerCase()))).filter((t) => t.title === title);
  assert.ok(hit, `fixture track ${title} not found`);
  return api('/api/pick', { id: hit.id });
}

async function openPage(route, options) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  page.on('dialog', (d) => { page.problems.push('dialog: ' + d.message()); d.dismiss(); });
  await page.goto(svc.base + route);
  return page;
}

// Waits for a message line to settle on ok or err and answers "ok: text" or "err: text".
async function settled(page, selector) {
  const h = await page.waitForFunction((sel) => {
    const m = document.querySelector(sel);
    return m && (m.classList.contains('ok') || m.classList.contains('err')) &&
      (m.classList.contains('ok') ? 'ok: ' : 'err: ') + m.innerText;
  }, selector, { timeout: 30000 });
  return h.jsonValue();
}

const shot = (page, name) => page.screenshot({ path: path.join(ARTIFACTS, name), fullPage: true });

// The plan the host keeps: four tracks with files on the drive, one without a file, and one
// this library doesn't have. Copper Wire, played off the plan later, has a file too.
const PLAN_ID = 31;
const PLAN_TITLES = ['Harbour Lights', 'Paper Moons', 'Slow Orbit', 'Low Tide', 'Fjord'];
const ON_DISK = ['Harbour Lights', 'Paper Moons', 'Slow Orbit', 'Low Tide', 'Copper Wire'];

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  master = execFileSync(FIXTURE, ['serato', path.join(home, '.serato', 'Library')], { encoding: 'utf8' }).trim();
  [host, relay] = await Promise.all([startHost(), startRelay()]);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  svc = await startPlansService({
    env: {
      TULVEX_HOST_URL: host.base,
      TULVEX_HOST_SECRET: HOST_KEY,
      TULVEX_HOST_MACHINE_ID: 'test-machine-1',
      TULVEX_REMOTE_URL: relay.base,
      TULVEX_REMOTE_SECRET: RELAY_KEY,
      TULVEX_REMOTE_POLL_SECONDS: '0.5',
    },
  });
  try {
    await until(() => host.tracks.length === 40, 'the library sync to reach the host', 60);
    // The relay was cleared of last night's leftovers before any request of this test arrives.
    await until(() => relay.calls.some((c) => c.a === 'clear'), 'the leftover clearing on the relay', 60);
  } catch (e) {
    throw new Error(`${e.message}\nhost calls: ${host.calls.map((c) => c.path).join(' ')}\n` +
      `relay calls: ${relay.calls.map((c) => c.a).join(' ')}\nservice:\n${svc.output()}`);
  }

  // The audio files of the plan's tracks, where the fixture's Serato drive keeps them.
  const drive = path.join(path.dirname(master), 'drive', 'Music');
  fs.mkdirSync(drive, { recursive: true });
  for (const title of ON_DISK) {
    const row = host.tracks.find((t) => t.title === title);
    fs.writeFileSync(path.join(drive, `${row.artist} - ${row.title}.mp3`), 'audio');
  }
  const tracks = PLAN_TITLES.map((t) => host.rowOf(host.idOf(t)));
  tracks.push(host.rowOf('ff'.repeat(16)));
  host.plans.set(PLAN_ID, { id: PLAN_ID, name: 'Warehouse Sunday', series: 'Sundays', genres: ['Deep House'], tracks });
  host.plans.set(32, { id: 32, name: 'Rooftop warm-up', series: '', genres: [], tracks: tracks.slice(0, 2) });
});

after(async () => {
  if (browser) await browser.close();
  if (svc) await svc.stop();
  for (const d of [host, relay]) if (d) d.server.close();
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('listener requests show with their fit; play and dismiss reach the relay; hostile text stays text', async () => {
  await pick('Harbour Lights');
  const hostile = '<img src=x onerror="window.__hit=1">';
  const fits = relay.add({ track_id: host.idOf('Paper Moons'), artist: 'Lise Tamura', title: 'Paper Moons', note: 'for my sister!', who: 'Ana', votes: 3 });
  const other = relay.add({ track_id: host.idOf('Copper Wire'), artist: 'Ramon Quist', title: 'Copper Wire' });
  const bad = relay.add({ track_id: '', artist: '<script>window.__hit=2</script>', title: hostile, note: '<b>loud</b>', who: '<i>x</i>' });

  const page = await openPage('/', PHONE);
  await until(async () => (await page.$$('#req-list li.req')).length === 3, 'three requests on the phone page');
  const snap = await api('/api/state');
  assert.equal(snap.remote, true);
  const byId = new Map(snap.requests.map((r) => [r.id, r]));
  assert.equal(typeof byId.get(fits.id).fit, 'number', 'a request for a library track is scored against the current one');
  assert.equal(byId.get(bad.id).playable, false);

  const shown = await page.$$eval('#req-list li.req', (lis) => lis.map((li) => ({
    id: Number(li.dataset.id),
    title: li.querySelector('.req-title').textContent,
    fit: (li.querySelector('.req-fit') || { textContent: '' }).textContent,
    from: (li.querySelector('.req-from') || { textContent: '' }).textContent,
    play: !!li.querySelector('button.r-play'),
    dismiss: !!li.querySelector('button.r-dismiss'),
  })));
  // Newest first, as the service lists them.
  assert.deepEqual(shown.map((r) => r.id), snap.requests.map((r) => r.id));
  const row = (id) => shown.find((r) => r.id === id);
  assert.equal(row(fits.id).title, 'Lise Tamura – Paper Moons');
  assert.ok(row(fits.id).fit.startsWith('fit ' + byId.get(fits.id).fit.toFixed(2)), row(fits.id).fit);
  assert.ok(row(fits.id).fit.includes(byId.get(fits.id).why), `the reason in ${row(fits.id).fit}`);
  assert.equal(row(fits.id).from, '×3 “for my sister!” — Ana');
  assert.ok(row(fits.id).play && row(fits.id).dismiss);
  assert.equal(row(bad.id).title, '<script>window.__hit=2</script> – ' + hostile);
  assert.match(row(bad.id).fit, /not in your library/);
  assert.equal(row(bad.id).from, '“<b>loud</b>” — <i>x</i>');
  assert.ok(!row(bad.id).play, 'no play for a track the library lacks');
  assert.equal(await page.$$eval('#req-list img, #req-list script, #req-list i', (n) => n.length), 0);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  await shot(page, 'phone-requests.png');

  // Play: the request's track becomes current, the relay hears "played", the request goes.
  await page.click(`#req-list li.req[data-id="${fits.id}"] button.r-play`);
  await page.waitForFunction(() => document.querySelector('#now-title').textContent === 'Paper Moons');
  await until(() => relay.acks('played').includes(fits.id), 'the relay to get "played"');
  await until(() => relay.calls.some((c) => c.a === 'nowplaying' && c.body && c.body.title === 'Paper Moons'),
    'the relay to show the played request as now playing');
  // Dismiss: the relay hears "dismissed".
  await page.click(`#req-list li.req[data-id="${other.id}"] button.r-dismiss`);
  await until(() => relay.acks('dismissed').includes(other.id), 'the relay to get "dismissed"');
  assert.ok(!relay.acks('played').includes(other.id));
  await until(async () => JSON.stringify(await page.$$eval('#req-list li.req', (lis) => lis.map((li) => Number(li.dataset.id)))) ===
    JSON.stringify([bad.id]), 'only the unplayable request left on the page');
  assert.deepEqual((await api('/api/state')).requests.map((r) => r.id), [bad.id]);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('closing and opening requests on the phone tells the relay', async () => {
  const page = await openPage('/', PHONE);
  await page.waitForSelector('#req-sec:not([hidden]) #req-open[aria-pressed="true"]');
  const cases = [
    { open: false, pressed: 'false', tag: 'closed' },
    { open: true, pressed: 'true', tag: '' },
  ];
  for (const c of cases) {
    const sent = relay.calls.length;
    await page.click('#req-open');
    await page.waitForSelector(`#req-open[aria-pressed="${c.pressed}"]:not([disabled])`);
    await until(() => relay.calls.slice(sent).some((x) => x.a === 'open' && x.body && x.body.open === c.open),
      `the relay to get open ${c.open}`);
    assert.equal((await api('/api/state')).requests_open, c.open);
    // The tag shows "closed", else the number waiting.
    const tag = await page.textContent('#req-state');
    assert.ok(c.open ? tag !== 'closed' : tag === 'closed', `tag "${tag}" with open ${c.open}`);
    if (!c.open) await shot(page, 'phone-requests-closed.png');
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a plan from the host loads, shows its marks on both pages, re-plans, exports and clears', async () => {
  // Harbour Lights was played, Paper Moons plays now (the request above).
  const phone = await openPage('/', PHONE);
  await phone.waitForSelector('#plan-none:not([hidden])');
  await phone.click('#plan-choose');
  await phone.waitForSelector('#plan-picker:not([hidden]) li');
  assert.deepEqual(await phone.$$eval('#plan-picker li', (lis) => lis.map((li) => li.querySelector('.grow').textContent)),
    ['Warehouse Sunday', 'Rooftop warm-up']);
  await phone.click(`#plan-picker button[data-plan-id="${PLAN_ID}"]`);
  assert.equal(await settled(phone, '#plan-msg'), 'ok: Loaded: Warehouse Sunday.');
  assert.ok(await phone.isHidden('#plan-picker'));
  const rows = () => phone.$$eval('#plan-list li', (lis) => lis.map((li) => [li.dataset.state, li.querySelector('.grow').textContent]));
  // The list starts at the last track with a state.
  await until(async () => JSON.stringify(await rows()) === JSON.stringify([
    ['playing', 'Lise Tamura – Paper Moons'], ['next', 'Okonkwo Fields – Slow Orbit'], ['', 'Hanna Solberg – Low Tide'],
    ['', 'Rune Haller – Fjord'], ['', 'Nobody Known – Ghost Track'],
  ]), 'the plan with Paper Moons playing and Slow Orbit next');
  const view = (await api('/api/state')).plan;
  assert.deepEqual([view.id, view.pos, view.next, view.off_plan], [PLAN_ID, 1, 2, false]);
  assert.equal(await phone.textContent('#plan-name'), 'Warehouse Sunday');
  await shot(phone, 'phone-plan.png');

  const status = await openPage('/status', DESK);
  await status.waitForSelector('#plan:not([hidden]) #plan-tracks li');
  assert.equal(await status.textContent('#plan-head'), 'Warehouse Sunday · 6 tracks · 1 played');
  assert.deepEqual(await status.$$eval('#plan-tracks li', (lis) => lis.map((li) => li.dataset.state)),
    ['played', 'playing', 'next', '', '', '']);

  // Playing a track outside the plan puts the phone off plan; re-planning routes the rest
  // from there.
  await pick('Copper Wire');
  await phone.waitForFunction(() => document.querySelector('#plan-name').textContent === 'Warehouse Sunday · off plan');
  const asked = host.calls.length;
  await phone.click('#plan-replan');
  assert.equal(await settled(phone, '#plan-msg'), 'ok: Re-planned from the track playing now.');
  const replan = host.calls.slice(asked).find((c) => c.path === '/api/plan/replan');
  assert.ok(replan, 'the host was asked to re-plan');
  assert.deepEqual(replan.body.remaining, ['Slow Orbit', 'Low Tide', 'Fjord'].map(host.idOf).concat(['ff'.repeat(16)]));
  await phone.waitForFunction(() => document.querySelector('#plan-name').textContent === 'Warehouse Sunday · re-planned');
  await until(async () => JSON.stringify((await rows()).map((r) => r[1])) === JSON.stringify([
    'Ramon Quist – Copper Wire', 'Nobody Known – Ghost Track', 'Rune Haller – Fjord', 'Hanna Solberg – Low Tide', 'Okonkwo Fields – Slow Orbit',
  ]), 'the re-planned route after the current track');
  await shot(phone, 'phone-replanned.png');

  // Export from the phone: the playlist lands in the music folder of this HOME.
  await phone.click('#plan-export');
  const said = await settled(phone, '#plan-msg');
  const file = path.join(home, 'Music', 'Tulvex Plans', 'Warehouse Sunday.m3u8');
  assert.ok(said.startsWith(`ok: Exported 5 of 7 tracks to ${file}`), said);
  assert.match(said, /\nNot on this computer: Nobody Known - Ghost Track, Rune Haller - Fjord$/);
  assert.ok(fs.existsSync(file), `${file} exists`);
  const m3u = fs.readFileSync(file, 'utf8');
  assert.ok(m3u.startsWith('#EXTM3U\n'), m3u);
  for (const title of ON_DISK) assert.ok(m3u.includes(` - ${title}.mp3\n`), `${title} in ${m3u}`);
  await shot(phone, 'phone-exported.png');

  // Export from the status page: the same file, and "Show in folder" where the service offers it.
  await status.click('#plan-export');
  const statusSaid = await settled(status, '#plan-msg');
  assert.ok(statusSaid.startsWith(`ok: Exported 5 of 7 tracks to ${file}`), statusSaid);
  const again = await api('/api/plan/export', {});
  assert.equal(again.path, file);
  assert.equal(await status.isVisible('#plan-reveal'), again.can_reveal === true, `can_reveal ${again.can_reveal}`);
  await shot(status, 'status-plan.png');

  await phone.click('#plan-clear');
  assert.equal(await settled(phone, '#plan-msg'), 'ok: Plan cleared.');
  await phone.waitForSelector('#plan-none:not([hidden])');
  assert.equal((await api('/api/state')).plan, null);
  await status.waitForSelector('#plan[hidden]', { state: 'attached' });
  assert.deepEqual(phone.problems, []);
  assert.deepEqual(status.problems, []);
  await phone.context().close();
  await status.context().close();
});

test('a host that refuses shows its error as text on the phone', async () => {
  await api('/api/plan/clear', {});
  const phone = await openPage('/', PHONE);
  const cases = [
    { what: 'plan list', path: '/api/plans', click: '#plan-choose', error: async () => (await api('/api/plans')).error },
    { what: 'plan load', path: '/api/plan', click: `#plan-picker button[data-plan-id="${PLAN_ID}"]`,
      before: '#plan-choose', error: async () => (await api('/api/plan/load', { id: PLAN_ID })).plan_error },
  ];
  for (const c of cases) {
    host.replies.clear();
    if (c.before) {
      await phone.click(c.before);
      await phone.waitForSelector(c.click);
    }
    host.replies.set(c.path, [503, { ok: false, error: 'the plan store is down for maintenance' }]);
    await phone.click(c.click);
    const said = await settled(phone, '#plan-msg');
    const expected = await c.error();
    assert.ok(expected, `${c.what}: the service answers an error`);
    assert.ok(said === 'err: ' + expected || said === "err: couldn't do that: " + expected, `${c.what}: ${said} vs ${expected}`);
    await shot(phone, `phone-host-refused-${c.what.replace(/\W+/g, '-')}.png`);
  }
  host.replies.clear();
  assert.equal((await api('/api/state')).plan, null, 'a failed load loads nothing');
  assert.deepEqual(phone.problems, []);
  await phone.context().close();
});

test('the status page shows the host and relay linked and sends a support note', async () => {
  const page = await openPage('/status', DESK);
  await page.waitForFunction(() => document.querySelector('#host-state').textContent === 'linked');
  const status = await api('/api/status');
  assert.equal(status.host, true);
  assert.equal(status.remote, true);
  assert.ok(await page.isHidden('#signin-row'), 'no sign-in link once linked');
  await page.waitForFunction(() => document.querySelector('#relay-state').textContent.startsWith('linked'));

  const cases = [
    { reply: null, note: 'Suggestions froze after the second track.', said: `ok: Sent. Your reference: ${SUPPORT_REF}`, cleared: true },
    { reply: [413, { ok: false, error: 'that note is too long for us' }], note: 'Again, with a long story.',
      said: 'err: that note is too long for us', cleared: false },
  ];
  for (const c of cases) {
    host.replies.clear();
    if (c.reply) host.replies.set('/api/support', c.reply);
    const asked = host.calls.length;
    await page.fill('#support-note', c.note);
    await page.click('#support-send');
    assert.equal(await settled(page, '#support-msg'), c.said);
    const sent = host.calls.slice(asked).find((x) => x.path === '/api/support');
    assert.ok(sent, 'the note went to the host');
    assert.equal(sent.body.note, c.note);
    assert.equal(typeof sent.body.diagnostics, 'object');
    assert.equal(await page.inputValue('#support-note'), c.cleared ? '' : c.note);
    await shot(page, `status-support-${c.reply ? 'refused' : 'sent'}.png`);
  }
  host.replies.clear();
  // An empty note is not sent.
  const asked = host.calls.length;
  await page.fill('#support-note', '   ');
  await page.click('#support-send');
  assert.match(await settled(page, '#support-msg'), /^err: Write a few words/);
  assert.equal(host.calls.slice(asked).filter((x) => x.path === '/api/support').length, 0);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the status page says when the account is not linked, and when the library sync fails', async () => {
  // Two more computers: one without an account key, one whose host refuses the library sync.
  const refusing = await startHost();
  refusing.replies.set('/api/sync_library', [503, { ok: false, error: 'library sync is paused' }]);
  const cases = [
    { name: 'no-key', key: '', state: 'not linked: no account key set', signin: true, relay: 'not linked' },
    // With a key, the host's own request page is the relay.
    { name: 'sync-refused', key: HOST_KEY, state: 'linked, but the library sync failed: HTTP 503: library sync is paused',
      signin: false, relay: 'linked · open' },
  ];
  const services = await Promise.all(cases.map(async (c) => {
    const homeDir = path.join(scratch, 'home-' + c.name);
    const library = execFileSync(FIXTURE, ['serato', path.join(homeDir, '.serato', 'Library')], { encoding: 'utf8' }).trim();
    return startPlansService({
      name: 'plans-service-' + c.name, homeDir, library,
      env: { TULVEX_HOST_URL: refusing.base, TULVEX_HOST_SECRET: c.key, TULVEX_HOST_MACHINE_ID: 'test-machine-2' },
    });
  }));
  const main = svc;
  try {
    for (const [i, c] of cases.entries()) {
      svc = services[i];
      const page = await openPage('/status', DESK);
      await page.waitForFunction((want) => document.querySelector('#host-state').textContent === want, c.state, { timeout: 30000 })
        .catch(async (e) => { throw new Error(`${c.name}: ${e.message}; shows "${await page.textContent('#host-state')}"`); });
      const status = await api('/api/status');
      assert.equal(await page.isVisible('#signin-row'), c.signin, c.name);
      if (c.signin) assert.equal(await page.getAttribute('#signin', 'href'), status.signin_url);
      await page.waitForFunction((want) => document.querySelector('#relay-state').textContent === want, c.relay);
      await shot(page, `status-host-${c.name}.png`);
      assert.deepEqual(page.problems, []);
      await page.context().close();
      if (!c.key) {
        // Without a key the phone's plan button says why there are no plans.
        const phone = await openPage('/', PHONE);
        await phone.click('#plan-choose');
        const said = await settled(phone, '#plan-msg');
        const plans = await api('/api/plans');
        assert.equal(plans.ok, false);
        assert.equal(said, 'err: ' + plans.error);
        assert.ok(await phone.isHidden('#plan-picker'));
        await phone.context().close();
      }
    }
  } finally {
    svc = main;
    await Promise.all(services.map((s) => s.stop()));
    refusing.server.close();
  }
});
