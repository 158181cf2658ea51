// The pages in a real browser against a running `tulvex serve`: Debian's chromium driven by
// playwright-core, a fixture Serato library written by tulvex_ui_fixture, and a second
// service that starts without a library.
//
// Environment as in support.mjs: TULVEX_BINARY, TULVEX_UI_FIXTURE, TULVEX_UI_DIR,
// TULVEX_UI_ARTIFACTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { ARTIFACTS, FIXTURE, PHONE, freePort, startService, until } from './support.mjs';

// The crates of the fixture library (make_ui_fixture.cpp) the tests look into.
const FRIDAY_WARMUP = new Set(['Harbour Lights', 'Slow Orbit', 'Paper Moons', 'Afterglow Room', 'Low Tide',
  'Fieldnotes', 'Midnight Ferry', 'Soft Machines', 'Blue Hour', 'Tidal Memory']);


const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tulvex-ui-'));
let browser;
let lib;     // the service with the fixture library
let bare;    // the service that starts without one
let master;  // the fixture's master.sqlite
let linkPort;  // where the library service listens for Ableton Link sessions

async function api(service, route, body) {
  const res = await fetch(service.base + route, body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const text = await res.text();
  assert.equal(res.status, 200, `${route} answered ${res.status}: ${text}`);
  return JSON.parse(text);
}

async function phonePage(service) {
  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(service.base + '/');
  page.problems = problems;
  return page;
}

// The suggestion cards as the page shows them.
function cards(page) {
  return page.$$eval('#cards .card:not([hidden])', (lis) => lis.map((li) => ({
    id: li.dataset.id,
    score: li.dataset.score,
    title: li.querySelector('.title').textContent,
    reason: li.querySelector('.reason').textContent,
    badges: [...li.querySelectorAll('.badge')].map((b) => b.textContent),
  })));
}

// The page shows exactly the service's current suggestions, in order.
async function showsServiceSuggestions(page, service) {
  const snap = await api(service, '/api/state');
  const shown = await cards(page);
  const want = snap.suggestions.map((s) => String(s.id));
  return JSON.stringify(shown.map((c) => c.id)) === JSON.stringify(want) ? { snap, shown } : null;
}

async function pickByApi(service, title) {
  const [hit] = (await api(service, '/api/search?q=' + encodeURIComponent(title.toLowerCase())))
    .filter((t) => t.title === title);
  assert.ok(hit, `fixture track ${title} not found`);
  return api(service, '/api/pick', { id: hit.id });
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const libHome = path.join(scratch, 'home-lib');
  // A set plan left loaded from an earlier night; its tracks are not in this library.
  fs.mkdirSync(path.join(libHome, '.tulvex'), { recursive: true });
  fs.writeFileSync(path.join(libHome, '.tulvex', 'active_plan.json'), JSON.stringify({
    id: 7,
    name: 'Sunset set',
    tracks: [
      { track_id: 'a1'.repeat(16), artist: 'Noor Amari', title: 'First Light', key: '8A', bpm: 120, genre: 'Deep House' },
      { track_id: 'b2'.repeat(16), artist: 'Kalle Rask', title: 'Golden Hour', key: '9A', bpm: 122, genre: 'House' },
    ],
  }));
  // The library sits where Serato keeps it, so its history (play counts, learning, the live
  // decks) is read from it too.
  master = execFileSync(FIXTURE, ['serato', path.join(libHome, '.serato', 'Library')], { encoding: 'utf8' }).trim();

  // The second computer has no Serato library but an Engine DJ one in its music folder.
  const bareHome = path.join(scratch, 'home-bare');
  execFileSync(FIXTURE, ['engine', path.join(bareHome, 'Music')]);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // Each service listens for Ableton Link sessions on a port of its own, apart from other tests.
  linkPort = await freePort();
  [lib, bare] = await Promise.all([
    startService('library service', {
      home: libHome, args: [master],
      env: { TULVEX_SERATO_SETTLE_S: '1', TULVEX_POLL_SECONDS: '0.3', TULVEX_LINK_PORT: String(linkPort) },
    }),
    startService('service without a library', {
      home: bareHome, env: { TULVEX_LIBRARY_KIND: 'serato', TULVEX_LINK_PORT: String(await freePort()) },
    }),
  ]);
});

