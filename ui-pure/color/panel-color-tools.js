/* The tool strip's colour panels: two-zone colour match ("color-match") and AI colour grading
 * ("color-grade"), both drawn from and driving the colour-tools session (K4ColorTools.attach).
 * The panel paints from the session's snapshot; its thumbnails are object URLs it owns and
 * revokes; a grading request being typed reaches the session 400 ms after the last key, and
 * always before a run and before the panel lets go of the session. */
(function (root) {
  'use strict';

  const TW = root.K4ToolWorkbench;
  if (!TW || typeof TW.definePanel !== 'function') return;
  const { el, esc, mainButton, hint, report, messageOf } = TW.ui;
  const doc = root.document;

  const MISSING = '调色模块没有加载，请重新打开软件。';
  const NOT_READY = '调色会话还没准备好，稍等一下再点';
  const PROMPT_DELAY_MS = 400;
  const STATUS = { running: '处理中…', ready: '已完成', failed: '未完成', cancelled: '已停止' };

  const slot = (key, title, empty, grab, clear, clearTitle) => '<div class="k4tw-section">' + esc(title) + '</div>'
    + '<div class="k4tw-slot" data-twct-slot="' + key + '" data-empty="' + esc(empty) + '"></div>'
    + '<div class="k4tw-btns"><button type="button" class="k4tw-btn" data-twct="capture-' + key + '">' + esc(grab) + '</button>'
    + '<button type="button" class="k4tw-btn sm" data-twct="clear-' + key + '"' + (clearTitle ? ' title="' + esc(clearTitle) + '" aria-label="' + esc(clearTitle) + '"' : '') + '>' + esc(clear) + '</button></div>';
  const select = (label, field, options) => '<div class="k4tw-row"><span class="k4tw-label">' + esc(label) + '</span><select data-twct-field="' + field + '">'
    + options.map(([v, t]) => '<option value="' + esc(v) + '">' + esc(t) + '</option>').join('') + '</select></div>';
  const autoSwitch = '<div class="k4tw-row"><span class="k4tw-label">完成后自动传回</span><button type="button" class="k4tw-sw" role="switch" aria-checked="false" aria-label="完成后自动传回" data-twct-field="autoReturn"></button></div>';
  const results = '<div class="k4tw-section">结果</div><div class="k4tw-slot" data-twct-result data-empty="还没有结果"></div>'
    + '<div class="k4tw-btns"><button type="button" class="k4tw-btn" data-twct="transfer">传回到 PS</button>'
    + '<button type="button" class="k4tw-btn" data-twct="stop" hidden>停止</button></div>'
    + '<div class="k4tw-status" data-twct-status role="status"></div>';

  const BODY = {
    match: slot('a', '① A · 参照色（颜色来源）', '还没抓取', '↺ 载入选区', '✕', '移除 A')
      + slot('b', '② B · 要改的（目标）', '还没抓取', '↺ 载入选区', '✕', '移除 B')
      + '<div class="k4tw-section">校色方式</div>'
      + select('方式', 'method', [['global', '整体匹配 · 构图不同'], ['precise', '精准匹配 · 构图相近']])
      + select('方向', 'direction', [['ab', 'A → B（按 A 的颜色改 B）'], ['ba', 'B → A（按 B 的颜色改 A）']])
      + '<div class="k4tw-slider"><span>强度</span><input type="range" min="0" max="100" step="1" data-twct-field="amount" aria-label="强度"><span data-twct-amount>100%</span></div>'
      + autoSwitch + mainButton('开始匹配') + results,
    grade: slot('a', '参考图（可选）', '不抓也行：只按文字要求调色', '↺ 抓取参考', '清除', '')
      + '<div class="k4tw-section">调色要求</div>'
      + '<textarea maxlength="12000" data-twct-field="prompt" placeholder="例如：暖色胶片氛围，肤色自然，压低绿色饱和度" aria-label="调色要求"></textarea>'
      + '<div class="k4tw-section">参数</div>'
      + select('混合模式', 'blendMode', [['color', '颜色 · 保留原明度'], ['softLight', '柔光'], ['overlay', '叠加'], ['multiply', '正片叠底'], ['screen', '滤色'], ['normal', '正常']])
      + autoSwitch + mainButton('开始调色') + results,
  };

  function mount(body, mode) {
    const C = root.K4ColorTools;
    const status = body.querySelector('[data-twct-status]');
    const main = body.querySelector('[data-twrun]');
    const q = (sel) => body.querySelector(sel);
    const field = (name) => q('[data-twct-field="' + name + '"]');
    if (!C || typeof C.attach !== 'function') {
      body.querySelectorAll('button, input, select, textarea').forEach((b) => { b.disabled = true; });
      status.textContent = MISSING;
      report('COLOR_TOOL_FAILED', MISSING);
      return null;
    }
    let session = null;
    let closed = false;
    let snap = null;
    let unsubscribe = null;
    let promptTimer = 0;
    let promptPending = null;
    const urls = new Map();

    const quiet = (p) => Promise.resolve(p).catch(() => {});
    const call = (name, ...args) => (session && typeof session[name] === 'function' ? quiet(Promise.resolve().then(() => session[name](...args))) : Promise.resolve());
    // The text the user is typing: sent once, now, when something must not wait for it.
    function flushPrompt() {
      root.clearTimeout(promptTimer);
      promptTimer = 0;
      if (promptPending === null || !session) return Promise.resolve();
      const text = promptPending;
      promptPending = null;
      return call('set', 'prompt', text);
    }

    function thumbInto(box, id, caption) {
      box.textContent = '';
      if (!id) { el('div', 'k4tw-note', box, box.dataset.empty || ''); return; }
      const frame = el('div', 'k4tw-thumbbox', box);
      const put = (url) => { const img = el('img', 'k4tw-thumb', frame); img.alt = ''; img.src = url; };
      el('div', 'k4tw-note', box, caption);
      if (urls.has(id)) { const u = urls.get(id); if (u) put(u); return; }
      urls.set(id, '');
      Promise.resolve(session.thumb(id)).then((blob) => {
        if (closed || !blob) return;
        const url = root.URL.createObjectURL(blob);
        urls.set(id, url);
        if (frame.isConnected && !frame.querySelector('img')) put(url);
      }).catch(() => {});
    }
    const zoneCaption = (z) => (z.docName ? z.docName + ' · ' : '') + z.width + ' × ' + z.height;

    function paint(next) {
      if (closed || !next) return;
      const s = next;
      snap = s;
      const busy = !!s.busy;
      const focused = doc.activeElement;
      for (const key of ['a', 'b']) {
        const box = q('[data-twct-slot="' + key + '"]');
        if (!box) continue;
        const z = s[key];
        const sig = z ? z.id : '';
        if (box.dataset.sig !== sig) { box.dataset.sig = sig; thumbInto(box, z && z.id, z ? zoneCaption(z) : ''); }
        const grab = q('[data-twct="capture-' + key + '"]'), clear = q('[data-twct="clear-' + key + '"]');
        if (grab) grab.disabled = busy;
        if (clear) clear.disabled = busy || !z;
      }
      for (const name of ['method', 'direction', 'blendMode']) {
        const c = field(name);
        if (!c) continue;
        if (c !== focused) c.value = s[name];
        c.disabled = busy;
      }
      const amount = field('amount');
      if (amount) {
        if (amount !== focused) { amount.value = String(Math.round(Number(s.amount) * 100)); q('[data-twct-amount]').textContent = Math.round(Number(s.amount) * 100) + '%'; }
        amount.disabled = busy;
      }
      const prompt = field('prompt');
      if (prompt) { if (prompt !== focused && promptPending === null) prompt.value = s.prompt || ''; prompt.disabled = busy; }
      const sw = field('autoReturn');
      sw.classList.toggle('on', !!s.autoReturn);
      sw.setAttribute('aria-checked', s.autoReturn ? 'true' : 'false');
      sw.disabled = busy;

      const runs = (Array.isArray(s.runs) ? s.runs : []).filter((r) => r.mode === mode);
      const run = runs[runs.length - 1] || null;
      const out = run && run.outputs && run.outputs[0] ? run.outputs[0] : null;
      const rbox = q('[data-twct-result]');
      const rsig = JSON.stringify([run && run.id, run && run.status, run && run.error, out]);
      if (rbox.dataset.sig !== rsig) {
        rbox.dataset.sig = rsig;
        const label = run ? (STATUS[run.status] || run.status) + (run.error ? '：' + run.error : '') : '';
        thumbInto(rbox, out && out.id, label);
        if (run && !out) { rbox.textContent = ''; el('div', 'k4tw-note', rbox, label); }
      }
      const transfer = q('[data-twct="transfer"]');
      transfer.disabled = busy || !out || out.complete || out.uncertain;
      transfer.textContent = out && out.complete ? '已传回到 PS' : out && out.uncertain ? '传回待核对（先看图层面板）' : '传回到 PS';
      q('[data-twct="stop"]').hidden = !busy;
      main.disabled = busy;
      if (s.status) status.textContent = String(s.status);
    }

    body._twRun = () => {
      if (!session) { report('TOOL_OPEN_FAILED', NOT_READY); return undefined; }
      if (snap && snap.busy) return undefined;
      if (mode === 'grade') return flushPrompt().then(() => session.capture('b')).then(() => session.run()).catch(() => {});
      return flushPrompt().then(() => session.run()).catch(() => {});
    };
    for (const key of ['a', 'b']) {
      const grab = q('[data-twct="capture-' + key + '"]'), clear = q('[data-twct="clear-' + key + '"]');
      if (grab) grab.addEventListener('click', () => call('capture', key));
      if (clear) clear.addEventListener('click', () => call('clear', key));
    }
    for (const name of ['method', 'direction', 'blendMode']) { const c = field(name); if (c) c.addEventListener('change', () => call('set', name, c.value)); }
    const amount = field('amount');
    if (amount) {
      amount.addEventListener('input', () => { q('[data-twct-amount]').textContent = amount.value + '%'; });
      amount.addEventListener('change', () => call('set', 'amount', Number(amount.value) / 100));
    }
    const prompt = field('prompt');
    if (prompt) prompt.addEventListener('input', () => {
      promptPending = prompt.value;
      root.clearTimeout(promptTimer);
      promptTimer = root.setTimeout(flushPrompt, PROMPT_DELAY_MS);
    });
    field('autoReturn').addEventListener('click', () => { if (snap && !snap.busy) call('set', 'autoReturn', !snap.autoReturn); });
    q('[data-twct="transfer"]').addEventListener('click', () => {
      const runs = (snap && Array.isArray(snap.runs) ? snap.runs : []).filter((r) => r.mode === mode);
      const run = runs[runs.length - 1];
      if (run) call('transfer', run.id, 0);
    });
    q('[data-twct="stop"]').addEventListener('click', () => { if (session) session.stop(); });

    main.disabled = true;
    Promise.resolve().then(() => C.attach(mode)).then((s) => {
      if (closed) { if (s && typeof s.detach === 'function') s.detach(); return; }
      if (!s || typeof s !== 'object') throw new Error('没有拿到调色会话');
      session = s;
      const off = s.subscribe((next) => paint(next));
      unsubscribe = typeof off === 'function' ? off : null;
    }).catch((e) => {
      if (closed) return;
      status.textContent = '调色会话打不开：' + messageOf(e);
      report('COLOR_TOOL_FAILED', '调色会话打不开：' + messageOf(e));
    });

    return () => {
      closed = true;
      const s = session;
      if (unsubscribe) { try { unsubscribe(); } catch (_) { /* gone */ } }
      for (const u of urls.values()) if (u) root.URL.revokeObjectURL(u);
      urls.clear();
      // The last words typed still reach the session before it is let go.
      flushPrompt().then(() => { if (s && typeof s.detach === 'function') s.detach(); });
    };
  }

  TW.definePanel('color-match', () => ({ body: BODY.match, onMount: (b) => mount(b, 'match') }));
  TW.definePanel('color-grade', () => ({ body: BODY.grade, onMount: (b) => mount(b, 'grade') }));
})(window);
