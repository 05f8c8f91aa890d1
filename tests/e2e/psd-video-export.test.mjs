// The process-video tool's exports on the real main page in Chromium (tests/e2e/lib/
// psd-video-scene.mjs): 9:16 and 16:9 with a WAV dropped through the shell, read back with
// ffprobe (H.264 High 4.0 from the browser's encoder, AAC-LC from the shell's, key frames every
// 2 s, the index first); a document changed before the export (one re-read, a second change
// refused with the numbers) and a stop that restores the layers and leaves saved videos alone.
// The bridge's port is fixed, so this file runs in a network of its own (scripts/run-e2e).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir, chromiumExe } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { keyFrameNumbers, probe, startScene, topBoxes, wavBytes } from './lib/psd-video-scene.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const ffprobe = existsSync('/usr/bin/ffprobe');
const skip = !existsSync(path.join(buildDir, 'k4-page-host')) || !existsSync(chromiumExe) ? 'k4-page-host or Chromium missing' : !ffprobe ? 'ffprobe missing' : false;
let S, page;

const k4 = fileFixture({ skip }, async () => {
  S = await startScene(k4);
  page = S.page;
  await S.openPanel();
  await S.readDoc();
  await S.setTarget(15);
});

const folders = () => (existsSync(S.desktopDir()) ? readdirSync(S.desktopDir()) : []);

test('9:16 and 16:9 with a WAV on its beats: two videos and covers in Desktop/修图过程视频/a_MMDD_HHmm, as ffprobe reads them', { skip, timeout: testLimit() }, async () => {
  const song = path.join(S.dir, 'song.wav');
  writeFileSync(song, wavBytes(20, 120));
  // Dropped at the corner of the zone grown by 8 px.
  await S.shellDrop(song, (b) => ({ x: b.right + 7, y: b.bottom + 7 }));
  await page.waitForFunction(() => document.querySelector('#dcBody [data-pv-music]').textContent === '♪ song（120 BPM）', null, { timeout: patience() });
  await page.click('#dcBody [data-pv-group="ratio"] [data-pv-chip="16:9"]');
  await page.click('#dcBody [data-pv-act="export"]');
  await S.busyNow();
  await S.idle();
  const s = await S.status();
  assert.equal(s.level, 'ok', s.text);
  const [folder] = folders();
  assert.match(folder, /^a_\d{4}_\d{4}$/);
  const dir = path.join(S.desktopDir(), folder);
  assert.equal(s.text, '做好了 2 条视频（含封面），存在 ' + dir + '，已帮你打开文件夹。');
  assert.deepEqual(readdirSync(dir).sort(), ['16x9-blur-cover.png', '16x9-blur.mp4', '9x16-blur-cover.png', '9x16-blur.mp4']);
  assert.deepEqual(readFileSync(S.desktopLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)), [{ folder: dir }]);

  for (const [name, w, h] of [['9x16-blur.mp4', 1080, 1920], ['16x9-blur.mp4', 1920, 1080]]) {
    const file = path.join(dir, name);
    const info = probe(file);
    const video = info.streams.find((x) => x.codec_type === 'video');
    const audio = info.streams.find((x) => x.codec_type === 'audio');
    assert.deepEqual([video.codec_name, video.profile, video.level, video.width, video.height, video.r_frame_rate], ['h264', 'High', 40, w, h, '30/1'], name);
    assert.deepEqual([audio.codec_name, audio.profile, audio.sample_rate, audio.channels], ['aac', 'LC', '48000', 2], name);
    const frames = Number(video.nb_frames);
    // On the beats of 120 BPM the length is a whole number of half seconds.
    assert.equal(frames % 15, 0, name + ' lasts ' + frames + ' frames');
    assert.deepEqual(keyFrameNumbers(file), Array.from({ length: Math.ceil(frames / 60) }, (_, i) => i * 60), name);
    assert.deepEqual(topBoxes(readFileSync(file)).slice(0, 2), ['ftyp', 'moov'], name + ' has its index before the data');
  }
  // The covers are PNGs of the frame size.
  const cover = readFileSync(path.join(dir, '9x16-blur-cover.png'));
  assert.deepEqual([cover.readUInt32BE(16), cover.readUInt32BE(20)], [1080, 1920]);
  await page.click('#dcBody [data-pv-act="nomusic"]');
  await page.click('#dcBody [data-pv-group="ratio"] [data-pv-chip="16:9"]');
});

test('a layer added before the export: one re-read; a stop restores every visibility and keeps the saved videos; a document that keeps changing is refused', { skip, timeout: testLimit() }, async () => {
  const start = await S.layerState();
  const [folder] = folders();
  const saved = readdirSync(path.join(S.desktopDir(), folder)).map((f) => [f, statSync(path.join(S.desktopDir(), folder, f)).size]);
  S.plugin.send('layeradd ' + JSON.stringify({ id: 7, name: '新图层', kind: 'pixel', picture: {} }));
  await until('the layer is added', () => S.plugin.events.some((e) => e.ev === 'layerAdded' && e.id === 7));
  const seen = [];
  const watch = setInterval(() => S.status().then((s) => { if (s && seen[seen.length - 1] !== s.text) seen.push(s.text); }).catch(() => {}), 50);
  await page.click('#dcBody [data-pv-act="export"]');
  await page.waitForFunction(() => /^出片 9:16（1 \/ 1）/.test(document.querySelector('#dcBody [data-pv-status]').textContent), null, { timeout: patience() });
  await page.click('#dcBody [data-pv-act="stop"]');
  await S.idle();
  clearInterval(watch);
  assert.ok(seen.includes('Photoshop 里的文档跟刚才读的不一样了（顶层图层 5 → 6 个，多了 1 个），先自动重新读取一遍……'), seen.join('\n'));
  const whole = (e) => e.ev === 'read' && e.bounds.left === 0 && e.bounds.top === 0 && e.bounds.right === 4000 && e.bounds.bottom === 6000;
  assert.equal(S.plugin.events.filter(whole).length, 5 + 6, 'the read of five key frames and one re-read of six');
  assert.equal((await S.status()).text, '已停下。图层显示已还原。');
  const after = await S.layerState();
  delete after[7];
  assert.deepEqual(after, start, 'every visibility as it began');
  // What the earlier export saved is still there, untouched.
  for (const [f, size] of saved) assert.equal(statSync(path.join(S.desktopDir(), folder, f)).size, size, f);

  await page.evaluate(() => { window.__reports.length = 0; });
  // A document that gains a layer at every layer list: the double's, with the same six layers.
  await S.usePlugin(true);
  S.plugin.send('layeradd ' + JSON.stringify({ id: 7, name: '新图层', kind: 'pixel', picture: {} }));
  await until('the layer is added again', () => S.plugin.events.some((e) => e.ev === 'layerAdded' && e.id === 7));
  S.plugin.send('layerdrift on');
  await until('drift on', () => S.plugin.events.some((e) => e.ev === 'layerDrift' && e.on));
  await page.click('#dcBody [data-pv-act="export"]');
  await S.busyNow();
  await S.idle();
  S.plugin.send('layerdrift off');
  const refusal = '刚重新读过，Photoshop 里的文档还是跟读到的对不上（顶层图层 8 → 9 个，多了 1 个）。读取和出片中间先别动 Photoshop；一直这样请把这句话原样反馈给我们';
  assert.deepEqual(await S.status(), { text: '没做完：' + refusal, level: 'err' });
  assert.deepEqual(await S.reports('PSDVIDEO_READ_FAILED'), [refusal]);
});
