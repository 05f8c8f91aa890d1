// The onboarding guide's pure rules: the answers it keeps, whether the user may finish, when
// the guide must be shown, how a habit value is checked and stored, what the plain-words lines
// say, and the recommended settings for a computer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './lib/pure.mjs';

const C = loadScripts(['setup/onboarding-core.js']).K4OnboardingCore;
// Values made in the module's own realm, compared here as plain data.
const j = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
const ALL = { banana: 'platform', mj: 'no', comfy_cloud: 'unsure', comfy_local: 'yes' };

test('the tables: eleven steps, four questions, seven asked cards, four slots and 32 habits in seven groups', () => {
  assert.equal(C.GUIDE_VERSION, 1);
  assert.deepEqual(j(C.STEP_IDS), ['welcome', 'terms', 'survey', 'account', 'compute', 'buy', 'photoshop', 'habits', 'cards', 'tutorial', 'done']);
  assert.deepEqual(j(C.SURVEY.map((q) => q.id)), ['banana', 'mj', 'comfy_cloud', 'comfy_local']);
  assert.deepEqual(j(C.CARD_IDS), ['midjourney', 'assistant', 'community', 'projects', 'history', 'engines', 'feedback']);
  assert.deepEqual(j(C.SLOTS.map((s) => C.SLOT_NAMES[s])), ['阿吉（AJI）', '墨墨（MOMO）', 'GRS（自己的 Key）', '自定义渠道']);
  assert.deepEqual(j(C.HABIT_GROUPS.map((g) => [g.id, g.items.length])), [['look', 7], ['output', 10], ['remind', 4], ['keys', 4], ['storage', 3], ['operate', 3], ['privacy', 1]]);
  assert.equal(Object.keys(C.HABITS).length, 32);
  assert.ok(Object.isFrozen(C.HABITS.uiScale));
});

test('answers outside their options are dropped, and the survey is complete only with all four', () => {
  const rows = [
    [ALL, ALL, true],
    [{ ...ALL, banana: 'maybe' }, { mj: 'no', comfy_cloud: 'unsure', comfy_local: 'yes' }, false],
    [{ ...ALL, mj: ['no'] }, { banana: 'platform', comfy_cloud: 'unsure', comfy_local: 'yes' }, false],
    [{ ...ALL, extra: 'x', toString: 'y' }, ALL, true],
    ['not an object', {}, false],
    [null, {}, false],
  ];
  for (const [raw, kept, complete] of rows) {
    assert.deepEqual(j(C.normalizeAnswers(raw)), kept, JSON.stringify(raw));
    assert.equal(C.surveyComplete(raw), complete, JSON.stringify(raw));
  }
  assert.equal(C.needsLogin({ banana: 'platform' }), true);
  assert.equal(C.needsLogin({ banana: 'have_key', comfy_cloud: 'yes' }), true);
  assert.equal(C.needsLogin({ banana: 'have_key', comfy_cloud: 'unsure' }), false);
  assert.equal(C.cardRecommend({ mj: 'no' }).midjourney, 'hide');
  assert.equal(C.cardRecommend({ mj: 'want' }).midjourney, 'show');
});

