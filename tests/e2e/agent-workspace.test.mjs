// The agent workspace through k4-page-host in Chromium: the tier and the strict caller check
// seen from the real main page's `uiwin.agent`, reads, the authorize rule and the upgrade
// status; pages the agent changed served from the workspace (an inline script run under that
// response's nonce), a deleted copy served built-in and reported, and the built-in pages alone
// under "--agent-official-ui".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, rmSync } from 'node:fs';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { openPage, pageApiScript, buildDir } from './lib/page-host.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const workspaceOf = (home) => path.join(home.home, 'config', 'com.lumivander.qinglan.k4', 'agent-workspace');
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const refusal = (code) => ({ ok: false, error: code, code });

let browser, home, host;
const k4 = fileFixture({ skip }, async () => {
  browser = await k4.launchBrowser();
  home = k4.tempHome('k4-agent-workspace-');
  host = await k4.startHost({ env: home.env });
});

async function mainPage() {
  const page = await openPage(browser, host, '/ui.html');
  await page.waitForFunction(() => window.uiwin && window.uiwin.agent, null, { timeout: patience() });
  return page;
}

// The real main page in a window that is not the agent's caller: another label, another page
// address, or the right page at an address with a port.
async function pageAs(label, address) {
  const context = await browser.newContext();
  await context.addInitScript({ content: await pageApiScript(host, { label, page: address }) });
  const page = await context.newPage();
  await page.goto(`${host.base}ui.html?token=${host.token}&label=${label}`);
  await page.waitForFunction(() => window.uiwin && window.uiwin.agent, null, { timeout: patience() });
  return page;
}

test('the main page reads the read-only tier; other windows, pages and ports are refused', { skip }, async () => {
  const page = await mainPage();
  assert.deepEqual(await page.evaluate(() => uiwin.agent.tierInfo()), {
    ok: true, name: 'readonly', level: 0, canRead: true, canWrite: false, canDelete: false, canRollback: false, expiresAt: null,
  });
  await page.context().close();
  for (const [label, address] of [['editor', '/ui.html'], ['main', '/index.html']]) {
    const other = await pageAs(label, address);
    assert.deepEqual(await other.evaluate(() => uiwin.agent.tierInfo()), refusal('AGENT_CALLER_DENIED'), `${label} ${address}`);
    assert.deepEqual(await other.evaluate(() => uiwin.agent.readFile({ path: 'ui-pure/ui.html' })), refusal('AGENT_CALLER_DENIED'));
    await other.context().close();
  }
  // The main page at an address with a port is another origin: the channel itself refuses it
  // before any command (the command's own refusal of a port is the dispatcher suite's).
  const ported = await pageAs('main', 'lumivander://localhost:9000/ui.html');
  await assert.rejects(ported.evaluate(() => uiwin.agent.tierInfo()), /IPC_ORIGIN_DENIED/);
  await ported.context().close();
});

test('reads, the authorize rule and the upgrade report reach the page', { skip }, async () => {
  const page = await mainPage();
  const read = await page.evaluate(() => uiwin.agent.readFile({ path: 'ui-pure/ui.html' }));
  const onDisk = readFileSync(path.join(workspaceOf(home), 'ui-pure', 'ui.html'));
  assert.equal(read.ok, true);
  assert.equal(read.path, 'ui-pure/ui.html');
  assert.equal(read.content, onDisk.toString('utf8'));
  assert.equal(read.sha256, sha256(onDisk));
  assert.match(read.content, /<html/i);

  const authorize = (request) => page.evaluate((r) => uiwin.agent.authorize(r), request);
  assert.deepEqual(await authorize({ path: 'ui-pure/ui.html', operation: 'write' }), refusal('AGENT_WRITE_REQUIRES_ACCESS_TIER'));
  // At the read-only tier a delete is refused as a write would be; below "administrator" with a
  // grant it is "AGENT_DELETE_REQUIRES_ADMIN" (the dispatcher suite grants tiers).
  assert.deepEqual(await authorize({ path: 'ui-pure/ui.html', operation: 'delete' }), refusal('AGENT_WRITE_REQUIRES_ACCESS_TIER'));
  assert.deepEqual(await authorize({ path: 'ui-pure/brand-new.js', operation: 'write' }), refusal('AGENT_PATH_NOT_WHITELISTED'));
  assert.deepEqual(await authorize({ path: 'ui-pure/ui.html', tier: 'software_developer' }), refusal('AGENT_TIER_NOT_GRANTED'));
  assert.deepEqual(await authorize({ path: 'ui-pure/ui.html' }), { ok: true, tier: 'readonly', operation: 'read', path: 'ui-pure/ui.html' });

  const listing = await page.evaluate(() => uiwin.agent.listFiles({ path: 'ui-pure', limit: 500 }));
  assert.equal(listing.ok, true);
  assert.ok(listing.files.some((f) => f.path === 'ui-pure/ui.html' && f.kind === 'file'));
  assert.ok(listing.files.some((f) => f.path === 'ui-pure/frame' && f.kind === 'directory'));

  const status = await page.evaluate(() => uiwin.agent.upgradeStatus());
  assert.equal(status.ok, true);
  assert.equal(status.available, true);
  assert.equal(status.officialOnly, false);
  assert.equal(status.schema, 'k4-agent-upgrade-v1');
  assert.equal(status.changedBuild, true);
  assert.equal(status.previousVersion, null);
  assert.deepEqual(status.files, []);
  assert.equal(status.root, workspaceOf(home));
  await page.context().close();
});

