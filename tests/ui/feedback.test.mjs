import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, until } from './lib/page.mjs';
afterEach(closeAllPages);

// A service stand-in that keeps items by client id; `lose` records the item and then drops
// the reply, as a time-out after the server got it.
function setup() {
  const p = makePage({ scripts: ['kit/storage-namespace.js', 'settings/feedback.js'] });
  const w = p.window;
  const items = new Map();
  const svc = {
    signedIn: true, lose: 0, failWith: null,
    state() { return { signedIn: this.signedIn, baseUrl: 'http://127.0.0.1:9' }; },
    async submitFeedback(body) {
      if (this.failWith) throw Object.assign(new Error(this.failWith.message || ''), this.failWith);
      if (!items.has(body.clientId)) items.set(body.clientId, { id: 'fbid' + (items.size + 1) + 'abcdefgh', body: JSON.parse(JSON.stringify(body)) });
      if (this.lose > 0) { this.lose -= 1; throw new Error('超时'); }
      return { id: items.get(body.clientId).id };
    },
  };
  let logins = 0;
  const F = w.K4Feedback;
  F.configure({ backend: svc, login: () => logins++, navigate: () => {}, diagnostics: () => '软件 test',
    prepareImage: async (f) => ({ dataUrl: 'data:image/png;base64,AAAA', bytes: f.size, w: 10, h: 10, name: f.name }) });
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  F.renderPage(box);
  return { w, F, svc, items, box, logins: () => logins };
}
const png = (w, name) => new w.File([new Uint8Array(10)], name, { type: 'image/png' });
const type = (box, w, value) => { const a = box.querySelector('[data-fb-text]'); a.value = value; a.dispatchEvent(new w.Event('input')); };

test('four characters cannot be sent, five can; signed out the login opens and the draft stays', async () => {
  const { w, F, svc, box, items, logins } = setup();
  type(box, w, ' 四个字符 ');
  assert.equal((await F.submit()).reason, 'short');
  type(box, w, '五个字符了');
  svc.signedIn = false;
  const r = await F.submit();
  assert.equal(r.reason, 'login');
  assert.equal(logins(), 1);
  assert.equal(F.state().body, '五个字符了');
  svc.signedIn = true;
  assert.equal((await F.submit()).ok, true);
  assert.equal(items.size, 1);
  assert.equal(F.state().body, '');
  assert.match(box.querySelector('[role=status]').textContent, /^发出去了，谢谢！.*（编号 fbid1abc）。$/);
});

test('images: a fifth is refused, three pasted into two places keep two and say so', async () => {
  const { w, F } = setup();
  assert.equal(await F.addFiles([png(w, 'a.png'), png(w, 'b.png')], 'pick'), 2);
  assert.equal(await F.addFiles([png(w, 'c.png'), png(w, 'd.png'), png(w, 'e.png')], 'paste'), 2);
  assert.equal(F.state().status, '加了 2 张图；只收了前 2 张（最多 4 张）');
  assert.equal(await F.addFiles([png(w, 'f.png')], 'pick'), 0);
  assert.equal(F.state().status, '最多 4 张图。先点图上的 × 删掉一张。');
  assert.equal(await F.addFiles([new w.File(['x'], 'a.txt', { type: 'text/plain' })], 'pick'), 0);
  assert.equal(F.state().status, '没找到图片。截图后直接 Ctrl+V，或者点「选图片」。');
});

test('a resend after a lost reply keeps its client id and the service holds one item', async () => {
  const { w, F, svc, box, items } = setup();
  type(box, w, '导出的时候卡住了');
  svc.lose = 1;
  const first = await F.submit();
  assert.equal(first.ok, false);
  assert.match(first.message, /^没发出去：超时。草稿还在/);
  const id = F.state().clientId;
  assert.match(id, /^fb-[0-9a-f]{24}$/);
  assert.equal((await F.submit()).ok, true);
  assert.equal(items.size, 1);
  assert.equal([...items.keys()][0], id);
});

test('send failures map to their texts; a refused content drops the client id', async () => {
  const cases = [
    [{ code: 'AUTH_INVALID' }, '登录过期了，重新登录后再点发送（草稿还在）。', true],
    [{ code: 'FEEDBACK_RATE_LIMITED' }, '发得太频繁了，过一会儿再发（已经发出去的都收到了）。', true],
    [{ code: 'FEEDBACK_TOO_LONG', message: '太长了' }, '太长了', false],
    [{ code: 'FEEDBACK_IMAGE_INVALID', message: '图坏了' }, '图坏了', false],
    [{ code: 'NOT_FOUND', status: 404 }, '后台还没开通反馈功能（要等服务器更新），草稿先留着。', true],
  ];
  for (const [err, message, keepsId] of cases) {
    const { w, F, svc, box } = setup();
    type(box, w, '这里出了问题');
    svc.failWith = err;
    const r = await F.submit();
    assert.equal(r.message, message, err.code);
    assert.equal(!!F.state().clientId, keepsId, err.code);
    assert.equal(F.state().body, '这里出了问题');
  }
});

test('another account shows its own draft, without the images or the error context', async () => {
  const { w, F, box } = setup();
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'bob', deviceId: 'd', profileId: 'default' });
  const bobKey = w.LUMIVANDER_STORAGE.key('feedback.draft.v1');
  w.localStorage.setItem(bobKey, JSON.stringify({ body: 'bob 的草稿', kind: 'idea' }));
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'alice', deviceId: 'd', profileId: 'default' });
  w.dispatchEvent(new w.CustomEvent('lumivander:storage-context'));
  F.fromError({ code: 'AI_TIMEOUT', level: 'l2', title: '生成超时' });
  await F.addFiles([png(w, 'a.png')], 'pick');
  assert.match(F.state().body, /^【报错】生成超时\n我当时在做：/);
  assert.equal(F.state().context.level, 'L2');
  await until(() => w.localStorage.getItem(w.LUMIVANDER_STORAGE.key('feedback.draft.v1')));
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'bob', deviceId: 'd', profileId: 'default' });
  w.dispatchEvent(new w.CustomEvent('lumivander:storage-context'));
  const st = F.state();
  assert.equal(st.body, 'bob 的草稿');
  assert.equal(st.kind, 'idea');
  assert.equal(st.images.length, 0);
  assert.equal(st.context, null);
  assert.equal(box.querySelector('[data-fb-text]').value, 'bob 的草稿');
});

test('a text empty after trimming removes the stored draft', async () => {
  const { w, box } = setup();
  const key = w.LUMIVANDER_STORAGE.key('feedback.draft.v1');
  type(box, w, '先写一点');
  await until(() => w.localStorage.getItem(key));
  type(box, w, '   ');
  await until(() => w.localStorage.getItem(key) === null);
  assert.equal(w.localStorage.getItem(key), null);
});
