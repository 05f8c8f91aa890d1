// The generation card face's pure parts on the real main page: the prompt sanitiser applied
// to the copy that is sent, and the price and quota block beside the model, from the supplier
// catalogue, the AJI price table, the relay's model list and the checked balance as stored.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, tick } from './lib/page.mjs';
import { taskPage } from './lib/task-page.mjs';

afterEach(closeAllPages);

test('the prompt sanitiser: one value per fill-in name, modules pulled to 0 removed, metadata ignored', () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime;' });
  const rows = [
    ['plain', 'plain'],
    ['A【填空:色=红】B【填空:色=蓝】C【填空:色】', 'A红B红C红'],
    ['【填空:空】x【填空:空=后来】', 'x'],
    ['keep\n// MODULE_START:glow\n@param:strength": 0.5\n// MODULE_END:glow\nend', 'keep\n// MODULE_START:glow\n@param:strength": 0.5\n// MODULE_END:glow\nend'],
    ['a// MODULE_START:glow @param:strength" : 0 x // MODULE_END:glow|b', 'a|b'],
    ['a// MODULE_START:g @param:strength_range": 0 @param:s": 3 // MODULE_END:g|', 'a// MODULE_START:g @param:strength_range": 0 @param:s": 3 // MODULE_END:g|'],
    ['// MODULE_START:m1 @param:a": 0 // MODULE_END:m1 mid // MODULE_START:m2 @param:b": 2 // MODULE_END:m2', ' mid // MODULE_START:m2 @param:b": 2 // MODULE_END:m2'],
  ];
  for (const [raw, want] of rows) assert.equal(p.run(`sanitizePrompt(${JSON.stringify(raw)})`), want, raw);
  // The payload carries the sanitised copy; the runtime keeps what was typed.
  const sent = p.run("aiPayload({ prompt: '【填空:猫=橘猫】在睡觉', provider: 'other', baseUrl: 'u' }).prompt");
  assert.equal(sent, '橘猫在睡觉');
});

test('the price and quota block: catalogue and table prices for the relays, balances in money and points, unknown never estimated', () => {
  const rows = [
    // [slot, model, size, batch, supplier catalogue, relay model list, stored balance, expected lines, state]
    ['momo', 'flux', '2K', 2, null, [], null, ['单价未知 · 以墨墨账单为准'], 'unknown'],
    ['momo', 'gem', '2K', 3, { id: 'gem', sizes: ['1K', '2K'], prices: { '2K': 0.5 } }, [], { unit: 'usd', amount: 4 }, ['¥0.50/张 · 本次 ¥1.50', '余额够 8 张'], 'known'],
    ['aji', 'AJbanana3', '4K', 1, { id: 'AJbanana3', sizes: ['1K', '2K', '4K'], prices: { '4K': 12 } }, [], null, ['¥12.0/张 · 本次 ¥12.0', '余额未查 · 设置里点「检查连接」'], 'known'],
    ['other', 'm', '2K', 1, null, [{ id: 'm', priceUSD: 0.25 }], null, ['自定连接 · 不折算'], 'none'],
    ['grs', 'm', '2K', 1, null, [{ id: 'm', priceUSD: 0.25 }], { unit: 'pts', amount: 1234 }, ['余额 1,234 积分 · 不折算张数'], 'known'],
  ];
  for (const [slot, model, size, batch, cat, list, bal, want, state] of rows) {
    const p = taskPage({
      tail: 'window.__rt = aiRuntime;',
      before: (w) => {
        w.localStorage.setItem('k4.providerModels.v1', JSON.stringify({ [slot]: { models: list, at: new Date(0).toISOString() } }));
        if (bal) w.localStorage.setItem('k4.providerBalance.v1', JSON.stringify({ [slot]: bal }));
        // The supplier catalogue as its refresh stores it.
        if (cat) w.localStorage.setItem('k4.supplierModels.v1', JSON.stringify({ [slot]: { models: [cat] } }));
      },
    });
    p.run(`settingsRuntime.provider = '${slot}'; settingsRuntime.${slot}Url = 'https://relay.example'; settingsRuntime.grsMode = 'byok'; settingsSyncAiRuntime();`);
    const box = p.window.document.createElement('div');
    box.setAttribute('data-model-quota', '');
    p.window.document.body.appendChild(box);
    p.run(`__rt.model = ${JSON.stringify(model)}; __rt.size = '${size}'; __rt.batch = ${batch}; refreshModelQuota();`);
    const block = box.querySelector('.ai-quota');
    assert.ok(block, slot + ' shows a block');
    assert.deepEqual([...block.querySelectorAll('.ai-quota-line')].map((l) => l.textContent), want, slot + ' ' + model);
    assert.equal(block.dataset.quotaState, state, slot);
    closeAllPages();
  }
});

test('no connection, no block; a model name with markup stays text', () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime;' });
  p.run("settingsRuntime.provider = 'momo'; settingsRuntime.momoUrl = ''; settingsSyncAiRuntime(); __rt.baseUrl = ''; __rt.endpoint = '';");
  assert.equal(p.run('modelQuotaHtml()'), '');
  p.run("settingsRuntime.momoUrl = 'https://relay.example'; settingsSyncAiRuntime(); __rt.model = '<img src=x onerror=alert(1)>';");
  const box = p.window.document.createElement('div');
  box.setAttribute('data-model-quota', '');
  p.window.document.body.appendChild(box);
  p.run('refreshModelQuota()');
  assert.equal(box.querySelector('img'), null);
  assert.ok(box.querySelector('.ai-quota').title.includes('<img src=x onerror=alert(1)>'));
});

