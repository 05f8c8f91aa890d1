// The page's image-service client end to end: the real main page in Chromium against
// k4-page-host (the real back end, so every request leaves through the real relay) and the
// image-service double on loopback.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { pageApiScript, buildDir } from './lib/page-host.mjs';
import { startImageDouble, expectedCopy } from './lib/image-double.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { pluginPng, rawLines, decode } from '../ui/lib/png.mjs';
import { patience } from './lib/patience.mjs';

let host, browser, svc, page;

async function openMain() {
  const context = await browser.newContext();
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  const p = await context.newPage();
  p.k4Console = [];
  p.on('console', (m) => p.k4Console.push(`${m.type()}: ${m.text()}`));
  await p.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await p.waitForFunction(() => window.uiwin && window.uiwin.ai && typeof window.uiwin.ai.generate === 'function');
  // Progress events, without their image text.
  await p.evaluate(() => {
    window.__aiEvents = [];
    uiwin.ai.onProgress((d) => __aiEvents.push({ ...d, image: d.image ? { index: d.image.index } : undefined, results: undefined }));
  });
  return p;
}

const k4 = fileFixture({ skip }, async () => {
  [host, browser, svc] = await Promise.all([k4.startHost(), k4.launchBrowser(), k4.double(startImageDouble)]);
  page = await openMain();
});
beforeEach(async () => {
  if (skip) return;
  await svc.reset();
  await page.evaluate(() => { window.__aiEvents = []; });
});

const input = pluginPng(48, 32, { px: (x, y) => [x * 5, y * 7, (x + y) * 2] });
const inputPixels = decode(input);
const payload = (over = {}) => ({ taskId: 'e2e', batch: 1, prompt: '把天空画成晚霞', model: 'nano-banana', baseUrl: svc.base, apiKey: 'sk-e2e', inputImageBase64: input.toString('base64'), ...over });
const generate = (p) => page.evaluate((x) => uiwin.ai.generate(x), p);
const events = () => page.evaluate(() => window.__aiEvents);
const service = (requests) => requests.filter((r) => r.kind !== 'file');

test('each result is the double\'s shifted, colour-offset copy of the image sent, by both protocols', { skip }, async () => {
  const want = expectedCopy(inputPixels);
  const gem = await generate(payload({ batch: 3, authMode: 'x-goog-api-key' }));
  assert.equal(gem.ok, true, gem.error);
  assert.deepEqual(gem.results.map((r) => r.index), [0, 1, 2]);
  for (const r of gem.results) assert.ok(decode(Buffer.from(r.imageBase64, 'base64')).pixels.equals(want), 'image ' + r.index + ' is the shifted copy');
  const { requests } = await svc.log();
  assert.deepEqual(requests.map((r) => [r.kind, r.path, r.auth.goog, r.input && r.input.width]), Array(3).fill(['gemini', '/v1beta/models/nano-banana:generateContent', 'sk-e2e', 48]));

  await svc.reset();
  const oa = await generate(payload({ model: 'flux-kontext', protocol: 'openai', size: '2K', aspectRatio: '3:2', refImages: [{ imageBase64: input.toString('base64'), mime: 'image/png' }] }));
  assert.equal(oa.ok, true, oa.error);
  assert.ok(decode(Buffer.from(oa.results[0].imageBase64, 'base64')).pixels.equals(want));
  const [edit] = (await svc.log()).requests;
  assert.equal(edit.path, '/v1/images/edits');
  assert.equal(edit.auth.bearer, 'sk-e2e');
  assert.deepEqual(edit.form.fields, [['model', 'flux-kontext'], ['prompt', '把天空画成晚霞'], ['n', '1'], ['size', '2048x1365'], ['response_format', 'b64_json']]);
  assert.deepEqual(edit.form.files.map((f) => [f.field, f.filename, f.type, f.size]), [['image[]', 'image_0.png', 'image/png', input.length], ['image[]', 'image_1.png', 'image/png', input.length]]);
});

