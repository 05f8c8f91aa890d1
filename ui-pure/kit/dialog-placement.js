/* K4DialogPlacement — every open dialog of the page is centred on the screen that holds
 * Photoshop (else the primary screen), within the part of that screen the window covers.
 * The main window can span several monitors in free placement, and a dialog centred on the
 * whole page would sit on the seam between two screens. */
(function (root) {
  'use strict';
  const doc = root.document;
  const STORE_KEY = 'k4.dialogPlacement.v1';
  const FRESH_MS = 1500;
  let cached = null, fetchedAt = 0, inFlight = false, started = false;

  const keyOf = (s) => s.name || (s.x + ',' + s.y + ',' + s.width + 'x' + s.height);
  function remembered() { try { return (JSON.parse(root.localStorage.getItem(STORE_KEY) || '{}') || {}).monitor || ''; } catch (_) { return ''; } }
  function remember(key) { try { root.localStorage.setItem(STORE_KEY, JSON.stringify({ monitor: key })); } catch (_) {} }

  function normalise(list) {
    return (Array.isArray(list) ? list : []).map((s) => ({
      name: s.name || '', x: Number(s.x) || 0, y: Number(s.y) || 0, width: Number(s.width) || 0, height: Number(s.height) || 0,
      primary: !!s.primary, photoshop: !!s.photoshop,
    })).filter((s) => s.width > 0 && s.height > 0);
  }

  async function refresh() {
    const side = root.uiwin && root.uiwin.sidescreen;
    if (!side || inFlight) return;
    inFlight = true;
    let screens = [];
    try {
      const r = typeof side.dialogScreens === 'function' ? await side.dialogScreens() : null;
      if (r && r.ok !== false && Array.isArray(r.screens) && r.screens.length) screens = normalise(r.screens);
      else if (typeof side.monitors === 'function') {
        const m = await side.monitors();
        screens = normalise((m && Array.isArray(m.monitors) ? m.monitors : []).map((mon) => {
          const w = mon.work && typeof mon.work === 'object' ? mon.work : mon;
          return { name: mon.name, x: w.x, y: w.y, width: w.width, height: w.height, primary: mon.primary, photoshop: mon.photoshop };
        }));
      }
    } catch (_) { screens = []; } finally { inFlight = false; }
    cached = screens;
    fetchedAt = Date.now();
  }

  function screens() {
    if (cached && Date.now() - fetchedAt < FRESH_MS) return cached;
    refresh();
    return null;
  }

  function viewport() { return { x: 0, y: 0, width: root.innerWidth, height: root.innerHeight }; }
  function intersect(a, b) {
    const x = Math.max(a.x, b.x), y = Math.max(a.y, b.y);
    const r = Math.min(a.x + a.width, b.x + b.width), btm = Math.min(a.y + a.height, b.y + b.height);
    return { x, y, width: Math.max(0, r - x), height: Math.max(0, btm - y) };
  }

  function chosenScreen() {
    const list = screens();
    if (!list || !list.length) return null;
    const vp = viewport();
    const mem = remembered();
    return list.find((s) => s.photoshop) || list.find((s) => s.primary) || (mem && list.find((s) => keyOf(s) === mem)) ||
      list.slice().sort((a, b) => { const ia = intersect(a, vp), ib = intersect(b, vp); return ib.width * ib.height - ia.width * ia.height; })[0] || list[0];
  }

  function targetArea() {
    const vp = viewport();
    const s = chosenScreen();
    if (!s) return vp;
    const area = intersect(s, vp);
    return area.width < 120 || area.height < 120 ? vp : area;
  }

  function place(dialog) {
    if (!dialog || !dialog.open || !dialog.isConnected || dialog.getAttribute('data-dialog-placement') === 'keep') return false;
    const box = dialog.getBoundingClientRect();
    if (!box.width || !box.height) return false;
    const area = targetArea();
    const s = chosenScreen();
    const w = Math.min(box.width, area.width), h = Math.min(box.height, area.height);
    const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), Math.max(lo, hi));
    const left = clamp(Math.round(area.x + (area.width - w) / 2), area.x, area.x + area.width - w);
    const top = clamp(Math.round(area.y + (area.height - h) / 2), area.y, area.y + area.height - h);
    const inside = box.left >= area.x - 1 && box.top >= area.y - 1 && box.right <= area.x + area.width + 1 && box.bottom <= area.y + area.height + 1;
    if (dialog.style.left || dialog.style.top) {
      if (inside) {
        // A dialog that positions itself (and may be dragged) keeps its place; only the
        // default automatic margins, which would push it off, are undone.
        if (Math.abs(box.left - parseFloat(dialog.style.left || box.left)) > 2 || Math.abs(box.top - parseFloat(dialog.style.top || box.top)) > 2) {
          dialog.style.margin = '0';
          dialog.style.left = Math.round(box.left) + 'px';
          dialog.style.top = Math.round(box.top) + 'px';
        }
        return false;
      }
    } else if (Math.abs(box.left - left) <= 2 && Math.abs(box.top - top) <= 2) {
      return false;
    }
    dialog.style.position = 'fixed';
    dialog.style.margin = '0';
    dialog.style.left = left + 'px';
    dialog.style.top = top + 'px';
    if (box.width > area.width) dialog.style.maxWidth = area.width + 'px';
    if (box.height > area.height) dialog.style.maxHeight = area.height + 'px';
    dialog.setAttribute('data-dialog-placed', '');
    if (s) remember(keyOf(s));
    return true;
  }

  function placeAll() {
    screens();
    doc.querySelectorAll('dialog[open]').forEach(place);
  }
  function schedulePasses() {
    root.requestAnimationFrame(placeAll);
    for (const ms of [80, 350, 900]) root.setTimeout(placeAll, ms);
  }

  function start() {
    if (started) return;
    started = true;
    new root.MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes' && r.target.tagName === 'DIALOG' && r.target.open) return schedulePasses();
        if (r.type === 'childList') for (const n of r.addedNodes) {
          if (n.nodeType === 1 && ((n.tagName === 'DIALOG' && n.open) || (n.querySelector && n.querySelector('dialog[open]')))) return schedulePasses();
        }
      }
    }).observe(doc.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['open'] });
    root.addEventListener('resize', () => { cached = null; schedulePasses(); });
  }

  root.K4DialogPlacement = Object.freeze({
    start, placeAll, place, targetArea,
    screens: () => { refresh(); return cached; },
    forgetMonitor: () => { try { root.localStorage.removeItem(STORE_KEY); } catch (_) {} },
  });
  start();
})(window);
