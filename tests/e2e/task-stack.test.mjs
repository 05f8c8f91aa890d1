// The task stack on the real main page in Chromium against k4-page-host (real cache commands in
// a temporary HOME): the task bar coming back after a restart, a card closed while its save is
// held back staying closed after a reload, a card that a repeated unchanged progress leaves
// untouched, a waiting card that runs no motion while its strip is closed and greets an arrival
// with a light the compositor moves, the whole-canvas thumbnail from the plug-in double (and an
// old plug-in without it), and the built-in completion sounds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, buildDir } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

const NS = 'a-anonymous~d-local-device~p-default';
// A 16x12 JPEG as thumbnail bytes and a 2x2 PNG as a generated image.
const JPEG = Buffer.from('/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAoHBwgHBgoICAgLCgoLDhgQDg0NDh0VFhEYIx8lJCIfIiEmKzcvJik0KSEiMEExNDk7Pj4+JS5ESUM8SDc9Pjv/2wBDAQoLCw4NDhwQEBw7KCIoOzs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozv/wAARCAAMABADASIAAhEBAxEB/8QAFgABAQEAAAAAAAAAAAAAAAAAAAUG/8QAGRAAAQUAAAAAAAAAAAAAAAAAAAITFFFh/8QAFQEBAQAAAAAAAAAAAAAAAAAABQb/xAAXEQADAQAAAAAAAAAAAAAAAAAAAxZh/9oADAMBAAIRAxEAPwDFS9EvSO4qw4qyxl0YO0bj/9k=', 'base64');
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACAQMAAABIeJ9nAAAAA1BMVEUzZswgIiSpAAAADElEQVQI12NgYGAAAAAEAAEnNCcKAAAAAElFTkSuQmCC';

let browser;
const k4 = fileFixture({ skip }, async () => { browser = await k4.launchBrowser(); });

async function seedRun(host, project, runId, meta, files = {}) {
  for (const [name, bytes] of Object.entries(files)) {
    const begin = await host.invoke('cache_begin_run', { project, runId });
    assert.equal(begin.value.ok, true, JSON.stringify(begin.value));
    const w = await host.invoke('cache_write_file', {}, { raw: bytes, headers: { token: String(begin.value.token), name } });
    assert.equal(w.value.ok, true, JSON.stringify(w.value));
  }
  const m = await host.invoke('cache_write_meta', { project, runId, meta: { version: 1, repository: 'cache.v1', kind: 'generation', project, runId, ...meta } });
  assert.equal(m.value.ok, true, JSON.stringify(m.value));
}
async function listed(host) { return (await host.invoke('cache_list', {})).value.runs; }
const readRunFile = (page, run, name) => page.evaluate(async ({ project, runId, name }) => [...await uiwin.cache.readFile(project, runId, name)], { project: run.project, runId: run.runId, name });
const metaOf = async (host, runId) => ((await listed(host)).find((r) => r.runId === runId) || {}).meta;
async function mainPage(host) {
  // The device part of the namespace the seeded runs name.
  const init = "localStorage.setItem('lumivander.device-id.v1', 'local-device');";
  const page = await openPage(browser, host, '/ui.html', { query: { 'ui-test': '1' }, init, device: 'local-device' });
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok', null, { timeout: patience() });
  return page;
}
const shots = (done, total) => Array.from({ length: total }, (_, i) => ({ index: i, done: i < done, hasImage: i < done, error: '' }));
const thumbs = (n) => Object.fromEntries(Array.from({ length: n }, (_, i) => [['thumb_' + (i + 1) + '.jpg', JPEG], ['output_' + (i + 1) + '.png', Buffer.from('full-' + i)]]).flat());

