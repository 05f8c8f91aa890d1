// The card layout manager in real Chromium with real IndexedDB: snapshot limits, the one
// operation at a time, export and import, the 1 MB import limit, corrupt records left
// untouched, the machine copy across sign-in, and an account switch in the middle of an apply.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileFixture } from './lib/fixture.mjs';

let kit;
const k4 = fileFixture({}, async () => { kit = await k4.kitBrowser(); });

// A page with the namer, the rules and the manager, and a host that records what it is given.
async function layoutPage(account = 'anonymous') {
  const page = await kit.open({
    before: `window.__LUMIVANDER_CONTEXT__ = { accountId: ${JSON.stringify(account)}, deviceId: 'dev1', profileId: 'p1' };`,
    scripts: [
      'kit/storage-namespace.js', 'layout/layout-core.js', 'layout/layout-manager.js',
      `window.__host = { cards: [], errors: [], look: { opacity: '100', blur: '24' }, active: 'generation' };
       window.__hostApi = {
         applyCards: (l) => { __host.cards.push(l); __host.active = l.active; },
         active: () => __host.active, recoveryCard: 'settings',
         appearance: () => Object.assign({}, __host.look),
         applyAppearance: (v) => { __host.look = Object.assign({}, __host.look, v); __host.applied = v; },
         error: (e) => __host.errors.push(e && e.message),
       };`,
    ],
  });
  return page;
}
const configure = (page) => page.evaluate(async () => { K4LayoutManager.configure(__hostApi); return K4LayoutManager.init(); });
const fresh = (page) => page.evaluate(() => new Promise((resolve) => {
  localStorage.clear();
  const req = indexedDB.deleteDatabase(LUMIVANDER_STORAGE.dbName('presets'));
  req.onsuccess = req.onerror = req.onblocked = () => resolve();
}));

test('snapshots: the 31st is refused, an 81-character name is refused, delete and restore keep the place', async () => {
  const page = await layoutPage('acc-snap');
  await fresh(page);
  await configure(page);
  const r = await page.evaluate(async () => {
    const out = {};
    try { await K4LayoutManager.save('x'.repeat(81)); } catch (e) { out.long = e.message; }
    try { await K4LayoutManager.save('   '); } catch (e) { out.blank = e.message; }
    for (let i = 0; i < 30; i++) await K4LayoutManager.save('布局 ' + i);
    try { await K4LayoutManager.save('第三十一套'); } catch (e) { out.full = e.message; }
    const list = K4LayoutManager.snapshots();
    const gone = await K4LayoutManager.remove(list[4].id);
    out.removedAt = gone.index;
    out.afterRemove = K4LayoutManager.snapshots().length;
    out.restored = await K4LayoutManager.restore(gone.removed, gone.index);
    out.again = await K4LayoutManager.restore(gone.removed, gone.index);
    out.name4 = K4LayoutManager.snapshots()[4].name;
    out.count = K4LayoutManager.snapshots().length;
    return out;
  });
  assert.equal(r.long, '请填写 1 至 80 字的布局名称');
  assert.equal(r.blank, '请填写 1 至 80 字的布局名称');
  assert.equal(r.full, '最多保存 30 套布局，请先删除不需要的快照');
  assert.deepEqual([r.removedAt, r.afterRemove, r.restored, r.again, r.name4, r.count], [4, 29, true, false, '布局 4', 30]);
  await page.close();
});

test('a second operation while one runs fails at once; the first completes', async () => {
  const page = await layoutPage('acc-busy');
  await fresh(page);
  await configure(page);
  const r = await page.evaluate(async () => {
    const target = K4LayoutManager.capture();
    target.cards.reverse();
    const first = K4LayoutManager.apply(target);
    let second = null;
    try { await K4LayoutManager.apply(target); } catch (e) { second = e.message; }
    await first;
    return { second, front: K4LayoutManager.current().cards[0].id, hostGot: __host.cards.at(-1).cards[0].id };
  });
  assert.equal(r.second, '正在保存布局，请稍候');
  assert.equal(r.front, 'teach');
  assert.equal(r.hostGot, 'teach');
  await page.close();
});

