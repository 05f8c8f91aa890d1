/* GLOW_TOOL — the glow's preview dialog ("辉光预览") and its controls. The user tunes the glow on
 * a reduced copy in the glow worker; the final render runs at the capture's full size only when
 * the preview on screen belongs to the current values. `controls` is also what the preset
 * interface draws in the tool strip, so both places edit the same parameters the same way. */
(function (root) {
  'use strict';

  const doc = root.document;
  const CALL_TIMEOUT_MS = 180000;
  const PREVIEW_DELAY_MS = 75;
  const T = Object.freeze({
    title: '辉光预览',
    help: '拖动参数即时预览。确认后按原始尺寸计算；传回位置固定为本次抓取的 Photoshop 文档和区域。参数会保存到当前预设。',
    preparing: '正在准备预览…', updating: '正在更新辉光预览…', updated: '预览已更新 · 最终结果保持原始尺寸',
    rendering: '正在计算原尺寸结果，可以取消…',
    timeout: '辉光计算超时，请缩小选区后重试', noWorker: '辉光计算线程无法启动', closed: '辉光预览已关闭', failed: '辉光计算失败',
  });
  const SLIDERS = [
    ['threshold', '高光阈值', 0, 100, 1, '越高，只提取越亮的区域。'],
    ['radius', '辉光范围', 0, 10, 0.1, '以图片长边为基准，调大扩散得更远。'],
    ['strength', '强度', 0, 200, 1, '0 保持原图；数值越大，效果越明显。'],
  ];
  const BLENDS = [['softLight', '柔光'], ['linearDodge', '线性减淡（添加）'], ['overlay', '叠加']];

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const messageOf = (e) => (e && e.message ? String(e.message) : str(e));
  const fail = (m, code) => Object.assign(new Error(m), { code: code || 'GLOW_PREVIEW_FAILED' });
  const core = () => root.GLOW_CORE;
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const scriptUrl = doc && doc.currentScript && doc.currentScript.src ? doc.currentScript.src : '';
  function workerUrl() {
    const base = scriptUrl || (root.location ? new URL('color/glow-tool.js', root.location.href).href : 'color/glow-tool.js');
    return new URL('glow-worker.js', base).href;
  }

  // ── the controls ─────────────────────────────────────────────────────────────────
  // Draws the sliders, the blend select and the highlight switch into the container with the
  // given values; every edit calls onChange with the one changed field.
  function controls(container, values, onChange) {
    const v = core().params(values);
    const box = el('div', 'glow-controls', container);
    const inputs = [];
    const emit = (patch) => { if (typeof onChange === 'function') onChange(patch); };
    for (const [key, name, min, max, step, help] of SLIDERS) {
      const row = el('label', 'glow-row', box);
      const label = el('span', 'glow-label', row);
      const show = (n) => { label.textContent = name + ' · ' + String(n) + '%'; };
      show(v[key]);
      const input = el('input', '', row);
      Object.assign(input, { type: 'range', min: String(min), max: String(max), step: String(step), value: String(v[key]) });
      input.dataset.glow = key;
      input.setAttribute('aria-label', name);
      el('span', 'glow-help', row, help);
      input.addEventListener('input', () => { const n = Number(input.value); v[key] = n; show(n); emit({ [key]: n }); });
      inputs.push(input);
    }
    const brow = el('label', 'glow-row', box);
    el('span', 'glow-label', brow, '混合方式');
    const select = el('select', '', brow);
    select.dataset.glow = 'blend';
    select.setAttribute('aria-label', '混合方式');
    for (const [value, text] of BLENDS) { const o = el('option', '', select, text); o.value = value; }
    select.value = v.blend;
    select.addEventListener('change', () => { v.blend = select.value; emit({ blend: select.value }); });
    inputs.push(select);
    const crow = el('label', 'glow-row glow-check', box);
    const check = el('input', 'k4tw-check', crow);
    check.type = 'checkbox';
    check.checked = v.copyHighlights;
    check.dataset.glow = 'copyHighlights';
    el('span', 'glow-label', crow, '复制高光');
    el('span', 'glow-help', crow, '在扩散辉光之外再叠加一层清晰高光。');
    check.addEventListener('change', () => { v.copyHighlights = check.checked; emit({ copyHighlights: check.checked }); });
    inputs.push(check);
    return {
      values: () => Object.assign({}, v),
      setDisabled(flag) { for (const i of inputs) i.disabled = !!flag; },
      dispose() { box.remove(); },
    };
  }

  // ── the worker client ────────────────────────────────────────────────────────────
  // One call at a time is not enforced here (the worker queues); every call has its own
  // time-out, and a time-out or a worker error ends the worker and everything still waiting.
  function client(options) {
    const o = options || {};
    const timeoutMs = CALL_TIMEOUT_MS;
    // A clock may be handed in (tests); the page's own timers otherwise.
    const clock = o.clock && typeof o.clock.setTimeout === 'function' ? o.clock : { setTimeout: (f, ms) => root.setTimeout(f, ms), clearTimeout: (t) => root.clearTimeout(t) };
    const pending = new Map();
    let seq = 0;
    let dead = null;
    let worker = null;
    const stop = () => { if (worker) { try { worker.terminate(); } catch (_) { /* gone */ } } worker = null; };
    const failAll = (message) => {
      dead = dead || message;
      stop();
      for (const p of pending.values()) { clock.clearTimeout(p.timer); p.reject(fail(message)); }
      pending.clear();
    };
    try {
      worker = new root.Worker(o.url || workerUrl());
      worker.onmessage = (ev) => {
        const m = ev && ev.data ? ev.data : {};
        const p = pending.get(m.id);
        if (!p) return;
        pending.delete(m.id);
        clock.clearTimeout(p.timer);
        if (m.ok) p.resolve(m);
        else p.reject(fail(str(m.error) || T.failed));
      };
      worker.onerror = (ev) => {
        if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
        failAll(str(ev && ev.message) || T.noWorker);
      };
    } catch (_) { dead = T.noWorker; worker = null; }
    return {
      call(type, payload) {
        if (dead) return Promise.reject(fail(dead));
        const id = ++seq;
        return new Promise((resolve, reject) => {
          const timer = clock.setTimeout(() => failAll(T.timeout), timeoutMs);
          pending.set(id, { resolve, reject, timer });
          try { worker.postMessage(Object.assign({}, payload || {}, { id, type })); } catch (e) { pending.delete(id); clock.clearTimeout(timer); reject(fail(messageOf(e) || T.noWorker)); }
        });
      },
      close() { failAll(T.closed); },
      pending: () => pending.size,
    };
  }

  // ── the dialog ───────────────────────────────────────────────────────────────────
  let current = null;
  function open(options) {
    const o = options || {};
    if (current) current.cancel();
    return new Promise((resolve) => {
      const work = client(o.client);
      const urls = [];
      let params = core().params(o.params);
      let revision = 0, shown = -1, inFlight = false, rendering = false, closed = false, timer = 0;

      const dlg = el('dialog', 'glow-dialog', doc.body);
      dlg.setAttribute('aria-label', T.title);
      el('h2', 'glow-title', dlg, T.title);
      el('p', 'glow-intro', dlg, T.help);
      const pics = el('div', 'glow-pics', dlg);
      const fig = (caption) => { const f = el('figure', 'glow-fig', pics); const img = el('img', '', f); img.alt = caption; el('figcaption', '', f, caption); return img; };
      const before = fig('原图');
      const after = fig('辉光');
      const ctl = controls(dlg, params, (patch) => { params = core().params(Object.assign({}, params, patch)); changed(); });
      const status = el('div', 'glow-status', dlg, T.preparing);
      status.setAttribute('role', 'status');
      const bar = el('div', 'glow-buttons', dlg);
      const cancelBtn = el('button', 'glow-btn', bar, '取消');
      cancelBtn.type = 'button';
      cancelBtn.dataset.glowAct = 'cancel';
      const finishBtn = el('button', 'glow-btn glow-primary', bar, '完成计算');
      finishBtn.type = 'button';
      finishBtn.dataset.glowAct = 'finish';
      finishBtn.disabled = true;

      const urlOf = (blob) => { const u = root.URL.createObjectURL(blob); urls.push(u); return u; };
      function close(result) {
        if (closed) return;
        closed = true;
        if (current === handle) current = null;
        root.clearTimeout(timer);
        root.removeEventListener('lumivander:storage-context', onAccount);
        work.close();
        try { dlg.close(); } catch (_) { /* already closed */ }
        dlg.remove();
        for (const u of urls) root.URL.revokeObjectURL(u);
        resolve(result);
      }
      const handle = { cancel: () => close(null) };
      current = handle;
      const onAccount = () => close(null);
      root.addEventListener('lumivander:storage-context', onAccount);

      function changed() {
        revision++;
        finishBtn.disabled = true;
        root.clearTimeout(timer);
        timer = root.setTimeout(kick, PREVIEW_DELAY_MS);
      }
      function kick() {
        if (closed || inFlight || rendering) return;
        root.clearTimeout(timer);
        inFlight = true;
        const rev = revision;
        status.textContent = T.updating;
        work.call('preview', { params }).then((m) => {
          inFlight = false;
          if (closed) return;
          if (rev !== revision) { kick(); return; }
          after.src = urlOf(m.blob);
          shown = rev;
          status.textContent = T.updated;
          finishBtn.disabled = false;
        }, (e) => {
          inFlight = false;
          if (closed) return;
          status.textContent = messageOf(e);
          if (typeof o.onError === 'function') o.onError(e);
          if (rev !== revision) kick();
        });
      }
      function finish() {
        if (closed || rendering || inFlight || shown !== revision) return;
        rendering = true;
        ctl.setDisabled(true);
        finishBtn.disabled = true;
        status.textContent = T.rendering;
        const used = Object.assign({}, params);
        work.call('render', { params: used }).then((m) => {
          close({ blob: m.blob, thumb: m.thumb, width: m.width, height: m.height, params: used });
        }, (e) => {
          rendering = false;
          if (closed) return;
          ctl.setDisabled(false);
          finishBtn.disabled = shown !== revision;
          status.textContent = messageOf(e);
        });
      }
      cancelBtn.addEventListener('click', () => close(null));
      finishBtn.addEventListener('click', finish);
      dlg.addEventListener('cancel', (ev) => { ev.preventDefault(); close(null); });
      try { dlg.showModal(); } catch (_) { dlg.setAttribute('open', ''); }

      work.call('load', { blob: o.blob }).then((m) => {
        if (closed) return;
        before.src = urlOf(m.original);
        if (typeof o.onLoaded === 'function') { try { o.onLoaded({ original: m.original, thumb: m.thumb }); } catch (_) { /* the run reports its own */ } }
        kick();
      }, (e) => {
        if (closed) return;
        status.textContent = messageOf(e);
        if (typeof o.onError === 'function') o.onError(e);
      });
    });
  }

  const GLOW_TOOL = Object.freeze({ TEXT: T, CALL_TIMEOUT_MS, PREVIEW_DELAY_MS, open, controls, client, isOpen: () => !!current });
  if (root) root.GLOW_TOOL = GLOW_TOOL;
  if (typeof module === 'object' && module.exports) module.exports = GLOW_TOOL;
})(typeof window !== 'undefined' ? window : globalThis);