test('after a restart the task bar comes back from the cache, a run left running closed as done; a card closed mid-save stays closed after a reload', { skip }, async () => {
  const host = await k4.startHost();
  try {
    const page = await mainPage(host);
    const reads = [];
    page.on('request', (r) => { if (r.url().includes('/ipc/cache_read_file')) reads.push(JSON.parse(r.postData()).name); });
    const live = NS + '__live.psd';
    await seedRun(host, live, '20260101-100000-1', { namespaceId: NS, label: '跑了一半', status: 'running', inTaskbar: true, startedAt: 2000, savedAt: 2500, shots: shots(3, 8) }, thumbs(3));
    await seedRun(host, NS + '__early.psd', '20260101-090000-2', { namespaceId: NS, label: '早的', status: 'done', pct: 100, inTaskbar: true, startedAt: 1000, shots: shots(1, 1) }, thumbs(1));
    await seedRun(host, NS + '__closed.psd', '20260101-080000-3', { namespaceId: NS, label: '关掉的', status: 'done', inTaskbar: false, startedAt: 500, shots: shots(1, 1) }, thumbs(1));
    const other = 'a-else~d-local-device~p-default__x.psd';
    await seedRun(host, other, '20260101-070000-4', { namespaceId: 'a-else~d-local-device~p-default', label: '别人的', status: 'running', inTaskbar: true, startedAt: 3000, shots: shots(1, 2) }, thumbs(1));

    // The restart.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && taskList.length === 2, null, { timeout: patience() });
    const shown = await page.evaluate(() => taskList.map((t) => ({
      label: t.label, status: t.status, sub: t.sub, images: t.shots.filter((s) => s.imgId).length, failed: t.shots.filter((s) => !s.done).length,
      card: document.querySelector('#tasks .task[data-task="' + t.id + '"] .t-sub').textContent,
    })));
    assert.deepEqual(shown, [
      { label: '跑了一半', status: 'done', sub: '上次没跑完 · 存下了 3/8 张', images: 3, failed: 5, card: '上次没跑完 · 存下了 3/8 张' },
      { label: '早的', status: 'done', sub: '', images: 1, failed: 0, card: '完成' },
    ], 'the later start is on top; the closed run and the other account\'s run stay in the cache');
    const fixed = await metaOf(host, '20260101-100000-1');
    assert.deepEqual([fixed.status, fixed.sub, fixed.inTaskbar], ['done', '上次没跑完 · 存下了 3/8 张', true]);
    assert.equal((await metaOf(host, '20260101-070000-4')).status, 'running', 'another namespace is untouched');
    // The records card's project covers add the canvas and input thumbnails; no full image is read.
    assert.deepEqual([...new Set(reads)].filter((n) => n !== 'canvas_thumb.jpg' && n !== 'input_thumb.jpg').sort(), ['thumb_1.jpg', 'thumb_2.jpg', 'thumb_3.jpg'], 'only thumbnails are read');
    assert.ok(!reads.some((n) => /^output_/.test(n)), 'a full image was read');

    // A new job whose image write the test holds back; its card is closed meanwhile.
    const held = [];
    let holding = true;
    const hold = (route) => { if (holding) held.push(route); else route.continue(); };
    await page.route('**/ipc/cache_write_file', hold);
    await page.evaluate(async (png) => {
      const t = makeGenerationTask({ taskId: 'hold-1', batch: 2, presetTitle: '要关掉的', prompt: '关掉它', captureSnapshot: { docId: 5, docName: 'hold.psd', selection: { left: 0, top: 0, width: 2, height: 2 } } });
      addTask(t);
      const a = await IMG.putFromBase64(png, 'image/png');
      updateGenerationTask('hold-1', { status: 'running', shots: [{ done: true, imgId: a, restoreState: 'done' }, { done: false }] });
    }, PNG_B64);
    await until('图片写入被扣住', () => held.length > 0);
    await page.waitForTimeout(450);
    await page.locator('#tasks .task:not(.leaving)').first().locator('[data-task-close]').click();
    await page.waitForFunction(() => !taskList.some((t) => t.taskId === 'hold-1'));
    holding = false;
    for (const r of held) await r.continue();
    await page.unroute('**/ipc/cache_write_file', hold);
    const holdRun = await until('关掉的任务写完', async () => {
      const run = (await listed(host)).find((r) => r.meta && r.meta.taskId === 'hold-1');
      return run && run.meta.inTaskbar === false ? run : null;
    });
    await page.waitForTimeout(300);
    assert.equal((await metaOf(host, holdRun.runId)).inTaskbar, false, 'the run\'s last meta is off the task bar');

    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && taskList.length === 2, null, { timeout: patience() });
    await page.waitForTimeout(300);
    assert.deepEqual(await page.evaluate(() => taskList.map((t) => t.label)), ['跑了一半', '早的'], 'the closed card stays gone after the reload');
    await page.context().close();
  } finally {
    await host.stop();
  }
});

