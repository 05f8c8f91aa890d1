import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, fakeShell, tick, until } from './lib/page.mjs';
import { closeAllPages } from './lib/page.mjs';
afterEach(closeAllPages);

const plain = (o) => JSON.parse(JSON.stringify(o));

function page({ handlers = {}, noInvoke = false, before } = {}) {
  let shell;
  const p = makePage({
    before: (w) => {
      shell = fakeShell(w, { handlers });
      if (noInvoke) { delete shell.api.invoke; delete shell.api.listen; }
      w.__K4__ = shell.api;
      if (before) before(w);
    },
    scripts: ['frame/ai-client.js', 'frame/bridge-adapter.js'],
  });
  return { ...p, shell, uiwin: p.window.uiwin };
}

// Method, its arguments, and the command with exactly the keys the back end decodes.
const SENDS = [
  ['cache.writeMeta', ['p', 'r', null], 'cache_write_meta', { project: 'p', runId: 'r', meta: {} }],
  ['cache.openFolder', [null, undefined], 'cache_open_folder', { project: '', runId: '' }],
  ['cache.deleteRun', [], 'cache_delete_run', { request: {} }],
  ['cache.listDeleted', [7], 'cache_list_deleted', { namespaceId: '7' }],
  ['captureGlass.grab', [{ region: [1, 2, 3, 4] }], 'capture_glass_grab', { mode: 'screen', region: [1, 2, 3, 4], scale: 6, hideMs: 0, flushes: 0 }],
  ['captureGlass.rec', [{ on: 1, x: '5' }], 'capture_glass_rec', { on: true, x: 5, y: 0, view: [0, 0], reset: false }],
  ['psdVideo.openFolder', ['12'], 'psd_video_open_folder', { token: 12 }],
  ['teachFiles.saveBegin', ['D:/a', undefined], 'teach_save_begin', { root: 'D:/a', folder: '' }],
  ['teachFiles.saveFinish', ['3', 'x.psd'], 'teach_save_finish', { token: 3, name: 'x.psd' }],
  ['userFolders.scan', ['sounds'], 'user_folder_scan', { kind: 'sounds' }],
  ['topmost.setFollowPs', [1], 'set_topmost_follow_ps', { follow: true }],
  ['sidescreen.set', [true], 'sidescreen_set', { enabled: true, monitor: null }],
  ['sidescreen.focusPolicy', [0], 'sidescreen_focus_policy', { noActivate: false }],
  ['presetfs.saveText', [null, 5], 'preset_save_text', { name: 'export.json', text: '5' }],
  ['editor.open', [], 'editor_open', { payload: {} }],
  ['uiScale.set', ['x'], 'ui_scale_set', { scale: 1 }],
  ['tutorial.open', [], 'tutorial_open', { chapter: null }],
  ['link.enqueue', ['ps.doc.info'], 'link_enqueue', { payload: { action: 'ps.doc.info', params: {} } }],
  ['link.setPollMs', ['fast'], 'link_set_poll_ms', { value: 180 }],
  ['link.setPollMs', [5], 'link_set_poll_ms', { value: 20 }],
  ['link.setPollMs', [99999], 'link_set_poll_ms', { value: 2000 }],
  ['engine.environment', ['prepare', 'rocm'], 'engine_environment', { action: 'prepare', accel: 'off' }],
  ['engine.start', [], 'engine_start', { which: 'match' }],
  ['engine.models', ['list'], 'engine_models', { action: 'list', model: null }],
  ['photoshop.discover', [], 'photoshop_discover', { explicitPath: '' }],
  ['photoshop.rollback', [null, 9], 'photoshop_rollback', { candidate: {}, backupId: '9' }],
  ['planner.request', [], 'planner_request', { input: {} }],
  ['secrets.get', ['k'], 'secret_get', { name: 'k', scope: null }],
  ['secrets.list', ['s'], 'secret_list', { scope: 's' }],
  ['agentTrace.append', [20260101, 'x'], 'agent_trace_append', { day: '20260101', line: 'x' }],
  ['perfLog.append', ['{"a":1}'], 'perf_log_append', { line: '{"a":1}' }],
  ['inputGuard.beat', [], 'ui_input_beat', { payload: {} }],
  ['agent.diff', [], 'agent_diff', { backupId: '' }],
  ['agent.requestAccess', ['preset_editor'], 'agent_request_access', { tier: 'preset_editor' }],
  ['browser.navigate', ['https://x'], 'browser_request', { action: 'navigate', input: { url: 'https://x' } }],
  ['browser.state', [], 'browser_request', { action: 'state' }],
  ['http.cancel', [null], 'http_cancel', { requestId: '' }],
];

test('each method sends its command with exactly the catalogue keys', async () => {
  const { uiwin, shell } = page({ handlers: new Proxy({}, { get: () => () => ({ ok: true }) }) });
  for (const [pathName, args, command, sent] of SENDS) {
    shell.calls.length = 0;
    const fn = pathName.split('.').reduce((o, k) => o[k], uiwin);
    await fn(...args);
    const call = shell.calls.find((c) => c.command === command);
    assert.ok(call, pathName + ' should call ' + command);
    assert.deepEqual(plain(call.args), sent, pathName);
  }
});

test('without the command channel the rows answer their not-connected replies', async () => {
  const { uiwin } = page({ noInvoke: true });
  const r = await uiwin.cache.writeMeta('p', 'r', {});
  assert.equal(r.ok, false);
  assert.match(r.error, /^缓存写入/);
  assert.match((await uiwin.engine.start()).error, /^引擎/);
  assert.equal(await uiwin.cache.root(), '');
  assert.deepEqual(plain(await uiwin.cache.list()), { ok: false, runs: [] });
  assert.equal((await uiwin.cache.readFile('a', 'b', 'c')).byteLength, 0);
  assert.equal(await uiwin.openExternalUrl('https://x'), false);
  assert.deepEqual(plain(await uiwin.photoshop.running()), { ok: false, error: 'UNSUPPORTED' });
  assert.deepEqual(plain(await uiwin.snip.foreground()), { ok: false, kind: 'unknown', supported: false });
  assert.deepEqual(plain(await uiwin.inputGuard.beat({})), { ok: false });
  assert.deepEqual(plain(await uiwin.presetfs.findK3()), []);
  assert.equal((await uiwin.link.status()).connected, false);
  assert.equal(uiwin.match, null);
  const click = await uiwin.setIgnoreMouse(true);
  assert.deepEqual([click.ok, click.ignored, click.supported], [false, false, false]);
  await assert.rejects(uiwin.userFolders.read('presets', 'a'), /这个环境读不了用户文件夹/);
});