test('the card face: a data-setting change is saved at once, a data-ai-field one goes to the temporary cache, the number shown is the number sent', () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime;' });
  const { document } = p.window;
  p.run("settingsRuntime.provider = 'other'; settingsRuntime.otherUrl = 'https://relay.example'; settingsSyncAiRuntime(); syncGenerationCardFields();");
  const face = document.querySelector('[data-card="generation"] [data-generation-fields] .gcf-face');
  assert.ok(face, 'the face is drawn after the boot');
  const fire = (node, type) => node.dispatchEvent(new p.window.Event(type, { bubbles: true }));
  const ret = face.querySelector('input[data-setting="autoReturn"]');
  ret.checked = true;
  fire(ret, 'change');
  assert.equal(p.run('settingsRuntime.autoReturn'), true);
  assert.equal(JSON.parse(p.window.localStorage.getItem(p.run('settingsStorageKey()'))).autoReturn, true, 'saved at once');
  const batch = face.querySelector('input[data-ai-field="batch"]');
  batch.value = '5';
  fire(batch, 'input');
  assert.equal(face.querySelector('[data-gc-batch-num]').textContent, '5');
  const cache = Object.entries(p.window.localStorage).find(([k]) => k.includes('k4.ai.validation.temp.v1'));
  assert.ok(cache && JSON.parse(cache[1]).batch === 5, 'the batch went to the temporary cache');
  assert.equal(p.run("aiPayload(Object.assign({}, __rt)).batch"), 5, 'the number shown is the number sent');
  // A programmatic change of the store shows on the next refresh, without echoing back.
  p.run('__rt.batch = 7; aiRefreshInPlace()');
  assert.deepEqual([batch.value, face.querySelector('[data-gc-batch-num]').textContent], ['7', '7']);
  // The compute row: ordinary generation offers the own connection; the platform service is not open.
  const compute = face.querySelector('[data-gc-compute]');
  assert.deepEqual([...compute.options].map((o) => [o.value, o.disabled]), [['own', false], ['platform', true]]);
  assert.ok(compute.options[1].textContent.endsWith(' · 暂未开放'));
  assert.equal(face.querySelector('[data-gc-account]').textContent, '未登录 · 账号设置');
});

test('a stored platform compute source stays through the card\'s draws, shown as not open, and a run on it stops before any charge', async () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime;' });
  const { document } = p.window;
  // The onboarding guide's answer "platform" as it saves it.
  p.run("settingsRuntime.provider = 'other'; settingsRuntime.otherUrl = 'https://relay.example'; settingsRuntime.imageComputeSource = 'platform'; settingsSave(); settingsSyncAiRuntime();");
  for (let i = 0; i < 3; i++) p.run('syncGenerationCardFields(); syncGenerationCompute(); aiRefreshInPlace();');
  const stored = JSON.parse(p.window.localStorage.getItem(p.run('settingsStorageKey()')));
  assert.equal(p.run('settingsRuntime.imageComputeSource'), 'platform', 'the card changed the chosen compute source');
  assert.equal(stored.imageComputeSource, 'platform', 'the saved compute source was changed behind the user\'s back');
  const compute = document.querySelector('[data-card="generation"] [data-generation-fields] .gcf-face [data-gc-compute]');
  assert.equal(compute.value, 'platform');
  assert.deepEqual([...compute.options].map((o) => [o.value, o.disabled]), [['own', false], ['platform', false]], 'the own route stays one click away');
  assert.ok(compute.options[1].textContent.endsWith(' · 暂未开放'));
  // A run on it stops with the platform's own words, before anything is charged.
  p.run("window.__signedIn = true; aiSignedIn = () => window.__signedIn;");
  const failed = p.run("(() => { try { aiPreparePlatformTask({}, aiPayload(Object.assign({}, __rt, aiWorkflowSnapshot()))); return null; } catch (e) { return [e.code, e.message]; } })()");
  assert.deepEqual(JSON.parse(JSON.stringify(failed)), ['PLATFORM_IMAGE_SERVICE_UNCONFIGURED', '平台 Banana 服务尚未配置。请选择自己的服务 / API Key，或等待管理员开放平台算力；本次未扣费']);
});

test('the big page: four sections with their hooks once each, and the 快捷键 link opens the settings at its section', async () => {
  const p = taskPage({ tail: 'window.__tab = () => settingsCard && settingsCard.currentTab();' });
  const { document } = p.window;
  p.run('generationOpenZone()');
  const page = document.querySelector('#generationZone [data-generation-page]');
  assert.ok(page);
  assert.deepEqual([...page.querySelectorAll('[data-sec-anchor]')].map((s) => [s.id, s.querySelector('.gp-title').textContent]),
    [['gensec-run', '开始生成'], ['gensec-refs', '参考图'], ['gensec-results', '生成结果'], ['gensec-where', '相关设置']]);
  for (const hook of ['data-generation-run', 'data-ai-status', 'data-ai-progress', 'data-ai-progress-text', 'data-ai-source', 'data-ai-target', 'data-reference-map', 'data-generation-ref', 'data-ai-mode', 'data-ai-place', 'data-ai-count', 'data-ai-output-area']) {
    assert.equal(page.querySelectorAll('[' + hook + ']').length, 1, hook);
  }
  assert.equal(page.querySelector('[data-ai-output-area]').textContent, '还没有结果。点「开始生成」后会在这里出现。', 'the refresh filled the page');
  assert.deepEqual([...page.querySelectorAll('[data-gen-goto]')].map((b) => b.textContent), ['抓图与出图', '传回到 PS', '编组与联动', '边缘羽化', '对齐与校色', '完成音效', '快捷键']);
  page.querySelector('[data-gen-goto="shortcuts"]').click();
  const zone = document.getElementById('settingsZone');
  for (let i = 0; i < 100 && !(zone.classList.contains('show') && zone.style.display !== 'none'); i++) await new Promise((r) => setTimeout(r, 10));
  assert.ok(zone.classList.contains('show'), 'the settings card opened');
  assert.equal(p.run("settingsTabIdFromSection('shortcuts')"), p.run('__tab()'), 'at the shortcut section');
});

