// The process-video tool in the real program under the test display (Xvfb with openbox), in
// WebKitGTK, whose own encoders do not work here: the shell's H.264 and AAC encoders stand in.
// The program's own plug-in answers with the layered "a.psd"; a WAV and the six other kinds of music
// file are dragged with the real pointer from a GTK drag source (a file manager's end) onto the
// drop zone, and all seven decode in this web view; the export is read back with ffprobe; the
// folder is handed to xdg-open (a stand-in on PATH that records it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { repoRoot } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { docSpec, keyFrameNumbers, probe, topBoxes, wavBytes } from './lib/psd-video-scene.mjs';
import { fixture, programSkip } from './lib/fixture.mjs';

const skip = programSkip || (!existsSync('/usr/bin/ffprobe') ? 'ffprobe missing' : false);
const PYTHON = process.env.K4_TEST_PYTHON || '/usr/bin/python3';

// What this file asks of the page beyond the common steps.
const STEPS = `
  pvOpen: async () => {
    K4PsdVideo.open();
    for (let i = 0; i < 100 && !document.querySelector('#dcBody [data-pv-root]'); i++) await new Promise((r) => setTimeout(r, 100));
    return !!document.querySelector('#dcBody [data-pv-root]');
  },
  pvClick: ({ sel }) => { const n = document.querySelector('#dcBody ' + sel); if (!n) throw new Error('no ' + sel); n.click(); return true; },
  pvTarget: ({ value }) => { const r = document.querySelector('#dcBody [data-pv-target]'); r.value = String(value); r.dispatchEvent(new Event('input', { bubbles: true })); return true; },
  pvState: () => {
    const st = document.querySelector('#dcBody [data-pv-status]');
    const stop = document.querySelector('#dcBody [data-pv-act="stop"]');
    return { text: st ? st.textContent : '', level: st ? ((/is-(ok|warn|err)/.exec(st.className) || [])[1] || '') : '', busy: !!stop && !stop.hidden,
      music: (document.querySelector('#dcBody [data-pv-music]') || {}).textContent || '', encoders: window.__K4__.encoders,
      progress: (document.querySelector('#dcBody [data-pv-bar]') || { style: {} }).style.width || '',
      rows: document.querySelectorAll('#dcBody [data-pv-row]').length };
  },
  // Each dropped file through the shell's reader and the web view's own audio decoder.
  pvDecode: async ({ paths }) => {
    const out = {};
    for (const p of paths) {
      try {
        const bytes = await uiwin.psdVideo.readAudio(p);
        const buf = await new OfflineAudioContext(2, 1, 48000).decodeAudioData(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
        out[p.split('.').pop()] = Math.round(buf.duration * 10) / 10;
      } catch (e) { out[p.split('.').pop()] = String(e && e.message || e); }
    }
    return out;
  },
  pvZone: async () => {
    const z = document.querySelector('#dcBody [data-pv-drop]');
    z.scrollIntoView({ block: 'center' });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const r = z.getBoundingClientRect();
    const at = await window.__K4__.window.innerPosition();
    const outer = await window.__K4__.window.outerPosition();
    const size = await window.__K4__.window.outerSize();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, dpr: window.devicePixelRatio, x: at.x, y: at.y, outer, size };
  },
`;

