/* K4FreeMode's motion and compact block: the spring curves, the animated moves of cards and
 * piles, the entry and exit transitions of the surface, and the small block that all piles
 * fold into, with its own drag. Drawn with the free-mode controller's state and helpers,
 * which free-mode-ui hands over when it loads; this file loads before it. */
(function (root) {
  'use strict';

  const parts = root.K4FreeModeParts || (root.K4FreeModeParts = {});
  parts.motion = function (ctl) {
    const { doc, Core, BLOCK_NAME, BLOCK_W, BLOCK_H, DRAG_TRAVEL, SPRINGS, pageCards, call, zonesEl,
      detailEl, tasksEl, errorsEl, now, finite, clamp, shown, reduced, baseMs, report, S, M, C,
      localName, store, readStored, surfaceWH, homeOffset, homeRect, applyPositions, taskCards,
      errorCards, inputFromPoint, deciding } = ctl;

    // ── Motion ──
    const springCache = new Map();
    const linearOk = (() => { try { return !!(root.CSS && root.CSS.supports && root.CSS.supports('animation-timing-function', 'linear(0, 1)')); } catch (_) { return false; } })();
    function spring(response, damping) {
      const key = response + '/' + damping;
      if (springCache.has(key)) return springCache.get(key);
      const w = (2 * Math.PI) / response;
      const z = Math.min(damping, 0.999);
      const wd = w * Math.sqrt(1 - z * z);
      const x = (t) => 1 - Math.exp(-z * w * t) * (Math.cos(wd * t) + ((z * w) / wd) * Math.sin(wd * t));
      let settle = 0.1;
      for (let t = 0.02; t < 3; t += 0.005) if (Math.abs(1 - x(t)) > 0.001) settle = t + 0.005;
      const points = [];
      for (let i = 0; i < 60; i++) points.push(Number(x((settle * i) / 60).toFixed(4)));
      points.push(1);
      const out = { easing: linearOk ? 'linear(' + points.join(', ') + ')' : 'cubic-bezier(.22,1,.36,1)', duration: Math.round(settle * 1000), points };
      springCache.set(key, out);
      return out;
    }

    function boxInfo(el) {
      const r = el.getBoundingClientRect();
      const cs = root.getComputedStyle(el);
      let tx = 0;
      let ty = 0;
      if (cs.transform && cs.transform !== 'none') {
        try { const m = new root.DOMMatrixReadOnly(cs.transform); tx = m.e; ty = m.f; } catch (_) { /* unreadable */ }
      }
      return { rect: r, left: r.left - tx, top: r.top - ty, width: el.offsetWidth || 1, height: el.offsetHeight || 1, opacity: Number(cs.opacity) || 0 };
    }
    const showAs = (info, t) => 'matrix(' + t.width / info.width + ', 0, 0, ' + t.height / info.height + ', ' + (t.left - info.left) + ', ' + (t.top - info.top) + ')';

    function track(anim) {
      if (!anim) return null;
      M.running.add(anim);
      const done = () => M.running.delete(anim);
      anim.finished.then(done, done);
      return anim;
    }
    function animate(el, frames, options) {
      if (!el || typeof el.animate !== 'function') return null;
      return track(el.animate(frames, Object.assign({ easing: 'cubic-bezier(.22,1,.36,1)' }, options)));
    }
    // A suspended timeline (minimised web view) must not hold a switch: finish what is left.
    function waitAll(anims, planned) {
      const list = anims.filter(Boolean);
      return new Promise((resolve) => {
        let over = false;
        const end = () => {
          if (over) return;
          over = true;
          for (const a of list) { try { if (a.playState === 'running' || a.playState === 'paused') a.finish(); } catch (_) { /* gone */ } }
          resolve();
        };
        setTimeout(end, planned + 120);
        Promise.all(list.map((a) => a.finished.catch(() => null))).then(end);
      });
    }

    function movingElements() {
      const out = [];
      for (const el of pageCards()) if (!el.hidden && !el.classList.contains('free-group-hidden') && !el.classList.contains('free-pile-buried')) out.push(el);
      for (const pile of [tasksEl(), errorsEl()]) {
        if (!pile) continue;
        for (const c of pile.children) {
          if (c.classList.contains('leaving') || c.hidden) continue;
          if ((c.offsetWidth || 0) > 0 && (c.offsetHeight || 0) > 0 && root.getComputedStyle(c).display !== 'none') out.push(c);
        }
      }
      for (const p of [zonesEl(), detailEl()]) if (shown(p)) out.push(p);
      for (const b of doc.querySelectorAll('.k4-floating-bar')) if (!b.hidden) out.push(b);
      return out;
    }

    function captureCards() {
      const out = new Map();
      for (const el of pageCards()) if (!el.hidden) out.set(el, el.getBoundingClientRect());
      return out;
    }
    function cancelPositionAnimations() {
      for (const a of M.positions.values()) { try { a.cancel(); } catch (_) { /* gone */ } }
      M.positions.clear();
    }
    function animatePositions(recorded, duration, easing) {
      if (M.transitioning || !recorded) return [];
      const list = [];
      for (const [el, old] of recorded) {
        const prev = M.positions.get(el);
        if (prev) { try { prev.cancel(); } catch (_) { /* gone */ } }
        M.positions.delete(el);
        if (el.hidden) continue;
        const r = el.getBoundingClientRect();
        const dx = old.left - r.left;
        const dy = old.top - r.top;
        if (Math.abs(dx) + Math.abs(dy) < 1) continue;
        const from = reduced() ? 'translate(0px, ' + (dy > 0 ? 8 : -8) + 'px)' : 'translate(' + dx + 'px, ' + dy + 'px)';
        const a = animate(el, [{ transform: from }, { transform: 'none' }], { duration: duration || 180, easing: easing || 'cubic-bezier(.22,1,.36,1)' });
        if (a) { M.positions.set(el, a); list.push(a); a.finished.then(() => { if (M.positions.get(el) === a) M.positions.delete(el); }, () => {}); }
      }
      return list;
    }
    function cardMotion(el) {
      const cs = root.getComputedStyle(el);
      const dur = String(cs.getPropertyValue('--dur') || '').trim();
      let ms = 340;
      if (/ms$/.test(dur)) ms = parseFloat(dur);
      else if (/s$/.test(dur)) ms = parseFloat(dur) * 1000;
      const ease = String(cs.getPropertyValue('--ease-out') || '').trim() || 'cubic-bezier(.22,.9,.32,1)';
      return { ms: finite(ms) ? ms : 340, ease };
    }

    function recordSurface() {
      M.recorded = new Map();
      for (const el of movingElements()) {
        const info = boxInfo(el);
        M.recorded.set(el, { rect: info.rect, opacity: info.opacity });
      }
    }
    function leaveSurface() {
      cancelPositionAnimations();
      M.transitioning = true;
      doc.body.classList.add('free-mode-switching', 'free-mode-native-switch');
    }
    function cancelTransition() {
      for (const a of [...M.running]) { try { a.cancel(); } catch (_) { /* gone */ } }
      M.running.clear();
      M.positions.clear();
      M.transitioning = false;
      doc.body.classList.remove('free-mode-switching', 'free-mode-native-switch');
    }
    async function revealSurface(fromOrigin, toOrigin) {
      doc.body.classList.remove('free-mode-native-switch');
      const shift = fromOrigin && toOrigin && finite(fromOrigin.x) && finite(toOrigin.x)
        ? { x: fromOrigin.x - toOrigin.x, y: fromOrigin.y - toOrigin.y } : null;
      const sp = spring(...SPRINGS.reveal);
      const anims = [];
      if (!reduced()) {
        for (const el of movingElements()) {
          const info = boxInfo(el);
          const old = M.recorded && M.recorded.get(el);
          let first;
          if (old && old.rect.width > 0 && old.rect.height > 0 && shift) {
            first = { transformOrigin: '0px 0px', opacity: old.opacity, transform: showAs(info, { left: old.rect.left + shift.x, top: old.rect.top + shift.y, width: old.rect.width, height: old.rect.height }) };
          } else {
            const r = info.rect;
            first = { transformOrigin: '0px 0px', opacity: 0, transform: showAs(info, { left: r.left + r.width * 0.03, top: r.top + r.height * 0.03, width: r.width * 0.94, height: r.height * 0.94 }) };
          }
          anims.push(animate(el, [first, { transformOrigin: '0px 0px', opacity: info.opacity, transform: 'none' }], { duration: sp.duration, easing: sp.easing }));
        }
      }
      M.recorded = null;
      await waitAll(anims, sp.duration + 80);
      M.transitioning = false;
      doc.body.classList.remove('free-mode-switching');
    }

    // ── Compact block ──
    function blockStored() {
      try {
        const raw = readStored(BLOCK_NAME);
        const v = raw ? JSON.parse(raw) : null;
        return v && finite(v.x) && finite(v.y) ? v : null;
      } catch (_) { return null; }
    }
    function clampBlock(pos) {
      const { W, H } = surfaceWH();
      const whole = { x: 0, y: 0, width: W, height: H };
      const mons = S.surfaceMonitors && S.surfaceMonitors.length ? S.surfaceMonitors : null;
      const m = Core.pickViewport({ x: pos.x, y: pos.y, width: BLOCK_W, height: BLOCK_H }, mons, whole) || whole;
      const mx = m.x || 0;
      const my = m.y || 0;
      return { x: clamp(pos.x, mx + 8, mx + m.width - BLOCK_W - 8), y: clamp(pos.y, my + 8, my + m.height - BLOCK_H - 8) };
    }
    function placeBlock() {
      if (!C.el) return;
      const home = homeRect();
      const stored = blockStored();
      const off = homeOffset();
      const want = stored ? { x: stored.x + off.x, y: stored.y + off.y } : { x: home.x + home.width - 300 - 24, y: home.y + 64 };
      C.blockPos = clampBlock(want);
      C.el.style.left = C.blockPos.x + 'px';
      C.el.style.top = C.blockPos.y + 'px';
    }
    function makeBlock() {
      const el = doc.createElement('div');
      el.className = 'free-compact-block';
      el.hidden = true;
      el.tabIndex = 0;
      el.setAttribute('role', 'button');
      el.setAttribute('aria-label', '展开界面');
      el.innerHTML = '<span class="fcb-dot" data-state="off"></span><span class="fcb-text"><span class="fcb-line1"></span><span class="fcb-line2"></span></span>' +
        '<span class="fcb-badge fcb-errors" hidden></span><span class="fcb-badge fcb-done" hidden></span><span class="fcb-bar"></span>';
      doc.body.appendChild(el);
      el.addEventListener('mousedown', (e) => {
        if (e.button !== 0 || !C.compact || C.busy) return;
        e.preventDefault();
        e.stopPropagation();
        C.drag = { x: e.clientX, y: e.clientY, left: C.blockPos ? C.blockPos.x : 0, top: C.blockPos ? C.blockPos.y : 0, moved: false, pointer: { x: e.clientX, y: e.clientY } };
        if (root.uiwin && typeof root.uiwin.setIgnoreMouse === 'function') { try { Promise.resolve(root.uiwin.setIgnoreMouse(false)).catch(() => {}); } catch (_) { /* no shell */ } }
      });
      el.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); exitCompact({}); }
      });
      C.el = el;
    }
    function blockMove(e) {
      const d = C.drag;
      d.pointer = { x: e.clientX, y: e.clientY };
      const dx = e.clientX - d.x;
      const dy = e.clientY - d.y;
      if (!d.moved && Math.hypot(dx, dy) < DRAG_TRAVEL) return;
      d.moved = true;
      C.el.classList.add('fb-dragging');
      const { W, H } = surfaceWH();
      C.blockPos = { x: clamp(d.left + dx, 8, W - BLOCK_W - 8), y: clamp(d.top + dy, 8, H - BLOCK_H - 8) };
      C.el.style.left = C.blockPos.x + 'px';
      C.el.style.top = C.blockPos.y + 'px';
    }
    function endBlockDrag() {
      const d = C.drag;
      C.drag = null;
      if (C.el) C.el.classList.remove('fb-dragging');
      return d;
    }
    function blockUp(e) {
      const d = endBlockDrag();
      if (!d) return;
      if (!d.moved) { exitCompact({}); return; }
      C.blockPos = clampBlock(C.blockPos);
      C.el.style.left = C.blockPos.x + 'px';
      C.el.style.top = C.blockPos.y + 'px';
      const off = homeOffset();
      try {
        const ls = store();
        if (!ls) throw new Error('本机存储不可用，小方块的位置没有保存');
        ls.setItem(localName(BLOCK_NAME), JSON.stringify({ x: C.blockPos.x - off.x, y: C.blockPos.y - off.y }));
      } catch (err) { report(err); }
      inputFromPoint({ x: e.clientX, y: e.clientY });
    }
    const setText = (el, text) => { if (el && el.textContent !== text) el.textContent = text; };
    function blockRefresh() {
      if (!C.el) return;
      let s = null;
      try { s = typeof root.freeCompactSummary === 'function' ? root.freeCompactSummary() : null; } catch (_) { s = null; }
      const v = s && typeof s === 'object' ? s : {};
      const running = Number(v.running) || 0;
      const pct = Number(v.pct) || 0;
      const done = Number(v.doneShots) || 0;
      const errors = Number(v.errors) || 0;
      const preset = typeof v.preset === 'string' ? v.preset : '';
      const link = v.link && typeof v.link === 'object' ? v.link : {};
      const t = now();
      if (t > C.recentUntil) C.recentDone = 0;
      if (done > C.lastDone) {
        C.recentDone = (t > C.recentUntil ? 0 : C.recentDone) + (done - C.lastDone);
        C.recentUntil = t + 6000;
      }
      C.lastDone = done;
      const state = link.connected ? (link.background ? 'bg' : 'ok') : 'off';
      const dot = C.el.querySelector('.fcb-dot');
      if (dot.getAttribute('data-state') !== state) dot.setAttribute('data-state', state);
      const title = state === 'ok' ? 'Photoshop 已连接' : state === 'bg' ? '已连接 · Photoshop 在后台' : 'Photoshop 没连上';
      if (dot.title !== title) dot.title = title;
      setText(C.el.querySelector('.fcb-line1'), running > 0 ? '正在算 ' + running + ' 个 · ' + pct + '%' : '空闲');
      setText(C.el.querySelector('.fcb-line2'), preset ? '当前预设：' + preset : '当前没选预设');
      const eb = C.el.querySelector('.fcb-errors');
      setText(eb, errors + ' 条报错');
      eb.hidden = !(errors > 0);
      const db = C.el.querySelector('.fcb-done');
      setText(db, '完成 ' + C.recentDone + ' 张');
      db.hidden = !(C.recentDone > 0);
      const width = running > 0 ? Math.max(4, pct) + '%' : '0%';
      const bar = C.el.querySelector('.fcb-bar');
      if (bar.style.width !== width) bar.style.width = width;
    }

    function blockRect() { const p = C.blockPos || { x: 0, y: 0 }; return { left: p.x, top: p.y, width: BLOCK_W, height: BLOCK_H }; }
    function foldElements() {
      const list = [];
      for (const el of pageCards()) if (!el.hidden && !el.classList.contains('free-group-hidden') && !el.classList.contains('free-pile-buried')) list.push(el);
      if (taskCards().length) list.push(tasksEl());
      if (errorCards().length && !deciding()) list.push(errorsEl());
      for (const b of doc.querySelectorAll('.k4-floating-bar:not([hidden]), .planner-attention:not([hidden])')) list.push(b);
      const b = blockRect();
      const cx = b.left + b.width / 2;
      const cy = b.top + b.height / 2;
      const dist = (el) => { const r = el.getBoundingClientRect(); return Math.hypot(r.left + r.width / 2 - cx, r.top + r.height / 2 - cy); };
      return list.map((el) => [el, dist(el)]).sort((a, b2) => a[1] - b2[1]).map((p) => p[0]);
    }

    async function enterCompact() {
      C.busy = true;
      const gen = ++C.gen;
      try {
        const ws = root.K4Workspaces;
        if (ws && typeof ws.embedded === 'function' && ws.embedded() && typeof ws.requestClose === 'function') {
          if (!(await ws.requestClose())) return false;
        }
        if (!S.active || C.compact) return false;
        C.compact = true;
        call('closeAll');
        call('clearPreview');
        try { if (root.K4Tween && typeof root.K4Tween.close === 'function') root.K4Tween.close(); } catch (_) { /* none */ }
        placeBlock();
        let s = null;
        try { s = typeof root.freeCompactSummary === 'function' ? root.freeCompactSummary() : null; } catch (_) { s = null; }
        C.lastDone = s && Number(s.doneShots) ? Number(s.doneShots) : 0;
        C.recentDone = 0;
        blockRefresh();
        const flights = [];
        let total = 0;
        if (!reduced()) {
          const sp = spring(...SPRINGS.fold);
          const els = foldElements();
          const b = blockRect();
          els.forEach((el, i) => {
            const info = boxInfo(el);
            const lift = Math.min(i, 6) * 3;
            const wide = { left: b.left - b.width * 0.03, top: b.top - b.height * 0.03 - lift, width: b.width * 1.06, height: b.height * 1.06 };
            flights.push(animate(el, [
              { offset: 0, transformOrigin: '0px 0px', transform: 'none', opacity: info.opacity, filter: 'blur(0px)' },
              { offset: 0.55, transformOrigin: '0px 0px', filter: 'blur(0px)' },
              { offset: 0.74, transformOrigin: '0px 0px', transform: showAs(info, wide) },
              { offset: 1, transformOrigin: '0px 0px', transform: showAs(info, b), opacity: 0, filter: 'blur(6px)' },
            ], { duration: sp.duration, delay: i * 10, easing: sp.easing, fill: 'forwards' }));
          });
          const n = Math.max(1, els.length);
          const land = sp.duration * 0.74 + (n - 1) * 10;
          total = Math.max(land + 300, sp.duration + n * 10);
          const off = (t) => Math.min(0.98, Math.max(0.02, t / total));
          C.el.hidden = false;
          animate(C.el, [
            { offset: 0, opacity: 0, transform: 'scale(0.88)' },
            { offset: off(sp.duration * 0.4), opacity: 1, transform: 'scale(0.95)' },
            { offset: off(land), transform: 'scale(1.05, 0.9)', boxShadow: '0 0 26px 3px color-mix(in srgb, var(--accent) 55%, transparent)' },
            { offset: off(land + 110), transform: 'scale(0.985, 1.03)' },
            { offset: 1, opacity: 1, transform: 'none' },
          ], { duration: total, easing: 'linear' });
          for (const child of C.el.children) animate(child, [{ opacity: 0, transform: 'translateY(4px)' }, { opacity: 1, transform: 'none' }], { duration: baseMs(), delay: land, fill: 'backwards' });
        } else {
          C.el.hidden = false;
        }
        await waitAll(flights, total + 80);
        if (gen !== C.gen || !C.compact || !S.active) {
          for (const a of flights) { try { if (a) a.cancel(); } catch (_) { /* gone */ } }
          return false;
        }
        doc.body.classList.add('free-mode-compact');
        for (const a of flights) { try { if (a) a.cancel(); } catch (_) { /* gone */ } }
        clearInterval(C.timer);
        C.timer = setInterval(blockRefresh, 500);
        root.dispatchEvent(new root.CustomEvent('lumivander:free-compact-changed', { detail: { compact: true } }));
        return true;
      } finally {
        if (gen === C.gen) C.busy = false;
      }
    }

    async function exitCompact(options) {
      const o = options || {};
      if (!C.compact) return true;
      const gen = ++C.gen;
      C.compact = false;
      clearInterval(C.timer);
      C.timer = 0;
      endBlockDrag();
      doc.body.classList.remove('free-mode-compact');
      const done = () => root.dispatchEvent(new root.CustomEvent('lumivander:free-compact-changed', { detail: { compact: false } }));
      if (o.instant || !C.blockPos || reduced() || !S.active) {
        for (const a of [...M.running]) { try { a.cancel(); } catch (_) { /* gone */ } }
        if (C.el) C.el.hidden = true;
        C.busy = false;
        done();
        return true;
      }
      C.busy = true;
      try {
        applyPositions();
        const sp = spring(...SPRINGS.unfold);
        const els = foldElements();
        const b = blockRect();
        const anims = els.map((el, i) => {
          const info = boxInfo(el);
          return animate(el, [
            { offset: 0, transformOrigin: '0px 0px', transform: showAs(info, b), opacity: 0, filter: 'blur(6px)' },
            { offset: 0.18, opacity: info.opacity },
            { offset: 0.32, filter: 'blur(0px)' },
            { offset: 1, transformOrigin: '0px 0px', transform: 'none', opacity: info.opacity, filter: 'blur(0px)' },
          ], { duration: sp.duration, delay: i * 10, easing: sp.easing, fill: 'backwards' });
        });
        anims.push(animate(C.el, [
          { offset: 0, transform: 'none', opacity: 1 },
          { offset: 0.35, transform: 'scale(1.06, 0.9)', opacity: 1 },
          { offset: 1, transform: 'scale(1.12, 1.3)', opacity: 0 },
        ], { duration: baseMs(), easing: 'cubic-bezier(.3,0,.7,1)', fill: 'forwards' }));
        await waitAll(anims, sp.duration + els.length * 10 + 80);
        if (gen === C.gen && !C.compact && C.el) C.el.hidden = true;
        done();
        return true;
      } finally {
        if (gen === C.gen) C.busy = false;
      }
    }

    function toggleCompact() {
      if (!S.active || !S.layout || M.transitioning || S.switching || C.busy || S.drag || C.drag) return null;
      if (C.compact) { exitCompact({}); return { compact: false }; }
      enterCompact();
      return { compact: true };
    }

    return { spring, captureCards, cancelPositionAnimations, animatePositions, cardMotion,
      recordSurface, leaveSurface, cancelTransition, revealSurface, placeBlock, makeBlock, blockMove,
      endBlockDrag, blockUp, exitCompact, toggleCompact };
  };
})(typeof window !== 'undefined' ? window : globalThis);
