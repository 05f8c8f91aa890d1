// ui-main/01-base — shared helpers of the main script. The numbered parts of ui-main/ are joined
// in name order into one script (ui-main.js) and share one scope: a function of a later
// part may be called from an earlier one, and deferred work runs after all parts ran.
// Each part starts with this kind of header, which the join removes.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

// The kit's one DOM helper, under the short name every part uses: text always goes in as
// text, never as markup.
function el(tag, className, parent, text) { return K4Dom.el(tag, className, parent, text); }

// Page address query keys: "ui-test" (automated test page), "announce-test" (the
// announcement runs all the same), "tutorial" (inside the tutorial window).
const PAGE_QUERY = (() => { try { return new URL(location.href).searchParams; } catch (_) { return new URLSearchParams(''); } })();
const UI_TEST = PAGE_QUERY.has('ui-test');
const IN_TUTORIAL = !!window.__K4_TUTORIAL__ || PAGE_QUERY.has('tutorial');

// The page is drawn once every script of it has run (see html[data-k4-layout] in the base
// sheet): DOMContentLoaded comes after the last parser-blocking script.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => { document.documentElement.dataset.k4Layout = 'ready'; }, { once: true });
else document.documentElement.dataset.k4Layout = 'ready';

// A layout asked for many times between two frames runs once, in the next frame's callback:
// frame callbacks run before the frame is drawn, so no frame shows the state before it, and a
// layout that reads sizes made the engine lay the page out again at every ask. The timer stands
// in where no frame comes (a hidden or covered window), so the layout is late there, never lost;
// while the page is still being parsed no frame comes either, and a layout then would lay out
// the half-built page on the spot, so the timer waits for the parse to end.
// `run` is called with the ask settled; calling `settle()` first, as a direct layout does, drops
// the ask it answers.
function layoutOncePerFrame(run) {
  let pending = null;
  const settle = () => {
    const p = pending;
    if (!p) return;
    pending = null;
    if (p.frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(p.frame);
    clearTimeout(p.timer);
  };
  const go = () => { if (!pending) return; settle(); run(); };
  const late = () => {
    if (!pending) return;
    if (document.readyState === 'loading') pending.timer = setTimeout(late, 100);
    else go();
  };
  const soon = () => {
    if (pending) return;
    pending = { frame: null, timer: null };
    pending.frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(go) : null;
    pending.timer = setTimeout(late, 100);
  };
  return { soon, settle, pending: () => !!pending };
}

function debugLine(text) {
  console.log(text);
  if (window.uiwin && typeof uiwin.debugLog === 'function') uiwin.debugLog(String(text));
}

// Copies text for the user: the clipboard interface, else (missing or refused) a hidden text
// area and the copy command. Resolves whether the text was copied.
async function copyText(text) {
  const t = String(text == null ? '' : text);
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') { await navigator.clipboard.writeText(t); return true; }
  } catch (_) { /* the copy command below */ }
  const area = document.createElement('textarea');
  area.value = t;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch (_) { ok = false; } finally { area.remove(); }
  return ok;
}
