// The card face and the zone over a stand-in agent service: what a pending question offers, how a
// long-running tool counts in place, and the settings page's limits.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, until } from './lib/page.mjs';

afterEach(closeAllPages);

function serviceStandIn(w, snap) {
  const calls = [];
  const listeners = new Set();
  const base = {
    task: { state: 'idle', title: '', source: 'zone', step: '', reply: '', error: '', ask: null, at: Date.now() },
    connection: { ready: true, model: 'gpt-4o', busy: false }, conversations: [], conversationId: '', conversationTitle: '', messages: [], hasAttachment: false,
    activity: [], plan: [], ask: null, queue: [], starts: [], quick: [], prefs: { mode: 'each', care: 'normal', fallback: 'ask', reasoning: '' }, probe: null,
    scopes: [{ id: 'all', label: '所有打开的图' }, { id: 'current', label: '当前这张图' }],
  };
  let state = Object.assign(base, snap);
  w.K4AgentService = {
    snapshot: () => JSON.parse(JSON.stringify(state)),
    subscribe(fn) { listeners.add(fn); fn(this.snapshot()); return () => listeners.delete(fn); },
    set(patch) { state = Object.assign({}, state, patch); for (const fn of listeners) fn(this.snapshot()); },
    answer: (t) => { calls.push(['answer', t]); return Promise.resolve({ ok: true }); },
    start: (id) => { calls.push(['start', id]); return Promise.resolve({ ok: true }); },
    startText: (s) => s.prompt, stop: () => calls.push(['stop']), dismiss: () => calls.push(['dismiss']), submit: (t) => { calls.push(['submit', t]); return Promise.resolve({ ok: true }); },
    setPrefs: (p) => calls.push(['prefs', p]), setStarts: (rows) => { calls.push(['starts', rows.length]); state = Object.assign({}, state, { starts: rows.slice(0, 8) }); return { ok: true }; },
    resetStarts() {}, setQuick() {}, addQuick() {}, probe: async () => ({ ok: true }),
  };
  return calls;
}

test('face: a pending question offers its options and a click answers it', async () => {
  const p = makePage({ scripts: ['agent/agent-zone.js'], before: (w) => { w.__calls = serviceStandIn(w, {
    task: { state: 'replied', title: '修脸', source: 'main', step: '', reply: '要改哪边？', error: '', ask: { question: '要改哪边？', options: ['左脸', '右脸'] }, at: Date.now() },
    ask: { question: '要改哪边？', options: ['左脸', '右脸'] },
  }); } });
  const node = p.document.createElement('div');
  p.document.body.appendChild(node);
  p.window.K4AgentZone.mountFace(node);
  assert.equal(node.querySelector('.agent-badge').textContent, '等你');
  assert.equal(node.querySelector('.agent-question').textContent, '要改哪边？');
  const buttons = [...node.querySelectorAll('button')].map((b) => b.textContent);
  for (const label of ['左脸', '右脸', '回话 ›', '先不做']) assert.ok(buttons.includes(label), label);
  [...node.querySelectorAll('button')].find((b) => b.textContent === '右脸').click();
  [...node.querySelectorAll('button')].find((b) => b.textContent === '先不做').click();
  await until(() => p.window.__calls.length === 2);
  assert.deepEqual(JSON.parse(JSON.stringify(p.window.__calls)), [['answer', '右脸'], ['answer', '先不做了，停在这里，告诉我现在的状态。']]);
});

test('face: a tool running for 61 s counts in place in the slow style; the rest is not rebuilt', async () => {
  const p = makePage({ scripts: ['agent/agent-zone.js'], before: (w) => { serviceStandIn(w, {
    task: { state: 'running', title: '修脸', source: 'main', step: '正在看图', reply: '', error: '', ask: null, at: Date.now() },
    activity: [{ seq: 1, at: Date.now() - 61000, kind: 'tool', id: 'c1', name: 'canvas_look', label: '看图', detail: '整张', state: 'run' }],
  }); } });
  const node = p.document.createElement('div');
  p.document.body.appendChild(node);
  p.window.K4AgentZone.mountFace(node);
  const time = node.querySelector('.agent-act-time');
  assert.equal(time.textContent, '已 61 秒');
  assert.ok(time.classList.contains('slow'));
  assert.equal(node.querySelector('.agent-next').textContent, '正在看图 · 整张');
  const row = node.querySelector('.agent-act');
  await until(() => time.textContent === '已 62 秒', 5000);
  assert.equal(node.querySelector('.agent-act'), row, 'the row is the same element');
});

