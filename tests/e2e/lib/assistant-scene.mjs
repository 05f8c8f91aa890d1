// The assistant's scene for page tests: the real main page in k4-page-host with a seeded
// profile, the panel mounted by its own mountSection, and helpers that read what the user sees.
import assert from 'node:assert/strict';
import { pageApiScript } from './page-host.mjs';
import { patience } from './patience.mjs';

export const DEVICE = 'dev-assistant';
export const settingsKey = (account = 'anonymous') => 'lumivander.a-' + account + '~d-' + DEVICE + '~p-default.k4.settings.v1';
export const itemKey = (name, account = 'anonymous') => 'lumivander.a-' + account + '~d-' + DEVICE + '~p-default.' + name;
export const vaultScope = (account = 'anonymous') => 'a-' + account + '~d-' + DEVICE + '~p-default';

// One browser context is one profile: storage survives `page.load()` as it survives a restart.
export async function openMain(browser, host, { backendUrl, seed = {} } = {}) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const settings = { connectionsVersion: 1, provider: 'aji', backendUrl, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  const all = Object.assign({ 'lumivander.device-id.v1': DEVICE, [settingsKey()]: settings }, seed);
  await context.addInitScript({
    content: `(() => {
      const seed = ${JSON.stringify(all)};
      if (!localStorage.getItem('__e2e_seeded')) {
        localStorage.setItem('__e2e_seeded', '1');
        for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
      }
      window.K4FirstRun = { isComplete: () => true };
      window.__seen = [];
      new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes) if (n.textContent) window.__seen.push(n.textContent); })
        .observe(document, { subtree: true, childList: true });
    })();`,
  });
  const page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  page.load = async () => {
    await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && !!window.K4AssistantPanel && !!window.K4Backend, null, { timeout: patience() });
  };
  await page.load();
  page.context_ = context;
  return page;
}

// Mounts one section of the panel into a fresh box at the top of the page; returns its selector.
export async function mountSection(page, section, id = 'assistant-under-test') {
  await page.evaluate(([s, i]) => {
    const box = document.createElement('div');
    box.id = i;
    box.style.cssText = 'position:fixed;left:0;top:0;width:900px;max-height:1000px;overflow:auto;z-index:99999;background:#222';
    document.body.appendChild(box);
    window['__dispose_' + i.replace(/-/g, '_')] = K4AssistantPanel.mountSection(box, s);
  }, [section, id]);
  return '#' + id;
}

export const panelStatus = (page) => page.evaluate(() => K4AssistantPanel.getState().status);

// Waits until the published status satisfies `ok`; a time-out says what the user saw instead.
export async function statusUntil(page, ok) {
  // As long as the file's limit allows: how soon the line changes is the machine's speed.
  const end = Date.now() + patience();
  let t = '';
  while (Date.now() < end) {
    t = await panelStatus(page);
    if (ok(t)) return t;
    await page.waitForTimeout(100);
  }
  assert.fail('the assistant status never got there; it says: ' + t + '\n' + page.k4Console.slice(-10).join('\n'));
}
