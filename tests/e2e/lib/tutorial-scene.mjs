// The tutorial window in Chromium through k4-page-host, with the online-service double as the
// user's configured service: the page API is injected into the top frame only, as the
// program's document-start script is, so the real main page in the iframe has none.
import { pageApiScript } from './page-host.mjs';
import { patience } from './patience.mjs';
import { quickMotion } from './fixture.mjs';

export const USER_CONSENT_KEY = 'lumivander.k4.first-use-consent.v1';

// With `quickHand`, the player's pointing hand jumps where it glides. It is decoration: the
// player never reads where the hand is (every synthetic event goes to the target's own point,
// and each move waits its fixed time all the same), and nothing listens for the end of its
// glide; but a glide is a layout, paint and composite of the window on every frame, and a walk
// through the chapters moves the hand a few hundred times. The top frame only, and only the
// hand: the cards' motion in the main page is left to run, since the page reads its cards'
// places and waits for their slides to end. With `motionRate`, every frame's transitions and
// animations play that many times as fast (quickMotion): the slides still run and end, and the
// page still waits for each, in a few frames instead of twenty.
const QUICK_HAND = `if (window === window.top) {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync('#tutHand { transition: none !important; }');
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}`;

export async function openTutorial(browser, host, { query = {}, viewport = { width: 1600, height: 1100 }, seed = {}, context: given, quickHand = false, motionRate = 1 } = {}) {
  const context = given || await browser.newContext({ viewport });
  if (!given) {
    // Every command any frame of the window sends, with the window it came as.
    context.k4Ipc = [];
    context.on('request', (r) => {
      const url = new URL(r.url());
      if (url.pathname.startsWith('/ipc/')) context.k4Ipc.push({ command: url.pathname.slice(5), label: r.headers()['x-k4-label'] || '', body: r.postData() || '' });
    });
    if (quickHand) await context.addInitScript({ content: QUICK_HAND });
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
  if (motionRate !== 1) await quickMotion(page, motionRate);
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
