// The records card over 5,000 runs in real Chromium on the real main page (k4-page-host, real
// cache in a temporary HOME): reload, search and render as a ratio to the bare `cache_list` of
// the same cache; and the viewer hand-off of a 24 MB image (put, open, get) as a ratio to one
// `cache_read_file` of the same bytes, both over the host's command channel.
//   node bench/ui/records-viewer.bench.mjs      (needs build/k4-page-host)
import { startPageHost, launchChromium, openPage } from '../../tests/e2e/lib/page-host.mjs';

const RUNS = 5000;
const NS = 'a-anonymous~d-local-device~p-default';
const host = await startPageHost();
const browser = await launchChromium();
try {
  const now = Date.now();
  for (let i = 0; i < RUNS; i++) {
    const project = NS + '__项目' + (i % 40) + '.psd';
    const runId = 'run-' + String(i).padStart(5, '0');
    await host.invoke('cache_write_meta', { project, runId, meta: { version: 1, repository: 'cache.v1', kind: 'generation', provider: 'aji', model: 'AJbanana3', size: '1K', namespaceId: NS, project, runId, status: 'done', label: '任务 ' + i, prompt: i % 7 ? '海边的人像' : '修脸', batch: 2, startedAt: now - i * 60000, shots: [{ done: true, hasImage: true }, { error: 'x' }] } });
  }
  const init = "localStorage.setItem('lumivander.device-id.v1', 'local-device');";
  const page = await openPage(browser, host, '/ui.html', { query: { 'ui-test': '1' }, init });
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: 60000 });
  const records = await page.evaluate(async () => {
    const time = async (fn, rounds) => { await fn(); const t0 = performance.now(); for (let r = 0; r < rounds; r++) await fn(); return (performance.now() - t0) / rounds; };
    const bare = await time(() => uiwin.cache.list(), 5);
    const card = recordsCardMount();
    const first = card.projectList()[0] || (await card.reload(), card.projectList()[0]);
    const full = await time(async () => { await card.reload(); card.clickProject(first.project); card.runSearch('海边'); card.clearSearch(); card.render(); }, 5);
    return { bare, full };
  });
  console.log(`records over ${RUNS} runs: cache_list ${records.bare.toFixed(1)} ms, reload+search+render ${records.full.toFixed(1)} ms, ratio ${(records.full / records.bare).toFixed(2)}`);

  const big = Buffer.alloc(24 << 20);
  for (let i = 0; i < big.length; i += 4096) big[i] = i & 255;
  const begin = await host.invoke('cache_begin_run', { project: NS + '__big.psd', runId: 'big' });
  await host.invoke('cache_write_file', {}, { raw: big, headers: { token: String(begin.value.token), name: 'output_1.png' } });
  const rounds = 5;
  let t0 = performance.now();
  for (let r = 0; r < rounds; r++) await host.invoke('cache_read_file', { project: NS + '__big.psd', runId: 'big', name: 'output_1.png' });
  const read = (performance.now() - t0) / rounds;
  t0 = performance.now();
  for (let r = 1; r <= rounds; r++) {
    await host.invoke('viewer_put_image', null, { raw: big, headers: { mime: 'image/png', seq: String(r) } });
    await host.invoke('viewer_open', { meta: { num: 1, total: 1, reset: true, mime: 'image/png', seq: r } });
    const got = await host.invoke('viewer_get_image', { seq: r }, { label: 'viewer', page: '/viewer-window.html' });
    if (got.value.length !== big.length) throw new Error('viewer hand-off lost bytes');
  }
  const handoff = (performance.now() - t0) / rounds;
  console.log(`viewer hand-off of 24 MB: cache_read_file ${read.toFixed(1)} ms, put+open+get ${handoff.toFixed(1)} ms, ratio ${(handoff / read).toFixed(2)}`);
} finally {
  await browser.close();
  await host.stop();
}
