// The browser the page tests start (lib/page-host.mjs through lib/chromium): the Chromium program
// itself, with one feature list that holds both Playwright's features and those a test gives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chromiumExe } from './lib/page-host.mjs';
import { fixture } from './lib/fixture.mjs';

const skip = !existsSync(chromiumExe) ? 'Chromium missing' : false;

for (const [name, options, own] of [['the default switches', {}, []], ["a test's own switches", { args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-features=Vulkan'] }, ['Vulkan']]]) {
  test(`one joined feature list with ${name}`, { skip }, async (t) => {
    const k4 = await fixture(t);
    const browser = await k4.launchBrowser(options);
    const page = await (await browser.newContext()).newPage();
    await page.goto('chrome://version');
    const line = (await page.textContent('#command_line')).trim().split(/\s+/);
    // Debian's launcher script gives this switch (and GPU rasterization) to every start.
    assert.ok(!line.includes('--show-component-extension-options'), `the program itself, not Debian's launcher: ${line.join(' ')}`);
    const lists = line.filter((a) => a.startsWith('--disable-features='));
    assert.equal(lists.length, 1, `one --disable-features in ${line.join(' ')}`);
    const features = lists[0].slice('--disable-features='.length).split(',');
    // Playwright's own (Translate) stays, and a test's own list is kept beside it.
    for (const f of ['Translate', ...own]) assert.ok(features.includes(f), `${f} in ${lists[0]}`);
    assert.equal(line.filter((a) => a.startsWith('--enable-features=')).length, 1);
  });
}
