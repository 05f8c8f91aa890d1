// The engines card's settings blocks and its tier installation on the real main page served by
// k4-page-host, in Chromium: the capability blocks bound where the card puts them, and a tier-2
// install through the real model manager against a model download server over TLS on loopback,
// its authority trusted by the relay (--relay-ca) and by the manager's OpenSSL (SSL_CERT_FILE).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, copyFileSync, writeFileSync, readFileSync, symlinkSync, mkdtempSync, rmSync } from 'node:fs';
import { createHash } from 'node:crypto';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openPage, buildDir, repoRoot } from './lib/page-host.mjs';
import { startModelDownloads } from './lib/online-doubles.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

let browser, tls, files, downloads;
const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (tls) rmSync(tls, { recursive: true, force: true }); });
  browser = await k4.launchBrowser();
  tls = mkdtempSync(path.join(tmpdir(), 'k4-models-tls-'));
  files = path.join(tls, 'files');
  mkdirSync(files);
  downloads = await k4.double(startModelDownloads, tls, files);
});

// A host whose resource folder holds the real manager scripts and whose dialogs all confirm.
async function world() {
  const home = k4.tempHome('k4-engines-card-');
  const res = path.join(home.home, 'res');
  mkdirSync(path.join(res, 'engine'), { recursive: true });
  for (const f of ['managed_environment.py', 'model_manager.py', 'requirements.txt', 'README-runtime.md']) copyFileSync(path.join(repoRoot, 'engine', f), path.join(res, 'engine', f));
  for (const f of ['match_server.py', 'multi_engine_server.py']) copyFileSync(path.join(repoRoot, 'tests/doubles/engine_double.py'), path.join(res, 'engine', f));
  const bin = path.join(home.home, 'bin');
  mkdirSync(bin);
  symlinkSync('/usr/bin/python3', path.join(bin, 'python3'));
  const dialogs = path.join(home.home, 'dialogs.json');
  writeFileSync(dialogs, JSON.stringify(Array.from({ length: 8 }, () => ({ answer: 'confirm' }))));
  const ca = path.join(tls, 'ca.pem');
  Object.assign(home.env, { K4_RESOURCE_DIR: res, PATH: bin + ':/usr/bin:/bin', K4_FAKE_DIALOGS: dialogs, K4_FAKE_DIALOGS_LOG: path.join(home.home, 'dialogs.log'), SSL_CERT_FILE: ca });
  const host = await k4.startHost({ env: home.env, args: ['--relay-ca', ca] });
  const page = await openPage(browser, host, '/ui.html', { query: { 'ui-test': '1' } });
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  return { host, page, home, async stop() { await page.context().close(); await host.stop(); home.remove(); } };
}

function seen() {
  return new Promise((resolve, reject) => {
    https.get(downloads.base + '/__double/requests', { ca: readFileSync(path.join(tls, 'ca.pem')) }, (r) => {
      const chunks = [];
      r.on('data', (c) => chunks.push(c));
      r.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    }).on('error', reject);
  });
}

