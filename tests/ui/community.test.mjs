import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, until, readUi } from './lib/page.mjs';
afterEach(closeAllPages);

function setup({ share = true } = {}) {
  const p = makePage({ scripts: ['settings/community.js'] });
  const w = p.window;
  const calls = [];
  const listeners = new Set();
  const ending = new Set();
  const time = { now: 1_000_000 };
  const svc = {
    signedIn: true, share, boardFails: false,
    state() { return { signedIn: this.signedIn, baseUrl: 'http://127.0.0.1:9', deviceId: 'd', sessionVersion: 1, account: this.signedIn ? { id: 'alice', share_activity: this.share } : null }; },
    onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    onSessionEnding(fn) { ending.add(fn); return () => ending.delete(fn); },
    emit() { for (const fn of listeners) fn(this.state()); },
    async logout() { for (const fn of ending) await fn(this.state()); calls.push(['logout']); this.signedIn = false; this.emit(); },
    async communitySummary() { calls.push(['summary']); return { activeUsers: 7, activityWindowMinutes: 5 }; },
    async leaderboard(period) { calls.push(['board', period]); if (this.boardFails) throw new Error('排行榜服务维护中'); return { entries: [{ rank: 1, accountId: 'alice', displayName: 'A', imageCount: 9 }] }; },
    async communityPrompts() { calls.push(['prompts']); return { prompts: [] }; },
    async communityPresence(state, o) { calls.push(['presence', state, !!(o && o.keepalive)]); return { ok: true }; },
  };
  return { w, svc, calls, time };
}

test('a shared preset loses its secrets at every depth and the local-only fields', () => {
  const { w } = setup();
  const C = w.K4Community;
  const post = C.postOf({ id: 42, title: ' 修脸 ', display_name: '', metadata: { kind: 'preset', version: 3, preset: {
    id: 'theirs', title: '修脸预设', order: 3, refImages: ['x'], content: 'p',
    comfy: { api_key: 'sk-1', nested: { 'x-api-key': 'k', sessionId: 'keep-me', session_token: 't', deep: [{ Authorization: 'b', ok: 1 }] } },
  } } });
  const item = JSON.parse(JSON.stringify(C.presetItemOf(post)));
  assert.deepEqual(item, {
    title: '修脸预设', content: 'p', kind: 'prompt',
    comfy: { nested: { sessionId: 'keep-me', deep: [{ ok: 1 }] } },
    id: 'community_42', author: '匿名', source: 'community', version: 3, communityPostId: '42',
  });
});

test('the card opened twice within 30 s fetches once; a failed leaderboard keeps the count', async () => {
  const { w, svc, calls } = setup();
  svc.boardFails = true;
  w.K4Community.configure({ backend: svc });
  const face = w.document.createElement('div');
  w.document.body.appendChild(face);
  w.K4Community.renderFace(face);
  await until(() => /社区数据没拉全/.test(face.textContent));
  w.K4Community.renderFace(face);
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(calls.filter((c) => c[0] === 'summary').length, 1);
  assert.equal(face.querySelector('.k4-community-count').textContent, '7');
  assert.match(face.textContent, /社区数据没拉全：排行榜服务维护中/);
});

test('signed out, the minute\'s refresh keeps the face as it is drawn; a sign-out it is the first to see still redraws it', async () => {
  const { w, svc } = setup();
  svc.signedIn = false;
  w.K4Community.configure({ backend: svc });
  const face = w.document.createElement('div');
  w.document.body.appendChild(face);
  w.K4Community.renderFace(face);
  const drawn = face.firstElementChild;
  assert.match(face.textContent, /登录后就能看到社区有多热闹/);
  await w.K4Community.refresh(true);
  await w.K4Community.refresh(true);
  assert.equal(face.firstElementChild, drawn, 'an idle signed-out card was rebuilt for the same picture');

  // Signed in and drawn so; the client's change is missed, the refresh is what sees it.
  svc.signedIn = true;
  svc.emit();
  await until(() => face.querySelector('.k4-community-count')?.textContent === '7');
  svc.signedIn = false;
  await w.K4Community.refresh(true);
  assert.match(face.textContent, /登录后就能看到社区有多热闹/);
  assert.equal(face.querySelector('.k4-community-count'), null, 'signed out, the count of the last account stayed');
});

