// Real Chromium on fixture pages made of the real ui-pure scripts, for page modules that need
// what jsdom lacks (IndexedDB, canvas, layout) but no back end. Files are served from ui-pure/
// at http://k4.test/ through request interception; nothing listens on a port.
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, chromiumExe, patient, boundPostData } from './page-host.mjs';
import { patience } from './patience.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_ROOT = path.resolve(here, '..', '..', '..', 'ui-pure');
export const ORIGIN = 'http://k4.test';

const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.json': 'application/json', '.svg': 'image/svg+xml' };

export async function launchKitBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'k4-kit-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumExe,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
    viewport: { width: 1360, height: 1100 },
    timeout: patience(),
  });
  patient(context);
  boundPostData(context);
  const pages = new Map();
  await context.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    if (pages.has(url.pathname)) return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pages.get(url.pathname) });
    const file = path.join(UI_ROOT, decodeURIComponent(url.pathname));
    if (!file.startsWith(UI_ROOT) || !existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({ status: 200, contentType: (TYPES[path.extname(file)] || 'application/octet-stream') + '; charset=utf-8', body: readFileSync(file) });
  });
  let n = 0;
  return {
    context,
    // Opens a fixture page: `body` markup, then `scripts` (paths under ui-pure/ or inline code).
    async open({ body = '', head = '', scripts = [], before = '' } = {}) {
      const name = `/__fixture-${++n}.html`;
      // Every page loads the kit's DOM helper before its modules, as ui.html and the child pages do.
      const tags = (scripts.includes('kit/dom.js') ? scripts : ['kit/dom.js', ...scripts]).map((s) => (/^[\w./-]+\.js$/.test(s) ? `<script src="${s}"></script>` : `<script>${s}</script>`)).join('\n');
      pages.set(name, `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">${head}${before ? `<script>${before}</script>` : ''}</head><body>${body}\n${tags}</body></html>`);
      const page = await context.newPage();
      page.k4Console = [];
      page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
      page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
      await page.goto(ORIGIN + name);
      return page;
    },
    async close() { await context.close(); rmSync(profile, { recursive: true, force: true }); },
  };
}
