// The preset card's two hot paths on the real main page (k4-page-host, Chromium, the seeded
// canvas of a fresh account): `PRESETS.hitTest` at 1,000 points against
// `document.elementFromPoint` at the same screen points, and `PRESETS.search` over 5,000
// presets against a plain substring filter of their titles. Printed as ratios.
//   node bench/ui/presets.bench.mjs   (needs build/k4-page-host)
import { withMainPage } from '../lib/main-page.mjs';

await withMainPage(() => window.PRESETS && PRESETS.mem.ready && document.querySelector('.pu-layer'), async (page) => {
  await page.evaluate(() => { cur = CARD_PRESETS; if (typeof setStack === 'function') setStack(); PRESETUI.applyZoom(false); });
  const r = await page.evaluate(() => {
    const inner = document.querySelector('.pu-inner').getBoundingClientRect();
    const pts = Array.from({ length: 1000 }, (_, i) => [((i * 7919) % 1000) / 1000, ((i * 104729) % 1000) / 1000]);
    const time = (fn, rounds) => { const t0 = performance.now(); for (let k = 0; k < rounds; k++) fn(); return (performance.now() - t0) / rounds; };
    let sink = 0;
    const hit = time(() => { for (const [x, y] of pts) if (PRESETS.hitTest(x, y)) sink++; }, 50);
    const dom = time(() => { for (const [x, y] of pts) if (document.elementFromPoint(inner.left + x * inner.width, inner.top + y * inner.height)) sink++; }, 50);
    const words = ['磨皮', '发丝', '光影', '背景', '手部', '服装', 'glow', 'skin', '眼神', '精修'];
    const keep = PRESETS.mem.presets.slice();
    for (let i = 0; PRESETS.mem.presets.length < 5000; i++) PRESETS.mem.presets.push({ id: 'b' + i, title: words[i % 10] + ' ' + words[(i * 7) % 10] + ' ' + i, content: 'prompt text ' + i, category: PRESETS.K3_PARTS[i % 17].id, kind: 'prompt' });
    const q = '光影';
    const search = time(() => { sink += PRESETS.search(q).length; }, 20);
    const plain = time(() => { sink += PRESETS.mem.presets.filter((p) => p.title.toLowerCase().includes(q)).length; }, 20);
    PRESETS.mem.presets.length = 0; PRESETS.mem.presets.push(...keep);
    return { hit, dom, search, plain, sink, presets: 5000 };
  });
  const ms = (v) => v.toFixed(3) + ' ms';
  console.log(`hitTest, 1000 points: ${ms(r.hit)}; elementFromPoint: ${ms(r.dom)}; ratio ${(r.hit / r.dom).toFixed(2)}`);
  console.log(`search over ${r.presets} presets: ${ms(r.search)}; substring filter: ${ms(r.plain)}; ratio ${(r.search / r.plain).toFixed(2)}`);
}, { timeout: 120000 });