test('a command the back end does not have rejects without breaking the page', async () => {
  const { uiwin } = page();
  await assert.rejects(uiwin.cache.list(), (e) => e === '命令 cache_list 不存在');
  assert.equal(await uiwin.openExternalUrl('https://x'), false);
  assert.equal((await uiwin.cache.readFile('a', 'b', 'c')).byteLength, 0);
  uiwin.viewer.close();
  uiwin.restart();
  await uiwin.dragEnd();
});

test('click-through requests are serialised and the browser forces the window solid', async () => {
  const seen = [];
  let release;
  const { uiwin, window } = page({
    handlers: {
      ignore_set: (a) => { seen.push(a.value); return seen.length === 1 ? new Promise((r) => { release = () => r({ ok: true, ignored: a.value, changed: true }); }) : { ok: true, ignored: a.value }; },
      browser_request: () => ({ ok: true, open: true }),
      raise_top: () => ({ ok: true }), debug_log: () => true,
    },
  });
  const first = uiwin.setIgnoreMouse(true);
  const second = uiwin.setIgnoreMouse(false);
  await tick();
  assert.deepEqual(seen, [true], 'the second request waits for the first');
  release();
  assert.equal((await first).ignored, true);
  assert.equal((await second).ignored, false);
  assert.deepEqual(seen, [true, false]);
  assert.equal(uiwin.__internals.state().lastConfirmed, false);
  assert.equal(uiwin.__internals.state().recovering, false);
  await uiwin.browser.open({});
  await tick();
  const r = await uiwin.setIgnoreMouse(true);
  assert.equal(r.ignored, false);
  assert.equal(seen.at(-1), false);
  window.close();
});

