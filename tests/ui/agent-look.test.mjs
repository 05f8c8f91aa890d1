// Ruler geometry of the canvas look, square selections around the model's boxes, and the sheet grid.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { K4AgentLookCore: L } = require('../../ui-pure/agent/agent-look.js');
const { K4AgentSheet: S } = require('../../ui-pure/agent/agent-sheet.js');

test('niceStep and ticks', () => {
  const cases = [[4000, 1536 / 90, 250], [1000, 10, 100], [100, 30, 5], [30, 30, 1], [0, 0, 1], [12, 1, 20], [2000, 9, 250], [7000, 10, 1000]];
  for (const [span, target, want] of cases) assert.equal(L.niceStep(span, target), want, span + '/' + target);
  assert.deepEqual(L.ticks(130, 620, 250), [250, 500]);
  assert.deepEqual(L.ticks(0, 300, 50, 250), [50, 100, 150, 200, 300]);
  assert.deepEqual(L.ticks(5, 1, 10), []);
});

test('plan: a 4,000 px document captured at 1,536 px', () => {
  const p = L.plan({ left: 0, top: 0, right: 4000, bottom: 3000 }, 1536, 1152, [{ left: 1000, top: 500, right: 2000, bottom: 1500, label: 'A', shape: 'rect' }, { left: 0, top: 0, right: 1, bottom: 1 }, {}, {}, {}, { left: 0, top: 0, right: 1, bottom: 1 }]);
  assert.deepEqual([p.width, p.height, p.step, p.minor, p.canvasWidth, p.canvasHeight], [1536, 1152, 250, 50, 1664, 1212]);
  assert.equal(p.xTicks.length, 17);
  assert.ok(p.xMinor.every((v) => v % 250 !== 0) && p.xMinor.includes(50));
  assert.deepEqual([p.x(0), p.y(0), p.x(4000), p.y(3000)], [64, 30, 1600, 1182]);
  assert.deepEqual([p.marks[0].x0, p.marks[0].y0, p.marks[0].color, p.marks[5].color], [64 + 384, 30 + 192, '#ff2d2d', '#ff2d2d']);
  // A small region is enlarged up to four times, never beyond a 1,600 px long edge.
  const small = L.plan({ left: 100, top: 100, right: 300, bottom: 250 }, 200, 150, []);
  assert.deepEqual([small.zoom, small.width, small.height], [4, 800, 600]);
  const mid = L.plan({ left: 0, top: 0, right: 500, bottom: 400 }, 500, 400, []);
  assert.deepEqual([mid.width, mid.height], [900, 720]);
  const big = L.plan({ left: 0, top: 0, right: 2000, bottom: 1000 }, 2000, 1000, []);
  assert.deepEqual([big.width, big.height], [1600, 800]);
  assert.match(L.howToRead({ docWidth: 4000, docHeight: 3000 }, { left: 0, top: 0, right: 4000, bottom: 3000 }, p, ['A', 'B']), /每格 250 像素，刻度尺上的短线每 50 像素一条。.*这次画的框：A、B/);
});