// A card's top line and its head row both said how the run ended (「失败 · 提交…」 over 「失败」):
// the top line, read first, says it once; the head row keeps what only it has, the share done.
test('a task card says how its run went once, on its top line; a running card keeps its share done', { skip }, async () => {
  const host = await k4.startHost();
  try {
    const page = await mainPage(host);
    const cases = [
      ['running', { status: 'running', pct: 42, sub: '生成中 · 2 张' }, /42%/g],
      ['done', { status: 'done', pct: 100, sub: '生成完成 · 2/2 张' }, /完成/g],
      ['bare', { status: 'done', pct: 100, sub: '' }, /完成/g],
      ['failed', { status: 'failed', error: '服务返回 502', stage: 'submit' }, /失败/g],
      ['cancelled', { status: 'cancelled', sub: '已取消 · 保留 0 张' }, /取消/g],
    ];
    const seen = await page.evaluate((list) => list.map(([id, patch]) => {
      addTask(makeGenerationTask({ taskId: 'once-' + id, batch: 2, presetTitle: '换背景', model: 'm', captureSnapshot: { docId: 1, docName: 'a.psd' } }));
      updateGenerationTask('once-' + id, patch);
      const card = document.querySelector('#tasks .task[data-task="' + taskById('once-' + id).id + '"]');
      return [id, card.querySelector('.t-sub').innerText + ' | ' + card.querySelector('.t-head').innerText];
    }), cases.map(([id, patch]) => [id, patch]));
    const said = seen.map(([id, text], i) => [id, (text.match(cases[i][2]) || []).length, text]);
    assert.deepEqual(said.filter(([, n]) => n !== 1), [], 'a state said other than once');
    await page.context().close();
  } finally {
    await host.stop();
  }
});

test('a progress patch that changes nothing visible changes nothing in the card', { skip }, async () => {
  const host = await k4.startHost();
  try {
    const page = await mainPage(host);
    await page.evaluate(async (png) => {
      addTask(makeGenerationTask({ taskId: 'mo', batch: 3, presetTitle: '不动', captureSnapshot: { docId: 1, docName: 'mo.psd' } }));
      const a = await IMG.putFromBase64(png, 'image/png');
      updateGenerationTask('mo', { status: 'running', pct: 33, sub: '第 2 张', shots: [{ done: true, imgId: a, restoreState: 'done' }, { done: false }, { done: false }] });
    }, PNG_B64);
    // The entry, the glow and the progress sweeps have played out (each a few seconds at most,
    // longer on a loaded machine): once the card has left its entry and flash, the sweep queue
    // is empty and no motion of a fixed length still runs in it, or after 20 s whatever it is.
    await page.waitForFunction(() => {
      const t = taskById('mo');
      const card = document.querySelector('#tasks .task[data-task="' + t.id + '"]');
      return !!card && !card.classList.contains('entering') && !card.classList.contains('flash') && !t._progressAnimBusy
        && card.getAnimations({ subtree: true }).every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity);
    }, null, { timeout: patience() }).catch(() => {});
    const changes = await page.evaluate(async () => {
      const card = document.querySelector('#tasks .task[data-task="' + taskById('mo').id + '"]');
      const seen = [];
      const obs = new MutationObserver((list) => { for (const m of list) seen.push(m.type + ':' + (m.attributeName || '') + ':' + (m.target.className || m.target.nodeName)); });
      obs.observe(card, { subtree: true, attributes: true, childList: true, characterData: true });
      for (let i = 0; i < 10; i++) { updateGenerationTask('mo', { pct: 33, sub: '第 2 张', cloudLive: 0 }); setTasks(); setStack(); }
      await new Promise((r) => setTimeout(r, 100));
      obs.disconnect();
      return seen;
    });
    assert.deepEqual(changes, []);
    await page.context().close();
  } finally {
    await host.stop();
  }
});