test('references of the run: a captured selection is added without anti-truncation and the page says how many go along', async () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime; window.__setLink = (fn) => { linkQueue = fn; };' });
  const asked = [];
  // A 2×2 PNG as the plug-in sends its capture.
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==';
  p.window.__asked = asked;
  p.run(`__setLink(async (action, params, meta) => { __asked.push([action, params.antiMode]); meta.after({ imageBase64: ${JSON.stringify(png)}, mime: 'image/png', width: 2, height: 2, docId: 5, docName: 'a.psd', selection: { left: 0, top: 0, width: 2, height: 2 } }); return { success: true }; })`);
  p.run('__rt.antiMode = 2');
  const before = p.run('generationReferencePreview()[0]');
  assert.match(before, /^暂无参考图 · 参考图最多 \d+ 张（加原图共 \d+ 张）$/);
  await p.run('referenceCaptureSelection()');
  assert.deepEqual(JSON.parse(JSON.stringify(asked)), [['ps.selection.capture', 0]], 'captured with anti-truncation off');
  assert.equal(p.run('__rt.status'), '已加入 1 张临时参考图');
  assert.match(p.run('generationReferencePreview()[0]'), /^这次会带 1 张参考图 · 参考图最多/);
  // A failed capture rejects with the link's message and the reference code.
  p.run("__setLink(async (action, params, meta) => { meta.afterError({ success: false, error: { code: 'NO_SELECTION', message: '未检测到选区' } }); return { success: false }; })");
  const err = await p.run('referenceCaptureSelection().then(() => null, (e) => ({ code: e.code, message: e.message }))');
  assert.equal(err.code, 'PRESET_REFERENCE_FAILED');
});

test('the wheel over the batch slider: one notch is one step, small deltas add up, the card does not flip', () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime; window.__cur = () => cur;' });
  const { document } = p.window;
  p.run("settingsRuntime.provider = 'other'; settingsRuntime.otherUrl = 'https://relay.example'; settingsSyncAiRuntime(); __rt.batch = 3; syncGenerationCardFields();");
  const range = document.querySelector('.gcf-face input[type=range][data-ai-field="batch"]');
  const card = p.run('__cur()');
  const wheel = (dy) => range.dispatchEvent(new p.window.WheelEvent('wheel', { deltaY: dy, bubbles: true, cancelable: true }));
  const rows = [[-100, 4], [120, 3], [-30, 3], [-30, 3], [-40, 4], [60, 3]];
  for (const [dy, want] of rows) { wheel(dy); assert.equal(p.run('__rt.batch'), want, 'after ' + dy); }
  assert.equal(range.value, '3', 'the slider shows the number');
  assert.equal(p.run('__cur()'), card, 'the card stayed');
  p.run('__rt.batch = 18'); wheel(-100);
  assert.equal(p.run('__rt.batch'), 18, 'never above the maximum');
});


// ── Against the online service's routes, as the page's own client asks them (answered at the
// relay command): the open-model mode's limits, the account's points, the session. ──
const SVC = 'https://svc.test';
const until = async (what, fn, ms = 5000) => {
  const end = Date.now() + ms;
  for (;;) { const v = fn(); if (v) return v; if (Date.now() > end) throw new Error('等待超时：' + what); await tick(5); }
};
function servicePage(options = {}) {
  const svc = { limits: () => ({ limits: null }), points: () => ({ balances: { common: 0, banana: 0 } }), asked: [] };
  const reply = (status, body) => ({ ok: status >= 200 && status < 300, status, headers: {}, elapsedMs: 1, url: '', body: JSON.stringify(body) });
  const answer = async (fn) => { const r = await fn(); return r instanceof Error ? reply(503, { code: 'SERVICE_BUSY', message: r.message }) : reply(200, r); };
  const p = taskPage({
    before: options.before,
    handlers: {
      http_fetch: async ({ args }) => {
        const u = new URL(String(args.url));
        if (u.origin !== SVC) return reply(404, { code: 'NOT_FOUND', message: 'no route' });
        svc.asked.push(u.pathname);
        if (u.pathname === '/v1/auth/login') return reply(200, { accessToken: 'tok-1', account: { id: 'acc-ana', email: 'ana@x.cn' } });
        if (u.pathname === '/v1/auth/me') return reply(200, { account: { id: 'acc-ana', email: 'ana@x.cn' }, deviceId: 'local-device' });
        if (u.pathname === '/v1/workflows/availability') return answer(svc.limits);
        if (u.pathname === '/v1/points') return answer(svc.points);
        return reply(404, { code: 'NOT_FOUND', message: 'no route' });
      },
      http_cancel: () => ({ ok: true }),
    },
    tail: 'window.__rt = aiRuntime;',
  });
  p.run(`settingsRuntime.backendUrl = ${JSON.stringify(SVC)}; K4Backend.setBaseUrl(${JSON.stringify(SVC)}); settingsRuntime.provider = 'other'; settingsRuntime.otherUrl = 'https://relay.example'; settingsSyncAiRuntime();`);
  p.svc = svc;
  // Signing in moves the page into the account's own settings: the test's connection goes along.
  p.signIn = async () => {
    await p.run("K4Backend.login('ana@x.cn', 'pw', 'c1', '42', false)");
    p.run("settingsRuntime.provider = 'other'; settingsRuntime.otherUrl = 'https://relay.example'; settingsSyncAiRuntime();");
  };
  p.qwen = (source = 'platform') => p.run(`settingsRuntime.qwenMode = true; settingsRuntime.qwenSource = '${source}';`);
  p.face = () => p.window.document.querySelector('[data-card="generation"] [data-generation-fields] .gcf-face');
  p.asked = (path) => svc.asked.filter((x) => x === path).length;
  return p;
}
const H = '开源模型模式开着：固定走 ComfyUI 工作流，分辨率只有 1K / 2K。剪影预设里关掉开源模型模式就换回原来的模型。';
const KNOWN = (cls, parallel) => '一次最多几张由服务器按账号给（' + cls + '），改软件也绕不过去。同时跑 ' + parallel + ' 张；可以连着点生成，多出来的在本机排队（排队的不发给服务器、不扣分，取消就不发）。';
const DAILY = (left) => '2K 每天有限额（北京时间 0 点重新给），今天还能出 ' + left + ' 张 2K（1K 不占这个额度）。';
const CLOUD = '你现在用的是开源模型（固定走 ComfyUI 工作流，在云端算），剪影预设也换成了开源模型那一套。分辨率最高 2K。';
const BACK = '在剪影预设卡上关掉「开源模型」就换回原来的模型。';
const ORDINARY_RATE = '（普通账号 1K 每分钟 1 张，学员不限速）';
const UPGRADE = '想要更多 2K 额度、1K 不限速，可以升级成学员账号。';
const LOCAL = '你现在用的是开源模型（ComfyUI 工作流），设置成在你自己电脑上的 ComfyUI 算：不扣积分、不占额度，分辨率最高 2K。' + BACK;
const FALLBACK_EXPLAIN = CLOUD + '普通账号每天 1 张 2K、学员每天 10 张，北京时间 0 点重新给；1K 不占这个额度' + ORDINARY_RATE + '。' + UPGRADE + BACK;
const ORDINARY_ONE = { maxBatch: 1, concurrent: 1, highTierLeft: 1, highTierQuota: 1, highTierUsed: 0 };
const STUDENT = { maxBatch: 18, concurrent: 4, student: true, highTierLeft: 7, highTierQuota: 10, highTierUsed: 3 };
const USED_UP = { maxBatch: 1, highTierLeft: 0, highTierQuota: 1, highTierUsed: 1 };

