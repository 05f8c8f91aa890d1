import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';

afterEach(closeAllPages);
const plain = (o) => JSON.parse(JSON.stringify(o));

test('icons: 74 glyphs on the 24 grid, legacy symbols, part map and static mounting', () => {
  const { window, document } = makePage({ html: '<body><span id=a></span><i data-icon-static="gear" data-icon-size="12"></i><i data-icon-static="nope">★</i></body>', scripts: ['kit/icons.js'] });
  const { ICON } = window;
  assert.equal(ICON.count, 74);
  const gear = ICON.render('gear', 0);
  assert.match(gear, /viewBox="0 0 24 24" width="24" height="24"/);
  assert.match(gear, /class="ico ico-gear"/);
  assert.equal((gear.match(/class="ip\d"/g) || []).length, 3);
  assert.equal(ICON.render('nope'), '');
  const a = document.getElementById('a');
  ICON.set(a, '⚙\uFE0F', 20);
  assert.equal(a.getAttribute('data-icon'), 'gear');
  assert.ok(a.querySelector('svg.ico-gear[width="20"]'));
  assert.equal(ICON.iconForPart('neck'), 'bone');
  assert.equal(ICON.iconForPart('my-part'), '');
  assert.equal(ICON.mountStatic(document), 1);
  assert.equal(document.querySelector('[data-icon-static="nope"]').textContent, '★', 'the written symbol stays as fallback');
  assert.deepEqual(plain(ICON.selfCheck().bad), []);
});

test('motion: only looping glyphs bind; selecting twice starts one loop; deselect returns to rest', () => {
  const { window, document } = makePage({ html: '<body><span id=w></span><span id=g></span></body>', scripts: ['kit/motion-tokens.js', 'kit/icons.js', 'kit/motion.js'] });
  const started = [];
  window.Element.prototype.animate = function (frames, opts) {
    const anim = { effect: { target: this }, playState: 'running', cancel() { this.playState = 'idle'; }, frames, opts };
    started.push(anim);
    return anim;
  };
  const w = document.getElementById('w'), g = document.getElementById('g');
  window.ICON.set(w, 'wand', 24);
  window.ICON.set(g, 'gear', 24);
  assert.equal(window.MOTION.bind(w), false);
  assert.equal(window.MOTION.bind(g), true);
  window.MOTION.select(g);
  window.MOTION.select(g);
  assert.equal(started.length, 3, 'three parts of the gear loop, started once');
  assert.ok(started.every((a) => a.opts.iterations === Infinity && a.opts.duration === 2800));
  assert.equal(window.MOTION.isLooping(g), true);
  window.MOTION.deselect(g);
  assert.equal(window.MOTION.isLooping(g), false);
  assert.ok(started.slice(0, 3).every((a) => a.playState === 'idle'));
  assert.ok(started.slice(3).every((a) => a.opts.duration === 200 && a.frames[1].opacity === 1));
  window.MOTION.deselect(g);
  assert.equal(started.length, 6, 'deselecting an idle icon does nothing');
});

test('reduce motion: durations collapse to 1 ms and every animate call is rewritten', () => {
  const calls = [];
  const { window } = makePage({
    before: (w) => { w.Element.prototype.animate = function (k, o) { calls.push(o); return {}; }; },
    scripts: ['kit/motion-tokens.js'],
  });
  const M = window.K4Motion;
  assert.equal(M.ms('nope'), 200);
  assert.equal(M.ms('slow'), 340);
  M.setReduced(true);
  assert.equal(M.ms('slow'), 1);
  window.document.body.animate([], { duration: 1200, delay: 50, iterations: Infinity, fill: 'forwards' });
  window.document.body.animate([], 900);
  assert.deepEqual(plain(calls), [{ duration: 1, delay: 0, endDelay: 0, iterations: 1, fill: 'forwards' }, 1]);
  assert.equal(M.swap(window.document.body), null, 'its own animations are skipped while reduced');
});

