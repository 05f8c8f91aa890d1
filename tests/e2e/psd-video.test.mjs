// The process-video tool on the real main page in Chromium (tests/e2e/lib/psd-video-scene.mjs):
// reading the program's own plug-in over the layered "a.psd" with every visibility restored, the step list,
// music dropped through the shell and its refusals, in-between frames from the tween double
// and the fallback, the preview, naming with a stubbed assistant, frames at chosen times, and a
// render with the browser's own H.264 encoder alone (the Windows path). The tool's exports are
// psd-video-export.test.mjs. The bridge's port is fixed, so this
// file runs in a network of its own (scripts/run-e2e).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir, chromiumExe } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { keyFrameNumbers, probe, startScene, topBoxes, wavBytes } from './lib/psd-video-scene.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const skip = !existsSync(path.join(buildDir, 'k4-page-host')) || !existsSync(chromiumExe) ? 'k4-page-host or Chromium missing' : false;
let S, page;

const k4 = fileFixture({ skip }, async () => {
  S = await startScene(k4);
  page = S.page;
});

const panel = (fn, arg) => page.evaluate(fn, arg);

test('reading a.psd: five key frames, the locked stamp blocked with its reason, every visibility as it began', { skip, timeout: testLimit() }, async () => {
  const start = await S.layerState();
  await S.openPanel();
  assert.equal(await page.textContent('#dcBody [data-pv-steps]'), '先在 PS 里打开修好的 PSD / PSB，再点上面的「读取当前文档」。');
  assert.equal(await page.isDisabled('#dcBody [data-pv-act="export"]'), true, 'nothing to export before a read');
  await S.readDoc();
  const s = await S.status();
  const lines = s.text.split('\n');
  assert.equal(s.level, 'warn');
  assert.equal(lines[0], '有 1 个图层 PS 没让打开眼睛：「盖印（锁）」，这几步已跳过。原因：图层已锁定，改不了显示');
  assert.equal(lines[1], 'a.psd：5 张关键帧 → 3 步（自动跳过 1 张）。可以改名、换动画、关掉不要的步骤；点缩略图会在 PS 里选中那个图层。');
  assert.deepEqual(await S.reports('PSDVIDEO_LAYER_LOCKED'), [lines[0]]);
  const rows = await S.rows();
  assert.deepEqual(rows.map((x) => [x.on, x.stuck, x.lock]), [[true, false, false], [true, false, false], [true, false, false], [false, true, true], [true, false, false]]);
  assert.deepEqual(rows.map((x) => x.sub), ['原图（起点）', '调色', '局部修改', '已跳过：PS 没能打开这一层（多半是锁定了）', '局部修改 · 成片']);
  assert.deepEqual(rows.map((x) => x.placeholder), ['', '曲线 1', '盖印 1', '盖印（锁）', '盖印 2']);
  assert.deepEqual(await S.layerState(), start, 'every visibility ends as it began');
  // Every capture saw the key layers up to its own and nothing above.
  const seen = S.plugin.events.filter((e) => e.ev === 'read').map((e) => e.visible.join(','));
  assert.deepEqual(seen, ['1', '1,2', '1,2,3', '1,2,3', '1,2,3,6']);

  // The stuck row explains itself instead of switching on; a thumbnail selects its layer.
  await page.click('#dcBody [data-pv-switch="3"]');
  assert.match((await S.status()).text, /^「盖印（锁）」加不进来：读取时 Photoshop 没让打开它的眼睛，截图里根本没有这一层。原因：图层已锁定，改不了显示\n解锁以后/);
  await page.click('#dcBody [data-pv-thumb="2"]');
  await until('the layer selected', () => S.plugin.events.some((e) => e.ev === 'layerSelect' && e.id === 3));
  await page.waitForFunction(() => document.querySelector('#dcBody [data-pv-status]').textContent === '已在 Photoshop 里选中「盖印 1」。');

  // A step switched off and on again, a name typed: the plan follows, the memory keeps them.
  await page.click('#dcBody [data-pv-switch="4"]');
  assert.deepEqual((await S.rows()).map((x) => x.on), [true, true, true, false, false]);
  await page.click('#dcBody [data-pv-switch="4"]');
  assert.deepEqual((await S.rows()).map((x) => x.on), [true, true, true, false, true]);
  await page.fill('#dcBody [data-pv-title="2"]', '  加红块  ');
  await page.press('#dcBody [data-pv-title="2"]', 'Enter');
  await page.waitForFunction(() => document.querySelector('#dcBody [data-pv-title="2"]').value === '加红块');
  const mem = await panel(() => JSON.parse(localStorage.getItem('lumivander.psdVideo.v1')).docs['a.psd|4000x6000']);
  assert.deepEqual([mem.titles, mem.on, mem.off], [{ 3: '加红块' }, { 6: true }, {}]);
  // A reopened panel shows the last read without reading again.
  await panel(() => K4ToolWorkbench.close());
  await S.openPanel();
  assert.equal((await S.status()).text, '这是上次读的「a.psd」。PS 里改过的话，点「读取当前文档」重读。');
  assert.equal((await S.rows()).length, 5);
});