test('squareFit', () => {
  const fit = (rect, W, H, o) => L.squareFit(rect, W, H, o);
  const box = (r) => [r.left, r.top, r.right, r.bottom, r.shape, r.square];
  // 100 × 40 in the middle of 1,000 × 800: a 148 square centred on it.
  let r = fit({ left: 450, top: 380, right: 550, bottom: 420 }, 1000, 800);
  assert.deepEqual([...box(r), r.notes], [426, 326, 574, 474, 'rect', true, []]);
  r = fit({ left: 0, top: 380, right: 100, bottom: 420 }, 1000, 800);
  assert.deepEqual([...box(r), r.notes], [0, 326, 148, 474, 'rect', true, ['贴着画布边，那一边多包的少一些']]);
  r = fit({ left: 200, top: 50, right: 800, bottom: 650 }, 1000, 700, { shape: 'ellipse' });
  assert.deepEqual([...box(r), r.notes], [150, 0, 850, 700, 'rect', true, ['圆形选区要包住这个东西就超出画布了，改成了矩形', '画布不够大，往外多包的那圈缩小了（保正方形）']]);
  r = fit({ left: 150, top: 250, right: 1050, bottom: 550 }, 1200, 800);
  assert.deepEqual([...box(r), r.notes], [15, 0, 1185, 800, 'rect', false, ['这个东西比画布的短边还大，没法做成正方形，只能做成 1170×800']]);
  // An ellipse that fits keeps its shape and holds the box's corners.
  r = fit({ left: 400, top: 300, right: 500, bottom: 400 }, 1000, 800, { shape: 'ellipse' });
  assert.deepEqual([r.shape, r.right - r.left, r.notes], ['ellipse', 142 + 48, []]);
  // Pushed into a corner, the circle can no longer hold the object.
  r = fit({ left: 0, top: 0, right: 300, bottom: 300 }, 430, 430, { shape: 'ellipse', padPercent: 0, minPadPx: 0 });
  assert.deepEqual([r.shape, r.notes], ['rect', ['贴着画布边，圆形选区包不住整个东西，改成了矩形']]);
  // Fractions are rounded outward and the box clamped to the canvas.
  r = fit({ left: -50.5, top: 10.2, right: 40.5, bottom: 30.9 }, 1000, 800, { padPercent: 0, minPadPx: 0 });
  assert.deepEqual(box(r).slice(0, 4), [0, 0, 41, 41]);
  assert.throws(() => fit({ left: 1200, top: 0, right: 1300, bottom: 10 }, 1000, 800), { code: 'ASSISTANT_SELECT_OUTSIDE', message: '框在画布外面（画布 1000×800），坐标可能量错了，请重新看图' });
  assert.throws(() => fit({ left: 0, top: 0, right: 1, bottom: 1 }, 0, 800), { code: 'ASSISTANT_SELECT_NO_DOCUMENT' });
});

test('rectOf', () => {
  assert.deepEqual(L.rectOf({ left: 1, top: 2, right: 3, bottom: 4, x: 9 }, '选区框'), { left: 1, top: 2, right: 3, bottom: 4 });
  for (const bad of [null, { left: 1, top: 2, right: 1, bottom: 4 }, { left: '1', top: 2, right: 3, bottom: 4 }, { left: 0, top: 0, right: Infinity, bottom: 1 }]) {
    assert.throws(() => L.rectOf(bad, '核对框'), { code: 'AGENT_LOOK_PARAMS', message: /^核对框的坐标无效/ });
  }
});

test('sheet layout', () => {
  const g = S.layout(30);
  assert.deepEqual([g.count, g.columns, g.rows, g.width, g.height], [24, 5, 5, 5 * 360 + 6 * 8, 5 * 394 + 6 * 8]);
  assert.deepEqual(g.tiles[6], { index: 7, x: 8 + 368, y: 8 + 402 });
  assert.deepEqual([S.layout(1).columns, S.layout(2).columns, S.layout(7).columns, S.layout(7).rows], [1, 2, 3, 3]);
  assert.equal(S.layout(0).tiles.length, 0);
});

function service(opts = {}) {
  const clock = { t: 1_000_000 };
  const sent = [];
  const host = {
    now: () => clock.t,
    activeDoc: async () => opts.active === undefined ? { docId: 7, docName: 'a.psd', docWidth: 1000, docHeight: 800 } : opts.active,
    select: async (p) => { sent.push(p); if (opts.onSelect) await opts.onSelect(); return opts.reply || { applied: true, verified: true, shapes: p.shapes.length }; },
    capture: async (p) => { sent.push(p); if (opts.onCapture) await opts.onCapture(); return opts.capture; },
    framing: opts.framing,
  };
  return { s: L.createService(host), clock, sent };
}

