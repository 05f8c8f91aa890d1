// The tutorial copy's sandbox in a jsdom page: storage mapping, shortcut matching, the fake
// back end, and that the main page without "tutorial" in its address is left alone.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';

afterEach(closeAllPages);

function tutorialPage({ url = 'http://localhost/ui.html?tutorial=1', before } = {}) {
  const posted = [];
  const page = makePage({
    url,
    before: (w) => {
      w.localStorage.setItem('lumivander.device-id.v1', 'dev-7');
      w.localStorage.setItem('lumivander.k4.first-use-consent.v1', 'user-own');
      w.fetch = async (u) => ({ ok: true, status: 200, url: String(u) });
      // The iframe's parent is the tutorial window; a stand-in records what the shim posts.
      Object.defineProperty(w, 'parent', { value: { postMessage: (m) => posted.push(m) }, configurable: true });
      if (before) before(w);
    },
    scripts: ['setup/tutorial-host.js'],
  });
  return Object.assign(page, { posted });
}
// Values made in the page's realm compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const rawKeys = (w) => Array.from({ length: w.localStorage.length }, (_, i) => w.localStorage.key(i)).sort();

test('without "tutorial" in the address nothing is set and nothing is wrapped', () => {
  const { window: w } = makePage({ url: 'http://localhost/ui.html?x=1', scripts: ['setup/tutorial-host.js'] });
  const setItem = w.Storage.prototype.setItem;
  const fetch = w.fetch;
  assert.equal(w.__K4_TUTORIAL__, undefined);
  assert.equal(w.uiwin, undefined);
  assert.equal(w.__LUMIVANDER_CONTEXT__, undefined);
  w.localStorage.setItem('lumivander.k4.first-use-consent.v1', 'x');
  assert.deepEqual(rawKeys(w), ['lumivander.k4.first-use-consent.v1']);
  assert.equal(w.Storage.prototype.setItem, setItem);
  assert.equal(w.fetch, fetch);
});

test('storage inside the tutorial: global keys move under the tutorial prefix, its own keys and the device id stay', () => {
  const { window: w } = tutorialPage();
  assert.deepEqual(plain(w.__LUMIVANDER_CONTEXT__), { accountId: 'tutorial', deviceId: 'dev-7', profileId: 'tutorial' });
  const cases = [
    ['lumivander.k4.first-use-consent.v1', 'lumivander.k4.tutorial.global:lumivander.k4.first-use-consent.v1'],
    ['lumivander.k4.cards.layout.v2', 'lumivander.k4.tutorial.global:lumivander.k4.cards.layout.v2'],
    ['lumivander.k4.settings~a-tutorial~p-tutorial', 'lumivander.k4.settings~a-tutorial~p-tutorial'],
    ['lumivander.k4.tutorial.progress.v1', 'lumivander.k4.tutorial.progress.v1'],
    ['lumivander.device-id.v1', 'lumivander.device-id.v1'],
  ];
  for (const [key, stored] of cases) {
    w.localStorage.setItem(key, 'tut:' + key);
    assert.equal(w.localStorage.getItem(key), 'tut:' + key, key);
    assert.ok(rawKeys(w).includes(stored), key + ' stored as ' + stored);
  }
  // The user's own consent, written before the tutorial, is untouched.
  const keys = rawKeys(w);
  w.localStorage.removeItem('lumivander.k4.first-use-consent.v1');
  assert.deepEqual(rawKeys(w), keys.filter((k) => k !== 'lumivander.k4.tutorial.global:lumivander.k4.first-use-consent.v1'));
  assert.ok(rawKeys(w).includes('lumivander.k4.first-use-consent.v1'));
  w.sessionStorage.setItem('plain', '1');
  assert.equal(w.sessionStorage.key(0), 'plain', 'session storage is not mapped');
  assert.equal(w.localStorage.getItem('lumivander.k4.tutorial.first-use-consent.v1'), 'accepted');
  assert.equal(JSON.parse(w.localStorage.getItem('lumivander.k4.tutorial.remembered-login.v1')).token, 'practice-badge');
  assert.equal(JSON.parse(w.localStorage.getItem('lumivander.k4.tutorial.setup.local.v1')).photoshopPath, 'C:\\教程\\Photoshop.exe');
});