test('music: only drops within the zone count; not music, too short, and no beats are told', { skip, timeout: testLimit() }, async () => {
  const label = () => S.musicLabel();
  const empty = '把音乐文件拖到这里（mp3 / wav / m4a / flac）';
  const short = path.join(S.dir, 'short.wav');
  const quiet = path.join(S.dir, 'quiet.wav');
  const song = path.join(S.dir, 'song.wav');
  const text = path.join(S.dir, 'notes.txt');
  writeFileSync(short, wavBytes(7.9, 120));
  writeFileSync(quiet, wavBytes(10, 0));
  writeFileSync(song, wavBytes(12, 100));
  writeFileSync(text, 'x');
  // Just outside the zone grown by 8 px: ignored.
  const before = (await S.status()).text;
  await S.shellDrop(song, (b) => ({ x: b.right + 12, y: b.bottom + 12 }));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await label(), empty);
  assert.equal((await S.status()).text, before);
  await S.shellDrop(text);
  await page.waitForFunction(() => document.querySelector('#dcBody [data-pv-status]').textContent === '拖进来的不是音乐文件（要 mp3 / wav / m4a / flac）');
  await S.shellDrop(short, (b) => ({ x: b.left - 7, y: b.top - 7 }));
  await page.waitForFunction(() => document.querySelector('#dcBody [data-pv-status]').textContent === '这首音乐读不了：这段音乐太短（不到 8 秒）');
  assert.deepEqual(await S.reports('PSDVIDEO_MUSIC_FAILED'), ['这段音乐太短（不到 8 秒）']);
  assert.equal(await label(), empty);
  await S.shellDrop(quiet);
  await page.waitForFunction(() => document.querySelector('#dcBody [data-pv-music]').textContent === '♪ quiet（没找到鼓点，按目标时长走）');
  await S.shellDrop(song);
  await page.waitForFunction(() => /^♪ song（100 BPM）$/.test(document.querySelector('#dcBody [data-pv-music]').textContent), null, { timeout: patience() });
  await page.click('#dcBody [data-pv-act="nomusic"]');
  assert.equal(await label(), empty);
  // A path the shell never delivered is not read, whatever the page asks.
  const refused = await panel((p) => uiwin.psdVideo.readAudio(p).then(() => 'read', (e) => String(e)), path.join(S.dir, 'never.mp3'));
  assert.equal(refused, '读不到这个文件：不是拖进来的文件');
});