// Under software compositing every running animation on the page is a frame drawn sixty times
// a second, however small or hidden: a card waiting for its images must be still until its strip
// is open, and the light that greets an arrival must be moved by the compositor, not laid out.
test('a waiting card draws nothing while its strip is closed; its hourglasses swing while it is open; an arrival\'s light crosses its segment without moving the layout', { skip }, async () => {
  const host = await k4.startHost();
  try {
    const page = await mainPage(host);
    const id = await page.evaluate(() => {
      addTask(makeGenerationTask({ taskId: 'wa', batch: 3, presetTitle: '等着', captureSnapshot: { docId: 1, docName: 'wa.psd' } }));
      updateGenerationTask('wa', { status: 'running', pct: 10, sub: '第 1 张', shots: [{ done: false }, { done: false }, { done: false }] });
      return taskById('wa').id;
    });
    // As in the case above: once the entry and its flash are over, only endless motion may run.
    await page.waitForFunction((tid) => {
      const card = document.querySelector('#tasks .task[data-task="' + tid + '"]');
      return !!card && !card.classList.contains('entering') && !card.classList.contains('flash') && !taskById(tid)._progressAnimBusy
        && card.getAnimations({ subtree: true }).every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity);
    }, id, { timeout: patience() });
    const motion = (tid) => page.evaluate((t) => {
      const card = document.querySelector('#tasks .task[data-task="' + t + '"]');
      const waits = card.querySelectorAll('.task-preview .pv-wait').length;
      const running = card.getAnimations({ subtree: true }).filter((a) => a.playState === 'running' && a.effect.getTiming().iterations === Infinity)
        .map((a) => a.animationName + ' on ' + a.effect.target.className);
      return { waits, running };
    }, tid);
    const closed = await motion(id);
    assert.equal(closed.waits, 3, 'each waiting image has its hourglass in the strip');
    assert.deepEqual(closed.running, [], 'the closed strip kept asking for frames');
    // A cell busy with its strength shines, but only where it can be seen.
    await page.evaluate((tid) => { taskCardEl(tid).querySelector('.pv-cell').classList.add('pv-busy'); }, id);
    assert.deepEqual((await motion(id)).running, [], 'the closed strip\'s busy cell kept asking for frames');

    await page.evaluate((tid) => { taskCardEl(tid).querySelector('.task-preview').classList.add('show'); }, id);
    assert.deepEqual((await motion(id)).running.sort(), ['pv-shine on pv-cell pv-busy', ...Array(3).fill('pv-swing on pv-wait')], 'the open strip shows each waiting image swinging and the busy one shining');
    await page.evaluate(() => clearPreview());
    assert.deepEqual((await motion(id)).running, [], 'the strip closed again and its hourglasses still swing');
    await page.evaluate((tid) => { taskCardEl(tid).querySelector('.pv-cell').classList.remove('pv-busy'); }, id);

    // The first image arrives: its segment grows and the light runs over it once. Its width's
    // own transition is taken to its end, so the light's path is read on the segment's width.
    const path = await page.evaluate(async (png) => {
      const a = await IMG.putFromBase64(png, 'image/png');
      updateGenerationTask('wa', { pct: 40, shots: [{ done: true, imgId: a, restoreState: 'done' }, { done: false }, { done: false }] });
      const t = taskById('wa');
      const seg = document.querySelector('#tasks .task[data-task="' + t.id + '"] .t-seg.ok');
      for (const x of seg.getAnimations()) if (x.transitionProperty === 'width') x.finish();
      const sweep = document.getAnimations().find((x) => x.animationName === 'k4-task-sweep' && x.effect.target === seg);
      if (!sweep) return null;
      sweep.pause();
      const width = seg.getBoundingClientRect().width;
      const at = (time) => {
        sweep.currentTime = time;
        const cs = getComputedStyle(seg, '::after');
        const m = new DOMMatrixReadOnly(cs.transform === 'none' ? undefined : cs.transform);
        return { left: cs.left, x: m.m41, width: parseFloat(cs.width) };
      };
      const duration = sweep.effect.getComputedTiming().duration;
      return { segment: width, start: at(0), end: at(duration) };
    }, PNG_B64);
    assert.ok(path, 'no light ran over the segment of the new image');
    assert.ok(path.segment > 0);
    assert.equal(path.start.left, path.end.left, 'the light moved by its place in the layout');
    // It starts one of its own widths before the segment and ends just past the segment's end.
    assert.ok(Math.abs(path.start.x + path.start.width) < 1, JSON.stringify(path));
    assert.ok(Math.abs(path.end.x - path.segment) < 1, JSON.stringify(path));
    await page.context().close();
  } finally {
    await host.stop();
  }
});

