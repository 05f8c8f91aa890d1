// The main page of k4-page-host in Debian's Chromium, as the page benches measure it: a host of
// its own, the page's platform API, the page loaded until `ready` holds in it. `beforeLoad`
// runs on the page before it loads (an exposed function, a route); host and browser are closed
// whatever `run` does.
import { startPageHost, launchChromium, mainPageContext } from '../../tests/e2e/lib/page-host.mjs';

export async function withMainPage(ready, run, { timeout = 60000, beforeLoad } = {}) {
  const host = await startPageHost();
  const browser = await launchChromium();
  try {
    const page = await (await mainPageContext(browser, host)).newPage();
    if (beforeLoad) await beforeLoad(page);
    await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main&ui-test=1`);
    await page.waitForFunction(ready, null, { timeout });
    return await run(page, { host, browser });
  } finally {
    await browser.close();
    await host.stop();
  }
}
