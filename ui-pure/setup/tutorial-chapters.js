/* K4Tutorial — the tutorial's lessons: sixteen chapters, each a list of steps that first show
 * ("看我做": the hand does it while the user is locked out) and then ask ("轮到你了": the step
 * passes only when the result is there). Checks look at results — what the simulated
 * Photoshop received (`api.since` on its counters) and the real page's status (`api.peek()`)
 * — never at which button was pressed, so any way to the result counts. A new feature gets a
 * new chapter at the end with version 1; changed content raises the chapter's version, which
 * makes it pending again for everyone. Also loaded by the main window, where the launcher
 * reads only the ids and versions. */
(function (root) {
  'use strict';

  // Fractions x, y, w, h of the sample photo, matched to the sample portrait.
  const REGIONS = Object.freeze({ face: [0.33, 0.15, 0.34, 0.3], garment: [0.24, 0.52, 0.52, 0.44], hair: [0.32, 0.12, 0.36, 0.14], person: [0.12, 0.08, 0.76, 0.9] });
  const PART_NAME = { face: '脸', garment: '衣服', hair: '头发', person: '人' };
  const PRESET_ID = 'tutorial-face-retouch';
  const PRESET_TITLE = '教程·修脸';
  const SHORTCUT_KEY = { generation: 'generationShortcut', reference: 'referenceShortcut', collapse: 'collapseShortcut', provider: 'providerShortcut' };

  // ── small helpers over the toolbox ───────────────────────────────────────────────────
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const peek = (api) => api.peek() || {};
  const topCard = (api) => str(peek(api).card);
  const shortcutOf = (api, which) => str((api.settings || {})[SHORTCUT_KEY[which]]).trim();
  const newestTask = (api) => api.tasks()[0] || null;
  const finished = (t) => !!t && (t.status === 'done' || t.status === 'completed' || (t.done > 0 && t.status !== 'running'));
  const taskIds = (api) => new Set(api.tasks().map((t) => t.id));
  const card = (id, label) => ({ app: '.block-card[data-card="' + id + '"]', label });
  function mainStackRect(api) {
    const rects = api.qa('#stack > .block-card').filter((n) => api.visible(n)).map((n) => n.getBoundingClientRect());
    if (!rects.length) return null;
    const l = Math.min(...rects.map((r) => r.left)), t = Math.min(...rects.map((r) => r.top));
    const r = Math.max(...rects.map((x) => x.right)), b = Math.max(...rects.map((x) => x.bottom));
    return { left: l, top: t, width: r - l, height: b - t };
  }
  const stackTarget = (label) => (api) => { const r = mainStackRect(api); return r ? { appRect: r, label } : null; };
  const zoneTarget = (label) => (api) => { const r = mainStackRect(api); return r ? { appRect: { left: r.left + r.width + 24, top: r.top, width: 620, height: Math.max(420, r.height) }, label } : null; };
  const belowTarget = (label) => (api) => { const r = mainStackRect(api); return r ? { appRect: { left: r.left - 4, top: r.top + r.height + 10, width: r.width + 8, height: 330 }, label } : null; };
  const canvas = (region, label) => ({ canvasBox: REGIONS[region], label });
  // A target found when the step shows, written on its ring.
  const labelled = (find, label) => Object.assign((api) => find(api), { label });
  const visibleOne = (api, selector) => api.qa(selector).find((n) => api.visible(n)) || null;

  async function go(api, cardId, section) {
    await api.navigate(cardId, section ? 'settings' : undefined, section ? { section } : undefined);
    // The settings card opens its second level and scrolls to the section over several frames;
    // on a busy machine that takes longer than the few seconds it takes here. The wait ends as
    // soon as the section shows, so the engine's own bound costs nothing when it is quick.
    if (section) await api.until(() => api.visible(api.q('#setsec-' + section)));
  }
  function settingsNeed(section) {
    return {
      test: (api) => topCard(api) === 'settings' && !!peek(api).zoneOpen && api.visible(api.q('#setsec-' + section)),
      how: '设置的二级收起来了：滚到「设置」卡，在卡上往右滑把它打开',
      target: card('settings', '先翻到设置卡，往右滑打开'),
      fix: (api) => go(api, 'settings', section),
    };
  }
  const runButton = (api) => api.qa('.pp-run').find((b) => api.visible(b)) || null;
  const promptText = (api) => { try { const p = api.app.PRESETUI.prompt; if (p && typeof p.text === 'string') return p.text; } catch (_) {} return str(peek(api).prompt); };
  const promptNeed = {
    test: (api) => !!runButton(api),
    how: '提示词面板收起来了：在剪影预设列表里再点一下「' + PRESET_TITLE + '」那一行',
    target: { app: '.pz-row[data-preset-id="' + PRESET_ID + '"]', label: '再点一下这一行' },
    fix: (api) => pickPreset(api),
  };
  async function pickPreset(api) {
    await go(api, 'presets');
    await api.until(() => api.qa('.pz-row[data-preset-id]').length > 0, 6000);
    let row = api.q('.pz-row[data-preset-id="' + PRESET_ID + '"]');
    if (!row) {
      const ui = api.app && api.app.PRESETUI;
      try { if (ui && typeof ui.selectAsset === 'function') ui.selectAsset('head'); } catch (_) { /* the row may still come */ }
      await api.until(() => !!api.q('.pz-row[data-preset-id="' + PRESET_ID + '"]'), 4000);
      row = api.q('.pz-row[data-preset-id="' + PRESET_ID + '"]');
    }
    if (row) await api.click(row);
    await api.until(() => !!runButton(api), 4000);
  }
  async function frame(api, region) {
    const [x, y, w, h] = REGIONS[region || 'face'];
    await api.marquee(x, y, w, h);
    api.count('userSelect');
  }
  async function generate(api, region) {
    const before = taskIds(api);
    await frame(api, region);
    const p = peek(api);
    if (p.presetTitle !== PRESET_TITLE || !runButton(api)) await pickPreset(api);
    const run = runButton(api);
    if (run) await api.click(run);
    await api.until(() => api.tasks().some((t) => !before.has(t.id) && finished(t)), 20000);
  }
  function setBatch(api, n) {
    const w = api.app;
    try {
      if (w && typeof w.aiSetBatch === 'function') return w.aiSetBatch(n);
      const field = api.q('[data-gen="batch"], [data-setting="batch"], input[name="batch"]');
      if (field) { field.value = String(n); field.dispatchEvent(new w.Event('input', { bubbles: true })); field.dispatchEvent(new w.Event('change', { bubbles: true })); return true; }
      if (w && w.aiRuntime) { w.aiRuntime.batch = n; return true; }
    } catch (_) { /* the check keeps waiting */ }
    return false;
  }
  function setAutoReturn(api, on) {
    const w = api.app;
    const sw = api.q('[data-setting="autoReturn"]');
    if (sw && api.visible(sw) && !!sw.checked !== on) return api.click(sw);
    try { if (w && w.aiRuntime) w.aiRuntime.autoReturn = on; api.saveSettings({ autoReturn: on }); } catch (_) {}
    return null;
  }
  async function ensurePending(api, n) {
    const t = newestTask(api);
    if (finished(t) && !(t.layers && t.layers.length) && t.done >= n) return;
    if (peek(api).autoReturn) await setAutoReturn(api, false);
    setBatch(api, n);
    await generate(api);
  }
  async function ensureReturned(api) {
    const t = newestTask(api);
    if (t && t.layers && t.layers.length >= 2) return;
    await ensurePending(api, 2);
    const send = api.qa('button, [data-task-send]').find((b) => api.visible(b) && /^\s*传回/.test(b.textContent || ''));
    const mark = api.mark();
    if (send) await api.click(send);
    await api.until(() => (api.since(mark, 'a:ps.layer.place') + api.since(mark, 'a:ps.layer.placeBatch')) > 0 && (newestTask(api) || {}).layers.length > 0, 10000);
    setBatch(api, 1);
  }
  // As a user would: the recorder field, focused, gets one key press with the combination.
  async function record(api, which, combo) {
    const key = SHORTCUT_KEY[which];
    await go(api, 'settings', 'shortcuts');
    const field = api.q('[data-setting="' + key + '"]');
    const w = api.app;
    if (field) {
      await api.click(field);
      try { field.focus(); } catch (_) {}
      const parts = combo.split('+');
      const k = parts[parts.length - 1];
      field.dispatchEvent(new w.KeyboardEvent('keydown', { key: k === 'enter' ? 'Enter' : k, ctrlKey: parts.includes('mod'), altKey: parts.includes('alt'), shiftKey: parts.includes('shift'), bubbles: true, cancelable: true }));
      await api.sleep(300);
      try { field.blur(); } catch (_) {}
    }
    if (!shortcutOf(api, which)) {
      api.saveSettings({ [key]: combo });
      try { if (w && typeof w.shortcutApplyToMain === 'function') w.shortcutApplyToMain(); } catch (_) {}
    }
  }
  function keyText(text) {
    const map = { mod: 'Ctrl', alt: 'Alt', shift: 'Shift', enter: 'Enter' };
    return str(text).toLowerCase().split('+').map((p) => p.trim()).filter(Boolean).map((p) => map[p] || p.toUpperCase()).join(' + ');
  }
  // The framing step: the marquee, a fresh selection, and an overlap with the box.
  function framing(region) {
    const part = PART_NAME[region];
    return {
      kind: 'try', guide: REGIONS[region], guideLabel: '照着这个框：' + part, guideMin: 0.55,
      text: '该你了：先点左边工具栏的<b>矩形选框工具</b>，再照着黄色虚线框把' + part + '框出来。',
      task: '选矩形选框工具 → 照着虚线框框' + part,
      target: [{ ps: '[data-ps-tool="marquee"]', label: '矩形选框工具' }, canvas(region, '照着这个框')],
      check(api, m) {
        if (api.tool !== 'marquee') { if (api.since(m, 'wrongTool') > 0) api.note('先点左边工具栏的「矩形选框工具」⬚'); return false; }
        if (api.since(m, 'userSelect') < 1) return false;
        if (api.selectionScore() < 0.55) { api.note('框得不太准：照着黄色虚线框再框一次'); return false; }
        api.note('');
        return true;
      },
      help: (api) => frame(api, region),
    };
  }
  const swipeTask = async (api) => { const t = api.q('#tasks > .task[data-task]'); if (t) await api.swipe(t); };
  async function ensurePreview(api) {
    if (!api.visible(api.q('.task-preview'))) {
      await swipeTask(api);
      await api.until(() => api.visible(api.q('.task-preview')), 2000);
    }
    // Thumbnails are drawn again when the preview opens and count as ready once their picture is in.
    await api.until(() => cells(api).length > 0, 4000);
  }
  const previewNeed = {
    test: (api) => api.visible(api.q('.task-preview')),
    how: '缩略图收起来了：在任务卡上往右滑把它拉出来',
    target: belowTarget('在任务卡上往右滑'),
    fix: swipeTask,
  };
  const tell = (text, target, extra) => Object.assign({ kind: 'tell', text, target }, extra || {});
  const demo = (text, fn, target, extra) => Object.assign({ kind: 'demo', text, demo: fn, target }, extra || {});
  const tryStep = (task, text, check, help, extra) => Object.assign({ kind: 'try', task, text, check, help }, extra || {});

  const settingsExplain = (section, text, labels) => tell(text, labels.map((l) => ({ app: '#setsec-' + l[0], label: l[1] })), {
    enter: (api) => go(api, 'settings', section),
    needs: settingsNeed(section),
  });

  // ── the chapters ─────────────────────────────────────────────────────────────────────
  const chapters = [
    {
      id: 'intro', no: 0, version: 2, title: '认识界面', summary: '各块区域是什么；换卡、右滑、收起、拖动', needsPlugin: false,
      setup: (api) => go(api, 'generation'),
      steps: [
        tell('右边这一竖排就是<b>主卡</b>：生成、预设、设置……一张卡管一件事。', stackTarget('① 主卡')),
        tell('在主卡上往右滑，旁边会推出<b>二级卡</b>，放这张卡的详细内容。', zoneTarget('② 二级卡出来的地方')),
        demo('主卡下面是<b>任务卡、报错卡、参考图卡</b>出来的地方。比如这张示例提示卡：', async (api) => {
          const ERR = api.app && api.app.ERR;
          try { if (ERR && typeof ERR.report === 'function') ERR.report('BRIDGE_RECONNECTED', { message: '这是一张示例提示卡（教程演示）' }); } catch (_) {}
          await api.sleep(1500);
        }, belowTarget('③ 任务卡 / 报错卡 / 参考图卡')),
        demo('在卡上<b>滚一下滚轮</b>就换一张主卡，再滚回来。', async (api) => {
          await api.wheel(card(topCard(api) || 'generation'), { times: 1, deltaY: 120 });
          await api.sleep(700);
          await api.wheel(card(topCard(api) || 'generation'), { times: 1, deltaY: -120 });
          await api.sleep(500);
        }, stackTarget()),
        tryStep('翻到「设置」卡', '试试：滚轮或者点卡，翻到<b>设置</b>卡。', (api) => topCard(api) === 'settings', (api) => go(api, 'settings'), { target: stackTarget() }),
        tryStep('回到「生成」卡', '再回到<b>生成</b>卡。', (api) => topCard(api) === 'generation', (api) => go(api, 'generation'), { target: stackTarget() }),
        demo('在主卡上<b>往右滑</b>，二级卡就出来了。', async (api) => {
          try { if (typeof api.app.closeZones === 'function') api.app.closeZones(); } catch (_) {}
          await api.sleep(400);
          await api.swipe(card(topCard(api) || 'generation'));
          await api.sleep(600);
        }, stackTarget('二级卡从这里出来'), { swipe: true }),
        {
          kind: 'try', task: '在主卡上往右滑，推出二级卡', text: '该你了：先让二级卡收起来，再往右滑把它推出来。', target: stackTarget(), swipe: true,
          enter: (api) => { api.__zoneSeenClosed = !peek(api).zoneOpen; },
          check: (api) => { if (!peek(api).zoneOpen) api.__zoneSeenClosed = true; return !!api.__zoneSeenClosed && !!peek(api).zoneOpen; },
          help: async (api) => { try { api.app.closeZones(); } catch (_) {} await api.sleep(500); api.__zoneSeenClosed = true; await api.swipe(card(topCard(api) || 'generation')); },
        },
        demo('卡右上角的小圆点是<b>收起 / 展开</b>：点一下收起，再点一下展开。', async (api) => {
          const dot = api.q('.block-card[data-card="' + (topCard(api) || 'generation') + '"] [data-collapse-toggle]');
          if (dot) { await api.click(dot); await api.sleep(700); await api.click(dot); }
        }, (api) => api.q('.block-card[data-card="' + (topCard(api) || 'generation') + '"] [data-collapse-toggle]')),
        {
          kind: 'try', task: '先收起，再展开', text: '你来试试：收起，再展开。',
          target: (api) => api.q('.block-card[data-card="' + (topCard(api) || 'generation') + '"] [data-collapse-toggle]'),
          enter: (api) => { api.__collapsedSeen = !!peek(api).collapsed; },
          check: (api) => { if (peek(api).collapsed) api.__collapsedSeen = true; return !!api.__collapsedSeen && !peek(api).collapsed; },
          help: async (api) => {
            const dot = () => api.q('.block-card[data-card="' + (topCard(api) || 'generation') + '"] [data-collapse-toggle]');
            if (dot()) { await api.click(dot()); await api.sleep(600); api.__collapsedSeen = api.__collapsedSeen || !!peek(api).collapsed; }
            if (dot()) await api.click(dot());
          },
        },
        {
          kind: 'try', task: '按住小横线拖一下', text: '卡顶上的<b>小横线</b>按住能拖动整个窗口。拖一下试试。',
          target: (api) => { const n = api.q('.block-card[data-card="' + (topCard(api) || 'generation') + '"] [data-dragbar]'); return n ? Object.assign(n, {}) : null; },
          check: (api, m) => api.since(m, 'drag') > 0 && api.since(m, 'dragMoved') > 20,
          help: async (api) => {
            const bar = api.q('.block-card[data-card="' + (topCard(api) || 'generation') + '"] [data-dragbar]');
            if (!bar) return;
            const r = bar.getBoundingClientRect();
            await api.dragApp({ x: r.left + r.width / 2, y: r.top + r.height / 2 }, { x: r.left + r.width / 2 - 80, y: r.top + r.height / 2 + 30 });
          },
        },
      ],
    },
    {
      id: 'connect', no: 1, version: 1, title: '连上 Photoshop', summary: '装桥接插件 → 增效工具里打开 → 放好', needsPlugin: false,
      setup: (api) => go(api, 'settings', 'photoshop'),
      steps: [
        settingsExplain('photoshop', '晴岚画匣靠 Photoshop 里的<b>桥接插件</b>读图、传回。插件在设置的「Photoshop 联动」里装。', [['photoshop', 'Photoshop 联动']]),
        demo('装插件就点这里的<b>安装 / 修复桥接</b>。', async (api) => {
          const b = api.qa('#setsec-photoshop button').find((x) => /安装|修复/.test(x.textContent || ''));
          if (b) await api.hover(b);
          await api.sleep(800);
        }, [labelled((api) => api.qa('#setsec-photoshop button').find((x) => /安装|修复/.test(x.textContent || '')) || null, '安装 / 修复桥接')], { needs: settingsNeed('photoshop') }),
        tryStep('点安装 → 弹框点「是」', '该你了：点<b>安装 / 修复桥接</b>，系统弹框时点「是」。', (api) => api.plugin.installed, async (api) => {
          const b = api.qa('#setsec-photoshop button').find((x) => /安装|修复/.test(x.textContent || ''));
          // Where this build's settings offer no install button, the page's own install call.
          if (b) await api.click(b);
          else { try { api.app.uiwin.photoshop.install(); } catch (_) { /* the check keeps waiting */ } }
          await api.until(() => api.uacOpen(), 3000);
          if (api.uacOpen()) await api.click({ ps: '#tutUacYes' });
        }, { needs: settingsNeed('photoshop'), target: { ps: '#tutUac .tut-uac-box' } }),
        demo('装好以后，在 Photoshop 的<b>增效工具</b>菜单里打开「晴岚画匣 K4 连接 PS 插件工具」，把面板拖到右边放好。', async (api) => {
          api.openMenu();
          await api.sleep(600);
          await api.click({ ps: '[data-ps="open-plugin"]' });
          await api.sleep(400);
          await api.dragScreen('#psPluginTitle', 300, 120);
          await api.sleep(800);
          // Put away again: the user does it in the next step.
          api.plugin.open = false; api.plugin.placed = false; api.plugin.docked = false;
          const panel = document.getElementById('psPlugin');
          if (panel) panel.hidden = true;
        }, { ps: '#psPluginsMenuBtn', label: '增效工具' }),
        tryStep('打开插件面板，拖到一边放好', '你来：增效工具 → 晴岚画匣 K4 连接 PS 插件工具，再把面板拖到一边。',
          (api) => api.plugin.open && api.plugin.placed && api.pluginConnected(),
          async (api) => {
            api.openMenu();
            await api.sleep(400);
            await api.click({ ps: '[data-ps="open-plugin"]' });
            await api.sleep(300);
            await api.dragScreen('#psPluginTitle', 300, 120);
          }, { target: { ps: '#psPluginsMenuBtn', label: '增效工具' } }),
        tell('面板上的<b>绿点</b>就是连上了。以后打开 Photoshop 它会自己连。', { ps: '#psPluginDot', label: '绿点 = 连上了' }),
      ],
    },
    {
      id: 'first-image', no: 2, version: 2, title: '第一张图', summary: '框选 → 点部位挑预设 → 调参数 → ▶ 开始 → 设快捷键',
      setup: async (api) => { api.ps.setSelection(null); await go(api, 'presets'); },
      steps: [
        demo('出图的第一步：用<b>矩形选框工具</b>在照片上框出要改的地方，比如脸。', (api) => frame(api, 'face'), [{ ps: '[data-ps-tool="marquee"]', label: '矩形选框工具' }, canvas('face')], { guide: REGIONS.face, guideLabel: '照着这个框：脸' }),
        framing('face'),
        tell('<b>剪影预设卡</b>：点剪影上的部位挑预设；「全部预设」看所有的；齿轮能编辑剪影素材；还有开源模型开关。', [card('presets', '剪影预设卡'),
          labelled((api) => visibleOne(api, '.pu-crumb-all'), '全部预设'), labelled((api) => visibleOne(api, '.pu-gear'), '编辑剪影素材'), labelled((api) => visibleOne(api, '.pu-qwen'), '开源模型开关')]),
        demo('点剪影上的<b>脸</b>，列表就只剩脸部的预设。', (api) => clickPart(api, 'head'), card('presets')),
        tryStep('点人体上的一个部位', '点剪影上的任意一个部位。', (api) => !!selectedPart(api),
          (api) => clickPart(api, 'head'), { target: card('presets'), enter: (api) => { try { api.app.PRESETUI.clearSelection(); } catch (_) {} } }),
        demo('挑预设：点这一行<b>' + PRESET_TITLE + '</b>，右边就出提示词面板。', (api) => pickPreset(api), { app: '.pz-row[data-preset-id="' + PRESET_ID + '"]', label: '教程专用的修脸预设' }),
        tryStep('点「' + PRESET_TITLE + '」', '你来点一下「' + PRESET_TITLE + '」。', (api) => peek(api).presetTitle === PRESET_TITLE && !!runButton(api), (api) => pickPreset(api), { target: { app: '.pz-row[data-preset-id="' + PRESET_ID + '"]' } }),
        tell('提示词面板上：<b>▶ 开始</b>、另存为新预设、前置动作、清空，还有<b>滑块 / 原文</b>切换。', [labelled((api) => runButton(api), '▶ 开始'),
          ...[['.pp-save', '另存为新预设'], ['.pp-pre', '前置动作'], ['.pp-clear', '清空'], ['.pp-toggle', '滑块 / 原文']].map(([sel, label]) => labelled((api) => visibleOne(api, sel), label))], { needs: promptNeed }),
        tryStep('拖一下「磨皮强度」滑块', '把<b>磨皮强度</b>拖到别的值。', (api) => { const m = /"@param:磨皮强度"\s*:\s*([\d.]+)/.exec(promptText(api)); return !!m && Math.abs(Number(m[1]) - 0.4) > 0.01; },
          (api) => { const s = api.qa('input[type="range"]').find((x) => api.visible(x)); if (s) { s.value = '0.7'; s.dispatchEvent(new api.app.Event('input', { bubbles: true })); s.dispatchEvent(new api.app.Event('change', { bubbles: true })); } },
          { needs: promptNeed, target: labelled((api) => visibleOne(api, 'input[type="range"]'), '磨皮强度') }),
        tryStep('把「妆容」改一下', '把填空<b>妆容</b>改成别的。', (api) => { const m = /【填空:妆容=([^】]*)】|妆容[:：]\s*(\S+)/.exec(promptText(api)); return !!m && (m[1] || m[2] || '') !== '淡妆'; },
          (api) => { const f = api.qa('input[type="text"], textarea').find((x) => api.visible(x) && x.value === '淡妆'); if (f) { f.value = '裸妆'; f.dispatchEvent(new api.app.Event('input', { bubbles: true })); f.dispatchEvent(new api.app.Event('change', { bubbles: true })); } },
          { needs: promptNeed, target: labelled((api) => api.qa('input[type="text"], textarea').find((x) => api.visible(x) && x.value === '淡妆') || null, '妆容') }),
        {
          kind: 'try', task: '点 ▶ 开始生成', text: '点 <b>▶ 开始</b>，稍等一下就有示例结果。', needs: promptNeed,
          enter: async (api) => { api.__before = taskIds(api); if (!api.ps.selection) await frame(api, 'face'); },
          target: labelled((api) => runButton(api), '▶ 开始生成'),
          check: (api) => api.tasks().some((t) => !(api.__before || new Set()).has(t.id) && finished(t)),
          help: async (api) => { const b = runButton(api); if (b) await api.click(b); await api.until(() => api.tasks().some((t) => !(api.__before || new Set()).has(t.id) && finished(t)), 20000); },
        },
        tryStep('点框，按一个组合键（推荐 Ctrl + 2）', '给「开始生成」设个快捷键：点框，按一个组合键。', (api) => !!shortcutOf(api, 'generation'), (api) => record(api, 'generation', 'mod+2'),
          { enter: (api) => go(api, 'settings', 'shortcuts'), target: { app: '[data-setting="generationShortcut"]', label: '开始计算快捷键' } }),
        {
          kind: 'try', text: '以后就这样：框选，按快捷键，直接出图。', target: canvas('face', '再框一次脸'),
          enter: (api) => { api.__before = taskIds(api); },
          task: (api) => (shortcutOf(api, 'generation') ? '框选，然后按 ' + keyText(shortcutOf(api, 'generation')) : '框选，然后按你的快捷键'),
          check: (api, m) => api.since(m, 'key:generation') > 0 && api.tasks().some((t) => !(api.__before || new Set()).has(t.id)),
          help: async (api) => { await frame(api, 'face'); await api.shortcut('generation'); await api.until(() => api.tasks().some((t) => !(api.__before || new Set()).has(t.id)), 20000); },
        },
      ],
    },
    {
      id: 'presets', no: 3, version: 1, title: '预设系统', summary: '收藏、搜索、编辑、另存、工具箱和预设迁移',
      setup: async (api) => { await go(api, 'presets'); await api.until(() => api.qa('.pz-row[data-preset-id]').length > 0, 8000); },
      steps: [
        tell('预设列表上面是工具：<b>搜索、新建、导入、导出</b>；每一行前面的 ☆ 是收藏，按住能拖动排序。', [card('presets', '预设列表'),
          ...[['new', '新建'], ['import', '导入'], ['export', '导出']].map(([action, label]) => labelled((api) => visibleOne(api, '.pz-btn[data-action="' + action + '"]'), label))]),
        tryStep('收藏一个预设', '点一行前面的 ☆ 收藏它。', (api) => starred(api) > (api.__stars || 0), async (api) => {
          const star = api.qa('.pz-row [data-star], .pz-row .pz-star').find((s) => api.visible(s) && !/★/.test(s.textContent || ''));
          if (star) await api.click(star);
          else { const p = (api.app.PRESETS.presets() || []).find((x) => !x.starred && x.id !== PRESET_ID); if (p) await api.app.PRESETS.savePreset(Object.assign({}, p, { starred: true })); }
        }, { enter: (api) => { api.__stars = starred(api); }, target: card('presets', '点 ☆ 收藏') }),
        tryStep('搜「修脸」', '用搜索找「修脸」。', (api) => { const v = presetFilter(api).toLowerCase(); return v.includes('修脸') || v.includes('xl'); }, async (api) => {
          const f = api.q('.block-card[data-card="presets"] .pu-search-input');
          if (f) { await api.click(f); f.focus(); f.value = '修脸'; f.dispatchEvent(new api.app.Event('input', { bubbles: true })); }
        }, { target: card('presets', '搜索') }),
        demo('提示词可以看<b>原文</b>：<code>"@param:名字": 值</code> 变成滑块，<code>【填空:名字=默认值】</code> 变成填空。', async (api) => { await pickPreset(api); await api.sleep(800); }, [labelled((api) => visibleOne(api, '.pp-toggle') || runButton(api), '提示词原文')]),
        tryStep('另存为一个新预设', '点「另存为新预设」存一个你自己的。', (api) => (api.app.PRESETS.presets() || []).length > (api.__count || 0), async (api) => {
          await api.app.PRESETS.savePreset({ title: '我的修脸', category: 'head', kind: 'prompt', content: '（我的修脸）' });
        }, { enter: (api) => { api.__count = (api.app.PRESETS.presets() || []).length; }, target: labelled((api) => visibleOne(api, '.pp-save'), '另存为新预设') }),
        tell('剪影上还有<b>工具箱</b>（抠像、解析等工具），齿轮 ⚙ 打开剪影编辑器，换自己的剪影素材。', [card('presets', '剪影上的工具箱'), labelled((api) => visibleOne(api, '.pu-gear'), '⚙ 编辑剪影素材')]),
      ],
    },
    {
      id: 'return', no: 4, version: 2, title: '传回到 PS', summary: '传回、生成组在哪、自动传回',
      setup: async (api) => { await go(api, 'generation'); await ensurePending(api, 1); },
      steps: [
        demo('任务完成后点<b>传回</b>，结果就贴到 Photoshop 里原来框的位置。', async (api) => {
          const send = api.qa('button').find((b) => api.visible(b) && /^\s*传回/.test(b.textContent || ''));
          const m = api.mark();
          if (send) await api.click(send);
          await api.until(() => api.since(m, 'a:ps.layer.place') + api.since(m, 'a:ps.layer.placeBatch') > 0, 8000);
        }, belowTarget('传回')),
        tryStep('点两下生成组的眼睛', '右边图层面板里，结果放在<b>生成组</b>里。点两下组前面的眼睛看看。', (api, m) => api.since(m, 'eyeClick') >= 2, async (api) => {
          for (let i = 0; i < 2; i++) { const eye = document.querySelector('#psLayers .ps-eye'); if (eye) await api.click({ ps: '#psLayers .ps-eye' }); await api.sleep(300); }
        }, { target: { ps: '#psLayers', label: '组前面的眼睛' } }),
        tryStep('打开「自动传回」开关', '打开<b>自动传回</b>，以后出完图自己贴回去。', (api) => !!peek(api).autoReturn, (api) => setAutoReturn(api, true), { target: card('generation', '自动传回') }),
        framing('garment'),
        {
          kind: 'try', task: '生成，看它自动贴回', text: '点 ▶ 生成，看它自己贴回 Photoshop。', target: labelled((api) => runButton(api), '▶'),
          check: (api, m) => api.since(m, 'a:ps.layer.place') + api.since(m, 'a:ps.layer.placeBatch') > 0,
          help: async (api) => { await generate(api, 'garment'); },
        },
        tell('贴回的位置就是你框的地方，结果都在生成组里，随时能关掉眼睛对比。', [{ ps: '#psLayers', label: '生成组' }, canvas('garment', '贴回的位置')]),
      ],
    },
    {
      id: 'task-card', no: 5, version: 2, title: '任务卡', summary: '右滑出缩略图、图层联动、眼睛 切校色、调强度、看大图、跳过去',
      setup: async (api) => { await go(api, 'generation'); await ensureReturned(api); },
      steps: [
        demo('在<b>任务卡</b>上往右滑，缩略图就出来了。', async (api) => { const t = api.q('#tasks > .task[data-task]'); if (t) await api.swipe(t); }, belowTarget('缩略图')),
        {
          kind: 'try', task: '在任务卡上往右滑', text: '你来：在任务卡上往右滑。', target: belowTarget(), swipe: true,
          // The demonstration left it open: closed again, so the user's swipe is what opens it.
          enter: async (api) => { try { api.app.clearPreview(); } catch (_) {} await api.sleep(400); api.__previewSeenClosed = !api.visible(api.q('.task-preview')); },
          check: (api) => { const open = api.visible(api.q('.task-preview')); if (!open) api.__previewSeenClosed = true; return !!api.__previewSeenClosed && open; },
          help: async (api) => {
            const open = () => api.visible(api.q('.task-preview'));
            if (open()) { try { api.app.clearPreview(); } catch (_) {} await api.sleep(400); }
            if (!open()) { api.__previewSeenClosed = true; await swipeTask(api); await api.sleep(800); }
          },
        },
        demo('鼠标在缩略图之间划过，Photoshop 里就跟着切到那一张。', async (api) => { await ensurePreview(api); await sweepCells(api); }, [(api) => cells(api)[0], { ps: '#psLayers', label: 'PS 跟着切' }], { dim: false, needs: previewNeed }),
        tryStep('在缩略图之间划一下', '划一下缩略图。', (api, m) => api.since(m, 'a:ps.group.soloOwned') > 0, async (api) => { await ensurePreview(api); await sweepCells(api); }, { target: (api) => cells(api)[0], needs: previewNeed }),
        demo('任务卡上的<b>眼睛</b>切校色版本：底版（不校色）、全局、精准、混合，没算过的选了才算。', async (api) => { for (let i = 0; i < 2; i++) await pickVersion(api, ['base', 'global']); }, [labelled((api) => eyeButton(api), '眼睛 校色版本')], { needs: previewNeed }),
        {
          kind: 'try', needs: previewNeed, task: '点两次眼睛按钮', text: '点两次眼睛按钮，每次选一个版本，看缩略图怎么变。',
          target: [(api) => eyeButton(api), labelled((api) => cells(api)[0], '缩略图跟着变'), { ps: '#psCanvas', label: 'PS 里也跟着变' }],
          enter: (api) => { api.__versions = [str((newestTask(api) || {}).colorVersion)]; },
          check: (api) => { const v = str((newestTask(api) || {}).colorVersion); const list = api.__versions || []; if (list[list.length - 1] !== v) list.push(v); return new Set(list.slice(-3)).size >= 3; },
          help: async (api) => {
            await ensurePreview(api);
            const used = [str((newestTask(api) || {}).colorVersion)];
            for (let i = 0; i < 2; i++) used.push(await pickVersion(api, ['precise', 'hybrid', 'base', 'global'].filter((v) => !used.includes(v))));
          },
        },
        demo('在缩略图上<b>滚滚轮</b>调强度，中间的过渡帧是现算的。', async (api) => { await ensurePreview(api); const c = cells(api)[0]; if (c) await api.wheel(c, { times: 2, deltaY: -100 }); }, [labelled((api) => cells(api)[0], '在这张上滚滚轮')], { needs: previewNeed }),
        tryStep('在缩略图上滚滚轮', '你来：在一张缩略图上滚滚轮。', (api, m) => api.since(m, 'engine:/tween') > 0 || api.since(m, 'thumbWheel') >= 2, async (api) => { await ensurePreview(api); const c = cells(api)[0]; if (c) await api.wheel(c, { times: 3, deltaY: 100 }); }, { target: (api) => cells(api)[0], needs: previewNeed }),
        {
          kind: 'try', needs: previewNeed, task: '单击缩略图，打开大预览框', text: '单击缩略图看大图。',
          enter: (api) => { api.__bigSeen = false; },
          check: (api) => { const box = api.q('.tween-box'); if (box && box.classList.contains('show')) api.__bigSeen = true; return api.__bigSeen || api.viewerOpen(); },
          help: async (api) => { await ensurePreview(api); const c = cellPicture(api); if (c) await api.click(c); },
        },
        {
          kind: 'try', needs: previewNeed, task: '双击缩略图', text: '双击缩略图，Photoshop 会放大到那一块。',
          enter: (api) => { api.closeViewer(); api.zoomFit(); },
          check: (api, m) => api.since(m, 'zoom') > 0,
          help: async (api) => { await ensurePreview(api); const c = cellPicture(api); if (c) await api.dblclick(c); },
        },
        tell('「适合屏幕」回到整张图；任务卡右上角的 ✕ 收起它。', [{ ps: '#psFit', label: '适合屏幕' }, labelled((api) => visibleOne(api, '#tasks > .task[data-task] [data-task-close]'), '✕ 收起任务卡')]),
      ],
    },
    {
      id: 'references', no: 6, version: 2, title: '参考图', summary: '设快捷键加参考图、拖动排序、删除、清空',
      setup: async (api) => { api.zoomFit(); await go(api, 'presets'); },
      steps: [
        tell('<b>参考图</b>告诉模型「照着这个来」：颜色、款式、质感。参考图卡出现在主卡下面。', belowTarget('参考图卡会出现在这里')),
        tryStep('设「加参考图」快捷键', '给「加参考图」设个快捷键（推荐 Ctrl + 3）。', (api) => !!shortcutOf(api, 'reference'), (api) => record(api, 'reference', 'mod+3'),
          { enter: (api) => go(api, 'settings', 'shortcuts'), target: { app: '[data-setting="referenceShortcut"]', label: '加参考图快捷键' } }),
        demo('框住头发，按加参考图快捷键，它就进参考图卡了。', async (api) => { await frame(api, 'hair'); await api.shortcut('reference'); await api.sleep(1500); }, canvas('hair')),
        {
          kind: 'try', task: (api) => (shortcutOf(api, 'reference') ? '框衣服 → 按 ' + keyText(shortcutOf(api, 'reference')) : '框衣服 → 按加参考图快捷键'), text: '你来：框衣服当参考图。', target: canvas('garment', '框衣服当参考图'),
          enter: (api) => { api.__refs = refCount(api); },
          check: (api) => refCount(api) > (api.__refs || 0),
          help: async (api) => { await frame(api, 'garment'); await api.shortcut('reference'); await api.until(() => refCount(api) > (api.__refs || 0), 5000); },
        },
        demo('参考图能<b>拖动排序</b>：排在前面的更重要。', async (api) => {
          const t = refThumbs(api);
          if (t.length >= 2) { const a = t[1].getBoundingClientRect(), b = t[0].getBoundingClientRect(); await api.dragApp({ x: a.left + a.width / 2, y: a.top + a.height / 2 }, { x: b.left + 4, y: b.top + b.height / 2 }); }
          moveRef(api, 1, 0);
          await api.sleep(600);
        }, belowTarget('参考图卡')),
        {
          kind: 'try', task: '拖动换一下参考图顺序', text: '按住一张参考图拖到另一张前面。',
          enter: (api) => { api.__order = refOrder(api); },
          check: (api) => refOrder(api) !== api.__order && refCount(api) >= 2,
          help: async (api) => { moveRef(api, 1, 0); },
        },
        tryStep('删一张参考图', '点参考图右上角的小叉删一张。', (api) => refCount(api) < (api.__refs || 0), async (api) => { const x = api.q('.refc-strip .refc-thumb .refc-remove'); if (x) await api.click(x); }, { enter: (api) => { api.__refs = refCount(api); }, target: labelled((api) => visibleOne(api, '.refc-strip .refc-thumb .refc-remove'), '右上角的小叉') }),
        tryStep('清空参考图', '把参考图全清掉。', (api) => refCount(api) === 0, async (api) => {
          const all = api.q('.refc-clear');
          if (all && api.visible(all)) { await api.click(all); await api.until(() => refCount(api) === 0, 1500); }
          for (let i = 0; i < 10 && refCount(api); i++) { const x = api.q('.refc-strip .refc-thumb .refc-remove'); if (!x) break; await api.click(x); await api.sleep(500); }
        }),
      ],
    },
    {
      id: 'open-model', no: 7, version: 2, title: '开源模型', summary: '免费限量的开源模型开关',
      setup: (api) => go(api, 'presets'),
      steps: [
        tryStep('打开「开源模型」', '预设卡上的<b>开源模型</b>开关：免费限量，不扣积分。打开它。', (api) => openModelOn(api), (api) => setOpenModel(api, true), { target: card('presets', '开源模型开关') }),
        demo('打开后生成就走开源模型。', async (api) => { await api.sleep(600); }, card('presets')),
        {
          kind: 'try', task: '用开源模型生成一次', text: '框脸，点第一个预设，▶ 开始。',
          enter: (api) => { api.__before = taskIds(api); },
          check: (api) => api.tasks().some((t) => !(api.__before || new Set()).has(t.id) && finished(t)),
          help: async (api) => { await generate(api, 'face'); },
        },
        tryStep('关掉「开源模型」', '用完关掉。', (api) => !openModelOn(api), (api) => setOpenModel(api, false), { target: card('presets', '开源模型开关') }),
      ],
    },
    {
      id: 'engines', no: 8, version: 2, title: '外挂能力', summary: '云端开关和档位表（工具还在测试）',
      setup: (api) => go(api, 'engines'),
      steps: [tell('<b>外挂能力卡</b>管抠像、解析这些工具：打开<b>云端开关</b>就用云端算力，下面的档位表写着每档能做什么（工具还在测试）。', [card('engines', '外挂能力卡'), labelled((api) => visibleOne(api, '.ec-cloud'), '云端开关')])],
    },
    {
      id: 'free-mode', no: 9, version: 1, title: '自由模式', summary: '每张卡随便摆、卡组堆叠、一键收起',
      setup: (api) => go(api, 'settings', 'freemode'),
      steps: [
        tell('<b>自由摆放</b>：每张卡都能拖到屏幕上任何地方，几张叠在一起成卡组。', { app: '#setsec-freemode', label: '自由摆放' }, { needs: settingsNeed('freemode') }),
        tryStep('打开自由摆放模式', '打开自由摆放模式。', (api) => freeOn(api), (api) => setFree(api, true), { needs: settingsNeed('freemode'), target: { app: '#setsec-freemode', label: '自由摆放模式' } }),
        demo('按住卡顶上的小横线拖动。', async (api) => { await dragCard(api, 'generation', 260, 60); }, card('generation', '按住小横线拖')),
        {
          kind: 'try', task: '拖一张卡', text: '你来拖一张卡。',
          enter: (api) => { api.__pos = cardPositions(api); },
          check: (api) => { const now = cardPositions(api); const was = api.__pos || {}; return Object.keys(now).some((k) => was[k] && Math.abs(now[k].x - was[k].x) + Math.abs(now[k].y - was[k].y) > 40); },
          help: (api) => dragCard(api, topCard(api) || 'generation', 220, 140),
        },
        tryStep('设「一键收起 / 展开」快捷键', '给「一键收起 / 展开」设个快捷键（推荐 Ctrl + Alt + Enter）。', (api) => !!shortcutOf(api, 'collapse'), (api) => record(api, 'collapse', 'mod+alt+enter'),
          { enter: (api) => go(api, 'settings', 'shortcuts'), target: { app: '[data-setting="collapseShortcut"]', label: '一键收起 / 展开' } }),
        {
          kind: 'try', text: '按两次快捷键：收起，再展开。',
          task: (api) => (shortcutOf(api, 'collapse') ? '按两次 ' + keyText(shortcutOf(api, 'collapse')) : '按两次一键收起快捷键'),
          check: (api, m) => api.since(m, 'key:collapse') >= 2,
          help: async (api) => { await api.shortcut('collapse'); await api.sleep(900); await api.shortcut('collapse'); },
        },
        tryStep('关掉自由摆放模式', '最后关掉自由摆放模式。', (api) => !freeOn(api), (api) => setFree(api, false), { enter: (api) => go(api, 'settings', 'freemode') }),
      ],
    },
    {
      id: 'settings', no: 10, version: 2, title: '生成卡与设置', summary: '生成卡上的参数；设置卡最常用的那些',
      setup: (api) => go(api, 'generation'),
      steps: [
        tell('<b>生成卡</b>上是每次出图都可能改的：模型、分辨率、比例、张数。', card('generation', '生成卡')),
        settingsExplain('provider', '<b>用哪家生图</b>、<b>出图花谁的钱</b>：自己的 Key 或者平台积分。', [['provider', '用哪家生图'], ['imagecompute', '出图花谁的钱']]),
        settingsExplain('align', '<b>对齐与校色</b>：结果和原图对齐、颜色拉回原图；<b>抓图与出图</b>管尺寸。', [['align', '对齐与校色'], ['output', '抓图与出图']]),
        settingsExplain('return', '<b>传回到 PS</b>：图层类型、<b>编组与联动</b>、<b>边缘羽化</b>。', [['return', '传回到 PS'], ['group', '编组与联动'], ['feather', '边缘羽化']]),
        settingsExplain('sound', '<b>完成音效</b>、<b>配色</b>、<b>透明与毛玻璃</b>。', [['sound', '完成音效'], ['theme', '配色'], ['display', '透明与毛玻璃']]),
        settingsExplain('interaction', '<b>滚轮与预览</b>的手感，还有<b>快捷键</b>。', [['interaction', '滚轮与预览'], ['shortcuts', '快捷键']]),
        settingsExplain('checkpoint', '<b>检查点</b>、<b>缓存</b>和<b>账号云备份</b>：东西丢不了。', [['checkpoint', '检查点'], ['cache', '缓存'], ['backup', '账号云备份']]),
        settingsExplain('photoshop', '<b>Photoshop 联动</b>和<b>关于软件</b>（这里能重看教程）。', [['photoshop', 'Photoshop 联动'], ['about', '关于软件']]),
        tryStep('张数调到 2', '回到生成卡，把张数调到 2。', (api) => Number(peek(api).batch) === 2, (api) => setBatch(api, 2), { enter: (api) => go(api, 'generation'), target: card('generation') }),
      ],
    },
    {
      id: 'history', no: 11, version: 2, title: '记录与恢复', summary: '滚动攒光',
      setup: (api) => go(api, 'history'),
      steps: [
        tell('<b>记录与恢复</b>：每次出图都记在这里，随时找回。', card('history', '记录与恢复')),
        demo('慢慢滚是在卡里翻记录，不会换卡：', async (api) => { await api.wheel(card('history'), { times: 6, deltaY: 80, gap: 160 }); }, card('history')),
        demo('快速连续滚，边上的光攒满了才换卡：', async (api) => { await api.wheel(card('history'), { times: 14, deltaY: 120, gap: 25 }); await api.sleep(600); await go(api, 'history'); }, card('history')),
        tryStep('快速连续滚，把卡翻走', '你来：快速连续滚，把这张卡翻走。', (api) => topCard(api) !== 'history', (api) => api.wheel(card('history'), { times: 14, deltaY: 120, gap: 0 }), { target: card('history') }),
      ],
    },
    {
      id: 'shortcuts-snip', no: 12, version: 1, title: '快捷键和截图参考图', summary: '一键填入推荐快捷键；不在 PS 里也能截图当参考图', needsPlugin: false,
      setup: (api) => go(api, 'settings', 'shortcuts'),
      steps: [
        settingsExplain('shortcuts', '推荐的快捷键：Ctrl + 2 开始生成，Ctrl + 3 加参考图，Ctrl + 4 一键收起，Ctrl + 5 换下一家。', [['shortcuts', '快捷键']]),
        tell('<b>加参考图快捷键</b>有两种用法：Photoshop 在前面时取选区；别的程序在前面时变成截图。', { app: '[data-setting="referenceShortcut"]', label: '加参考图快捷键' }, { needs: settingsNeed('shortcuts') }),
        tell('截到的参考图一样出现在主卡下面的参考图卡里。', belowTarget()),
        tryStep('四个快捷键都设上（照推荐的，或者你自己的）', '把四个快捷键都设上。', (api) => ['generation', 'reference', 'collapse', 'provider'].every((w) => !!shortcutOf(api, w)), async (api) => {
          await record(api, 'generation', 'mod+2'); await record(api, 'reference', 'mod+3'); await record(api, 'collapse', 'mod+4'); await record(api, 'provider', 'mod+5');
        }, { needs: settingsNeed('shortcuts') }),
      ],
    },
    {
      id: 'features-1025', no: 13, version: 1, title: '分割、眼神调整、补正方形', summary: '只抠新加的东西带蒙版传回；改眼神；带参考图自动补正方形',
      setup: async (api) => { await go(api, 'generation'); await ensureReturned(api); },
      steps: [
        tell('任务卡上的<b>分割</b>：只把新加的东西抠出来，带蒙版传回。', belowTarget('分割')),
        tell('剪影上的工具箱里有<b>眼神调整</b>，改眼睛看的方向。', card('presets', '剪影上的工具箱 → 眼神调整')),
        tell('带参考图出图时会<b>自动补成正方形</b>，结果贴回时再裁回来。', { app: '#setsec-output', label: '设置 → 抓图与出图' }, { enter: (api) => go(api, 'settings', 'output') }),
        tell('这几样以后用到时再点开看看。'),
      ],
    },
    {
      id: 'features-1029', no: 14, version: 1, title: '工具箱照 K3 重做', summary: '工具竖条；分区三件套；半合成 / 场景 / 尻特效 / 手绘布光；报错卡自己收；图钉', needsPlugin: false,
      setup: (api) => go(api, 'presets'),
      steps: [
        tell('工具箱重做了：剪影旁边一条<b>工具竖条</b>。', card('presets', '剪影上的工具箱 → 工具与功能')),
        tell('<b>分区三件套</b>：先分区、再挑、再出图。'),
        tell('新工具：<b>半合成、场景、特效、手绘布光</b>。'),
        tell('<b>报错卡</b>处理完会自己收起来。', belowTarget()),
        tell('卡上的<b>图钉</b>：钉住后滚轮不会把它翻走。'),
        settingsExplain('interaction', '这些手感都在<b>设置 → 交互</b>里调。', [['interaction', '设置 → 交互']]),
      ],
    },
    {
      id: 'finish', no: 15, version: 2, title: '收尾', summary: '接下来做什么、在哪重看教程', needsPlugin: false,
      steps: [tell('教程就到这里！接下来打开你自己的照片试试。想再看哪一章：<b>设置 → 关于软件 → 重新看教程</b>。')],
    },
  ];

  function moveRef(api, from, to) {
    const w = api.app;
    const R = w && w.K4PresetReferences;
    const t = refThumbs(api);
    if (!R || typeof R.moveTo !== 'function' || !t[from] || !t[to]) return false;
    try { Promise.resolve(R.moveTo(t[from].dataset.kind, Number(t[from].dataset.index), Number(t[to].dataset.index))).catch(() => {}); return true; } catch (_) { return false; }
  }
  // The page's own hit test finds a point of the part on the silhouette; that point is clicked.
  async function clickPart(api, part) {
    const ui = api.app && api.app.PRESETUI;
    const P = api.app && api.app.PRESETS;
    const canvasEl = api.q('.block-card[data-card="presets"] canvas');
    if (canvasEl && P && typeof P.hitTest === 'function') {
      const r = canvasEl.getBoundingClientRect();
      scan: for (let y = 0.04; y <= 0.96; y += 0.02) {
        for (let x = 0.1; x <= 0.9; x += 0.02) {
          let hit = null;
          try { hit = P.hitTest(x, y); } catch (_) { hit = null; }
          const id = hit && typeof hit === 'object' ? hit.id || hit.part : hit;
          if (id === part) {
            const at = api.appToScreen({ left: r.left + x * r.width, top: r.top + y * r.height, width: 0, height: 0 });
            await api.clickAt(at.left, at.top);
            break scan;
          }
        }
      }
    }
    if (selectedPart(api) !== part) { try { if (ui && typeof ui.selectAsset === 'function') ui.selectAsset(part); } catch (_) { /* the check keeps waiting */ } }
  }
  function presetFilter(api) { try { return str(api.app.PRESETUI.state.filter); } catch (_) { return ''; } }
  // The picture inside a thumbnail is what takes clicks.
  const cellPicture = (api) => { const c = cells(api)[0]; return c ? c.querySelector('img') || c : null; };
  // The colour versions live behind the newest task card's eye: a click opens the menu of versions.
  const eyeButton = (api) => { const t = newestTask(api); const c = t && api.q('#tasks > .task[data-task="' + t.id + '"]'); return c ? c.querySelector('[data-task-eye]') : null; };
  // Picks the first of `order` that is not the version shown now; yields the one picked.
  async function pickVersion(api, order) {
    const eye = eyeButton(api);
    if (!eye) return '';
    await api.click(eye);
    if (!(await api.until(() => api.q('.k4-color-menu [data-color-version]'), 3000))) return '';
    const item = order.map((v) => api.q('.k4-color-menu [data-color-version="' + v + '"]')).find((n) => n && !n.classList.contains('cur'));
    if (!item) { await api.click(eye); return ''; }
    const v = item.getAttribute('data-color-version');
    const t = newestTask(api);
    await api.click(item);
    // A version not computed yet is computed first; a new pick would stop that, so the switch
    // is waited for (it ends shown, or ends having said why not).
    const live = () => (t && api.app && typeof api.app.taskById === 'function' ? api.app.taskById(t.id) : null);
    await api.until(() => str((newestTask(api) || {}).colorVersion) === v || !(live() && live()._colorSwitch), 60000);
    return v;
  }
  // The page shows a thumbnail's layer on a move over its picture (not on the pointer merely
  // resting there while cards slide), so the hand moves over the pictures themselves.
  async function sweepCells(api) {
    const c = cells(api);
    for (const cell of [c[1], c[0]]) if (cell) await api.hover(cell.querySelector('img') || cell);
  }
  const cells = (api) => api.qa('.pv-cell.pv-ready').filter((n) => api.visible(n));
  function selectedPart(api) { try { return api.app.PRESETUI.state.selAsset || null; } catch (_) { return null; } }
  function starred(api) { try { return (api.app.PRESETS.presets() || []).filter((p) => p.starred).length; } catch (_) { return 0; } }
  function refThumbs(api) { return api.qa('.refc-strip .refc-thumb'); }
  function refCount(api) { return refThumbs(api).length; }
  function refOrder(api) { return refThumbs(api).map((n) => n.style.backgroundImage.slice(-48)).join('|'); }
  function openModelOn(api) { const s = api.settings || {}; return !!(s.qwenMode || s.openModel); }
  async function setOpenModel(api, on) {
    const sw = api.qa('[data-setting="qwenMode"], [data-open-model]').find((x) => api.visible(x));
    if (sw && !!sw.checked !== on) { await api.click(sw); return; }
    api.saveSettings({ qwenMode: on });
  }
  function freeOn(api) { try { return !!api.app.K4FreeMode.isActive(); } catch (_) { return false; } }
  async function setFree(api, on) {
    const sw = api.q('[data-setting="freeMode"]');
    if (sw && api.visible(sw) && !!sw.checked !== on) { await api.click(sw); await api.sleep(300); }
    if (freeOn(api) !== on) { try { api.app.K4FreeMode.set(on); } catch (_) {} }
  }
  function cardPositions(api) {
    const out = {};
    for (const n of api.qa('.block-card[data-card]')) { if (!api.visible(n)) continue; const r = n.getBoundingClientRect(); out[n.dataset.card] = { x: r.left, y: r.top }; }
    return out;
  }
  async function dragCard(api, id, dx, dy) {
    const bar = api.q('.block-card[data-card="' + id + '"] [data-dragbar]');
    if (!bar) return;
    const r = bar.getBoundingClientRect();
    await api.dragApp({ x: r.left + r.width / 2, y: r.top + r.height / 2 }, { x: r.left + r.width / 2 + dx, y: r.top + r.height / 2 + dy });
  }

  for (const ch of chapters) { Object.freeze(ch.steps); Object.freeze(ch); }
  root.K4Tutorial = Object.freeze({ chapters: Object.freeze(chapters), REGIONS, PRESET_ID });
})(typeof window !== 'undefined' ? window : globalThis);