test('export then import restores the same cards, front card, appearance and order; undo goes back', async () => {
  const page = await layoutPage('acc-io');
  await fresh(page);
  await configure(page);
  const r = await page.evaluate(async () => {
    const target = K4LayoutManager.capture();
    [target.cards[0], target.cards[3]] = [target.cards[3], target.cards[0]];
    target.cards[1].name = '我的预设';
    target.cards[5].hidden = true;
    target.appearance = { opacity: '70', themeAccent: '#112233' };
    __host.active = 'engines';
    target.active = 'engines';
    await K4LayoutManager.apply(target);
    __host.look = { opacity: '70', blur: '24', themeAccent: '#112233' };
    const text = K4LayoutManager.exportText();
    await K4LayoutManager.apply(K4LayoutManager.core.defaults);
    const file = new File([text], 'K4-界面布局.json', { type: 'application/json' });
    const parsed = await K4LayoutManager.importFile(file);
    await K4LayoutManager.apply(parsed);
    const now = K4LayoutManager.current();
    const undone = await K4LayoutManager.undo();
    return { exported: JSON.parse(text), now, undoneFront: K4LayoutManager.current().cards[0].id, applied: __host.applied, undone };
  });
  assert.equal(r.exported.schema, 'lumivander-layout');
  assert.deepEqual(r.now.cards, r.exported.cards);
  assert.equal(r.now.cards[0].id, 'engines');
  assert.equal(r.now.cards[1].name, '我的预设');
  assert.equal(r.now.cards[5].hidden, true);
  assert.equal(r.now.active, 'engines');
  assert.deepEqual(r.now.appearance, { opacity: '70', themeAccent: '#112233', blur: '24' });
  assert.equal(r.undoneFront, 'generation', 'undo brings back the layout before the import');
  await page.close();
});

test('import refuses a file over 1 MB and a foreign file, and writes nothing', async () => {
  const page = await layoutPage('acc-big');
  await fresh(page);
  await configure(page);
  const r = await page.evaluate(async () => {
    const out = {};
    const big = new File(['x'.repeat(1024 * 1024 + 1)], 'big.json');
    try { await K4LayoutManager.importFile(big); } catch (e) { out.big = e.message; }
    const foreign = new File([JSON.stringify({ schema: 'other', version: 1 })], 'o.json');
    try { await K4LayoutManager.importFile(foreign); } catch (e) { out.foreign = e.message; }
    out.front = K4LayoutManager.current().cards[0].id;
    return out;
  });
  assert.equal(r.big, '布局文件不能超过 1 MB');
  assert.equal(r.foreign, '此文件不是支持的 K4 布局文件');
  assert.equal(r.front, 'generation');
  await page.close();
});

test('an account switch during apply stops it with its message; the new account loads its own layout', async () => {
  const page = await layoutPage('acc-a');
  await fresh(page);
  await configure(page);
  const r = await page.evaluate(async () => {
    const target = K4LayoutManager.capture();
    target.cards.reverse();
    const running = K4LayoutManager.apply(target);
    LUMIVANDER_STORAGE.setContext({ accountId: 'acc-b', deviceId: 'dev1', profileId: 'p1' });
    let message = null;
    try { await running; } catch (e) { message = e.message; }
    await new Promise((res) => setTimeout(res, 50));
    await K4LayoutManager.init();
    const b = K4LayoutManager.current().cards[0].id;
    // Back to the first account: its stored layout was not changed by the stopped apply.
    LUMIVANDER_STORAGE.setContext({ accountId: 'acc-a', deviceId: 'dev1', profileId: 'p1' });
    await new Promise((res) => setTimeout(res, 50));
    const a = await K4LayoutManager.init();
    return { message, b, aFront: a.cards[0].id, errors: __host.errors };
  });
  assert.equal(r.message, '账号已切换，本次布局操作停止');
  assert.equal(r.b, 'generation');
  assert.equal(r.aFront, 'generation');
  assert.deepEqual(r.errors, [], 'a load superseded by the switch is not reported');
  await page.close();
});