test('a batch of 10 never has more than 4 requests at the service, starts 120 ms apart, also for two tasks at once', { skip }, async () => {
  // The starts as the page makes them, on the page's monotonic clock; arrival at the service
  // adds the machine's scheduling noise.
  await page.evaluate(() => {
    window.__starts = [];
    const fetch = (window.__realFetch = uiwin.http.fetch);
    uiwin.http.fetch = (o) => { if (o.method === 'POST') __starts.push(performance.now()); return fetch(o); };
  });
  const gaps = (at) => at.slice(1).map((t, i) => t - at[i]);
  try {
    await svc.script(Array.from({ length: 10 }, () => ({ delayMs: 500 })));
    const r = await generate(payload({ batch: 10 }));
    assert.equal(r.results.length, 10);
    const log = await svc.log();
    assert.equal(log.requests.length, 10);
    assert.ok(log.maxInFlight <= 4, 'requests at the service at once: ' + log.maxInFlight);
    const one = await page.evaluate(() => __starts.splice(0));
    assert.ok(gaps(one).every((g) => g >= 120), 'gaps ' + gaps(one).map(Math.round));

    await svc.reset();
    await svc.script(Array.from({ length: 8 }, () => ({ delayMs: 300 })));
    const both = await page.evaluate((ps) => Promise.all(ps.map((p) => uiwin.ai.generate(p))), [payload({ taskId: 'a', batch: 4 }), payload({ taskId: 'b', batch: 4 })]);
    assert.deepEqual(both.map((x) => x.results.length), [4, 4]);
    assert.equal((await svc.log()).requests.length, 8);
    const two = await page.evaluate(() => __starts.splice(0));
    assert.equal(two.length, 8);
    assert.ok(gaps(two).every((g) => g >= 120), 'two tasks: gaps ' + gaps(two).map(Math.round));
  } finally {
    await page.evaluate(() => { uiwin.http.fetch = window.__realFetch; });
  }
});

test('indexes: an offset moves events and failures, not results; a URL adds an image at index batch; duplicates count once', { skip }, async () => {
  const r = await generate(payload({ batch: 2, indexOffset: 4 }));
  assert.deepEqual(r.results.map((x) => x.index), [0, 1]);
  const ev = (await events()).filter((e) => e.phase === 'progress');
  assert.deepEqual(ev.map((e) => e.index).sort(), [4, 5]);
  assert.deepEqual(ev.map((e) => e.image.index).sort(), [0, 1]);

  await svc.script([{ status: 500, json: { error: { message: '炸了' } } }, { status: 500, json: { error: { message: '炸了' } } }]);
  const bad = await generate(payload({ batch: 2, indexOffset: 4 }));
  assert.equal(bad.ok, false);
  assert.deepEqual(bad.errors.map((e) => [e.index, e.message, e.code, e.httpStatus]).sort(), [[4, 'HTTP 500：炸了', 'AI_HTTP_ERROR', 500], [5, 'HTTP 500：炸了', 'AI_HTTP_ERROR', 500]]);

  await svc.reset();
  await svc.script([{ extraUrls: 1 }, { duplicate: true }]);
  const more = await generate(payload({ batch: 2 }));
  assert.deepEqual(more.results.map((x) => [x.index, x.mime]), [[0, 'image/png'], [1, 'image/png'], [2, 'image/png']]);
  const extra = decode(Buffer.from(more.results[2].imageBase64, 'base64'));
  assert.ok(extra.pixels.equals(expectedCopy(inputPixels, { colour: 72 })), 'the downloaded image is the one the address serves');
  const files = (await svc.log()).requests.filter((q) => q.kind === 'file');
  assert.equal(files.length, 1);
});

test('failures of the service: HTTP errors are not retried and get their codes; a reply without images is a failure', { skip }, async () => {
  await svc.script([{ status: 500 }, { status: 503 }, { error: 'model_not_found' }, { noImage: true }]);
  const rows = [];
  for (let i = 0; i < 4; i++) {
    const r = await generate(payload());
    rows.push([r.errors[0].message, r.errors[0].code]);
  }
  assert.deepEqual(rows, [
    ['HTTP 500：scripted 500', 'AI_HTTP_ERROR'],
    ['HTTP 503：scripted 503', 'AI_UPSTREAM_TIMEOUT'],
    ['HTTP 503：model_not_found: no available channel for this model', 'AI_MODEL_NO_CHANNEL'],
    ['API 未返回图片', 'AI_NO_IMAGE_RETURNED'],
  ]);
  assert.equal(service((await svc.log()).requests).length, 4, 'one request each, no retries');
});

