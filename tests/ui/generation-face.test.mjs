// The generation card face's pure parts on the real main page: the prompt sanitiser applied
// to the copy that is sent, and the price and quota block beside the model, from the supplier
// catalogue, the AJI price table, the relay's model list and the checked balance as stored.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages } from './lib/page.mjs';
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

test('the Qwen clamp: 4K becomes 2K and the normal mode gets its 4K back; a batch of 8 waits at the fallback until the limits are known', () => {
  const p = taskPage({ tail: 'window.__rt = aiRuntime;' });
  p.run("settingsRuntime.provider = 'other'; settingsRuntime.otherUrl = 'https://relay.example'; settingsSyncAiRuntime();");
  p.run("window.__q = { on: false, limits: null }; window.K4QwenMode = Object.assign({}, K4QwenMode, { enabled: () => __q.on, limits: () => __q.limits, batchCap: () => (!__q.on ? null : __q.limits ? __q.limits.maxBatch : 1) });");
  p.run("__rt.size = '4K'; __rt.batch = 8; __rt.sizeKind = 'normal'; __rt.sizeByKind = { qwen: '4K' }; syncGenerationCardFields();");
  const state = () => JSON.parse(JSON.stringify(p.run('[__rt.size, __rt.batch]')));
  assert.deepEqual(state(), ['4K', 8]);
  p.run("__q.on = true; aiRefreshInPlace()");
  assert.deepEqual(state(), ['2K', 1], 'Qwen: at most 2K, the fallback batch until the limits are known');
  assert.ok(p.run("__rt.logs.some((l) => l.message === '开源模型最高 2K：分辨率已从 4K 改成 2K')"));
  const face = p.window.document.querySelector('.gcf-face');
  assert.deepEqual([...face.querySelector('[data-ai-field="size"]').options].map((o) => o.value), ['1K', '2K']);
  assert.equal(face.querySelector('[data-ai-field="batch"]').value, '1', 'the number shown is the number sent');
  p.run("__q.limits = { maxBatch: 10 }; aiRefreshInPlace()");
  assert.deepEqual(state(), ['2K', 8], 'the wanted batch comes back once the limits are known');
  p.run("__q.on = false; aiRefreshInPlace()");
  assert.deepEqual(state(), ['4K', 8], 'the normal mode has its 4K again');
  assert.equal(p.run("aiPayload(Object.assign({}, __rt)).size"), '4K');
});