test('readiness: who may finish, by which route, and what is missing', () => {
  const key = (checked) => ({ hasKey: true, checked });
  const rows = [
    ['no consent, whatever else holds', { consent: false, signedIn: true, points: { common: 5, banana: 5 }, slots: { aji: key(true) } },
      { ok: false, route: 'both', missing: '先同意使用条款。' }],
    ['points {0, 0}', { consent: true, signedIn: true, points: { common: 0, banana: 0 } },
      { ok: false, route: 'none', missing: /^账号里还没有积分/ }],
    ['points unreadable', { consent: true, signedIn: true, points: null, pointsUnreachable: true },
      { ok: true, route: 'platform', unverified: true, missing: '' }],
    ['points still loading', { consent: true, signedIn: true, points: null },
      { ok: false, route: 'none', unverified: false, missing: /^正在读账号积分…/ }],
    ['unreachable points but not signed in', { consent: true, signedIn: false, pointsUnreachable: true },
      { ok: false, unverified: false, missing: /^还差一样能出图的东西/ }],
    ['a key that is not checked', { consent: true, slots: { aji: key(false), momo: { hasKey: false, checked: true } } },
      { ok: false, route: 'none', own: [] }],
    ['checked keys, in slot order', { consent: true, slots: { other: key(true), grs: key(true) } },
      { ok: true, route: 'own', own: ['grs', 'other'] }],
    ['banana points only', { consent: true, signedIn: true, points: { banana: 3, common: 'x' } },
      { ok: true, route: 'platform', platform: true, common: 0, banana: 3 }],
    ['points while signed out do not count', { consent: true, signedIn: false, points: { common: 9 } },
      { ok: false, platform: false }],
    ['nothing at all', undefined, { ok: false, missing: '先同意使用条款。' }],
  ];
  for (const [what, input, want] of rows) {
    const r = C.readiness(input);
    for (const [k, v] of Object.entries(want)) {
      if (v instanceof RegExp) assert.match(r[k], v, what);
      else assert.deepEqual(j(r[k]), v, what + ': ' + k);
    }
  }
});

test('purchase needs follow the answers; a working key sends nobody to a provider', () => {
  const none = { own: [] };
  assert.deepEqual(j(C.purchaseNeeds({ banana: 'platform', comfy_cloud: 'unsure' }, none)), { cards: ['banana', 'common'], providers: false, mj: false, node: false, any: true });
  assert.equal(C.purchaseNeeds({ banana: 'buy_key' }, none).providers, true);
  assert.equal(C.purchaseNeeds({ banana: 'buy_key' }, { own: ['aji'] }).providers, false);
  assert.equal(C.purchaseNeeds({ banana: 'no', mj: 'no', comfy_cloud: 'no', comfy_local: 'no' }, none).any, false);
  assert.equal(C.purchaseNeeds({ mj: 'want', comfy_local: 'yes' }).any, true);
});

test('when the guide is required, who is returning, and the duration classes', () => {
  const rows = [
    [{ finishedAt: 'x', guideVersion: 1 }, false],
    [{ finishedAt: 'x', guideVersion: '1' }, false],
    [{ finishedAt: 'x' }, true],
    [{ finishedAt: 'x', guideVersion: 0 }, true],
    [{ guideVersion: 1 }, true],
    [null, true],
  ];
  for (const [record, want] of rows) assert.equal(C.required(record), want, JSON.stringify(record));
  assert.equal(C.isReturning({}), false);
  for (const k of ['setupFinishedAt', 'consentReceipt', 'tutorialProgress', 'accountSettings']) assert.equal(C.isReturning({ [k]: true }), true, k);
  const buckets = [[59999, '<1min'], [60000, '1-3min'], [179999, '1-3min'], [180000, '3-10min'], [600000, '10-30min'], [1800000, '30min+'], [-5, '<1min'], ['x', '<1min']];
  for (const [ms, want] of buckets) assert.equal(C.durBucket(ms), want, String(ms));
});