after(async () => {
  if (browser) await browser.close();
  for (const s of [lib, bare]) if (s) await s.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('search finds a track, picking it makes it current, and five suggestions follow', async () => {
  const page = await phonePage(lib);
  await page.waitForSelector('#now-idle:not([hidden])');

  await page.fill('#q', 'harbour');
  await until(async () => {
    const rows = await page.$$eval('#results li .t', (ts) => ts.map((t) => t.textContent));
    return rows.includes('Harbour Lights') && rows.includes('Fieldnotes') && rows.length === 2;
  }, 'both "harbour" tracks (a title and an artist) in the results');
  await page.fill('#q', 'h');
  await until(async () => (await page.$$('#results li')).length === 0, 'a one-letter search to list nothing');

  await page.fill('#q', 'harbour lights');
  const row = await page.waitForSelector('#results li:has-text("Harbour Lights")');
  await (await row.$('button.pick')).click();
  await page.waitForFunction(() => document.querySelector('#now-title').textContent === 'Harbour Lights');
  assert.equal(await page.textContent('#now-artist'), 'Mara Velden');
  const snap = await until(async () => {
    const r = await showsServiceSuggestions(page, lib);
    return r && r.shown.length === 5 && r;
  }, 'five suggestion cards matching the service');
  assert.equal(snap.snap.current.title, 'Harbour Lights');
  assert.equal(snap.snap.source, 'manual');
  for (const c of snap.shown) assert.ok(c.reason.length > 0, `a reason for ${c.title}`);
  assert.equal(await page.textContent('#played'), String(snap.snap.played));
  // The loaded plan: nothing of it played yet, so its first track is next and the pick is off plan.
  assert.equal(snap.snap.plan.off_plan, true);
  assert.equal(await page.textContent('#plan-name'), 'Sunset set · off plan');
  assert.deepEqual(await page.$$eval('#plan-list li', (lis) => lis.map((li) => li.textContent)),
    ['1Noor Amari – First Lightnext', '2Kalle Rask – Golden Hour122 · 9A']);
  assert.ok(await page.isHidden('#req-sec'), 'no requests, no request list');
  await page.waitForSelector('#toast:not(.on)');
  await page.screenshot({ path: path.join(ARTIFACTS, 'phone.png'), fullPage: false });
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('picking a suggestion makes it current and brings new suggestions', async () => {
  const page = await phonePage(lib);
  const before = await until(async () => {
    const r = await showsServiceSuggestions(page, lib);
    return r && r.shown.length === 5 && r;
  }, 'the suggestions');
  const chosen = before.shown[1];
  await page.click(`#cards .card[data-id="${chosen.id}"] button.pick`);
  await page.waitForFunction((t) => document.querySelector('#now-title').textContent === t, chosen.title);
  const afterPick = await until(async () => {
    const r = await showsServiceSuggestions(page, lib);
    return r && r.snap.suggestions_for !== null && String(r.snap.suggestions_for) === chosen.id && r;
  }, 'the suggestions for the picked track');
  const ids = afterPick.shown.map((c) => c.id);
  assert.ok(!ids.includes(chosen.id), 'the current track is not suggested after itself');
  assert.notDeepEqual(ids, before.shown.map((c) => c.id));
  assert.equal(afterPick.shown.length, 5);
  assert.equal(await page.textContent('#played'), String(before.snap.played + 1));
  await page.context().close();
});

test('a verdict shows on the card and reaches the service', async () => {
  const page = await phonePage(lib);
  const { shown } = await until(async () => {
    const r = await showsServiceSuggestions(page, lib);
    return r && r.shown.length === 5 && r;
  }, 'the suggestions');
  // A regular pick: a "yes" only lifts it, so it stays among the five.
  const target = shown.find((c) => !c.badges.includes('wildcard') && !c.badges.includes('go-to'));
  assert.ok(target, 'a regular suggestion');
  const ratingOf = async () => {
    const hits = await api(lib, '/api/search?q=' + encodeURIComponent(target.title.toLowerCase()));
    return hits.find((t) => String(t.id) === target.id).rating;
  };
  const card = `#cards .card[data-id="${target.id}"]`;
  const cases = [
    { button: 'yes', rating: 'yes', mustStay: true },
    { button: 'clear', rating: null, mustStay: true },
    { button: 'no', rating: 'no', mustStay: false },
    { button: 'clear', rating: null, mustStay: false },
  ];
  for (const c of cases) {
    // Rating the card when it is shown; a "no" may have pushed it out of the five.
    if (await page.$(card)) await page.click(`${card} button.r-${c.button}`);
    else await api(lib, '/api/rate', { id: Number(target.id), verdict: c.rating ?? '' });
    await until(async () => (await ratingOf()) === c.rating, `the service to hold ${c.rating}`);
    // The page may render a poll that left before the verdict landed; it catches up on its
    // next poll. So the card is waited for in its new state, never read once.
    const shownAs = async () => {
      if (!(await showsServiceSuggestions(page, lib))) return null;
      if (!(await page.$(card))) return { present: false };
      const badges = await page.$$eval(`${card} .badge`, (bs) => bs.map((b) => b.textContent));
      const pressed = await page.getAttribute(`${card} button.r-yes`, 'aria-pressed');
      return { present: true, yes: badges.includes('yes'), no: badges.includes('no'), pressed };
    };
    const want = { present: true, yes: c.rating === 'yes', no: c.rating === 'no', pressed: String(c.rating === 'yes') };
    const seen = await until(async () => {
      const now = await shownAs();
      if (!now) return null;
      if (!now.present) return c.mustStay ? null : now;
      return JSON.stringify(now) === JSON.stringify(want) ? now : null;
    }, `the card to show "${c.button}"`).catch(async (e) => {
      throw new Error(`${e.message}; the card shows ${JSON.stringify(await shownAs())}`);
    });
    if (c.mustStay) assert.ok(seen.present, `the card stays after "${c.button}"`);
  }
  await page.context().close();
});

test('lean and lift change the controls and what is offered', async () => {
  await api(lib, '/api/reset', {});
  await pickByApi(lib, 'Paper Moons');
  const page = await phonePage(lib);
  await until(async () => {
    const r = await showsServiceSuggestions(page, lib);
    return r && r.shown.length === 5;
  }, 'suggestions for Paper Moons');

  const leanButton = (v) => `#lean button[data-lean="${v}"]`;
  const cases = [
    { what: 'lean +2', click: leanButton(2), controls: { lean: 2, lift: false },
      offered: (shown) => shown.length === 5 && shown[4].badges.includes('wildcard') },
    { what: 'lean -2', click: leanButton(-2), controls: { lean: -2, lift: false },
      offered: (shown) => shown.length > 0 && shown.every((c) => !c.badges.includes('wildcard')) },
    { what: 'lift on', click: '#lift', controls: { lean: -2, lift: true },
      offered: (shown) => shown.some((c) => /lifts the energy|a touch faster/.test(c.reason)) },
    { what: 'lift off and lean 0', click: [ '#lift', leanButton(0) ], controls: { lean: 0, lift: false },
      offered: (shown) => shown.every((c) => !/lifts the energy|a touch faster/.test(c.reason)) },
  ];
  for (const c of cases) {
    const before = await cards(page);
    for (const sel of [].concat(c.click)) {
      await page.click(sel);
      await page.waitForSelector(`${sel}:not([disabled])`);
    }
    await page.waitForSelector(`${leanButton(c.controls.lean)}[aria-pressed="true"]`);
    await page.waitForSelector(`#lift[aria-pressed="${c.controls.lift}"]`);
    assert.equal((await page.$$('#lean button[aria-pressed="true"]')).length, 1, c.what);
    const snap = await api(lib, '/api/state');
    assert.equal(snap.controls.lean, c.controls.lean, c.what);
    assert.equal(snap.controls.lift, c.controls.lift, c.what);
    const { shown } = await until(async () => showsServiceSuggestions(page, lib), `${c.what}: the service's suggestions`);
    // Every change scores the candidates again (each score carries a little jitter).
    assert.notDeepEqual(shown.map((s) => s.id + s.score), before.map((s) => s.id + s.score), `${c.what}: recomputed`);
    assert.ok(c.offered(shown), `${c.what}: offered ${JSON.stringify(shown.map((s) => [s.title, s.reason, s.badges]))}`);
  }
  await page.context().close();
});

test('the crate filter offers only tracks of the chosen crate', async () => {
  const page = await phonePage(lib);
  await page.waitForFunction(() => document.querySelector('#now-title').textContent === 'Paper Moons');
  const chip = await page.waitForSelector('#crates button[data-crate="Friday Warmup"]');
  await chip.click();
  await page.waitForSelector('#crates button[data-crate="Friday Warmup"][aria-pressed="true"]');
  assert.equal((await api(lib, '/api/state')).controls.crate, 'Friday Warmup');
  const { shown } = await until(async () => {
    const r = await showsServiceSuggestions(page, lib);
    return r && r.shown.length > 0 && r;
  }, 'filtered suggestions');
  for (const c of shown) assert.ok(FRIDAY_WARMUP.has(c.title), `${c.title} is in Friday Warmup`);

  await page.click('#crates button[data-crate=""]');
  await page.waitForSelector('#crates button[data-crate=""][aria-pressed="true"]');
  assert.equal((await api(lib, '/api/state')).controls.crate, '');
  await page.context().close();
});

test('the overlay shows the track on air after a pick, over a transparent page', async () => {
  await api(lib, '/api/reset', {});
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  await page.goto(lib.base + '/overlay');
  const look = await page.evaluate(() => ({
    anim: document.body.className,
    background: getComputedStyle(document.body).backgroundColor,
    html: getComputedStyle(document.documentElement).backgroundColor,
    scrolls: document.documentElement.scrollHeight > innerHeight || document.documentElement.scrollWidth > innerWidth,
  }));
  assert.equal(look.anim, 'anim-slide');
  assert.equal(look.background, 'rgba(0, 0, 0, 0)');
  assert.equal(look.html, 'rgba(0, 0, 0, 0)');
  assert.equal(look.scrolls, false);
  await page.waitForTimeout(2500);
  assert.equal(await page.$('#np.on'), null, 'nothing on air after a reset');

  await pickByApi(lib, 'Copper Wire');
  await page.waitForSelector('#np.on', { timeout: 15000 });
  assert.equal(await page.textContent('#title'), 'Copper Wire');
  assert.equal(await page.textContent('#artist'), 'Ramon Quist');
  await page.waitForTimeout(700);
  await page.screenshot({ path: path.join(ARTIFACTS, 'overlay.png'), omitBackground: true });

  // The tempo overlay is transparent too, and shows nothing without a Link session.
  for (const route of ['/overlay/tempo']) {
    await page.goto(lib.base + route);
    await page.waitForTimeout(1500);
    const seen = await page.evaluate(() => ({
      background: getComputedStyle(document.body).backgroundColor,
      text: [...document.querySelectorAll('.deck, .tempo:not(.off)')].map((n) => n.textContent).join(''),
    }));
    assert.equal(seen.background, 'rgba(0, 0, 0, 0)', route);
    assert.equal(seen.text, '', route);
  }
  await context.close();
});

test('tracks loaded on the decks show on the deck overlay and the phone page, the one on air highlighted', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const deckPage = await context.newPage();
  await deckPage.goto(lib.base + '/overlay/deck');
  const phone = await phonePage(lib);
  const decks = () => deckPage.$$eval('.deck', (rows) => rows.map((r) => ({
    deck: r.dataset.deck,
    title: r.querySelector('.title').textContent,
    air: r.classList.contains('air'),
  })));

  execFileSync(FIXTURE, ['play', master, 'Slow Orbit', '1']);
  await until(async () => JSON.stringify(await decks()) ===
    JSON.stringify([{ deck: '1', title: 'Slow Orbit', air: true }]), 'deck 1 on air on the overlay');
  await phone.waitForFunction(() => document.querySelector('#now-title').textContent === 'Slow Orbit');
  assert.equal(await phone.textContent('#now-src'), 'live · serato · deck 1');

  // A track loaded on the other deck shows there; the one playing stays on air.
  execFileSync(FIXTURE, ['play', master, 'Copper Wire', '2']);
  await until(async () => JSON.stringify(await decks()) === JSON.stringify([
    { deck: '1', title: 'Slow Orbit', air: true }, { deck: '2', title: 'Copper Wire', air: false },
  ]), 'both decks, deck 1 on air');
  const look = await deckPage.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    scrolls: document.documentElement.scrollHeight > innerHeight,
  }));
  assert.deepEqual(look, { background: 'rgba(0, 0, 0, 0)', scrolls: false });
  await deckPage.screenshot({ path: path.join(ARTIFACTS, 'deck-overlay.png'), omitBackground: true });
  assert.deepEqual(phone.problems, []);
  await phone.context().close();
  await context.close();
});

