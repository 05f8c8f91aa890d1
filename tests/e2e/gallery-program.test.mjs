// The gallery's part in the real program under the test display (Xvfb, openbox, xcompmgr): the
// click-through shape is the window manager's own input shape there, so a shown modal must take
// the mouse everywhere on it, headers included, and the keyboard once the user has clicked it.
// The assistant's full-text window is opened from the agent dock with a real click and closed
// three ways a user would: its 「关闭」, Escape, and a click on the dimmed window around it.
// A screenshot of it is kept beside the gallery.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from './lib/page-host.mjs';
import { fixture, programSkip } from './lib/fixture.mjs';
import { viewableWindow, MAIN_TITLE } from './lib/steer-program.mjs';
import { until } from './lib/link-bridge.mjs';
import { testLimit } from './lib/patience.mjs';

// Where an element is and whether a click there reaches it: its centre when it is the topmost
// thing there, else null.
const STEPS = `at: ({ selector }) => {
      const n = document.querySelector(selector);
      if (!n) return null;
      for (let a = n; a && a.getAnimations; a = a.parentElement) {
        if (a.getAnimations().some((m) => m.playState === 'running' && m.effect && m.effect.getComputedTiming().endTime !== Infinity)) return null;
      }
      const r = n.getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0)) return null;
      const x = r.left + r.width / 2, y = r.top + r.height / 2, top = document.elementFromPoint(x, y);
      return top && (n === top || n.contains(top)) ? [Math.round(x), Math.round(y)] : null;
    },
    open: () => !!document.querySelector('.assistant-workbench-overlay'),`;

const x = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', env: process.env, timeout: 10000, stdio: ['ignore', 'pipe', 'ignore'] }).trim();

test('the assistant\'s full-text window takes the mouse on its header and the keys once clicked, and closes by 关闭, Escape and a click beside it', { skip: programSkip, timeout: testLimit() }, async (t) => {
  const { program: app, steer } = await fixture(t, { home: 'k4-gallery-program-', program: { steps: STEPS } });
  const win = await until('主窗口出现', () => viewableWindow(app.proc.pid, MAIN_TITLE), 30000);
  // As a user does: the pointer comes to rest on the element, then presses. Coming from a
  // click-through part of the window, the page takes the mouse back once it sees the pointer
  // over its interface (the shell logs each change as "[穿透] ... -> 接管" or "-> 穿透").
  const takesMouse = () => { const last = [...app.lines].reverse().find((l) => l.startsWith('[穿透]')); return !last || last.endsWith('-> 接管'); };
  const click = async ([px, py]) => {
    x('xdotool', ['mousemove', '--window', win, String(px), String(py)]);
    await until('指针停在界面上，窗口接管鼠标', takesMouse, 10000);
    x('xdotool', ['click', '1']);
  };
  const at = (selector, what) => until(what, () => steer.ask({ do: 'at', selector }), 20000);
  const isOpen = () => steer.ask({ do: 'open' });
  const openFromDock = async () => {
    await click(await at('.k4-dock-open', '悬浮框的 ↗ 露出来'));
    await until('点 ↗ 打开修图助手全文', isOpen, 15000);
  };

  await openFromDock();
  const shots = path.join(buildDir, 'test-output', 'gallery');
  mkdirSync(shots, { recursive: true });
  x('import', ['-window', 'root', path.join(shots, '真程序-修图助手全文.png')]);
  // The header lies outside every card: a click there fell through to the desktop.
  await click(await at('.assistant-workbench-head [data-overlay-close]', '「关闭」露出来'));
  await until('点「关闭」关掉全文窗口（点没落到窗口上就关不掉）', async () => !(await isOpen()), 10000);

  // The user clicked the window to open it; the keys are the window's from then on.
  await openFromDock();
  x('xdotool', ['key', '--clearmodifiers', 'Escape']);
  await until('Escape 关掉全文窗口（窗口没拿到键盘就关不掉）', async () => !(await isOpen()), 10000);

  await openFromDock();
  await click([20, 1080]);
  await until('点旁边变暗的地方关掉全文窗口', async () => !(await isOpen()), 10000);
});