// jsdom has no object URLs; the store only needs them to be unique and revocable.
const withObjectUrls = (w) => {
  let n = 0;
  const live = new Set();
  w.URL.createObjectURL = () => { const u = 'blob:k4/' + (++n); live.add(u); return u; };
  w.URL.revokeObjectURL = (u) => live.delete(u);
  w.__liveUrls = live;
};

test('the image store keeps full images within budget, never dropping protected or unloadable ones', async () => {
  const { window } = makePage({ before: withObjectUrls, scripts: ['kit/image-store.js'] });
  const { IMG } = window;
  let clock = 1_000_000;
  window.Date.now = () => clock;
  const blob = (n, type = 'image/png') => new window.Blob([new Uint8Array(n)], { type });
  IMG.setFullBudget(1000, { protectMs: 15000 });
  const a = IMG.putEncoded(blob(400), blob(10, 'image/jpeg'), 4, 3);
  const b = IMG.putEncoded(blob(400), blob(10, 'image/jpeg'), 4, 3);
  const pinned = IMG.putEncoded(blob(400), blob(10, 'image/jpeg'), 4, 3);
  assert.equal(IMG.stats().fullBytes, 1200, 'without loaders nothing can be dropped');
  clock += 20000;
  IMG.attachLoader(a, () => Promise.resolve(new Uint8Array(400)));
  assert.equal(IMG.byteSizes(a).fullBytes, 0, 'the oldest reloadable image is dropped first');
  assert.equal(IMG.byteSizes(b).fullBytes, 400);
  const bytes = await IMG.fullBytes(a);
  assert.equal(bytes.byteLength, 400, 'a dropped image is read again from disk');
  assert.ok(IMG.has(pinned));
  assert.throws(() => IMG.putEncoded(blob(0), blob(1), 1, 1), /图片或缩略图数据无效/);
  assert.throws(() => IMG.putEncoded(blob(1), blob(1), 0, 1), /图片尺寸无效/);
  assert.equal(IMG.thumb('img_999'), '');
  await assert.rejects(IMG.fullBytes('img_999'), /图片不存在/);
  await assert.rejects(IMG.thumbBytes('img_999'), /缩略图不存在/);
  await assert.rejects(IMG.putFromBlob(blob(0)), /空图片数据/);
  await assert.rejects(IMG.putFromBase64(''), /空图片数据/);
});

test('an image handed over as bytes is read back from them for a while, each reader with a copy of its own', async () => {
  const { window } = makePage({ before: withObjectUrls, scripts: ['kit/image-store.js'] });
  const { IMG } = window;
  let clock = 1_000_000;
  window.Date.now = () => clock;
  let blobReads = 0;
  const read = window.Blob.prototype.arrayBuffer;
  window.Blob.prototype.arrayBuffer = function () { blobReads++; return read.call(this); };
  // A native answer: the image is a part of a larger reply.
  const reply = new Uint8Array(64).map((_, i) => i);
  const id = await IMG.putFromBytes(reply.subarray(8, 40), 'image/png');
  const first = new Uint8Array(await IMG.fullBytes(id));
  assert.deepEqual([...first], [...reply.subarray(8, 40)], 'the bytes read back are not the image\'s');
  first.fill(0);
  const second = new Uint8Array(await IMG.fullBytes(id));
  assert.deepEqual([...second], [...reply.subarray(8, 40)], 'one reader\'s change reached the next reader');
  assert.equal(blobReads, 0, 'the held bytes were read back through the blob store');
  assert.equal(IMG.byteSizes(id).fullBytes, 32);
  // Past the hold the Blob answers, with the same bytes.
  clock += 30000;
  assert.deepEqual([...new Uint8Array(await IMG.fullBytes(id))], [...reply.subarray(8, 40)]);
  assert.equal(blobReads, 1);
  // A release ends the hold with the image.
  const gone = await IMG.putFromBytes(reply.buffer, 'image/png');
  IMG.release(gone);
  await assert.rejects(IMG.fullBytes(gone), /图片不存在/);
  for (const empty of [new Uint8Array(0), new window.ArrayBuffer(0), null, 'text']) await assert.rejects(IMG.putFromBytes(empty), /空图片数据/);
});