test('the status page shows the library, refuses a bad path and sets crate trust', async () => {
  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  await page.goto(lib.base + '/status');
  await page.waitForFunction(() => document.querySelector('#tracks').textContent === '40');
  const status = await api(lib, '/api/status');
  assert.equal(await page.textContent('#kind-value'), 'serato');
  assert.equal(await page.textContent('#version'), 'v' + status.version);
  assert.equal(await page.textContent('#phone-url'), status.phone_url);
  assert.equal(await page.textContent('#overlay-url'), status.overlay_url);
  assert.equal(await page.getAttribute('#kinds button[data-kind="serato"]', 'aria-pressed'), 'true');
  await until(() => page.$eval('#qr', (img) => img.complete && img.naturalWidth > 0), 'the QR code image');
  assert.ok(await page.isHidden('#no-library'));

  const folder = path.dirname(master);
  const pathCases = [
    { path: folder, error: "pick the library file itself, not a folder" },
    { path: path.join(folder, 'nothing-here.sqlite'), error: "that path doesn't exist" },
  ];
  await page.selectOption('#path-kind', 'serato');
  for (const c of pathCases) {
    await page.fill('#path', c.path);
    await page.click('#path-save');
    await page.waitForFunction((e) => {
      const m = document.querySelector('#path-msg');
      return m.classList.contains('err') && m.textContent === e;
    }, c.error);
  }
  assert.deepEqual((await api(lib, '/api/status')).library_paths, {});

  // "Deep House" is a genre bucket: not trusted until the DJ says so.
  const row = '#crate-table tr[data-name="Deep House"]';
  await page.waitForSelector(row);
  assert.equal(await page.$$eval('#crate-table tbody tr', (rs) => rs.length), 6);
  assert.equal(await page.textContent(`${row} td:nth-child(3)`), 'no');
  const curatedBefore = status.curated_crates;
  const trustCases = [
    { choice: 'trust', trusted: 'yes', apiChoice: true, curated: curatedBefore + 1 },
    { choice: 'auto', trusted: 'no', apiChoice: null, curated: curatedBefore },
  ];
  for (const c of trustCases) {
    await page.selectOption(`${row} select`, c.choice);
    await page.click('#crates-save');
    const done = await page.waitForFunction(() => {
      const m = document.querySelector('#crates-msg');
      return (m.classList.contains('ok') || m.classList.contains('err')) && m.className + ': ' + m.textContent;
    }, null, { timeout: 30000 });
    assert.match(await done.jsonValue(), /^msg ok: Saved\./);
    await page.waitForFunction(([r, t]) => {
      const cell = document.querySelector(r + ' td:nth-child(3)');
      return cell && cell.textContent === t;
    }, [row, c.trusted]);
    const crate = (await api(lib, '/api/crates')).crates.find((x) => x.name === 'Deep House');
    assert.equal(crate.choice, c.apiChoice);
    assert.equal(crate.trusted, c.trusted === 'yes');
    await page.waitForFunction((n) => document.querySelector('#curated').textContent === String(n), c.curated);
  }
  // Diagnostics for support, saved into the data folder.
  await page.click('#diagnostics');
  const saved = await page.waitForFunction(() => {
    const m = document.querySelector('#diagnostics-msg');
    return (m.classList.contains('ok') || m.classList.contains('err')) && m.className + ': ' + m.textContent;
  }, null, { timeout: 30000 });
  const said = await saved.jsonValue();
  const file = said.match(/^msg ok: Diagnostics saved to (\S+\.json) - attach it/);
  assert.ok(file, said);
  assert.ok(file[1].startsWith(path.join(scratch, 'home-lib', '.tulvex', 'diagnostics-')), file[1]);
  assert.equal(JSON.parse(fs.readFileSync(file[1], 'utf8')).tracks, 40);

  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(ARTIFACTS, 'status.png'), fullPage: false });
  await context.close();
});

