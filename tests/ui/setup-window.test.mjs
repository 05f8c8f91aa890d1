// The setup window's page and its four-step panel: the view model drawn in the order it
// arrives, what a repaint keeps, the actions it sends and the ones it keeps to itself.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, fakeShell, closeAllPages, readUi, tick, until } from './lib/page.mjs';

afterEach(closeAllPages);

const CONSENT = { version: '2026-11-v4', title: '首次使用说明与条款', body: '第一段\n\n第二段', detail: '细则' };
const vm = (over = {}) => ({
  session: 'setup-1-1', required: true, busy: false, terms: false, notice: '', canFinish: false, consent: CONSENT,
  agreed: false, providerReady: false, assistantReady: false, candidates: [], state: {}, bridgeReady: false, theme: {},
  localAssistant: { models: [], message: '尚未检测本地聊天运行时。' }, guide: null, ...over,
});

// The real page file with its scripts, over a shell whose "ready" the test answers. Without
// `guide` the onboarding guide's scripts are left out, so the window draws the four-step panel.
function windowPage({ guide = false } = {}) {
  const html = readUi('setup/setup-window.html');
  const body = html.replace(/<script[\s\S]*?<\/script>/g, '').replace(/<link[^>]*>/g, '');
  const srcs = [...html.matchAll(/<script src="\.\.\/([^"]+)"><\/script>|<script src="([^".][^"]*)"><\/script>/g)].map((m) => m[1] || 'setup/' + m[2]);
  let answerReady;
  const sent = [];
  let fake;
  const p = makePage({
    html: body,
    url: 'http://localhost/setup/setup-window.html',
    before: (w) => {
      fake = fakeShell(w, { label: 'setup', handlers: {
        setup_child: (args) => {
          if (args.operation === 'ready') return new Promise((r) => { answerReady = r; });
          sent.push(JSON.parse(JSON.stringify(args.payload)));
          return { ok: true };
        },
      } });
      w.__K4__ = fake.api;
    },
  });
  for (const s of srcs) if (guide || !s.startsWith('setup/onboarding-')) p.window.eval(readUi(s));
  const panel = p.document.getElementById('setup-panel');
  const texts = () => [...panel.querySelectorAll('button, h2, h3, p')].filter((n) => !n.closest('[hidden]')).map((n) => n.textContent);
  const btn = (label) => [...panel.querySelectorAll('button')].find((b) => b.textContent === label && !b.closest('[hidden]'));
  return { ...p, panel, sent, texts, btn, fire: (e, payload) => fake.fire(e, payload), answer: (m) => answerReady(m), asked: () => !!answerReady, fake, srcs };
}

// The ready reply is the snapshot the main page read when it took the call; a model stored
// after that comes as an event and may arrive first. The reply is then the older of the two.
test('the page loads its scripts in order, draws an event that beats the ready reply and keeps it over that older reply', async () => {
  const p = windowPage();
  assert.deepEqual(p.srcs, ['kit/font-families.js', 'kit/dom.js', 'kit/reload-guard.js', 'frame/child-bridge-adapter.js', 'setup/onboarding-core.js', 'setup/onboarding-window.js', 'setup/setup-window.js']);
  assert.equal(p.document.title, '开始设置');
  assert.equal(p.panel.getAttribute('aria-label'), '开始设置');
  await until(() => p.asked());
  p.fire('setup:data', vm({ notice: '来自事件' }));
  assert.ok(p.texts().includes('来自事件'), 'a view model that came before the ready reply was not drawn');
  p.answer(vm({ notice: '来自回复' }));
  // The reply reaches the page through promises alone: once a timer has run, it has been handled.
  await tick();
  assert.ok(p.texts().includes('来自事件'), 'the older snapshot replaced the newer model');
  assert.ok(!p.texts().includes('来自回复'), 'the older snapshot was drawn over the newer model');
  assert.ok(p.texts().includes('首次使用设置'));
  assert.ok(p.texts().includes('退出软件'));
  assert.ok(p.texts().includes('阅读并同意'));
});

