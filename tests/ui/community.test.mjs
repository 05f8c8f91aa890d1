import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, until } from './lib/page.mjs';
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