// The image store with its timers held back: a case runs each when it says.
function storeWithTimers() {
  const { window } = makePage({ before: withObjectUrls, scripts: ['kit/image-store.js'] });
  const timers = [];
  window.setTimeout = (fn, ms) => { timers.push({ fn, ms }); return timers.length; };
  return { window, IMG: window.IMG, timers };
}

// The program's copy of an image it made is named while the record lives: let go with the
// record, after its time where the page holds the bytes, and at once where there is no record.
test('the program\'s copy of an image is named by its record and let go with it or after its time, never twice', async () => {
  const { IMG, timers } = storeWithTimers();
  const released = [];
  const kept = (id, forMs) => ({ id, forMs, release: () => released.push(id) });
  const made = { thumb: new Uint8Array([255, 216]), width: 2, height: 1 };
  const main = await IMG.putFromBytes(new Uint8Array([1, 2, 3]), 'image/png', made, kept('r/main', 60000));
  const base = IMG.putFromCache(null, 'image/png', () => Promise.resolve(new Uint8Array([4])), kept('r/base', 0));
  assert.deepEqual([IMG.keptFile(main), IMG.keptFile(base), IMG.keptFile('img_999')], ['r/main', 'r/base', '']);
  const later = timers.find((t) => t.ms === 60000);
  assert.ok(later, 'the result\'s copy has no end');
  assert.equal(timers.filter((t) => t.ms === 0).length, 0, 'a copy only the program holds was given an end');
  later.fn();
  assert.deepEqual([IMG.keptFile(main), released], ['', ['r/main']]);
  IMG.release(main);
  IMG.release(base);
  assert.deepEqual(released, ['r/main', 'r/base'], 'let go twice, or not with its record');
  IMG.forgetKept('img_999');
  const other = IMG.putFromCache(null, 'image/png', null, kept('r2/base', 0));
  IMG.forgetKept(other);
  IMG.release(other);
  assert.deepEqual(released, ['r/main', 'r/base'], 'a copy the program had let go already was let go again');
  await assert.rejects(IMG.putFromBytes(new Uint8Array(0), 'image/png', null, kept('r3/main', 60000)), /空图片数据/);
  assert.deepEqual(released.at(-1), 'r3/main', 'a copy no record took was kept on');
});