test('shortcuts match only as configured, never in the recorder', async () => {
  const { window: w, document } = tutorialPage();
  const hits = [];
  await w.uiwin.shortcuts.onGeneration(() => hits.push('generation'));
  await w.uiwin.shortcuts.onCollapse(() => hits.push('collapse'));
  const press = (init) => { const ev = new w.KeyboardEvent('keydown', Object.assign({ bubbles: true, cancelable: true }, init)); document.body.dispatchEvent(ev); return ev.defaultPrevented; };
  assert.equal(press({ key: 'Enter', ctrlKey: true }), false, 'no shortcut is set by default');
  await w.uiwin.shortcuts.setGeneration('mod+enter');
  await w.uiwin.shortcuts.setCollapse(' Ctrl + Alt + Enter ');
  const match = w.__K4_TUTORIAL_HOST__.matchesShortcut;
  const cases = [
    ['mod+enter', { key: 'Enter', ctrlKey: true }, true],
    ['mod+enter', { key: 'Return', metaKey: true }, true],
    ['mod+enter', { key: 'Enter', ctrlKey: true, shiftKey: true }, false],
    ['mod+enter', { key: 'Enter' }, false],
    ['cmdorctrl+shift+k', { key: 'K', ctrlKey: true, shiftKey: true }, true],
    ['option+2', { key: '2', altKey: true }, true],
    ['', { key: 'Enter' }, false],
    ['mod+', { key: 'Control', ctrlKey: true }, false],
  ];
  for (const [text, ev, want] of cases) assert.equal(match(text, ev), want, text + ' ' + JSON.stringify(ev));
  assert.equal(press({ key: 'Enter', ctrlKey: true }), true);
  assert.equal(press({ key: 'Enter', ctrlKey: true, altKey: true }), true);
  assert.equal(press({ key: 'Enter', ctrlKey: true, repeat: true }), false, 'a held key repeats nothing');
  const recorder = document.createElement('input');
  recorder.setAttribute('data-setting', 'generationShortcut');
  document.body.append(recorder);
  recorder.focus();
  const ev = new w.KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true });
  recorder.dispatchEvent(ev);
  assert.equal(ev.defaultPrevented, false, 'the shortcut recorder takes the key itself');
  assert.deepEqual(hits, ['generation', 'collapse']);
  assert.equal(w.__K4_TUTORIAL_KEY__({ key: 'Enter', ctrlKey: true, altKey: true }), 'collapse', 'collapse is matched first');
  assert.equal(w.__K4_TUTORIAL_SHORTCUT__('reference'), false, 'no callback registered');
});

test('the fake back end answers by path, whatever the host, and nothing leaves the page', async () => {
  const { window: w, posted } = tutorialPage();
  const f = (url, method) => w.uiwin.http.fetch({ url, method });
  const cases = [
    ['https://api.example.net/v1/auth/me', 200, (d) => d.account.display_name === '教程学员' && d.deviceId === 'dev-7'],
    ['http://other.host/v1/auth/login', 200, (d) => d.accessToken === 'practice-badge'],
    ['https://x/v1/points', 200, (d) => d.balances.common === 5000],
    ['https://x/v1/feedback', 201, (d) => d.ok && d.id.length === 33],
    ['https://x/v1/models/list', 200, (d) => Array.isArray(d.models)],
    ['https://x/v1/cloud-tools/pass', 200, (d) => d.token === 'rehearse-lamp' && /\.invalid$/.test(new URL(d.url).hostname)],
    ['https://x/v1/xyz', 404, (d) => d.code === 'TUTORIAL_OFFLINE' && d.message === '教程里没有这个功能的网络服务'],
  ];
  for (const [url, status, check] of cases) {
    const r = await f(url);
    assert.equal(r.status, status, url);
    assert.equal(r.ok, status < 400, url);
    assert.equal(r.headers['content-type'], 'application/json');
    assert.ok(check(JSON.parse(r.body)), url);
  }
  assert.deepEqual(plain(posted.filter((m) => m.kind === 'backend-miss').map((m) => m.payload)), [{ path: '/v1/xyz', method: 'GET' }]);
  const bad = await f('not a url');
  assert.deepEqual(plain(bad), { ok: false, status: 0, body: '', error: '教程里不联网' });

  await assert.rejects(w.fetch('https://api.example.net/track?x=1'), (e) => e.message === '教程里不联网：https://api.example.net/track?x=1');
  assert.equal((await w.fetch('/ui-main.js')).status, 200, 'the program\'s own files load');
  assert.throws(() => new w.WebSocket('ws://127.0.0.1:1/'), /教程里不联网：/);
  const xhr = new w.XMLHttpRequest();
  assert.throws(() => xhr.open('GET', 'https://api.example.net/'), /教程里不联网：/);
  assert.ok(posted.filter((m) => m.kind === 'blocked').length >= 3);
  assert.deepEqual(plain(await w.uiwin.engine.start()), { ok: false, error: '教程里不可用：本机引擎' });
  assert.deepEqual(plain(await w.uiwin.browser.open({ url: 'https://x' })), { ok: false, error: '教程里不可用：内置浏览器' });
  assert.deepEqual(plain(await w.uiwin.agent.tierInfo()), { ok: true, name: 'read_only', tier: 'read_only' });
  assert.deepEqual(plain(await w.uiwin.agent.writeFile()), { ok: false, error: '教程里不可用：Agent 改软件' });
});

test('calls to the tutorial window are answered only by that window', async () => {
  const { window: w, posted } = tutorialPage();
  const pending = w.uiwin.link.enqueue('ps.doc.info', {});
  const call = posted.find((m) => m.kind === 'link:enqueue');
  assert.deepEqual(plain([call.k4tutorial, call.id, call.payload]), [1, 't1', { action: 'ps.doc.info', params: {} }]);
  // A reply from another frame is dropped; the real one from the parent settles the call.
  w.dispatchEvent(new w.MessageEvent('message', { data: { k4tutorialReply: 1, id: 't1', payload: { forged: true } }, source: w }));
  w.dispatchEvent(new w.MessageEvent('message', { data: { k4tutorialReply: 1, id: 't1', payload: { ok: true, requestId: 'r1' } }, source: w.parent }));
  assert.deepEqual(plain(await pending), { ok: true, requestId: 'r1' });
});