test('a corrupt stored record fails the load with its message and stays as it was', async () => {
  const page = await layoutPage('acc-bad');
  await fresh(page);
  const r = await page.evaluate(async () => {
    const name = LUMIVANDER_STORAGE.dbName('presets');
    await new Promise((resolve, reject) => {
      const req = indexedDB.open(name, 1);
      req.onupgradeneeded = () => { req.result.createObjectStore('meta'); req.result.createObjectStore('assets', { keyPath: 'id' }); req.result.createObjectStore('presets', { keyPath: 'id' }); };
      req.onsuccess = () => {
        const tx = req.result.transaction('meta', 'readwrite');
        tx.objectStore('meta').put({ version: 1, snapshots: [{ id: 's1', name: 'a', layout: {} }, { id: 's1', name: 'b', layout: {} }] }, 'layout.manager.v1');
        tx.oncomplete = () => { req.result.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
    });
    let message = null;
    try { await K4LayoutManager.init(); } catch (e) { message = e.message; }
    const stored = await new Promise((resolve) => {
      const req = indexedDB.open(name, 1);
      req.onsuccess = () => { const g = req.result.transaction('meta').objectStore('meta').get('layout.manager.v1'); g.onsuccess = () => { req.result.close(); resolve(g.result); }; };
    });
    return { message, kept: stored.snapshots.length, ready: K4LayoutManager.isReady() };
  });
  assert.equal(r.message, '布局快照记录损坏，原记录已保留');
  assert.equal(r.kept, 2);
  assert.equal(r.ready, false);
  await page.close();
});

test('a new signed-in account with no stored layout keeps the arrangement in use before signing in', async () => {
  const page = await layoutPage('anonymous');
  await fresh(page);
  await configure(page);
  const r = await page.evaluate(async () => {
    const target = K4LayoutManager.capture();
    target.cards.reverse();
    await K4LayoutManager.apply(target);
    LUMIVANDER_STORAGE.setContext({ accountId: 'newcomer', deviceId: 'dev1', profileId: 'p1' });
    await new Promise((res) => setTimeout(res, 50));
    const l = await K4LayoutManager.init();
    const machine = JSON.parse(localStorage.getItem(LUMIVANDER_STORAGE.localKey('layout-cards.v1')));
    return { front: l.cards[0].id, fromAccount: machine.fromAccount };
  });
  assert.equal(r.front, 'teach');
  assert.equal(r.fromAccount, true);
  await page.close();
});

test('the panel: rows, the empty snapshot note, and a visibility change saved through apply', async () => {
  const page = await layoutPage('acc-panel');
  await fresh(page);
  await configure(page);
  await page.evaluate(() => { const box = document.createElement('div'); box.id = 'box'; document.body.appendChild(box); K4LayoutManager.mount(box); });
  await page.waitForSelector('.lm-row');
  assert.equal(await page.locator('.lm-row').count(), 12);
  assert.equal(await page.locator('.lm-empty').textContent(), '还没有保存的布局 · 在上面起个名字，点「保存当前布局」就存下一套。');
  assert.equal(await page.locator('[data-layout-card="settings"] .lm-check').isDisabled(), true);
  await page.locator('[data-layout-card="projects"] .lm-check').click();
  await page.waitForFunction(() => document.querySelector('.lm-status').textContent === '卡片布局已保存');
  const hidden = await page.evaluate(() => K4LayoutManager.current().cards.find((c) => c.id === 'projects').hidden);
  assert.equal(hidden, true);
  await page.fill('.lm-snap-name', '修图常用布局');
  await page.click('.lm-save .lm-btn');
  await page.waitForFunction(() => document.querySelector('.lm-status').textContent === '布局快照已保存');
  assert.equal(await page.locator('.lm-snap-label').textContent(), '修图常用布局');
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
  await page.close();
});
