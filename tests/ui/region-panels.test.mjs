// The region tools' panels on jsdom against a stand-in region session with the session's
// operations: the number fields' rules, the mask fields from the return settings, the
// partition checklist's planning, the main button's re-planning, the preset picker, the
// records row, and a missing or failing session. Timers run on a fake clock.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';

afterEach(closeAllPages);

function fakeClock(w) {
  let now = 0, seq = 0;
  const timers = new Map();
  w.setTimeout = (fn, ms) => { const id = ++seq; timers.set(id, { at: now + Math.max(0, Number(ms) || 0), fn }); return id; };
  w.clearTimeout = (id) => { timers.delete(id); };
  return {
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        timers.delete(next[0]);
        now = next[1].at;
        next[1].fn();
      }
      now = end;
    },
  };
}
const flush = async () => { for (let i = 0; i < 30; i++) await Promise.resolve(); };

const DOCS = [{ id: 101, name: '人像.psd', width: 4000, height: 3000 }, { id: 102, name: '海报.psd', width: 1200, height: 1800 }];
function standIn(mode, { docs = DOCS, active = 102, records = [], listed = null } = {}) {
  const listeners = new Set();
  const calls = [];
  let snap = { mode, busy: false, regions: [], presets: [{ id: 'p1', title: '夜景', content: '夜色 霓虹' }, { id: 'p2', title: '胶片', provider: 'comfyui', content: '胶片颗粒' }], options: null, status: '', done: 0, pending: 0, failed: 0 };
  const regionsFor = (c) => (mode === 'partition' ? c.docIds : [0, 1]).map((d, i) => ({ id: 'r' + i, status: 'pending', selection: { left: 0, top: 0, width: 100, height: 100, right: 100, bottom: 100 }, doc: { id: d, width: 100, height: 100 }, outputs: [] }));
  const s = {
    calls,
    set(patch) { snap = Object.assign({}, snap, patch); for (const l of Array.from(listeners)) l(snap); },
    subscribe(l) { listeners.add(l); return () => listeners.delete(l); },
    snapshot: () => snap,
    listDocs: async () => { if (listed) await listed; return { documents: docs.map((d) => Object.assign({}, d)) }; },
    probeDoc: async () => docs.find((d) => d.id === active) || null,
    plan: async (c) => { calls.push(['plan', JSON.parse(JSON.stringify(c))]); s.set({ regions: regionsFor(c), options: c.options, batch: c.batch, status: '已规划' }); },
    update: async (p) => { calls.push(['update', JSON.parse(JSON.stringify(p))]); },
    run: async () => { calls.push(['run']); },
    reset: async () => { calls.push(['reset']); s.set({ regions: [], options: null }); },
    listRecords: async () => records,
    loadRecord: async (id) => { calls.push(['loadRecord', id]); },
    thumb: () => '', docThumb: () => ({ url: '' }),
    retry: async () => calls.push(['retry']), transfer: async () => calls.push(['transfer']), stop: async () => calls.push(['stop']), frame: async () => calls.push(['frame']),
  };
  return s;
}
function regionPage(mode, { session, settings = { returnFeather: true, returnFeatherShrink: '1', returnFeatherBlur: '1.5' }, module = true } = {}) {
  let clock;
  const reports = [];
  const p = makePage({
    before: (w) => {
      clock = fakeClock(w);
      w.HTMLCanvasElement.prototype.getContext = () => null;
      w.settingsRuntime = settings;
      w.ERR = { report: (code, o) => { reports.push([code, o.message]); return {}; } };
    },
    scripts: ['color/tool-workbench.js', 'color/panel-region.js'],
  });
  const w = p.window;
  const s = session || standIn(mode);
  if (module) w.K4RegionWorkbench = { attach: async (m) => { if (s instanceof Error) throw s; assert.equal(m, mode); return s; } };
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  w.K4ToolWorkbench.renderInto(mode, box, null);
  const q = (sel) => box.querySelector(sel);
  const field = (n) => q('[data-twreg-field="' + n + '"]');
  const type = (n, v) => { const f = field(n); f.value = v; f.dispatchEvent(new w.Event('input')); f.dispatchEvent(new w.Event('change')); };
  return { w, box, s, q, field, type, reports, clock, step: async (ms) => { clock.advance(ms); await flush(); }, status: () => q('[data-twregstatus]').textContent };
}