test('pages the agent changed are served from the workspace, a deleted copy built-in and reported', { skip }, async () => {
  const ws = workspaceOf(home);
  const fetchAsset = async (key) => {
    const res = await fetch(`${host.base}${key}?token=${host.token}`);
    return { csp: res.headers.get('content-security-policy'), body: Buffer.from(await res.arrayBuffer()) };
  };
  const builtInJs = (await fetchAsset('frame/error-report.js')).body;

  // A changed main page: its inline script runs under the nonce of the response it came in.
  const changed = '<!doctype html><html><head><style>p { color: rgb(1, 2, 3); }</style>'
    + '<script>window.__agentNonce = document.currentScript.nonce || "none";</script>'
    + '<script src="https://cdn.example/remote.js" nonce="guess"></script></head>'
    + '<body><p id="mark">工作区里的主页</p></body></html>';
  writeFileSync(path.join(ws, 'ui-pure', 'ui.html'), changed);
  const served = await fetchAsset('ui.html');
  const nonces = [...served.body.toString('utf8').matchAll(/nonce="([^"]+)"/g)].map((m) => m[1]);
  assert.equal(nonces.length, 2, served.body.toString('utf8'));
  for (const n of nonces) assert.ok(served.csp.includes(`'nonce-${n}'`), served.csp);
  assert.ok(!served.body.toString('utf8').includes('guess'), 'the remote script keeps no nonce');

  const page = await openPage(browser, host, '/ui.html');
  assert.equal(await page.textContent('#mark'), '工作区里的主页');
  const ran = await page.evaluate(() => window.__agentNonce);
  assert.ok(ran && ran !== 'none', `inline script ran with nonce ${ran}`);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('mark')).color), 'rgb(1, 2, 3)');
  const refused = await page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__sneaked = true';
    document.body.appendChild(s);
    // The report is a task of its own, late on a loaded machine: it ends the wait when it comes.
    setTimeout(() => resolve(window.__sneaked ? 'ran' : 'silent'), 10000);
  }));
  assert.match(refused, /^script-src/);
  await page.context().close();

  // A changed script is served byte for byte; put back as it was, the built-in one is served.
  const script = Buffer.from('// 工作区版本\r\nwindow.__x = "<script>";\n', 'utf8');
  writeFileSync(path.join(ws, 'ui-pure', 'frame', 'error-report.js'), script);
  assert.deepEqual((await fetchAsset('frame/error-report.js')).body, script);
  writeFileSync(path.join(ws, 'ui-pure', 'frame', 'error-report.js'), builtInJs);
  assert.deepEqual((await fetchAsset('frame/error-report.js')).body, builtInJs);

  // A deleted copy: the built-in page, and the failure in the upgrade status.
  rmSync(path.join(ws, 'ui-pure', 'ui.html'));
  const builtIn = await fetchAsset('ui.html');
  assert.ok(!builtIn.body.toString('utf8').includes('工作区里的主页'));
  assert.match(builtIn.body.toString('utf8'), /<script data-k4-inline="navigation-shell">/);
  const status = await host.invoke('agent_upgrade_status');
  assert.deepEqual(status.value, {
    ok: false, code: 'AGENT_WORKSPACE_FAILED', error: 'AGENT_WORKSPACE_FAILED', detail: 'AGENT_WORKSPACE_IO:NotFound', files: [],
  });
});

test('with --agent-official-ui only the built-in pages are served and nothing is read', { skip }, async () => {
  const own = k4.tempHome('k4-agent-official-');
  try {
    const first = await k4.startHost({ env: own.env });
    const builtIn = await (await fetch(`${first.base}ui.html?token=${first.token}`)).text();
    await first.stop();
    const ws = workspaceOf(own);
    writeFileSync(path.join(ws, 'ui-pure', 'ui.html'), '<!doctype html><p>changed</p>');
    const flagged = await k4.startHost({ env: own.env, args: ['--agent-official-ui'] });
    try {
      // A copy gone after the start would be recorded as soon as anything read it.
      rmSync(path.join(ws, 'ui-pure', 'frame', 'error-report.js'));
      const page = await (await fetch(`${flagged.base}ui.html?token=${flagged.token}`)).text();
      assert.ok(!page.includes('<p>changed</p>'));
      assert.equal(page.length, builtIn.length, 'the same built-in page, with nonces of its own');
      assert.equal((await fetch(`${flagged.base}frame/error-report.js?token=${flagged.token}`)).status, 200);
      const status = (await flagged.invoke('agent_upgrade_status')).value;
      assert.equal(status.ok, true, JSON.stringify(status));
      assert.equal(status.officialOnly, true);
      assert.equal(status.files.length, 1, 'the changed main page is reported as kept');
      assert.equal(status.files[0].status, 'retained');
    } finally {
      await flagged.stop();
    }
  } finally {
    own.remove();
  }
});
