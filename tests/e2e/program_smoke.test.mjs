// The real program under the test display (Xvfb with openbox and xcompmgr): the main window
// as configured with the setup window of a first start over it, the page's boot reported
// through a command, a screenshot kept in build/test-output/, a second start handed over, and
// the orderly exit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir, seedAcceptedUser } from './lib/page-host.mjs';
import { fixture } from './lib/fixture.mjs';
import { testLimit } from './lib/patience.mjs';
import { until } from './lib/link-bridge.mjs';
import { viewableWindow, MAIN_TITLE } from './lib/steer-program.mjs';

const outDir = path.join(buildDir, 'test-output');
const noDisplay = !process.env.DISPLAY ? 'no display' : false;

function x(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', env: process.env, timeout: 10000, stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

function mainWindowOf(pid) {
  return viewableWindow(pid, MAIN_TITLE);
}

// The whole screen once the main window's page has painted: until then its part of the screen
// shows only the few colours of the empty root behind the transparent window.
async function screenshotPainted(win, file) {
  const info = x('xwininfo', ['-id', win]);
  const num = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]);
  const crop = `${num('Width')}x${num('Height')}+${num('Absolute upper-left X')}+${num('Absolute upper-left Y')}`;
  await until('主窗口的页面画出来', () => {
    x('import', ['-window', 'root', file]);
    return Number(x('convert', [file, '-crop', crop, '+repage', '-format', '%k', 'info:'])) > 64;
  });
}

// Where the window stands in the window manager's stacking order, bottom first (-1: absent).
function stackIndex(id) {
  const m = /# (.*)$/.exec(x('xprop', ['-root', '_NET_CLIENT_LIST_STACKING']));
  const ids = m ? m[1].split(',').map((v) => Number.parseInt(v.trim(), 16)) : [];
  return ids.indexOf(Number.parseInt(id, 10));
}

// run-tests starts the window manager again when it crashes, and counts each start in this file.
function wmRestartCount() {
  const file = process.env.K4_WM_RESTART_LOG;
  return file && existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).length : 0;
}

function activeWindow() {
  const m = /window id # (0x[0-9a-f]+)/.exec(x('xprop', ['-root', '_NET_ACTIVE_WINDOW']));
  return m ? Number.parseInt(m[1], 16) : 0;
}

test('the real program opens its main window as configured and its page reports its boot', { skip: noDisplay, timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t, { home: 'k4-smoke-' });
  const { home } = k4;
  // A window that has the focus before the program starts, as Photoshop would.
  k4.child(spawn('display', ['-title', 'k4-focus-holder', '-geometry', '160x90+0+0', 'xc:gray'], { stdio: 'ignore' }));
  const holderWin = await until('焦点窗口出现', () => {
    try { return x('xdotool', ['search', '--name', '^k4-focus-holder$']).split('\n')[0] || null; } catch { return null; }
  });
  x('xdotool', ['windowactivate', '--sync', holderWin]);
  await until('焦点窗口拿到焦点', () => activeWindow() === Number.parseInt(holderWin, 10), 5000);
  const wmRestarts = wmRestartCount();
  const app = k4.startProgram({ home });
  const win = await until('主窗口出现', () => mainWindowOf(app.proc.pid));
  await until('页面通过 debug_log 报告启动', () => app.out.find((l) => l.startsWith('[ui] ')));

  const info = x('xwininfo', ['-id', win]);
  const num = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]);
  assert.equal(num('Width'), 1360);
  assert.equal(num('Height'), 1100);
  assert.equal(num('Depth'), 32, 'the window has no alpha channel');
  const root = x('xwininfo', ['-root']);
  const rootW = Number(/Width:\s+(\d+)/.exec(root)[1]);
  const rootH = Number(/Height:\s+(\d+)/.exec(root)[1]);
  assert.ok(Math.abs(num('Absolute upper-left X') - (rootW - 1360) / 2) <= 1, 'not centred horizontally');
  assert.ok(Math.abs(num('Absolute upper-left Y') - (rootH - 1100) / 2) <= 1, 'not centred vertically');

  // Another program is in front, so the main window is not kept on top and waits just below
  // it (the window manager has to survive being asked to place it there).
  const aboveOf = (id) => /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE/.test(x('xprop', ['-id', id, '_NET_WM_STATE']));
  const above = () => aboveOf(win);
  await until('主窗口不再置顶，排在前台窗口后面', () => !above() && stackIndex(win) < stackIndex(holderWin), 10000);

  // A first start: the setup window covers the main window's monitor, above it.
  const setupWin = await until('开始设置窗口出现', () => viewableWindow(app.proc.pid, '开始设置'), 20000);
  const sInfo = x('xwininfo', ['-id', setupWin]);
  const sNum = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(sInfo)[1]);
  assert.deepEqual([sNum('Absolute upper-left X'), sNum('Absolute upper-left Y'), sNum('Width'), sNum('Height')], [0, 0, rootW, rootH],
    'the setup window does not cover the monitor');
  await until('开始设置窗口在主窗口上面', () => stackIndex(setupWin) > stackIndex(win), 10000);
  const props = x('xprop', ['-id', win]);
  assert.match(props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0/, 'the window has decorations');
  assert.match(props, /WM_NAME\(\w+\) = "柳青禾的晴岚画匣"/);
  assert.notEqual(activeWindow(), Number.parseInt(win, 10), 'the main window took the focus when it opened');
  assert.ok(existsSync(path.join(home.env.XDG_DATA_HOME, '晴岚画匣', 'crash', 'running.txt')));

  mkdirSync(outDir, { recursive: true });
  await screenshotPainted(win, path.join(outDir, 'main-window.png'));

  // A second start hands over to this one and ends with 0; the main window comes forward.
  const second = k4.startProgram({ home });
  assert.deepEqual(await second.exited, { code: 0, signal: null });
  await until('第二次启动把主窗口带到前面', () => activeWindow() === Number.parseInt(win, 10), 10000);
  // While the setup window stands, it is the one kept on top, never the locked main window.
  await until('开始设置窗口在前台时置顶', () => aboveOf(setupWin), 10000);
  assert.equal(above(), false, 'the main window was kept on top over the setup window');
  assert.equal(wmRestartCount(), wmRestarts, 'the window manager went down on the way');

  app.proc.kill('SIGTERM');
  const end = await app.exited;
  assert.deepEqual(end, { code: 0, signal: null }, app.err.join('\n'));
  assert.ok(!existsSync(path.join(home.env.XDG_DATA_HOME, '晴岚画匣', 'crash', 'running.txt')), 'the exit left the running marker');
});