test('zone settings: a ninth start button is refused and the rail names the same ids as the card registry', async () => {
  const p = makePage({ scripts: ['agent/agent-zone.js'], before: (w) => { w.__calls = serviceStandIn(w, {
    starts: Array.from({ length: 8 }, (_, i) => ({ id: 's' + i, label: '按钮' + i, prompt: '做' + i, scope: 'current' })),
  }); } });
  const zoneEl = p.document.createElement('div');
  p.document.body.appendChild(zoneEl);
  const z = p.window.K4AgentZone.mountZone(zoneEl, {});
  assert.equal(p.window.K4AgentZone.mountZone(zoneEl, {}), z, 'one zone per element');
  z.open('starts');
  const add = [...zoneEl.querySelectorAll('button')].find((b) => b.textContent === '＋加一个按钮');
  add.click();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(p.window.__calls.filter((c) => c[0] === 'starts').length, 0, 'nothing saved for a ninth');
  assert.equal(zoneEl.querySelectorAll('.agent-start-editor').length, 8);
  assert.deepEqual(JSON.parse(JSON.stringify(z.tabs().map((t) => t.id))), ['chat', 'history', 'task', 'results', 'model', 'perm', 'probe', 'way', 'starts', 'quick']);
});

test('history: the current conversation is marked by its id, even among equal titles', async () => {
  const p = makePage({ scripts: ['agent/agent-zone.js'], before: (w) => { w.__calls = serviceStandIn(w, {
    conversations: [{ id: 'a', title: '新会话' }, { id: 'b', title: '新会话' }], conversationId: 'b', conversationTitle: '新会话',
  }); w.K4AgentService.switchConversation = (id) => w.__calls.push(['switch', id]); w.K4AgentService.deleteConversation = () => w.__calls.push(['delete']); } });
  const zoneEl = p.document.createElement('div');
  p.document.body.appendChild(zoneEl);
  p.window.K4AgentZone.mountZone(zoneEl, {}).open('history');
  const rows = [...zoneEl.querySelectorAll('.agent-conv')];
  assert.deepEqual(rows.map((r) => !!r.querySelector('.agent-badge')), [false, true]);
  [...rows[0].querySelectorAll('button')].find((b) => b.textContent === '删除').click();
  await until(() => p.window.__calls.length === 2);
  assert.deepEqual(JSON.parse(JSON.stringify(p.window.__calls)), [['switch', 'a'], ['delete']], 'acting on another row switches to it first');
});

test('quick commands: moving up, deleting and adding by Enter hand the service the new list', async () => {
  const p = makePage({ scripts: ['agent/agent-zone.js'], before: (w) => {
    w.__calls = serviceStandIn(w, { quick: ['一', '二', '三'] });
    w.K4AgentService.setQuick = (rows) => { w.__calls.push(['quick', rows.slice()]); w.K4AgentService.set({ quick: rows.slice() }); };
    w.K4AgentService.addQuick = (t) => w.__calls.push(['add', t]);
  } });
  const zoneEl = p.document.createElement('div');
  p.document.body.appendChild(zoneEl);
  p.window.K4AgentZone.mountZone(zoneEl, {}).open('quick');
  const box = () => zoneEl.querySelector('.agent-quick');
  const rowButton = (i, name) => [...box().querySelectorAll('.agent-row')[i].querySelectorAll('button')].find((b) => b.textContent === name);
  assert.equal(rowButton(0, '上移').disabled, true, 'the first row cannot move up');
  rowButton(2, '上移').click();
  await until(() => box().querySelector('.agent-row span').textContent === '一' && box().querySelectorAll('.agent-row')[1].textContent.startsWith('三'));
  rowButton(0, '删除').click();
  await until(() => box().querySelectorAll('.agent-row span').length === 2);
  const input = box().querySelector('input');
  input.value = '  调亮一点 ';
  input.dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'Enter' }));
  input.value = '   ';
  input.dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'Enter' }));
  assert.deepEqual(JSON.parse(JSON.stringify(p.window.__calls)), [['quick', ['一', '三', '二']], ['quick', ['三', '二']], ['add', '调亮一点']]);
  assert.equal(input.value, '', 'the field is emptied after adding');
});
