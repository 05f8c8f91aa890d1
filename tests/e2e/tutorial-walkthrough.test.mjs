// The chapters' test: every chapter, started through K4TutorialRuntime.start on the real main
// page in the tutorial window, with every "try" step finished by its help and every other
// step moved on with "下一步" once it allows, reaches its end by its own checks. Afterwards the
// progress record holds every version and the end cover shows. Also: raising one chapter's
// version makes only it pending, and the chapter named at start-up is the one that starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from './lib/page-host.mjs';
import { startOnlineService } from './lib/online-doubles.mjs';
import { openTutorial } from './lib/tutorial-scene.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const exe = path.join(process.env.K4_BUILD_DIR || buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';

let browser, host, scene, service;
const k4 = fileFixture({ skip }, async () => {
  k4.defer(async () => { if (scene) await scene.context.close(); });
  service = await k4.double(startOnlineService);
  host = await k4.startHost({ env: k4.tempHome('k4-tutorial-walk-').env });
  // The walk looks at what each step does and shows, never at the blur behind a card.
  browser = await k4.launchBrowser({ glass: false });
  // The user's own settings name the online-service double: the tutorial must never reach it.
  const own = { connectionsVersion: 1, provider: 'aji', backendUrl: service.base, backendOnlineMigrated: true };
  // The walk looks at what each step does and shows, not at the hand gliding to it or at the
  // frames of a card's slide.
  scene = await openTutorial(browser, host, { quickHand: true, motionRate: 10, seed: { 'lumivander.device-id.v1': 'dev-walk', 'lumivander.a-anonymous~d-dev-walk~p-default.k4.settings.v1': own } });
});

// Runs in the tutorial window: plays one chapter to its end, helping on every "try" step.
function walk({ id, ms }) {
  const R = window.K4TutorialRuntime;
  const sleep = (t) => new Promise((r) => setTimeout(r, t));
  const chapter = R.chapters.find((c) => c.id === id);
  // Every label written on a ring or a target box while this chapter plays.
  const labels = new Set();
  const note = () => { const cur = R.current; if (cur && cur.ch === id) for (const n of document.querySelectorAll('.tut-ring-label')) if (n.textContent) labels.add(n.textContent); };
  const watcher = new MutationObserver(note);
  for (const box of [document.getElementById('tutRing'), document.getElementById('tutRings')]) if (box) watcher.observe(box, { subtree: true, childList: true, characterData: true });
  const doneNow = () => { try { return (JSON.parse(localStorage.getItem(R.progressKey) || '{}').done || {})[id] >= chapter.version; } catch (_) { return false; } };
  return (async () => {
    R.start(id);
    const end = Date.now() + ms;
    let step = -1, helped = false, at = null;
    const seen = new Set();
    while (Date.now() < end) {
      if (doneNow()) { watcher.disconnect(); return { ok: true, seen: [...seen].sort((a, b) => a - b), steps: chapter.steps.length, labels: [...labels] }; }
      const cur = R.current;
      if (cur && cur.ch === id && cur.kind) seen.add(cur.step);
      if (cur && cur.ch === id) {
        at = { step: cur.step, kind: cur.kind, text: document.getElementById('tutText').textContent.slice(0, 60), task: document.getElementById('tutTask').textContent };
        if (cur.step !== step) { step = cur.step; helped = false; }
        const next = document.getElementById('tutNext');
        if (cur.kind === 'try' && !helped && document.getElementById('tutTask').className.indexOf('done') < 0) { helped = true; R.helpNow(); }
        // As a reader does: on once the step has shown where it points, not while it is still
        // opening the card or section it is about.
        else if (!next.disabled && cur.ready) next.click();
      }
      await sleep(100);
    }
    return { ok: false, at };
  })();
}