test('the tempo overlay shows the tempo and peers of an Ableton Link session', async () => {
  // A Link peer on this computer announcing 124 BPM: its discovery message, built from the
  // layout (header, type ALIVE, node id, a timeline of 483,871 µs per beat, a session id).
  const be32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
  const tmln = Buffer.alloc(24);
  tmln.writeBigInt64BE(483871n, 0);
  const hello = Buffer.concat([
    Buffer.from('_asdp_v\x01', 'latin1'), Buffer.from([1, 0, 0, 0]), Buffer.from('peer0001'),
    Buffer.from('tmln'), be32(24), tmln, Buffer.from('sess'), be32(8), Buffer.from('session1'),
  ]);
  const peer = dgram.createSocket({ type: 'udp4' });
  await new Promise((resolve) => peer.bind(0, '127.0.0.1', resolve));
  peer.setMulticastInterface('127.0.0.1');
  peer.setMulticastLoopback(true);
  const timer = setInterval(() => peer.send(hello, linkPort, '224.76.78.75'), 300);
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const page = await context.newPage();
    await page.goto(lib.base + '/overlay/tempo');
    await page.waitForSelector('#tempo:not(.off)', { timeout: 30000 });
    assert.equal(await page.textContent('#bpm'), '124.0');
    assert.equal(await page.textContent('#peers'), 'LINK · 1 PEER');
    assert.deepEqual(await api(lib, '/api/tempo'), { bpm: 124, peers: 1 });
    await page.screenshot({ path: path.join(ARTIFACTS, 'tempo.png'), omitBackground: true });
    await context.close();
  } finally {
    clearInterval(timer);
    peer.close();
  }
});