test('in-between frames: the shape-change step asks the engine once for decodable frames; a failing engine falls back once', { skip, timeout: testLimit() }, async () => {
  await page.selectOption('#dcBody [data-pv-mode="2"]', 'morph');
  await page.waitForFunction(() => document.querySelector('#dcBody [data-pv-row="2"] .k4pv-sub').textContent === '液化');
  await S.tween.mode('answer=blend');
  const start = await S.layerState();
  const exportUntilRender = async () => {
    await page.evaluate(() => { window.__reports.length = 0; });
    await page.click('#dcBody [data-pv-act="export"]');
    await page.waitForFunction(() => /^出片 9:16（1 \/ 1）/.test(document.querySelector('#dcBody [data-pv-status]').textContent), null, { timeout: patience() });
    await page.click('#dcBody [data-pv-act="stop"]');
    await S.idle();
  };
  await exportUntilRender();
  assert.equal((await S.status()).text, '已停下。图层显示已还原。');
  assert.deepEqual(await S.layerState(), start);
  const asked = await S.tween.requests();
  assert.equal(asked.length, 1);
  assert.match(asked[0].path, /^\/tween\?steps=12&bin=1$/);
  assert.ok(asked[0].headLen > 1000 && asked[0].bodyLen > asked[0].headLen, JSON.stringify(asked[0]));
  assert.deepEqual(await S.reports('PSDVIDEO_TWEEN_FALLBACK'), []);
  // The frames themselves decode, from the one picture to the other.
  const blend = await panel(async () => {
    const r = K4PsdVideo.lastRead();
    const frames = await K4PsdVideo.tweenFrames(r.keys[1].image, r.keys[2].image);
    const c = document.createElement('canvas');
    c.width = 4; c.height = 4;
    const g = c.getContext('2d');
    const at = (img) => { g.drawImage(img, 1650 * img.width / 4000, 2400 * img.height / 6000, 1, 1, 0, 0, 1, 1); return Array.from(g.getImageData(0, 0, 1, 1).data.slice(0, 3)); };
    return { n: frames.length, size: [frames[0].width, frames[0].height], first: at(frames[0]), mid: at(frames[6]), last: at(frames[12]) };
  });
  assert.equal(blend.n, 13);
  assert.deepEqual(blend.size, [1280, 1920]);
  for (let c = 0; c < 3; c++) assert.ok(Math.abs(blend.mid[c] - (blend.first[c] + blend.last[c]) / 2) < 12, JSON.stringify(blend));

  await S.tween.mode('answer=fail&status=500');
  await exportUntilRender();
  const fallback = await S.reports('PSDVIDEO_TWEEN_FALLBACK');
  assert.deepEqual(fallback, ['液化步骤「加红块」没拿到变形帧（引擎返回 500），这次用淡入代替。']);
  await page.selectOption('#dcBody [data-pv-mode="2"]', '');
  await S.tween.mode('answer=bin');
});

test('preview: plays, stops on the last frame, plays again from 0, reloads on a chip, closes on Escape', { skip, timeout: testLimit() }, async (t) => {
  // The preview covers the whole page: a case that fails with it open leaves it to no later one.
  t.after(async () => { if (await page.$('.k4pv-backdrop')) await page.keyboard.press('Escape'); });
  await page.click('#dcBody [data-pv-group="ratio"] [data-pv-chip="16:9"]');
  await page.click('#dcBody [data-pv-act="preview"]');
  // `now` is the page's clock when the state was read.
  const state = () => panel(() => { const P = document.querySelector('#dcBody .k4tw-body')._pvPanel; return P.preview ? Object.assign(P.preview.state(), { holds: P.result.holds, now: performance.now() }) : null; });
  await page.waitForFunction(() => { const P = document.querySelector('#dcBody .k4tw-body')._pvPanel; return P.preview && P.preview.state().loaded; }, null, { timeout: patience() });
  const first = await state();
  assert.deepEqual([first.ratio, first.playing, first.holds], ['9:16', true, 1]);
  assert.equal(await page.getAttribute('.k4pv-backdrop', 'aria-label'), '修图过程视频预览');
  const canvas = () => page.evaluate(() => { const c = document.querySelector('.k4pv-canvas'); return [c.width, c.height]; });
  const [w, h] = await canvas();
  assert.ok(h > w, 'a 9:16 canvas');
  // Seek close to the end: it plays out and stays on the last frame.
  await page.evaluate(() => { const s = document.querySelector('.k4pv-seek'); s.value = '985'; s.dispatchEvent(new Event('input', { bubbles: true })); });
  await page.waitForFunction(() => document.querySelector('[data-pv-play]').textContent === '播放', null, { timeout: patience() });
  const ended = await state();
  assert.deepEqual([ended.playing, ended.pos], [false, 0]);
  assert.equal(await page.inputValue('.k4pv-seek'), '1000');
  const clock = await page.textContent('.k4pv-clock');
  const [at, length] = clock.split(' / ');
  assert.equal(at, length, clock);
  // Played again from 0, not from the end it stood on: no further in than the time since the
  // click, or, on a machine slow enough for the whole length to pass, played out again.
  const clicked = await panel(() => performance.now());
  await page.click('[data-pv-play]');
  const again = await state();
  const since = (again.now - clicked) / 1000;
  assert.ok(again.playing ? again.pos >= 0 && again.pos <= since : again.pos === 0 && since >= again.duration, JSON.stringify({ since, ...again }));
  await page.click('.k4pv-bar-top [data-pv-ratio="16:9"]');
  await page.waitForFunction(() => { const P = document.querySelector('#dcBody .k4tw-body')._pvPanel; const s = P.preview.state(); return s.ratio === '16:9' && s.loaded; }, null, { timeout: patience() });
  const [w2, h2] = await canvas();
  assert.ok(w2 > h2, 'a 16:9 canvas');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.k4pv-backdrop'));
  assert.equal(await panel(() => document.querySelector('#dcBody .k4tw-body')._pvPanel.result.holds), 0);
  await page.click('#dcBody [data-pv-group="ratio"] [data-pv-chip="16:9"]');
});