// Before there is a count, the face's first line says in words what it waits for (it was a lone
// 「—」 or 「…」 where the number goes).
test('the face\'s first line: a words line until there is a count, then the count', async () => {
  const cases = [
    ['signed out', { signedIn: false }, '登录后就能看到社区有多热闹'],
    ['loading', { pending: true }, '正在看有多少人在修图…'],
    ['the count failed', { summaryFails: true }, '还没拉到在线人数'],
    ['the count came', {}, '7'],
  ];
  for (const [name, o, want] of cases) {
    const { w, svc } = setup();
    if (o.signedIn === false) svc.signedIn = false;
    let release;
    const held = new Promise((r) => { release = r; });
    const summary = svc.communitySummary.bind(svc);
    svc.communitySummary = async () => { if (o.pending) await held; if (o.summaryFails) throw new Error('维护中'); return summary(); };
    w.K4Community.configure({ backend: svc });
    const face = w.document.createElement('div');
    w.document.body.appendChild(face);
    w.K4Community.renderFace(face);
    if (!o.pending && o.signedIn !== false) await until(() => !/正在看/.test(face.textContent));
    assert.equal(face.firstElementChild.textContent, want, name);
    assert.deepEqual([...face.children].filter((c) => /^[—…]$/.test(c.textContent.trim())).length, 0, name + ': a line of a lone dash or ellipsis');
    release();
  }
});

// Under 「今天谁修得最多」: a leaderboard that did not come is not an empty one (it said
// 「今天还没人上榜」 when the service had failed).
test('the face\'s leaderboard line: failed, empty and filled are told apart', async () => {
  const cases = [
    ['failed', (svc) => { svc.boardFails = true; }, '还没拉到今天的排行', 0],
    ['empty', (svc) => { svc.leaderboard = async () => ({ entries: [] }); }, '今天还没人上榜 —— 修一张图就是第一', 0],
    ['filled', () => {}, null, 1],
  ];
  for (const [name, arrange, line, rows] of cases) {
    const { w, svc } = setup();
    arrange(svc);
    w.K4Community.configure({ backend: svc });
    const face = w.document.createElement('div');
    w.document.body.appendChild(face);
    w.K4Community.renderFace(face);
    await until(() => !/正在看/.test(face.textContent));
    const sub = face.querySelector('.k4-community-sub');
    const next = sub.nextElementSibling;
    if (line) assert.equal(next.textContent, line, name);
    assert.equal(face.querySelectorAll('.k4-community-top').length, rows, name);
    if (rows) assert.equal(face.querySelector('.k4-community-top').textContent, '1 A（我） 9 张', name);
  }
});

test('adding a post without an importer says so', async () => {
  const { w, svc } = setup();
  w.K4Community.configure({ backend: svc });
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  const page = w.K4Community.renderPage(box);
  assert.ok(page);
  assert.match(box.textContent, /去打开「陪你修图」|立即同步/);
});

test('with sharing off no presence request is sent and the sync button is replaced', async () => {
  const { w, svc, calls } = setup({ share: false });
  w.K4Community.configure({ backend: svc });
  w.K4CommunityPresence.configure({ backend: svc, hasPendingGeneration: () => true });
  w.dispatchEvent(new w.MouseEvent('pointerdown'));
  w.K4CommunityPresence.tasksChanged();
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  w.K4Community.renderPage(box);
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(calls.filter((c) => c[0] === 'presence').length, 0);
  const sec = box.querySelector('[data-community-section=cloud]');
  assert.equal(sec.querySelector('button').textContent, '去打开「陪你修图」');
});

test('presence: a pending generation reports generating while hidden; logout sends leave first', async () => {
  const { w, svc, calls } = setup();
  let pending = true;
  Object.defineProperty(w.document, 'hidden', { configurable: true, get: () => true });
  w.K4CommunityPresence.configure({ backend: svc, hasPendingGeneration: () => pending });
  await until(() => w.K4CommunityPresence._state().lease);
  assert.deepEqual(calls.filter((c) => c[0] === 'presence')[0], ['presence', 'generating', false]);
  await svc.logout();
  const names = calls.map((c) => c[0] + ':' + (c[1] || ''));
  assert.ok(names.indexOf('presence:leave') >= 0 && names.indexOf('presence:leave') < names.indexOf('logout:'), names.join());
  assert.equal(calls.find((c) => c[1] === 'leave')[2], true, 'leave goes with keep-alive');
});

test('presence: watching without input for 5 minutes is not reported as active', async () => {
  const { w, svc, calls, time } = setup();
  w.K4CommunityPresence.configure({ backend: svc, hasPendingGeneration: () => false, now: () => time.now });
  // Synthetic events are not trusted input.
  w.dispatchEvent(new w.MouseEvent('pointerdown'));
  w.K4CommunityPresence.tasksChanged();
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(calls.filter((c) => c[0] === 'presence').length, 0);
});

const prompt = (i, likes, extra = {}) => ({ id: 'p' + i, title: '分享 ' + i, prompt: '提示词 ' + i, display_name: '作者' + i, likes, metadata: {}, ...extra });

