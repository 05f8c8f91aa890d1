import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, fakeShell, closeAllPages, tick } from './lib/page.mjs';

afterEach(closeAllPages);

function child(html, handlers, { l4Id } = {}) {
  let shell;
  const p = makePage({
    html: '<body>' + html + '</body>',
    before: (w) => { shell = fakeShell(w, { handlers }); w.__K4__ = shell.api; if (l4Id) w.__L4_WINDOW_ID__ = l4Id; },
    scripts: ['frame/child-bridge-adapter.js'],
  });
  return { ...p, shell };
}

test('each child page gets exactly its one bridge, recognised by its anchors', () => {
  const kinds = [['<div id="setup-panel"></div>', 'setupwin'], ['<img id="pvimg">', 'viewerwin'], ['<div id="stage"></div>', 'editorwin'], ['', 'l4win']];
  for (const [html, name] of kinds) {
    const { window } = child(html, {});
    for (const other of ['setupwin', 'viewerwin', 'editorwin', 'l4win']) assert.equal(!!window[other], other === name, html + ' → ' + other);
  }
  const outside = makePage({ scripts: ['frame/child-bridge-adapter.js'] });
  assert.equal(outside.window.l4win, undefined);
  assert.equal(outside.window.__childAdapterError, undefined, 'outside the shell it leaves no trace');
});

test('a viewer updated quickly shows only the newest image with its own caption', async () => {
  const releases = {};
  const { window, shell } = child('<img id="pvimg">', {
    overlay_ready: () => ({ num: 3, total: 8, seq: 3 }),
    viewer_get_image: ({ seq }) => new Promise((r) => { releases[seq] = () => r(new Uint8Array([seq]).buffer); }),
  });
  const shown = [];
  window.viewerwin.onData((m) => shown.push([m.num, m.bytes && m.bytes[0]]));
  await tick();
  shell.fire('viewer:data', { num: 4, total: 8, seq: 4 });
  await tick();
  releases[4]();
  releases[3] && releases[3]();
  await tick();
  assert.deepEqual(shown, [[4, 4]]);
});

test('the setup bridge draws its snapshot unless a newer model came while it was asked for', async () => {
  // [an update on the way while the snapshot is asked for, what the window draws]
  for (const [update, want] of [[true, ['update: idle']], [false, ['snapshot: busy']]]) {
    let answer;
    const { window, shell } = child('<div id="setup-panel"></div>', { setup_child: () => new Promise((r) => { answer = r; }) });
    const drawn = [];
    window.setupwin.onData((m) => drawn.push(m.from + ': ' + (m.busy ? 'busy' : 'idle')));
    await tick();
    if (update) shell.fire('setup:data', { session: 's', from: 'update', busy: false });
    answer({ session: 's', from: 'snapshot', busy: true });
    await tick();
    assert.deepEqual(drawn, want, 'update on the way: ' + update);
  }
});

test('an empty ready reply is written to lastError', async () => {
  const { window } = child('<img id="pvimg">', { overlay_ready: () => null });
  window.viewerwin.onData(() => {});
  await tick();
  assert.equal(window.viewerwin.lastError, 'overlay_ready 返回空(主窗口还没存数据)');
});

test('the blocking bridge prefers live data, sends one action per id, and lets a refused escape retry', async () => {
  let ready;
  let refuse = true;
  const { window, shell } = child('', {
    overlay_ready: () => new Promise((r) => { ready = r; }),
    l4_escape: () => (refuse ? { ok: false, error: 'L4_ID_MISMATCH' } : { ok: true }),
  }, { l4Id: 'l4-1' });
  const got = [];
  window.l4win.onData((p) => got.push(p.title));
  await tick();
  shell.fire('l4:data', { id: 'l4-2', title: 'live' });
  ready({ id: 'l4-1', title: 'stale snapshot' });
  await tick();
  assert.deepEqual(got, ['live']);
  window.l4win.action();
  window.l4win.action();
  assert.equal(shell.calls.filter((c) => c.emit === 'l4:action').length, 1);
  const { window: w2 } = child('', { l4_escape: () => (refuse ? { ok: false } : { ok: true }) }, { l4Id: 'l4-9' });
  assert.equal((await w2.l4win.escape()).ok, false);
  refuse = false;
  assert.equal((await w2.l4win.escape()).ok, true, 'a refused escape can be retried');
  assert.equal((await w2.l4win.escape()).ok, false, 'once started, no second escape');
});