test('frames at chosen times: the intro is the original, a colour wipe halfway, the end card, and no mark when switched off', { skip, timeout: testLimit() }, async () => {
  const got = await panel(async () => {
    const P = document.querySelector('#dcBody .k4tw-body')._pvPanel;
    const an = P.analysis;
    const sample = (c, x, y) => Array.from(c.getContext('2d').getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3));
    // Pixels of the mark's orange disc, even at the corner mark's 55 %.
    const region = (c, x, y, w, h) => { const d = c.getContext('2d').getImageData(Math.round(x), Math.round(y), Math.round(w), Math.round(h)).data; let o = 0; for (let i = 0; i < d.length; i += 4) if (d[i] - d[i + 2] > 90 && d[i + 1] - d[i + 2] > 50 && d[i] > d[i + 1] + 20) o++; return o; };
    // The disc at full strength: #ffb43c.
    const disc = (c, x, y, w, h) => { const d = c.getContext('2d').getImageData(Math.round(x), Math.round(y), Math.round(w), Math.round(h)).data; let o = 0; for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - 255) + Math.abs(d[i + 1] - 180) + Math.abs(d[i + 2] - 60) < 40) o++; return o; };
    const keyAt = (k, fx, fy) => { const img = P.result.keys[k].image; const c = document.createElement('canvas'); c.width = 1; c.height = 1; const g = c.getContext('2d'); g.drawImage(img, fx * img.width, fy * img.height, 1, 1, 0, 0, 1, 1); return Array.from(g.getImageData(0, 0, 1, 1).data.slice(0, 3)); };
    const out = {};
    for (const watermark of [true, false]) {
      const pl = await PsdVideoRender.player(an, { preset: '9:16', bgMode: 'blur', target: 30, watermark });
      const lay = pl.plan.lay, box = lay.box, s0 = pl.plan.steps[0];
      const inBox = (fx, fy) => [box.x + fx * box.w, box.y + fy * box.h];
      const r = { duration: pl.duration, mode: s0.mode, zoom: s0.zoom };
      let c = pl.frameAt(0.5);
      r.intro = [sample(c, ...inBox(0.3, 0.25)), keyAt(0, 0.3, 0.25)];
      // The first step's wipe runs bottom to top: halfway the lower part is new.
      c = pl.frameAt(s0.t0 + s0.camIn + s0.trans / 2);
      r.wipe = { top: sample(c, ...inBox(0.3, 0.2)), bottom: sample(c, ...inBox(0.3, 0.8)), a: [keyAt(0, 0.3, 0.2), keyAt(0, 0.3, 0.8)], b: [keyAt(1, 0.3, 0.2), keyAt(1, 0.3, 0.8)] };
      c = pl.frameAt(pl.duration - 2);
      r.markBefore = region(c, lay.watermark.x - 300, lay.watermark.y, 300, lay.watermark.size * 2);
      r.lumBefore = sample(c, ...inBox(0.5, 0.5));
      c = pl.frameAt(pl.duration - 0.1);
      r.endCard = disc(c, lay.W / 2 - 300, lay.H / 2 - 60, 600, 120);
      r.lumAfter = sample(c, ...inBox(0.5, 0.5));
      out[watermark ? 'on' : 'off'] = r;
    }
    // A shape change draws the engine's in-between frames; without them it cross-fades.
    const green = document.createElement('canvas');
    green.width = 64; green.height = 96;
    green.getContext('2d').fillStyle = '#00ff00';
    green.getContext('2d').fillRect(0, 0, 64, 96);
    const frames = await Promise.all(Array.from({ length: 13 }, () => createImageBitmap(green)));
    const src = Object.assign({}, an.src, { keys: an.src.keys.map((k, i) => (i === 1 ? Object.assign({}, k, { forceMode: 'morph' }) : k)) });
    for (const [name, tweens] of [['with', { '0-1': frames }], ['without', {}]]) {
      const pl = await PsdVideoRender.player(PsdVideoRender.prepare(Object.assign({}, src, { tweens })), { preset: '9:16', bgMode: 'blur', target: 30, watermark: true });
      const s0 = pl.plan.steps[0], box = pl.plan.lay.box;
      out[name] = [s0.mode, sample(pl.frameAt(s0.t0 + s0.camIn + s0.trans / 2), box.x + box.w / 2, box.y + box.h / 2)];
    }
    return out;
  });
  assert.deepEqual(got.with, ['morph', [0, 255, 0]]);
  assert.equal(got.without[0], 'morph');
  assert.notDeepEqual(got.without[1], [0, 255, 0]);
  const close = (a, b, what) => a.forEach((v, i) => assert.ok(Math.abs(v - b[i]) <= 16, `${what}: ${a} vs ${b}`));
  const on = got.on, off = got.off;
  assert.deepEqual([on.mode, on.zoom], ['wipe', false]);
  close(on.intro[0], on.intro[1], 'the intro shows the original');
  close(on.wipe.top, on.wipe.a[0], 'halfway the top is still the original');
  close(on.wipe.bottom, on.wipe.b[1], 'halfway the bottom is already coloured');
  assert.ok(on.markBefore > off.markBefore + 100, `the corner mark is drawn: ${on.markBefore} vs ${off.markBefore} without`);
  assert.ok(on.endCard > 500, 'the end card shows the mark: ' + on.endCard);
  assert.equal(off.endCard, 0);
  assert.ok(on.lumAfter.reduce((a, b) => a + b) < on.lumBefore.reduce((a, b) => a + b) * 0.8, 'the end card darkens the frame');
  close(off.lumAfter, off.lumBefore, 'without the mark there is no end card');
});