// An arriving card's ring of light is the compositor's to fade: the ring's shadow stays put and
// its opacity carries the light (0, then .55 of the accent at 35 %, then 0 again), so no frame
// of the flash paints the card again.
test('an arriving card\'s ring fades by opacity over a fixed shadow, as bright as before at each moment', { skip }, async () => {
  const host = await k4.startHost();
  try {
    const page = await mainPage(host);
    const ring = await page.evaluate(async () => {
      addTask(makeGenerationTask({ taskId: 'fl', batch: 1, presetTitle: '闪一下', captureSnapshot: { docId: 1, docName: 'fl.psd' } }));
      const card = taskCardEl(taskById('fl').id);
      const deadline = performance.now() + 5000;
      let flash = null;
      while (!flash && performance.now() < deadline) {
        flash = document.getAnimations().find((a) => a.animationName === 'k4-task-flash' && a.effect.target === card);
        if (!flash) await new Promise((r) => requestAnimationFrame(r));
      }
      if (!flash) return null;
      flash.pause();
      const duration = flash.effect.getComputedTiming().duration;
      // The ring's alpha at a moment: the shadow colour's own alpha times the layer's opacity.
      const at = (share) => {
        flash.currentTime = share * duration;
        const cs = getComputedStyle(card, '::after');
        const alpha = /rgba?\([^)]*?,\s*([\d.]+)\)/.exec(cs.boxShadow);
        return { shadow: cs.boxShadow, light: Math.round((alpha ? Number(alpha[1]) : 1) * Number(cs.opacity) * 100) / 100 };
      };
      return [0, 0.35, 1].map(at);
    });
    assert.ok(ring, 'no flash ran on the arriving card');
    assert.deepEqual(ring.map((r) => r.light), [0, 0.55, 0], JSON.stringify(ring));
    assert.equal(new Set(ring.map((r) => r.shadow)).size, 1, 'the ring\'s shadow changed during the flash: each frame painted the card again');
    await page.context().close();
  } finally {
    await host.stop();
  }
});

// A card wholly under the pile's visible ones is seen by nobody: an image arriving there moves
// nothing inside it, while the same arrival on the front card runs its light; the card shows
// the arrival's end state once the pile brings it up.
test('an image arriving on a card buried under the visible pile draws no motion; on the front card it does; brought up, the buried card shows its state', { skip }, async () => {
  const host = await k4.startHost();
  try {
    const page = await mainPage(host);
    const ids = await page.evaluate(() => {
      for (let i = 0; i < 7; i++) {
        addTask(makeGenerationTask({ taskId: 'bu' + i, batch: 2, presetTitle: '压着 ' + i, captureSnapshot: { docId: 1, docName: 'bu.psd' } }));
        updateGenerationTask('bu' + i, { status: 'running', pct: 10, sub: '第 1 张', shots: [{ done: false }, { done: false }] });
      }
      setTasks();
      return Array.from({ length: 7 }, (_, i) => taskById('bu' + i).id);
    });
    const state = () => page.evaluate((all) => all.map((tid) => {
      const card = document.querySelector('#tasks .task[data-task="' + tid + '"]');
      const running = card.getAnimations({ subtree: true }).filter((a) => a.playState === 'running' && a.effect.target !== card)
        .map((a) => (a.animationName || 'transition ' + a.transitionProperty) + ' on ' + a.effect.target.className + (a.effect.pseudoElement || ''));
      return { tid, hidden: card.classList.contains('stack-hidden'), shadow: card.style.boxShadow, z: Number(card.style.zIndex), running };
    }), ids);
    await page.waitForFunction(() => [...document.querySelectorAll('#tasks .task')].every((c) => !c.classList.contains('entering') && !c.classList.contains('flash')), null, { timeout: patience() });
    const before = await state();
    const buried = before.filter((c) => c.hidden);
    // The pile shows at most four; the rest lie under the last of them.
    assert.ok(buried.length >= 3, 'no card lies under the visible pile: ' + JSON.stringify(before));
    assert.deepEqual(buried.map((c) => c.shadow), buried.map(() => 'none'), 'a card marked buried still casts its shadow, so it is on show');
    const front = before.reduce((a, b) => (b.z > a.z ? b : a));
    assert.equal(front.hidden, false);
    const low = buried[0].tid;
    const arrive = (tid) => page.evaluate(async ({ tid, ids, png }) => {
      const a = await IMG.putFromBase64(png, 'image/png');
      updateGenerationTask('bu' + ids.indexOf(tid), { pct: 50, shots: [{ done: true, imgId: a, restoreState: 'done' }, { done: false }] });
    }, { tid, ids, png: PNG_B64 });
    await arrive(low);
    await arrive(front.tid);
    const after = await state();
    const of = (tid) => after.find((c) => c.tid === tid).running;
    assert.deepEqual(of(low), [], 'the buried card drew its arrival under the pile');
    assert.ok(of(front.tid).some((r) => r.startsWith('k4-task-sweep on t-seg ok')), 'the front card\'s arrival ran no light: ' + JSON.stringify(of(front.tid)));
    // Brought to the front, the buried card is a card like any other, its bar where it got to.
    const up = await page.evaluate((tid) => {
      tcur = taskCardEls().filter((n) => !n.classList.contains('leaving')).findIndex((n) => n.dataset.task === tid);
      setTasks();
      const card = document.querySelector('#tasks .task[data-task="' + tid + '"]');
      const seg = card.querySelector('.t-seg.ok');
      return { hidden: card.classList.contains('stack-hidden'), seg: seg ? seg.getBoundingClientRect().width : 0, bar: card.querySelector('.t-bar').getBoundingClientRect().width };
    }, low);
    assert.equal(up.hidden, false, 'the card brought up still draws no motion');
    assert.ok(Math.abs(up.seg - up.bar / 2) < 2, 'the card brought up does not show its first image done: ' + JSON.stringify(up));
    await page.context().close();
  } finally {
    await host.stop();
  }
});

