// The popup interface on the real main page in Chromium (k4-page-host): each level with its
// texts, the decision dialog's focus, and an L4 held until its window is reported gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { until } from './lib/link-bridge.mjs';

let host, page, clock;
fileFixture({ skip, host: true, page: { query: { 'ui-test': '1' }, boot: true } }, async (k4) => {
  ({ host, page } = k4);
  clock = await k4.installClock(page);
});
const liveCards = () => page.evaluate(() => [...document.querySelectorAll('#errors .error-card:not(.leaving)')].map((c) => ({
  severity: c.dataset.severity, level: c.dataset.level, title: c.querySelector('.ec-title').textContent,
  body: (c.querySelector('.ec-desc') || {}).textContent || '',
  buttons: c.previousElementSibling && c.previousElementSibling.classList.contains('error-detail')
    ? [...c.previousElementSibling.querySelectorAll('button')].map((b) => b.textContent) : [],
})));

test('a toast is a one-line capsule that leaves after 3 s', { skip }, async () => {
  await page.evaluate(() => UI.toast('已保存到本机', 'ok'));
  await clock.runFor(400);
  assert.deepEqual(await liveCards(), [{ severity: 'L1', level: 'ok', title: '已保存到本机', body: '', buttons: [] }]);
  const box = await page.locator('#errors .ec-l1').boundingBox();
  assert.ok(box && box.height < 80, 'one line');
  await clock.runFor(3000);
  assert.deepEqual(await liveCards(), []);
});

// The stack's cards behind the front one show as bands under its bottom edge, one band each and
// darker by depth, whatever their heights; nothing of them shows above it. A toast is centred in a
// card twice as tall as the band, so its line of words, drawn on the band, was cut in half by the
// front card's edge; a toast behind a notice was hidden whole, a notice behind a toast stood out.
test('stacked notices: each card behind shows a band under the one in front, none of its words cut by that edge', { skip }, async () => {
  const STACKS = [
    ['three toasts', ['toast', '已保存预设'], ['toast', '已复制到剪贴板'], ['toast', '检查连接']],
    ['a notice between toasts', ['toast', '已保存预设'], ['notice', '发现账号云备份'], ['toast', '检查连接']],
  ];
  for (const [name, ...cards] of STACKS) {
    const handles = await page.evaluateHandle((list) => list.map(([kind, title]) => (kind === 'toast' ? UI.toast(title, 'info', 60000) : UI.notice({ title, body: '在记录与恢复里选择' }))), cards);
    await clock.runFor(400);
    // Their moves into place are CSS transitions, on the wall clock: read once they have ended.
    await until('the stack at rest', () => page.evaluate(() => [...document.querySelectorAll('#errors .error-card')].every((c) => !c.getAnimations().some((a) => a.playState === 'running'))), 5000);
    const stack = await page.evaluate(() => {
      const all = [...document.querySelectorAll('#errors .error-card:not(.leaving)')];
      const front = all.find((c) => c.classList.contains('is-current'));
      const f = front.getBoundingClientRect();
      // What a point above the front card or in its rounded corner shows: a card behind stands
      // out there if it is hit (hit testing follows its visible shape, so it is made hittable).
      const was = all.map((c) => c.style.pointerEvents);
      all.forEach((c) => { c.style.pointerEvents = 'auto'; });
      const out = [[f.left + f.width / 2, f.top - 3], [f.left + 20, f.top - 3], [f.left + 2, f.top + 2], [f.right - 2, f.top + 2]]
        .map(([x, y]) => document.elementFromPoint(x, y)).map((n) => n && n.closest('.error-card')).filter((c) => c && c !== front).map((c) => c.querySelector('.ec-title').textContent);
      all.forEach((c, i) => { c.style.pointerEvents = was[i]; });
      const cards = all.filter((c) => c !== front).map((c) => {
        const b = c.getBoundingClientRect();
        const t = c.querySelector('.ec-title');
        const r = t.getBoundingClientRect();
        const cs = getComputedStyle(t);
        return { title: t.textContent, depth: -Number(c.style.zIndex), bottom: b.bottom, text: [r.top, r.bottom], shown: cs.visibility === 'visible' && Number(cs.opacity) > 0 };
      }).sort((a, b) => a.depth - b.depth);
      return { front: front.querySelector('.ec-title').textContent, bottom: f.bottom, out, cards };
    });
    assert.equal(stack.front, '检查连接', name + ': the newest is in front');
    assert.deepEqual(stack.out, [], name + ': a card behind stands out above the front one');
    assert.equal(stack.cards.length, 2);
    // From the front down: what covers a card is every card in front of it.
    let cover = stack.bottom;
    for (const c of stack.cards) {
      assert.ok(c.bottom > cover + 1, name + ': no band of 「' + c.title + '」 shows under the cards in front of it');
      const [top, bottom] = c.text;
      if (c.shown) assert.ok(top >= cover || bottom <= cover, name + ': the words of 「' + c.title + '」 are cut by the edge of the card in front (' + top + '–' + bottom + ', edge ' + cover + ')');
      cover = Math.max(cover, c.bottom);
    }
    await page.evaluate((hs) => hs.forEach((h) => h && h.close()), handles);
    await clock.runFor(400);
    assert.deepEqual(await liveCards(), [], name + ': closed');
  }
});