// A result only the program holds: shown by its thumbnail, read from the program meanwhile;
// when the program's copy goes, its bytes come in first unless the run's folder has it, and
// no path lets the program's copy go twice or before the bytes are safe.
test('an image the program alone holds is read from there, and comes into the page only if no folder holds it when the copy goes', async () => {
  const { window, IMG, timers } = storeWithTimers();
  const released = [];
  const reads = [];
  const program = new Map([['r/main', [1, 2, 3]], ['r2/main', [4, 5]], ['r3/main', [6]]]);
  const kept = (id, forMs) => ({ id, forMs, read: () => { reads.push(id); return program.has(id) ? Promise.resolve(new Uint8Array(program.get(id))) : Promise.reject(new Error('抓图已不在程序里')); }, release: () => { released.push(id); program.delete(id); } });
  const thumb = new Uint8Array([255, 216, 9]);
  const full = async (id) => [...new Uint8Array(await IMG.fullBytes(id))];

  // No folder: the bytes come in before the copy goes, and are read from the page afterwards.
  const alone = IMG.putKept(thumb, 'image/png', 1536, 1024, kept('r/main', 60000));
  assert.deepEqual([plain(IMG.size(alone)), [...new Uint8Array(await IMG.thumbBytes(alone))], IMG.keptFile(alone), IMG.byteSizes(alone).fullBytes], [{ w: 1536, h: 1024 }, [255, 216, 9], 'r/main', 0]);
  assert.deepEqual(reads, [], 'the bytes were read before anyone asked for them');
  assert.deepEqual(timers.map((t) => t.ms), [60000]);
  timers[0].fn();
  await tick(); await tick(); await tick();
  assert.deepEqual([reads, released, IMG.keptFile(alone)], [['r/main'], ['r/main'], '']);
  assert.deepEqual(await full(alone), [1, 2, 3], 'the image was lost with the program\'s copy');
  IMG.setFullBudget(0, { protectMs: 0 });
  IMG.putEncoded(new window.Blob([new Uint8Array(2)]), new window.Blob([thumb]), 1, 1);
  assert.deepEqual(await full(alone), [1, 2, 3], 'the only copy of the bytes was dropped under the budget');
  IMG.setFullBudget(768 * 1024 * 1024, { protectMs: 15000 });

  // Its folder has it: the copy goes unread, and a reader gets the folder's file.
  const stored = IMG.putKept(thumb, 'image/png', 4, 3, kept('r2/main', 60000));
  assert.deepEqual(await full(stored), [4, 5], 'a reader before the folder reads the program\'s copy');
  assert.ok(IMG.attachLoader(stored, () => Promise.resolve(new Uint8Array([7, 7]))));
  timers[1].fn();
  await tick();
  assert.deepEqual([reads.at(-1), released.at(-1), IMG.keptFile(stored)], ['r2/main', 'r2/main', '']);
  assert.equal(reads.filter((r) => r === 'r2/main').length, 1, 'the bytes came in although the folder has them');

  // Released before its time: let go once, with the record; the timer then does nothing.
  const dropped = IMG.putKept(thumb, 'image/png', 4, 3, kept('r3/main', 60000));
  IMG.release(dropped);
  timers[2].fn();
  await tick();
  assert.deepEqual([released.filter((r) => r === 'r3/main').length, reads.includes('r3/main')], [1, false]);

  // The program lost its copy first: the record keeps its thumbnail, and says the full image is gone.
  const lost = IMG.putKept(thumb, 'image/png', 4, 3, kept('r4/main', 60000));
  timers[3].fn();
  await tick(); await tick();
  assert.deepEqual([IMG.has(lost), released.at(-1)], [true, 'r4/main']);
  assert.ok(IMG.thumb(lost).startsWith('blob:'));
  await assert.rejects(IMG.fullBytes(lost), /原图不可用|抓图已不在程序里/);

  // Without an id, a reader or a usable thumbnail and size nothing is made, and the copy is let go.
  for (const [t, w, h, k] of [[thumb, 4, 3, { id: '', read: () => null, release: () => released.push('no id') }], [thumb, 4, 3, { id: 'x', release: () => released.push('no reader') }],
    [new Uint8Array(0), 4, 3, kept('r5/main', 1)], [thumb, 0, 3, kept('r6/main', 1)]]) {
    assert.throws(() => IMG.putKept(t, 'image/png', w, h, k), /程序里的图片编号无效|图片或缩略图数据无效/);
  }
  assert.deepEqual(released.slice(-4), ['no id', 'no reader', 'r5/main', 'r6/main']);
});

test('an image handed over with its size and thumbnail is kept with them, not measured again', async () => {
  const { window } = makePage({ before: withObjectUrls, scripts: ['kit/image-store.js'] });
  const { IMG } = window;
  let decodes = 0;
  window.createImageBitmap = () => { decodes++; return Promise.reject(new Error('no decoder here')); };
  const reply = new Uint8Array(48).map((_, i) => i);
  const id = await IMG.putFromBytes(reply.subarray(4, 20), 'image/png', { thumb: reply.subarray(20, 28), width: 1536, height: 1024 });
  assert.deepEqual(plain(IMG.size(id)), { w: 1536, h: 1024 });
  assert.deepEqual([...new Uint8Array(await IMG.thumbBytes(id))], [...reply.subarray(20, 28)]);
  assert.deepEqual([...new Uint8Array(await IMG.fullBytes(id))], [...reply.subarray(4, 20)]);
  assert.ok(IMG.thumb(id).startsWith('blob:'));
  assert.equal(decodes, 0, 'the image was decoded to measure it though its size came with it');
  // Without a usable thumbnail or size the store measures the image itself, as before.
  for (const made of [{ thumb: new Uint8Array(0), width: 4, height: 4 }, { thumb: reply.subarray(20, 28), width: 0, height: 4 }, { thumb: reply.subarray(20, 28) }, null]) {
    const other = await IMG.putFromBytes(reply.subarray(4, 20), 'image/png', made);
    assert.deepEqual(plain(IMG.size(other)), { w: 0, h: 0 }, JSON.stringify(made));
  }
  assert.equal(decodes, 4);
});

