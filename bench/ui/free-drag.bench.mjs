// One frame of a card drag in free placement, in real Chromium: the moved pile's new place,
// its join target, the edge alignment against the other units and the re-placement of the
// layout (move, snap, align, place) over 12 cards. Reported as a ratio to the main page's
// per-frame hit test measured in the same browser (bench/ui/hit-test.bench.mjs): a drag frame
// should cost no more than a few hit tests.
//   node bench/ui/free-drag.bench.mjs
import { launchKitBrowser } from '../../tests/e2e/lib/kit-static.mjs';
import { joinMain } from '../../tests/ui/lib/page.mjs';
import { skeleton } from '../../tests/ui/lib/kit-page.mjs';

const body = skeleton().replace(/^[\s\S]*<body>/, '').replace(/<\/body>[\s\S]*$/, '');
const style = `<style>
  body { margin: 0; width: 1360px; height: 1100px; }
  .anchor { position: absolute; left: 60px; top: 100px; }
  #stack { position: relative; width: 300px; height: 400px; }
  .block-card { position: absolute; left: 0; width: 300px; height: 400px; }
</style>`;
const place = `
  document.querySelectorAll('.block-card').forEach((c, i) => { c.style.top = (34 * Math.min(i, 3)) + 'px'; c.style.zIndex = String(20 - i); });
  window.uiwin = { setIgnoreMouse: () => Promise.resolve({ ok: true }), inputGuard: { beat: () => Promise.resolve() }, dragStart() {}, dragEnd() {} };
`;
const kit = await launchKitBrowser();
try {
  const page = await kit.open({ head: style, body, scripts: [place, 'kit/hover-intent.js', 'layout/free-layout-core.js',
    joinMain((f) => /^(01|02|05|11|12|18)-/.test(f))] });
  const result = await page.evaluate(() => {
    const Core = window.K4FreeLayoutCore;
    const time = (fn, rounds) => { const t0 = performance.now(); for (let r = 0; r < rounds; r++) fn(r); return (performance.now() - t0) / rounds; };
    const vp = { x: 8, y: 42, width: 3824, height: 1290 };
    const monitors = [{ x: 8, y: 42, width: 1904, height: 990 }, { x: 1928, y: 342, width: 1904, height: 990 }];
    let layout = Core.createDefault({ card: { width: 300, height: 400 } });
    layout = Core.arrangePile(layout, Core.CARD_IDS.slice(0, 5).map(Core.cardUnitId), { x: 24, y: 64 }, vp);
    const moving = Core.cardUnitId('teach');
    const stack = document.getElementById('stack');
    const hit = time((r) => { stack.style.paddingTop = (r % 2) + 'px'; window.__uiHitTest((r * 7919) % 1360, (r * 104729) % 1100); }, 2000);
    const frame = time((r) => {
      const x = 200 + (r % 900), y = 100 + ((r * 7) % 600);
      const moved = { ...layout, units: layout.units.map((u) => (u.id === moving ? { ...u, x, y } : u)) };
      Core.snapCandidate(moved, moving, { x, y });
      const self = moved.units.find((u) => u.id === moving);
      Core.alignSnap(self, moved.units.filter((u) => u.id !== moving));
      Core.clampLayout(moved, vp, {}, monitors);
    }, 2000);
    return { hit, frame };
  });
  const us = (ms) => (ms * 1000).toFixed(1) + ' µs';
  console.log(`drag frame over 12 cards: ${us(result.frame)}; hit test frame: ${us(result.hit)}; ratio ${(result.frame / result.hit).toFixed(2)}`);
  console.log(result.frame < 1 ? 'within the 1 ms frame budget' : 'OVER the 1 ms frame budget');
} finally {
  await kit.close();
}
