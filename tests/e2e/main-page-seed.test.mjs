// Test contexts of the main page start with the preset store that a first start leaves
// (page-host.mjs). This checks that the seeded store holds what a first start holds, so no test
// sees a different store for it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { mainPageContext, buildDir, chromiumExe } from './lib/page-host.mjs';
import { fixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const skip = !existsSync(path.join(buildDir, 'k4-page-host')) || !existsSync(chromiumExe) ? 'k4-page-host or Chromium missing' : false;

async function store(browser, host, options) {
  const context = await mainPageContext(browser, host, options);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${host.base}ui.html?token=${encodeURIComponent(host.token)}&label=main`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && window.PRESETS && PRESETS.mem.ready, null, { timeout: patience() });
  // The parts' pictures by their bytes, and their hit maps; the page's own blob addresses differ,
  // and the factory presets carry the time they were written.
  const mem = await page.evaluate(async () => {
    const hex = async (b) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', await b.arrayBuffer())), (x) => x.toString(16).padStart(2, '0')).join('');
    const plain = async (v) => {
      if (v instanceof Blob) return `${v.type} ${v.size} ${await hex(v)}`;
      if (Array.isArray(v)) return Promise.all(v.map(plain));
      if (v && typeof v === 'object') { const o = {}; for (const k of Object.keys(v)) if (!['_dispUrl', '_maskUrl', 'createdAt', 'updatedAt', 'importedAt'].includes(k)) o[k] = await plain(v[k]); return o; }
      return v;
    };
    return {
      device: localStorage.getItem('lumivander.device-id.v1'),
      assets: JSON.stringify(await plain(PRESETS.mem.assets)),
      pictures: PRESETS.mem.assets.filter((a) => a._dispUrl && a._maskUrl).length,
      // In the order of their keys, as every later start reads them.
      presets: JSON.stringify(await plain(PRESETS.mem.presets.slice().sort((x, y) => (x.id < y.id ? -1 : x.id > y.id ? 1 : 0)))),
      aspect: PRESETS.mem.canvasAspect,
    };
  });
  await context.close();
  return { ...mem, errors };
}

test('a seeded main page holds the assets and presets of a first start, under a device id of its own', { skip }, async (t) => {
  const k4 = await fixture(t);
  const host = await k4.startHost();
  const browser = await k4.launchBrowser();
  try {
    const first = await store(browser, host, { firstStart: true });
    const a = await store(browser, host);
    const b = await store(browser, host, { device: 'dev-seed' });
    for (const s of [a, b]) {
      assert.deepEqual(s.errors, []);
      assert.equal(s.assets, first.assets);
      assert.equal(s.pictures, first.pictures);
      assert.equal(s.presets, first.presets);
      assert.equal(s.aspect, first.aspect);
    }
    assert.ok(first.pictures > 10, `only ${first.pictures} parts with pictures`);
    assert.notEqual(a.device, first.device);
    assert.equal(b.device, 'dev-seed');
  } finally {
    await browser.close();
    await host.stop();
  }
});