test('select: square fit, remembered documents and their 15 minutes', async () => {
  const { s, clock, sent } = service({ framing: (asked, shapes, size) => ({ ok: true, n: shapes.length, size }) });
  const r = await s.select({ shapes: [{ left: 450, top: 380, right: 550, bottom: 420 }] });
  assert.deepEqual(sent[0], { docId: 7, docName: 'a.psd', docWidth: 1000, docHeight: 800, shapes: [{ left: 426, top: 326, right: 574, bottom: 474, shape: 'rect' }], mode: 'replace', expiresAt: 1_000_000 + L.KEEP_MS });
  assert.deepEqual([r.ok, r.verified, r.fit, r.padPercent, r.fitNotes, r.framingCheck], [true, true, 'square', 15, undefined, { ok: true, n: 1, size: { width: 1000, height: 800 } }]);
  const exact = await s.select({ shapes: [{ left: 1, top: 2, right: 3, bottom: 4, shape: 'ellipse' }], exact: true, mode: 'add', padPercent: 5 });
  assert.deepEqual([sent[1].shapes, sent[1].mode, exact.fit, 'padPercent' in exact], [[{ left: 1, top: 2, right: 3, bottom: 4, shape: 'ellipse' }], 'add', 'exact', false]);
  await s.select({ shapes: [{ left: 0, top: 380, right: 100, bottom: 420 }], padPercent: 500 });
  assert.equal(sent[2].shapes[0].right - sent[2].shapes[0].left, 100 + 2 * 100);
  clock.t += 16 * 60 * 1000;
  await assert.rejects(s.select({ shapes: [{ left: 1, top: 1, right: 5, bottom: 5 }] }), { code: 'ASSISTANT_SELECT_EXPIRED' });
  await assert.rejects(s.select({ docId: 99, shapes: [{ left: 1, top: 1, right: 5, bottom: 5 }] }), { code: 'ASSISTANT_SELECT_NO_DOCUMENT', message: '没看过这张图（docId 99），坐标对不上号：先用看图工具看一眼再建选区' });
  for (const shapes of [[], Array.from({ length: 11 }, () => ({ left: 0, top: 0, right: 1, bottom: 1 }))]) await assert.rejects(s.select({ shapes }), { code: 'ASSISTANT_SELECT_INVALID' });
  assert.equal(sent.length, 3);
  for (let i = 0; i < 9; i += 1) s.remember({ docId: 100 + i, width: 10, height: 10 });
  assert.equal(s.remember({ docId: 1, width: 0, height: 10 }), null);
  await assert.rejects(s.select({ docId: 7, shapes: [{ left: 1, top: 1, right: 5, bottom: 5 }] }), { code: 'ASSISTANT_SELECT_NO_DOCUMENT' });
  assert.equal(s.latest().docId, 108);
});

test('select: no document, no confirmation, an account change midway', async () => {
  await assert.rejects(service({ active: null }).s.select({ shapes: [{ left: 1, top: 1, right: 5, bottom: 5 }] }), { code: 'ASSISTANT_SELECT_NO_DOCUMENT', message: '没有打开的 Photoshop 文档' });
  await assert.rejects(service({ reply: { applied: false } }).s.select({ shapes: [{ left: 1, top: 1, right: 5, bottom: 5 }] }), { code: 'ASSISTANT_SELECT_FAILED' });
  let svc;
  const x = service({ onSelect: () => svc.clear() });
  svc = x.s;
  await assert.rejects(svc.select({ shapes: [{ left: 1, top: 1, right: 5, bottom: 5 }] }), { code: 'AGENT_LOOK_CONTEXT_CHANGED', message: '账号或会话已经切换' });
  assert.equal(svc.latest(), null);
});

test('look refuses bad input and an old plug-in before drawing', async () => {
  const cap = { docId: 101, docName: 'a', docWidth: 4000, docHeight: 3000, width: 1536, height: 1152, imageBase64: 'AAAA', mime: 'image/jpeg' };
  const { s, sent } = service({ capture: cap });
  await assert.rejects(s.look({ marks: Array.from({ length: 6 }, () => ({ left: 0, top: 0, right: 1, bottom: 1 })) }), { code: 'AGENT_LOOK_PARAMS', message: '一次最多画 5 个核对框' });
  await assert.rejects(s.look({ region: { left: 5, top: 0, right: 5, bottom: 1 } }), { message: /^要放大看的区域的坐标无效/ });
  assert.equal(sent.length, 0);
  await assert.rejects(s.look({ region: { left: 0, top: 0, right: 1000, bottom: 1000 } }), { code: 'AGENT_LOOK_REGION_IGNORED' });
  assert.deepEqual(sent[0], { maxEdge: 1536, expiresAt: 1_000_000 + 120000, region: { left: 0, top: 0, right: 1000, bottom: 1000 } });
  for (const bad of [null, { ...cap, width: 0 }, { ...cap, imageBase64: '' }, { ...cap, docId: null }, { ...cap, docHeight: 2.5 }]) {
    await assert.rejects(service({ capture: bad }).s.look({}), { code: 'AGENT_LOOK_CAPTURE_INVALID' });
  }
});