test('capability blocks: one control without the box, the tip and the setting follow a change at once, the matting box is answered', { skip, timeout: testLimit() }, async () => {
  const w = await world();
  try {
    const got = await w.page.evaluate(async () => {
      const make = (kind, o) => { const d = document.createElement('div'); d.innerHTML = enginesCapSettingsHtml(kind, o); document.body.appendChild(d); enginesCapSettingsBind(d, kind); return d; };
      const bare = make('engine', { noBox: true });
      const engine = [...bare.querySelectorAll('[data-setting]')].map((c) => c.dataset.setting);
      const align = make('align');
      const mode = align.querySelector('select[data-setting="alignMode"]');
      mode.value = 'off';
      mode.dispatchEvent(new Event('change'));
      const stored = JSON.parse(localStorage.getItem(settingsStorageKey()) || '{}');
      const matting = make('matting');
      const other = make('tween');
      return {
        engine, boxInBare: !!bare.querySelector('[data-engine-box]'),
        tip: align.querySelector('[data-align-tip]').textContent, runtime: settingsRuntime.alignMode, stored: stored.alignMode,
        otherControls: other.querySelectorAll('[data-setting], input, select').length,
        otherText: other.textContent + [...other.querySelectorAll('.k4-help')].map((b) => b.dataset.helpText).join(''),
        mattingId: (matting.id = 'capMatting'),
        detail: [...make('detail').querySelectorAll('[data-setting]')].map((c) => c.dataset.setting),
      };
    });
    assert.deepEqual(got.engine, ['matchTier'], 'the block under the card\'s engine rows holds only "由谁来计算"');
    assert.equal(got.boxInBare, false);
    assert.match(got.tip, /^不对齐：完全不动几何/);
    assert.equal(got.runtime, 'off');
    assert.equal(got.stored, 'off', 'saved without any save button');
    assert.deepEqual(got.detail, ['detailBoost', 'detailStrength', 'autoDetailTier']);
    assert.equal(got.otherControls, 0);
    assert.match(got.otherText, /还没接上/);
    // The engine is stopped here: the bound block shows that, not an endless check.
    await until('抠像状态框有了回答', () => w.page.evaluate(() => {
      const box = document.querySelector('#capMatting [data-matting-box]');
      return box && !/正在检查/.test(box.textContent) && box.textContent;
    }), 30000);
    const text = await w.page.evaluate(() => document.querySelector('#capMatting [data-matting-box]').textContent);
    assert.match(text, /引擎没启动/);
  } finally { await w.stop(); }
});

// An open capability's head stays at the top of the page while the capability's lines scroll
// under it. What a user sees there is the head alone: the same pixels whichever lines are under it.
test('an open capability\'s head hides the lines scrolling under it, in the dark and the light theme', { skip, timeout: testLimit() }, async () => {
  const w = await world();
  try {
    await until('页面其余脚本跑完', () => w.page.evaluate(() => !K4LateScripts.restPending()));
    for (const [theme, cardColour] of [['深色', ''], ['浅色', '#e4e8ef']]) {
      await w.page.evaluate((c) => {
        settingsRuntime.themeCardBg = c;
        K4Appearance.applyThemeColors();
        document.querySelectorAll('#enginesZone [data-cap-block]').forEach((b) => { b.dataset.before = '1'; });
        K4CardRoutes.open('engines', 0, { cap: 'matting' });
      }, cardColour);
      assert.equal(await w.page.evaluate(() => document.body.classList.contains('on-light')), !!cardColour, theme);
      // The card brings the capability into view once it is drawn (a smooth scroll, with a flash):
      // the test's own scrolling comes after that.
      await until(theme + '：抠像这一样打开了', () => w.page.evaluate(() => !!document.querySelector('#enginesZone [data-cap-block="matting"]:not([data-before]).flash .ec-cap-set')));
      await until(theme + '：大面板停稳了', () => w.page.evaluate(() => document.getElementById('zones').getAnimations({ subtree: true })
        .every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity)));
      const at = (k) => w.page.evaluate((k) => {
        const block = document.querySelector('#enginesZone [data-cap-block="matting"]');
        const page = block.closest('.ec-page');
        page.scrollTo({ top: block.offsetTop + k, behavior: 'instant' });
        const r = block.querySelector('.ec-cap-head').getBoundingClientRect();
        return { top: page.scrollTop, want: block.offsetTop + k, clip: { x: r.x, y: r.y, width: r.width, height: r.height } };
      }, k);
      const shot = async (k, head) => {
        const p = await at(k);
        assert.equal(p.top, p.want, theme + '：抠像这一样长得够滚');
        await w.page.evaluate((v) => { document.querySelector('#enginesZone [data-cap-block="matting"] .ec-cap-head').style.visibility = v; }, head ? '' : 'hidden');
        return { clip: p.clip, png: await w.page.screenshot({ clip: p.clip, animations: 'disabled', caret: 'hide' }) };
      };
      const bare = [await shot(60, false), await shot(120, false)];
      assert.deepEqual(bare[1].clip, bare[0].clip, theme + '：头停在页面顶上');
      assert.ok(!bare[0].png.equals(bare[1].png), theme + '：头下面滚过的是不同的行');
      const [a, b] = [await shot(60, true), await shot(120, true)];
      assert.ok(a.png.equals(b.png), theme + '：打开的能力往下滚，头底下的字从头上透出来');
    }
  } finally { await w.stop(); }
});

