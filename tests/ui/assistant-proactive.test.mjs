// Preset suggestions: the relevance of a candidate to the visible area, the watcher's cooldown and
// stale results, and the cloud grant's limit of 20 requests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const A = require('../../ui-pure/agent/assistant-proactive.js');

test('relevance: polygon or focus rectangle, nothing under 15 % of the candidate', () => {
  const focus = { left: 0, top: 0, right: 100, bottom: 100 };
  // 10 % of the candidate inside the view: no score.
  assert.equal(A.relevance({ left: 90, top: 0, right: 190, bottom: 100 }, focus), 0);
  assert.equal(A.relevance({ left: 80, top: 0, right: 180, bottom: 100 }, focus), 0.2);
  const tri = [[0, 0], [100, 0], [0, 100]];
  assert.equal(A.relevance({ left: 0, top: 0, right: 50, bottom: 50 }, null, tri), 2500 / 5000);
  assert.equal(A.relevance({ left: 60, top: 60, right: 100, bottom: 100 }, focus, tri), 0);
  assert.equal(A.validPolygon([[0, 0], [1, 1], [2, 2]]), null, 'no area');
  assert.equal(A.rect({ left: 1, top: 1, width: 0, height: 2 }), null);
  const view = { docId: 1, activeDocumentBound: true, status: 'available', bounds: focus, selection: { status: 'none' } };
  assert.deepEqual(A.verifiedFocus(view, 'viewport'), focus);
  assert.equal(A.verifiedFocus(view, 'selection'), null);
  assert.equal(A.verifiedFocus(Object.assign({}, view, { activeDocumentBound: false }), 'viewport'), null);
  assert.deepEqual(A.focusOf({ viewport: { status: 'available', bounds: focus } }), { kind: 'viewport', bounds: focus });
  assert.deepEqual(A.focusOf({ selection: { status: 'present', bounds: focus } }), { kind: 'selection', bounds: focus });
});

function scene() {
  const clock = { t: 1000 };
  const timers = [];
  let view = { docId: 1, activeDocumentBound: true, status: 'available', bounds: { left: 0, top: 0, right: 100, bottom: 100 }, contentRevision: 1, zoomPercent: 100 };
  const states = [];
  const sent = [];
  const ctx = {
    now: () => clock.t, setTimeout: (fn) => { timers.push(fn); return timers.length; }, clearTimeout: () => {},
    viewState: async () => Object.assign({}, view),
    presets: () => [{ id: 'p1', title: '修脸', category: 'face' }],
    runtime: () => ({ verified: true, model: 'm', fingerprint: 'fp' }),
    confirm: async () => true, firstUse: async () => true, token: () => 1, current: () => true,
    capture: async () => ({ docId: view.docId, docWidth: 100, docHeight: 100, mime: 'image/png', imageBase64: 'AA' }),
    analyze: async (prompt) => { sent.push(prompt); return { text: '[{"presetId":"p1","partLabel":"脸"},{"presetId":"nope"}]' }; },
    onState: (s) => states.push(s),
  };
  const f = A.suggestions(ctx);
  const flush = async () => { for (let i = 0; i < 5; i += 1) await new Promise((r) => setImmediate(r)); };
  const step = async (ms) => { clock.t += ms; const fns = timers.splice(0); for (const fn of fns) fn(); await flush(); };
  return { f, clock, step, flush, states, sent, setView: (v) => { view = Object.assign({}, view, v); } };
}

test('the cloud source: a still view once, a moving view waits, no 21st request', async () => {
  const s = scene();
  await s.f.setSource('cloud');
  await s.f.setEnabled(true);
  await s.flush();
  assert.equal(s.f.snapshot().status, 'cooldown');
  assert.equal(s.f.snapshot().text, '视图稳定后更新 · 本次已发送 0/20');
  // Panning during the cooldown puts the analysis off until the view is still again.
  await s.step(2000); s.setView({ zoomPercent: 120 }); await s.step(1500);
  assert.equal(s.sent.length, 0);
  await s.step(3000);
  assert.equal(s.sent.length, 1);
  assert.match(s.sent[0], /^根据整张画布中的关注区域推荐最多5条已有预设，只返回JSON数组：\[\{"presetId":"已有ID","partLabel":"部位和简短原因"\}\]。无法判断时返回\[\]。不要生成坐标，不执行操作。画布尺寸：100x100；/);
  assert.deepEqual(s.f.snapshot().suggestions, [{ presetId: 'p1', title: '修脸', partLabel: '脸', cloud: true }]);
  // The same still view is not sent again, however long it stays.
  for (let i = 0; i < 5; i += 1) await s.step(61000);
  assert.equal(s.sent.length, 1);
  for (let i = 2; i <= 25; i += 1) { s.setView({ contentRevision: i }); await s.step(1500); await s.step(61000); await s.step(1500); }
  assert.equal(s.sent.length, 20);
  assert.equal(s.f.snapshot().status, 'limit');
  assert.equal(s.f.snapshot().text, '本次云端建议已达到20次上限 · 本次已发送 20/20');
});

test('a model suggestion in viewport mode asks for a manual selection first', async () => {
  const s = scene();
  await s.f.setSource('cloud');
  await s.f.setEnabled(true);
  await s.step(3500);
  const [sug] = s.f.snapshot().suggestions;
  assert.ok(sug);
  const r = await s.f.act(sug);
  assert.equal(r.message, '请先在 Photoshop 框选要处理的对象，再切换到“当前手动选区”等待建议更新');
  assert.equal((await s.f.act({ presetId: 'other' })).message, '建议已更新，请重新选择');
});