test('the open-model texts: the quota line, the badge and the explanation for each state of the account, as the service reports it', async () => {
  const p = servicePage();
  const rows = [
    // [case, where it computes, service answer ('hold' keeps the query open), size, [quota line, state, tooltip], [badge, state], explanation]
    ['local ComfyUI', 'local', undefined, '2K', ['本机 ComfyUI · 不扣积分', 'none', H + '现在设置成用你自己电脑上的 ComfyUI 算（设置 →「开源模型模式在哪算」能改成云端）。'], ['本机 ComfyUI', 'on'], LOCAL],
    ['signed out', 'platform', undefined, '2K', ['云端开源模型 · 需登录', 'none', H + '云端开源模型要登录平台账号才能用；登录前张数先按普通账号的 1 张算，登录后按服务器给你账号的上限。'], ['需登录', 'on'], FALLBACK_EXPLAIN],
    ['asking', 'platform', 'hold', '2K', ['云端开源模型 · 正在查额度', 'unknown', H + '正在向服务器查你这个账号一次最多能出几张；查到之前先按 1 张算。'], ['最高 2K', 'on'], FALLBACK_EXPLAIN],
    ['query failed', 'platform', new Error('服务器忙'), '2K', ['额度没查到 · 先按 1 张', 'unknown', H + '没查到你这个账号一次最多能出几张（服务器忙）。张数先按普通账号的 1 张算；超了服务器会直接拒绝、不扣分。'], ['最高 2K', 'on'], FALLBACK_EXPLAIN],
    ['ordinary at 2K', 'platform', ORDINARY_ONE, '2K', ['云端 · 一次最多 1 张 · 2K 剩 1', 'known', H + KNOWN('普通账号：1 张', 1) + DAILY(1)], ['最高 2K · 今天 2K 剩 1', 'on'],
      CLOUD + '普通账号每天 1 张 2K，北京时间 0 点重新给；1K 不占这个额度' + ORDINARY_RATE + '。今天 2K 还剩 1 张。' + UPGRADE + BACK],
    ['student at 1K', 'platform', STUDENT, '1K', ['云端 · 一次最多 18 张', 'known', H + KNOWN('学员：18 张', 4) + DAILY(7)], ['最高 2K · 今天 2K 剩 7', 'on'],
      CLOUD + '学员每天 10 张 2K，北京时间 0 点重新给；1K 不占这个额度。今天 2K 还剩 7 张。' + BACK],
    ['administrator', 'platform', { admin: true, highTierUnlimited: true, concurrent: 2 }, '2K', ['云端 · 一次最多 18 张', 'known', H + KNOWN('管理员：不限', 2)], ['最高 2K', 'on'],
      CLOUD + '你的账号 2K 不限，北京时间 0 点重新给；1K 不占这个额度。' + BACK],
    ['2K used up where 1K counts as high', 'platform', { ...USED_UP, highTierFrom: 1000 }, '1K', ['2K 额度用完了 · 改用 1K', 'known', H + KNOWN('普通账号：1 张', 1) + DAILY(0)], ['今天 2K 用完 · 只能 1K', 'out'],
      CLOUD + '普通账号每天 1 张 2K，北京时间 0 点重新给；1K 不占这个额度' + ORDINARY_RATE + '。今天 2K 还剩 0 张。' + UPGRADE + BACK],
  ];
  for (const [name, source, limits, size, [line, state, tip], [badge, badgeState], explain] of rows) {
    if (name === 'asking') await p.signIn();
    p.run('K4QwenMode._reset()');
    p.svc.limits = limits === 'hold' ? () => new Promise(() => {}) : () => (limits instanceof Error ? limits : { limits: limits || null });
    p.qwen(source);
    p.run(`__rt.size = '${size}'; __rt.sizeKind = 'qwen'; __rt.batch = 1;`);
    if (limits !== undefined && limits !== 'hold') await p.run('K4QwenMode.refreshLimits(true)');
    p.run('aiRefreshInPlace()');
    const face = p.face();
    const block = face.querySelector('[data-model-quota] .ai-quota');
    assert.deepEqual([[...block.querySelectorAll('.ai-quota-line')].map((l) => l.textContent), block.dataset.quotaState, block.title], [[line], state, tip], name + ': quota');
    const b = face.querySelector('[data-qwen-badge] .gcf-qwen');
    assert.deepEqual([b.querySelector('b').textContent, b.querySelector('span').textContent, b.dataset.qwenState], ['开源模型', badge, badgeState], name + ': badge');
    assert.equal(b.title, explain, name + ': the badge explains');
    assert.equal(p.run('qwenExplain()'), explain, name);
  }
  assert.equal(p.asked('/v1/workflows/availability') >= 1, true);
  // Out of the mode: the badge goes, the ordinary price block comes back.
  p.run('settingsRuntime.qwenMode = false; aiRefreshInPlace()');
  assert.equal(p.face().querySelector('[data-qwen-badge]').hidden, true);
  assert.deepEqual([...p.face().querySelectorAll('.ai-quota-line')].map((l) => l.textContent), ['自定连接 · 不折算']);
});

