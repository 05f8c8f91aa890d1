// Per-frame cost of the main page's hit test and hit shape in real Chromium: a pile of 12
// cards with zones, detail, tasks and errors laid out by the browser, the kit's parts of the
// main script, and the time per call of `__uiHitTest` (once per animation frame on movement)
// and `__uiHitShape` (four times a second). Target: well under 1 ms per frame.
//   node bench/ui/hit-test.bench.mjs
import { launchKitBrowser } from '../../tests/e2e/lib/kit-static.mjs';
import { joinMain } from '../../tests/ui/lib/page.mjs';
import { skeleton } from '../../tests/ui/lib/kit-page.mjs';

const body = skeleton().replace(/^[\s\S]*<body>/, '').replace(/<\/body>[\s\S]*$/, '');
const style = `<style>
  body { margin: 0; width: 1360px; height: 1100px; }
  .anchor { position: absolute; left: 60px; top: 100px; }
  #stack { position: relative; width: 300px; height: 400px; }
  .block-card { position: absolute; left: 0; width: 300px; height: 400px; border-radius: 16px; }
  #zones { position: absolute; left: 340px; top: 0; width: 200px; } .zone { height: 88px; margin-bottom: 8px; }
  #detail { position: absolute; left: 580px; top: 0; width: 300px; height: 400px; }
  #tasks, #errors { position: absolute; left: 60px; } #tasks { top: 620px; } #errors { top: 820px; }
  .task, .error-card { width: 300px; height: 150px; } .task-preview { position: absolute; left: 340px; top: 0; width: 400px; height: 120px; }
</style>`;
const place = `
  document.querySelectorAll('.block-card').forEach((c, i) => { c.style.top = (34 * Math.min(i, 3)) + 'px'; c.style.zIndex = String(20 - i); });
  const tasks = document.getElementById('tasks');
  for (let i = 0; i < 3; i++) { const t = document.createElement('div'); t.className = 'task'; t.dataset.task = 't' + i; const p = document.createElement('div'); p.className = 'task-preview' + (i === 0 ? ' show' : ''); t.appendChild(p); tasks.appendChild(t); }
  const errors = document.getElementById('errors');
  for (let i = 0; i < 3; i++) { const e = document.createElement('div'); e.className = 'error-card'; e.dataset.severity = 'L2'; errors.appendChild(e); }
  document.getElementById('zones').classList.add('show'); document.getElementById('detail').classList.add('show');
  window.uiwin = { setIgnoreMouse: () => Promise.resolve({ ok: true }), inputGuard: { beat: () => Promise.resolve() }, dragStart() {}, dragEnd() {} };
`;
const kit = await launchKitBrowser();
try {
  const page = await kit.open({ head: style, body, scripts: [place, 'kit/hover-intent.js', joinMain((f) => /^(01|02|05|11|12|18)-/.test(f))] });
  const result = await page.evaluate(() => {
    const pts = Array.from({ length: 2000 }, (_, i) => [(i * 7919) % 1360, (i * 104729) % 1100]);
    const time = (fn, rounds) => { const t0 = performance.now(); for (let r = 0; r < rounds; r++) fn(r); return (performance.now() - t0) / rounds; };
    // Each frame of a card animation changes boxes: dirty the layout before every test.
    const stack = document.getElementById('stack');
    const hitDirty = time((r) => { stack.style.paddingTop = (r % 2) + 'px'; const p = pts[r % pts.length]; window.__uiHitTest(p[0], p[1]); }, 2000);
    const hitClean = time((r) => { const p = pts[r % pts.length]; window.__uiHitTest(p[0], p[1]); }, 5000);
    const shape = time(() => { stack.style.paddingTop = '0px'; JSON.stringify(window.__uiHitShape()); }, 1000);
    return { hitDirty, hitClean, shape, cards: document.querySelectorAll('.block-card').length };
  });
  const us = (ms) => (ms * 1000).toFixed(1) + ' µs';
  console.log(`hit test, ${result.cards} cards: ${us(result.hitDirty)} per frame after a layout change, ${us(result.hitClean)} with layout unchanged`);
  console.log(`hit shape (serialised, as the heartbeat sends it): ${us(result.shape)} per beat`);
  console.log(result.hitDirty < 1 ? 'within the 1 ms frame budget' : 'OVER the 1 ms frame budget');
} finally {
  await kit.close();
}
