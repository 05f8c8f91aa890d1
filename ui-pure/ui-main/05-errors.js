// ui-main/05-errors — the error stack under the main cards (L1 capsules, L2 cards, L3
// decision cards with their detail layers), the popup facade `UI` that ERR and every
// module draw through, the L4 path into the blocking-error window, and `K4Undo`.
// Shares one scope with the other parts of the main script.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const ERR_STEP = 24;
const ERR_VISIBLE = 4;
const ERR_TASK_GAP = 24;
const ERR_CARD_W = 300;
const errCards = [];          // stack order: index 0 is the top (decision cards, pinned, rest)
let errCur = 0;               // index of the front card
let errMoreOpen = false;
let blockingCount = 0;
let __errDetail = null;       // the page's open error detail layer (wheel and gesture routing act on it)
const errorsEl = document.getElementById('errors');

// The stack is laid out once per frame however many of its cards came, went or moved in it:
// its layout reads the main cards' and its own sizes, and each toast asked for it four times
// (a forced layout of the page each), a hundred times and more while eight runs were in flight.
// setErrors() itself stays immediate (a click that moves the front card answers at once).
// A frame that also places the pile lays the error stack out inside that pass, not a second
// time beside it.
const errLayout = layoutOncePerFrame(() => {
  if (stackPlace.pending()) updateStackPositions(true);
  else if (typeof taskLayout !== 'undefined' && taskLayout.pending()) setTasks();
  else setErrors();
});
function setErrorsSoon() { errLayout.soon(); }

function errIcon(level, size) {
  const glyph = { ok: 'check', info: 'info', warn: 'warning', err: 'close' }[level] || 'info';
  const span = document.createElement('span');
  span.className = 'ec-ic ec-ic-' + (level in { ok: 1, info: 1, warn: 1, err: 1 } ? level : 'info');
  if (window.ICON) span.innerHTML = ICON.render(glyph, size || 20);
  return span;
}

function updatePopupLock() { syncBlockingLock(); }
function blockingAdd(delta) {
  blockingCount = Math.max(0, blockingCount + delta);
  updatePopupLock();
}

function errSeverity(o) { return resolveErrorSeverity(o); }

function errReportAction(prefix, e) {
  const message = prefix + (e && e.message ? e.message : String(e));
  if (window.ERR) ERR.report('UI_ACTION_FAILED', { message });
  else console.error('[报错卡] ' + message);
}

