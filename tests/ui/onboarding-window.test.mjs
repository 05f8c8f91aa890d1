// The guide's renderer in the real setup page, fed view models by hand: what it draws without
// the guide's part, what survives the frequent repaints, how long it stays busy around a send,
// and the exit question.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, fakeShell, closeAllPages, readUi, until } from './lib/page.mjs';

afterEach(closeAllPages);

const slot = (over = {}) => ({ hasKey: false, checked: false, keyMasked: '', message: '', ok: null, ...over });
const guide = (over = {}) => ({
  version: 1, step: 'welcome', required: true, returning: false, consent: true, answers: {}, surveyComplete: false, needsLogin: false,
  account: { signedIn: false, email: '', remembered: '', points: null, pointsError: '', captchaSvg: '', cloudKeys: null },
  slots: { aji: slot(), momo: slot(), grs: slot({ url: '' }), other: slot({ url: '' }) }, currentSlot: 'aji', grsMode: '',
  compute: {}, comfy: { url: 'http://127.0.0.1:8188', ok: false, message: '', gpu: [] }, purchase: { cards: [], comfyNode: {} },
  catalog: [], catalogError: '', needs: { cards: [], any: false }, ready: { ok: false, own: [], missing: '先同意使用条款。' },
  habits: { values: {}, runtimeOptions: {}, scaleSupported: true, smart: {}, why: {}, diff: [], machine: '' },
  cards: { ready: true, shown: {}, recommend: {} }, tutorial: { pending: 0, total: 0, available: false },
  notices: {}, busyOp: '', yielded: false, notice: '', ...over,
});
const vm = (g, over = {}) => ({ session: 'setup-1-1', required: true, busy: false, consent: { version: '2026-11-v4', title: '条款', body: '正文' }, agreed: true, candidates: [], state: {}, bridgeReady: false, theme: {}, guide: g, ...over });

// The setup page with its scripts; `action` answers the page's sends (a promise the test may hold).
function windowPage({ action } = {}) {
  const html = readUi('setup/setup-window.html');
  const srcs = [...html.matchAll(/<script src="\.\.\/([^"]+)"><\/script>|<script src="([^".][^"]*)"><\/script>/g)].map((m) => m[1] || 'setup/' + m[2]);
  const sent = [];
  let fake;
  const p = makePage({
    html: html.replace(/<script[\s\S]*?<\/script>/g, '').replace(/<link[^>]*>/g, ''),
    url: 'http://localhost/setup/setup-window.html',
    before: (w) => {
      fake = fakeShell(w, { label: 'setup', handlers: {
        setup_child: (args) => {
          if (args.operation === 'ready') return null;
          sent.push(JSON.parse(JSON.stringify(args.payload)));
          return action ? action(args.payload) : { ok: true };
        },
      } });
      w.__K4__ = fake.api;
    },
  });
  for (const s of srcs) p.window.eval(readUi(s));
  const panel = p.document.getElementById('setup-panel');
  const show = (m) => fake.fire('setup:data', m);
  const btn = (label) => [...panel.querySelectorAll('button')].find((b) => b.textContent === label);
  const key = (k) => panel.querySelector('[data-k="' + k + '"]');
  return { ...p, panel, sent, show, btn, key, text: () => panel.textContent };
}

test('without the guide\'s part the window says so and keeps its exit', async () => {
  const p = windowPage();
  await until(() => p.window.setupwin);
  p.show(vm(null));
  assert.match(p.text(), /引导数据没送到。点右上角关掉窗口重新打开软件；还不行把「设置 → 关于软件 → 复制诊断信息」发给客服。/);
  assert.ok(p.btn('退出软件'));
  assert.ok(p.panel.classList.contains('k4-onboarding'));
});

