/* The tool strip's photo batch queue: the queue's session (K4BatchQueue.attach) drawn and driven
 * from the strip. The panel paints from the session's snapshot at once and on every change;
 * thumbnails are object URLs it owns and revokes. */
(function (root) {
  'use strict';

  const TW = root.K4ToolWorkbench;
  const PP = root.K4PresetPicker;
  if (!TW || typeof TW.definePanel !== 'function') return;
  const { el, mainButton, hint, report, messageOf } = TW.ui;
  const doc = root.document;

  const MISSING = '批处理模块没有加载，请重新打开软件。';
  const EMPTY = '队列是空的。在 PS 里框选后点下面的「加入当前选区」。';
  const CURRENT = '当前主界面配置';
  const RETRYABLE = ['failed', 'interrupted', 'cancelled'];

  const BODY = '<div class="k4tw-section">批处理队列 · 每项冻结照片、区域和参数</div>'
    + '<div class="k4tw-list" data-twbqlist></div>'
    + '<div class="k4tw-row"><span class="k4tw-label">队列</span><output class="k4tw-readonly" data-twbqcount>0 项</output></div>'
    + '<div class="k4tw-section">添加到队列</div>'
    + '<div class="k4tw-row" data-twbqpicker>' + (PP ? PP.html('当前主界面配置 · 点这里换预设，也可以直接打字搜') : '') + '</div>'
    + '<div class="k4tw-btns"><button type="button" class="k4tw-btn" data-twbq="add">+ 加入当前选区</button></div>'
    + '<div class="k4tw-section">执行</div>'
    + mainButton('开始批处理')
    + '<div class="k4tw-btns"><button type="button" class="k4tw-btn" data-twbq="stop" data-twreg="stop" hidden>停止当前与后续</button>'
    + '<button type="button" class="k4tw-btn" data-twbq="dedupe">去掉重复项</button>'
    + '<button type="button" class="k4tw-btn" data-twbq="clear">清空队列</button></div>'
    + '<div class="k4tw-status" data-twbqstatus role="status"></div>';

  function mount(body) {
    const Q = root.K4BatchQueue;
    const status = body.querySelector('[data-twbqstatus]');
    const list = body.querySelector('[data-twbqlist]');
    const count = body.querySelector('[data-twbqcount]');
    const main = body.querySelector('[data-twrun]');
    const btn = (name) => body.querySelector('[data-twbq="' + name + '"]');
    if (!Q || typeof Q.attach !== 'function') {
      body.querySelectorAll('button, input').forEach((b) => { b.disabled = true; });
      list.innerHTML = hint(MISSING);
      status.textContent = MISSING;
      return null;
    }
    let session = null;
    let closed = false;
    let snap = null;
    let presetSig = '';
    let rowSig = '';
    const urls = new Map();
    const picker = PP ? PP.mount(body.querySelector('[data-twbqpicker]'), { extra: [{ id: '', title: CURRENT }], initial: '' }) : null;

    const fail = (e) => {
      if (closed) return;
      status.textContent = messageOf(e);
      report((e && e.code) || 'BATCH_QUEUE_FAILED', messageOf(e));
    };
    const call = (name, ...args) => {
      if (!session || typeof session[name] !== 'function') return;
      Promise.resolve().then(() => session[name](...args)).catch(fail);
    };

    function thumbInto(frame, id) {
      if (!id || !session || typeof session.thumb !== 'function') return;
      const put = (url) => { const img = el('img', 'k4tw-thumb', frame); img.alt = ''; img.src = url; };
      if (urls.has(id)) { const u = urls.get(id); if (u) put(u); return; }
      urls.set(id, '');
      Promise.resolve(session.thumb(id)).then((blob) => {
        if (closed || !blob || !root.URL || typeof root.URL.createObjectURL !== 'function') return;
        const url = root.URL.createObjectURL(blob);
        urls.set(id, url);
        if (frame.isConnected && !frame.querySelector('img')) put(url);
      }).catch(() => {});
    }

    function drawRows(s, locked) {
      const items = Array.isArray(s.items) ? s.items : [];
      const sig = JSON.stringify([locked, items.map((v) => [v.id, v.thumb, v.docName, v.size, v.presetTitle, v.label, v.status, v.error])]);
      if (sig === rowSig) return;
      rowSig = sig;
      const focused = list.contains(doc.activeElement) ? [doc.activeElement.closest('[data-item]'), doc.activeElement.getAttribute('data-act')] : null;
      const scroll = list.scrollTop;
      list.textContent = '';
      if (!items.length) { el('div', 'k4tw-note', list, EMPTY); return; }
      items.forEach((v, i) => {
        const row = el('div', 'k4tw-item', list);
        row.dataset.item = String(v.id);
        row.dataset.status = String(v.status || '');
        el('span', 'k4tw-itempos', row, String(i + 1));
        const frame = el('span', 'k4tw-thumbbox', row);
        thumbInto(frame, v.thumb);
        const text = String(v.docName || '') + (v.size ? ' · ' + v.size : '') + ' · ' + String(v.presetTitle || '') + ' · ' + String(v.label || v.status || '') + (v.error ? ' · ' + v.error : '');
        el('span', 'k4tw-itemtext', row, text);
        const acts = el('span', 'k4tw-itembtns', row);
        const act = (label, name, title, fn) => {
          const b = el('button', 'k4tw-btn sm', acts, label);
          b.type = 'button';
          b.setAttribute('data-act', name);
          if (title) { b.title = title; b.setAttribute('aria-label', title); }
          b.disabled = locked;
          b.addEventListener('click', fn);
          return b;
        };
        if (i > 0) act('▲', 'up', '上移', () => call('move', v.id, -1));
        if (i < items.length - 1) act('▼', 'down', '下移', () => call('move', v.id, 1));
        if (RETRYABLE.includes(v.status)) act('重新排队', 'retry', '', () => call('retry', v.id));
        if (v.status !== 'running') act('×', 'remove', '删除这一项', () => call('remove', v.id));
      });
      list.scrollTop = scroll;
      if (focused && focused[0]) {
        const again = list.querySelector('[data-item="' + focused[0].dataset.item + '"] [data-act="' + focused[1] + '"]');
        if (again) { try { again.focus({ preventScroll: true }); } catch (_) { /* gone */ } }
      }
    }

    function paint(next) {
      if (closed) return;
      const s = next && typeof next === 'object' ? next : (session && typeof session.snapshot === 'function' ? session.snapshot() : null);
      if (!s) return;
      snap = s;
      const locked = !!(s.busy || s.running);
      const presets = Array.isArray(s.presets) ? s.presets : [];
      const sig = JSON.stringify(presets.map((p) => [p.id, p.title]));
      if (picker && sig !== presetSig) {
        presetSig = sig;
        picker.setPresets(presets);
        if (picker.value() && !presets.some((p) => String(p.id) === picker.value())) picker.set('');
      }
      if (picker) picker.setDisabled(locked);
      drawRows(s, locked);
      const n = Number(s.count) || 0, q = Number(s.queued) || 0;
      count.textContent = n + ' 项 · ' + q + ' 项待运行';
      btn('add').disabled = locked;
      btn('dedupe').disabled = locked;
      btn('clear').disabled = locked;
      const stop = btn('stop');
      stop.hidden = !s.running;
      stop.disabled = false;
      main.disabled = locked || q < 1;
      if (s.status) status.textContent = String(s.status);
    }

    body._twRun = () => { if (session && !(snap && (snap.busy || snap.running))) return session.run(); return undefined; };
    btn('add').addEventListener('click', () => call('enqueue', picker ? picker.value() : ''));
    btn('dedupe').addEventListener('click', () => call('dedupe'));
    btn('clear').addEventListener('click', () => call('clear'));
    btn('stop').addEventListener('click', () => call('stop'));

    let unsubscribe = null;
    main.disabled = true;
    Promise.resolve().then(() => Q.attach()).then((s) => {
      if (closed) return;
      if (!s || typeof s !== 'object') throw new Error('没有拿到批处理会话');
      session = s;
      if (typeof s.subscribe === 'function') {
        const off = s.subscribe((next) => paint(next));
        unsubscribe = typeof off === 'function' ? off : null;
      }
      paint();
      // The queue's store loads on first use; the panel is a use.
      if (typeof Q.ensure === 'function') Promise.resolve(Q.ensure()).then(() => paint(), fail);
    }).catch((e) => {
      if (closed) return;
      status.textContent = '批处理队列打不开：' + messageOf(e);
      report('BATCH_QUEUE_FAILED', '批处理队列打不开：' + messageOf(e));
    });

    return () => {
      closed = true;
      if (unsubscribe) { try { unsubscribe(); } catch (_) { /* gone */ } }
      for (const u of urls.values()) if (u && root.URL && typeof root.URL.revokeObjectURL === 'function') root.URL.revokeObjectURL(u);
      urls.clear();
    };
  }

  TW.definePanel('batch-queue', () => ({ body: BODY, onMount: mount }));
})(window);