test('the open-model clamp on the real mode: 4K becomes 2K and comes back outside; 8 waits at the fallback and returns for a student; 2K used up becomes 1K once said', async () => {
  const p = servicePage();
  await p.signIn();
  let release;
  p.svc.limits = () => new Promise((r) => { release = r; });
  p.run("__rt.size = '4K'; __rt.batch = 8; __rt.sizeKind = 'normal'; __rt.sizeByKind = { qwen: '4K' }; syncGenerationCardFields();");
  const state = () => JSON.parse(JSON.stringify(p.run('[__rt.size, __rt.batch]')));
  const logs = (text) => p.run(`__rt.logs.filter((l) => l.message === ${JSON.stringify(text)}).length`);
  p.run('K4QwenMode.setEnabled(true)');
  assert.deepEqual(state(), ['2K', 1], 'at most 2K, and the fallback batch while the limits are unknown');
  assert.equal(logs('开源模型最高 2K：分辨率已从 4K 改成 2K'), 1);
  const face = p.face();
  assert.deepEqual([...face.querySelector('[data-ai-field="size"]').options].map((o) => o.value), ['1K', '2K']);
  assert.equal(face.querySelector('[data-ai-field="batch"]').value, '1', 'the number shown is the number sent');
  assert.equal(p.run('aiPayload(Object.assign({}, __rt)).batch'), 1);
  // The mode's own compute choices and its fixed model.
  assert.deepEqual([...face.querySelector('[data-gc-compute]').options].map((o) => [o.value, o.textContent, o.disabled]), [['platform', '云端开源模型', false], ['local', '本机 ComfyUI', false]]);
  const model = face.querySelector('[data-gc-model-row] select');
  assert.deepEqual([model.disabled, model.options[0].textContent, model.getAttribute('aria-label')], [true, 'ComfyUI 工作流', '开源模型模式：固定走 ComfyUI 工作流']);
  await until('the limits query', () => release);
  release({ limits: { ...STUDENT, highTierLeft: 10 } });
  await until('the student maximum', () => p.run('__rt.batch') === 8);
  assert.deepEqual(state(), ['2K', 8], 'the wanted batch comes back with the limits');
  p.run('K4QwenMode.setEnabled(false)');
  assert.deepEqual(state(), ['4K', 8], 'the normal mode has its 4K again');
  assert.equal(p.run('aiPayload(Object.assign({}, __rt)).size'), '4K');

  // The 2K quota used up: 2K becomes 1K, said once per page load; 2K is offered disabled.
  p.svc.limits = () => ({ limits: USED_UP });
  p.run('K4QwenMode.setEnabled(true)');
  await until('the used-up limits', () => p.run('__rt.size') === '1K');
  const said = '2K 额度用完了：开源模型分辨率已改成 1K（1K 不占额度）';
  assert.equal(logs(said), 1);
  p.run("__rt.size = '2K'; aiRefreshInPlace()");
  assert.equal(p.run('__rt.size'), '1K');
  assert.equal(logs(said), 1, 'once per page load');
  const two = [...p.face().querySelector('[data-ai-field="size"]').options].find((o) => o.value === '2K');
  assert.deepEqual([two.textContent, two.disabled], ['2K · 额度用完（1/1）', true]);
});

test('workflow presets: one with its own count and a resolution binding, the face writes its parameter; leaving it restores the ordinary batch; one without a binding hides model, size and ratio', async () => {
  const p = servicePage();
  const { document } = p.window;
  const preset = (id, resolution, extra) => ({
    id, title: id, content: '', category: '__unsorted', provider: 'comfyui',
    workflow: { 20: { class_type: 'K4MapInt', inputs: { value: 1536 } }, 3: { class_type: 'KSampler', inputs: { batch: 1 } } },
    parameterBindings: [
      ...(resolution ? [{ key: 'resolution', nodeId: '20', input: 'value', type: 'number', ...resolution }] : []),
      { key: 'imageCount', nodeId: '3', input: 'batch', type: 'number', default: 1 },
    ],
    ...extra,
  });
  await p.run('PRESETUI.init()');
  await p.run(`PRESETS.savePreset(${JSON.stringify(preset('wf-res', { min: 512 }, { imageCount: 3 }))})`);
  await p.run(`PRESETS.savePreset(${JSON.stringify(preset('wf-plain', null))})`);
  const strip = document.createElement('div');
  document.body.appendChild(strip);
  strip.innerHTML = p.run('K4QuickParams.html()');
  p.run('K4QuickParams.bind(document.body.lastElementChild)');
  const chip = strip.querySelector('[data-qp-size]');
  p.run('__rt.batch = 5; aiSaveTempCache(); aiRefreshInPlace()');
  await p.run("PRESETUI.loadPreset(PRESETS.presetById('wf-res'))");
  assert.equal(p.run('__rt.batch'), 3, 'the preset brings its own count');
  let face = p.face();
  const shown = (attr) => !face.querySelector('[' + attr + ']').hidden;
  assert.deepEqual([shown('data-gc-model-row'), shown('data-gc-aspect-row'), shown('data-gc-size-row')], [false, false, true]);
  const sel = face.querySelector('[data-gc-wf-size]');
  assert.deepEqual([...sel.options].map((o) => [o.value, o.textContent]), [['1024', '1K（1024px）'], ['1536', '1536px（预设原来的）'], ['2048', '2K（2048px）']], 'the node\'s own number is the value');
  assert.equal(sel.closest('[data-gc-size-row]').title, '这条工作流预设按这里选的尺寸出图（跟预设参数里的「分辨率」是同一个值）');
  assert.deepEqual([chip.textContent, chip.title], ['1536px', '分辨率：1K（1024px） / 1536px（预设原来的） / 2K（2048px）（点一下换下一档）。这条工作流预设按这个尺寸出图']);
  sel.value = '2048';
  sel.dispatchEvent(new p.window.Event('change', { bubbles: true }));
  assert.equal(p.run('PRESETUI.getWorkflowParameters().resolution'), 2048, 'written through the preset interface');
  assert.equal(chip.textContent, '2K');
  chip.click();
  assert.deepEqual([p.run('PRESETUI.getWorkflowParameters().resolution'), chip.textContent], [1024, '1K'], 'the chip cycles the preset\'s rows');
  // A step of the batch goes into the preset's count and stays.
  assert.equal(p.run('batchStep(1)'), true);
  assert.deepEqual([p.run('__rt.batch'), p.run('PRESETUI.getWorkflowParameters().imageCount')], [4, 4]);
  p.run('PRESETUI.unloadPreset()');
  assert.equal(p.run('__rt.batch'), 5, 'leaving the preset restores the ordinary batch');
  face = p.face();
  assert.deepEqual([shown('data-gc-model-row'), shown('data-gc-size-row'), chip.hidden], [true, true, false]);
  await p.run("PRESETUI.loadPreset(PRESETS.presetById('wf-plain'))");
  face = p.face();
  assert.deepEqual([shown('data-gc-model-row'), shown('data-gc-aspect-row'), shown('data-gc-size-row'), chip.hidden], [false, false, false, true], 'the workflow decides');
  assert.equal(p.run('__rt.batch'), 4, 'a workflow kept the count it was last set to');
});

