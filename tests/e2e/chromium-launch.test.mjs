// The browser the page tests start (lib/page-host.mjs through lib/chromium): one feature list
// that holds both Playwright's features and those the tests leave out, whatever switches a test
// gives, and none of the address bar's pages a headless browser would otherwise keep loaded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chromiumExe, launchChromium } from './lib/page-host.mjs';

const skip = !existsSync(chromiumExe) ? 'Chromium missing' : false;

for (const [name, options] of [['the default switches', {}], ["a test's own switches", { args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-features=Vulkan'] }]]) {
  test(`one joined feature list and no address-bar pages with ${name}`, { skip }, async () => {
    const browser = await launchChromium(options);
    try {
      const page = await (await browser.newContext()).newPage();
      await page.goto('chrome://version');
      const line = (await page.textContent('#command_line')).split(/\s+/);
      const lists = line.filter((a) => a.startsWith('--disable-features='));
      assert.equal(lists.length, 1, `one --disable-features in ${line.join(' ')}`);
      const features = lists[0].slice('--disable-features='.length).split(',');
      // Playwright's own (Translate) and ours stay, and a test's own list is kept beside them.
      for (const f of ['Translate', 'WebUIOmniboxPopup', 'PreloadTopChromeWebUI', ...(options.args ? ['Vulkan'] : [])]) assert.ok(features.includes(f), `${f} in ${lists[0]}`);
      assert.equal(line.filter((a) => a.startsWith('--enable-features=')).length, 1);
      const cdp = await browser.newBrowserCDPSession();
      const { targetInfos } = await cdp.send('Target.getTargets', {});
      assert.deepEqual(targetInfos.filter((t) => t.url.startsWith('chrome://omnibox')).map((t) => t.url), []);
    } finally {
      await browser.close();
    }
  });
}
