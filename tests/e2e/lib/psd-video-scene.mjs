// The process-video tests' shared scene: the layered 4000 × 6000 "a.psd" the plug-in double
// answers with, music as WAV bytes, ffprobe's reading of a written MP4, and the Chromium scene
// (k4-page-host with its link bridge, the plug-in double, the tween double, the main page).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pageApiScript, repoRoot } from './page-host.mjs';
import { until } from './link-bridge.mjs';
import { patience } from './patience.mjs';

// Top first, as Photoshop lists them: a stamp over a retouch group, a hidden locked stamp, a
// stamp, a curves layer and the original. Every stamp is the whole picture up to it.
export function docSpec() {
  const tint = [28, 18, -10];
  const patch1 = [1300, 2100, 1900, 2700, 230, 60, 60];
  const patch2 = [500, 800, 3500, 1400, 40, 120, 220];
  return {
    id: 4242, name: 'a.psd', width: 4000, height: 6000,
    layers: [
      { id: 6, name: '盖印 2', kind: 'pixel', picture: { texture: 0, tint, patches: [patch1, patch2] } },
      { id: 5, name: '修图组', kind: 'group', picture: { patches: [patch2] } },
      { id: 4, name: '盖印（锁）', kind: 'pixel', visible: false, locked: true, picture: { texture: 0, tint, patches: [patch1, [0, 0, 4000, 6000, 0, 0, 0]] } },
      { id: 3, name: '盖印 1', kind: 'pixel', picture: { texture: 0, tint, patches: [patch1] } },
      { id: 2, name: '曲线 1', kind: 'curves', picture: { texture: 0, tint } },
      { id: 1, name: '原图', kind: 'pixel', picture: { texture: 0 } },
    ],
  };
}

// 16-bit stereo PCM at 48 kHz: a thump on every beat from 0.25 s over a quiet hum, so a beat
// grid is there to find; with bpm 0 digital silence.
export function wavBytes(seconds, bpm, { rate = 48000 } = {}) {
  const n = Math.round(seconds * rate);
  const data = Buffer.alloc(n * 4);
  let seed = 11;
  const rnd = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x7fffffff * 2 - 1; };
  const period = bpm > 0 ? 60 / bpm : 0;
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    let v = period ? 0.05 * Math.sin(2 * Math.PI * 220 * t) + 0.005 * rnd() : 0;
    if (period && t >= 0.25) {
      const since = (t - 0.25) % period;
      v += Math.exp(-since / 0.05) * (0.6 * Math.sin(2 * Math.PI * 55 * since) + 0.15 * rnd());
    }
    const s = Math.max(-32768, Math.min(32767, Math.round(v * 30000)));
    data.writeInt16LE(s, i * 4);
    data.writeInt16LE(s, i * 4 + 2);
  }
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVE', 8);
  head.write('fmt ', 12); head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(2, 22);
  head.writeUInt32LE(rate, 24); head.writeUInt32LE(rate * 4, 28); head.writeUInt16LE(4, 32); head.writeUInt16LE(16, 34);
  head.write('data', 36); head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

// What ffprobe (Debian's ffmpeg) reads of the file: its streams and the video's key frames.
export function probe(file) {
  const json = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file], { encoding: 'utf8' }));
  return json;
}
export function keyFrameNumbers(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'packet=flags', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  return out.trim().split('\n').map((f, i) => (f.includes('K') ? i : -1)).filter((i) => i >= 0);
}
// The first box of the file's top level after "ftyp": "moov" when the index comes first.
export function topBoxes(bytes) {
  const names = [];
  for (let at = 0; at + 8 <= bytes.length && names.length < 6;) {
    let size = bytes.readUInt32BE(at);
    names.push(bytes.toString('latin1', at + 4, at + 8));
    if (size === 1) size = Number(bytes.readBigUInt64BE(at + 8));
    if (size < 8) break;
    at += size;
  }
  return names;
}

// ---- the Chromium scene, shared by the tool's test files

const PYTHON = process.env.K4_TEST_PYTHON || '/usr/bin/python3';

export async function startTweenDouble() {
  const proc = spawn(PYTHON, [path.join(repoRoot, 'tests', 'doubles', 'tween_engine_double.py'), '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    proc.on('exit', (c) => reject(new Error('tween double ended ' + c)));
    proc.stdout.on('data', (b) => { const m = /TWEEN_DOUBLE (\d+)/.exec(String(b)); if (m) resolve(Number(m[1])); });
  });
  proc.removeAllListeners('exit');
  return {
    proc, port,
    mode: (q) => fetch(`http://127.0.0.1:${port}/_mode?${q}`).then((r) => r.text()),
    requests: () => fetch(`http://127.0.0.1:${port}/_requests`).then((r) => r.json()),
    stop() { proc.kill('SIGTERM'); },
  };
}