test('number fields: empty takes the default, a typed 0 stays 0, out of range is clamped when the field is left', async () => {
  const h = regionPage('tiles');
  await h.step(0);
  assert.deepEqual([h.field('tileSize').value, h.field('overlap').value, h.q('[data-twreg-slider="overlap"]').value], ['2048', '256', '256']);
  h.type('blur', '0');
  h.type('inset', '');
  h.type('tileSize', '5000');
  assert.equal(h.field('tileSize').value, '4096');
  h.type('overlap', '12.6');
  assert.deepEqual([h.field('overlap').value, h.q('[data-twreg-slider="overlap"]').value], ['13', '13'], 'slider and field mirror each other');
  h.type('batch', '9');
  await h.step(0);
  assert.deepEqual(h.s.calls.pop(), ['update', { batch: 4 }], 'the batch goes at once, clamped');
  assert.equal(h.q('[data-twrun]').disabled, true, 'tiles start from a plan');
  h.q('[data-twreg="replan"]').click();
  await h.step(0);
  const [plan] = h.s.calls;
  assert.deepEqual(plan[1].options, { tileSize: 4096, overlap: 13, maxEdge: 2048, inset: 0, blur: 0 });
  assert.equal(h.q('[data-twreglabel]').textContent, '2 个区域');
  assert.equal(h.q('[data-twregstate]').textContent, '已规划 · 2 块 · 0 已完成');
});

test('tiles: a new tile size after every tile is done plans anew and runs; the same fields only update', async () => {
  const h = regionPage('tiles');
  await h.step(0);
  h.q('[data-twreg="replan"]').click();
  await h.step(0);
  h.type('overlap', '300');
  h.s.calls.length = 0;
  h.q('[data-twrun]').click();
  await h.step(0);
  assert.deepEqual(h.s.calls.map((c) => c[0]), ['plan', 'run'], 'a changed overlap re-plans');
  h.s.calls.length = 0;
  h.q('[data-twrun]').click();
  await h.step(0);
  assert.deepEqual(h.s.calls.map((c) => c[0]), ['update', 'run'], 'an unchanged plan is kept');
  h.s.set({ regions: h.s.snapshot().regions.map((r) => Object.assign({}, r, { status: 'done', outputs: ['img'] })) });
  assert.equal(h.field('tileSize').disabled, false, 'the tile size stays free after results');
  assert.equal(h.field('inset').disabled, true, 'other fields lock once a region has an output');
  h.type('tileSize', '3000');
  h.s.calls.length = 0;
  h.q('[data-twrun]').click();
  await h.step(0);
  assert.deepEqual(h.s.calls.map((c) => c[0]), ['plan', 'run']);
  assert.equal(h.s.calls[0][1].options.tileSize, 3000);
});

test('partition: documents read on attach, mask fields from the return settings, unchecking the last document clears only an unfinished plan', async () => {
  let release;
  const h = regionPage('partition', { session: standIn('partition', { listed: new Promise((r) => { release = r; }) }) });
  await h.step(0);
  assert.equal(h.q('[data-twregdocs]').textContent, '正在读取 Photoshop 里打开的文档…');
  release();
  await h.step(0);
  const boxes = () => [...h.box.querySelectorAll('[data-twregdocs] input')];
  assert.deepEqual(boxes().map((b) => [b.dataset.docId, b.checked]), [['101', false], ['102', true]], 'the active document is checked');
  assert.deepEqual([...h.box.querySelectorAll('[data-twregdocs] span')].map((n) => n.textContent), ['人像.psd · 4000 × 3000', '海报.psd · 1200 × 1800']);
  assert.deepEqual([h.field('inset').value, h.field('blur').value], ['12', '18'], '1 % and 1.5 % of the short side 1200');
  await h.step(300);
  assert.deepEqual(h.s.calls.map((c) => [c[0], c[1] && c[1].docIds]), [['plan', [102]]]);
  boxes()[1].checked = false;
  boxes()[1].dispatchEvent(new h.w.Event('change'));
  await h.step(300);
  assert.deepEqual(h.s.calls.map((c) => c[0]), ['plan', 'reset'], 'an unfinished plan is cleared');

  boxes()[0].checked = true;
  boxes()[0].dispatchEvent(new h.w.Event('change'));
  await h.step(300);
  h.s.set({ regions: h.s.snapshot().regions.map((r) => Object.assign({}, r, { outputs: ['img'] })) });
  assert.equal(boxes()[0].disabled, true, 'the checklist locks once outputs exist');
  h.s.calls.length = 0;
  boxes()[0].checked = false;
  boxes()[0].dispatchEvent(new h.w.Event('change'));
  await h.step(300);
  assert.deepEqual(h.s.calls, [], 'a plan with outputs is never replaced by the checklist');
});