test('a mouse reset makes the ledger unknown and the recovery poll takes the window back over a card', async () => {
  const values = [];
  const { uiwin, window, shell, document } = page({
    handlers: { ignore_set: (a) => { values.push(a.value); return { ok: true, ignored: a.value }; }, raise_top: () => ({}), debug_log: () => true },
    before: (w) => {
      w.__uiHitTest = (x, y) => x >= 10 && x <= 310 && y >= 10 && y <= 410;
      Object.defineProperty(w, 'devicePixelRatio', { value: 1 });
      Object.assign(w.__K4__.window, {
        cursorPosition: () => Promise.resolve({ x: 150, y: 120 }),
        outerPosition: () => Promise.resolve([100, 100]),
        scaleFactor: () => Promise.resolve(1),
      });
    },
  });
  await uiwin.setIgnoreMouse(false);
  const moves = [];
  document.addEventListener('mousemove', (e) => moves.push([e.clientX, e.clientY]));
  uiwin.freeMode.onMouseReset(() => {});
  await tick();
  shell.fire('free-mode:mouse-reset', { ignored: true, why: 'x' });
  assert.equal(uiwin.__internals.state().lastConfirmed, null);
  await tick(120);
  assert.equal(values.at(-1), false);
  assert.deepEqual(moves[0], [50, 20]);
  assert.equal(uiwin.__internals.state().recovering, false, 'the poll stops once the window is confirmed solid');
  assert.ok(shell.calls.some((c) => c.command === 'debug_log' && /^\[穿透#\d+\] RESET old state=false -> null$/.test(c.args.message)));
  window.close();
});

test('the recovery poll asks the shell only where the cursor is; the window\'s place comes from its move events', async () => {
  // [view's pixel ratio, shell's scale factor, scale factors asked per pass]
  for (const [dpr, factor, scaleAsked] of [[1, 3, 0], [0, 2, 1]]) {
    const asked = { cursor: 0, outer: 0, scale: 0 };
    const values = [];
    let cursor = { x: 0, y: 0 };
    let readOuter = null;
    const { uiwin, window, shell, document } = page({
      handlers: { ignore_set: (a) => { values.push(a.value); return { ok: true, ignored: a.value }; }, raise_top: () => ({}), debug_log: () => true },
      before: (w) => {
        w.__uiHitTest = (x, y) => x >= 10 && x <= 310 && y >= 10 && y <= 410;
        Object.defineProperty(w, 'devicePixelRatio', { value: dpr });
        Object.assign(w.__K4__.window, {
          cursorPosition: () => { asked.cursor++; return Promise.resolve(cursor); },
          // The first read is answered only when the test says, with the place it had then.
          outerPosition: () => { asked.outer++; return new Promise((r) => { readOuter = () => r({ x: 5000, y: 5000 }); }); },
          scaleFactor: () => { asked.scale++; return Promise.resolve(factor); },
        });
      },
    });
    const moves = [];
    document.addEventListener('mousemove', (e) => moves.push([e.clientX, e.clientY]));
    await uiwin.setIgnoreMouse(true);
    await until(() => readOuter);
    // The window moved while the first read was on its way: the move is newer than the read.
    shell.fire('k4://window-moved', { x: 100, y: 100 });
    readOuter();
    const ratio = dpr > 0 ? dpr : factor;
    const passes = asked.cursor;
    await until(() => asked.cursor >= passes + 3);
    assert.equal(values.at(-1), true, 'the cursor is off the cards: input still passes through');
    cursor = { x: 100 + 150 * ratio, y: 100 + 120 * ratio };
    assert.ok(await until(() => values.at(-1) === false, 2000), `dpr ${dpr}: the window takes input back over a card at its moved place`);
    assert.deepEqual(moves.at(-1), [150, 120]);
    assert.equal(asked.outer, 1, `dpr ${dpr}: the window's place is read once`);
    assert.equal(asked.scale, scaleAsked * asked.cursor, `dpr ${dpr}: the scale factor is asked only without a pixel ratio`);
    // Passing through again, the poll follows a later move without asking.
    await uiwin.setIgnoreMouse(true);
    shell.fire('k4://window-moved', { x: 400, y: 300 });
    cursor = { x: 400 + 20 * ratio, y: 300 + 30 * ratio };
    assert.ok(await until(() => values.at(-1) === false, 2000));
    assert.deepEqual(moves.at(-1), [20, 30]);
    assert.equal(asked.outer, 1);
    window.close();
  }
});

test('blocking windows show one at a time and report each closed id once', async () => {
  const opened = [];
  const { uiwin, shell } = page({
    handlers: {
      l4_open: (a) => { opened.push(a.payload.id); return { ok: true }; },
      l4_close: (a) => { queueMicrotask(() => shell.fire('l4:closed', { id: a.id })); return { ok: true }; },
    },
  });
  const closed = [];
  uiwin.onBlockingClosed((id) => closed.push(id));
  const actions = [];
  uiwin.onBlockingAction((id) => actions.push(id));
  await Promise.all([uiwin.openBlocking({ id: 'a', title: 'A' }), uiwin.openBlocking({ id: 'b' }), uiwin.openBlocking({ id: 'c' })]);
  assert.deepEqual(opened, ['a']);
  assert.deepEqual(plain(uiwin.__internals.state().l4.pending), ['b', 'c']);
  assert.deepEqual(plain(await uiwin.closeBlocking('c')), { ok: true, removed: true }, 'a pending id leaves without touching the window');
  shell.fire('l4:action', { id: 'a' });
  shell.fire('l4:action', { id: 'a' });
  await uiwin.closeBlocking();
  assert.deepEqual(opened, ['a', 'b'], 'the next error reuses the window');
  shell.fire('l4:action', { id: 'a' });
  assert.deepEqual(actions, ['a'], 'a late click of an earlier window is no confirmation');
  shell.fire('l4:closed', { id: 'a' });
  await uiwin.closeBlocking();
  await tick();
  assert.deepEqual(closed, ['c', 'a', 'b']);
  assert.equal(uiwin.__internals.state().l4.current, '');
  assert.deepEqual(plain(await uiwin.openBlocking({ title: 'no id' })), { ok: false, error: 'L4 缺少唯一编号' });
});

test('a refused close keeps the error on screen; a window that cannot open frees the queue', async () => {
  let refuse = true;
  const { uiwin } = page({ handlers: { l4_open: (a) => (a.payload.id === 'bad' ? Promise.reject('命令 l4_open 不存在') : { ok: true }), l4_close: () => (refuse ? { ok: false, error: 'L4_CLOSE_TIMEOUT' } : { ok: true }) } });
  const closed = [];
  uiwin.onBlockingClosed((id) => closed.push(id));
  await uiwin.openBlocking({ id: 'x' });
  await uiwin.closeBlocking();
  assert.equal(uiwin.__internals.state().l4.current, 'x');
  refuse = false;
  await uiwin.closeBlocking();
  assert.equal(uiwin.__internals.state().l4.closing, 'x');
  const { uiwin: u2 } = page({ handlers: { l4_open: (a) => (a.payload.id === 'bad' ? Promise.reject('命令 l4_open 不存在') : { ok: true }) } });
  const c2 = [];
  u2.onBlockingClosed((id) => c2.push(id));
  await assert.rejects(u2.openBlocking({ id: 'bad' }));
  await u2.openBlocking({ id: 'next' });
  assert.equal(u2.__internals.state().l4.current, 'next');
  assert.deepEqual(c2, ['bad']);
});

test('accelerators become the shell key names', async () => {
  const { uiwin, shell } = page({ handlers: { set_generation_shortcut: () => ({ ok: true }) } });
  const toAcc = uiwin.__internals.toAccelerator;
  const cases = [
    ['mod+enter', 'CommandOrControl+Enter'], ['mod+alt+2', 'CommandOrControl+Alt+Digit2'], ['ctrl+shift+_', 'Control+Shift+Minus'],
    ['mod++', 'CommandOrControl+Equal'], ['shift+alt+mod+k', 'CommandOrControl+Alt+Shift+KeyK'], ['f24', 'F24'], ['alt+@', 'Alt+Digit2'],
    ['mod+f25', null], ['mod', null], ['mod+hello', null],
  ];
  for (const [value, want] of cases) assert.equal(toAcc(value), want, value);
  assert.deepEqual(plain(await uiwin.shortcuts.setGeneration('mod+f25')), { ok: false, error: '快捷键格式无效' });
  await uiwin.shortcuts.setGeneration('  ');
  assert.deepEqual(plain(shell.calls.at(-1).args), { accelerator: '' });
});

test('relayed requests write out every key and get unique ids', async () => {
  const { uiwin, shell } = page({ handlers: { http_fetch: () => ({ ok: true }) } });
  await uiwin.http.fetch({ url: 'https://a', secret: 'never sent' });
  await uiwin.http.fetch({ url: 'https://a', body: 5, bodyEncoding: 'base64', responseType: 'base64', direct: 'yes', requestId: 'r1', timeoutMs: 10 });
  const [a, b] = shell.calls.map((c) => plain(c.args.args));
  assert.deepEqual(Object.keys(a).sort(), ['body', 'bodyEncoding', 'direct', 'headers', 'method', 'requestId', 'responseType', 'timeoutMs', 'url']);
  assert.deepEqual([a.method, a.timeoutMs, a.responseType, a.direct, a.body, a.bodyEncoding], ['GET', 3600000, 'text', false, null, null]);
  assert.match(a.requestId, /^auto-[0-9a-z]+-1-[0-9a-z]{6}$/);
  assert.deepEqual([b.body, b.bodyEncoding, b.responseType, b.direct, b.requestId, b.timeoutMs], ['5', 'base64', 'base64', false, 'r1', 10]);
});

test('free-mode geometry is converted by the page zoom', async () => {
  const reply = { ok: true, workArea: { x: 1, y: 2, width: 1600, height: 900 }, monitors: [{ x: 800, y: 0, width: 1600, height: 900 }], fromOrigin: { x: 10, y: 5 } };
  const { uiwin, window } = page({ handlers: { free_mode_pulse: () => reply } });
  assert.deepEqual(plain(await uiwin.freeMode.pulse()), reply);
  window.__k4Zoom = 0.8;
  const z = await uiwin.freeMode.pulse();
  assert.equal(z.workArea.width, 2000);
  assert.equal(z.workArea.x, 1);
  assert.equal(z.monitors[0].x, 1000);
  assert.equal(z.fromOrigin.x, 12.5);
});

test('viewer images bind bytes and caption by one sequence number; failures are thrown', async () => {
  const { uiwin, shell, logs } = page({ handlers: { viewer_put_image: () => ({ ok: true }), viewer_open: () => ({ ok: true }), viewer_update: () => ({ ok: false, error: '窗口没了' }) } });
  await uiwin.viewer.open({ num: 1, total: 3 });
  assert.deepEqual(shell.calls.map((c) => c.command), ['viewer_open']);
  assert.deepEqual(plain(shell.calls[0].args), { meta: { num: 1, total: 3, reset: false, mime: 'image/png', seq: 1 } });
  const bytes = new Uint8Array([9, 1, 2, 3, 4]).subarray(1);
  await assert.rejects(uiwin.viewer.update({ bytes, num: 2, total: 3, mime: 'image/jpeg' }), /窗口没了/);
  const put = shell.calls.find((c) => c.command === 'viewer_put_image');
  assert.deepEqual([...new Uint8Array(put.args)], [1, 2, 3, 4], 'exactly the caller byte range');
  assert.deepEqual(plain(put.options.headers), { mime: 'image/jpeg', seq: '2' });
  assert.ok(logs.some((l) => l.text.startsWith('[大图] 失败:')));
});

test('colour matching checks sizes first and unpacks the byte reply', async () => {
  const info = new TextEncoder().encode(JSON.stringify({ notes: ['n'], ms: 5, hasBase: true }));
  const px = 2 * 1 * 4;
  const reply = new Uint8Array(4 + info.length + px * 2);
  new DataView(reply.buffer).setUint32(0, info.length, true);
  reply.set(info, 4);
  reply.fill(7, 4 + info.length, 4 + info.length + px);
  reply.fill(8, 4 + info.length + px);
  const { uiwin, shell } = page({ handlers: { color_match: () => reply.buffer } });
  const img = (w, h) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) });
  await assert.rejects(uiwin.match.process(img(2, 1), img(1, 2)), /两张图尺寸不一样/);
  assert.equal(shell.calls.length, 0);
  const out = await uiwin.match.process(img(2, 1), img(2, 1), { align: false });
  assert.deepEqual([...out.img.data], Array(px).fill(7));
  assert.deepEqual([...out.base.data], Array(px).fill(8));
  assert.deepEqual([out.notes[0], out.ms], ['n', 5]);
  assert.deepEqual(JSON.parse(shell.calls[0].options.headers.meta), { w: 2, h: 1, align: false, alignMode: 'mesh', color: true, method: 'hybrid', aspectOff: 0, wantBase: true });
  const { uiwin: short } = page({ handlers: { color_match: () => reply.slice(0, 10).buffer } });
  await assert.rejects(short.match.process(img(2, 1), img(2, 1)), /本机校色回来的数据不完整/);
});