test('tier 2 installs through the speed probe and the manager over TLS; every file lands checked', { skip, timeout: testLimit() }, async () => {
  const w = await world();
  try {
    const catalog = await w.page.evaluate(() => uiwin.engine.models('catalog'));
    assert.equal(catalog.ok, true, JSON.stringify(catalog));
    const root = catalog.root;
    // Tier 1 is in place, so the install asks only for tier 2's models.
    for (const m of Object.values(catalog.models).filter((x) => x.tier === 1)) {
      for (const rel of m.file ? [m.file] : ['encoder.onnx', 'decoder.onnx'].map((f) => m.dir + '/' + f)) {
        mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
        writeFileSync(path.join(root, rel), 'tier one');
      }
    }
    const models = {};
    const expected = {};
    for (const m of Object.values(catalog.models).filter((x) => x.tier === 2)) {
      const names = m.file ? [[path.basename(m.file), m.file]] : ['encoder.onnx', 'decoder.onnx'].map((f) => [f, m.dir + '/' + f]);
      models[m.key] = {
        files: names.map(([name, rel], i) => {
          // The first source is large enough for the 1 MiB probe to come back whole.
          const body = Buffer.alloc(m.key === 'matting-std' ? 1200 * 1024 : 4096 + i, m.key + ':' + name);
          writeFileSync(path.join(files, m.key + '-' + name), body);
          expected[rel] = body;
          return { path: name, bytes: body.length, sha256: createHash('sha256').update(body).digest('hex'), sources: [downloads.base + '/' + m.key + '-' + name] };
        }),
      };
    }
    mkdirSync(root, { recursive: true });
    writeFileSync(path.join(root, 'model-downloads.remote.json'), JSON.stringify({ models }));
    const gate = await w.page.evaluate(async () => { enginesCatalogCache = null; const g = await enginesSpeedGate(2); return { route: g.route, key: g.key, text: g.text, src: JSON.stringify((enginesCatalogCache || {}).models && enginesCatalogCache.models['matting-std']) }; });
    assert.equal(gate.route, 'direct', JSON.stringify(gate));
    assert.equal(gate.key, 'matting-std', JSON.stringify(gate));
    assert.match(gate.text, /^网速 \d+ KB\/秒，够快$/);
    const done = await w.page.evaluate(async () => {
      const toasts = [];
      const t = UI.toast;
      UI.toast = (m, k, ms) => { toasts.push(String(m)); return t.call(UI, m, k, ms); };
      enginesCatalogCache = null;
      const ok = await enginesStartInstall(2);
      return { ok, toasts };
    });
    assert.equal(done.ok, true, done.toasts.join(' | '));
    assert.ok(done.toasts.includes('2 档装好了'));
    const reqs = await seen();
    const probes = reqs.filter((r) => r.range);
    assert.equal(probes.length, 2, 'one probe for the gate above, one for the install: ' + JSON.stringify(reqs));
    for (const p of probes) assert.deepEqual([p.path, p.range, p.status], ['/matting-std-birefnet_matting_1024.onnx', 'bytes=0-1048575', 206], 'the speed probe asks for one 1 MiB range');
    const full = reqs.filter((r) => !r.range).map((r) => r.path).sort();
    assert.equal(full.length, Object.keys(expected).length, JSON.stringify(reqs));
    for (const [rel, body] of Object.entries(expected)) assert.ok(readFileSync(path.join(root, rel)).equals(body), rel + ' landed intact');
    const states = await w.page.evaluate(async () => (await uiwin.engine.models('catalog')).models);
    for (const key of Object.keys(models)) assert.equal(states[key].state, 'present', key);
  } finally { await w.stop(); }
});
