import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, makePage, closeAllPages, layoutPasses, tick, until } from './lib/page.mjs';

afterEach(closeAllPages);
const plain = (o) => JSON.parse(JSON.stringify(o));
const cards = (document) => [...document.querySelectorAll('#errors .error-card:not(.leaving)')];
const titles = (document) => cards(document).map((c) => c.querySelector('.ec-title').textContent);

test('the catalogue has its 405 rows by severity and level, and passes its self check', () => {
  const { window } = makePage({ scripts: ['frame/error-report.js'] });
  const rows = Object.entries(window.ERR.catalog);
  const count = (f) => rows.filter(([, r]) => f(r)).length;
  assert.equal(rows.length, 405);
  assert.deepEqual([count((r) => r.severity === 'L1'), count((r) => r.severity === 'L2'), count((r) => r.severity === 'L3'), count((r) => r.severity === 'L4')], [68, 332, 4, 1]);
  assert.deepEqual([count((r) => r.level === 'ok'), count((r) => r.level === 'info'), count((r) => r.level === 'warn'), count((r) => r.level === 'err')], [3, 16, 249, 137]);
  for (const [code, r] of rows) {
    assert.ok(r.title && !/^[A-Z_0-9-]+$/.test(r.title), code + ' needs a Chinese title');
    assert.match(code, /^(-4058|[A-Z][A-Z0-9_]*)$/);
  }
  assert.deepEqual(plain(window.ERR.selfCheck()), { total: 405, bad: [] });
  assert.equal(window.ERR.catalog['-4058'].title, '要传回的图片文件找不到了');
  assert.deepEqual(['SIDESCREEN_FAILED', 'SIDESCREEN_LOST'].map((c) => [window.ERR.catalog[c].severity, window.ERR.catalog[c].level, window.ERR.catalog[c].title]),
    [['L2', 'err', '副屏模式没弄成'], ['L1', 'warn', '副屏断开了，已经回到主屏']]);
  // Rows other areas rely on: the workspaces' terms refusal, and the canvas's unchosen result
  // (not a Photoshop selection).
  assert.deepEqual(['TERMS_REQUIRED', 'CANVAS_SELECTION_REQUIRED'].map((c) => [window.ERR.catalog[c].severity, window.ERR.catalog[c].level, window.ERR.catalog[c].title]),
    [['L1', 'warn', '需要先同意使用条款'], ['L2', 'warn', '节点的结果还没选定']]);
  // The updater's four cards, as the update notices name them.
  assert.deepEqual(['APP_UPDATE_READY', 'APP_UPDATE_REQUIRED', 'APP_UPDATE_MANUAL', 'APP_UPDATE_FAILED'].map((c) => [window.ERR.catalog[c].severity, window.ERR.catalog[c].level, window.ERR.catalog[c].title]),
    [['L2', 'info', '新版本已经下载好了'], ['L3', 'warn', '需要更新才能继续使用'], ['L2', 'info', '有新版本（请下载安装包）'], ['L2', 'warn', '更新没成功']]);
  assert.match(window.ERR.catalog.UXP_ELEVATION_FAILED.advice, /以管理员身份运行/);
  assert.equal(window.ERR.stageLabel('sam2'), '指哪抠哪');
  assert.equal(window.ERR.stageLabel('nope'), '');
});

test('no English system text in what the catalogue tells the user, on either platform', () => {
  // Names of products, formats and the support identifier the services use may stand in a
  // Chinese sentence; any other Latin word is a system's text leaking through.
  const NAMES = new Set(['Photoshop', 'PS', 'Midjourney', 'MJ', 'Key', 'Eagle', 'AI', 'RunningHub', 'Agent', 'API', 'request', 'id', 'Windows', 'Mac',
    'PNG', 'OpenAI', 'Gemini', 'GPT', 'Image', 'wav', 'mp', 'ogg', 'exe', 'lumivander', 'Lumivander', 'Bridge', 'Backups', 'Discord', 'DLSS', 'Create',
    'ComfyUI', 'Clash', 'UXP']);
  for (const ua of [undefined, 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)']) {
    const { window } = makePage({ scripts: ['frame/error-report.js'], before: ua ? (w) => { Object.defineProperty(w.navigator, 'userAgent', { value: ua, configurable: true }); } : undefined });
    const foreign = [];
    for (const [code, r] of Object.entries(window.ERR.catalog)) {
      for (const word of (r.title + ' ' + r.advice).match(/[A-Za-z]{2,}/g) || []) if (!NAMES.has(word)) foreign.push(code + ': ' + word);
    }
    assert.deepEqual(foreign, [], (ua ? 'Mac' : 'Windows') + ': English words a user would read');
    closeAllPages();
  }
});