test('without D-Bus and a tray the program runs, and closing the main window ends it', { skip: noDisplay, timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t, { home: 'k4-notray-' });
  const { home } = k4;
  // A user whose setup is done: on a first start the setup window comes up a few seconds after
  // the page's boot, and with it open, closing the main window rightly leaves the program
  // running (the last window is not closed yet). On a loaded machine it came up before the Alt+F4.
  seedAcceptedUser(home);
  const env = { ...home.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const wmRestarts = wmRestartCount();
  const app = k4.startProgram({ env });
  const win = await until('主窗口出现', () => mainWindowOf(app.proc.pid));
  await until('页面报告启动', () => app.out.find((l) => l.startsWith('[ui] ')));
  assert.ok(app.err.some((l) => l.startsWith('[日程] 托盘创建失败，关闭窗口将正常退出: ')), app.err.join('\n'));
  // Close it as the user would: the window manager asks the window to close.
  x('xdotool', ['windowactivate', '--sync', win]);
  x('xdotool', ['key', '--clearmodifiers', 'alt+F4']);
  const end = await until('关掉主窗口后程序退出', () => app.ended);
  assert.deepEqual(end, { code: 0, signal: null });
  assert.ok(!existsSync(path.join(env.XDG_DATA_HOME, '晴岚画匣', 'crash', 'running.txt')));
  assert.equal(wmRestartCount(), wmRestarts, 'the window manager went down on the way');
});

test('another instance answering on the bridge port: the notice shows, and dismissing it ends with 0', { skip: noDisplay, timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t);
  // A stand-in for the running instance's bridge: its "/k5/status" answer carries the marker.
  // It runs as its own process, so the synchronous window queries below never hold up its answer.
  const reply = 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{"ok":true,"bridgeVersion":"8.0.0-link-validation"}';
  const server = k4.child(spawn(process.execPath, ['-e', `
    const srv = require('net').createServer((sock) => sock.once('data', () => sock.end(${JSON.stringify(reply)})));
    srv.once('error', () => { console.log('busy'); process.exit(0); });
    srv.listen(37889, '127.0.0.1', () => console.log('listening'));
    process.stdin.on('end', () => process.exit(0)); process.stdin.resume();`], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const listening = await new Promise((resolve) => {
    server.stdout.once('data', (c) => resolve(c.toString().startsWith('listening')));
    server.once('exit', () => resolve(false));
  });
  if (!listening) {
    test.skip?.('port 37889 is in use on this machine');
    return;
  }
  const app = k4.startProgram({ home: k4.tempHome('k4-second-') });
  const dialog = await until('“已经开着一个了”提示出现', () => viewableWindow(app.proc.pid, '已经开着一个了'));
  assert.equal(mainWindowOf(app.proc.pid), null, 'the main window is shown next to the notice');
  // The notice takes the focus when it maps; its one button is the default.
  // Return goes to the window with the keyboard: it is pressed once the notice has it.
  await until('提示拿到焦点', () => activeWindow() === Number.parseInt(dialog, 10), 10000);
  x('xdotool', ['key', '--clearmodifiers', 'Return']);
  const end = await until('按回车后第二个实例退出', () => app.ended);
  assert.deepEqual(end, { code: 0, signal: null });
  assert.ok(!app.out.some((l) => l.startsWith('[link] K4 链路桥运行在')), 'the second instance started its own bridge');
});

test('a start under a second home beside a running one: SIGTERM ends it while its notice is up', { skip: noDisplay, timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t);
  const first = k4.tempHome('k4-first-');
  const second = k4.tempHome('k4-beside-');
  const wmRestarts = wmRestartCount();
  const running = k4.startProgram({ home: first });
  let beside = null;
  await until('第一个实例的链路桥在监听', () => running.out.some((l) => l.startsWith('[link] K4 链路桥运行在')) || running.proc.exitCode !== null);
  assert.equal(running.proc.exitCode, null, `the first instance ended: ${running.err.join('\n')}`);
  beside = k4.startProgram({ home: second });
  await until('“已经开着一个了”提示出现', () => viewableWindow(beside.proc.pid, '已经开着一个了'));
  beside.proc.kill('SIGTERM');
  // A program that waits for the click never ends: the wait fails under its name at the file's limit.
  const end = await until('SIGTERM 后第二个实例退出', () => beside.ended);
  assert.deepEqual(end, { code: 0, signal: null }, beside.err.join('\n'));
  assert.ok(!existsSync(path.join(second.env.XDG_DATA_HOME, '晴岚画匣', 'crash', 'running.txt')), 'the exit left the running marker');
  assert.equal(running.proc.exitCode, null, 'the running instance ended with the second');
  assert.equal(wmRestartCount(), wmRestarts, 'the window manager went down on the way');

  running.proc.kill('SIGTERM');
  assert.deepEqual(await running.exited, { code: 0, signal: null }, running.err.join('\n'));
});