test('a refused port is tried three times and reported with the retry count; a dropped answer is not retried', { skip }, async () => {
  const closed = await new Promise((resolve) => { const s = net.createServer(); s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); }); });
  page.k4Console.length = 0;
  const r = await generate(payload({ baseUrl: `http://127.0.0.1:${closed}` }));
  assert.equal(r.ok, false);
  assert.match(r.errors[0].message, /^连不上服务器.*（已自动重试 2 次）$/);
  assert.equal(r.errors[0].code, 'AI_REQUEST_FAILED');
  const waits = page.k4Console.filter((l) => l.startsWith('warning: [出图] 第 1 张')).map((l) => Number(/→ (\d+)ms 后重试$/.exec(l)[1]));
  assert.equal(waits.length, 2);
  assert.ok(waits[0] >= 400 && waits[0] <= 599 && waits[1] >= 800 && waits[1] <= 999, 'waits ' + waits);

  // A connection closed after the request arrived may have been billed: never retried.
  await svc.script([{ close: true }]);
  const closedReply = await generate(payload());
  assert.match(closedReply.errors[0].message, /^请求本身有问题: /);
  assert.deepEqual((await svc.log()).requests.map((q) => q.outcome), ['closed']);
});

test('GPT Image tasks are polled every 3 s to success or failure; with query keys the key goes along', { skip }, async () => {
  await svc.config({ key: 'kq' });
  await svc.script([
    { path: '/ok/', task: [{ status: 'processing' }, { status: 'success' }] },
    { path: '/bad/', task: [{ status: 'failed', fail_reason: 'bad' }] },
    { path: '/query/', task: [{ status: 'success', asUrl: true }] },
  ]);
  const gpt = { model: 'gpt-image-1', inputImageBase64: undefined, size: '2K', apiKey: 'kq' };
  const [ok, bad, query] = await page.evaluate((ps) => Promise.all(ps.map((p) => uiwin.ai.generate(p))), [
    payload({ ...gpt, taskId: 'ok', baseUrl: svc.base + '/ok' }),
    payload({ ...gpt, taskId: 'bad', baseUrl: svc.base + '/bad' }),
    payload({ ...gpt, taskId: 'query', baseUrl: svc.base + '/query', authMode: 'query', inputImageBase64: input.toString('base64') }),
  ]);
  assert.equal(ok.ok, true, ok.error);
  assert.deepEqual(bad.errors.map((e) => e.message), ['GPT Image 任务失败：bad']);
  assert.equal(query.ok, true, query.error);
  assert.ok(decode(Buffer.from(query.results[0].imageBase64, 'base64')).pixels.equals(expectedCopy(inputPixels)));
  const log = (await svc.log()).requests;
  const of = (p) => log.filter((q) => q.path.startsWith(p));
  assert.deepEqual(of('/ok/').map((q) => q.method + ' ' + q.path.replace(/t\d+$/, '<id>')), ['POST /ok/v1/images/edits', 'GET /ok/v1/images/tasks/<id>', 'GET /ok/v1/images/tasks/<id>']);
  const [post, p1, p2] = of('/ok/');
  assert.ok(p1.at - post.at >= 2900 && p2.at - p1.at >= 2900, 'polled every 3 s');
  assert.deepEqual([post.form.files[0].size, post.form.fields[3]], [Buffer.from(await page.evaluate(() => uiwin.ai.__internals.AI_GPT_BLANK_PNG), 'base64').length, ['size', '2048x2048']]);
  assert.deepEqual(of('/query/').map((q) => [q.kind, q.auth.query, q.status]), [['edits', 'kq', 200], ['poll', 'kq', 200]]);
  assert.deepEqual(of('/ok/').map((q) => q.status), [200, 200, 200]);
});