function addErrorCard(options) {
  const o = options || {};
  if (!errorsEl) return null;
  const severity = errSeverity(o);
  if (severity === 'L4') return openL4Window(o);
  const level = o.level || (severity === 'L1' ? 'info' : 'err');
  // A capsule saying what one still showing says tells nothing new: the one showing takes the
  // new time instead of a second copy. Eight runs each said "传回完毕" and the like, and their
  // copies pushed the notices that did need reading under the stack's four visible places.
  if (severity === 'L1' && !o.action) {
    const text = o.title || o.body || '提示';
    const same = errCards.find((r) => !r.closed && r.renew && r.level === level && r.text === text);
    if (same) return same.renew(o);
  }
  const card = document.createElement('div');
  card.className = 'error-card ec-' + severity.toLowerCase();
  card.dataset.severity = severity;
  card.dataset.level = level;
  if (severity === 'L3') card.dataset.decision = '1';
  if (o.pin === 'top') card.dataset.pinTop = '1';
  if (o.persistent) card.dataset.persistent = '1';
  if (o.code) card.dataset.code = String(o.code);
  const head = el('div', 'ec-head', card);
  head.appendChild(errIcon(level, 20));
  const rec = { el: card, detailEl: null, severity, level, pinned: o.pin === 'top', decision: severity === 'L3', opts: o, closed: false, timer: null, left: 0, startedAt: 0 };
  if (severity === 'L1') {
    el('div', 'ec-title', head, o.title || o.body || '提示');
    if (o.action && typeof o.action.run === 'function') {
      const b = el('button', 'ec-action', head, o.action.label || '撤销');
      b.type = 'button';
      b.addEventListener('click', (e) => {
        e.stopPropagation();
        try { o.action.run(); } catch (err) { console.error('[提示卡] 操作按钮出错', err); }
        close();
      });
    }
  } else {
    el('div', 'ec-title', head, o.title || '提示');
    if (o.bodyNode && o.bodyNode.nodeType === 1) {
      card.classList.add('ec-rich');
      const body = el('div', 'ec-body', card);
      body.appendChild(o.bodyNode);
    } else if (o.body) {
      el('div', 'ec-desc', card, o.body);
    }
  }
  el('div', 'ec-light', card);
  if (window.BG && typeof BG.applyErrorToCard === 'function') {
    try { BG.applyErrorToCard(card, severity); } catch (_) {}
  }

  if (severity !== 'L1' && (o.detail || o.confirm !== false)) {
    const detail = document.createElement('div');
    detail.className = 'error-detail';
    el('div', 'ed-text', detail, o.detail || o.body || '');
    if (o.confirm !== false) {
      const col = el('div', 'ed-btns', detail);
      const button = (label, cls, a) => { const b = el('button', 'ed-btn ' + cls, col, label); b.type = 'button'; b.dataset.a = a; return b; };
      for (const act of Array.isArray(o.actions) ? o.actions : []) {
        const b = button(act.label || '操作', act.primary ? 'primary' : '', act.key || 'action');
        b.addEventListener('click', (e) => {
          e.stopPropagation();
          try { const r = act.run && act.run(handle); if (r && typeof r.catch === 'function') r.catch((err) => errReportAction('', err)); } catch (err) { errReportAction('', err); }
        });
      }
      // The feedback module is of the page's rest: a card drawn before it ran offers it too, and
      // its press waits for the module.
      const feedbackOf = () => (window.K4Feedback && typeof K4Feedback.fromError === 'function' ? K4Feedback : null);
      const feedback = !!feedbackOf() || !!(window.K4LateScripts && typeof K4LateScripts.restPending === 'function' && K4LateScripts.restPending());
      if (feedback && o.code && !rec.pinned && (level === 'err' || level === 'warn') && (severity === 'L2' || (!o.onConfirm && !o.onCancel))) {
        button('反馈这个问题', '', 'feedback').addEventListener('click', (e) => {
          e.stopPropagation();
          if (severity === 'L3') close();
          pageRestReady().then(() => {
            const F = feedbackOf();
            if (!F) throw new Error('问题反馈模块没加载');
            return F.fromError({ code: o.code, level, title: o.title, body: o.body, detail: o.detail });
          }).catch((err) => errReportAction('打开问题反馈失败：', err));
        });
      }
      if (typeof o.retry === 'function') {
        button(o.retryLabel || '重试', 'primary', 'retry').addEventListener('click', (e) => {
          e.stopPropagation();
          close();
          try { const r = o.retry(); if (r && typeof r.catch === 'function') r.catch((err) => errReportAction('重试没发出去：', err)); } catch (err) { errReportAction('重试没发出去：', err); }
        });
      }
      if (o.cancel !== false && !o.persistent && (o.cancel || severity === 'L3')) {
        button(o.cancel || '取消', '', 'cancel').addEventListener('click', (e) => { e.stopPropagation(); runThenClose(o.onCancel); });
      }
      if (typeof o.retry !== 'function' && !o.persistent) {
        button(o.confirm || '确定', o.danger ? 'danger' : 'primary', 'confirm').addEventListener('click', (e) => { e.stopPropagation(); runThenClose(o.onConfirm); });
      }
    }
    rec.detailEl = detail;
  }

  function runThenClose(fn) {
    try { if (typeof fn === 'function') fn(); } finally { close(); }
  }

  function close() {
    if (rec.closed) return;
    rec.closed = true;
    if (rec.timer) { clearTimeout(rec.timer); rec.timer = null; }
    if (rec.decision && window.K4FocusScope) { try { K4FocusScope.unregisterConfirmation(card); } catch (_) {} }
    if (o.blocking) blockingAdd(-1);
    if (rec.detailEl) rec.detailEl.classList.remove('show');
    if (__errDetail === rec.detailEl) __errDetail = null;
    card.classList.add('leaving');
    card.style.transition = 'opacity .2s, transform .2s';
    card.style.opacity = '0';
    card.style.transform = (card.style.transform || '') + ' translateY(16px) scale(.97)';
    setTimeout(() => {
      card.remove();
      if (rec.detailEl) rec.detailEl.remove();
      const at = errCards.indexOf(rec);
      if (at >= 0) errCards.splice(at, 1);
      setErrorsSoon();
    }, 240);
  }
  rec.close = close;
  let handle = { close, el: card, detailEl: rec.detailEl };
  rec.handle = handle;

  // Order from the top: decision cards, pinned cards, the rest.
  const lastOf = (pred) => { let at = -1; errCards.forEach((r, i) => { if (pred(r)) at = i; }); return at; };
  const place = () => {
    let at;
    if (rec.decision) at = 0;
    else if (rec.pinned) at = lastOf((r) => r.decision) + 1;
    else at = Math.max(lastOf((r) => r.pinned), lastOf((r) => r.decision)) + 1;
    errCards.splice(at, 0, rec);
    const next = errCards[at + 1];
    const ref = next ? (next.detailEl || next.el) : null;
    if (rec.detailEl) errorsEl.insertBefore(rec.detailEl, ref);
    errorsEl.insertBefore(card, ref);
  };
  place();

  if (o.blocking) blockingAdd(1);
  if (o.expand && rec.detailEl) { rec.detailEl.classList.add('show'); __errDetail = rec.detailEl; }

  // A plain click toggles the detail layer; a drag or a long press does not.
  let down = null;
  card.addEventListener('pointerdown', (e) => { down = { x: e.clientX, y: e.clientY, t: Date.now() }; });
  card.addEventListener('click', (e) => {
    if (!rec.detailEl || (e.target && e.target.closest && e.target.closest('button'))) return;
    const d = down;
    down = null;
    if (d && (Math.abs(e.clientX - d.x) > 4 || Math.abs(e.clientY - d.y) > 4 || Date.now() - d.t > 600)) return;
    const show = !rec.detailEl.classList.contains('show');
    rec.detailEl.classList.toggle('show', show);
    __errDetail = show ? rec.detailEl : (__errDetail === rec.detailEl ? null : __errDetail);
  });

  if (severity === 'L1') {
    const readingMs = (x) => {
      const len = String(x.title || '').length + String(x.body || '').length;
      return Number(x.duration) > 0 ? Number(x.duration) : Math.min(8000, 2000 + 1000 * Math.ceil(len / 10));
    };
    const start = (left) => { rec.left = left; rec.startedAt = Date.now(); rec.timer = setTimeout(close, left); };
    start(readingMs(o));
    if (!o.action) {
      // Each caller holds the capsule it asked for: it leaves early only once every caller let it
      // go (a transfer's "正在传回图像…" stays while another transfer is still on its way), and
      // at the end of its time in any case.
      rec.text = o.title || o.body || '提示';
      rec.holders = 0;
      const hold = () => {
        rec.holders++;
        let held = true;
        return { close() { if (!held) return; held = false; if (--rec.holders <= 0) close(); }, el: card, detailEl: rec.detailEl };
      };
      rec.renew = (again) => {
        // Said again, it comes to the front as a new capsule would, wherever it had got to.
        const was = errCards.indexOf(rec);
        if (was >= 0) errCards.splice(was, 1);
        place();
        errCur = 0;
        setErrorsSoon();
        const ms = readingMs(again);
        if (rec.timer) {
          const left = rec.left - (Date.now() - rec.startedAt);
          if (ms > left) { clearTimeout(rec.timer); start(ms); }
        } else {
          // Paused under the pointer: it runs on from the longer time once the pointer leaves.
          rec.left = Math.max(rec.left, ms);
        }
        return hold();
      };
      handle = hold();
      rec.handle = handle;
    }
    card.addEventListener('mouseenter', () => {
      if (!rec.timer) return;
      clearTimeout(rec.timer);
      rec.timer = null;
      rec.left = Math.max(0, rec.left - (Date.now() - rec.startedAt));
    });
    card.addEventListener('mouseleave', () => { if (!rec.closed && !rec.timer) start(rec.left); });
  }

  errCur = 0;
  card.style.opacity = '0';
  card.style.transform = 'translateY(-46px) scale(.97, .86)';
  requestAnimationFrame(() => requestAnimationFrame(() => {
    if (rec.closed) return;
    card.style.transition = 'opacity .22s, transform .28s';
    card.style.opacity = '';
    setErrorsSoon();
  }));
  setErrorsSoon();
  setTimeout(setErrorsSoon, 300);
  return handle;
}

