// The real program's main window is transparent (rounded corners, soft shadows over whatever is
// behind it). Its half-transparent edge pixels must come out the same however often the page
// repaints them: a paint that blends over the window's old contents instead of replacing them
// makes them a little more opaque every time, and on a desktop the corners and shadows darken
// with every change of the page. Read from the screen under the test display's compositor, as a
// desktop shows them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fixture, programSkip } from './lib/fixture.mjs';
import { viewableWindow, MAIN_TITLE } from './lib/steer-program.mjs';
import { until } from './lib/link-bridge.mjs';
import { testLimit } from './lib/patience.mjs';

// A layer over the whole page that draws nothing but makes the engine repaint everything under
// it (its fully transparent background changes), with a small opaque marker in the middle whose
// colour says which repaint the window shows. Each repaint is a pair of changes that ends where
// it began, so that every step leaves the same page behind.
const STEPS = `quiet: () => !document.getAnimations().some((a) => a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity),
    repaint: ({ n, marker }) => {
      let layer = document.getElementById('k4-repaint-layer');
      if (!layer) {
        layer = document.createElement('div');
        layer.id = 'k4-repaint-layer';
        layer.style.cssText = 'position:fixed;inset:0;pointer-events:none;z-index:2147483647;background:rgba(0,0,0,0)';
        const dot = document.createElement('div');
        dot.style.cssText = 'position:absolute;left:50%;top:50%;width:8px;height:8px';
        layer.appendChild(dot);
        document.body.appendChild(layer);
      }
      return (async () => {
        for (let i = 0; i < 2 * n; i++) {
          layer.style.backgroundColor = i % 2 ? 'rgba(0,0,0,0)' : 'rgba(0,0,1,0)';
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        }
        layer.firstChild.style.backgroundColor = marker;
        return true;
      })();
    },`;

const x = (cmd, args, encoding = 'utf8') => execFileSync(cmd, args, { encoding, env: process.env, timeout: 10000, maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'ignore'] });

// The main window's part of the screen as the compositor shows it over the test display's grey
// root (the window's own picture cannot be read with its alpha here). Pixels are 0xRRGGBB.
function readWindow(id) {
  const info = x('xwininfo', ['-id', id]);
  const num = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]);
  const [width, height] = [num('Width'), num('Height')];
  const crop = `${width}x${height}+${num('Absolute upper-left X')}+${num('Absolute upper-left Y')}`;
  const data = x('import', ['-silent', '-window', 'root', '-crop', crop, '+repage', '-depth', '8', 'rgb:-'], 'buffer');
  assert.equal(data.length, width * height * 3, 'the window could not be read whole');
  const at = (px, py) => {
    const i = (py * width + px) * 3;
    return (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
  };
  return { width, height, at };
}

// The window's shadows: over the grey root a black shadow of any strength shows as a neutral
// grey darker than the root, a colour the page's own (blue-black) surfaces and text never take.
function isShadow(v) {
  const [r, g, b] = [v >> 16, (v >> 8) & 255, v & 255];
  return Math.max(r, g, b) - Math.min(r, g, b) <= 3 && r > 16 && r < 127;
}

const hex = (v) => '#' + v.toString(16).padStart(6, '0');

test('the main window\'s shadows around its rounded corners stay the same over many repaints', { skip: programSkip, timeout: testLimit() }, async (t) => {
  const { program: app, steer } = await fixture(t, { home: 'k4-transparent-repaint-', program: { steps: STEPS } });
  const win = await until('主窗口出现', () => viewableWindow(app.proc.pid, MAIN_TITLE), 30000);
  // The shadows around the main card's rounded top: the rest of the window holds the error
  // stack and the dock, whose cards the page's start-up checks add on their own time.
  const shadows = (img) => {
    const out = new Map();
    for (let py = 0; py < Math.floor(img.height / 3); py++)
      for (let px = 0; px < img.width; px++) {
        const v = img.at(px, py);
        if (isShadow(v)) out.set(py * img.width + px, v);
      }
    return out;
  };
  const same = (a, b) => a.size === b.size && [...a].every(([k, v]) => b.get(k) === v);
  // The window after a step of repaints: its marker shows (repaints reach the window in the
  // order they were asked, so the ones before it are in too), nothing on the page is moving
  // (an error card sliding in at start-up) and two reads in a row agree.
  const settledAfter = async (n, rgb) => {
    await steer.ask({ do: 'repaint', n, marker: `rgb(${rgb >> 16},${(rgb >> 8) & 255},${rgb & 255})` });
    let last = null;
    return until('重画到了窗口上，画面不再变化', async () => {
      const img = readWindow(win);
      if (img.at(img.width >> 1, img.height >> 1) !== rgb) return null;
      if (!(await steer.ask({ do: 'quiet' }))) { last = null; return null; }
      const now = shadows(img);
      const done = last && same(now, last);
      last = now;
      return done ? { img, now } : null;
    }, 30000);
  };

  const { now: before } = await settledAfter(1, 0x102030);
  assert.ok(before.size > 100, `the main window shows only ${before.size} shadow pixels: no shadows to check`);
  await settledAfter(6, 0x302010);
  const { img } = await settledAfter(6, 0x102030);
  const changed = [];
  for (const [k, v] of before) {
    const now = img.at(k % img.width, Math.floor(k / img.width));
    if (now !== v) changed.push(`(${k % img.width},${Math.floor(k / img.width)}) ${hex(v)} -> ${hex(now)}`);
  }
  assert.deepEqual(changed.slice(0, 12), [], `${changed.length} of ${before.size} shadow pixels changed after 24 repaints of the page: the window's corners and shadows darken with every change of the page`);
});