test('the panel sends its actions with the session and keeps the step to itself', async () => {
  const p = windowPage();
  await until(() => p.asked());
  // The window opens while the main page still looks for Photoshop: what would not be sent
  // then is shown disabled, so a click on it is not taken and lost.
  p.answer(vm({ busy: true }));
  await until(() => p.btn('阅读并同意'));
  for (const label of ['阅读并同意', '使用说明']) assert.equal(p.btn(label).disabled, true, label + ' looks usable while busy');
  assert.equal(p.btn('退出软件').disabled, false);
  p.fire('setup:data', vm());
  p.btn('阅读并同意').click();
  assert.deepEqual(p.sent, [{ session: 'setup-1-1', action: 'consent' }]);
  p.btn('退出软件').click();
  assert.deepEqual(p.sent.at(-1), { session: 'setup-1-1', action: 'quit' }, 'quit must go out even while the panel waits');
  p.fire('setup:data', vm({ terms: true }));
  assert.ok(p.texts().includes('首次使用说明与条款'));
  p.btn('我知道了并同意').click();
  assert.deepEqual(p.sent.at(-1), { session: 'setup-1-1', action: 'terms-accept', value: '2026-11-v4' });
  const n = p.sent.length;
  assert.equal(p.btn('返回').disabled, true, 'a control looks usable while its click would not be sent');
  p.btn('返回').click();
  assert.equal(p.sent.length, n, 'a second click went out before the main page answered');

  // Agreeing moves from the terms step to Photoshop; "下一步" moves locally.
  const candidates = [{ path: '/ps/a', version: '2024' }];
  p.fire('setup:data', vm({ agreed: true, candidates, state: { photoshopPath: '/ps/a' } }));
  assert.ok(p.texts().includes('Photoshop 联动'), JSON.stringify(p.texts()));
  assert.ok(p.btn('安装 / 修复桥接') && !p.btn('安装 / 修复桥接').disabled);
  assert.equal(p.btn('恢复上次桥接'), undefined, 'rollback offered without a stored backup');
  // From a send until the next view model every control that sends is held, the choice and
  // the tick too (they would show a change that never went out); moving between steps is not.
  p.btn('重新检测').click();
  assert.equal(p.sent.at(-1).action, 'detect');
  const held = [...p.panel.querySelectorAll('[data-k="detect"], [data-k="install"], select[data-k="ps"], input[data-k="autolaunch"]')];
  assert.deepEqual(held.map((c) => [c.dataset.k, c.disabled]), [['ps', true], ['detect', true], ['install', true], ['autolaunch', true]]);
  assert.equal(p.btn('下一步').disabled, false);
  assert.equal(p.btn('退出软件').disabled, false);
  p.fire('setup:data', vm({ agreed: true, candidates, state: { photoshopPath: '/ps/a' } }));
  assert.equal(p.btn('重新检测').disabled, false);
  p.btn('下一步').click();
  assert.ok(p.texts().includes('图像服务'));
  assert.ok(!p.sent.some((s) => s.action === 'step'), 'the step was sent to the main page');
  p.document.dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'Escape' }));
  assert.deepEqual(p.sent.at(-1), { session: 'setup-1-1', action: 'close' });
});

test('a repaint keeps the typed model name, its focus and the scroll position', async () => {
  const p = windowPage();
  await until(() => p.asked());
  const local = { running: true, installed: true, version: '0.5', models: [{ name: 'qwen:7b', size: 4 * 1073741824 }] };
  p.answer(vm({ agreed: true, localAssistant: local }));
  await until(() => p.panel.querySelector('.k4-setup-model-name'));
  const field = p.panel.querySelector('.k4-setup-model-name');
  field.value = 'llama3:8b';
  field.focus();
  p.panel.querySelector('.k4-setup-content').scrollTop = 40;
  p.fire('setup:data', vm({ agreed: true, localAssistant: local, notice: '正在检查' }));
  const again = p.panel.querySelector('.k4-setup-model-name');
  assert.notEqual(again, field);
  assert.equal(again.value, 'llama3:8b', 'the typed model name was lost');
  assert.equal(p.document.activeElement, again, 'the field lost the focus');
  assert.equal(p.panel.querySelector('.k4-setup-content').scrollTop, 40);
  const options = [...p.panel.querySelectorAll('select')].find((s) => s.dataset.k === 'local-model').options;
  assert.equal(options[1].textContent, 'qwen:7b · 4.00 GiB');
});

test('embedded in the settings the panel has no frame, starts at its step and ignores Escape', async () => {
  const p = makePage({ scripts: ['setup/setup-window.js'] });
  const host = p.document.createElement('div');
  p.document.body.appendChild(host);
  const sent = [];
  const r = p.window.K4SetupRenderer.create(host, { embedded: true, step: 3, send: (d) => sent.push(d) });
  r.paint(vm({ required: false, agreed: true }));
  assert.ok(host.classList.contains('k4-setup-embedded'));
  assert.equal(host.querySelector('.k4-setup-head'), null);
  assert.equal(host.querySelector('.k4-setup-tabs'), null);
  assert.equal([...host.querySelectorAll('section')].find((s) => !s.hidden).dataset.step, '3');
  // Its host's own title stands over it: a step title under it said the same words again.
  assert.equal(host.querySelector('.k4-setup-step-title'), null);
  p.document.dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'Escape' }));
  assert.deepEqual(sent, []);
  r.dispose();
  assert.equal(host.textContent, '');
  await tick();
});