function errSafeClear(rec) {
  if (!rec || rec.closed || rec.opts.persistent) return false;
  const mode = rec.opts.safeClear || (rec.decision ? 'cancel' : 'none');
  try {
    if (mode === 'confirm' && typeof rec.opts.onConfirm === 'function') rec.opts.onConfirm();
    if (mode === 'cancel' && typeof rec.opts.onCancel === 'function') rec.opts.onCancel();
  } catch (e) {
    console.error('[报错卡] 一键清时回调出错', e);
  }
  rec.close();
  return true;
}

function clearAllErrorCards() {
  let n = 0;
  // Decision cards first, so the page unfreezes at once.
  for (const rec of errCards.filter((r) => r.decision)) if (errSafeClear(rec)) n++;
  for (const rec of errCards.filter((r) => !r.decision)) if (errSafeClear(rec)) n++;
  errMoreOpen = false;
  setTimeout(() => {
    if (errorsEl) errorsEl.querySelectorAll('.error-detail').forEach((d) => { if (!errCards.some((r) => r.detailEl === d)) d.remove(); });
    setErrorsSoon();
  }, 320);
  return n;
}

// One-click clear of a stack: one button per stack, created once and moved onto the stack's
// top card at the end of every layout. No message follows a clear: it would itself be a new
// card on the error stack.
const STACK_TRASH_ICON = '<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">'
  + '<path d="M4 7h16M9 7V4.5h6V7M6.5 7l1 13h9l1-13M10 11v5.5M14 11v5.5"/></svg>';