test('a notice shows its title and body; its detail layer holds the named cancel and "知道了"', { skip }, async () => {
  await page.evaluate(() => { window.__picked = []; UI.notice({ title: '模型下载好了', body: '可以开始生成', detail: '放在本机的模型文件夹里', cancel: '先不用', onCancel: () => __picked.push('cancel') }); });
  await clock.runFor(400);
  assert.deepEqual(await liveCards(), [{ severity: 'L2', level: 'info', title: '模型下载好了', body: '可以开始生成', buttons: ['先不用', '知道了'] }]);
  await page.locator('#errors .error-card.ec-l2').click();
  await clock.runFor(50);
  assert.equal(await page.locator('#errors .error-detail.show .ed-text').textContent(), '放在本机的模型文件夹里');
  await page.locator('#errors .error-detail.show [data-a="cancel"]').click();
  await clock.runFor(400);
  assert.deepEqual(await page.evaluate(() => __picked), ['cancel']);
  assert.deepEqual(await liveCards(), []);
});

test('a dialog takes the focus to its first decision and gives the page back when answered', { skip }, async () => {
  await page.evaluate(() => { window.__picked = []; UI.dialog({ title: '删除这张图？', body: '删掉以后找不回来', danger: true, confirm: '删除', onConfirm: () => __picked.push('yes') }); });
  await clock.runFor(100);
  const focus = await page.evaluate(() => ({
    text: document.activeElement && document.activeElement.textContent,
    inDetail: !!(document.activeElement && document.activeElement.closest('.error-detail')),
    decision: document.querySelector('#errors .error-card[data-decision]') !== null,
  }));
  assert.deepEqual(focus, { text: '取消', inDetail: true, decision: true });
  assert.deepEqual((await liveCards())[0].buttons, ['取消', '删除']);
  assert.match(await page.locator('#errors [data-a="confirm"]').getAttribute('class'), /danger/);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '删除');
  await page.keyboard.press('Enter');
  await clock.runFor(400);
  assert.deepEqual(await page.evaluate(() => __picked), ['yes']);
  assert.deepEqual(await liveCards(), []);
});

test('an L4 holds the page until the back end reports its window gone', { skip }, async () => {
  const r = await page.evaluate(() => {
    const h = UI.block({ title: '需要处理', body: '配置文件坏了' });
    const lockedAtOnce = document.getElementById('popupLock').classList.contains('blocking-window');
    return { id: h && h.id, lockedAtOnce };
  });
  assert.match(r.id, /^l4-\d+-\d+$/);
  assert.equal(r.lockedAtOnce, true);
  // The back end holds the message for the window's page.
  const shown = await until('the message held for the blocking window', async () => {
    const v = (await host.invoke('overlay_ready', { label: 'l4' })).value;
    return v && v.id === r.id ? v : null;
  }, 5000);
  assert.equal(shown.title, '需要处理');
  assert.equal(await page.evaluate(() => document.getElementById('popupLock').classList.contains('blocking-window')), true);
  // Closed from the back end's side: "l4:closed" reaches the page, which lets go.
  assert.deepEqual((await host.invoke('l4_close', { id: r.id })).value, { ok: true, closed: true, id: r.id });
  await until('the page letting the lock go', async () => !(await page.evaluate(() => document.getElementById('popupLock').classList.contains('on'))), 5000);
  const lock = await page.evaluate(() => [document.getElementById('popupLock').className, document.getElementById('errors').classList.contains('has-blocking')]);
  assert.deepEqual(lock, ['popup-lock', false]);
  assert.deepEqual(await liveCards(), [], 'an L4 never enters the stack');
});
