// Opening the silhouette editor on the real main page (k4-page-host, Chromium, the seeded
// canvas of a fresh account): building and handing over the editor payload (384-pixel
// previews) against `PRESETS.exportSilhouette` of the same assets (full-size images), in time
// and in bytes. Printed as ratios.
//   node bench/ui/silhouette-editor.bench.mjs   (needs build/k4-page-host)
import { withMainPage } from '../lib/main-page.mjs';

const ROUNDS = 5;
await withMainPage(() => window.PRESETS && PRESETS.mem.ready, async (page, { host }) => {
  let open = 0, exp = 0, exportBytes = 0, payloadBytes = 0;
  for (let i = 0; i < ROUNDS; i++) {
    // A closed window makes the next press a fresh opening, not a focus.
    await host.invoke('editor_close', { editorSession: null });
    const r = await page.evaluate(async () => {
      const t0 = performance.now();
      if (!(await PRESETUI.openEditor())) throw new Error('the editor did not open');
      const t1 = performance.now();
      const text = await PRESETS.exportSilhouette();
      const t2 = performance.now();
      return { open: t1 - t0, exp: t2 - t1, bytes: new Blob([text]).size };
    });
    const payload = await host.invoke('overlay_ready', { label: 'editor' }, { label: 'editor', page: '/silhouette-editor.html' });
    open += r.open; exp += r.exp; exportBytes = r.bytes; payloadBytes = Buffer.byteLength(JSON.stringify(payload.value));
  }
  const assets = await page.evaluate(() => PRESETS.assets().length);
  const ms = (v) => (v / ROUNDS).toFixed(1) + ' ms';
  console.log(`editor payload of ${assets} assets: ${ms(open)}; exportSilhouette: ${ms(exp)}; time ratio ${(open / exp).toFixed(2)}`);
  console.log(`payload ${payloadBytes} bytes; export ${exportBytes} bytes; size ratio ${(payloadBytes / exportBytes).toFixed(3)}`);
}, { timeout: 120000 });