// Asked to, the real relay keeps the image an answer gives by address and the image of a GPT
// task's final poll: the result names the file, whose bytes are the double's copy, and the
// Base64 of neither comes into the page.
test('an image by address and a polled task\'s image stay in the program as files when asked', { skip }, async () => {
  await svc.script([{ path: '/url/', asUrl: true }, { path: '/task/', task: [{ status: 'processing' }, { status: 'success' }] }]);
  // Large enough that its Base64 in a JSON answer is kept too (a few kilobytes stay in the text).
  const big = pluginPng(160, 120, { px: (x, y) => [(x * 37) ^ (y * 11), (x * y) & 255, (x * 7 + y * 13) & 255] });
  const want = expectedCopy(decode(big));
  const runs = await page.evaluate((ps) => Promise.all(ps.map((p) => uiwin.ai.generate(p))), [
    payload({ taskId: 'url', baseUrl: svc.base + '/url', inputImageBase64: big.toString('base64'), keepImages: true }),
    payload({ taskId: 'task', baseUrl: svc.base + '/task', model: 'gpt-image-1', size: '2K', inputImageBase64: big.toString('base64'), keepImages: true }),
  ]);
  for (const [what, r] of [['by address', runs[0]], ['polled', runs[1]]]) {
    assert.equal(r.ok, true, what + ': ' + r.error);
    const [one] = r.results;
    assert.deepEqual([r.results.length, one.imageBase64, one.mime, one.keptImage && one.keptImage.png], [1, '', 'image/png', true], what);
    const file = await page.evaluate((id) => uiwin.link.readKept(id).then((b) => Array.from(b)), one.keptImage.id);
    assert.equal(file.length, one.keptImage.bytes, what + ': the file is not the size the relay named');
    assert.ok(decode(Buffer.from(file)).pixels.equals(want), what + ': the kept file is not the double\'s copy');
    // Let go (the command releaseKept sends, awaited here), it is gone from the program.
    const gone = await page.evaluate(async (id) => {
      await window.__K4__.invoke('link_status', { release: [id] });
      return uiwin.link.readKept(id).then(() => 'still kept', (e) => (typeof e === 'string' ? e : String(e && e.message)));
    }, one.keptImage.id);
    assert.match(gone, /抓图已不在程序里/, what);
  }
  const log = (await svc.log()).requests;
  assert.deepEqual(log.filter((q) => q.path.startsWith('/task/')).map((q) => q.kind), ['edits', 'poll', 'poll']);
  assert.equal(log.filter((q) => q.kind === 'file').length, 1, 'the image by address was downloaded once');
});

test('a cancel in mid-batch closes the connections in flight and nothing more reaches the service', { skip }, async () => {
  await svc.script(Array.from({ length: 6 }, () => ({ stall: true })));
  const running = page.evaluate((p) => uiwin.ai.generate(p), payload({ taskId: 'cancel-me', batch: 6 }));
  const deadline = Date.now() + patience();
  while ((await svc.log()).requests.length < 4 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(await page.evaluate(() => uiwin.ai.cancel('cancel-me')), { ok: true, cancelled: true });
  const r = await running;
  assert.equal(r.ok, false);
  assert.equal(r.errors.length, 6);
  assert.ok(r.errors.every((e) => e.message === '已取消' && e.code === 'AI_CANCELLED'), JSON.stringify(r.errors));
  await new Promise((res) => setTimeout(res, 300));
  const log = (await svc.log()).requests;
  assert.equal(log.length, 4, 'no request after the cancel');
  while ((await svc.log()).requests.some((q) => q.outcome !== 'closed-by-client') && Date.now() < deadline) await new Promise((res) => setTimeout(res, 50));
  assert.deepEqual((await svc.log()).requests.map((q) => q.outcome), Array(4).fill('closed-by-client'), 'the service saw every connection closed');
  assert.deepEqual(await page.evaluate(() => uiwin.ai.cancel('nobody')), { ok: true, cancelled: false });
});

// A test that reads the log while a request is still at the service (a rerun checked on its
// arrival) must see what that request carried: decoding a large input takes the double a while,
// and an entry that showed up before it would say "no input" for an image that is fine.
test('the double\'s log shows a request only once its input is decoded, also while it is still being answered', { skip }, async () => {
  const big = pluginPng(512, 512);
  await svc.script({ delayMs: 2000 });
  const body = JSON.stringify({ contents: [{ role: 'user', parts: [{ text: 'x' }, { inlineData: { mimeType: 'image/png', data: big.toString('base64') } }] }] });
  const sent = fetch(`${svc.base}/v1beta/models/nano-banana:generateContent`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  let first;
  while (!(first = (await svc.log()).requests[0])) await new Promise((r) => setTimeout(r, 2));
  assert.equal(first.outcome, null, 'seen while still in flight');
  assert.deepEqual(first.input && [first.input.width, first.input.height, first.input.channels], [512, 512, 3]);
  assert.equal((await sent).status, 200);
});
