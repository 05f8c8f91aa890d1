// CPU of one browser start as the page tests make it (lib/page-host.mjs's launchChromium: one
// context, one page, a screenshot, two seconds open, closed), against the reference: Debian's
// launcher with Playwright's own switches and the tests' former ones. Each start runs in a
// process of its own, timed with its whole process tree by /usr/bin/time; the two alternate.
//   taskset -c 6,7 node bench/e2e/chromium-start.bench.mjs [rounds]
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { launchChromium } from '../../tests/e2e/lib/page-host.mjs';

const self = fileURLToPath(import.meta.url);
const STARTS = 5;

async function once(kind) {
  for (let i = 0; i < STARTS; i++) {
    const browser = kind === 'reference'
      ? await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'], headless: true })
      : await launchChromium();
    const page = await (await browser.newContext()).newPage();
    await page.setContent('<p>画面</p>');
    await page.screenshot();
    await new Promise((r) => setTimeout(r, 2000));
    await browser.close();
  }
}

if (process.argv[2] === '--one') {
  await once(process.argv[3]);
} else {
  const rounds = Number(process.argv[2] || 5);
  const cpu = { reference: [], tests: [] };
  for (let r = 0; r < rounds; r++) {
    for (const kind of ['reference', 'tests']) {
      const run = spawnSync('/usr/bin/time', ['-f', 'K4CPU %U %S', process.execPath, self, '--one', kind], { encoding: 'utf8', stdio: ['ignore', 'ignore', 'pipe'] });
      const m = /K4CPU (\S+) (\S+)/.exec(run.stderr);
      if (run.status !== 0 || !m) throw new Error(`${kind}: ${run.stderr}`);
      cpu[kind].push((Number(m[1]) + Number(m[2])) / STARTS);
    }
  }
  const stats = (a) => { const s = [...a].sort((x, y) => x - y); return `min ${s[0].toFixed(2)} median ${s[Math.floor(s.length / 2)].toFixed(2)} max ${s.at(-1).toFixed(2)}`; };
  console.log(`CPU-s per start, ${rounds} rounds of ${STARTS}`);
  console.log(`  reference (Debian launcher, former switches): ${stats(cpu.reference)}`);
  console.log(`  launchChromium:                               ${stats(cpu.tests)}`);
  const ratio = cpu.tests.map((t, i) => t / cpu.reference[i]);
  console.log(`  ratio per round:                              ${stats(ratio)}`);
}