const STACK_TRASH = {
  tasks: { title: '清掉所有已经结束的任务卡（还在生成的留着；图都在「记录与恢复」里）', label: '清掉已结束的任务卡', run: () => { if (typeof clearFinishedTasks === 'function') clearFinishedTasks(); } },
  errors: { title: '清掉全部报错卡（要你决定的当作「取消」；公告算已读）', label: '清掉全部报错卡', run: () => clearAllErrorCards() },
};
const stackTrashButtons = {};
function placeStackTrash(stack, card) {
  const spec = STACK_TRASH[stack];
  if (!spec) return null;
  let btn = stackTrashButtons[stack];
  if (!card) { if (btn && btn.parentNode) btn.remove(); return null; }
  if (!btn) {
    btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'k4-stack-trash';
    btn.setAttribute('data-stack-trash', stack);
    btn.title = spec.title;
    btn.setAttribute('aria-label', spec.label);
    btn.innerHTML = STACK_TRASH_ICON;
    // Neither a drag, a swipe nor the card's own click may start from the button.
    for (const type of ['pointerdown', 'mousedown']) btn.addEventListener(type, (e) => e.stopPropagation());
    btn.addEventListener('click', (e) => { e.preventDefault(); e.stopPropagation(); spec.run(); });
    stackTrashButtons[stack] = btn;
  }
  if (btn.parentNode !== card) card.appendChild(btn);
  return btn;
}

function topErrorEl() {
  const live = errCards.filter((r) => !r.closed);
  return live.length ? live[Math.min(errCur, live.length - 1)].el : null;
}

function errRect(x, y, w, h) { return { left: x, top: y, right: x + w, bottom: y + h }; }
function errOverlaps(a, b) { return a.left < b.right && a.right > b.left && a.top < b.bottom && a.bottom > b.top; }

function mainStackMetrics() {
  if (stackGeom && stackGeom.main) return stackGeom.main;
  const anchor = document.querySelector('.anchor');
  let left = 60, top = 60;
  if (anchor) {
    const cs = getComputedStyle(anchor);
    const l = parseFloat(cs.left), t = parseFloat(cs.top);
    if (Number.isFinite(l)) left = l;
    if (Number.isFinite(t)) top = t;
  }
  const cards = [...document.querySelectorAll('#stack > .block-card')].filter((c) => !c.hidden && c.style.display !== 'none');
  const depth = Math.min(Math.max(cards.length - 1, 0), 3);
  const width = Math.max(300, ...cards.map((c) => c.offsetWidth || 0));
  return { left, top, depth, width, count: cards.length, bottom: top + 400 + 34 * depth };
}

function taskCardsVisible() {
  const tasksEl = document.getElementById('tasks');
  return tasksEl ? [...tasksEl.querySelectorAll('.task:not(.leaving)')] : [];
}

// Placing the two stacks reads the page's layout (the main cards' extent, every card's size, the
// floating bars) and writes transforms, places and classes. A read after a write makes the
// engine lay the whole page out again before it can answer, so one pass (the pile's place, the
// pile, the error stack) reads all it needs first and then only writes. None of what it writes
// changes what it read: cards and bars keep their sizes wherever a stack goes, and the stack
// classes change no size. In free mode the units move the stacks between the steps, so each
// step reads for itself there.
let stackGeom = null;
function stackFreeMode() { return !!(window.K4FreeMode && K4FreeMode.isActive && K4FreeMode.isActive()); }
function cardSizeNow(n) { return { w: n.offsetWidth || 0, h: n.offsetHeight || 0 }; }
function barsNow() {
  return [...document.querySelectorAll('[data-floating-bar]:not([hidden]), #k4PrimaryNav.is-floating')].map((b) => b.getBoundingClientRect()).filter((r) => r.width && r.height);
}
function stackGeometry() {
  const main = mainStackMetrics();
  const size = new Map();
  const take = (n) => { if (n && !size.has(n)) size.set(n, cardSizeNow(n)); };
  taskCardsVisible().forEach(take);
  errCards.forEach((r) => { if (!r.closed) take(r.el); });
  let refs = null;
  if (window.K4ReferenceCard && K4ReferenceCard.measure) { try { refs = K4ReferenceCard.measure(); } catch (_) { refs = null; } }
  return { main, size, bars: barsNow(), refs };
}
function inStackPass(fn) {
  if (stackGeom || stackFreeMode()) return fn();
  stackGeom = stackGeometry();
  try { return fn(); } finally { stackGeom = null; }
}
function stackCardSize(n) {
  const known = stackGeom && stackGeom.size.get(n);
  return known || cardSizeNow(n);
}
function stackBars() {
  return stackGeom ? stackGeom.bars : barsNow();
}

