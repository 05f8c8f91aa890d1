// The tutorial window in Chromium through k4-page-host, with the online-service double as the
// user's configured service: the page API is injected into the top frame only, as the
// program's document-start script is, so the real main page in the iframe has none.
import { pageApiScript } from './page-host.mjs';
import { patience } from './patience.mjs';

export const USER_CONSENT_KEY = 'lumivander.k4.first-use-consent.v1';

export async function openTutorial(browser, host, { query = {}, viewport = { width: 1600, height: 1100 }, seed = {}, context: given } = {}) {
  const context = given || await browser.newContext({ viewport });
  if (!given) {
    // Every command any frame of the window sends, with the window it came as.
    context.k4Ipc = [];
    context.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname.startsWith('/ipc/')) context.k4Ipc.push({ command: url.pathname.slice(5), label: r.headers()['x-k4-label'] || '', body: r.postData() || '' });
    });
    const api = await pageApiScript(host, { label: 'tutorial', page: '/setup/tutorial.html' });
    await context.addInitScript({ content: `if (window === window.top) {\n${api}\n}` });
    await context.addInitScript({
      content: `(() => {
        if (window !== window.top || localStorage.getItem('__e2e_seeded')) return;
        localStorage.setItem('__e2e_seeded', '1');
        for (const [k, v] of Object.entries(${JSON.stringify(seed)})) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
      })();`,
    });
  }
  const page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  const params = new URLSearchParams({ token: host.token, label: 'tutorial', ...query });
  await page.goto(`${host.base}setup/tutorial.html?${params}`);
  await page.waitForFunction(() => window.K4TutorialRuntime && window.K4TutorialRuntime.iframeReady !== undefined, null, { timeout: patience() });
  await page.evaluate(() => window.K4TutorialRuntime.ready);
  const app = page.frame({ url: /ui\.html\?tutorial=1/ });
  return { page, context, app };
}