test('partition: the main button asks for a checked document; feathering off gives zero masks', async () => {
  const h = regionPage('partition', { session: standIn('partition', { docs: [] }), settings: { returnFeather: false } });
  await h.step(0);
  assert.equal(h.q('[data-twregdocs]').textContent, 'Photoshop 里没有打开的文档');
  assert.equal(h.q('[data-twrun]').disabled, false, 'the partition start is not disabled for lack of regions');
  h.q('[data-twrun]').click();
  await h.step(0);
  assert.equal(h.status(), '先在「处理文档」里勾选要处理的文档');
  assert.deepEqual(h.s.calls, []);
  closeAllPages();
  const off = regionPage('partition', { settings: { returnFeather: false } });
  await off.step(0);
  assert.deepEqual([off.field('inset').value, off.field('blur').value], ['0', '0']);
});

test('the picker replaces the prompt with the preset content and sends both; records read as their label', async () => {
  const at = new Date(2025, 2, 7, 9, 5).getTime();
  const h = regionPage('stitch', { session: standIn('stitch', { records: [{ id: 'k1', at, regions: 3, outputs: 6, returned: 2, current: true }, { id: 'k2', at, regions: [1], outputs: [], returned: 0 }] }) });
  await h.step(0);
  assert.equal(h.q('[data-twreglabel]').textContent, '加了区域，这里画出它们拼成的一张图');
  h.field('prompt').value = '旧的';
  const pf = h.q('[data-twpickerfield]');
  pf.dispatchEvent(new h.w.Event('focus'));
  h.box.querySelector('.k4tw-pickerrow[data-id="p2"]').click();
  await h.step(0);
  assert.equal(h.field('prompt').value, '胶片颗粒');
  assert.deepEqual(h.s.calls.pop(), ['update', { presetId: 'p2', prompt: '胶片颗粒' }]);
  assert.deepEqual([...h.q('[data-twregrecord]').options].map((o) => o.textContent),
    ['以前跑过的（选一条载入）', '03-07 09:05 · 3 区 · 结果 6 张（已传回 2） · 当前', '03-07 09:05 · 1 区 · 结果 0 张（已传回 0）']);
  h.field('prompt').value = '晚霞';
  h.field('prompt').dispatchEvent(new h.w.Event('input'));
  await h.step(499);
  assert.equal(h.s.calls.length, 0);
  await h.step(1);
  assert.deepEqual(h.s.calls.pop(), ['update', { prompt: '晚霞' }], 'the prompt goes 500 ms after the last keystroke');
});

test('a missing region module shows its hint; a failing attach says why and reports it', async () => {
  const none = regionPage('tiles', { module: false });
  assert.equal(none.status(), '区域工具没有加载，请重新打开软件。');
  assert.equal(none.q('[data-twrun]').disabled, true);
  closeAllPages();
  const bad = regionPage('stitch', { session: new Error('会话坏了') });
  await bad.step(0);
  assert.equal(bad.status(), '区域工具打不开：会话坏了');
  assert.deepEqual(bad.reports, [['REGION_WORKBENCH_FAILED', '区域工具打不开：会话坏了']]);
});
