// The silhouette editor in the real program under the test display (Xvfb with openbox): the
// gear of the preset card opens the real "editor" window; the window manager's close (Alt+F4)
// brings the page's own question and confirming it closes the window; Escape and 取消 close it too.
// Input is real X input through xdotool: at the place the main page's layout puts the preset
// card's strip (measured on the same page in Chromium, at the window's size), and at the gear
// once the steered page says it is the topmost thing at its place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir, tempHome } from './lib/page-host.mjs';
import { startSteered, startSteering } from './lib/steer-program.mjs';

const exe = path.join(buildDir, 'lumivander-k4');
const skip = !process.env.DISPLAY ? 'no display' : !existsSync(exe) ? 'lumivander-k4 is not built' : false;
const PRESET_STRIP = [210, 480];
// Where the preset card's gear is, once nothing lies over it and its card has stopped moving:
// the card is on top from the start of its move to the front, and a press at where the gear
// was a moment before meets the bare edge of the stack, which brings the next card forward.
const STEPS = `gear: () => {
      const g = document.querySelector('.pu-gear');
      if (!g) return null;
      for (let n = g; n && n.getAnimations; n = n.parentElement) {
        if (n.getAnimations().some((a) => a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity)) return null;
      }
      const r = g.getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0)) return null;
      const x = r.left + r.width / 2, y = r.top + r.height / 2, top = document.elementFromPoint(x, y);
      return top && g.contains(top) ? [Math.round(x), Math.round(y)] : null;
    },`;

const x = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', env: process.env, timeout: 10000, stdio: ['ignore', 'pipe', 'ignore'] }).trim();
async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`等了 ${ms} ms：${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
function viewableWindow(pid, title) {
  try {
    for (const id of x('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '.*']).split('\n').filter(Boolean)) {
      if (x('xdotool', ['getwindowname', id]) !== title) continue;
      if (/Map State: IsViewable/.test(x('xwininfo', ['-id', id]))) return id;
    }
  } catch { /* not there yet */ }
  return null;
}
const clickIn = (win, [px, py]) => x('xdotool', ['mousemove', '--window', win, String(px), String(py), 'click', '1']);

// The shell's last word on the mouse: "-> 接管" (ours) or "-> 穿透" (through to Photoshop).
const takesMouse = (out) => {
  const last = [...out].reverse().find((l) => l.startsWith('[穿透]'));
  return !last || last.endsWith('-> 接管');
};

// Every wait inside has a limit and a message of its own. The whole test's limit leaves them room
// on a loaded 2-core machine (the test once ran past 180 s there), so a slow step is named by its
// own wait, not by the runner's time-out.
test('the gear opens the real editor window; Alt+F4 asks the page, confirming closes it; Escape and 取消 close it', { skip, timeout: 360000 }, async () => {
  const home = tempHome('k4-editor-');
  const steer = startSteering();
  let app = null;
  try {
    app = await startSteered(home, steer, { steps: STEPS });
    const proc = app.proc, out = app.lines;
    const main = await until('主窗口出现', () => viewableWindow(proc.pid, '柳青禾的晴岚画匣'));
    await until('预设库起来了', () => out.find((l) => /^\[ui\] \[预设\] \d+ 个素材/.test(l)), 60000);
    // The strip brings the preset card to the front; its gear is pressed once the page has it
    // uncovered and still. A press that reached no editor (the window's input shape can lag
    // behind the page on a busy machine, and the click then falls through) is pressed again;
    // a press of the strip that brought no gear is pressed again at once.
    const openEditor = async () => {
      x('xdotool', ['windowactivate', '--sync', main]);
      let misses = 0;
      for (let strip = 0; ; ) {
        // After a missed press the card may still be settling where it was: looked for a while
        // before the strip is pressed again, which would bring the next card forward.
        let gear = misses === 0 ? await steer.ask({ do: 'gear' }) : await until('齿轮露出来', () => steer.ask({ do: 'gear' }), 5000).catch(() => null);
        if (!gear) {
          if (strip++ >= 6) throw new Error('按了 6 次预设卡的条，齿轮都没露出来\n' + out.slice(-40).join('\n'));
          await until('鼠标还给界面', () => takesMouse(out), 20000).catch(() => {});
          clickIn(main, PRESET_STRIP);
          gear = await until('齿轮露出来', () => steer.ask({ do: 'gear' }), 20000).catch(() => null);
          if (!gear) continue;
        }
        // While the shell judges the page stuck (a loaded machine stalls it for a second at a
        // time) it lets the mouse through to Photoshop, and a click there reaches nothing of
        // ours: the press waits until the shell has taken the mouse back.
        await until('鼠标还给界面', () => takesMouse(out), 20000).catch(() => {});
        clickIn(main, gear);
        try {
          return await until('编辑窗口出现', () => viewableWindow(proc.pid, '剪影素材编辑器'), 30000);
        } catch (e) {
          if (++misses >= 3) throw new Error(e.message + '\n' + out.slice(-40).join('\n'));
        }
      }
    };
    let editor = await openEditor();
    // The page has its data before a close can be asked for.
    await new Promise((r) => setTimeout(r, 1500));
    // The page's question has the focus on its confirm button. On a loaded machine the close
    // can reach a window manager still catching up, or the question can come after the Return:
    // either way nothing closes, and the user asks again.
    for (let tries = 0; ; tries++) {
      x('xdotool', ['windowactivate', '--sync', editor]);
      x('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
      await new Promise((r) => setTimeout(r, 1500));
      assert.ok(viewableWindow(proc.pid, '剪影素材编辑器'), 'the window closed without asking the page');
      x('xdotool', ['key', '--clearmodifiers', 'Return']);
      try {
        await until('确认后编辑窗口关掉', () => !viewableWindow(proc.pid, '剪影素材编辑器'), 6000);
        break;
      } catch (e) { if (tries >= 2) throw e; }
    }

    editor = await openEditor();
    await new Promise((r) => setTimeout(r, 1500));
    x('xdotool', ['windowactivate', '--sync', editor]);
    x('xdotool', ['key', '--clearmodifiers', 'Escape']);
    await until('Escape 关掉编辑窗口', () => !viewableWindow(proc.pid, '剪影素材编辑器'), 15000);

    // "取消" reached by the keyboard: from the end of the page, back over "保存" and "保存并整套导出".
    editor = await openEditor();
    await new Promise((r) => setTimeout(r, 1500));
    x('xdotool', ['windowactivate', '--sync', editor]);
    for (let i = 0; i < 3; i++) x('xdotool', ['key', '--clearmodifiers', 'shift+Tab']);
    x('xdotool', ['key', '--clearmodifiers', 'Return']);
    await until('「取消」关掉编辑窗口', () => !viewableWindow(proc.pid, '剪影素材编辑器'), 15000);
    assert.ok(!out.some((l) => l.includes('[编辑器]')), out.filter((l) => l.includes('[编辑器]')).join('\n'));
  } finally {
    if (app && app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 1000));
    if (app && app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill('SIGKILL');
    steer.close();
    home.remove();
  }
});