test('the browser\'s own H.264 encoder without music (the Windows path): one video track, key frames every 60 frames', { skip: skip || (!existsSync('/usr/bin/ffprobe') && 'ffprobe missing'), timeout: testLimit() }, async () => {
  const got = await panel(async () => {
    const P = document.querySelector('#dcBody .k4tw-body')._pvPanel;
    // One step only (the others switched off): a video of about 9 s.
    const an = PsdVideoRender.prepare(Object.assign({}, P.analysis.src, { excluded: { 3: true, 6: true } }));
    const out = await PsdVideoRender.render(an, { preset: '9:16', bgMode: 'solid', target: 15, watermark: true });
    let bin = '';
    for (let i = 0; i < out.mp4.length; i += 0x8000) bin += String.fromCharCode.apply(null, out.mp4.subarray(i, i + 0x8000));
    return { b64: btoa(bin), report: out.report, encoders: __K4__.encoders };
  });
  assert.deepEqual(got.encoders, { video: 'web', audio: 'native' });
  assert.deepEqual([got.report.steps.length, got.report.beat, got.report.size], [1, null, [1080, 1920]]);
  const file = path.join(S.dir, 'windows-path.mp4');
  writeFileSync(file, Buffer.from(got.b64, 'base64'));
  const streams = probe(file).streams;
  assert.deepEqual(streams.map((x) => [x.codec_name, x.profile, x.level, x.width, x.height]), [['h264', 'High', 40, 1080, 1920]]);
  assert.equal(Number(streams[0].nb_frames), got.report.frames);
  assert.deepEqual(keyFrameNumbers(file), Array.from({ length: Math.ceil(got.report.frames / 60) }, (_, i) => i * 60));
  assert.deepEqual(topBoxes(readFileSync(file)).slice(0, 2), ['ftyp', 'moov']);
});

