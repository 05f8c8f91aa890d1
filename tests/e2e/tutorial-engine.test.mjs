// The tutorial's fake engines in real Chromium (they draw with canvas): routing, the in-between
// frames as NDJSON, the colour engine's byte layout, and the 404 for what they do not offer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileFixture } from './lib/fixture.mjs';

let kit, page;
const k4 = fileFixture({}, async () => {
  kit = await k4.kitBrowser();
  page = await kit.open({ before: 'window.__K4_TUTORIAL__ = true;', scripts: ['setup/tutorial-engine.js', `
    window.png = (w, h, colour) => new Promise((resolve) => {
      const c = document.createElement('canvas'); c.width = w; c.height = h;
      const g = c.getContext('2d'); g.fillStyle = colour; g.fillRect(0, 0, w, h);
      c.toBlob((b) => b.arrayBuffer().then((a) => resolve(new Uint8Array(a))), 'image/png');
    });
    window.engine = (url, opts) => window.__K4_TUTORIAL_ENGINE__(url, opts);`] });
});

test('routes: loopback engine ports and the cloud-tools address are answered, anything else is left to the guard', async () => {
  const r = await page.evaluate(async () => {
    const cloud = window.__K4_TUTORIAL_CLOUD__;
    const status = async (u, o) => { const res = engine(u, o); return res ? (await res).status : 'none'; };
    const health = await (await engine('http://127.0.0.1:37894/health')).json();
    return {
      cloud,
      health: [health.ok, Object.keys(health.models).length, health.tiers.sam2, health.models['tutorial-sam2-enc-3'].name],
      colour: (await (await engine('http://localhost:37893/health')).json()).tier,
      viaCloud: [await status(cloud + '/m/health'), await status(cloud + '/c/health'), await status(cloud + '/health')],
      other: [await status('http://127.0.0.1:8188/system_stats'), await status('https://example.net/m/health')],
    };
  });
  assert.match(new URL(r.cloud).hostname, /\.invalid$/);
  assert.deepEqual(r.health, [true, 18, 3, '教程指哪抠哪 档3']);
  assert.equal(r.colour, 2);
  assert.deepEqual(r.viaCloud, [200, 200, 200]);
  assert.deepEqual(r.other, ['none', 'none']);
});

test('"/tween" answers NDJSON: steps clamped to 32, "only" gives one frame line', async () => {
  const cases = [['steps=100', 32, 32], ['steps=100&only=3', 32, 1], ['', 16, 16], ['steps=1', 2, 2]];
  for (const [query, steps, lines] of cases) {
    const r = await page.evaluate(async (q) => {
      const a = await png(30, 20, '#f00'), b = await png(40, 30, '#00f');
      const body = new Uint8Array(a.length + b.length); body.set(a, 0); body.set(b, a.length);
      const res = await engine('http://127.0.0.1:37894/tween?' + q, { method: 'post', headers: { 'X-Head-Len': String(a.length) }, body });
      const text = await res.text();
      const rows = text.split('\n');
      return { type: res.headers.get('content-type'), endsWithNewline: text.endsWith('\n'), head: JSON.parse(rows[0]), frames: rows.slice(1).filter(Boolean).map((l) => JSON.parse(l).i) };
    }, query);
    assert.equal(r.type, 'application/x-ndjson');
    assert.ok(r.endsWithNewline);
    assert.deepEqual([r.head.steps, r.head.width, r.head.height, r.head.lossy], [steps, 40, 30, false], query);
    assert.equal(r.frames.length, lines, query);
    if (/only=3/.test(query)) assert.deepEqual(r.frames, [3]);
  }
});

test('"/process" answers the bare PNG without a base and a big-endian length first with one', async () => {
  const r = await page.evaluate(async () => {
    const run = async (meta) => {
      const form = new FormData();
      form.append('meta', JSON.stringify(meta));
      form.append('src', new Blob([await png(20, 10, '#888')]), 'src.png');
      form.append('ref', new Blob([await png(5, 5, '#0a0')]), 'ref.png');
      const res = await engine('http://127.0.0.1:37893/process', { method: 'POST', body: form });
      return { bytes: new Uint8Array(await res.arrayBuffer()), meta: JSON.parse(decodeURIComponent(res.headers.get('X-Match-Meta'))) };
    };
    const bare = await run({ wantBase: false });
    const based = await run({ tier: 3 });
    const len = new DataView(based.bytes.buffer).getUint32(0, false);
    const pngAt = (b, i) => b[i] === 0x89 && b[i + 1] === 0x50 && b[i + 2] === 0x4e && b[i + 3] === 0x47;
    const notForm = await engine('http://127.0.0.1:37893/process', { method: 'POST', body: new Uint8Array(4) });
    return {
      bare: [pngAt(bare.bytes, 0), bare.meta.hasBase, bare.meta.tier], based: [pngAt(based.bytes, 4), pngAt(based.bytes, 4 + len), 4 + len < based.bytes.length, based.meta.tier, based.meta.notes],
      notForm: [notForm.status, (await notForm.json()).error],
    };
  });
  assert.deepEqual(r.bare, [true, false, 2]);
  assert.deepEqual(r.based, [true, true, true, 3, ['教程示例校色']]);
  assert.deepEqual(r.notForm, [400, '教程假引擎：缺图片']);
});

test('a path without a handler answers 404 with the path; masks come back the size of the picture', async () => {
  const r = await page.evaluate(async () => {
    const miss = await engine('http://127.0.0.1:37894/upscale', { method: 'POST' });
    const seg = await (await engine('http://127.0.0.1:37894/segment', { method: 'POST', body: await png(50, 80, '#ccc') })).json();
    const mat = await engine('http://127.0.0.1:37894/matting?out=alpha', { method: 'POST', body: await png(50, 80, '#ccc') });
    const info = JSON.parse(decodeURIComponent(mat.headers.get('X-Matting-Info')));
    const broken = await engine('http://127.0.0.1:37894/sam2', { method: 'POST', body: new Uint8Array([1, 2, 3]) });
    return { miss: [miss.status, (await miss.json()).error], seg: [seg.size, seg.parts.map((p) => p.name), seg.parts[0].pixels], info, broken: [broken.status, /^教程假引擎出错：/.test((await broken.json()).error)] };
  });
  assert.deepEqual(r.miss, [404, '教程里没有这个引擎功能：/upscale']);
  assert.deepEqual(r.seg, [[50, 80], ['头发', '脸', '上衣'], 480]);
  assert.deepEqual(r.info, { size: [50, 80], bbox: [0, 0, 50, 80], tutorial: true });
  assert.deepEqual(r.broken, [500, true]);
});