// The export is bounded by its progress, not by the machine's speed (450 frames of 1080 × 1920
// drawn in the web view and encoded by the shell, about 90 CPU-s): it fails once neither its
// status line nor its bar has moved for a minute. Every other wait has a limit of its own, so
// the test has none beyond them (it once ran past 240 s on a loaded 2-core machine, exporting).
test('in the real program: read, a WAV dragged onto the zone, a 9:16 export with the shell\'s encoders, read back with ffprobe', { skip }, async (t) => {
  const k4 = await fixture(t);
  const home = k4.tempHome('k4-psd-video-program-');
  const dir = path.join(home.home, 'scene');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'a.json'), JSON.stringify(docSpec()));
  const song = path.join(dir, 'song.wav');
  writeFileSync(song, wavBytes(20, 120));
  // The other six kinds of music file, made from it by Debian's ffmpeg (3 s each).
  const kinds = ['mp3', 'm4a', 'aac', 'ogg', 'oga', 'flac'].map((ext) => {
    const file = path.join(dir, 'short.' + ext);
    const format = ext === 'oga' ? ['-f', 'ogg'] : ext === 'aac' ? ['-f', 'adts'] : [];
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-t', '3', '-i', song, ...format, file]);
    return file;
  });
  // The desktop's opener: it records what it was asked to show.
  const bin = path.join(home.home, 'bin');
  mkdirSync(bin);
  const opened = path.join(home.home, 'opened.txt');
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  home.env.PATH = bin + ':' + process.env.PATH;

  const { steer } = await k4.startSteered({ home, steps: STEPS });
  const plugin = k4.uxpPlugin({ layerDoc: path.join(dir, 'a.json') });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 30000);
  await until('the page sees the plug-in', async () => (await steer.ask({ do: 'state' })).connected, 30000);
  assert.equal(await steer.ask({ do: 'pvOpen' }), true);
  const state = () => steer.ask({ do: 'pvState' });
  assert.deepEqual((await state()).encoders, { video: 'native', audio: 'native' });

  await steer.ask({ do: 'pvClick', sel: '[data-twrun]' });
  await until('the document is read', async () => { const s = await state(); return !s.busy && s.rows === 5 && s; }, 60000);
  assert.match((await state()).text, /\na\.psd：5 张关键帧 → 3 步（自动跳过 1 张）。/);

  // The real pointer drags the file from the source window onto the drop zone. Where the
  // window really is on the screen is taken from the drag itself: the shell's first drag-over
  // says where over the view the pointer is.
  const zone = await steer.ask({ do: 'pvZone' });
  const sx = zone.outer.x > 200 ? 20 : Math.min(1920 - 140, zone.outer.x + zone.size.width + 20);
  const source = k4.child(spawn(PYTHON, [path.join(repoRoot, 'tests', 'e2e', 'lib', 'drag-source.py'), String(sx), '900', song, ...kinds], { stdio: ['ignore', 'pipe', 'inherit'] }));
  const from = await new Promise((resolve, reject) => {
    source.on('exit', (c) => reject(new Error('the drag source ended ' + c)));
    source.stdout.on('data', (b) => { const m = /READY (\d+) (\d+)/.exec(String(b)); if (m) resolve([Number(m[1]), Number(m[2])]); });
  });
  await steer.ask({ do: 'listen', name: 'k4://drag-over' });
  const overs = async () => steer.ask({ do: 'events', name: 'k4://drag-over' });
  const xdo = (...a) => execFileSync('xdotool', a.map(String));
  const centre = [(zone.left + zone.right) / 2 * zone.dpr, (zone.top + zone.bottom) / 2 * zone.dpr];
  const guess = [Math.round(zone.x + centre[0]), Math.round(zone.y + centre[1])];
  xdo('mousemove', from[0], from[1], 'mousedown', 1, 'sleep', 0.2, 'mousemove', from[0] + 30, from[1] + 30, 'sleep', 0.2, 'mousemove', guess[0], guess[1]);
  const first = await until('the drag reaches the window', async () => { const l = await overs(); return l.length && l[l.length - 1]; }, 15000);
  const origin = [guess[0] - first.position.x, guess[1] - first.position.y];
  const target = [Math.round(origin[0] + centre[0]), Math.round(origin[1] + centre[1])];
  xdo('mousemove', target[0], target[1], 'sleep', 0.2, 'mousemove', target[0] + 3, target[1] + 2, 'sleep', 0.3, 'mouseup', 1);
  await until('the music is taken', async () => /^♪ song（120 BPM）$/.test((await state()).music), 30000);
  // The first file is the music; all seven kinds decode in this web view.
  assert.deepEqual(await steer.ask({ do: 'pvDecode', paths: [song, ...kinds] }), { wav: 20, mp3: 3, m4a: 3, aac: 3, ogg: 3, oga: 3, flac: 3 });
  await steer.ask({ do: 'pvTarget', value: 15 });
  const t0 = Date.now();
  await steer.ask({ do: 'pvClick', sel: '[data-pv-act="export"]' });
  // Looked at twice a second: each look is a few requests of the page's own, beside the export.
  let done = null;
  for (let moved = Date.now(), seen = ''; !done;) {
    const s = await state();
    if (!s.busy && /^(做好了|没做完|已停下)/.test(s.text)) { done = s; break; }
    if (s.text + ' ' + s.progress !== seen) { seen = s.text + ' ' + s.progress; moved = Date.now(); }
    if (Date.now() - moved > 60000) throw new Error('the export stood still for a minute at 「' + seen + '」');
    await new Promise((r) => setTimeout(r, 500));
  }
  const seconds = (Date.now() - t0) / 1000;
  assert.equal(done.level, 'ok', done.text);
  const root = path.join(home.home, 'Desktop', '修图过程视频');
  const [folder] = readdirSync(root);
  const out = path.join(root, folder);
  assert.equal(done.text, '做好了 1 条视频（含封面），存在 ' + out + '，已帮你打开文件夹。');
  assert.deepEqual(readdirSync(out).sort(), ['9x16-blur-cover.png', '9x16-blur.mp4']);
  assert.equal(readFileSync(opened, 'utf8').trim(), out);
  const file = path.join(out, '9x16-blur.mp4');
  const info = probe(file);
  const video = info.streams.find((x) => x.codec_type === 'video');
  const audio = info.streams.find((x) => x.codec_type === 'audio');
  assert.deepEqual([video.codec_name, video.profile, video.level, video.width, video.height, video.r_frame_rate], ['h264', 'High', 40, 1080, 1920, '30/1']);
  assert.deepEqual([audio.codec_name, audio.profile, audio.sample_rate, audio.channels], ['aac', 'LC', '48000', 2]);
  const frames = Number(video.nb_frames);
  assert.deepEqual(keyFrameNumbers(file), Array.from({ length: Math.ceil(frames / 60) }, (_, i) => i * 60));
  assert.deepEqual(topBoxes(readFileSync(file)).slice(0, 2), ['ftyp', 'moov']);
  console.log(`# ${frames} frames exported in ${seconds.toFixed(1)} s`);
});
