// Global shortcuts on the real main page served by k4-page-host: a shortcut recorded in the
// settings card is registered through the shell's own command (a real X11 grab under Xvfb)
// and reported as registered, never as "SHORTCUT_REGISTER_FAILED"; clearing it sends empty.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { mainPageContext, buildDir } from './lib/page-host.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = process.env.K4_PAGE_HOST_EXE || path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';

let browser;
const k4 = fileFixture({ skip }, async () => { browser = await k4.launchBrowser(); });

test('a recorded shortcut is registered by the shell and nothing reports a failure', { skip, timeout: testLimit() }, async () => {
  const host = await k4.startHost({ exe });
  try {
    const context = await mainPageContext(browser, host);
    await context.addInitScript({ content: 'window.K4FirstRun = { isComplete: () => true }; window.__seen = []; new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes) if (n.textContent) window.__seen.push(n.textContent); }).observe(document, { subtree: true, childList: true });' });
    const page = await context.newPage();
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && !!window.settingsRuntime, null, { timeout: patience() });
    const set = (value) => page.evaluate(async (v) => {
      settingsRuntime.collapseShortcut = v;
      settingsSave();
      shortcutApplyIfChanged();
      const r = await uiwin.shortcuts.setCollapse(v);
      return r;
    }, value);
    const r = await set('mod+alt+shift+k');
    assert.equal(r.ok, true, JSON.stringify(r));
    await page.waitForFunction(() => shortcutCollapseGlobalOk === true, null, { timeout: patience() });
    const cleared = await set('');
    assert.equal(cleared.ok, true);
    const seen = await page.evaluate(() => window.__seen.join('\n'));
    assert.ok(!seen.includes('没注册上') && !logs.some((l) => l.includes('SHORTCUT_REGISTER_FAILED')), seen.slice(0, 400));
  } finally {
    await host.stop();
  }
});