test('releasing an image while its full image is read rejects the read with IMAGE_RELEASED', async () => {
  const { window } = makePage({ before: withObjectUrls, scripts: ['kit/image-store.js'] });
  const { IMG } = window;
  let release;
  const id = IMG.putFromCache(new Uint8Array([1, 2, 3]), 'image/png', () => new Promise((r) => { release = r; }));
  assert.ok(IMG.thumb(id).startsWith('blob:'));
  assert.deepEqual(plain(IMG.size(id)), { w: 0, h: 0 });
  const p1 = IMG.fullUrl(id);
  const p2 = IMG.fullBytes(id);
  await tick();
  IMG.release(id);
  release(new Uint8Array(10));
  await assert.rejects(p1, (e) => e.code === 'IMAGE_RELEASED');
  await assert.rejects(p2, (e) => e.code === 'IMAGE_RELEASED');
  assert.equal(IMG.has(id), false);
  assert.equal(IMG.thumb(id), '');
  assert.equal(window.__liveUrls.size, 0, 'no object URL outlives the release');
});

test('the drop-down commits like a native control and fires only on a change', async () => {
  const { window, document } = makePage({
    html: '<body><label for=s>模型</label><select id=s><option>甲</option><option>乙乙乙乙乙乙乙乙乙乙乙乙乙乙</option><option disabled>丙</option></select></body>',
    scripts: ['kit/icons.js', 'kit/ui-select.js'],
  });
  const select = document.getElementById('s');
  const trigger = select.nextElementSibling;
  assert.ok(trigger.classList.contains('uisel-trigger'));
  assert.equal(select.tabIndex, -1);
  const fired = [];
  select.addEventListener('input', () => fired.push('input'));
  select.addEventListener('change', () => fired.push('change'));
  trigger.click();
  assert.ok(window.UISelect.isOpen());
  document.querySelector('.uisel-item.cur').click();
  assert.deepEqual(fired, [], 'choosing the selected option fires nothing');
  trigger.click();
  document.querySelectorAll('.uisel-item')[2].click();
  assert.ok(window.UISelect.isOpen(), 'a disabled item does not commit');
  document.querySelectorAll('.uisel-item')[1].click();
  assert.deepEqual(fired, ['input', 'change']);
  assert.equal(select.selectedIndex, 1);
  assert.ok(trigger.querySelector('.uisel-label').title.startsWith('乙'));
  const late = document.createElement('select');
  late.innerHTML = '<option>x</option>';
  document.body.appendChild(late);
  await tick();
  assert.ok(late.classList.contains('uisel-native'), 'selects added later are enhanced by themselves');
});

test('hover delay waits once, then switches at once; a quick return keeps the bubble', async () => {
  const { window } = makePage({ scripts: ['kit/hover-delay.js'] });
  let t = 0;
  const h = window.K4HoverDelay.create({ clock: () => t });
  const events = [];
  h.show(() => events.push('open1'));
  assert.deepEqual(events, []);
  await tick(140);
  assert.deepEqual(events, ['open1']);
  h.show(() => events.push('open2'));
  assert.deepEqual(events, ['open1', 'open2'], 'a neighbour opens at once');
  h.hide(() => events.push('close'));
  h.show(() => events.push('back'));
  await tick(100);
  assert.deepEqual(events, ['open1', 'open2', 'back']);
  assert.equal(h.isOpen(), true);
});

