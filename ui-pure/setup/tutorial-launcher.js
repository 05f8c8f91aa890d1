/* K4TutorialLauncher — the main window's way into the tutorial: opens the tutorial window on
 * request (the about section's "重新看教程", the onboarding guide) and, once per run of the
 * program, by itself after start-up while any chapter has not been played to its end. */
(function (root) {
  'use strict';

  const KEY = 'lumivander.k4.tutorial.progress.v1';
  const SESSION_FLAG = 'lumivander.k4.tutorial.autoShown';
  const TICK_MS = 2000;
  // 20 minutes: a user who never finishes setting up is not asked again in this run.
  const MAX_TICKS = 600;

  const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
  function progress() {
    try {
      const v = JSON.parse(root.localStorage.getItem(KEY) || '{}');
      return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch (_) { return {}; }
  }
  function chapters() {
    const t = root.K4Tutorial;
    return t && Array.isArray(t.chapters) ? t.chapters : [];
  }
  // Skipped chapters stay pending: skipping is not seeing.
  function pending() {
    const done = progress().done || {};
    return chapters().filter((c) => !(Number(done[c.id]) >= (Number(c.version) || 1)));
  }
  async function open(chapter) {
    const t = root.uiwin && root.uiwin.tutorial;
    if (!t || typeof t.open !== 'function') return { ok: false, error: '这一份软件没有教程窗口' };
    try {
      return await t.open(chapter === undefined || chapter === null ? '' : String(chapter));
    } catch (e) {
      return { ok: false, error: errText(e) };
    }
  }

  function ready() {
    let q = null;
    try { q = new URLSearchParams(root.location.search); } catch (_) { q = null; }
    if (!q || q.has('ui-test')) return false;
    const F = root.K4FirstRun, S = root.K4Setup, B = root.K4Backend;
    if (!F || typeof F.isComplete !== 'function' || !F.isComplete()) return false;
    if (!S || typeof S.isRequired !== 'function' || S.isRequired()) return false;
    const st = B && typeof B.state === 'function' ? B.state() : null;
    return !!(st && st.signedIn);
  }
  const flagged = () => { try { return root.sessionStorage.getItem(SESSION_FLAG) === '1'; } catch (_) { return false; } };
  // The chapters are of the main page's rest (kit/late-scripts.js): before it has run there are
  // none to count, and a tick then would take every chapter for seen.
  const restPending = () => { const L = root.K4LateScripts; return !!(L && typeof L.restPending === 'function' && L.restPending()); };
  function report(message) {
    try { if (root.ERR && typeof root.ERR.report === 'function') root.ERR.report('TUTORIAL_OPEN_FAILED', { message: message || '教程窗口没打开' }); } catch (_) { /* nothing else to tell */ }
  }

  const auto = { ticks: 0, timer: null, stopped: false };
  function stop() { auto.stopped = true; if (auto.timer) { clearInterval(auto.timer); auto.timer = null; } }
  async function tick() {
    if (auto.stopped) return;
    if (flagged()) return stop();
    if (restPending()) return;
    auto.ticks += 1;
    if (!ready()) { if (auto.ticks >= MAX_TICKS) stop(); return; }
    stop();
    if (!pending().length) return;
    try { root.sessionStorage.setItem(SESSION_FLAG, '1'); } catch (_) { /* opens once all the same */ }
    const r = await open('');
    if (!r || r.ok === false) report(r && r.error);
  }
  function startAuto() {
    if (root.__K4_TUTORIAL__ || auto.timer || auto.stopped) return;
    auto.timer = setInterval(tick, TICK_MS);
  }

  root.K4TutorialLauncher = Object.freeze({ open, pending, progress, key: KEY, SESSION_FLAG, _auto: auto });
  // Inside the tutorial copy there is nothing to launch.
  if (!root.__K4_TUTORIAL__ && root.document) {
    if (root.document.readyState === 'loading') root.document.addEventListener('DOMContentLoaded', startAuto, { once: true });
    else startAuto();
  }
})(typeof window !== 'undefined' ? window : globalThis);