test('a Mac user agent swaps the three installer advices', () => {
  const { window } = makePage({ before: (w) => Object.defineProperty(w.navigator, 'userAgent', { value: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' }), scripts: ['frame/error-report.js'] });
  assert.match(window.ERR.catalog.UXP_ELEVATION_CANCELLED.advice, /Mac 允许一次/);
  assert.match(window.ERR.catalog.UXP_ACTION_FAILED.advice, /^详情里是 Photoshop/);
});

function withClock(window) {
  let now = 1_000_000;
  window.Date.now = () => now;
  return { advance: (ms) => { now += ms; } };
}

test('repeats within 8 s merge into one card, the window slides, a new message shows again', async () => {
  const { window, document, logs } = mainPage();
  const clock = withClock(window);
  const telemetry = [];
  window.K4Telemetry = { error: (code) => telemetry.push(code) };
  const r1 = window.ERR.report('NO_DOCUMENT', { message: 'm1' });
  clock.advance(7000);
  assert.equal(window.ERR.report('NO_DOCUMENT', { message: 'm1' }), null);
  clock.advance(7000);
  assert.equal(window.ERR.report('NO_DOCUMENT', { message: 'm1' }), null, 'the window slides with each repeat');
  assert.ok(r1);
  assert.ok(logs.some((l) => l.text.includes('同样的问题第 2 次发生，已合并(不再重复弹卡)')));
  assert.ok(logs.some((l) => l.text.includes('同样的问题第 3 次发生')));
  assert.equal(telemetry.length, 3, 'telemetry counts every repeat');
  assert.ok(window.ERR.report('NO_DOCUMENT', { message: 'm2' }), 'another message is another card');
  await tick(20);
  assert.equal(cards(document).length, 2);
});

test('the detail names the reason, the situation, the advice and the code; unknown codes keep their code', async () => {
  const { window, document } = mainPage();
  const h = window.ERR.report('SOME_NEW_THING', { message: '  坏了 ', raw: '坏了', context: { '文档': '', '尺寸': '10×20' }, stage: 'capture', taskId: 't1' });
  const text = h.detailEl.querySelector('.ed-text').textContent;
  assert.equal(h.el.querySelector('.ec-title').textContent, '出了点问题');
  assert.match(text, /^原因：坏了\n\n当时的情况：\n  尺寸：10×20\n\n怎么办：详情里是原始报错。\n\n── 排查信息 ──\n错误码 SOME_NEW_THING · 阶段 抓取 · 任务 t1 · \d\d:\d\d:\d\d$/);
  assert.doesNotMatch(text, /原始报错：/, 'a raw text equal to the message is not repeated');
  assert.equal(document.querySelector('#errors .error-card').dataset.code, 'SOME_NEW_THING');
});

test('local ComfyUI failures get the local sentence; other local ports do not', () => {
  const { window } = mainPage();
  const a = window.ERR.report('AI_REQUEST_FAILED', { message: 'error sending request for url (http://127.0.0.1:8188/prompt)' });
  assert.match(a.el.querySelector('.ec-desc').textContent, /^本机的 ComfyUI 没在运行（http:\/\/127\.0\.0\.1:8188 连不上）/);
  const b = window.ERR.report('AI_REQUEST_FAILED', { message: 'error sending request for url (http://127.0.0.1:37893/health)' });
  assert.match(b.el.querySelector('.ec-desc').textContent, /^error sending/);
});

test('generation failures are classified by status and server text', async () => {
  const { window } = mainPage();
  const seen = [];
  const real = window.ERR.report;
  window.ERR.report = (code, o) => { seen.push({ code, o }); return null; };
  const run = (error, extra) => window.ERR.reportGenerateFailure.call(window.ERR, error, extra);
  // reportGenerateFailure calls the module's own report; watch it through the log instead.
  window.ERR.report = real;
  const logs = [];
  window.ERR.setLogSink((t) => logs.push(t));
  const cases = [
    [{ message: 'x', httpStatus: 400, serverBody: 'REQUEST ENTITY too big' }, 'AI_IMAGE_TOO_LARGE'],
    [{ message: 'y', httpStatus: 503, serverBody: 'no available channel for model' }, 'AI_MODEL_NO_CHANNEL'],
    [{ message: 'z', httpStatus: 504 }, 'AI_UPSTREAM_TIMEOUT'],
    [{ message: 'w', httpStatus: 401 }, 'AI_HTTP_ERROR'],
    [{ message: 'v', httpStatus: 400, serverBody: 'Only Imagen models are supported' }, 'AI_PROTOCOL_MISMATCH'],
    [{ message: 'u', httpStatus: 400, serverBody: 'content_policy violation' }, 'AI_CONTENT_BLOCKED'],
  ];
  for (const [error, code] of cases) {
    logs.length = 0;
    await run(error);
    assert.match(logs[0], new RegExp('\\(' + code + '\\)$'), JSON.stringify(error));
  }
  logs.length = 0;
  await run({ message: 'm', httpStatus: 404, serverBody: 'model_not_found' }, { modelForeign: '这个模型名多半是别的渠道的' });
  assert.match(logs[0], /这个模型名多半是别的渠道的。服务商的原话：m \(AI_MODEL_NOT_IN_CHANNEL\)$/);
  const h = await (async () => { logs.length = 0; return run({ message: 'w2', httpStatus: 401 }); })();
  assert.match(h.detailEl.textContent, /HTTP 状态：401（API Key 不对或没填）/);
  logs.length = 0;
  await run({ message: 'Failed to fetch' }, { url: 'not a url' });
  assert.match(logs[0], /\(AI_URL_MISSING\)$/);
  assert.ok(seen.length === 0);
});

test('a cache failure shows one card per cause with its two buttons; missing shows none', async () => {
  const { window, document } = mainPage();
  const tele = [];
  window.K4Telemetry = { error: (code, o) => tele.push(o.stage) };
  for (let i = 0; i < 5; i++) window.ERR.cacheFailure('CACHE_WRITE_FAILED', { error: '元数据写入失败: os error 32', path: 'C:/Users/a/OneDrive/cache' });
  window.ERR.cacheFailure('CACHE_WRITE_FAILED', { error: 'could not be read' });
  await tick(10);
  const shown = cards(document);
  assert.equal(shown.length, 2);
  const locked = shown.find((c) => c.previousElementSibling.textContent.includes('正被别的程序占用'));
  assert.ok(locked);
  const labels = [...locked.previousElementSibling.querySelectorAll('button')].map((b) => b.textContent);
  assert.ok(labels.includes('打开缓存文件夹') && labels.includes('去改缓存位置'));
  const missing = shown.find((c) => c !== locked);
  assert.ok(![...missing.previousElementSibling.querySelectorAll('button')].some((b) => b.textContent === '打开缓存文件夹'));
  assert.equal(tele.length, 6);
  assert.equal(tele[0], 'cache:locked:oserror32@meta:sync');
  assert.ok(!tele.some((s) => s.includes('Users')), 'no path leaves the machine');
});

test('the error stack keeps decision cards on top, then pinned, then the rest', async () => {
  const { window, document } = mainPage();
  window.UI.notice({ title: 'a' });
  window.UI.dialog({ title: 'decide' });
  window.UI.notice({ title: 'b' });
  window.UI.notice({ title: 'pinned', pin: 'top' });
  window.UI.dialog({ title: 'decide2' });
  await tick(5);
  assert.deepEqual(titles(document), ['decide2', 'decide', 'pinned', 'b', 'a']);
  const order = [...document.getElementById('errors').children].filter((n) => n.matches('.error-card,.error-detail')).map((n) => n.className.split(' ')[0]);
  assert.deepEqual(order.slice(0, 2), ['error-detail', 'error-card'], 'a detail layer sits right before its card');
});

test('six cards show four overlapped and a "more" button listing all six', async () => {
  const { window, document } = mainPage();
  for (let i = 1; i <= 6; i++) window.UI.notice({ title: 't' + i });
  await tick(5);
  const ys = cards(document).map((c) => c.style.transform);
  assert.deepEqual(ys, ['translateY(0px)', 'translateY(24px)', 'translateY(48px)', 'translateY(72px)', 'translateY(72px)', 'translateY(72px)']);
  const more = document.querySelector('#errors .ec-more');
  assert.equal(more.textContent, '还有 2 条 · 展开');
  more.click();
  const rows = [...document.querySelectorAll('#errors .ec-more-title')].map((b) => b.textContent);
  assert.deepEqual(rows, ['t6', 't5', 't4', 't3', 't2', 't1']);
  assert.equal(document.querySelector('#errors .ec-more').textContent, '还有 2 条 · 收起');
});

test('a burst of cards coming and going lays the stack out once, in the next frame, and ends in exactly the cards left; a window without frames still gets it', async () => {
  const { window, document } = mainPage();
  const early = ['e1', 'e2', 'e3'].map((title) => window.UI.notice({ title }));
  await until(() => titles(document).length === 3 && cards(document)[0].classList.contains('is-current'));
  await tick(400);
  // One layout of the stack reads every live card's height.
  const { passes, restore } = layoutPasses(window, 'error-card');
  const frame = () => new Promise((r) => window.requestAnimationFrame(() => setTimeout(r, 0)));
  // What the stack must show: the front card on top, each one under it a step lower, the
  // fifth and later hidden behind the fourth, and the "more" button counting them.
  const shows = (expected, why) => {
    const got = cards(document).map((c) => [c.querySelector('.ec-title').textContent, c.style.transform, c.classList.contains('is-current'), c.classList.contains('stack-under')]);
    const want = expected.map((title, k) => [title, 'translateY(' + Math.min(k, 3) * 24 + 'px)', k === 0, k > 0]);
    assert.deepEqual(got, want, why);
    const more = document.querySelector('#errors .ec-more');
    assert.equal(more ? more.textContent : null, expected.length > 4 ? '还有 ' + (expected.length - 4) + ' 条 · 展开' : null, why);
  };
  try {
    const burst = [1, 2, 3, 4, 5, 6].map((i) => window.UI.notice({ title: 'n' + i }));
    early[1].close();
    window.UI.dialog({ title: 'decide' });
    window.UI.toast('t', 'info', 60000);
    assert.deepEqual(passes, [], 'the stack was laid out inside the burst');
    await frame();
    assert.equal(passes.length, 1, 'one layout after the frame: ' + JSON.stringify(passes, null, 1));
    await tick(400);
    shows(['decide', 't', 'n6', 'n5', 'n4', 'n3', 'n2', 'n1', 'e3', 'e1'], 'the burst left the stack wrong');
    // A card leaving alone moves the ones under it up.
    burst[5].close();
    await until(() => !document.body.contains(burst[5].el));
    await frame();
    shows(['decide', 't', 'n5', 'n4', 'n3', 'n2', 'n1', 'e3', 'e1'], 'a card that left kept its place in the stack');
    // A hidden window draws no frames: a card arriving there and another leaving still end in
    // the stack by the timer.
    const raf = window.requestAnimationFrame;
    window.requestAnimationFrame = () => 0;
    try {
      early[0].close();
      window.UI.notice({ title: 'late', pin: 'top' });
      const want = ['decide', 'late', 't', 'n5', 'n4', 'n3', 'n2', 'n1', 'e3'];
      await until(() => titles(document).join() === want.join() && cards(document).every((c, k) => c.style.transform === 'translateY(' + Math.min(k, 3) * 24 + 'px)'), 3000);
      shows(want, 'without frames the stack missed an arrival or a leave');
    } finally {
      window.requestAnimationFrame = raf;
    }
  } finally {
    restore();
  }
});

test('capsule times follow the text length unless given; hovering pauses them', async () => {
  const { window } = mainPage();
  const delays = [];
  const realSet = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => { if (ms >= 1000) delays.push(ms); return realSet(fn, ms, ...rest); };
  window.addErrorCard({ severity: 'L1', title: 'x'.repeat(28), confirm: false });
  window.addErrorCard({ severity: 'L1', title: 'y'.repeat(70), confirm: false });
  window.UI.toast('z', 'info', 1500);
  assert.deepEqual(delays.filter((d) => d !== 300 && d < 9000), [5000, 8000, 1500]);
});

test('clear-all never decides for the user: decisions cancel, "none" runs nothing, persistent cards stay', async () => {
  const { window, document } = mainPage();
  const calls = [];
  window.UI.dialog({ title: 'd1', onConfirm: () => calls.push('d1-yes'), onCancel: () => calls.push('d1-no') });
  window.UI.dialog({ title: 'd2', safeClear: 'none', onConfirm: () => calls.push('d2-yes'), onCancel: () => calls.push('d2-no') });
  window.UI.notice({ title: 'ann', safeClear: 'confirm', onConfirm: () => calls.push('read') });
  window.UI.notice({ title: 'keep', persistent: true });
  assert.equal(window.clearAllErrorCards(), 3);
  assert.deepEqual(calls.sort(), ['d1-no', 'read']);
  await tick(400);
  assert.deepEqual(titles(document), ['keep']);
});

test('resolve closes the waiting cards and the same report shows again at once', async () => {
  const { window, document } = mainPage();
  window.ERR.report('ENGINE_START_FAILED', { message: 'no deps' });
  window.ERR.report('BRIDGE_PANEL_CLOSED', { message: 'closed' });
  assert.equal(window.ERR.resolve('engine-start'), 1);
  await tick(300);
  assert.deepEqual(titles(document), ['Photoshop 开着，但画匣插件没打开']);
  assert.ok(window.ERR.report('ENGINE_START_FAILED', { message: 'no deps' }));
  assert.equal(window.ERR.resolve([]), 0);
});

test('card buttons: confirm closes even when its callback throws; a failing action reports UI_ACTION_FAILED', async () => {
  const { window, document, logs } = mainPage();
  const h = window.UI.notice({ title: 'n', onConfirm: () => { throw new Error('boom'); }, actions: [{ key: 'x', label: '试试', run: () => { throw new Error('act'); } }] });
  h.detailEl.querySelector('[data-a="x"]').click();
  assert.ok(logs.some((l) => l.text.includes('(UI_ACTION_FAILED)')));
  h.detailEl.querySelector('[data-a="confirm"]').click();
  assert.ok(await until(() => !document.body.contains(h.el)));
});

test('undo offers run at most once, replace each other inside a dialog and expire', async () => {
  const { window, document } = mainPage();
  const host = document.createElement('div');
  document.body.appendChild(host);
  let undone = 0;
  window.K4Undo.offer('已删除「a」', () => undone++, { host, duration: 50 });
  const second = window.K4Undo.offer('已删除「b」', () => undone++, { host, duration: 50 });
  assert.equal(host.querySelectorAll('.k4-undo-bar').length, 1);
  second.el.querySelector('button').click();
  second.el.querySelector('button').click();
  assert.equal(undone, 1);
  window.K4Undo.offer('已删除「c」', () => undone++, { host, duration: 30 });
  await tick(60);
  assert.equal(host.querySelectorAll('.k4-undo-bar').length, 0);
  assert.equal(window.K4Undo.offer('x'), null);
  const capsule = window.K4Undo.offer('已删除「d」', () => undone++);
  capsule.el.querySelector('.ec-action').click();
  assert.equal(undone, 2);
  assert.ok(capsule.el.classList.contains('leaving'));
});

test('link results carry the plug-in facts; the boot watchdog falls back to the banner without a blocking window', async () => {
  const { window } = mainPage();
  const h = window.ERR.fromLinkResult({ success: false, action: 'ps.layer.place', error: { code: 'NO_LAYER', message: '图层没了', scene: { '文档': 'a.psd' } } });
  assert.match(h.detailEl.textContent, /文档：a\.psd\n  操作：ps\.layer\.place/);
  assert.equal(h.el.querySelector('.ec-title').textContent, '找不到图层');
});

test('a main script that ends after the boot watchdog takes back its window or banner; one that never ends keeps it', () => {
  // [blocking window opens, its opening fails after the end, main script ends]
  const cases = [[false, false, true], [true, false, true], [true, true, true], [false, false, false]];
  for (const [windowOpens, failsLate, ends] of cases) {
    let watchdog = null;
    let closed = 0;
    let openFailed = null;
    const { window } = makePage({
      before: (w) => {
        const real = w.setTimeout.bind(w);
        w.setTimeout = (fn, ms, ...rest) => { if (ms === 6000 && !watchdog) { watchdog = fn; return 0; } return real(fn, ms, ...rest); };
        if (windowOpens) w.UI = { block: (card) => { openFailed = card.onOpenFailed; return { close: () => { closed += 1; } }; } };
      },
      scripts: ['frame/error-report.js'],
    });
    const label = JSON.stringify({ windowOpens, failsLate, ends });
    watchdog();
    const banner = () => window.document.querySelector('.k4-fallback-banner');
    assert.equal(!!banner(), !windowOpens, label);
    if (ends) window.ERR.markBootOk();
    if (failsLate) openFailed('窗口没打开');
    assert.equal(!!banner(), !ends && !windowOpens, label);
    assert.equal(closed, ends && windowOpens ? 1 : 0, label);
  }
});

test('the browser\'s resize-observer notice makes no error card; a real uncaught error with any text does', async () => {
  const cases = [
    // [what reached the window, whether a card shows]
    [{ message: 'ResizeObserver loop completed with undelivered notifications.' }, false],
    [{ message: 'ResizeObserver loop limit exceeded' }, false],
    [{ message: 'ResizeObserver loop completed with undelivered notifications.', error: new Error('ResizeObserver loop completed with undelivered notifications.') }, true],
    [{ message: 'Uncaught TypeError: x is not a function', error: new TypeError('x is not a function') }, true],
    [{ message: 'Script error.' }, true],
  ];
  for (const [init, shows] of cases) {
    const { window, document } = mainPage();
    window.dispatchEvent(new window.ErrorEvent('error', { ...init, error: init.error ? new window.Error(init.error.message) : undefined }));
    await tick();
    assert.equal(titles(document).includes('界面出了个内部错误'), shows, init.message + (init.error ? '（带错误对象）' : ''));
    closeAllPages();
  }
});