test('the account button: points of the platform source from a one-minute cache; an answer from before a session change is dropped; a failed query keeps the text', async () => {
  const p = servicePage();
  p.run('let t = 1e12; Date.now = () => t; window.__later = (ms) => { t += ms; };');
  await p.signIn();
  const account = () => p.face().querySelector('[data-gc-account]').textContent;
  p.run('syncGenerationCardFields()');
  assert.equal(account(), '已登录 · 账单与余额');
  assert.equal(p.asked('/v1/points'), 0, 'the own connection never asks for points');
  p.svc.points = () => ({ balances: { common: 120, banana: 30 } });
  p.qwen('platform');
  p.run('aiRefreshInPlace()');
  await until('the points', () => account() === '通用 120 · Banana 30 积分');
  p.run('__later(30000); aiRefreshInPlace()');
  await tick(5);
  assert.equal(p.asked('/v1/points'), 1, 'younger than a minute: from the cache');
  p.run("aiMarkActive('t-1'); aiRefreshInPlace()");
  assert.equal(account(), '1 个任务处理中 · 通用 120 · Banana 30 积分');
  p.run("aiMarkInactive('t-1')");
  p.svc.points = () => new Error('后台忙');
  p.run('__later(31000); aiRefreshInPlace()');
  await until('the second query', () => p.asked('/v1/points') === 2);
  await tick(5);
  p.run('aiRefreshInPlace()');
  assert.equal(account(), '通用 120 · Banana 30 积分', 'a failed query keeps the text');
  // A change of the service state while a query is out: its answer is worth nothing.
  let release;
  p.svc.points = () => new Promise((r) => { release = r; });
  p.run('__later(61000); aiRefreshInPlace()');
  await until('the third query', () => release);
  await p.run('K4Backend.me()');
  release({ balances: { common: 1, banana: 1 } });
  await tick(10);
  p.run('aiRefreshInPlace()');
  assert.notEqual(account(), '通用 1 · Banana 1 积分');
  p.svc.points = () => ({ balances: { common: 7, banana: 8 } });
  p.run('aiRefreshInPlace()');
  await until('a fresh answer', () => account() === '通用 7 · Banana 8 积分');
  // An account change forgets the points.
  p.run("window.dispatchEvent(new CustomEvent('lumivander:storage-context'))");
  p.run('syncGenerationCompute()');
  assert.notEqual(account(), '通用 7 · Banana 8 积分');
});

test('switching the open-model mode on shows its notice 300 ms later with the explanation; a page that starts in the mode shows none', async () => {
  const p = servicePage();
  p.run('K4QwenMode.setEnabled(true)');
  assert.equal(p.cards().includes('已切到开源模型'), false, 'not at once');
  await until('the notice', () => p.cards().includes('已切到开源模型'));
  const card = [...p.window.document.querySelectorAll('#errors .error-card')].find((c) => c.querySelector('.ec-title').textContent === '已切到开源模型');
  assert.equal(card.querySelector('.ec-desc').textContent, FALLBACK_EXPLAIN);
  const key = p.run('settingsStorageKey()');
  const saved = p.window.localStorage.getItem(key);
  assert.equal(JSON.parse(saved).qwenMode, true);
  closeAllPages();
  const q = servicePage({ before: (w) => w.localStorage.setItem(key, saved) });
  assert.equal(q.run('qwenCardActive()'), true);
  await tick(400);
  assert.equal(q.cards().includes('已切到开源模型'), false);
});

