// The colour tier in a real page: Chromium on k4-page-host's main page, the real native
// colour_match behind uiwin.match, the match workers loaded from the page's own assets, and the
// match-engine double on the engine's fixed port. Run in a network of its own (scripts/with-test-env).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { mainPageContext, buildDir, chromiumExe } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { startMatchEngineDouble } from '../ui/lib/match-engine-double.mjs';
import { patience } from './lib/patience.mjs';

const skip = !existsSync(path.join(buildDir, 'k4-page-host')) || !existsSync(chromiumExe) ? 'k4-page-host or Chromium missing' : false;
let host, browser, page;

const k4 = fileFixture({ skip }, async () => {
  host = await k4.startHost();
  browser = await k4.launchBrowser();
  const ctx = await mainPageContext(browser, host);
  page = await ctx.newPage();
  page.k4Console = [];
  page.on('pageerror', (e) => page.k4Console.push('pageerror: ' + e.message));
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => window.MATCHENGINE && window.COLORMATCH && window.uiwin && uiwin.match, null, { timeout: patience() });
  // Test images made in the page: a texture, the same moved by (dx, dy) with a colour offset.
  await page.evaluate(() => {
    window.tex = (w, h, ox = 0, oy = 0, off = 0) => {
      const d = new Uint8ClampedArray(w * h * 4);
      for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
        const X = x - ox, Y = y - oy, v = 128 + 60 * Math.sin(X * 0.21 + Math.cos(Y * 0.13) * 2) + 40 * Math.cos(Y * 0.17 - X * 0.05);
        d.set([v + off, 255 - v, (v * 0.5 + X + Y) % 256, 255], (y * w + x) * 4);
      }
      return { data: d, width: w, height: h };
    };
    window.summary = (r) => ({ tier: r.tier, notes: r.notes, fallback: r.fallback, native: !!r.native, w: r.img.width, base: !!r.base });
  });
});

test('workers: one reply per request, also when the work throws; buffers move by transfer', { skip }, async () => {
  const r = await page.evaluate(async () => {
    const url = new URL('color/match-worker.js', location.href);
    url.search = location.search;
    const w = new Worker(url);
    const replies = [];
    w.onmessage = (e) => replies.push(e.data);
    const a = tex(64, 48), b = tex(64, 48, 2, -1);
    const src = a.data.buffer, ref = b.data.buffer;
    w.postMessage({ id: 1, src, ref, w: 64, h: 48, opts: { method: 'global' } }, [src, ref]);
    const sentAfter = src.byteLength;
    w.postMessage({ id: 2, src: new ArrayBuffer(10), ref: new ArrayBuffer(10), w: 64, h: 48, opts: {} });
    w.postMessage({ id: 3, src: tex(40, 40).data.buffer, ref: tex(40, 40).data.buffer, w: 40, h: 40, align: false, color: false });
    const t0 = Date.now();
    while (replies.length < 3 && Date.now() - t0 < 30000) await new Promise((res) => setTimeout(res, 20));
    await new Promise((res) => setTimeout(res, 200));
    w.terminate();
    return { sentAfter, replies: replies.map((x) => ({ id: x.id, ok: x.ok, error: x.error, buf: x.data instanceof ArrayBuffer ? x.data.byteLength : -1, base: x.base ? x.base.byteLength : 0, notes: x.notes })) };
  });
  assert.equal(r.sentAfter, 0, 'the request buffer was transferred, not copied');
  assert.deepEqual(r.replies.map((x) => [x.id, x.ok]), [[1, true], [2, false], [3, true]]);
  assert.equal(r.replies[0].buf, 64 * 48 * 4);
  assert.equal(r.replies[0].base, 64 * 48 * 4);
  assert.match(r.replies[1].error, /像素长度不对/);
  assert.deepEqual(r.replies[2].notes, [], 'without opts the request\'s own align and color are used');
});