// Everything the scene starts is the fixture `k4`'s, stopped with it.
export async function startScene(k4) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-psd-video-'));
  k4.defer(() => rmSync(dir, { recursive: true, force: true }));
  const desktopLog = path.join(dir, 'desktop.jsonl');
  writeFileSync(path.join(dir, 'a.json'), JSON.stringify(docSpec()));
  const [host, browser, tween] = await Promise.all([k4.startHost({ link: true, env: { K4_FAKE_DESKTOP_LOG: desktopLog } }), k4.launchBrowser(), k4.double(startTweenDouble)]);
  // No request routing: every request would then pass through this process, the 8 MB frames
  // of the shell's encoder too. The page's own files carry the cookie its first load set.
  const context = await browser.newContext({ viewport: { width: 1200, height: 1000 } });
  await context.addInitScript({ content: await pageApiScript(host) });
  const page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  await page.waitForFunction(() => window.PRESETS && PRESETS.mem.ready && window.K4PsdVideo, null, { timeout: patience() });
  await page.evaluate((port) => {
    window.K4_ENGINE_PORT = port;
    window.__reports = [];
    const report = ERR.report;
    ERR.report = function (code, o) { window.__reports.push([code, o && o.message]); return report.apply(this, arguments); };
  }, tween.port);
  // The program's own plug-in over the layered document; `usePlugin(true)` puts the double in
  // its place where the document must change on every layer list (a user working meanwhile).
  const start = (double) => (double
    ? k4.plugin({ layerDoc: path.join(dir, 'a.json'), maxCommands: 100000, deadline: 900, wait: 1000, noPause: true })
    : k4.uxpPlugin({ layerDoc: path.join(dir, 'a.json') }));
  let plugin = start(false);
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });

  const s = {
    host, browser, tween, page, plugin, dir, desktopLog,
    async usePlugin(double) {
      await plugin.stop();
      plugin = s.plugin = start(double);
      await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
    },
    status: () => page.evaluate(() => { const el = document.querySelector('#dcBody [data-pv-status]'); return el ? { text: el.textContent, level: (/is-(ok|warn|err)/.exec(el.className) || [])[1] || '' } : null; }),
    reports: (code) => page.evaluate((c) => window.__reports.filter((r) => r[0] === c).map((r) => r[1]), code),
    idle: () => page.waitForFunction(() => { const b = document.querySelector('#dcBody [data-pv-act="stop"]'); return b && b.hidden; }, null, { timeout: patience() }),
    busyNow: () => page.waitForFunction(() => { const b = document.querySelector('#dcBody [data-pv-act="stop"]'); return b && !b.hidden; }, null, { timeout: patience() }),
    async openPanel() {
      await page.evaluate(() => K4PsdVideo.open());
      await page.waitForSelector('#dcBody [data-pv-root]', { timeout: patience() });
      // The strip grows from its slot first: a press while it moves can be released over something else.
      await page.waitForFunction(() => document.body.getAttribute('data-k4tw-phase') === 'open', null, { timeout: patience() });
    },
    async readDoc() {
      await page.click('#dcBody [data-twrun]');
      await s.busyNow().catch(() => {});
      await s.idle();
    },
    // Every layer's visibility in the plug-in's document.
    layerState() {
      const from = plugin.events.length;
      plugin.send('layerdump');
      return until('the layer dump', () => plugin.events.slice(from).find((e) => e.ev === 'layerDump'), 5000).then((e) => e.visible);
    },
    // A file dragged in from the file manager onto the main window, as the shell reports it.
    async shellDrop(file, where) {
      const box = await page.evaluate(() => { const r = document.querySelector('#dcBody [data-pv-drop]').getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; });
      const at = where ? where(box) : { x: (box.left + box.right) / 2, y: (box.top + box.bottom) / 2 };
      for (const type of ['over', 'drop']) {
        const res = await fetch(`${host.base}__k4/file-drag?label=main&token=${host.token}`, { method: 'POST', body: JSON.stringify({ type, paths: [file], x: at.x, y: at.y }) });
        assert.equal(res.status, 204);
      }
    },
    setTarget: (seconds) => page.evaluate((v) => { const r = document.querySelector('#dcBody [data-pv-target]'); r.value = String(v); r.dispatchEvent(new Event('input', { bubbles: true })); }, seconds),
    musicLabel: () => page.textContent('#dcBody [data-pv-music]'),
    rows: () => page.evaluate(() => Array.from(document.querySelectorAll('#dcBody [data-pv-row]'), (r) => ({
      on: !r.classList.contains('off'), stuck: r.classList.contains('stuck'), lock: !!r.querySelector('.k4pv-lock'),
      sub: (r.querySelector('.k4pv-sub') || {}).textContent || '', placeholder: (r.querySelector('input') || {}).placeholder || '',
    }))),
    desktopDir: () => path.join(host.home, 'Desktop', '修图过程视频'),
  };
  return s;
}
