// What crosses into the page for one service answer that names its image by address and for
// one GPT task read by polling, as the run receives them: the real main page in Chromium on
// k4-page-host (the real relay) against the image-service double, the page's image client
// asked with and without `keepImages`. Without it the downloaded image and the final poll's
// image come into the page as Base64 inside the relay's JSON text; with it the relay keeps each
// as a file, the text names it, and the restore reads it once as bytes (counted apart, as the
// page reads it: uiwin.link.readKept). The input is a noise image of SIDE × SIDE pixels (a
// photo's PNG compresses about as little), so the answer is a PNG of about 3 × SIDE² bytes.
// Bytes are counted at the page's own responses (Playwright's view of what the page received);
// they do not depend on the machine, so the rounds only show that they do not move.
//   taskset -c 11,12 scripts/with-test-env node bench/e2e/answer-bytes.mjs [--rounds N] [--side PX]
// Prints a table (min / median / max over the rounds) and one line of JSON.
import { Fixture } from '../../tests/e2e/lib/fixture.mjs';
import { startImageDouble } from '../../tests/e2e/lib/image-double.mjs';
import { pluginPng } from '../../tests/ui/lib/png.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(`--${name}`); return i >= 0 ? argv[i + 1] : dflt; };
const rounds = Number(opt('rounds', 3));
const side = Number(opt('side', 1024));

// Noise that deflate cannot shrink, the same every run.
const noise = (x, y) => { let h = (x * 73856093) ^ (y * 19349663); h = Math.imul(h ^ (h >>> 13), 0x5bd1e995); return [h & 255, (h >>> 8) & 255, (h >>> 16) & 255]; };
const input = pluginPng(side, side, { px: noise }).toString('base64');

const mmm = (v) => { const s = [...v].sort((a, b) => a - b); return [s[0], s[Math.floor(s.length / 2)], s[s.length - 1]]; };

const k4 = new Fixture({ host: true, browser: true });
try {
  await k4.start();
  const svc = k4.own(await startImageDouble());
  const page = await k4.openPage('/ui.html', { query: { 'ui-test': '1' } });
  await page.waitForFunction(() => window.uiwin && window.uiwin.ai && typeof window.uiwin.ai.generate === 'function');
  let counting = null;
  page.on('response', async (res) => {
    const m = /\/ipc\/([a-z_]+)/.exec(res.url());
    if (!counting || !m) return;
    const c = counting;
    const got = res.body().then((b) => {
      const type = String(res.headers()['content-type'] || '');
      const key = /json|text/.test(type) ? 'text' : 'bytes';
      c[key] = (c[key] || 0) + b.length;
    }, () => {});
    c.pending.push(got);
  });
  const kinds = {
    address: (keep) => ({ script: { path: '/url/', asUrl: true }, payload: { baseUrl: svc.base + '/url' }, keep }),
    polled: (keep) => ({ script: { path: '/task/', task: [{ status: 'processing' }, { status: 'success' }] }, payload: { baseUrl: svc.base + '/task', model: 'gpt-image-1', size: '2K' }, keep }),
  };
  const figures = {};
  for (let r = 0; r < rounds; r++) {
    for (const [kind, make] of Object.entries(kinds)) {
      for (const keep of [false, true]) {
        const { script, payload } = make(keep);
        await svc.reset();
        await svc.script(script);
        counting = { pending: [] };
        const answer = await page.evaluate(async ({ p, keep }) => {
          const out = await uiwin.ai.generate(p);
          if (!out.ok) return { error: out.error };
          const one = out.results[0];
          // The restore's one read of a kept file, as bytes; then it is let go.
          if (one.keptImage) { const b = await uiwin.link.readKept(one.keptImage.id); await window.__K4__.invoke('link_status', { release: [one.keptImage.id] }); return { bytes: b.byteLength }; }
          return { bytes: Math.floor(one.imageBase64.length * 3 / 4) };
        }, { p: { taskId: `${kind}-${keep}-${r}`, batch: 1, prompt: '晚霞', model: 'nano-banana', apiKey: 'sk-bench', inputImageBase64: input, keepImages: keep, ...payload }, keep });
        if (answer.error) throw new Error(`${kind}: ${answer.error}`);
        await Promise.all(counting.pending);
        const key = `${kind} ${keep ? 'kept' : 'as Base64'}`;
        const f = (figures[key] ||= { answer: [], text: [], bytes: [] });
        f.answer.push(answer.bytes);
        f.text.push(counting.text || 0);
        f.bytes.push(counting.bytes || 0);
        counting = null;
      }
    }
  }
  const col = (v) => mmm(v).map((x) => String(x).padStart(9)).join(' ');
  console.log(`one answer's image, a ${side} x ${side} noise input, ${rounds} rounds (min median max)`);
  console.log(`${'answer'.padEnd(20)} ${'image bytes'.padStart(29)}   ${'text into the page'.padStart(29)}   ${'bytes into the page'.padStart(29)}`);
  for (const [k, f] of Object.entries(figures)) console.log(`${k.padEnd(20)} ${col(f.answer)}   ${col(f.text)}   ${col(f.bytes)}`);
  console.log(JSON.stringify(Object.fromEntries(Object.entries(figures).map(([k, f]) => [k, { image: mmm(f.answer)[1], text: mmm(f.text)[1], bytes: mmm(f.bytes)[1] }]))));
} finally {
  await k4.stop();
}
