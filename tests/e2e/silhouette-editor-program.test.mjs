// The silhouette editor in the real program under the test display (Xvfb with openbox): the
// gear of the preset card opens the real "editor" window; the window manager's close (Alt+F4)
// brings the page's own question and confirming it closes the window; Escape and 取消 close it too.
// Input is real X input through xdotool: at the place the main page's layout puts the preset
// card's strip (measured on the same page in Chromium, at the window's size), and at the gear
// once the steered page says it is the topmost thing at its place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fixture, programSkip as skip } from './lib/fixture.mjs';
import { steeringScript, viewableWindow, MAIN_TITLE } from './lib/steer-program.mjs';
import { testLimit } from './lib/patience.mjs';
import { until } from './lib/link-bridge.mjs';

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
    },
    gearUnder: ({ at }) => {
      const g = document.querySelector('.pu-gear'), top = document.elementFromPoint(at[0], at[1]);
      return !!(g && top && g.contains(top));
    },
    gearWhy: () => {
      const name = (n) => n ? n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + (typeof n.className === 'string' && n.className ? '.' + n.className.trim().split(/\s+/).join('.') : '') : '无';
      const g = document.querySelector('.pu-gear');
      if (!g) return '没有齿轮';
      for (let n = g; n && n.getAnimations; n = n.parentElement) {
        const moving = n.getAnimations().filter((a) => a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity);
        if (moving.length) return '还在动：' + name(n) + ' ' + moving.map((a) => a.animationName || a.transitionProperty || a.id || 'animation').join(',');
      }
      const r = g.getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0)) return '齿轮没有大小';
      return '齿轮上面是 ' + name(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)) + '，当前卡 ' + (typeof cur !== 'undefined' ? cur : '?');
    },`;
// What the editor window's page shows a user: whether it has its data and the keyboard, its
// question, and the button the keyboard is on.
const EDITOR_STEPS = `editor: () => ({
      data: !!document.querySelector('#seLibList .se-lib-row'),
      focused: document.hasFocus(),
      asking: !document.getElementById('seAsk').hidden,
      on: document.activeElement ? document.activeElement.id || document.activeElement.tagName : '',
    }),`;

const x = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', env: process.env, timeout: 10000, stdio: ['ignore', 'pipe', 'ignore'] }).trim();
// Every window of the process as the display has it (id, title, map state), for a failure's message.
function windowsOf(pid) {
  try {
    return x('xdotool', ['search', '--pid', String(pid), '.*']).split('\n').filter(Boolean).map((id) => {
      let name = '', state = '';
      try { name = x('xdotool', ['getwindowname', id]); } catch { name = '?'; }
      try { state = (/Map State: (\w+)/.exec(x('xwininfo', ['-id', id])) || [])[1] || '?'; } catch { state = '?'; }
      return `${id} ${JSON.stringify(name)} ${state}`;
    }).join('; ');
  } catch (e) { return `（列不出窗口：${e.message}）`; }
}
const moveTo = (win, [px, py]) => x('xdotool', ['mousemove', '--window', win, String(px), String(py)]);

// The shell's last word on the mouse: "-> 接管" (ours) or "-> 穿透" (through to Photoshop).
const takesMouse = (out) => {
  const last = [...out].reverse().find((l) => l.startsWith('[穿透]'));
  return !last || last.endsWith('-> 接管');
};
// While the page is stalled (a loaded machine stalls it for a second at a time) the shell lets
// the mouse through to Photoshop where the page's last word had no control of its own, and a
// click there reaches nothing of ours. Whether it did so since line `from` of the output.
const letThrough = (out, from) => out.slice(from).some((l) => l.startsWith('[穿透]') && l.endsWith('-> 穿透'));

test('the gear opens the real editor window; Alt+F4 asks the page, confirming closes it; Escape and 取消 close it', { skip, timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t, { home: 'k4-editor-', program: { steps: STEPS } });
  const { home, program: app, steer } = k4;
  const editorSteer = k4.steering();
  // The editor window's page is steered too (its workspace copy, read when the window opens).
  const editorCopy = path.join(home.env.XDG_CONFIG_HOME, 'com.lumivander.qinglan.k4', 'agent-workspace', 'ui-pure', 'silhouette-editor.html');
  writeFileSync(editorCopy, readFileSync(editorCopy, 'utf8').replace('</body>', steeringScript(await editorSteer.listening, EDITOR_STEPS) + '</body>'));
  const editorPage = () => editorSteer.ask({ do: 'editor' }, 10000);
  const proc = app.proc, out = app.lines;
  const main = await until('主窗口出现', () => viewableWindow(proc.pid, MAIN_TITLE));
  await until('预设库起来了', () => out.find((l) => /^\[ui\] \[预设\] \d+ 个素材/.test(l)), 60000);
  // A press as a user makes it: the pointer goes there, and the click comes once the shell
  // has the mouse there (over a bare part of the window it lets the mouse through, and takes
  // it back once the page sees the pointer over its own controls).
  const press = async (at) => {
    moveTo(main, at);
    await until('鼠标停在界面上，外壳接管', () => takesMouse(out), 20000);
    x('xdotool', ['click', '1']);
  };
  // One press of the strip brings the preset card to the front, unless it is there already;
  // its gear is pressed once the page has it uncovered and still.
  const openEditor = async () => {
    x('xdotool', ['windowactivate', '--sync', main]);
    let gear = await steer.ask({ do: 'gear' });
    if (!gear) {
      const from = out.length;
      await press(PRESET_STRIP);
      // Seen hanging once on two loaded cores with nothing said: the program's own lines since
      // the press (a click let through, the card's route) tell why.
      gear = await until('预设卡到了最前，齿轮露出来', () => steer.ask({ do: 'gear' }), 20000)
        .catch(async (e) => {
          const why = await steer.ask({ do: 'gearWhy' }).catch((err) => err.message);
          throw new Error(e.message + (letThrough(out, from) ? '（点击被放过去了）' : '') + '（' + why + '）\n' + out.slice(from).slice(-60).join('\n'));
        });
    }
    // One press, as a user makes it once the shell has the mouse there, on the gear where it is
    // then: the card's content can change without an animation after the gear was found still
    // (the K3 preset scan ends late) and move it, and a press where it had been met the card's
    // edge (seen once, the run then waiting for a window that never came). The pointer follows
    // the gear until it is on it; only then is the one click made. A press the shell still let
    // through to Photoshop (the page stalled between the take and the click) would reach
    // nothing of ours; the failure says whether that happened.
    let from;
    for (;;) {
      from = out.length;
      moveTo(main, gear);
      await until('鼠标停在界面上，外壳接管', () => takesMouse(out), 20000);
      if (await steer.ask({ do: 'gearUnder', at: gear })) break;
      gear = await until('齿轮又停稳、露出来', () => steer.ask({ do: 'gear' }), 20000);
    }
    x('xdotool', ['click', '1']);
    return until('编辑窗口出现', () => viewableWindow(proc.pid, '剪影素材编辑器'), 30000)
      .catch((e) => {
        throw new Error(e.message + (letThrough(out, from) ? '（点击被放过去了）' : '') + '\n窗口：' + windowsOf(proc.pid) + '\n' + out.slice(from).slice(-60).join('\n'));
      });
  };
  // The editor window has its data and the keyboard: what a user sees before pressing a key.
  const ready = async (editor) => {
    await until('编辑窗口拿到数据', async () => (await editorPage()).data, 30000);
    x('xdotool', ['windowactivate', '--sync', editor]);
    await until('编辑窗口有键盘焦点', async () => (await editorPage()).focused, 15000);
  };

  let editor = await openEditor();
  await ready(editor);
  const beforeKey = out.length;
  const active = x('xdotool', ['getactivewindow']);
  x('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
  // The page's question comes with the keyboard on its confirm button.
  const asked = await until('Alt+F4 之后编辑窗口问一句', async () => {
    if (!viewableWindow(proc.pid, '剪影素材编辑器')) {
      const now = windowsOf(proc.pid);
      await new Promise((r) => setTimeout(r, 2000));
      return { closed: true, windows: now, later: windowsOf(proc.pid), page: await editorPage().catch((e) => e.message) };
    }
    const p = await editorPage();
    return p.asking && p.on === 'seAskYes' && p;
  }, 15000).catch(async (e) => {
    // What the editor page shows when its question never came with the keyboard on it, which
    // window the window manager had active at the key, whether the window manager was started
    // again during the run, and whether a second Alt+F4 brings the question (a key the window
    // manager lost) or not (a close request that never reaches the page). The test fails
    // either way.
    const page = await editorPage().catch((err) => err.message);
    // Whether the program's main loop still answers (the window manager's close and the
    // page's question both go through it; the page itself runs in a process of its own and
    // answers the steps either way): a command of the main thread, from the editor page.
    const mainLoop = await editorSteer.ask({ do: 'invoke', command: 'overlay_ready', args: { label: 'editor' } }, 10000)
      .then(() => '在响应', (err) => '十秒没有回答（' + err.message + '）');
    const restarts = (() => { try { return readFileSync(process.env.K4_WM_RESTART_LOG, 'utf8').trim() || '无'; } catch { return '（读不到）'; } })();
    x('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
    const again = await new Promise((r) => setTimeout(r, 10000)).then(() => editorPage()).catch((err) => err.message);
    throw new Error(e.message + `\n按键时活动窗口 ${active}，编辑窗口 ${editor}，主窗口 ${main}；窗口管理器重启：${restarts}；程序主线程${mainLoop}`
      + `\n编辑页：${JSON.stringify(page)}\n再按一次 Alt+F4，十秒后编辑页：${JSON.stringify(again)}\n窗口：${windowsOf(proc.pid)}\n` + out.slice(beforeKey).slice(-60).join('\n'));
  });
  assert.ok(!asked.closed, 'the window closed without asking the page'
    + (active !== editor ? `（按键时活动窗口是 ${active}，编辑窗口是 ${editor}，主窗口是 ${main}）` : '')
    + (proc.exitCode !== null || proc.signalCode !== null ? `（程序已退出：${proc.exitCode ?? proc.signalCode}）` : '')
    + `\n窗口：${asked.windows}\n两秒后：${asked.later}\n编辑页：${JSON.stringify(asked.page)}`
    + '\n' + out.slice(beforeKey).slice(-60).join('\n'));
  x('xdotool', ['key', '--clearmodifiers', 'Return']);
  await until('确认后编辑窗口关掉', () => !viewableWindow(proc.pid, '剪影素材编辑器'), 15000);

  editor = await openEditor();
  await ready(editor);
  x('xdotool', ['key', '--clearmodifiers', 'Escape']);
  await until('Escape 关掉编辑窗口', () => !viewableWindow(proc.pid, '剪影素材编辑器'), 15000);

  // "取消" reached by the keyboard: from the end of the page, back over "保存" and "保存并整套导出".
  editor = await openEditor();
  await ready(editor);
  for (let i = 0; i < 3; i++) x('xdotool', ['key', '--clearmodifiers', 'shift+Tab']);
  await until('焦点到了「取消」', async () => (await editorPage()).on === 'seCancel', 15000);
  x('xdotool', ['key', '--clearmodifiers', 'Return']);
  await until('「取消」关掉编辑窗口', () => !viewableWindow(proc.pid, '剪影素材编辑器'), 15000);
  assert.ok(!out.some((l) => l.includes('[编辑器]')), out.filter((l) => l.includes('[编辑器]')).join('\n'));
});