test('the reload guard stops reload keys but not Ctrl+Alt+R', () => {
  const { window } = makePage({ scripts: ['kit/reload-guard.js'] });
  const G = window.K4ReloadGuard;
  const k = (o) => Object.assign({ key: '', code: '', ctrlKey: false, metaKey: false, altKey: false, shiftKey: false }, o);
  assert.ok(G.isReloadKey(k({ key: 'r', ctrlKey: true })));
  assert.ok(G.isReloadKey(k({ key: 'R', ctrlKey: true, shiftKey: true })));
  assert.ok(G.isReloadKey(k({ key: 'F5' })));
  assert.ok(G.isReloadKey(k({ key: 'F5', ctrlKey: true })));
  assert.ok(G.isReloadKey(k({ key: 'к', code: 'KeyR', metaKey: true })));
  assert.ok(!G.isReloadKey(k({ key: 'r', ctrlKey: true, altKey: true })));
  const e = new window.KeyboardEvent('keydown', { key: 'r', ctrlKey: true, cancelable: true });
  window.dispatchEvent(e);
  assert.ok(e.defaultPrevented);
});

test('the submit guard drops the second click of a double-click only', () => {
  const { window, document } = makePage({ html: '<body><button data-generation-run id=g>生成</button></body>', scripts: ['kit/submit-guard.js'] });
  let runs = 0;
  document.getElementById('g').addEventListener('click', () => runs++);
  const click = (detail) => document.getElementById('g').dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true, detail }));
  click(1); click(2); click(1);
  assert.equal(runs, 2);
  assert.equal(window.K4SubmitGuard.blockedCount, 1);
});

test('announcements: cleaned blocks, http(s) links only, one request at a time, text nodes only', async () => {
  let requests = 0;
  const reply = {
    blocks: [{ text: '<img src=x onerror=alert(1)>', size: 'huge', color: 'evil', bold: 'yes' }, { text: '  ' }],
    services: [{ id: 'banana', status: 'degraded' }, { id: 'x', status: 'operational' }],
    links: [{ url: 'javascript:alert(1)', title: 'bad' }, { url: 'https://ok.example/a', title: '好' }, { url: 'file:///etc/passwd' }],
    updatedAt: 5,
  };
  const { window, document } = makePage({
    before: (w) => { w.uiwin = { http: { fetch: async () => { requests++; await new Promise((r) => setTimeout(r, 5)); return { ok: true, status: 200, body: JSON.stringify(reply) }; } } }; },
    scripts: ['kit/announce.js'],
  });
  const A = window.K4Announce;
  const [s1, s2] = await Promise.all([A.fetch(), A.fetch()]);
  assert.equal(requests, 1);
  assert.equal(s1.status, 'ok');
  assert.equal(s1.source, 'live');
  assert.deepEqual(plain(s1.blocks), [{ text: '<img src=x onerror=alert(1)>', size: 'm', color: 'default', bold: false, align: 'left' }]);
  assert.deepEqual(plain(s1.links), [{ url: 'https://ok.example/a', title: '好', label: '' }]);
  assert.deepEqual(plain(s1.services), [{ id: 'banana', status: 'degraded' }]);
  assert.equal(s1.updatedAt, '5');
  const panel = A.panelNode();
  document.body.appendChild(panel);
  assert.equal(panel.querySelector('img'), null);
  assert.equal(panel.querySelector('.k4-ann-block').textContent, '<img src=x onerror=alert(1)>');
  assert.deepEqual([...panel.querySelectorAll('a')].map((a) => [a.href, a.rel]), [['https://ok.example/a', 'noopener noreferrer']]);
  assert.equal(panel.querySelector('.k4-ann-chip').textContent, 'Banana 生图 · 部分受影响');
  const again = await A.refreshIfStale(60000);
  assert.equal(requests, 1, 'a fresh result is reused');
  assert.equal(again.status, 'ok');
  window.uiwin.http.fetch = async () => ({ ok: false, status: 502, error: 'bad gateway' });
  const failed = await A.fetch();
  assert.equal(failed.status, 'fail');
  assert.equal(failed.error, 'HTTP 502：bad gateway');
  assert.deepEqual(plain(failed.blocks), [], 'an old announcement is never shown in place of a failed fetch');
});