// The plug-in's whole-canvas JPEG comes from the program's own plug-in over document 42; the
// older plug-in without the action is the double.
test('the plug-in\'s whole-canvas JPEG is written once; a plug-in without the action leaves one log line and the run saved', { skip }, async () => {
  const host = await k4.startHost({ link: true });
  const doubles = [];
  try {
    const page = await mainPage(host);
    const double = k4.uxpPlugin({ docs: [{ id: 42, name: 'with-thumb.psd', width: 64, height: 48 }], deadline: 8 });
    doubles.push(double);
    await until('插件连上', () => page.evaluate(() => linkRuntime.connected));
    const runJob = (taskId, docId) => page.evaluate(async ({ taskId, docId, png }) => {
      addTask(makeGenerationTask({ taskId, batch: 2, presetTitle: taskId, captureSnapshot: { docId, docName: taskId + '.psd' } }));
      const a = await IMG.putFromBase64(png, 'image/png');
      const b = await IMG.putFromBase64(png, 'image/png');
      updateGenerationTask(taskId, { status: 'running', shots: [{ done: true, imgId: a, restoreState: 'done' }, { done: false }] });
      updateGenerationTask(taskId, { status: 'done', shots: [{ done: true, imgId: a, restoreState: 'done' }, { done: true, imgId: b, restoreState: 'done' }] });
    }, { taskId, docId, png: PNG_B64 });
    await runJob('with-thumb', 42);
    const run = await until('整画布小图写进缓存', async () => {
      const r = (await listed(host)).find((x) => x.meta && x.meta.taskId === 'with-thumb' && x.meta.status === 'done');
      if (!r) return null;
      const bytes = await readRunFile(page, r, 'canvas_thumb.jpg');
      return bytes.length ? { ...r, bytes } : null;
    });
    assert.equal(run.meta.status, 'done');
    const thumbResults = () => double.events.filter((e) => e.ev === 'result' && e.action === 'ps.doc.canvasThumb');
    await page.waitForTimeout(1500);
    assert.equal(thumbResults().length, 1, 'Photoshop is asked once, whatever the number of saves');
    assert.deepEqual(run.bytes.slice(0, 3), [0xff, 0xd8, 0xff], 'the file is the plug-in\'s JPEG');
    // The plug-in's panel closes at its deadline and its poll ends with it; a killed one would
    // leave a long poll behind that swallows the next command.
    assert.equal(await double.exited, 0);
    // A plug-in that leaves without a word is known gone only by its silence: the page's silent
    // limit after its last poll, seen at the next liveness check, and that check's own answer.
    const gone = await page.evaluate(() => BRIDGE_SILENT_MS + BRIDGE_CHECK_MS);
    await until('插件断开', async () => !(await page.evaluate(() => linkRuntime.connected)), gone + 1000);

    const old = k4.plugin({ maxCommands: 6, deadline: 12, wait: 1000, lack: ['ps.doc.canvasThumb'] });
    doubles.push(old);
    await until('旧插件替身连上', () => page.evaluate(() => linkRuntime.connected));
    await runJob('old-plugin', 43);
    await until('旧插件回了不认识', () => old.events.some((e) => e.ev === 'result' && e.action === 'ps.doc.canvasThumb'));
    const saved = await until('任务照常存下', async () => {
      const r = (await listed(host)).find((x) => x.meta && x.meta.taskId === 'old-plugin' && x.meta.status === 'done');
      return r || null;
    });
    // The page logs the refusal once the plug-in's answer has reached it, which on a loaded
    // machine can be after the job is saved.
    await page.waitForFunction(() => linkRuntime.logs.some((l) => l.message.startsWith('[记录] 整画布小图')), null, { timeout: patience() }).catch(() => {});
    const lines = await page.evaluate(() => linkRuntime.logs.map((l) => l.message).filter((m) => m.startsWith('[记录] 整画布小图')));
    assert.deepEqual(lines, ['[记录] 整画布小图不可用，已退回选区缩略图：插件不认识这个操作：ps.doc.canvasThumb']);
    assert.equal((await readRunFile(page, saved, 'canvas_thumb.jpg')).length, 0, 'no whole-canvas thumbnail without the action');
    assert.equal(await page.evaluate(() => taskById('old-plugin').status), 'done', 'the job is not affected');
    await page.context().close();
  } finally {
    for (const d of doubles) await d.stop();
    await host.stop();
  }
});

