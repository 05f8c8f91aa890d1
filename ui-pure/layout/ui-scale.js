/* K4UiScale — the page's knowledge of the window zoom ("界面大小") and its settings section.
 * The shell keeps the factor in its own configuration and applies it before the page loads,
 * so the size follows the computer, never the account. The applied factor is published as
 * `__k4Zoom`, which the bridge divides screen coordinates by. */
(function (root) {
  'use strict';

  const MIN = 70;
  const MAX = 150;
  const STEP = 5;
  const QUICK = [80, 90, 100, 110, 125];
  // Under the settings section whose line already says 「整个软件一起放大缩小；笔记本屏幕放不下就调小」:
  // the tip adds only what that line does not say.
  const TIP = '卡片、文字、按钮和窗口一起变；松开滑条就生效，下次打开还是这个大小。只影响这台电脑。';

  const state = { scale: 1, wanted: 1, fitMax: null, supported: false, busy: false, error: '' };
  const mounts = new Set();
  let booting = null;

  const pct = (factor) => Math.round(Number(factor) * 100);
  function clampPercent(percent) {
    const n = Number(percent);
    const p = Number.isFinite(n) ? Math.round(n / STEP) * STEP : 100;
    return Math.min(MAX, Math.max(MIN, p));
  }
  const bridge = () => (root.uiwin && root.uiwin.uiScale) || null;
  const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

  function take(reply, fallbackScale) {
    const s = Number(reply && reply.scale);
    state.scale = s > 0 ? s : fallbackScale;
    const w = Number(reply && reply.wanted);
    state.wanted = w > 0 ? w : state.scale;
    const f = Number(reply && reply.fitMax);
    state.fitMax = reply && reply.fitMax !== null && f > 0 ? f : null;
  }

  function publish() {
    root.__k4Zoom = state.scale;
    // The sheets read it (tokens.css): description lines keep a readable size when it is small.
    const doc = root.document;
    if (doc && doc.documentElement && doc.documentElement.style) doc.documentElement.style.setProperty('--ui-zoom', String(state.scale > 0 ? state.scale : 1));
    for (const repaint of mounts) { try { repaint(); } catch (_) {} }
  }

  function cappedNote() { return '这块屏放不下 ' + pct(state.wanted) + '%，自动用了放得下的最大 ' + pct(state.scale) + '%'; }

  function boot() {
    const b = bridge();
    if (!b || typeof b.get !== 'function') {
      state.supported = false;
      publish();
      return Promise.resolve(state.scale);
    }
    state.supported = true;
    if (booting) return booting;
    booting = Promise.resolve().then(() => b.get()).then((reply) => {
      if (reply && reply.ok && Number(reply.scale) > 0) {
        take(reply, state.scale);
        // Otherwise the user would think the chosen size had not been kept.
        if (pct(state.wanted) > pct(state.scale)) {
          const text = cappedNote();
          root.setTimeout(() => {
            if (typeof UI !== 'undefined' && UI && typeof UI.toast === 'function') UI.toast(text, 'info', 6000);
          }, 2500);
        }
      }
      publish();
      return state.scale;
    }, () => { publish(); return state.scale; }).finally(() => { booting = null; });
    return booting;
  }

  function set(percent) {
    const p = clampPercent(percent);
    const b = bridge();
    if (!b || typeof b.set !== 'function') return Promise.resolve({ ok: false, error: '这一份软件不能调界面大小' });
    if (state.busy) return Promise.resolve({ ok: false, error: '正在调，稍等' });
    state.busy = true;
    state.error = '';
    publish();
    const asked = p / 100;
    return Promise.resolve().then(() => b.set(asked)).then((reply) => {
      if (reply && reply.ok) {
        take(reply, asked);
        if (reply.saved === false) state.error = reply.error ? String(reply.error) : '';
      } else {
        state.error = (reply && reply.error) ? String(reply.error) : '没调成';
      }
      return reply || { ok: false };
    }, (e) => {
      state.error = errText(e);
      return { ok: false, error: state.error };
    }).finally(() => { state.busy = false; publish(); });
  }

  function describe() {
    const p = pct(state.scale);
    return p === 100 ? '跟随系统（100%）' : p + '%（在系统缩放基础上）';
  }

  const { el } = globalThis.K4Dom || require('../kit/dom.js');

  function mountSettings(container) {
    if (!container) return null;
    const doc = root.document;
    container.replaceChildren();
    // Drawn under the section's own title 「界面大小」, so it has no heading of its own.
    const box = el('div', 'k4-ui-scale', container);
    const row = el('div', 'k4-ui-scale-row', box);
    const range = el('input', 'k4-ui-scale-range', row);
    range.type = 'range'; range.min = String(MIN); range.max = String(MAX); range.step = String(STEP);
    range.setAttribute('aria-label', '界面大小');
    const value = el('span', 'k4-ui-scale-value', row);
    const quick = el('div', 'k4-ui-scale-quick', box);
    const buttons = QUICK.map((q) => {
      const b = el('button', 'k4-ui-scale-chip', quick, q === 100 ? '跟随系统（100%）' : q + '%');
      b.type = 'button';
      b.addEventListener('click', () => { apply(q); });
      return [q, b];
    });
    const status = el('div', 'k4-ui-scale-status', box);
    status.setAttribute('role', 'status');
    el('p', 'k4-ui-scale-tip', box, TIP);
    let applying = null;

    function apply(p) {
      applying = clampPercent(p);
      repaint();
      return set(applying).finally(() => { applying = null; repaint(); });
    }
    function repaint() {
      const applied = pct(state.scale);
      const focused = doc.activeElement === range;
      if (!focused) range.value = String(applied);
      value.textContent = (focused ? range.value : String(applied)) + '%';
      range.disabled = !state.supported || state.busy;
      for (const [q, b] of buttons) { b.classList.toggle('on', q === applied); b.disabled = !state.supported || state.busy; }
      status.classList.toggle('is-error', !!state.error);
      if (!state.supported) status.textContent = '这一份软件不能调界面大小（只有正式软件里能调）。';
      else if (applying !== null) status.textContent = '正在调到 ' + applying + '%…';
      else if (state.error) status.textContent = state.error;
      else {
        let text = '现在：' + describe();
        if (pct(state.wanted) > applied) text += '。' + cappedNote() + '（换到大屏上会回到 ' + pct(state.wanted) + '%）';
        else if (state.fitMax !== null && state.scale > state.fitMax) text += '。这个大小比这块屏还大，窗口已经铺满屏幕，边上一截可能看不全，看不全就调小一点';
        status.textContent = text;
      }
    }
    const onInput = () => { value.textContent = range.value + '%'; };
    // Only a change the user made applies: no script can resize the window by faking it.
    const onChange = (e) => { if (e.isTrusted) apply(Number(range.value)); else repaint(); };
    range.addEventListener('input', onInput);
    range.addEventListener('change', onChange);
    mounts.add(repaint);
    repaint();
    if (!state.supported) boot().then(repaint);
    return function unmount() {
      mounts.delete(repaint);
      range.removeEventListener('input', onInput);
      range.removeEventListener('change', onChange);
      box.remove();
    };
  }

  const K4UiScale = {
    MIN, MAX,
    boot, set, describe,
    current: () => state.scale,
    mountSettings,
    _state: () => Object.assign({}, state),
  };
  root.K4UiScale = K4UiScale;
  boot();
})(window);
