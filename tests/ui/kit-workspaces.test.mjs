// Workspaces (one per id, the close protocol, Escape and focus), the ComfyUI check through the
// relay, and the stack rail's counts on a jsdom page.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';

afterEach(closeAllPages);

const BODY = `<!doctype html><html><body><button id="opener">打开</button>
<div id="detail" class="detail-card"><div class="dc-scroll"><div id="dcBody"></div></div></div>
<div id="errors"></div><div id="tasks"></div></body></html>`;

function wsPage({ http, reports } = {}) {
  return makePage({
    html: BODY,
    before(w) {
      if (http) w.uiwin = { http: { fetch: (o) => { http.calls.push(o); return Promise.resolve(http.reply(o)); } } };
      if (reports) w.ERR = { report: (code, o) => reports.push(['report', code, o.message, o.resolveKey]), resolve: (k) => reports.push(['resolve', k]) };
    },
    scripts: ['layout/workspaces.js', 'layout/workspace-stack-rail.js'],
  });
}

test('opening the same id twice returns the first workspace and focuses it', () => {
  const { window, document } = wsPage();
  const W = window.K4Workspaces;
  const a = W.open('net', '网络', '说明', (h) => { const b = document.createElement('button'); b.id = 'inner'; h.body.appendChild(b); });
  const b = W.open('net', '网络', '说明', () => { throw new Error('must not mount again'); });
  assert.equal(a, b);
  assert.equal(document.activeElement.className, 'k4-workspace-back', 'its first button takes the focus');
  assert.equal(document.querySelectorAll('[data-workspace="net"]').length, 1);
  assert.equal(a.element.getAttribute('role'), 'region');
  assert.equal(a.element.querySelector('h2').textContent, '网络');
});

test('a close guard resolving false keeps the workspace; a second close during the wait returns the same promise', async () => {
  const { window } = wsPage();
  let release;
  const h = window.K4Workspaces.open('edit', '编辑', '', (hh) => { hh.setBeforeClose(() => new Promise((r) => { release = r; })); });
  const first = h.close();
  const second = h.close();
  assert.equal(first, second);
  release(false);
  assert.equal(await first, false);
  assert.equal(h.closed, false);
  assert.equal(h.element.isConnected, true);
  assert.equal(h.close(true), true, 'a forced close ignores the guard');
  assert.equal(h.element.isConnected, false);
});

test('requestCloseAll stops at the first refusal and leaves the later ones open', async () => {
  const { window } = wsPage();
  const W = window.K4Workspaces;
  const a = W.open('a', 'A', '', () => {});
  const b = W.open('b', 'B', '', (h) => h.setBeforeClose(() => false));
  const c = W.open('c', 'C', '', () => {});
  assert.equal(await W.requestCloseAll(), false);
  assert.deepEqual([a.closed, b.closed, c.closed], [true, false, false]);
  assert.equal(await W.requestCloseAll('b'), true, 'except the refusing one');
  assert.equal(c.closed, true);
});

test('Escape inside a workspace closes it and returns the focus to the button that opened it', () => {
  const { window, document } = wsPage();
  document.getElementById('opener').focus();
  const h = window.K4Workspaces.open('esc', 'E', '', (hh) => { const i = document.createElement('input'); hh.body.appendChild(i); i.focus(); });
  document.activeElement.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal(h.closed, true);
  assert.equal(document.activeElement.id, 'opener');
});

test('a mount function that throws leaves no half-built workspace; the account switch closes them all', () => {
  const { window, document } = wsPage();
  const W = window.K4Workspaces;
  assert.throws(() => W.open('bad', 'B', '', () => { throw new Error('坏了'); }), /坏了/);
  assert.equal(document.querySelector('[data-workspace="bad"]'), null);
  assert.equal(W.get('bad'), null);
  const h = W.open('x', 'X', '', () => {});
  window.dispatchEvent(new window.CustomEvent('lumivander:storage-context'));
  assert.equal(h.closed, true);
  assert.equal(W.hasEmbedded(), false);
});

test('unsaved changes: the choice group, the same promise twice, and save and return', async () => {
  const { window } = wsPage();
  const h = window.K4Workspaces.open('u', 'U', '', () => {});
  const p1 = window.K4Workspaces.confirmUnsaved(h, () => Promise.reject(new Error('存不上')));
  assert.equal(window.K4Workspaces.confirmUnsaved(h, () => {}), p1);
  const buttons = [...h.footer.querySelectorAll('.k4-workspace-unsaved button')].map((b) => b.textContent);
  assert.deepEqual(buttons, ['继续编辑', '放弃修改', '保存并返回']);
  h.footer.querySelectorAll('.k4-workspace-unsaved button')[2].click();
  await tick(5);
  assert.equal(h.state.textContent, '存不上', 'a failed save keeps the choice');
  h.footer.querySelectorAll('.k4-workspace-unsaved button')[1].click();
  assert.equal(await p1, true);
});