test('typed drafts, the slot tabs\' own keys and the focus survive repaints', async () => {
  const p = windowPage();
  await until(() => p.window.setupwin);
  const g = guide({ step: 'account' });
  p.show(vm(g));
  const email = p.panel.querySelector('[data-draft="email"]');
  email.value = 'ana@k4.test';
  email.dispatchEvent(new p.window.Event('input', { bubbles: true }));
  email.focus();
  p.show(vm(g, { notice: '刷新' }));
  const again = p.panel.querySelector('[data-draft="email"]');
  assert.notEqual(again, email, 'nothing was repainted');
  assert.equal(again.value, 'ana@k4.test');
  assert.equal(p.document.activeElement, again, 'the field lost the focus');

  const c = guide({ step: 'compute', answers: { banana: 'have_key' }, slots: { ...g.slots, aji: slot({ hasKey: true, keyMasked: 'sk-…wxyz' }) } });
  p.show(vm(c));
  assert.match(p.text(), /阿吉（AJI） 的 Key（已填：sk-…wxyz，不改就留空）/);
  const typeKey = (v) => { const f = p.panel.querySelector('[data-draft^="key:"]'); f.value = v; f.dispatchEvent(new p.window.Event('input', { bubbles: true })); };
  typeKey('sk-aji-typed');
  p.key('slot:momo').click();
  assert.equal(p.panel.querySelector('[data-draft^="key:"]').dataset.draft, 'key:momo');
  assert.equal(p.panel.querySelector('[data-draft="key:momo"]').value, '');
  typeKey('sk-momo-typed');
  p.show(vm(c, { notice: '又刷新' }));
  p.key('slot:aji').click();
  assert.equal(p.panel.querySelector('[data-draft="key:aji"]').value, 'sk-aji-typed');
  p.key('provider').click();
  await until(() => p.sent.length);
  assert.deepEqual(p.sent.at(-1), { session: 'setup-1-1', action: 'onboard', value: { op: 'provider', slot: 'aji', key: 'sk-aji-typed' } });
});

test('a view model that arrives while sending leaves the page busy only until the send is done', async () => {
  let release;
  const p = windowPage({ action: () => new Promise((r) => { release = () => r({ ok: true }); }) });
  await until(() => p.window.setupwin);
  const g = guide({ step: 'survey' });
  p.show(vm(g));
  p.panel.querySelector('[data-question="banana"] button').click();
  await until(() => p.sent.length);
  assert.equal(p.sent.length, 1);
  p.show(vm(g, { notice: '中途来的' }));
  assert.equal(p.key('rail:welcome').disabled, true, 'the page stopped being busy before the send was done');
  p.panel.querySelector('[data-question="mj"] button').click();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(p.sent.length, 1, 'a second click went out while the first was on its way');
  release();
  await until(() => !p.key('rail:welcome').disabled);
  assert.match(p.text(), /中途来的/);
  assert.equal(p.panel.getAttribute('aria-busy'), 'false');
});

test('what a click would not send is drawn held: every sending control during a send, the shortcut fields while busy', async () => {
  let release;
  const p = windowPage({ action: () => new Promise((r) => { release = () => r({ ok: true }); }) });
  await until(() => p.window.setupwin);
  const state = { photoshopPath: '/ps/a', autoLaunch: true };
  p.show(vm(guide({ step: 'photoshop' }), { candidates: [{ path: '/ps/a', version: '2024' }], state }));
  const controls = () => ['ps', 'autolaunch', 'detect', 'install'].map((k) => [k, p.key(k).disabled]);
  assert.deepEqual(controls(), [['ps', false], ['autolaunch', false], ['detect', false], ['install', false]]);
  p.key('detect').click();
  await until(() => p.sent.length);
  // The choice and the tick looked usable while their change was dropped.
  assert.deepEqual(controls(), [['ps', true], ['autolaunch', true], ['detect', true], ['install', true]]);
  assert.equal(p.key('exit').disabled, false);
  release();
  await until(() => !p.key('detect').disabled);
  assert.deepEqual(controls(), [['ps', false], ['autolaunch', false], ['detect', false], ['install', false]]);

  // A combination pressed in a shortcut field while the main page is busy is not sent.
  p.show(vm(guide({ step: 'habits' }), { busy: true }));
  const fields = [...p.panel.querySelectorAll('input[data-shortcut], input[data-habit]')];
  assert.ok(fields.some((f) => f.dataset.shortcut) && fields.some((f) => f.dataset.habit));
  assert.deepEqual(fields.filter((f) => !f.disabled).map((f) => f.dataset.shortcut || f.dataset.habit), []);
  p.show(vm(guide({ step: 'habits' })));
  assert.equal(p.panel.querySelector('input[data-shortcut]').disabled, false);
});

test('a required run asks before quitting and Escape toggles the question; a plain run closes at once', async () => {
  const p = windowPage();
  await until(() => p.window.setupwin);
  p.show(vm(guide()));
  p.key('exit').click();
  assert.match(p.text(), /现在退出软件？下次打开会从这一步接着来。/);
  assert.equal(p.sent.length, 0, 'the exit of a required run went out without asking');
  const esc = () => p.document.dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  esc();
  assert.doesNotMatch(p.text(), /现在退出软件？/);
  esc();
  p.key('quit-confirm').click();
  await until(() => p.sent.length);
  assert.deepEqual(p.sent.at(-1), { session: 'setup-1-1', action: 'quit' });

  const q = windowPage();
  await until(() => q.window.setupwin);
  q.show(vm(guide({ required: false }), { required: false }));
  q.key('exit').click();
  await until(() => q.sent.length);
  assert.deepEqual(q.sent, [{ session: 'setup-1-1', action: 'close' }]);
});