test('the quick-parameter strip: on the preset list and the prompt card; the batch chip steps by keys and the wheel but a click does nothing; anti-truncation and size cycle; one store with the face', async () => {
  const p = servicePage();
  const { document } = p.window;
  p.run('let t = 1e12; Date.now = () => t; window.__later = (ms) => { t += ms; };');
  await p.run('PRESETUI.init()');
  p.run('PRESETUI.fillZone(); PRESETUI.fillPromptZone();');
  assert.ok(document.querySelector('#presetZone .pz-head [data-quick-params]'), 'in the preset list head');
  assert.ok(document.querySelector('#promptZone .pp-head [data-quick-params]'), 'in the prompt card head');
  const strip = document.querySelector('#presetZone .pz-head [data-quick-params]');
  const chip = strip.querySelector('[data-batch-chip]');
  const num = () => chip.querySelector('[data-qp-batch-num]').textContent;
  let below = 0;
  strip.closest('.pz-card').addEventListener('click', () => { below += 1; });
  p.run('__rt.batch = 3; aiRefreshInPlace()');
  assert.deepEqual([num(), chip.getAttribute('aria-valuenow'), chip.getAttribute('aria-valuemax')], ['3', '3', '18']);
  assert.equal(chip.title, '张数：在这里滚滚轮调（上 +1 / 下 −1，1~18）');
  chip.click();
  assert.deepEqual([p.run('__rt.batch'), below], [3, 0], 'a click changes nothing and never reaches the card below');
  const key = (k) => chip.dispatchEvent(new p.window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
  const wheel = (dy) => chip.dispatchEvent(new p.window.WheelEvent('wheel', { deltaY: dy, bubbles: true, cancelable: true }));
  const steps = [[() => key('ArrowUp'), 4], [() => key('ArrowRight'), 5], [() => key('ArrowDown'), 4], [() => key('ArrowLeft'), 3], [() => wheel(-120), 4], [() => wheel(100), 3], [() => key('Enter'), 3]];
  for (const [step, want] of steps) { step(); assert.equal(p.run('__rt.batch'), want); }
  assert.equal(num(), '3', 'the strip shows the store');
  assert.equal(p.face().querySelector('[data-ai-field="batch"]').value, '3', 'and so does the face');
  // Anti-truncation: 抗关 → R17 → R17+ → 抗关.
  const anti = strip.querySelector('[data-qp-anti]');
  assert.equal(anti.title, '抗截断：关 / R17 / R17+（点一下换下一档）。图被服务商截断时用来还原。');
  const labels = [anti.textContent];
  for (let i = 0; i < 3; i++) { anti.click(); labels.push(anti.textContent); }
  assert.deepEqual(labels, ['抗关', 'R17', 'R17+', '抗关']);
  assert.equal(p.run('__rt.antiMode'), 0);
  // Size: every choice in turn.
  const size = strip.querySelector('[data-qp-size]');
  p.run("__rt.size = '1K'; aiRefreshInPlace()");
  const sizes = [size.textContent];
  for (let i = 0; i < 3; i++) { size.click(); sizes.push(p.run('__rt.size')); }
  assert.deepEqual(sizes, ['1K', '2K', '4K', '1K']);
  assert.equal(below, 0);

  // In the open-model mode with the 2K quota used up only 1K is left: the chip says why, at most once in 5 s.
  await p.signIn();
  p.svc.limits = () => ({ limits: USED_UP });
  p.run('K4QwenMode.setEnabled(true)');
  await until('the limits', () => p.run('qwenHighTierOut()'));
  p.run('aiRefreshInPlace()');
  // The mode switch redrew the list with a new strip.
  const size2 = document.querySelector('#presetZone .pz-head [data-qp-size]');
  assert.deepEqual([size2.textContent, size2.title], ['1K', '分辨率：1K / 2K（点一下换下一档）。开源模型最高 2K。2K 额度用完了（1/1），现在只能 1K']);
  assert.equal(document.querySelector('#presetZone .pz-head [data-batch-chip]').title, '张数：在这里滚滚轮调（上 +1 / 下 −1，1~1）。开源模型模式下上限是服务器按你的账号给的');
  const locked = () => [...document.querySelectorAll('#errors .error-card:not(.leaving)')].filter((c) => c.querySelector('.ec-title').textContent === '今天 2K 额度用完了');
  size2.click();
  size2.click();
  assert.equal(locked().length, 1, 'once');
  assert.equal(locked()[0].querySelector('.ec-desc').textContent, '今天的 2K 额度用完了（每天 1 张），开源模型现在只能出 1K，北京时间 0 点重新给。学员账号每天 10 张 2K、1K 也不限速，想多用可以升级成学员。急着要 2K：在剪影预设卡上关掉「开源模型」，换回自己的模型（走自己的 Key / 积分）。');
  assert.equal(p.run('__rt.size'), '1K');
  // The size field of the face says the same when pressed.
  p.run('__later(5001)');
  p.face().querySelector('[data-gc-size-row] select').dispatchEvent(new p.window.Event('pointerdown', { bubbles: true }));
  assert.equal(locked().length, 2, 'after 5 s again, from the size field');
});

test('size chip titles: the choices of the mode and the model', () => {
  const p = taskPage({
    tail: 'window.__rt = aiRuntime;',
    before: (w) => w.localStorage.setItem('k4.supplierModels.v1', JSON.stringify({ momo: { models: [{ id: 'gem', sizes: ['1K', '2K'], default: '2K', prices: {} }, { id: 'big', sizes: ['4K'], prices: {} }] } })),
  });
  const { document } = p.window;
  const box = document.createElement('div');
  document.body.appendChild(box);
  box.innerHTML = p.run('K4QuickParams.html()');
  const chip = box.querySelector('[data-qp-size]');
  const rows = [
    ['other', 'm', '2K', '2K', '分辨率：1K / 2K / 4K（点一下换下一档）'],
    ['momo', 'gem', '2K', '2K', '分辨率：1K / 2K（点一下换下一档）'],
    // Choosing a catalogue model without the size takes the model's default.
    ['momo', 'big', '2K', '4K', '分辨率：4K（点一下换下一档）'],
  ];
  for (const [slot, model, size, shown, title] of rows) {
    p.run(`settingsRuntime.provider = '${slot}'; settingsRuntime.${slot}Url = 'https://relay.example'; settingsSyncAiRuntime(); __rt.size = '${size}'; __rt.model = '${model}'; aiSnapSizeToModel(); syncQuickParams();`);
    assert.deepEqual([chip.textContent, chip.title], [shown, title], slot + ' ' + model);
  }
  p.run("settingsRuntime.qwenMode = true; settingsRuntime.qwenSource = 'local'; syncQuickParams();");
  assert.deepEqual([chip.textContent, chip.title], ['1K', '分辨率：1K / 2K（点一下换下一档）。开源模型最高 2K'], 'the open-model mode starts at 1K the first time');
});

test('form controls: the slider fill and number, the switch, rolling digits that move only what changed, delegated slider input', () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime;' });
  const { document } = p.window;
  const box = document.createElement('div');
  document.body.appendChild(box);
  const rows = [
    // [options, --fill, number shown, range value]
    [{ min: 0, max: 100, value: 25 }, '25.0%', '25', '25'],
    [{ min: 1, max: 18 }, '0.0%', '1', '1'],
    [{ min: 1, max: 18, value: 40 }, '100.0%', '18', '18'],
    [{ min: 1, max: 18, value: -3 }, '0.0%', '1', '1'],
    [{ min: 5, max: 5, value: 5 }, '100.0%', '5', '5'],
    [{ min: 0, max: 1, step: 0.01, value: '0.333', suffix: ' 倍' }, '33.3%', '0.33', '0.333'],
    [{ min: 0, max: 3, value: 'x' }, '0.0%', '0', '0'],
  ];
  for (const [o, fill, shown, value] of rows) {
    box.innerHTML = p.run(`numControl(${JSON.stringify({ name: '强度<b>', cls: 'extra', attr: 'data-setting="k"', ...o })})`);
    const c = box.querySelector('[data-nsl]');
    const input = c.querySelector('input[type=range][data-setting="k"]');
    assert.deepEqual([c.style.getPropertyValue('--fill'), c.querySelector('[data-nsl-num]').textContent, input.value], [fill, shown, value], JSON.stringify(o));
    assert.ok(c.classList.contains('extra'));
    assert.equal(c.querySelector('.nsl-name').textContent, '强度<b>', 'the name is text');
  }
  assert.equal(box.querySelector('.nsl-val').textContent, '0', 'no number input anywhere');
  assert.equal(document.querySelectorAll('input[type=number]').length, 0);
  box.innerHTML = p.run("switchControl('自动传回', 'data-setting=\"autoReturn\"', true, '生成完成后自动贴回 Photoshop')");
  const sw = box.querySelector('label.tgl');
  assert.deepEqual([sw.title, sw.querySelector('.tgl-name').textContent, sw.querySelector('input[type=checkbox][data-setting="autoReturn"]').checked], ['生成完成后自动贴回 Photoshop', '自动传回', true]);

  // Rolling digits.
  const n = document.createElement('b');
  n.textContent = '19';
  box.appendChild(n);
  const roll = (text, dir) => p.window.rollNumber(n, text, dir);
  const view = () => [...n.children].map((s) => [s.className, s.querySelector('.rn-old') ? s.querySelector('.rn-old').getAttribute('data-ch') : '', s.querySelector('.rn-new') ? s.querySelector('.rn-new').textContent : s.textContent]);
  const before = n.firstChild;
  roll('19', 1);
  assert.equal(n.firstChild, before, 'unchanged text: nothing happens');
  roll('18', -1);
  assert.deepEqual(view(), [['rn-slot', '', '1'], ['rn-slot rn-shrink', '9', '8']], 'only the changed character moves, from above when the value shrank');
  assert.equal(n.textContent, '18', 'the box reads the value');
  roll('17', -1);
  roll('27', 1);
  assert.deepEqual(view(), [['rn-slot rn-grow', '1', '2'], ['rn-slot rn-shrink', '8', '7']], 'each new value restarts only its own characters (no queue)');
  roll('100', 1);
  assert.deepEqual(view(), [['rn-slot', '', '1'], ['rn-slot', '', '0'], ['rn-slot', '', '0']], 'a change of length rebuilds without movement');

  // Slider input is delegated: a control drawn after binding rolls with the direction of the change.
  const host = document.createElement('div');
  document.body.appendChild(host);
  p.run('bindNumControls(document.body.lastElementChild)');
  host.innerHTML = p.run("numControl({ name: '张数', min: 1, max: 18, value: 5, attr: 'data-x' })");
  const r = host.querySelector('input');
  const num = host.querySelector('[data-nsl-num]');
  const input = (v) => { r.value = String(v); r.dispatchEvent(new p.window.Event('input', { bubbles: true })); };
  input(6);
  assert.deepEqual([num.textContent, host.querySelector('[data-nsl]').style.getPropertyValue('--fill'), num.querySelector('.rn-slot').className], ['6', '29.4%', 'rn-slot rn-grow']);
  input(4);
  assert.equal(num.querySelector('.rn-slot').className, 'rn-slot rn-shrink');

  // A settings slider follows its setting wherever it changed.
  const page = document.createElement('div');
  document.body.appendChild(page);
  page.innerHTML = p.run("settingControl('soundVolume', '音量', 'number')");
  p.run('bindNumControls(document.body.lastElementChild)');
  p.run('settingsRuntime.soundVolume = 35; syncSettingControl("soundVolume")');
  assert.deepEqual([page.querySelector('[data-nsl-num]').textContent, page.querySelector('.nsl').classList.contains('wide')], ['35', true]);
});

