/* The tool strip's DLSS panel: the session of K4DLSS.attach() drawn and driven from the strip.
 * It paints from the session's snapshot at once and on every change; the preview is an object
 * URL it owns and revokes. Errors are reported by the module; the panel only keeps promises
 * from going unhandled. */
(function (root) {
  'use strict';

  const TW = root.K4ToolWorkbench;
  if (!TW || typeof TW.definePanel !== 'function') return;
  const { el, mainButton, hint, esc } = TW.ui;
  const doc = root.document;

  const MISSING = 'DLSS 模块没有加载，请重新打开软件。';
  const RESUME_FIRST = '上一次增强还没结束：点「恢复传输」继续，或点「取消任务」后再开始。';
  const SLIDERS = [['intensity', '处理强度', 1], ['localTone', '本地色调', 1], ['localStruct', '本地结构', 1], ['skin', '皮肤质感', 2], ['smoothProtect', '平滑区保护', 1]];

  const BODY = '<div class="k4tw-section">增强参数</div>'
    // The strip's slider grid: one label column for all five, so their tracks start and end
    // together (in flex rows each track began where its label ended).
    + SLIDERS.map(([k, label, max]) => '<div class="k4tw-slider"><span class="k4tw-label">' + esc(label) + '</span>'
      + '<input type="range" class="k4tw-range" min="0" max="' + max + '" step="0.01" data-twdl="' + k + '"><output class="k4tw-val" data-twdlval="' + k + '"></output></div>').join('')
    + '<div class="k4tw-row"><span class="k4tw-label">渲染风格</span><select class="k4tw-select" data-twdl="style"><option value="0">默认</option><option value="1">自然</option><option value="2">电影</option></select></div>'
    + '<div class="k4tw-row"><span class="k4tw-label">完成后自动传回</span><button type="button" class="k4tw-sw" role="switch" aria-checked="false" data-twdlauto aria-label="完成后自动传回"></button></div>'
    + mainButton('开始增强完整画布')
    + '<div class="k4tw-bar k4dl-bar"><div class="k4tw-barfill k4dl-fill" data-twdlbar></div></div>'
    + '<div class="k4tw-btns"><button type="button" class="k4tw-btn" data-twdlact="resume">恢复传输</button>'
    + '<button type="button" class="k4tw-btn" data-twdlact="cancel">取消任务</button>'
    + '<button type="button" class="k4tw-btn" data-twdlact="transfer">传回 PS</button></div>'
    + '<div class="k4tw-section">增强前 / 后</div>'
    + '<div class="k4tw-result k4dl-preview" data-twdlpreview><div class="k4tw-note">开始后先显示整张画布，完成后换成增强结果</div></div>'
    + '<div class="k4tw-status" data-twdlstatus role="status"></div>';

  function mount(body) {
    const D = root.K4DLSS;
    const status = body.querySelector('[data-twdlstatus]');
    const main = body.querySelector('[data-twrun]');
    if (!D || typeof D.attach !== 'function') {
      body.querySelectorAll('button, input, select').forEach((b) => { b.disabled = true; });
      body.querySelector('[data-twdlpreview]').innerHTML = hint(MISSING);
      status.textContent = MISSING;
      return null;
    }
    const session = D.attach();
    const bar = body.querySelector('[data-twdlbar]');
    const preview = body.querySelector('[data-twdlpreview]');
    const auto = body.querySelector('[data-twdlauto]');
    const act = (name) => body.querySelector('[data-twdlact="' + name + '"]');
    const controls = Array.from(body.querySelectorAll('[data-twdl]'));
    let closed = false;
    let snap = null;
    let url = '';
    let shown = null;
    const call = (name, ...args) => Promise.resolve().then(() => session[name](...args)).catch(() => { /* the module reports and shows it */ });

    function paint(next) {
      if (closed) return;
      const s = next || session.snapshot();
      snap = s;
      TW.setTag(body, s.signedIn ? '● 已连接 · 控制服务' : '● 未连接 · 请先登录', s.signedIn ? 'k4dl-on' : 'k4dl-off');
      for (const c of controls) {
        const k = c.getAttribute('data-twdl');
        c.disabled = !!s.paramsLocked;
        // A control in the user's hand is never overwritten by a repaint.
        if (doc.activeElement !== c) c.value = String(s.parameters[k]);
        const out = body.querySelector('[data-twdlval="' + k + '"]');
        if (out) out.textContent = Number(s.parameters[k]).toFixed(2);
      }
      auto.classList.toggle('on', !!s.autoReturn);
      auto.setAttribute('aria-checked', s.autoReturn ? 'true' : 'false');
      bar.style.width = Math.max(0, Math.min(100, Number(s.progress) || 0)) + '%';
      act('resume').disabled = !s.canResume;
      act('cancel').disabled = !s.canCancel;
      const tr = act('transfer');
      tr.disabled = !s.canTransfer;
      tr.textContent = s.placed ? '已传回到 PS' : '传回 PS';
      main.disabled = !!s.busy || (!s.canCapture && !s.canResume);
      const blob = s.preview && s.preview.blob;
      if (blob !== shown) {
        shown = blob || null;
        if (url) { root.URL.revokeObjectURL(url); url = ''; }
        preview.textContent = '';
        if (blob) {
          url = root.URL.createObjectURL(blob);
          const img = el('img', 'k4tw-thumb k4dl-img', preview);
          img.alt = str(s.preview.label);
          img.src = url;
          el('div', 'k4tw-note', preview, str(s.preview.label));
        } else el('div', 'k4tw-note', preview, '开始后先显示整张画布，完成后换成增强结果');
      }
      status.textContent = str(s.status);
    }
    const str = (v) => (v === undefined || v === null ? '' : String(v));

    // A live job is never started twice: the main button only explains how to go on.
    body._twRun = async () => {
      const s = session.snapshot();
      if (s.busy) return undefined;
      if (s.canResume) { status.textContent = RESUME_FIRST; return undefined; }
      try {
        await session.capture();
        if (closed) return undefined;
        if (session.snapshot().canRun) await session.start();
      } catch (_) { /* the module reports and shows it */ }
      return undefined;
    };
    const offs = [];
    const on = (n, type, fn) => { n.addEventListener(type, fn); offs.push(() => n.removeEventListener(type, fn)); };
    for (const c of controls) {
      const k = c.getAttribute('data-twdl');
      on(c, 'input', () => { session.setParam(k, Number(c.value)); });
      on(c, 'change', () => { session.setParam(k, Number(c.value)); paint(); });
    }
    on(auto, 'click', () => { if (snap && !snap.busy) session.setAutoReturn(!snap.autoReturn); });
    on(act('resume'), 'click', () => call('resume'));
    on(act('cancel'), 'click', () => call('cancel'));
    on(act('transfer'), 'click', () => call('transfer'));
    const off = session.subscribe((s) => paint(s));
    return () => {
      closed = true;
      if (typeof off === 'function') off();
      for (const f of offs.splice(0)) f();
      if (url) root.URL.revokeObjectURL(url);
    };
  }

  TW.definePanel('dlss', () => ({ body: BODY, onMount: mount }));
})(window);