const CHAPTERS = ['intro', 'connect', 'first-image', 'presets', 'return', 'task-card', 'references', 'open-model', 'engines', 'free-mode', 'settings', 'history', 'shortcuts-snip', 'features-1025', 'features-1029', 'finish'];
// The labels each chapter writes on its rings and target boxes, by the lesson's table.
const LABELS = {
  intro: ['① 主卡', '② 二级卡出来的地方', '③ 任务卡 / 报错卡 / 参考图卡', '二级卡从这里出来'],
  connect: ['Photoshop 联动', '安装 / 修复桥接', '增效工具', '绿点 = 连上了'],
  'first-image': ['矩形选框工具', '剪影预设卡', '全部预设', '编辑剪影素材', '开源模型开关', '教程专用的修脸预设', '▶ 开始', '另存为新预设', '前置动作', '清空', '滑块 / 原文', '磨皮强度', '妆容', '▶ 开始生成', '开始计算快捷键', '再框一次脸'],
  presets: ['搜索', '新建', '导入', '导出', '预设列表', '点 ☆ 收藏', '提示词原文', '另存为新预设', '剪影上的工具箱', '⚙ 编辑剪影素材'],
  return: ['传回', '生成组', '贴回的位置', '组前面的眼睛', '自动传回', '▶'],
  'task-card': ['缩略图', 'PS 跟着切', '眼睛 校色版本', '缩略图跟着变', 'PS 里也跟着变', '在这张上滚滚轮', '适合屏幕', '✕ 收起任务卡'],
  references: ['参考图卡会出现在这里', '加参考图快捷键', '参考图卡', '右上角的小叉', '框衣服当参考图'],
  'open-model': ['开源模型开关'],
  // 云端开关 sits on the engines card's cloud switch, which this program's engines card does not
  // draw (its host offers no cloud); the card's own label is the one there is.
  engines: ['外挂能力卡'],
  'free-mode': ['自由摆放', '自由摆放模式', '按住小横线拖', '一键收起 / 展开'],
  settings: ['生成卡', '用哪家生图', '出图花谁的钱', '对齐与校色', '抓图与出图', '传回到 PS', '编组与联动', '边缘羽化', '完成音效', '配色', '透明与毛玻璃', '滚轮与预览', '快捷键', '检查点', '缓存', '账号云备份', 'Photoshop 联动', '关于软件'],
  history: ['记录与恢复'],
  'shortcuts-snip': ['快捷键', '加参考图快捷键'],
  'features-1025': ['分割', '剪影上的工具箱 → 眼神调整', '设置 → 抓图与出图'],
  'features-1029': ['剪影上的工具箱 → 工具与功能', '设置 → 交互'],
};
for (const id of CHAPTERS) {
  test('chapter "' + id + '" passes its own checks to the end', { skip }, async () => {
    const r = await scene.page.evaluate(walk, { id, ms: Number(process.env.K4_TUTORIAL_WALK_MS) || 150000 });
    const warnings = scene.page.k4Console.filter((l) => l.includes('[教程]')).slice(-5);
    assert.ok(r.ok, 'stuck at ' + JSON.stringify(r.at) + '\n' + warnings.join('\n'));
    // Played through, not found marked seen: every one of its steps was shown.
    assert.deepEqual(r.seen, Array.from({ length: r.steps }, (_, i) => i), id + ': steps shown');
    if (LABELS[id]) assert.deepEqual(LABELS[id].filter((l) => !r.labels.includes(l)), [], id + ': labels never shown (shown: ' + r.labels.join(' | ') + ')');
  });
  if (id === 'task-card') strengthWheelTest();
}