test('validateHabit stores each type its way and refuses with the item label first', () => {
  const runtime = { returnGroupColor: [['none', '不给颜色'], ['red', '红']], soundSuccess: [['青禾唐笑', '青禾唐笑']] };
  const ok = [
    ['uiScale', 92, 90], ['uiScale', 93, 95], ['uiScale', '100', 100],
    ['opacity', 80, '80'], ['soundVolume', 52, '50'], ['cacheCapacityGB', 20, 20], ['cacheCapacityGB', '20', 20],
    ['themeAccent', '#ABCDEF', '#abcdef'], ['themeAccent', '', ''],
    ['generationShortcut', 'Shift+F5', 'shift+f5'], ['generationShortcut', 'F12', 'f12'], ['generationShortcut', 'Ctrl+Shift+K', 'mod+shift+k'],
    ['generationShortcut', 'cmd + return', 'mod+enter'], ['generationShortcut', 'shift+alt+ctrl+ ', 'mod+alt+shift+space'], ['referenceShortcut', '', ''],
    ['layerType', 'normal', 'normal'], ['captureMaxEdge', 3072, '3072'], ['returnGroupColor', 'red', 'red'],
    ['reduceMotion', true, true], ['telemetry', false, false],
  ];
  for (const [key, value, want] of ok) assert.deepEqual(C.validateHabit(key, value, runtime), want, key + ' ' + JSON.stringify(value));
  const refused = [
    ['uiScale', 151, '界面大小：要在 70 到 150 之间'],
    ['uiScale', '', '界面大小：要在 70 到 150 之间'],
    ['opacity', 'NaN', '界面不透明度：要在 35 到 100 之间'],
    ['generationShortcut', 'k', '开始生成：要带 Ctrl 或 Alt（单个字母会抢掉打字）'],
    ['generationShortcut', 'Shift+K', '开始生成：要带 Ctrl 或 Alt（单个字母会抢掉打字）'],
    ['generationShortcut', 'Ctrl+Shift', '开始生成：这个组合键用不了'],
    ['generationShortcut', 'Ctrl+Ä', '开始生成：这个组合键用不了'],
    ['themeAccent', 'red', '主题色：颜色要是 #RRGGBB'],
    ['reduceMotion', 'true', '减少动画：只能是开或关'],
    ['maxResolution', '8K', 'AI 出图尺寸：不认识的选项'],
    ['returnGroupColor', 'blue', '编组的标注颜色：不认识的选项'],
    ['soundSuccess', '青禾唐笑', '成功的音效：不认识的选项'],
    ['ajiKey', 'sk-1', '引导里不能改这一项：ajiKey'],
    ['x'.repeat(60), 1, '引导里不能改这一项：' + 'x'.repeat(40)],
  ];
  for (const [key, value, message] of refused) {
    const runtimeFor = key === 'soundSuccess' ? {} : runtime;
    assert.throws(() => C.validateHabit(key, value, runtimeFor), (e) => e.code === 'ONBOARDING_HABIT_INVALID' && e.message === message, key + ' ' + JSON.stringify(value));
  }
  assert.equal(C.formatShortcut('mod+shift+k'), 'Ctrl+Shift+K');
  assert.equal(C.formatShortcut('alt+space'), 'Alt+Space');
  assert.equal(C.normalizeShortcut('Control+Meta+x'), 'mod+x');
});