test('a built-in sound plays from the embedded assets at the set volume', { skip }, async () => {
  const host = await k4.startHost();
  try {
    const page = await mainPage(host);
    const served = page.waitForResponse((r) => r.url().includes('/assets/sfx-k3/'), { timeout: patience() });
    const r = await page.evaluate(async () => {
      const made = [];
      const Orig = window.Audio;
      window.Audio = function (src) { const a = new Orig(src); made.push(a); return a; };
      const warns = [];
      const slot = K4ReturnAppearance.playForResult({ total: 2, ok: 2 }, { soundEnabled: true, soundVolume: '40' }, { warn: (t) => warns.push(t) });
      const a = made[0];
      const outcome = await new Promise((res) => {
        a.addEventListener('playing', () => res('playing'));
        a.addEventListener('error', () => res('error ' + (a.error && a.error.code)));
        setTimeout(() => res('timeout'), 5000);
      });
      return { slot, outcome, volume: a.volume, src: decodeURIComponent(new URL(a.src).pathname), warns, duration: a.duration };
    });
    const response = await served;
    assert.deepEqual([r.slot, r.outcome, r.volume, r.src, r.warns], ['success', 'playing', 0.4, '/assets/sfx-k3/青禾唐笑.mp3', []]);
    assert.ok(r.duration > 0.3 && r.duration < 3, 'a short clip: ' + r.duration);
    assert.ok(response.status() === 200 || response.status() === 206, 'served from the embedded assets: ' + response.status());
    assert.equal(response.headers()['content-type'], 'audio/mpeg');
    // Every built-in sound is there and decodes.
    const all = await page.evaluate(async () => Promise.all(K4ReturnAppearance.builtinSounds().map((n) => new Promise((res) => {
      const a = new Audio(K4ReturnAppearance.audioUrl(n));
      a.addEventListener('loadedmetadata', () => res([n, a.duration > 0.2]));
      a.addEventListener('error', () => res([n, false]));
    }))));
    assert.deepEqual(all.filter(([, ok]) => !ok), []);
    await page.context().close();
  } finally {
    await host.stop();
  }
});