test('the dispatcher: native command, workers and their notes', { skip }, async () => {
  const rows = await page.evaluate(async () => {
    const src = tex(160, 120), ref = tex(160, 120, 3, -2, 25);
    const out = {};
    out.native = summary(await MATCHENGINE.process(src, ref, { method: 'global' }));
    const native = await MATCHENGINE.process(src, ref, { method: 'global' });
    out.nativeError = [COLORMATCH.colorDistance(src, ref), COLORMATCH.colorDistance(native.img, ref)];
    out.tier1 = summary(await MATCHENGINE.process(src, ref, { tier: 1 }));
    out.pool = { ok: MATCHENGINE._pool.ok, size: MATCHENGINE._pool.workers.length, cpus: navigator.hardwareConcurrency };
    out.detail = summary(await MATCHENGINE.process(src, ref, { detailBoost: true, color: false }));
    out.nativeFails = summary(await MATCHENGINE.process(src, tex(80, 60), {}));
    out.untouched = Array.from(src.data.slice(0, 8)).join(',') === Array.from(tex(160, 120).data.slice(0, 8)).join(',');
    return out;
  });
  assert.match(rows.native.notes[0], /^本机校色\(CPU · \d+ms\)$/);
  assert.deepEqual([rows.native.tier, rows.native.native, rows.native.base], [2, true, true]);
  assert.ok(rows.nativeError[1] < rows.nativeError[0] / 2, 'the native match brings the colours closer: ' + rows.nativeError);
  assert.equal(rows.tier1.tier, 1);
  assert.ok(rows.tier1.notes.some((n) => /^网格变形 10×10 · /.test(n)), rows.tier1.notes.join(' | '));
  assert.ok(!rows.tier1.notes.some((n) => /本机校色|引擎|并行处理失败/.test(n)), 'tier 1 skips native and engine: ' + rows.tier1.notes.join(' | '));
  assert.deepEqual(rows.pool, { ok: true, size: Math.max(1, Math.min(4, rows.pool.cpus - 2)), cpus: rows.pool.cpus });
  assert.ok(!rows.detail.notes.some((n) => n.startsWith('本机校色')), 'detailBoost skips native: ' + rows.detail.notes.join(' | '));
  assert.equal(rows.nativeFails.notes[0], '本机校色没成，改走云端 / 引擎：两张图尺寸不一样');
  assert.equal(rows.nativeFails.notes[1], '未检测到加速引擎，使用本地算法');
  assert.equal(rows.nativeFails.tier, 1);
  assert.ok(rows.untouched, 'the caller keeps its own image');
});

test('the engine double: the page reads X-Match-Meta; an abort during the native call tries nothing else', { skip }, async () => {
  const dbl = await k4.double(startMatchEngineDouble, { vramGB: 10, tier: 3, device: 'Double GPU (test)' }, { port: 37893 });
  try {
    const r = await page.evaluate(async () => {
      await MATCHENGINE.probe(true);
      const toBlob = (img) => { const c = new OffscreenCanvas(img.width, img.height); c.getContext('2d').putImageData(new ImageData(img.data, img.width, img.height), 0, 0); return c.convertToBlob({ type: 'image/png' }); };
      const fromBlob = async (b) => { const bmp = await createImageBitmap(b); const c = new OffscreenCanvas(bmp.width, bmp.height); const x = c.getContext('2d'); x.drawImage(bmp, 0, 0); return { data: x.getImageData(0, 0, bmp.width, bmp.height).data, width: bmp.width, height: bmp.height }; };
      const src = tex(96, 64), ref = tex(96, 64, 1, 1, 10);
      const engine = summary(await MATCHENGINE.process(src, ref, { detailBoost: true, toBlob, fromBlob }));
      const ctl = new AbortController();
      const big = tex(1024, 1024), bigRef = tex(1024, 1024, 3, -2);
      const p = MATCHENGINE.process(big, bigRef, { signal: ctl.signal, toBlob, fromBlob });
      ctl.abort();
      let abort = null;
      try { await p; } catch (e) { abort = { name: e.name, message: e.message }; }
      return { engine, abort, st: MATCHENGINE.status() };
    });
    assert.equal(r.st.tier, 2, '10 GB: an engine of tier 3 is used as tier 2');
    assert.deepEqual(r.engine.notes, ['引擎档 2 · Double GPU (test) 10G', '替身引擎 · 档 2']);
    assert.deepEqual([r.engine.tier, r.engine.base], [2, true]);
    assert.deepEqual(r.abort, { name: 'AbortError', message: '已取消' });
    assert.equal(dbl.processed().length, 1, 'after the abort nothing reached the engine');
  } finally { await dbl.stop(); }
});