test('explain has a line for each type and nothing for what it cannot describe', () => {
  const rows = [
    ['uiScale', 80, '整个软件按 80% 显示：字和卡片变小，笔记本屏幕放得下'],
    ['uiScale', 100, '整个软件按 100% 显示，跟系统一样'],
    ['opacity', '100', '卡片完全不透明，后面的 Photoshop 被挡住'],
    ['opacity', '80', '卡片 80% 不透明，能隐约看到后面的 Photoshop（越低越透，字越难看清）'],
    ['blur', '0', '卡片后面不模糊，透出来的东西看得清'],
    ['themeAccent', '', '用默认主题色'],
    ['reduceMotion', true, '展开、切换一下就到，没有过渡动画'],
    ['autoReturn', false, '出完图先放在任务卡里，你挑好点「传回」才贴进 Photoshop'],
    ['maxResolution', '4K', 'AI 出 4K 的图：最清楚，但慢，有的渠道按张更贵'],
    ['captureMaxEdge', '2048', '从 Photoshop 抓图时，长边缩到 2048 像素再发给 AI'],
    ['captureMaxEdge', '4096', '从 Photoshop 抓图时，长边缩到 4096 像素再发给 AI：图太大，多数服务会直接拒收'],
    ['captureMaxEdge', '1024', '从 Photoshop 抓图时，长边缩到 1024 像素再发给 AI：发得快，但细节少'],
    ['layerType', 'normal', '贴回成普通图层：文件小，缩放会损失画质'],
    ['returnGroupColor', 'none', '组不加颜色标记'],
    ['colorMatchMode', 'hybrid', '只校内容没变的地方；保守，最不容易出鬼影'],
    ['soundSuccess', '青禾唐笑', '成功时放「青禾唐笑」'],
    ['lowBalanceUSD', 0, '不提醒余额'],
    ['lowBalanceUSD', 5, '自己 Key 的余额低于 ¥5 时提醒你一次'],
    ['generationShortcut', 'mod+k', '按 Ctrl+K 就行（在 Photoshop 里按也有效）'],
    ['providerShortcut', '', '没设，只能点按钮'],
    ['cacheCapacityGB', 20, '生成的图最多占 20G 硬盘，超了先清最旧的检查点（原图和结果不删）'],
    ['checkpointIntervalMin', 5, '真有生成时，最多每 5 分钟备份一次'],
    ['presetFlipNotches', '10', '预设列表滚到底后再滚 10 格才翻到下一张卡（越大越不容易误翻）'],
    ['telemetry', false, '什么都不发'],
    ['soundSuccess', '', ''], ['maxResolution', '8K', ''], ['colorMatchMode', 'x', ''], ['uiScale', 'big', ''], ['reduceMotion', 'yes', ''], ['ajiKey', 'sk', ''],
  ];
  for (const [key, value, line] of rows) assert.equal(C.explain(key, value), line, key + ' ' + JSON.stringify(value));
});

test('smart settings: factory values plus the screen, graphics and disk adjustments', () => {
  const defaults = { themeAccent: '', opacity: '88', smoothMode: false, cacheCapacityGB: 20, soundSuccess: '', autoGroup: true, unrelated: 1 };
  const rows = [
    [{ screenHeight: 768, gpuKnown: true, discreteGpu: true }, { uiScale: 80 }, { uiScale: '主屏幕偏矮（768 像素高），调小才放得下' }],
    [{ screenHeight: 900, gpuKnown: true, discreteGpu: true }, { uiScale: 90 }, { uiScale: '主屏幕偏矮（900 像素高），调小一档更舒服' }],
    [{ screenHeight: 1080, gpuKnown: true, discreteGpu: true }, { uiScale: 100 }, {}],
    [{ screenHeight: 1080, gpuKnown: true, discreteGpu: false }, { smoothMode: true }, { smoothMode: '没读到独立显卡，关掉毛玻璃和动画更顺' }],
    [{ screenHeight: 1080, gpuKnown: false }, { smoothMode: false }, {}],
    [{ screenHeight: 1080, gpuKnown: true, discreteGpu: true, diskFreeGB: 100 }, { cacheCapacityGB: 20 }, {}],
    [{ screenHeight: 1080, gpuKnown: true, discreteGpu: true, diskFreeGB: 40 }, { cacheCapacityGB: 10 }, { cacheCapacityGB: '硬盘只剩 40G' }],
  ];
  for (const [machine, values, why] of rows) {
    const s = C.smartHabits(defaults, machine);
    for (const [k, v] of Object.entries(values)) assert.equal(s.values[k], v, JSON.stringify(machine) + ' ' + k);
    assert.deepEqual(j(s.why), why, JSON.stringify(machine));
    assert.equal(s.values.telemetry, true);
    assert.equal('themeAccent' in s.values || 'soundSuccess' in s.values || 'unrelated' in s.values, false, 'an empty or unknown factory value became a recommendation');
  }
  const smart = C.smartHabits(defaults, { screenHeight: 1080, gpuKnown: true, discreteGpu: true });
  const current = { opacity: 88, smoothMode: false, cacheCapacityGB: '20', autoGroup: true, uiScale: 100, telemetry: true };
  assert.deepEqual(j(C.smartDiff(current, smart)), []);
  assert.deepEqual(j(C.smartDiff({ ...current, opacity: '70', uiScale: null }, smart)).sort(), ['opacity', 'uiScale']);
});