test('cache writes exchange names for a token before the raw write', async () => {
  const { uiwin, shell } = page({ handlers: { cache_begin_run: () => ({ ok: true, token: 41 }), cache_write_file: () => ({ ok: true }) } });
  await uiwin.cache.writeFile('修图', 'run-1', 'out.png', new Uint8Array([1, 2]));
  const write = shell.calls[1];
  assert.deepEqual(plain(shell.calls[0].args), { project: '修图', runId: 'run-1' });
  assert.deepEqual(plain(write.options.headers), { token: '41', name: 'out.png' });
  assert.equal(write.args.byteLength, 2);
  const { uiwin: refused } = page({ handlers: { cache_begin_run: () => ({ ok: false }) } });
  assert.deepEqual(plain(await refused.cache.writeFile('p', 'r', 'n', new Uint8Array(1))), { ok: false, error: '缓存目录创建失败' });
});

// Each case: what the page does while one listing is out, and how many listings the program
// is asked for in all. Callers that come while it is out share it; a change to the cache sent
// after it went out, or a call after it settled, asks again.
const LISTINGS = [
  ['two callers at once', async (c) => { const a = c.list(); const b = c.list(); c.answer(); return [a, b]; }, 1],
  ['a caller after the listing settled', async (c) => { const a = c.list(); c.answer(); await a; const b = c.list(); c.answer(); return [a, b]; }, 2],
  ['a caller after meta was written', async (c) => { const a = c.list(); await c.cache.writeMeta('p', 'r', {}); const b = c.list(); c.answer(); return [a, b]; }, 2],
  ['a caller after a run was deleted', async (c) => { const a = c.list(); await c.cache.deleteRun({ runId: 'r' }); const b = c.list(); c.answer(); return [a, b]; }, 2],
  ['a caller after a file was written', async (c) => { const a = c.list(); await c.cache.writeFile('p', 'r', 'a.png', new Uint8Array(1)); const b = c.list(); c.answer(); return [a, b]; }, 2],
  ['a caller after the root moved', async (c) => { const a = c.list(); await c.cache.chooseRoot(); const b = c.list(); c.answer(); return [a, b]; }, 2],
  ['a caller after a read of a file', async (c) => { const a = c.list(); await c.cache.readFile('p', 'r', 'a.png'); const b = c.list(); c.answer(); return [a, b]; }, 1],
];

test('the cache listing is asked once for the callers that come while it is out, and again after it or after a change', async () => {
  for (const [name, act, asked] of LISTINGS) {
    const pending = [];
    let listed = 0;
    const { uiwin, shell } = page({ handlers: {
      cache_list: () => new Promise((resolve) => { const n = ++listed; pending.push(() => resolve({ ok: true, runs: [{ project: 'p', runId: 'r' + n }] })); }),
      cache_write_meta: () => ({ ok: true }), cache_delete_run: () => ({ ok: true }), cache_choose_root: () => ({ ok: true }),
      cache_begin_run: () => ({ ok: true, token: 1 }), cache_write_file: () => ({ ok: true }), cache_read_file: () => new Uint8Array(1),
    } });
    const c = { cache: uiwin.cache, list: () => uiwin.cache.list(), answer: () => { while (pending.length) pending.shift()(); } };
    const replies = await Promise.all(await act(c));
    assert.equal(shell.calls.filter((x) => x.command === 'cache_list').length, asked, name + ': listings asked');
    // A shared listing is the same answer; one asked again is the program's later answer.
    assert.deepEqual(replies.map((r) => r.runs[0].runId), asked === 1 ? ['r1', 'r1'] : ['r1', 'r2'], name);
  }
});

test('a listing that fails fails for every caller that shared it, and the next caller asks again', async () => {
  let fail = true;
  const { uiwin, shell } = page({ handlers: { cache_list: () => (fail ? Promise.reject('缓存目录读不出来') : { ok: true, runs: [] }) } });
  const shared = [uiwin.cache.list(), uiwin.cache.list()];
  for (const p of shared) await assert.rejects(p, (e) => e === '缓存目录读不出来');
  fail = false;
  assert.deepEqual(plain(await uiwin.cache.list()), { ok: true, runs: [] });
  assert.equal(shell.calls.filter((x) => x.command === 'cache_list').length, 2);
});

test('no bridge inside the tutorial or without a window handle', () => {
  const t = makePage({ before: (w) => { w.__K4__ = fakeShell(w).api; w.__K4_TUTORIAL__ = true; w.uiwin = 'tutorial'; }, scripts: ['frame/ai-client.js', 'frame/bridge-adapter.js'] });
  assert.equal(t.window.uiwin, 'tutorial');
  const n = makePage({ scripts: ['frame/ai-client.js', 'frame/bridge-adapter.js'] });
  assert.equal(n.window.uiwin, undefined);
});

test('editor saves answer the editor with the callback result', async () => {
  const { uiwin, shell } = page({ handlers: { editor_saved: () => ({ ok: true }) } });
  uiwin.editor.onSave(async (p) => { if (p.fail) { const e = new Error('坏了'); e.code = 'X'; throw e; } return { ok: true, saved: p.n }; });
  await tick();
  shell.fire('editor:saved', { _editorRequestId: 'q1', editorSession: 's', n: 3 });
  shell.fire('editor:saved', { _editorRequestId: 'q2', editorSession: 's', fail: true });
  await tick();
  const saved = shell.calls.filter((c) => c.command === 'editor_saved').map((c) => plain(c.args));
  assert.deepEqual(saved, [
    { requestId: 'q1', editorSession: 's', result: { ok: true, saved: 3 } },
    { requestId: 'q2', editorSession: 's', result: { ok: false, error: '坏了', code: 'X' } },
  ]);
});

