// The Eagle archive tab against an archive plug-in double answering through the relay command:
// the pairing key, the protocol check, the selection count, declined and half-done commits.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, until } from './lib/page.mjs';

afterEach(closeAllPages);
const KEY = 'ab'.repeat(24);

// Answers as the plug-in does: JSON bodies, "ok" false with code and message on refusal.
function pluginDouble(over = {}) {
  const d = { requests: [], protocol: 1, commit: null, prepared: [] };
  d.handler = ({ args }) => {
    const url = new URL(args.url);
    const reply = (body, status = 200) => ({ ok: status < 300, status, body: JSON.stringify(body), headers: {} });
    // The main page's own start-up asks the online service through the same relay: not ours.
    if (url.host !== '127.0.0.1:41596') return reply({ ok: false, code: 'NOT_FOUND', message: '不是 Eagle 插件' }, 404);
    d.requests.push(args);
    if (args.headers.Authorization !== 'Bearer ' + KEY) return reply({ ok: false, code: 'EAGLE_PAIRING_REQUIRED', message: '连接码不对' }, 401);
    const path = url.pathname;
    if (path === '/v1/status') return reply({ ok: true, protocol: d.protocol, capabilities: ['move-folder'], library: '素材库' });
    if (path === '/v1/catalog') return reply({ ok: true, library: '素材库', selection: url.searchParams.get('query') === '', truncated: false,
      items: [{ id: 'E1', name: '海报A', folders: ['F1'], tags: [] }, { id: 'E2', name: '海报B', folders: [], tags: ['x'] }, { id: 'E3', name: '海报C', folders: [], tags: [] }],
      folders: [{ id: 'F1', name: '待整理' }, { id: 'F2', name: '已交付' }] });
    if (path === '/v1/receipts') return reply({ ok: true, receipts: [] });
    if (path === '/v1/prepare') {
      const b = JSON.parse(args.body);
      d.prepared.push(b);
      return reply({ ok: true, plan: { id: 'plan-' + d.prepared.length, library: '素材库', addTags: b.addTags, toFolder: b.toFolderId ? { id: b.toFolderId, name: '已交付' } : null, fromFolder: null,
        rows: b.itemIds.map((id) => ({ id, before: { name: id, folders: [] }, after: { folders: [b.toFolderId] } })) } });
    }
    if (path === '/v1/commit') return d.commit ? d.commit(JSON.parse(args.body)) : reply({ ok: true, receipt: { id: 'r1', status: 'completed', rows: [] } });
    return reply({ ok: false, code: 'NOT_FOUND', message: '没有这个接口' }, 404);
  };
  Object.assign(d, over);
  return d;
}

function eaglePage(plugin) {
  // The price and model-list refreshes the page starts two seconds after load go through the
  // same relay command; on a loaded machine they landed among the plug-in's requests.
  const p = mainPage({ handlers: { http_fetch: plugin.handler }, before: (w) => { w.K4_NO_AUTO_REFRESH = true; } });
  const box = p.window.document.createElement('div');
  p.window.document.getElementById('zones').appendChild(box);
  p.window.K4EagleUI.mount(box, {});
  const $ = (s) => box.querySelector(s);
  const press = (name) => $('[data-eagle-action="' + name + '"]').click();
  const status = () => $('.eagle-status').textContent;
  const connect = async (code) => { $('[data-eagle="code"]').value = code; press('connect'); };
  return { ...p, box, $, press, status, connect };
}

test('a bad code sends nothing; protocol 2 is refused and stays disconnected; the key rides only as a bearer, direct', async () => {
  const plugin = pluginDouble();
  const e = eaglePage(plugin);
  for (const bad of [KEY.slice(1), KEY.toUpperCase()]) {
    await e.connect(bad);
    await until(() => e.status().includes('连接码无效'));
    assert.equal(e.$('[data-eagle="code"]').value, '', 'the field is cleared at once');
  }
  assert.equal(plugin.requests.length, 0);

  plugin.protocol = 2;
  await e.connect(KEY);
  await until(() => e.status() === 'Eagle 归档插件版本不兼容');
  assert.equal(e.window.K4EagleUI.connected(), false);

  plugin.protocol = 1;
  await e.connect(KEY);
  await until(() => e.status() === '资料库：素材库 · Eagle 当前选中 3 项');
  for (const r of plugin.requests) {
    assert.equal(r.direct, true, 'never through a proxy');
    assert.equal(r.url.startsWith('http://127.0.0.1:41596/v1/'), true);
  }
  const seen = JSON.stringify(e.logs) + e.window.document.body.textContent;
  assert.equal(seen.includes(KEY), false, 'the key is in no log and nowhere on the page');
});

test('a commit declined in Eagle shows "已取消，未写入" and reports nothing', async () => {
  const plugin = pluginDouble();
  plugin.commit = () => ({ ok: false, status: 409, body: JSON.stringify({ ok: false, code: 'EAGLE_CANCELLED', message: '用户取消', cancelled: true }) });
  const e = eaglePage(plugin);
  await e.connect(KEY);
  await until(() => e.box.querySelectorAll('.eagle-item input').length === 3);
  e.box.querySelectorAll('.eagle-item input')[0].checked = true;
  e.press('prepare');
  await until(() => e.$('.eagle-plan'));
  assert.equal(e.$('.eagle-plan-head').textContent, '待确认：1 项');
  e.press('commit');
  await until(() => e.status().endsWith('已取消，未写入'));
  assert.equal(e.window.document.querySelectorAll('#errors .error-card').length, 0);
});

test('a commit that fails half way keeps its receipt, and "重新准备未完成项" prepares only the unapplied rows', async () => {
  const plugin = pluginDouble();
  plugin.commit = () => ({ ok: false, status: 500, body: JSON.stringify({ ok: false, code: 'EAGLE_PARTIAL', message: '部分条目没写进去',
    receipt: { id: 'r9', status: 'partial', addTags: ['交付'], toFolder: { id: 'F2', name: '已交付' }, fromFolder: null,
      rows: [{ id: 'E1', status: 'applied', before: { name: '海报A' } }, { id: 'E2', status: 'failed', before: { name: '海报B' } }, { id: 'E3', status: 'uncertain', before: { name: '海报C' } }] } }) });
  const e = eaglePage(plugin);
  await e.connect(KEY);
  await until(() => e.box.querySelectorAll('.eagle-item input').length === 3);
  e.box.querySelectorAll('.eagle-item input').forEach((b) => { b.checked = true; });
  e.press('prepare');
  await until(() => e.$('.eagle-plan'));
  e.press('commit');
  await until(() => e.$('.eagle-receipt'));
  assert.equal(e.$('.eagle-plan'), null, 'the plan is dropped');
  assert.deepEqual([...e.box.querySelectorAll('.eagle-receipt-row')].map((r) => r.textContent), ['海报A [E1] 已核对', '海报B [E2] 失败', '海报C [E3] 结果待重新读取']);
  e.press('retry');
  await until(() => plugin.prepared.length === 2);
  assert.deepEqual(plugin.prepared[1], { itemIds: ['E2', 'E3'], addTags: ['交付'], fromFolderId: '', toFolderId: 'F2' });
});