test('the status page works without a library and switches to another kind', async () => {
  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(bare.base + '/status');
  await page.waitForSelector('#no-library:not([hidden])');
  const status = await api(bare, '/api/status');
  assert.equal(status.no_library, true);
  assert.ok(status.available_kinds.includes('engine'), JSON.stringify(status.available_kinds));
  assert.equal(await page.textContent('#boot-error'), status.boot_error);
  assert.equal(await page.textContent('#phone-url'), status.phone_url);
  await page.waitForFunction(() => document.querySelector('#kinds button[data-kind="engine"] small').textContent === 'available');
  assert.ok(await page.isHidden('#trust'), 'no crate table without a library');
  await page.screenshot({ path: path.join(ARTIFACTS, 'status-no-library.png'), fullPage: false });

  await page.click('#kinds button[data-kind="engine"]');
  await page.waitForFunction(() => document.querySelector('#kind-value').textContent === 'engine', null, { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('#tracks').textContent === '12');
  assert.ok(await page.isHidden('#no-library'));
  assert.equal(await page.getAttribute('#kinds button[data-kind="engine"]', 'aria-pressed'), 'true');
  assert.match(await page.textContent('#kind-msg'), /Switched to Engine DJ/);
  assert.equal((await api(bare, '/api/status')).library_kind, 'engine');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a page of another site cannot show the status page in a frame; stream software can frame the overlays', async () => {
  // Clickjacking: a page on the wifi (or any web site the DJ opens) frames the status page
  // and lures clicks onto its computer-only buttons.
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<iframe name="status" src="${lib.base}/status"></iframe>` +
            `<iframe name="overlay" src="${lib.base}/overlay"></iframe>`);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`http://localhost:${site.address().port}/`);
    await until(async () => {
      const f = page.frame({ name: 'overlay' });
      return f && f.url() === lib.base + '/overlay' && (await f.$('body'));
    }, 'the overlay inside the frame');
    const status = await until(async () => {
      const f = page.frame({ name: 'status' });
      return f && f.url() !== 'about:blank' && f;
    }, 'the status frame to settle');
    assert.notEqual(status.url(), lib.base + '/status', 'the browser refused to show the status page');
    assert.equal(await status.$('#kinds'), null, 'no status page content inside the frame');
  } finally {
    await context.close();
    site.close();
  }
});

test('both services stop cleanly on ctrl-c, and the phone page says it lost them', async () => {
  const page = await phonePage(lib);
  const title = await until(async () => (await page.textContent('#now-title')) || null, 'a current track');
  assert.ok(await page.isHidden('#conn.on'));
  for (const s of [lib, bare]) {
    const { code, signal } = await s.stop();
    assert.equal(signal, null, `${s.name} ended by ${signal}:\n${s.output()}`);
    assert.equal(code, 0, `${s.name} exit status:\n${s.output()}`);
  }
  await page.waitForSelector('#conn.on', { timeout: 10000 });
  assert.match(await page.textContent('#conn'), /^can't reach Tulvex/);
  assert.equal(await page.textContent('#now-title'), title, 'the last state stays on screen');
  await page.context().close();
});