test('link actions with image bytes go as one raw body: the JSON with placeholders, then the bytes', async () => {
  const { uiwin, shell } = page({ handlers: { link_enqueue: () => ({ ok: true, requestId: 'link-1' }) } });
  await uiwin.link.enqueue('ps.doc.info', { a: 1 });
  assert.deepEqual(plain(shell.calls.find((c) => c.command === 'link_enqueue').args), { payload: { action: 'ps.doc.info', params: { a: 1 } } }, 'without bytes: the JSON form');
  const one = new Uint8Array([1, 2, 3]), two = new Uint8Array([9, 8, 7, 6, 5]).subarray(1, 4);
  await uiwin.link.enqueue('ps.layer.placeBatch', { targetDocId: 5, items: [{ imageBase64: one, name: 'a/b~' }, { 'x/y': two }] });
  const body = new Uint8Array(shell.calls.filter((c) => c.command === 'link_enqueue')[1].args);
  const len = new DataView(body.buffer).getUint32(0, true);
  const head = JSON.parse(new TextDecoder().decode(body.subarray(4, 4 + len)));
  assert.deepEqual(head, {
    payload: { action: 'ps.layer.placeBatch', params: { targetDocId: 5, items: [{ imageBase64: null, name: 'a/b~' }, { 'x/y': null }] } },
    binary: [{ pointer: '/params/items/0/imageBase64', bytes: 3 }, { pointer: '/params/items/1/x~1y', bytes: 3 }],
  });
  assert.deepEqual([...body.subarray(4 + len)], [1, 2, 3, 8, 7, 6], 'each view\'s own bytes, in order');
});

test('a capture that carries each image once reaches the page\'s readers under the older form\'s three names', async () => {
  const { uiwin, shell } = page();
  const got = [];
  await uiwin.link.onResult((p) => got.push(p));
  shell.fire('link:result', { requestId: 'a', success: true, data: { imageOnce: true, imageBase64: 'IN' } });
  shell.fire('link:result', { requestId: 'b', success: true, data: { imageOnce: true, imageBase64: 'TURNED', sourceImageBase64: 'SRC' } });
  shell.fire('link:result', { requestId: 'c', success: true, data: { imageBase64: 'OLD', inputImageBase64: 'OLD', sourceImageBase64: 'S' } });
  await tick();
  assert.deepEqual(got.map((p) => plain(p.data)), [
    { imageBase64: 'IN', inputImageBase64: 'IN', sourceImageBase64: 'IN' },
    { imageBase64: 'TURNED', inputImageBase64: 'TURNED', sourceImageBase64: 'SRC' },
    { imageBase64: 'OLD', inputImageBase64: 'OLD', sourceImageBase64: 'S' },
  ]);
});

// The program's store of captures' files as link_status answers for it: a file stays until the
// page lets it go.
function captureStore(entries) {
  const files = new Map(entries);
  const released = [];
  const link_status = (args) => {
    if (args.release) { for (const id of args.release) { released.push(id); files.delete(id); } return { ok: true }; }
    if (!files.has(args.capture)) return Promise.reject('抓图已不在程序里（已用完或被更新的抓图挤出），请重新抓取');
    return new Uint8Array(files.get(args.capture)).buffer;
  };
  return { files, released, link_status };
}
const frameOf = (args) => {
  const body = new Uint8Array(args);
  const len = new DataView(body.buffer, body.byteOffset).getUint32(0, true);
  return { head: JSON.parse(new TextDecoder().decode(body.subarray(4, 4 + len))), rest: [...body.subarray(4 + len)] };
};
const takes = (shell) => shell.calls.filter((c) => c.command === 'link_status' && c.args && 'capture' in c.args).map((c) => c.args.capture);

test('a capture the program keeps is taken by its ids as bytes, once each, and reaches the readers in order under the older names', async () => {
  const store = captureStore([['r1/input', [1, 2, 3]], ['r2/input', [7, 7]], ['r2/source', [250, 251, 252, 253]]]);
  const files = store.files;
  const { uiwin, shell } = page({ handlers: { link_status: store.link_status } });
  const got = [];
  await uiwin.link.onResult((p) => got.push(p));
  const b64 = (a) => Buffer.from(a).toString('base64');
  shell.fire('link:result', { requestId: 'r1', success: true, data: { imageRef: true, imageId: 'r1/input', imageBytes: 3, mime: 'image/png', docId: 4 } });
  // Behind a capture still being taken, a small result waits its turn.
  shell.fire('link:result', { requestId: 'x', success: true, data: { docId: 4 } });
  shell.fire('link:result', { requestId: 'r2', success: true, data: { imageRef: true, imageId: 'r2/input', imageBytes: 2, sourceImageId: 'r2/source', sourceImageBytes: 4 } });
  // A file the program no longer keeps, and a size the bytes do not match.
  shell.fire('link:result', { requestId: 'r1', action: 'ps.selection.capture', success: true, data: { imageRef: true, imageId: 'r9/input', imageBytes: 3 } });
  files.set('r3/input', [1]);
  shell.fire('link:result', { requestId: 'r3', success: true, data: { imageRef: true, imageId: 'r3/input', imageBytes: 5 } });
  assert.ok(await until(() => got.length === 5), 'every result reached the page: ' + got.length);
  assert.deepEqual(got.map((p) => p.requestId), ['r1', 'x', 'r2', 'r1', 'r3']);
  assert.deepEqual(plain(got[0].data), { mime: 'image/png', docId: 4, imageBase64: b64([1, 2, 3]), inputImageBase64: b64([1, 2, 3]), sourceImageBase64: b64([1, 2, 3]) });
  assert.deepEqual(plain(got[1].data), { docId: 4 });
  assert.deepEqual(plain(got[2].data), { imageBase64: b64([7, 7]), inputImageBase64: b64([7, 7]), sourceImageBase64: b64([250, 251, 252, 253]) });
  for (const failed of [got[3], got[4]]) {
    assert.equal(failed.success, false, 'a capture the page could not take fails as a capture, not as an empty image');
    assert.equal(failed.error.code, 'CAPTURE_TAKE_FAILED');
    assert.match(failed.error.message, /^没能从程序取回抓图：/);
    assert.equal(failed.data, undefined);
  }
  assert.equal(got[3].action, 'ps.selection.capture');
  // The bytes taken stay at hand for the page's own uses of the same text, and only for it.
  assert.deepEqual([...uiwin.link.captureBytes(got[2].data.sourceImageBase64)], [250, 251, 252, 253]);
  assert.deepEqual([...uiwin.link.captureBytes(b64([1, 2, 3]))], [1, 2, 3], 'found by the text, whichever copy of it');
  assert.equal(uiwin.link.captureBytes(b64([1, 2, 4])), null);
  assert.equal(uiwin.link.captureBytes(''), null);
  assert.deepEqual(takes(shell), ['r1/input', 'r2/input', 'r2/source', 'r9/input', 'r3/input']);
  assert.deepEqual(store.released, [], 'nothing is let go while no run has ended');
  // Only the last sixteen captures' bytes are kept, and the program's files go with them.
  for (let i = 0; i < 16; i++) {
    files.set('n' + i, [100 + i]);
    shell.fire('link:result', { requestId: 'n' + i, success: true, data: { imageRef: true, imageId: 'n' + i, imageBytes: 1 } });
  }
  assert.ok(await until(() => got.length === 21));
  assert.equal(uiwin.link.captureBytes(b64([7, 7])), null, 'the oldest bytes went');
  assert.deepEqual([...uiwin.link.captureBytes(b64([115]))], [115]);
  assert.ok(await until(() => store.released.length === 3));
  assert.deepEqual(store.released, ['r1/input', 'r2/input', 'r2/source']);
});