test('a refresh that brings nothing new rewrites none of the run\'s fields on the card, its zone or its page, whatever the log holds', async () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime; window.__logMax = AI_LOG_MAX;' });
  const { document } = p.window;
  p.run('generationOpenZone()');
  // A list of the log as a page may hold one: redrawn only when the log changed, newest first.
  const list = document.createElement('div');
  list.setAttribute('data-ai-log-list', '');
  document.querySelector('#generationZone').appendChild(list);
  p.run("for (let i = 0; i < __logMax + 5; i++) aiAddLog('第 ' + i + ' 行'); aiRefreshInPlace();");
  const rows = () => [...list.querySelectorAll('.ai-log-msg')].map((n) => n.textContent);
  const max = p.run('__logMax');
  assert.equal(rows().length, max);
  assert.deepEqual([rows()[0], rows()[max - 1]], ['第 ' + (max + 4) + ' 行', '第 5 行']);
  await tick(0);
  const seen = [];
  const obs = new p.window.MutationObserver((l) => seen.push(...l.map((m) => m.type + ':' + (m.attributeName || '') + ':' + (m.target.getAttribute ? [...m.target.attributes].map((a) => a.name).join(' ') : m.target.nodeName))));
  const fields = ['status', 'progress', 'progress-text', 'source', 'target', 'mode', 'recovery', 'count', 'output-area', 'field', 'place', 'log-list'].map((f) => '[data-ai-' + f + ']').join(', ');
  const nodes = [...document.querySelectorAll(fields)];
  assert.ok(nodes.length > 5, 'the card and its zone show the run\'s fields');
  for (const node of nodes) obs.observe(node, { subtree: true, attributes: true, childList: true, characterData: true });
  for (let i = 0; i < 3; i++) p.run('aiRefreshInPlace()');
  await tick(0);
  assert.deepEqual(seen, [], 'an unchanged refresh rewrote the page');
  // Two more lines: they go on top, the oldest two come off the bottom, the rest stay as drawn.
  const kept = list.children[5];
  p.run("aiAddLog('新一'); aiAddLog('新二'); aiRefreshInPlace();");
  assert.equal(rows().length, max);
  assert.deepEqual([rows()[0], rows()[1], rows()[max - 1]], ['新二', '新一', '第 7 行']);
  assert.equal(list.children[7], kept, 'a line already drawn was drawn again');
  obs.disconnect();
});
