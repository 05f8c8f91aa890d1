// Undo, redo and a history list for the poster builder: up to 40 snapshots of the pages, taken
// half a second after the user stops changing things (and every 1.5 s, since style drags fire
// no events). A snapshot that equals the last one is not kept; a change after an undo drops
// what could have been redone.
(function () {
  'use strict';

  const MAX = 40;
  const DEBOUNCE_MS = 500;
  const POLL_MS = 1500;
  const SUSPEND_MS = 120;
  const FIRST_MS = 300;
  const PREFIX = 'posterAutoSave';

  let entries = [];  // {snap, key}
  let pos = -1;
  let lastKey = null;
  let suspended = false;
  let debounce = null;

  // The panel's picked-slot mark is a selection, not content.
  function stripPicked(html) {
    return String(html == null ? '' : html)
      .replace(/(\sclass=")([^"]*)"/g, (m, head, list) => {
        const kept = list.split(/\s+/).filter((c) => c && c !== 'k4-picked').join(' ');
        return kept ? head + kept + '"' : '';
      });
  }
  function take() {
    const snap = window.snapshot();
    snap.pages = (snap.pages || []).map((p) => Object.assign({}, p, { html: stripPicked(p.html) }));
    return snap;
  }
  // Zoom, the shown page and the selection do not make a step.
  const keyOf = (snap) => JSON.stringify([snap.pages, snap.css || '']);

  function fire() {
    window.dispatchEvent(new CustomEvent('k4pb:history', { detail: { size: entries.length, pos } }));
  }

  function record(force) {
    if (suspended && !force) return false;
    let snap;
    try { snap = take(); } catch (_) { return false; }
    const key = keyOf(snap);
    if (key === lastKey) return false;
    entries = entries.slice(0, pos + 1);
    entries.push({ snap, key });
    while (entries.length > MAX) entries.shift();
    pos = entries.length - 1;
    lastKey = key;
    fire();
    return true;
  }

  function schedule() {
    if (debounce) clearTimeout(debounce);
    debounce = setTimeout(() => { debounce = null; record(false); }, DEBOUNCE_MS);
  }

  function restore(i) {
    const e = entries[i];
    if (!e) return false;
    if (debounce) { clearTimeout(debounce); debounce = null; }
    suspended = true;
    try {
      window.loadSnapshot(JSON.parse(JSON.stringify(e.snap)));
    } finally {
      setTimeout(() => { suspended = false; }, SUSPEND_MS);
    }
    pos = i;
    lastKey = e.key;
    if (typeof window.sync === 'function') window.sync();
    fire();
    return true;
  }

  const two = (n) => String(n).padStart(2, '0');
  function clock(ms) {
    const d = new Date(Number(ms) || 0);
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  const api = {
    undo: () => (pos > 0 ? restore(pos - 1) : false),
    redo: () => (pos >= 0 && pos < entries.length - 1 ? restore(pos + 1) : false),
    go: (i) => {
      const n = Math.floor(Number(i));
      return Number.isFinite(n) && n >= 0 && n < entries.length && n !== pos ? restore(n) : false;
    },
    push: () => record(true),
    reset() {
      window.dirty = false;
      try {
        const gone = [];
        for (let i = 0; i < localStorage.length; i++) {
          const k = localStorage.key(i);
          if (k === window.saveKey || (k && k.startsWith(PREFIX))) gone.push(k);
        }
        for (const k of gone) localStorage.removeItem(k);
      } catch (_) { /* storage unavailable: the reload still brings the built-in pages */ }
      location.reload();
    },
    list: () => entries.map((e, i) => {
      const shown = Math.max(0, Math.min((e.snap.pages || []).length - 1, Number(e.snap.cur) || 0));
      const page = (e.snap.pages || [])[shown] || {};
      return { at: clock(e.snap.time), page: shown + 1, name: page.name || '', pages: (e.snap.pages || []).length, i, current: i === pos };
    }),
    canUndo: () => pos > 0,
    canRedo: () => pos >= 0 && pos < entries.length - 1,
    size: () => entries.length,
  };
  window.K4PosterHistory = Object.freeze(api);

  for (const ev of ['input', 'change', 'click', 'drop', 'keyup']) document.addEventListener(ev, schedule, true);
  setInterval(() => record(false), POLL_MS);
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey)) return;
    const k = String(e.key || '').toLowerCase();
    let acted = false;
    if (k === 'z' && !e.shiftKey) acted = api.undo();
    else if ((k === 'z' && e.shiftKey) || k === 'y') acted = api.redo();
    if (acted) e.preventDefault();
  });

  // Autosaves under an older key are from builders before this one.
  try {
    const old = [];
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k && k.startsWith(PREFIX) && k !== window.saveKey) old.push(k);
    }
    for (const k of old) localStorage.removeItem(k);
  } catch (_) { /* storage unavailable */ }

  // The host may have recorded steps of its own by then (the poster panel loads the file):
  // those stay.
  setTimeout(() => {
    if (entries.length) return;
    try {
      const snap = take();
      entries = [{ snap, key: keyOf(snap) }];
      pos = 0;
      lastKey = entries[0].key;
      fire();
    } catch (_) { /* no pages yet: the first change starts the record */ }
  }, FIRST_MS);

})();
