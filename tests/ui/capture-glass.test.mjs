// The capture-glass module in jsdom with a recording stand-in for the bridge's captureGlass
// namespace and a hand-driven clock: the grabbed region, the blur's size, the pacing of the
// grab loop and the statistics lines.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, makePage } from './lib/page.mjs';

afterEach(() => closeAllPages());

// A page whose timers and clock the test drives; `grab` answers every grab.
function glassPage({ grab, stats } = {}) {
  const timers = [];
  let clock = 0;
  const p = makePage({
    before(w) {
      Object.defineProperty(w.navigator, 'userAgent', { value: 'Mozilla/5.0 (X11; Linux x86_64)', configurable: true });
      w.performance.now = () => clock;
      w.setTimeout = (fn, ms) => { timers.push({ fn, ms }); return timers.length; };
      w.clearTimeout = () => {};
      w.setInterval = () => 0;
      w.requestAnimationFrame = () => 0;
      w.calls = [];
      w.uiwin = {
        captureGlass: {
          grab: (a) => { w.calls.push(['grab', a]); return Promise.resolve(grab ? grab(a) : reply(10, 10, {})); },
          setHidden: (on) => { w.calls.push(['setHidden', on]); return Promise.resolve({ ok: true, hidden: on }); },
          rec: (a) => { w.calls.push(['rec', a]); return Promise.resolve({ on: a.on, total: 0, missing: 0 }); },
          stats: () => Promise.resolve(stats || { cpu: 0, ps_cpu: 0, mem_mb: 0, rec: { on: false, total: 0, missing: 0 } }),
        },
      };
    },
    scripts: ['capture/capture-glass.js'],
  });
  return { ...p, G: p.window.K4CaptureGlass, timers, advance: (ms) => { clock += ms; } };
}

// The back end's reply: the header words and w × h RGBA pixels.
function reply(w, h, { capUs = 0, hideUs = 0, ps = 1, clientWidth = 1024 }) {
  const buf = new ArrayBuffer(32 + w * h * 4);
  const v = new DataView(buf);
  [w, h, capUs, hideUs, ps, 0, 0, clientWidth].forEach((x, i) => v.setUint32(i * 4, x, true));
  return buf;
}

function card(doc, x, y, w, h, style = '') {
  const el = doc.createElement('div');
  el.className = 'block-card';
  el.setAttribute('style', style);
  el.getBoundingClientRect = () => ({ left: x, top: y, right: x + w, bottom: y + h, width: w, height: h });
  doc.body.appendChild(el);
  return el;
}
const flush = () => new Promise((r) => setImmediate(r));

test('the region is the union of the visible surfaces widened by 160 px and kept in the viewport', () => {
  const { G, document, window, advance } = glassPage();
  assert.equal(G.inspect().region(), null);
  advance(300);  // the surfaces are listed again at most every 300 ms
  card(document, 100, 100, 200, 100);
  card(document, 500, 300, 100, 50);
  card(document, 0, 0, 900, 900, 'display:none');
  card(document, 0, 0, 900, 900, 'opacity:0.01');
  assert.deepEqual([...G.inspect().region()], [0, 0, 760, 510]);
  assert.equal(window.innerWidth, 1024);
  // Clipped by an ancestor that hides its overflow.
  const box = document.createElement('div');
  box.style.overflow = 'hidden';
  box.getBoundingClientRect = () => ({ left: 700, top: 0, right: 1000, bottom: 300, width: 300, height: 300 });
  document.body.appendChild(box);
  const inner = card(document, 650, 200, 300, 300);
  box.appendChild(inner);
  advance(300);
  assert.deepEqual([...G.inspect().region()], [0, 0, 1024, 510]);
});

test('the blur radius in picture pixels and its padding', () => {
  const { G } = glassPage();
  const rows = [
    [36, 100, 300, { r: 12, p: 30 }],
    [36, 100, 100000, { r: 0.5, p: 2 }],
    [4, 50, 100, { r: 2, p: 5 }],
  ];
  for (const [blur, pic, region, want] of rows) {
    G.set({ blur });
    assert.deepEqual({ ...G.inspect().blur(pic, region) }, want, `${blur} ${pic} ${region}`);
  }
});

test('pacing: snap rounds every interval × 100 ms, the others at the frame rate counted from each grab start', async () => {
  const { G, document, window, timers, advance } = glassPage({ grab: () => reply(10, 10, { capUs: 4000 }) });
  card(document, 100, 100, 200, 100);
  G.set({ on: true, mode: 'snap', interval: 15 });
  await flush();
  assert.equal(window.calls.filter((c) => c[0] === 'grab').length, 1);
  assert.equal(timers.at(-1).ms, 1500);
  G.set({ mode: 'screen', fps: 30 });
  await flush();
  assert.ok(Math.abs(timers.at(-1).ms - 1000 / 30) < 1e-9, String(timers.at(-1).ms));
  // A slower grab: the next round right after it.
  let release;
  const { G: G2, document: d2, timers: t2, advance: adv2 } = glassPage({ grab: () => new Promise((r) => { release = () => r(reply(10, 10, {})); }) });
  card(d2, 100, 100, 200, 100);
  G2.set({ on: true, mode: 'ps', fps: 30 });
  await flush();
  adv2(50);
  release();
  await flush();
  await flush();
  assert.equal(t2.at(-1).ms, 0);
  void advance;
  assert.deepEqual(window.calls.filter((c) => c[0] === 'setHidden').map((c) => c[1]), [false, true]);
});

test('statistics lines from the grabs and the back end', async () => {
  const { G, document } = glassPage({
    grab: () => reply(10, 10, { capUs: 4000, hideUs: 2000, ps: 0 }),
    stats: { cpu: 5, ps_cpu: 1.25, mem_mb: 300, rec: { on: true, total: 200, missing: 3 } },
  });
  const host = document.createElement('div');
  document.body.appendChild(host);
  const unmount = G.mount(host);
  await flush();
  assert.match(G.stats().text, /^没开。$/m);
  card(document, 100, 100, 200, 100);
  G.set({ on: true, mode: 'ps', fps: 30 });
  await flush();
  await flush();
  const lines = (await refresh(G, host)).split('\n');
  assert.ok(lines.includes('抓一张 平均 4ms · 慢的 4ms'), lines.join('|'));
  assert.ok(lines.includes('隐身时长 平均 2ms · 慢的 2ms'), lines.join('|'));
  assert.ok(lines.includes('Photoshop 窗口：没找到'), lines.join('|'));
  assert.ok(lines.includes('CPU 本软件 5% · Photoshop 1.3% · 内存 300MB'), lines.join('|'));
  assert.ok(lines.includes('模拟录屏：200 帧里掉了 3 帧（1.5%）'), lines.join('|'));
  unmount();
});

// Statistics are refreshed on mounting; a second mount refreshes them again.
async function refresh(G, host) {
  const extra = host.ownerDocument.createElement('div');
  host.ownerDocument.body.appendChild(extra);
  const off = G.mount(extra);
  await flush();
  await flush();
  off();
  return G.stats().text;
}
