// The silhouette editor in the real program under the test display (Xvfb with openbox): the
// gear of the preset card opens the real "editor" window; the window manager's close (Alt+F4)
// brings the page's own question and confirming it closes the window; Escape and 取消 close it too.
// Input is real X input through xdotool at the places the main page's layout puts the preset
// card's strip and its gear (measured on the same page in Chromium, at the window's size).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir, tempHome, seedAcceptedUser } from './lib/page-host.mjs';

const exe = path.join(buildDir, 'lumivander-k4');
const skip = !process.env.DISPLAY ? 'no display' : !existsSync(exe) ? 'lumivander-k4 is not built' : false;
const PRESET_STRIP = [210, 480];
const GEAR = [337, 439];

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

test('the gear opens the real editor window; Alt+F4 asks the page, confirming closes it; Escape and 取消 close it', { skip, timeout: 180000 }, async () => {
  const home = tempHome('k4-editor-');
  seedAcceptedUser(home);
  const proc = spawn(exe, [], { env: home.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = [];
  proc.stdout.on('data', (c) => out.push(...c.toString('utf8').split('\n').filter(Boolean)));
  proc.stderr.on('data', (c) => out.push(...c.toString('utf8').split('\n').filter(Boolean)));
  try {
    const main = await until('主窗口出现', () => viewableWindow(proc.pid, '柳青禾的晴岚画匣'));
    await until('预设库起来了', () => out.find((l) => /^\[ui\] \[预设\] \d+ 个素材/.test(l)), 60000);
    // The preset card's strip brings it to the front (once: it stays there); a press on the
    // gear that came while the card still moved is pressed again, as a person would.
    // A click on a busy machine can come before the window's input shape takes the card in
    // (it then falls through to the desktop), so a strip click is given again with the gear.
    const openEditor = async (bringCard) => {
      x('xdotool', ['windowactivate', '--sync', main]);
      for (let press = 0; ; press++) {
        if (bringCard) { clickIn(main, PRESET_STRIP); await new Promise((r) => setTimeout(r, 2500)); }
        clickIn(main, GEAR);
        try {
          return await until('编辑窗口出现', () => viewableWindow(proc.pid, '剪影素材编辑器'), 20000);
        } catch (e) { if (press >= 2) throw new Error(e.message + '\n' + out.slice(-40).join('\n')); }
      }
    };
    let editor = await openEditor(true);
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

    editor = await openEditor(false);
    await new Promise((r) => setTimeout(r, 1500));
    x('xdotool', ['windowactivate', '--sync', editor]);
    x('xdotool', ['key', '--clearmodifiers', 'Escape']);
    await until('Escape 关掉编辑窗口', () => !viewableWindow(proc.pid, '剪影素材编辑器'), 15000);

    // "取消" reached by the keyboard: from the end of the page, back over "保存" and "保存并整套导出".
    editor = await openEditor(false);
    await new Promise((r) => setTimeout(r, 1500));
    x('xdotool', ['windowactivate', '--sync', editor]);
    for (let i = 0; i < 3; i++) x('xdotool', ['key', '--clearmodifiers', 'shift+Tab']);
    x('xdotool', ['key', '--clearmodifiers', 'Return']);
    await until('「取消」关掉编辑窗口', () => !viewableWindow(proc.pid, '剪影素材编辑器'), 15000);
    assert.ok(!out.some((l) => l.includes('[编辑器]')), out.filter((l) => l.includes('[编辑器]')).join('\n'));
  } finally {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 1000));
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    home.remove();
  }
});
