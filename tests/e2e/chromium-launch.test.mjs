// The browser the page tests start (lib/page-host.mjs through lib/chromium): whatever switches a
// test gives, its features are joined with Playwright's into one list of each kind (Chromium
// keeps only the last of a switch given twice), and the browser runs as the suite means it to:
// the network service inside the browser process and no spare renderer beside a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { chromiumExe, launchChromium } from './lib/page-host.mjs';

const skip = !existsSync(chromiumExe) ? 'Chromium missing' : false;

// The command lines of every process below this one. Chromium's helper processes put their
// whole command line into the first argument (their process title), so it is split on spaces too.
function descendants() {
  const kids = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* ended meanwhile */ }
  }
  const out = [];
  const walk = (p) => {
    for (const k of kids.get(p) || []) {
      try { out.push(readFileSync(`/proc/${k}/cmdline`, 'utf8').split(/[\0 ]/).filter(Boolean)); } catch { /* ended */ }
      walk(k);
    }
  };
  walk(process.pid);
  return out;
}
const list = (line, name) => {
  const lists = line.filter((a) => a.startsWith(`--${name}=`));
  assert.equal(lists.length, 1, `one --${name} in ${line.join(' ')}`);
  return lists[0].slice(name.length + 3).split(',');
};

for (const [name, options] of [['the default switches', {}], ["a test's own switches", { args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-features=Vulkan'] }]]) {
  test(`one joined feature list of each kind, an in-process network service and no spare renderer with ${name}`, { skip }, async () => {
    const browser = await launchChromium(options);
    try {
      const page = await (await browser.newContext()).newPage();
      await page.goto('data:text/html,<p>k4</p>');
      assert.equal(await page.textContent('p'), 'k4');
      const procs = descendants();
      const type = (line) => (line.find((a) => a.startsWith('--type=')) || '').slice(7);
      // A renderer's command line carries the browser's features as the browser took them.
      const renderers = procs.filter((l) => type(l) === 'renderer');
      assert.equal(renderers.length, 1, `one renderer for one page, no spare: ${renderers.length}`);
      const disabled = list(renderers[0], 'disable-features');
      const enabled = list(renderers[0], 'enable-features');
      // Playwright's own (Translate off, the new screenshot surface on) stay beside ours and the test's.
      for (const f of ['Translate', 'SpareRendererForSitePerProcess', ...(options.args ? ['Vulkan'] : [])]) assert.ok(disabled.includes(f), `${f} in ${disabled}`);
      for (const f of ['CDPScreenshotNewSurface', 'NetworkServiceInProcess2']) assert.ok(enabled.includes(f), `${f} in ${enabled}`);
      assert.deepEqual(procs.filter((l) => l.some((a) => a.includes('network.mojom.NetworkService'))).map((l) => l.slice(0, 3).join(' ')), [], 'no network service process');
    } finally {
      await browser.close();
    }
  });
}