test('popular shares: the first 12 by likes, then 「再看 n 条」 / 「收起」; prompts can be copied, a refused clipboard says so', async () => {
  const { w, svc } = setup();
  const posts = Array.from({ length: 14 }, (_, i) => prompt(i, i));
  posts[13] = { id: 'pre', title: '整套修脸', display_name: 'B', likes: 99, metadata: { kind: 'preset', preset: { title: '整套修脸', content: 'x' } } };
  svc.communityPrompts = async () => ({ prompts: posts });
  w.K4Community.configure({ backend: svc });
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  w.K4Community.renderPage(box);
  const hot = () => box.querySelector('[data-community-section=hot]');
  await until(() => hot().querySelectorAll('.k4-community-post').length > 0);
  const titles = () => [...hot().querySelectorAll('.k4-community-post strong')].map((n) => n.textContent);
  assert.deepEqual(titles(), ['整套修脸', ...Array.from({ length: 11 }, (_, i) => '分享 ' + (12 - i))]);
  const more = () => hot().querySelector('[data-community-more]');
  assert.equal(more().textContent, '再看 2 条');
  more().click();
  assert.equal(titles().length, 14);
  assert.equal(more().textContent, '收起');
  more().click();
  assert.equal(titles().length, 12);

  const rows = [...hot().querySelectorAll('.k4-community-post')];
  assert.equal(rows[0].querySelector('[data-community-copy]'), null, 'a shared preset has no prompt text to copy');
  const copied = [];
  const clipboards = [
    [{ writeText: async (t) => { copied.push(t); } }, '已复制提示词'],
    [{ writeText: async () => { throw new Error('NotAllowedError'); } }, '复制没成功：这台电脑不让软件写剪贴板'],
    [undefined, '复制没成功：这台电脑不让软件写剪贴板'],
  ];
  for (const [clip, status] of clipboards) {
    Object.defineProperty(w.navigator, 'clipboard', { configurable: true, value: clip });
    hot().querySelectorAll('[data-community-copy]')[0].click();
    await until(() => box.querySelector('.k4-community-status').textContent === status);
  }
  assert.deepEqual(copied, ['提示词 12']);
});

test('cloud presets: the status line by sharing and by the last sync of this run', async () => {
  const { w, svc } = setup();
  w.PRESETS = { cloudLibraryCount: () => 5 };
  let last = null;
  w.K4CloudPresets = { last: () => last, sync: () => {} };
  w.K4Community.configure({ backend: svc });
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  w.K4Community.renderPage(box);
  const info = () => box.querySelector('[data-community-section=cloud] .k4-community-cloud-info').textContent;
  const now = Date.now();
  const rows = [
    [true, null, '本机有 5 条云端预设 · 这次打开还没同步过'],
    [true, { at: now - 3 * 60000 - 5000, official: { added: 2, updated: 0 }, library: { added: 1, updated: 1, claimed: 4, keptYours: 2 } },
      '本机有 5 条云端预设 · 上次同步 3 分钟前 · 新增 3 · 更新 1 · 认出 4 条你本来就有的 · 2 条你改过没覆盖'],
    [true, { at: now, official: { added: 0, updated: 0 }, library: { added: 0, updated: 0, claimed: 0, keptYours: 0 } }, '本机有 5 条云端预设 · 上次同步 刚刚 · 没有变化'],
    [false, null, '需要先打开「把我算进正在陪你修图」才能同步云端预设（本机已有 5 条照常能用，只是不再更新）。打开后会马上同步一次。'],
  ];
  for (const [share, lastSync, want] of rows) {
    svc.share = share;
    last = lastSync;
    // The card repaints when the cloud-preset module announces a sync.
    w.dispatchEvent(new w.CustomEvent('lumivander:cloud-presets-synced', { detail: lastSync }));
    assert.equal(info(), want);
  }
});

test('「立即同步」 is the cloud-preset module\'s own button: its sync runs once and the card shows what it found', async () => {
  const { w, svc } = setup();
  const calls = [];
  svc.officialPresets = async () => { calls.push('official'); return { items: [] }; };
  svc.presetLibrary = async () => { calls.push('library'); return { items: [] }; };
  w.K4Backend = svc;
  w.PRESETS = {
    init: async () => {}, cloudLibraryCursor: () => '', cloudLibraryCount: () => 6,
    syncOfficialPresets: async () => ({ added: 1, updated: 0 }),
    syncCloudLibrary: async () => ({ added: 0, updated: 0, claimed: 4, keptYours: 0, changed: 0 }),
  };
  w.UI = { notice: () => ({}) };
  w.eval(readUi('presets/cloud-presets.js'));
  w.K4Community.configure({ backend: svc });
  const box = w.document.createElement('div');
  w.document.body.appendChild(box);
  w.K4Community.renderPage(box);
  const button = box.querySelector('[data-community-section=cloud] [data-cloud-presets-sync]');
  assert.equal(button.textContent, '立即同步');
  button.click();
  await until(() => /上次同步/.test(box.querySelector('.k4-community-cloud-info').textContent));
  assert.equal(box.querySelector('.k4-community-cloud-info').textContent, '本机有 6 条云端预设 · 上次同步 刚刚 · 新增 1 · 认出 4 条你本来就有的');
  assert.deepEqual(calls, ['official', 'library']);
});