test('the card\'s thumbnail the program made of a capture comes with its bytes, beside the source\'s, and the program lets it go at once', async () => {
  const store = captureStore([['r1/input', [1, 2, 3]], ['r1/thumb', [255, 216, 255, 9]], ['r2/input', [7]], ['r2/source', [8, 8]], ['r2/thumb', [255, 216, 255, 1]], ['r3/input', [5]], ['r3/thumb', [255, 216]]]);
  const { uiwin, shell } = page({ handlers: { link_status: store.link_status } });
  const got = [];
  await uiwin.link.onResult((p) => got.push(p));
  shell.fire('link:result', { requestId: 'r1', success: true, data: { imageRef: true, imageId: 'r1/input', imageBytes: 3, thumbId: 'r1/thumb', thumbBytes: 4, width: 30, height: 20 } });
  // Turned: the thumbnail is of the source, so it goes with the source's bytes.
  shell.fire('link:result', { requestId: 'r2', success: true, data: { imageRef: true, imageId: 'r2/input', imageBytes: 1, sourceImageId: 'r2/source', sourceImageBytes: 2, thumbId: 'r2/thumb', thumbBytes: 4, width: 5, height: 6 } });
  // A thumbnail of another size than announced, and one already gone: the capture arrives without.
  shell.fire('link:result', { requestId: 'r3', success: true, data: { imageRef: true, imageId: 'r3/input', imageBytes: 1, thumbId: 'r3/thumb', thumbBytes: 4, width: 5, height: 6 } });
  shell.fire('link:result', { requestId: 'r4', success: true, data: { imageRef: true, imageId: 'r3/input', imageBytes: 1, thumbId: 'r9/thumb', thumbBytes: 4, width: 5, height: 6 } });
  assert.ok(await until(() => got.length === 4));
  assert.ok(got.every((p) => p.success && !('thumbId' in p.data) && !('thumbBytes' in p.data)), 'the thumbnail\'s names went on to the page\'s readers');
  const one = uiwin.link.captureThumb(got[0].data.imageBase64);
  assert.deepEqual([[...one.thumb], one.width, one.height], [[255, 216, 255, 9], 30, 20]);
  const two = uiwin.link.captureThumb(got[1].data.sourceImageBase64);
  assert.deepEqual([[...two.thumb], two.width, two.height], [[255, 216, 255, 1], 5, 6]);
  assert.equal(uiwin.link.captureThumb(got[1].data.imageBase64), null, 'the turned input got the source\'s thumbnail');
  assert.equal(uiwin.link.captureThumb(got[2].data.imageBase64), null);
  assert.equal(uiwin.link.captureThumb(''), null);
  assert.ok(await until(() => store.released.length === 4));
  assert.deepEqual([...store.released].sort(), ['r1/thumb', 'r2/thumb', 'r3/thumb', 'r9/thumb'], 'only the thumbnails are let go, each once');
  void shell;
});

test('the relay and the colour step name a capture the program keeps by its id, and send its bytes only once the program has let it go', async () => {
  const store = captureStore([['r1/input', [1, 2, 3]], ['r2/input', [4, 5]]]);
  const gone = () => Promise.reject('抓图已不在程序里（已用完或被更新的抓图挤出），请重新抓取');
  let fetchGone = false, matchGone = false;
  const info = new TextEncoder().encode(JSON.stringify({ ok: true, mainBytes: 1, rawBytes: 0, baseBytes: 0 }));
  const matched = new Uint8Array(4 + info.length + 1);
  new DataView(matched.buffer).setUint32(0, info.length, true);
  matched.set(info, 4);
  const { uiwin, shell } = page({ handlers: {
    link_status: store.link_status,
    http_fetch: (args) => (fetchGone && frameOf(args).head.binary.some((p) => p.capture) ? gone() : { ok: true, status: 200 }),
    color_match: (args, o) => (matchGone && JSON.parse(o.headers.meta).refCapture ? gone() : matched.buffer),
  } });
  const got = [];
  await uiwin.link.onResult((p) => got.push(p));
  shell.fire('link:result', { requestId: 'r1', success: true, data: { imageRef: true, imageId: 'r1/input', imageBytes: 3 } });
  shell.fire('link:result', { requestId: 'r2', success: true, data: { imageRef: true, imageId: 'r2/input', imageBytes: 2 } });
  assert.ok(await until(() => got.length === 2));
  const [one, two] = got.map((p) => p.data.imageBase64);
  const fetch = (text) => uiwin.http.fetch({ url: 'https://svc', method: 'POST', body: '{"a":"@0@","b":"@1@"}', images: [{ placeholder: '@0@', text }, { placeholder: '@1@', text: 'AAEC' }] });
  const sent = () => frameOf(shell.calls.filter((c) => c.command === 'http_fetch').at(-1).args);

  await fetch(one);
  assert.deepEqual(sent().head.binary, [{ placeholder: '@0@', capture: 'r1/input' }, { placeholder: '@1@', bytes: 3 }]);
  assert.deepEqual(sent().rest, [0, 1, 2], 'only the bytes of what the program does not keep');
  fetchGone = true;
  assert.deepEqual(plain(await fetch(one)), { ok: true, status: 200 }, 'the request goes again and its answer is the caller\'s');
  assert.deepEqual(sent().head.binary, [{ placeholder: '@0@', bytes: 3 }, { placeholder: '@1@', bytes: 3 }]);
  assert.deepEqual(sent().rest, [1, 2, 3, 0, 1, 2]);
  const before = shell.calls.filter((c) => c.command === 'http_fetch').length;
  await fetch(one);
  assert.equal(shell.calls.filter((c) => c.command === 'http_fetch').length, before + 1, 'a capture found gone is not asked for by id again');

  const answer = new Uint8Array([9, 9, 9]);
  const matches = () => shell.calls.filter((c) => c.command === 'color_match');
  await uiwin.match.processFiles(answer, uiwin.link.captureBytes(two));
  assert.deepEqual([...new Uint8Array(matches().at(-1).args)], [9, 9, 9], 'the answer alone');
  assert.equal(JSON.parse(matches().at(-1).options.headers.meta).refCapture, 'r2/input');
  await uiwin.match.processFiles(answer, new Uint8Array([4, 5]));
  assert.deepEqual([...new Uint8Array(matches().at(-1).args)], [9, 9, 9, 4, 5], 'bytes the page made itself go as bytes');
  matchGone = true;
  await uiwin.match.processFiles(answer, uiwin.link.captureBytes(two));
  assert.deepEqual(matches().slice(-2).map((c) => [[...new Uint8Array(c.args)], JSON.parse(c.options.headers.meta).refCapture]),
    [[[9, 9, 9], 'r2/input'], [[9, 9, 9, 4, 5], undefined]]);
});

