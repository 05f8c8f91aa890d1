import { launchChromium, mainPageContext, startPageHost } from './lib/page-host.mjs';
const route = process.env.ROUTE === '1';
const host = await startPageHost();
const browser = await launchChromium();
const t0 = Date.now(); const c0 = process.cpuUsage();
for (let i = 0; i < 8; i++) {
  const ctx = await mainPageContext(browser, host);
  if (!route) await ctx.unrouteAll();
  const page = await ctx.newPage();
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: 30000 });
  await ctx.close();
}
const c = process.cpuUsage(c0);
console.log('route', route, 'wall', Date.now() - t0, 'node cpu', ((c.user + c.system) / 1e6).toFixed(2));
await browser.close();
await host.stop();