// Over the tasks the chapters left: a wheel on a thumbnail computes the in-between frames with
// the page's own tween client, which the sample engine answers as NDJSON.
function strengthWheelTest() {
  test('the task preview\'s strength wheel runs on the sample engine through the page\'s tween client', { skip }, async () => {
    const r = await scene.page.evaluate(async () => {
      const R = K4TutorialRuntime, api = R.api, w = api.app;
      // The player has gone on to the next chapter, which changes cards: it is put away here,
      // and the next chapter's walk starts it again.
      R.showCover('start');
      // What that chapter had under way (its change of card) ends first.
      await api.sleep(1500);
      await api.navigate('generation');
      const task = api.tasks().map((t) => w.taskById(t.id)).find((t) => t && t.status === 'done' && t.sourceImgId);
      const card = task && api.q('#tasks > .task[data-task="' + task.id + '"]');
      if (!card) return { error: 'no finished task with a source' };
      // A colour version still being switched to would drop the frames and strengths when done.
      await api.until(() => !task._colorSwitch, 60000);
      // Frames made earlier are dropped, so the wheel has to ask the engine again.
      await w.K4Tween.purgeTaskFrames(task);
      const strip = () => card.querySelector('.task-preview');
      const open = async () => { if (!api.visible(strip())) { await api.swipe(card); await api.until(() => api.visible(strip()), 3000); } };
      await open();
      const ready = () => Array.from(card.querySelectorAll('.pv-cell.pv-ready')).find((c) => api.visible(c));
      if (!(await api.until(() => ready(), 5000))) return { error: 'no thumbnail shown' };
      const before = R.stats['engine:/tween'] || 0;
      const index = ready().getAttribute('data-shot-index');
      // The strip may be drawn again meanwhile: the cell is looked up each time.
      const cell = () => card.querySelector('.pv-cell.pv-ready[data-shot-index="' + index + '"]');
      const shot = task.shots[Number(index)];
      await api.wheel(cell(), { times: 1, deltaY: 100 });
      // Sixteen frames drawn and encoded by the sample engine: a few seconds on a busy machine.
      const t0 = Date.now();
      await api.until(() => w.K4Tween.isReady(task, shot), 60000);
      const took = Date.now() - t0;
      await open();
      const shown = [];
      for (let i = 0; i < 2; i++) { shown.push(await api.wheel(cell(), { times: 1, deltaY: 100 })); await api.sleep(150); }
      return {
        asked: (R.stats['engine:/tween'] || 0) - before,
        label: (cell().querySelector('.pv-strength') || {}).textContent || '',
        strength: w.K4Tween.currentStrength(task, shot),
        frame: (cell().querySelector('.pv-img') || {}).src || '',
        took, shown,
      };
    });
    assert.equal(r.error, undefined, r.error);
    assert.equal(r.asked, 1, 'one engine request for the set (computed in ' + r.took + ' ms)');
    assert.equal(r.strength, 14 / 16, 'the first notch computes at 100 %, two more step down a sixteenth each: ' + JSON.stringify(r));
    assert.equal(r.label, '88');
    assert.match(r.frame, /^blob:/, 'the thumbnail shows a computed frame');
  });
}

test('after the walk every chapter\'s version is recorded and the end cover reads "教程做完了"', { skip }, async () => {
  const r = await scene.page.evaluate(() => {
    const R = K4TutorialRuntime;
    const rec = JSON.parse(localStorage.getItem(R.progressKey) || '{}');
    return { versions: Object.fromEntries(R.chapters.map((c) => [c.id, c.version])), done: rec.done || {} };
  });
  assert.deepEqual(r.done, r.versions);
  await scene.page.evaluate(() => K4TutorialRuntime.showCover('end'));
  assert.equal(await scene.page.textContent('.tut-cover-title'), '教程做完了');
});

test('over the whole walk the online service got nothing and the back end no command but the tutorial\'s own close', { skip }, async () => {
  assert.deepEqual(await service.control('requests'), []);
  const other = scene.context.k4Ipc.filter((c) => c.command !== 'tutorial_close');
  assert.deepEqual(other, [], 'commands sent from the tutorial window');
});

test('with all done, a raised version of "shortcuts-snip" makes only it pending', { skip }, async () => {
  const fresh = await scene.page.evaluate(() => {
    const R = K4TutorialRuntime;
    const done = Object.fromEntries(R.chapters.map((c) => [c.id, c.version]));
    done['shortcuts-snip'] -= 1;
    localStorage.setItem(R.progressKey, JSON.stringify({ done, finishedAt: Date.now() }));
    R.showCover('start');
    return Array.from(document.querySelectorAll('#tutCover .tut-cover-chapter.new')).map((b) => b.dataset.chapter);
  });
  assert.deepEqual(fresh, ['shortcuts-snip']);
  assert.equal(await scene.page.textContent('.tut-cover-buttons [data-cover="start"]'), '开始（只看没看完的）');
});

test('"chapter=return" starts chapter 4, an unknown one chapter 0', { skip }, async () => {
  for (const [chapter, want] of [['return', 'return'], ['no-such', 'intro']]) {
    const s = await openTutorial(browser, host, { context: scene.context, query: { chapter } });
    await s.page.waitForFunction(() => K4TutorialRuntime.current, null, { timeout: patience() });
    assert.equal(await s.page.evaluate(() => K4TutorialRuntime.current.ch), want, chapter);
    await s.page.close();
  }
});