test('naming by the assistant: lines become names cut to 16, names typed by the user stay, one line for three steps is no list', { skip, timeout: testLimit() }, async () => {
  await panel(() => {
    window.__asked = [];
    window.__answer = '1. 换背景\n2、加一块非常非常非常非常非常长的红色的块块块';
    window.K4AssistantPanel = Object.assign({}, window.K4AssistantPanel, {
      connectionState: () => ({ ready: true, mode: 'own' }),
      analyzeImage: async (text, image, options) => { window.__asked.push({ text, mime: image.mime, size: image.base64.length, options }); return { ok: true, text: window.__answer }; },
    });
  });
  const titles = () => panel(() => JSON.parse(localStorage.getItem('lumivander.psdVideo.v1')).docs['a.psd|4000x6000'].titles);
  await page.click('#dcBody [data-pv-act="name"]');
  await S.idle();
  const asked = await panel(() => window.__asked);
  assert.equal(asked.length, 1);
  assert.equal(asked[0].mime, 'image/jpeg');
  assert.deepEqual(asked[0].options, { confirm: true });
  assert.match(asked[0].text, /^这是一张人像照片的修图过程。图里一共 3 格/);
  assert.match(asked[0].text, /\n1\. 图层「曲线 1」，软件自动判断：调色\n2\. 图层「盖印 1」，软件自动判断：局部修改\n3\. 图层「盖印 2」，软件自动判断：局部修改\n/);
  // Step 2 keeps the name typed in the first test; the third got none.
  assert.deepEqual(await titles(), { 2: '换背景', 3: '加红块' });
  assert.equal((await S.status()).text, '助手起好了 1 个名字（你自己改过名的那几步没动），不满意可以直接改。');
  await panel(() => { window.__answer = '["a", "加一块非常非常非常非常非常长的红色的块块块", "修手指"]'; });
  await page.click('#dcBody [data-pv-act="name"]');
  await S.idle();
  assert.deepEqual(await titles(), { 2: '换背景', 3: '加红块', 6: '修手指' });
  await panel(() => { window.__answer = '这三步分别是换背景加路人修手指'; window.__reports.length = 0; });
  await page.click('#dcBody [data-pv-act="name"]');
  await S.idle();
  assert.deepEqual(await S.status(), { text: '起名没成功：助手回的不是名字列表：这三步分别是换背景加路人修手指', level: 'err' });
  assert.deepEqual(await S.reports('PSDVIDEO_AINAME_FAILED'), ['助手回的不是名字列表：这三步分别是换背景加路人修手指']);
  // Cut to 16: a fresh document memory takes the long name.
  await panel(() => { const m = JSON.parse(localStorage.getItem('lumivander.psdVideo.v1')); m.docs['a.psd|4000x6000'].titles = {}; localStorage.setItem('lumivander.psdVideo.v1', JSON.stringify(m)); window.__answer = '1. 换背景\n2、加一块非常非常非常非常非常长的红色的块块块\n3. 修手指'; });
  await page.click('#dcBody [data-pv-act="name"]');
  await S.idle();
  assert.deepEqual(await titles(), { 2: '换背景', 3: '加一块非常非常非常非常非常长的红', 6: '修手指' });
  assert.equal((await S.status()).text, '助手起好了 3 个名字，不满意可以直接改。');
});
