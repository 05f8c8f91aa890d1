// One keystroke of the settings search in real Chromium on the real main page (k4-page-host):
// the live index read from the drawn page and K4Fuzzy's scoring, against a plain substring
// filter of the same entries, in the same run. Reported as a ratio per query kind.
//   node bench/ui/settings-search.bench.mjs      (needs build/k4-page-host)
import { startPageHost, launchChromium, pageApiScript } from '../../tests/e2e/lib/page-host.mjs';

const host = await startPageHost();
const browser = await launchChromium();
try {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  await context.addInitScript({ content: 'window.K4FirstRun = { isComplete: () => true };' });
  const page = await context.newPage();
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: 30000 });
  await page.evaluate(() => navigateCard('settings', 0, {}));
  const result = await page.evaluate(() => {
    const card = settingsCardMount();
    const fields = (e) => (e.kind === 'section' ? [[e.label, 1], [e.hint, 0.55], [e.group, 0.4]] : [[e.label, 1], [e.hint, 0.45]]);
    const time = (fn, rounds) => { fn(); const t0 = performance.now(); for (let r = 0; r < rounds; r++) fn(); return (performance.now() - t0) / rounds; };
    const out = { entries: card.searchIndex().length, queries: {} };
    for (const q of ['配色', 'zt', 'suof', 'huancun', 'ivuivu']) {
      // A keystroke rebuilds the index from the live page, as the card does.
      const fuzzy = time(() => K4Fuzzy.search(q, card.searchIndex(), fields, 60), 40);
      const plain = time(() => { const n = q.toLowerCase(); return card.searchIndex().filter((e) => (e.label + ' ' + (e.hint || '') + ' ' + (e.group || '')).toLowerCase().includes(n)); }, 40);
      out.queries[q] = { fuzzyMs: +fuzzy.toFixed(3), plainMs: +plain.toFixed(3), ratio: +(fuzzy / plain).toFixed(2) };
    }
    return out;
  });
  console.log('settings search, ' + result.entries + ' index entries (per keystroke, index rebuilt each time)');
  for (const [q, r] of Object.entries(result.queries)) console.log(`  ${q.padEnd(8)} fuzzy ${r.fuzzyMs} ms  substring ${r.plainMs} ms  ratio ${r.ratio}`);
} finally {
  await browser.close();
  await host.stop();
}