// With both stacks empty there is nothing to place the pile beside yet: its place waits for the
// next frame instead of laying out a page still being built (the main script's start) or one
// about to change again.
const stackPlace = layoutOncePerFrame(() => updateStackPositions(true));
function updateStackPositions(now) {
  if (now !== true && !taskCardsVisible().length && !errCards.some((r) => !r.closed)) {
    stackPlace.soon();
    if (typeof setTasks === 'function') setTasks(); else setErrors();
    return;
  }
  stackPlace.settle();
  inStackPass(() => {
    const tasksEl = document.getElementById('tasks');
    const m = mainStackMetrics();
    const winH = window.innerHeight || 1100;
    if (tasksEl && !stackFreeMode()) {
      const tallest = Math.max(150, ...taskCardsVisible().map((t) => stackCardSize(t).h));
      const top = Math.max(8, Math.min(m.bottom + 16, winH - tallest - 6));
      tasksEl.style.left = m.left + 'px';
      tasksEl.style.top = top + 'px';
    }
    if (typeof setTasks === 'function') setTasks(); else setErrors();
  });
}

function setErrors() {
  errLayout.settle();
  if (!errorsEl) return;
  const live = errCards.filter((r) => !r.closed);
  const freeMode = !!(window.K4FreeMode && K4FreeMode.isActive && K4FreeMode.isActive());
  errorsEl.querySelectorAll('.ec-more, .ec-more-list').forEach((n) => n.remove());
  if (!live.length) {
    errCur = 0;
    placeStackTrash('errors', null);
    errorsEl.classList.remove('layout-overlap-fallback');
    if (freeMode && K4FreeMode.syncSpecialUnit) { try { K4FreeMode.syncSpecialUnit('errors'); } catch (_) {} }
    if (window.K4ReferenceCard && K4ReferenceCard.reposition) { try { K4ReferenceCard.reposition(); } catch (_) {} }
    return;
  }
  inStackPass(() => {
    const direct = live.findIndex((r) => r.el.hasAttribute('data-k4-direct-confirmation') && r.el.hasAttribute('data-k4-current-confirmation'));
    errCur = direct >= 0 ? direct : Math.min(errCur, live.length - 1);

    // Where the stack goes: under the task stack unless that covers something.
    const m = mainStackMetrics();
    const winW = window.innerWidth || 1020, winH = window.innerHeight || 920;
    const tasksEl = document.getElementById('tasks');
    const tasks = taskCardsVisible();
    const taskTop = tasksEl ? parseFloat(tasksEl.style.top) || m.bottom + 16 : m.bottom + 16;
    const taskTall = Math.max(0, ...tasks.map((t) => stackCardSize(t).h || 150));
    const taskExtent = tasks.length ? taskTall + 34 * Math.min(tasks.length - 1, 3) : 0;
    const width = Math.max(ERR_CARD_W, ...live.map((r) => stackCardSize(r.el).w));
    // The cards behind stand in bands under the front one (below), so the stack is as tall as
    // the front card and its bands.
    const frontH = stackCardSize(live[errCur].el).h || 100;
    const more = live.length > ERR_VISIBLE;
    const extent = frontH + ERR_STEP * Math.min(live.length - 1, 3) + (more ? 32 : 0);
    const bars = stackBars();
    const barTop = bars.length ? Math.min(...bars.map((r) => r.top)) : Infinity;
    const lowest = Math.min(winH, barTop - 12) - extent - 20;
    const obstacles = [errRect(m.left, m.top, m.width, m.bottom - m.top)];
    if (tasks.length) obstacles.push(errRect(m.left, taskTop, Math.max(300, ...tasks.map((t) => stackCardSize(t).w)), taskExtent));
    for (const r of bars) obstacles.push({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    const fits = (x, y) => {
      const box = errRect(x, y, width, extent);
      return x >= 8 && x + width <= winW - 8 && y >= 8 && y <= lowest && !obstacles.some((ob) => errOverlaps(box, ob));
    };
    const defaultTop = tasks.length ? taskTop + taskExtent + ERR_TASK_GAP : m.bottom + ERR_TASK_GAP;
    const sideTop = Math.min(Math.max(taskTop, 8), Math.max(8, lowest));
    const right = Math.max(...obstacles.map((ob) => ob.right)) + 32;
    const leftOf = Math.min(...obstacles.map((ob) => ob.left)) - 32 - width;
    const candidates = [
      [m.left, defaultTop], [right, sideTop], [leftOf, sideTop], [8, sideTop], [8, lowest],
      [m.left, taskTop - extent - 24], [m.left, m.top - extent - 24], [m.left, m.bottom + 24],
      [m.left, barTop - extent - 12], [m.left, 8], [m.left, lowest],
    ];
    let place = candidates.find(([x, y]) => Number.isFinite(x) && Number.isFinite(y) && fits(x, y));
    errorsEl.classList.toggle('layout-overlap-fallback', !place);
    if (!place) place = [m.left, Math.min(Math.max(defaultTop, 8), Math.max(8, lowest))];
    if (!freeMode) {
      errorsEl.style.left = place[0] + 'px';
      errorsEl.style.top = place[1] + 'px';
    } else if (K4FreeMode.syncSpecialUnit) {
      try { K4FreeMode.syncSpecialUnit('errors'); } catch (_) {}
    }

    const n = live.length;
    // Each card behind shows one band of ERR_STEP under the one in front, whatever the heights:
    // its bottom stands a band lower than the front card's. Top-aligned, a toast behind a notice
    // was hidden whole, and a notice behind a toast stood out by half its height. A card taller
    // than the front one is cut along the front card's top edge (with its corners), so nothing
    // of it shows above the stack.
    const round = Math.min(28, frontH / 2);
    live.forEach((rec, i) => {
      const k = (i - errCur + n) % n;
      const h = stackCardSize(rec.el).h || frontH;
      const y = k === 0 ? 0 : Math.min(k, 3) * ERR_STEP + frontH - h;
      const z = m.count - 1 - k;
      rec.el.style.transform = 'translateY(' + y + 'px)';
      rec.el.style.clipPath = y < 0 ? 'inset(' + -y + 'px 0 0 0 round ' + round + 'px)' : '';
      rec.el.style.zIndex = String(z * 2);
      rec.el.style.boxShadow = k === 0 ? '0 18px 50px rgba(0,0,0,.45)' : k < ERR_VISIBLE ? '0 -6px 18px rgba(0,0,0,.42), 0 10px 28px rgba(0,0,0,.22)' : 'none';
      rec.el.style.pointerEvents = k === 0 ? 'auto' : 'none';
      rec.el.classList.toggle('stack-under', k > 0);
      rec.el.style.setProperty('--ec-dim', String(Math.min(0.62, Math.round(Math.min(k, 3) * 0.2 * 100) / 100)));
      rec.el.classList.toggle('is-current', k === 0);
      if (rec.detailEl) {
        rec.detailEl.style.transform = 'translateY(' + y + 'px)';
        rec.detailEl.style.zIndex = String(z * 2 + 1);
        if (k > 0 && !rec.el.hasAttribute('data-k4-direct-confirmation')) rec.detailEl.classList.remove('show');
      }
    });

    const front = live[errCur];
    if (more) {
      const btn = el('button', 'ec-more', errorsEl, '还有 ' + (n - ERR_VISIBLE) + ' 条 · ' + (errMoreOpen ? '收起' : '展开'));
      btn.type = 'button';
      btn.style.top = (3 * ERR_STEP + frontH + 6) + 'px';
      btn.addEventListener('click', (e) => { e.stopPropagation(); errMoreOpen = !errMoreOpen; setErrors(); });
      if (errMoreOpen) {
        const list = el('div', 'ec-more-list', errorsEl);
        list.style.top = (3 * ERR_STEP + frontH + 6 + 28) + 'px';
        for (let j = 0; j < n; j++) {
          const rec = live[(errCur + j) % n];
          const row = el('div', 'ec-more-row' + (j === 0 ? ' cur' : ''), list);
          const t = el('button', 'ec-more-title', row, rec.opts.title || '提示');
          t.type = 'button';
          if (rec.opts.body) t.title = String(rec.opts.body);
          t.addEventListener('click', (e) => { e.stopPropagation(); errCur = live.indexOf(rec); errMoreOpen = false; setErrors(); });
          const x = el('button', 'ec-more-x', row, '×');
          x.type = 'button';
          x.setAttribute('aria-label', '关掉这条');
          x.addEventListener('click', (e) => { e.stopPropagation(); errSafeClear(rec); });
        }
      }
    }
    placeStackTrash('errors', front ? front.el : null);
    // Placed from the pass's reads: reading the cards again now would lay the page out again.
    if (window.K4ReferenceCard && K4ReferenceCard.reposition) { try { K4ReferenceCard.reposition(stackGeom && stackGeom.refs); } catch (_) {} }
  });
}

// ═══ Popup interface UI ════════════════════════════════════════════════════════════
// The page's only popup entry, in four levels of rising interruption: toast (L1), notice (L2)
// and decision dialog (L3) are cards of the error stack above; the blocking popup (L4) is a
// screen-level window of its own, tracked here by id until it closes, while the page under it
// stays locked.

const SEM_ICO = { ok: 'check', info: 'info', warn: 'warning', err: 'close' };
// The L4 window has no icon kit: it draws a plain character.
const SEM_CHAR = { ok: '✓', info: 'ℹ', warn: '⚠', err: '✕' };
const POPUP_SEVERITIES = ['L1', 'L2', 'L3', 'L4'];

function resolveErrorSeverity(o) {
  const r = o || {};
  const s = String(r.severity === undefined || r.severity === null ? '' : r.severity).toUpperCase();
  if (POPUP_SEVERITIES.includes(s)) return s;
  if (r.blocking) return 'L4';
  if (r.confirm === false) return 'L1';
  return 'L2';
}

function syncBlockingLock() {
  const on = blockingCount > 0;
  const lock = document.getElementById('popupLock');
  // "show" is what the base style sheet displays the lock by; the other three are its strong,
  // window-level form that the hit test and the style sheets of the popups read.
  if (lock) for (const c of ['on', 'strong', 'blocking-window', 'show']) lock.classList.toggle(c, on);
  if (errorsEl) errorsEl.classList.toggle('has-blocking', on);
}

let l4Seq = 0;
let l4Subscribed = false;
function l4HandlerMap() {
  if (!(window.__l4Handlers instanceof Map)) window.__l4Handlers = new Map();
  return window.__l4Handlers;
}

function openL4Window(options) {
  const o = options || {};
  const bridge = window.uiwin;
  if (!bridge || typeof bridge.openBlocking !== 'function') {
    console.warn('[L4] 独立冻结窗口接口不可用');
    return null;
  }
  const handlers = l4HandlerMap();
  if (!l4Subscribed) {
    l4Subscribed = true;
    if (typeof bridge.onBlockingAction === 'function') {
      bridge.onBlockingAction((rawId) => {
        const h = handlers.get(String(rawId));
        if (!h) return;
        try {
          const r = typeof h.onAction === 'function' ? h.onAction() : null;
          if (r && typeof r.catch === 'function') r.catch((e) => errReportAction('', e));
        } catch (e) {
          errReportAction('', e);
        } finally {
          h.close();
        }
      });
    }
    // The window went away without its action (emergency close, refused open): the page gets
    // its pointer back.
    if (typeof bridge.onBlockingClosed === 'function') {
      bridge.onBlockingClosed((rawId) => { const h = handlers.get(String(rawId)); if (h) h.onClosed(); });
    }
  }

  const level = Object.prototype.hasOwnProperty.call(SEM_CHAR, o.level) ? o.level : 'err';
  const id = 'l4-' + Date.now() + '-' + (++l4Seq);
  let closed = false;
  let openFailed = false;
  const release = () => {
    if (closed) return false;
    closed = true;
    handlers.delete(id);
    blockingCount = Math.max(0, blockingCount - 1);
    syncBlockingLock();
    return true;
  };
  const close = () => {
    if (!release()) return;
    try { Promise.resolve(bridge.closeBlocking(id)).catch(() => {}); } catch (_) {}
  };
  const onClosed = () => { release(); };
  handlers.set(id, { onAction: o.onConfirm || o.onAction, close, onClosed });
  blockingCount += 1;
  syncBlockingLock();

  const bg = window.BG;
  const label = typeof o.confirm === 'string' && o.confirm ? o.confirm
    : (typeof o.action === 'string' && o.action ? o.action : (o.action && typeof o.action.label === 'string' && o.action.label ? o.action.label : '立即处理'));
  const payload = {
    id,
    title: o.title || '需要处理',
    body: o.body || '',
    detail: o.detail || '',
    level,
    icon: o.icon || SEM_CHAR[level] || '✕',
    action: label,
    background: '',
    backgroundFallback: bg && typeof bg.errorDefault === 'function' ? (bg.errorDefault('L4') || '') : '',
  };
  // A window that could not open must not leave the page locked behind nothing.
  const failed = (reason) => {
    release();
    if (openFailed) return;
    openFailed = true;
    console.warn('[L4] 冻结窗口没打开：' + reason);
    if (typeof o.onOpenFailed === 'function') { try { o.onOpenFailed(reason); } catch (_) {} }
  };
  // The window appears at once with the default gradient; the picture follows when it is ready.
  let opened;
  try { opened = bridge.openBlocking(payload); } catch (e) { opened = Promise.reject(e); }
  Promise.resolve(opened).then((r) => { if (r && r.ok === false) failed(r.error || '未知原因'); }, (e) => failed(e && e.message ? e.message : String(e)));
  if (bg && typeof bg.getErrorBgDataUrl === 'function') {
    // The page's own picture addresses mean nothing in another window: only a data URL goes.
    Promise.resolve().then(() => bg.getErrorBgDataUrl('L4')).then((url) => {
      if (!url || closed) return null;
      return bridge.openBlocking({ id, background: String(url), backgroundOnly: true });
    }).catch(() => {});
  }
  return { close, id };
}

const UI = {
  toast(msg, level, ms) {
    // A duration of 0 or null lets the stack pick its reading time.
    return addErrorCard({ severity: 'L1', level: level || 'info', title: String(msg === undefined || msg === null ? '' : msg), duration: ms === undefined ? 3000 : ms, confirm: false });
  },
  notice(opts) {
    const o = opts || {};
    const card = { severity: 'L2', title: o.title || '提示', body: o.body, detail: o.detail, level: o.level || 'info', confirm: o.confirm || '知道了', onConfirm: o.onConfirm, onCancel: o.onCancel };
    // No cancel button unless the caller names one.
    card.cancel = o.cancel ? o.cancel : false;
    for (const k of ['actions', 'pin', 'bodyNode', 'expand', 'safeClear', 'retry', 'retryLabel', 'persistent', 'code']) if (o[k] !== undefined) card[k] = o[k];
    return addErrorCard(card);
  },
  banner(opts) { return UI.notice(opts); },
  dialog(opts) {
    const o = opts || {};
    // A decision card under a collapsed panel would be invisible while it locks everything else.
    if (typeof isCollapsed !== 'undefined' && isCollapsed && typeof expandPanel === 'function') { try { expandPanel(); } catch (_) {} }
    const title = o.title || '确认操作';
    const handle = addErrorCard({
      severity: 'L3', title, body: o.body, detail: o.detail, level: o.level || 'warn', confirm: o.confirm || '确定', cancel: o.cancel || '取消',
      danger: o.danger, onConfirm: o.onConfirm, onCancel: o.onCancel, safeClear: o.safeClear, actions: o.actions, code: o.code,
    });
    if (!handle) return handle;
    const scope = window.K4FocusScope;
    if (scope && typeof scope.registerConfirmation === 'function') {
      if (!(typeof scope.isOutsideModalActive === 'function' && scope.isOutsideModalActive())) scope.registerConfirmation(handle.el);
    } else {
      handle.el.tabIndex = 0;
      handle.el.setAttribute('role', 'button');
      handle.el.setAttribute('aria-label', title + '，按回车展开');
      if (handle.detailEl) {
        handle.detailEl.classList.add('show');
        __errDetail = handle.detailEl;
        const detail = handle.detailEl;
        requestAnimationFrame(() => {
          const first = detail.isConnected ? detail.querySelector('button[data-a="cancel"], button[data-a="confirm"]') : null;
          if (first) first.focus({ preventScroll: true });
        });
      }
    }
    return handle;
  },
  block(opts) {
    const o = opts || {};
    return addErrorCard({
      severity: 'L4', title: o.title || '需要处理', body: o.body, detail: o.detail, level: o.level || 'err', confirm: o.action || '立即处理',
      cancel: false, danger: o.danger, blocking: true, onConfirm: o.onAction, icon: o.icon, onOpenFailed: o.onOpenFailed,
    });
  },
};
window.UI = UI;
window.addErrorCard = addErrorCard;
window.openL4Window = openL4Window;

// ── Undo after a reversible deletion ───────────────────────────────────────────────
const K4Undo = {
  offer(title, undo, options) {
    if (typeof undo !== 'function') return null;
    const o = options || {};
    const duration = Number(o.duration) > 0 ? Number(o.duration) : 6000;
    const label = o.label || '撤销';
    let used = false;
    const runUndo = () => {
      if (used) return;
      used = true;
      try { const r = undo(); if (r && typeof r.catch === 'function') r.catch((e) => console.error('[撤销] 出错', e)); } catch (e) { console.error('[撤销] 出错', e); }
    };
    const host = o.host;
    if (host && host.isConnected) {
      // A modal dialog makes the page around it inert: the offer must live inside it.
      host.querySelectorAll(':scope > .k4-undo-bar').forEach((b) => b.remove());
      const bar = el('div', 'k4-undo-bar', host);
      bar.setAttribute('role', 'status');
      el('span', 'k4-undo-t', bar, title || '已删除');
      const btn = el('button', 'k4-undo-btn', bar, label);
      btn.type = 'button';
      let timer = null;
      const closeBar = () => { if (timer) clearTimeout(timer); timer = null; bar.remove(); used = true; };
      btn.addEventListener('click', () => { if (used) return; runUndo(); closeBar(); });
      timer = setTimeout(closeBar, duration);
      return { close: closeBar, el: bar };
    }
    const card = addErrorCard({ severity: 'L1', level: 'info', title: title || '已删除', duration, confirm: false, action: { label, run: runUndo } });
    if (!card) return null;
    const close = card.close;
    return { close: () => { used = true; close(); }, el: card.el };
  },
};
window.K4Undo = K4Undo;

updateStackPositions();
window.addEventListener('resize', () => updateStackPositions());
