// The poster builder's shared animation clock in real Chromium: one tick with 40 animation
// canvases on hidden pages and one shown, against a tick with that one canvas alone. Hidden
// canvases are to cost nothing until they are shown: the ratio should be about 1×.
//   node bench/ui/poster-clock.bench.mjs
import { launchKitBrowser } from '../../tests/e2e/lib/kit-static.mjs';

const kit = await launchKitBrowser();
try {
  const page = await kit.open({
    head: '<style>.page { width: 1008px; } .page[hidden] { display: none; } canvas { width: 336px; }</style>',
    body: '<div id="shown" class="page"></div><div id="hidden" class="page" hidden></div>',
    scripts: ['poster-board/pixel.js'],
  });
  const result = await page.evaluate(() => {
    const I = ClassIcons.internals;
    const add = (parent, scene) => { const c = document.createElement('canvas'); c.setAttribute('data-scene', scene); parent.appendChild(c); ClassIcons.mount(c); return c; };
    const time = (rounds) => { I.stop(); I.tick(); const t0 = performance.now(); for (let i = 0; i < rounds; i++) I.tick(); return (performance.now() - t0) / rounds; };
    add(document.getElementById('shown'), 'pro');
    const alone = time(200);
    const scenes = ['trial', 'standard', 'pro', 'charge'];
    for (let i = 0; i < 40; i++) add(document.getElementById('hidden'), scenes[i % 4]);
    const crowd = time(200);
    const aloneAgain = (() => { for (const c of document.querySelectorAll('#hidden canvas')) c.remove(); I.tick(); return time(200); })();
    return { alone, crowd, aloneAgain, cards: I.cards().length };
  });
  const ms = (v) => v.toFixed(3) + ' ms';
  const base = Math.min(result.alone, result.aloneAgain);
  console.log(`one tick, one shown canvas: ${ms(result.alone)} (again after the hidden ones went: ${ms(result.aloneAgain)})`);
  console.log(`one tick, the same with 40 canvases on a hidden page: ${ms(result.crowd)}`);
  console.log(`ratio ${(result.crowd / base).toFixed(2)}× (about 1× expected)`);
} finally {
  await kit.close();
}