test('the program\'s file of a capture is let go once no run still going holds it, and every one at an account switch', async () => {
  const store = captureStore([['r1/input', [1]], ['r2/input', [2]], ['r3/input', [3]]]);
  const { uiwin, shell } = page({ handlers: { link_status: store.link_status, http_fetch: () => ({ ok: true }) } });
  const got = [];
  await uiwin.link.onResult((p) => got.push(p));
  for (const n of [1, 2]) shell.fire('link:result', { requestId: 'r' + n, success: true, data: { imageRef: true, imageId: 'r' + n + '/input', imageBytes: 1 } });
  assert.ok(await until(() => got.length === 2));
  const [t1, t2] = got.map((p) => p.data.imageBase64);
  const settle = async () => { for (let i = 0; i < 5; i++) await tick(); };
  uiwin.link.keepOnlyCaptures([t1, t2, 'not a capture']);
  await settle();
  assert.deepEqual(store.released, []);
  uiwin.link.keepOnlyCaptures([t2]);
  await settle();
  assert.deepEqual(store.released, ['r1/input'], 'the run of the first capture ended');
  shell.fire('link:result', { requestId: 'r3', success: true, data: { imageRef: true, imageId: 'r3/input', imageBytes: 1 } });
  assert.ok(await until(() => got.length === 3));
  uiwin.link.keepOnlyCaptures([]);
  await settle();
  assert.deepEqual(store.released, ['r1/input', 'r2/input'], 'a capture no run has held yet stays for the run about to be made');
  uiwin.link.releaseAllCaptures();
  await settle();
  assert.deepEqual(store.released, ['r1/input', 'r2/input', 'r3/input']);
  // The page still holds the bytes: a later use of the capture sends them.
  await uiwin.http.fetch({ url: 'https://svc', method: 'POST', body: '{"a":"@0@"}', images: [{ placeholder: '@0@', text: t1 }] });
  const last = frameOf(shell.calls.filter((c) => c.command === 'http_fetch').at(-1).args);
  assert.deepEqual([last.head.binary, last.rest], [[{ placeholder: '@0@', bytes: 1 }], [1]]);
});

test('the file form of the colour match sends both files with their split and reads three files back', async () => {
  const info = new TextEncoder().encode(JSON.stringify({ ok: true, mainBytes: 2, rawBytes: 0, baseBytes: 3, width: 4, height: 2, refWidth: 8, refHeight: 8, aspect: 2, aspectOff: true, notes: ['n'], ms: 3 }));
  const reply = new Uint8Array(4 + info.length + 5);
  new DataView(reply.buffer).setUint32(0, info.length, true);
  reply.set(info, 4);
  reply.set([1, 2, 3, 4, 5], 4 + info.length);
  const { uiwin, shell } = page({ handlers: { color_match: () => reply.buffer } });
  const out = await uiwin.match.processFiles(new Uint8Array([10, 11]), new Uint8Array([12]), { antiMode: 2, wantRaw: true, method: 'global' });
  assert.deepEqual([[...out.main], out.raw, [...out.base]], [[1, 2], null, [3, 4, 5]]);
  assert.deepEqual([out.width, out.refWidth, out.aspectOff, out.ms], [4, 8, true, 3]);
  assert.deepEqual([...new Uint8Array(shell.calls[0].args)], [10, 11, 12]);
  assert.deepEqual(JSON.parse(shell.calls[0].options.headers.meta), {
    form: 'png', resultBytes: 2, antiMode: 2, wantRaw: true, aspectTolerance: 1.03, align: true, alignMode: 'mesh', color: true, method: 'global', wantBase: true,
  });
  // Only turned back: the answer goes alone; a colour step without its reference is refused here.
  await uiwin.match.processFiles(new Uint8Array([10, 11]), null, { antiMode: 1, color: false, align: false, wantBase: false });
  assert.deepEqual([...new Uint8Array(shell.calls[1].args)], [10, 11]);
  assert.deepEqual(JSON.parse(shell.calls[1].options.headers.meta), {
    form: 'png', resultBytes: 2, antiMode: 1, wantRaw: false, aspectTolerance: 1.03, align: false, alignMode: 'mesh', color: false, method: 'hybrid', wantBase: false,
  });
  await assert.rejects(uiwin.match.processFiles(new Uint8Array([10, 11]), null, { color: false }), /缺少图片/);
  assert.equal(shell.calls.length, 2);
  // An answer the relay kept goes by its id: only the reference follows, or nothing at all.
  await uiwin.match.processFiles(new Uint8Array(0), new Uint8Array([12]), { resultKept: 'result-1/answer' });
  await uiwin.match.processFiles(null, null, { resultKept: 'result-1/answer', antiMode: 1, color: false, align: false });
  assert.deepEqual(shell.calls.slice(2).map((c) => [[...new Uint8Array(c.args)], JSON.parse(c.options.headers.meta).resultCapture]), [[[12], 'result-1/answer'], [[], 'result-1/answer']]);
  // Bytes given win over an id; neither is no answer.
  await uiwin.match.processFiles(new Uint8Array([10]), new Uint8Array([12]), { resultKept: 'result-1/answer' });
  assert.equal(JSON.parse(shell.calls.at(-1).options.headers.meta).resultCapture, undefined);
  await assert.rejects(uiwin.match.processFiles(new Uint8Array(0), new Uint8Array([12]), {}), /缺少图片/);
  // The store's thumbnail asked for: its edge and quality go, and the fourth file comes back.
  const withThumb = new TextEncoder().encode(JSON.stringify({ ok: true, mainBytes: 2, rawBytes: 1, baseBytes: 0, thumbBytes: 3, width: 4, height: 2 }));
  const four = new Uint8Array(4 + withThumb.length + 6);
  new DataView(four.buffer).setUint32(0, withThumb.length, true);
  four.set(withThumb, 4);
  four.set([1, 2, 9, 7, 8, 6], 4 + withThumb.length);
  const { uiwin: thumbed, shell: thumbShell } = page({ handlers: { color_match: () => four.buffer } });
  const got = await thumbed.match.processFiles(new Uint8Array([10, 11]), new Uint8Array([12]), { thumbEdge: 512, thumbQuality: 0.78 });
  assert.deepEqual([[...got.main], [...got.raw], got.base, [...got.thumb]], [[1, 2], [9], null, [7, 8, 6]]);
  const sent = JSON.parse(thumbShell.calls[0].options.headers.meta);
  assert.deepEqual([sent.thumbEdge, sent.thumbQuality], [512, 0.78]);
  const { uiwin: cut } = page({ handlers: { color_match: () => four.slice(0, four.length - 1).buffer } });
  await assert.rejects(cut.match.processFiles(new Uint8Array([1]), new Uint8Array([2])), /本机校色回来的数据不完整/, 'a thumbnail cut short');
  const { uiwin: short } = page({ handlers: { color_match: () => reply.slice(0, reply.length - 1).buffer } });
  await assert.rejects(short.match.processFiles(new Uint8Array([1]), new Uint8Array([2])), /本机校色回来的数据不完整/);
});