test('ComfyUI check: an address with user-info is refused before any request', async () => {
  const http = { calls: [], reply: () => ({ ok: true, body: '{}' }) };
  const reports = [];
  const { window, document } = wsPage({ http, reports });
  const result = document.createElement('div');
  for (const address of ['http://user:pw@127.0.0.1:8188', 'http://user@host:8188/', 'ftp://host/', 'not a url']) {
    const r = await window.K4Workspaces.checkComfy({ address, key: '', result });
    assert.equal(r.ok, false);
    assert.equal(result.textContent, '请填写不含账号密码的 HTTP 或 HTTPS 服务地址');
  }
  assert.equal(http.calls.length, 0);
  assert.deepEqual(reports[0], ['report', 'PROVIDER_TEST_FAILED', '请填写不含账号密码的 HTTP 或 HTTPS 服务地址', 'comfy-test']);
});

test('ComfyUI check: /system_stats through the relay without a double slash, with the key as a bearer token', async () => {
  const replies = [
    { ok: true, status: 200, body: JSON.stringify({ system: { os: 'posix' }, devices: [{ name: 'cuda:0' }, { name: 'cpu' }] }) },
    { ok: false, status: 401, body: '' },
    { ok: true, status: 200, body: '<html>' },
    { ok: false },
  ];
  const http = { calls: [], reply: () => replies.shift() };
  const reports = [];
  const { window, document } = wsPage({ http, reports });
  const result = document.createElement('div');
  const ok = await window.K4Workspaces.checkComfy({ address: 'http://127.0.0.1:8188/?x=1#y', key: ' sk-1 ', result });
  assert.equal(JSON.parse(JSON.stringify(http.calls[0])).url, 'http://127.0.0.1:8188/system_stats');
  assert.equal(http.calls[0].method, 'GET');
  assert.equal(http.calls[0].timeoutMs, 10000);
  assert.equal(http.calls[0].headers.Authorization, 'Bearer sk-1');
  assert.equal(ok.ok, true);
  assert.equal(result.textContent, 'ComfyUI 连接正常 · 2 个计算设备；实际生成仍需对应工作流、模型和节点。');
  assert.deepEqual(reports.at(-1), ['resolve', 'comfy-test']);

  await window.K4Workspaces.checkComfy({ address: 'https://comfy.example/base/', key: '', result });
  assert.equal(http.calls[1].url, 'https://comfy.example/base/system_stats');
  assert.equal('Authorization' in http.calls[1].headers, false);
  assert.equal(result.textContent, '连接失败（HTTP 401），请确认服务已启动、地址和 Key 正确');
  await window.K4Workspaces.checkComfy({ address: 'http://127.0.0.1:8188', key: '', result });
  assert.equal(result.textContent, '地址可以访问，但不是可识别的 ComfyUI 服务');
  await window.K4Workspaces.checkComfy({ address: 'http://127.0.0.1:8188', key: '', result });
  assert.equal(result.textContent, '连接失败，请确认服务已启动、地址和 Key 正确');
});

test('ComfyUI check: a relay that is not there yet ("命令 http_fetch 不存在") ends as a failed check, never a throw', async () => {
  const reports = [];
  const { window, document } = makePage({
    html: BODY,
    before(w) {
      w.uiwin = { http: { fetch: () => Promise.reject('命令 http_fetch 不存在') } };
      w.ERR = { report: (code, o) => reports.push([code, o.message]), resolve: () => {} };
    },
    scripts: ['layout/workspaces.js'],
  });
  const result = document.createElement('div');
  const r = await window.K4Workspaces.checkComfy({ address: 'http://127.0.0.1:8188', key: '', result });
  assert.equal(r.ok, false);
  assert.deepEqual(reports, [['PROVIDER_TEST_FAILED', '连接失败，请确认服务已启动、地址和 Key 正确']]);
});

test('stack rail: with an L3 question the error stack stays visible and the count leaves it out; no tasks disables the task button', async () => {
  const { window, document } = wsPage();
  const errors = document.getElementById('errors');
  for (const sev of ['L2', 'L3', 'L1']) { const c = document.createElement('div'); c.className = 'error-card'; c.setAttribute('data-severity', sev); errors.appendChild(c); }
  const detail = document.getElementById('detail');
  window.K4Workspaces.open('ws', 'W', '', () => {});
  detail.classList.add('workspace-host', 'show');
  await tick(60);
  const rail = document.querySelector('.k4-workspace-stack-rail');
  assert.ok(rail);
  const [tasksBtn, notesBtn] = rail.querySelectorAll('button');
  assert.equal(tasksBtn.textContent, '任务 0');
  assert.equal(tasksBtn.disabled, true);
  assert.equal(notesBtn.textContent, '提示 2');
  assert.equal(notesBtn.getAttribute('aria-label'), '保存并返回查看提示，共 2 项');
  assert.equal(window.K4WorkspaceStackRail.isHidden('tasks'), true);
  assert.equal(window.K4WorkspaceStackRail.isHidden('errors'), false, 'an L3 decision keeps the error stack usable');
  assert.ok(document.body.classList.contains('k4-workspace-stacks-summary'));
  detail.classList.remove('show');
  await tick(60);
  assert.equal(document.querySelector('.k4-workspace-stack-rail'), null);
  assert.equal(window.K4WorkspaceStackRail.isHidden('tasks'), false);
});

test('stack rail: without a workspace a change to the error stack is one refresh, not one every frame', async () => {
  const { window, document } = wsPage();
  let frames = 0;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => { frames += 1; return raf(fn); };
  document.getElementById('errors').className = 'errors';
  await tick(200);
  assert.ok(frames <= 2, frames + ' refreshes for one change');
});