// A colour job's files the program keeps: the result comes as bytes and by id, the base and the
// answer as turned back by id only; the run's folder and the placing name them, and send the
// page's bytes only once the program has let a file go.
test('a colour job\'s files the program keeps are written to the run\'s folder and placed by their ids, and sent as bytes only once let go', async () => {
  const store = captureStore([['result-1/main', [1, 2]], ['result-1/base', [3, 4, 5]]]);
  const info = new TextEncoder().encode(JSON.stringify({ ok: true, mainBytes: 2, rawBytes: 0, baseBytes: 0, hasBase: true, mainId: 'result-1/main', baseId: 'result-1/base', answerId: 'result-1/answer', width: 4, height: 2 }));
  const reply = new Uint8Array(4 + info.length + 2);
  new DataView(reply.buffer).setUint32(0, info.length, true);
  reply.set(info, 4);
  reply.set([1, 2], 4 + info.length);
  const writes = [];
  const { uiwin, shell } = page({ handlers: {
    link_status: store.link_status,
    color_match: () => reply.buffer,
    cache_begin_run: () => ({ ok: true, token: 7 }),
    cache_write_file: (args, o) => {
      const h = plain(o.headers);
      writes.push([h.name, h.capture || null, [...new Uint8Array(args)]]);
      return h.capture && !store.files.has(h.capture) ? { ok: false, error: '抓图已不在程序里（已用完或被更新的抓图挤出），请重新抓取' } : { ok: true };
    },
    link_enqueue: (args) => {
      const f = frameOf(args);
      return f.head.binary.some((p) => p.capture && !store.files.has(p.capture)) ? Promise.reject('link_enqueue 的 payload：抓图已不在程序里（已用完或被更新的抓图挤出），请重新抓取') : { ok: true, requestId: 'q' };
    },
  } });
  const out = await uiwin.match.processFiles(new Uint8Array([10, 11]), new Uint8Array([12]), { keep: true, keepAnswer: true });
  assert.deepEqual(['keep', 'keepAnswer'].map((k) => JSON.parse(shell.calls[0].options.headers.meta)[k]), [true, true]);
  assert.deepEqual([[...out.main], out.base, out.mainId, out.baseId, out.rawId, out.answerId], [[1, 2], null, 'result-1/main', 'result-1/base', '', 'result-1/answer']);
  await uiwin.match.processFiles(new Uint8Array([10, 11]), new Uint8Array([12]), { keepAnswer: true });
  assert.deepEqual(['keep', 'keepAnswer'].map((k) => JSON.parse(shell.calls.at(-1).options.headers.meta)[k]), [undefined, undefined], 'the answer kept without the rest');
  for (const [o, want] of [[{ keep: true, keepOnly: true }, true], [{ keepOnly: true }, undefined]]) {
    await uiwin.match.processFiles(new Uint8Array([10, 11]), new Uint8Array([12]), o);
    assert.equal(JSON.parse(shell.calls.at(-1).options.headers.meta).keepOnly, want, 'the result left out of a reply of files nobody keeps: ' + JSON.stringify(o));
  }
  assert.deepEqual([...await uiwin.link.readKept('result-1/base')], [3, 4, 5]);

  const pageBytes = async () => new Uint8Array([8, 8]);
  assert.deepEqual(plain(await uiwin.cache.writeKept('p', 'r', 'base_1.png', out.baseId, pageBytes)), { ok: true });
  await uiwin.link.enqueue('ps.layer.placeBatch', { items: [{ imageBase64: uiwin.link.keptFile(out.mainId, pageBytes) }] });
  const placed = () => frameOf(shell.calls.filter((c) => c.command === 'link_enqueue').at(-1).args);
  assert.deepEqual([placed().head.binary, placed().rest], [[{ pointer: '/params/items/0/imageBase64', capture: 'result-1/main' }], []]);
  assert.deepEqual(placed().head.payload.params, { items: [{ imageBase64: null }] });

  uiwin.link.releaseKept(['result-1/main', 'result-1/base']);
  assert.ok(await until(() => store.released.length === 2));
  assert.deepEqual(plain(await uiwin.cache.writeKept('p', 'r', 'base_1.png', out.baseId, pageBytes)), { ok: true }, 'the write goes once more, with the page\'s bytes');
  const enqueued = await uiwin.link.enqueue('ps.layer.placeBatch', { items: [{ imageBase64: uiwin.link.keptFile(out.mainId, pageBytes) }] });
  assert.equal(enqueued.requestId, 'q');
  assert.deepEqual([placed().head.binary, placed().rest], [[{ pointer: '/params/items/0/imageBase64', bytes: 2 }], [8, 8]]);
  assert.deepEqual(writes, [['base_1.png', 'result-1/base', []], ['base_1.png', 'result-1/base', []], ['base_1.png', null, [8, 8]]]);
  await assert.rejects(uiwin.link.readKept('result-1/base'), /抓图已不在程序里/);
});
