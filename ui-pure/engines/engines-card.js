/* K4EnginesCard — the engines card ("外挂能力卡"): a face that is one table (columns = the three
 * tiers, rows = capabilities, each cell the form a capability takes in that tier) and a 540 × 400
 * zone with a machine and engine strip, a rail of four pages (configuration and the three tiers)
 * and the page content. It only draws and routes clicks: tier facts come from K4EnginesCore,
 * engine, environment and model state from K4EngineStatus, and every action goes to the host
 * the main page supplies. A button that cannot work says why; a stopped engine is never shown
 * as models to download. The face is built once; later changes only touch classes and texts. */
(function (root) {
  'use strict';

  const RAIL = Object.freeze([
    Object.freeze({ id: 'config', name: '配置信息', sub: '机器情况 · 模型文件 · 引擎设置', tier: 0, icon: 'cpu' }),
    Object.freeze({ id: 'basic', name: '基础', sub: '不用装任何东西', tier: 1, icon: 'cpu' }),
    Object.freeze({ id: 'expand', name: '拓展', sub: '下几个模型', tier: 2, icon: 'gpu' }),
    Object.freeze({ id: 'high', name: '高性能', sub: '要 N 卡', tier: 3, icon: 'gpu' }),
  ]);
  const SECTION_OF_CAP = { color: 'align', align: 'align', detail: 'detail', tween: 'detail', matting: 'matting', segment: 'matting', sam2: 'matting', matte: 'matting' };
  const TIER_HELP = '三档按「要什么才能跑」分：基础＝什么都不用装，什么电脑都能跑；拓展＝要下几个模型（约 3.9G），不用显卡也能跑，就是慢些；高性能＝要有 N 卡，能开最细的那几样。点任意一个格子，右边就会告诉你那一样能力要什么。';
  const CLOUD_REFUSED = '云端外挂开着：本机引擎不用管。要用本机，先关掉左上角的「云端外挂」';
  const SAMPLE_MS = 1500;
  const HOVER_MS = 45;

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
  const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : str(e));
  function esc(t) { return str(t).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c])); }
  let iconRenderer = null;
  const STROKES = {
    cpu: 'M7 7h10v10H7zM4 9h3M4 15h3M17 9h3M17 15h3M9 4v3M15 4v3M9 17v3M15 17v3',
    gpu: 'M3 7h18v10H3zM7 17v3M17 17v3M8 11h3v2H8zM14 11h3v2h-3z',
    check: 'M5 12l4 4 10-10', down: 'M12 4v12M6 11l6 6 6-6M5 20h14', warn: 'M12 3l10 18H2zM12 10v5M12 18v.5',
    monitor: 'M3 5h18v11H3zM9 20h6M12 16v4', up: 'M6 15l6-6 6 6', arrow: 'M9 6l6 6-6 6',
  };
  function svg(name) {
    if (iconRenderer) { try { const r = iconRenderer(name, 14); if (r) return r; } catch (_) {} }
    const d = STROKES[name] || STROKES.cpu;
    return '<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="' + d + '"/></svg>';
  }
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function icon(parent, name) { const s = el('span', 'ec-ico', parent); s.innerHTML = svg(name); return s; }
  const tierOfPage = (id) => { const r = RAIL.find((x) => x.id === id); return r ? r.tier : 0; };
  const pageOfTier = (n) => { const r = RAIL.find((x) => x.tier === Number(n) && x.tier > 0); return r ? r.id : 'config'; };
  const core = () => root.K4EnginesCore;
  const outlet = () => root.K4EngineStatus || null;

  function create(options) {
    const opts = options && typeof options === 'object' ? options : {};
    const host = opts.host && typeof opts.host === 'object' ? opts.host : opts;
    const C = core();
    const s = {
      tier: 1, engineTier: 0, caps: {}, status: null, open: false, zone: 'config', focus: '', highlight: '', openCap: '',
      topFold: true, detailFold: true, modelsFold: true, engineFold: true, openedBy: '', used: false, busy: 0, progress: 0,
      sample: null, sampleError: '', cloudSig: '', stripSig: '',
    };
    let zoneEl = null, faceEl = null;
    let face = null;
    let stripEl = null, pageWrap = null, pageEl = null, railEl = null, footBar = null;
    let stripWatch = null;
    let sampleTimer = null, hoverTimer = null;
    const boundSettings = new WeakSet();

    const call = (name, ...a) => (typeof host[name] === 'function' ? host[name](...a) : undefined);
    function toast(text) {
      const t = root.document && root.document.getElementById('toast');
      if (root.UI && typeof root.UI.toast === 'function') { try { root.UI.toast(text, 'info', 2600); return; } catch (_) {} }
      if (t) { t.textContent = text; t.classList.add('show'); setTimeout(() => t.classList.remove('show'), 2600); return; }
      call('toast', text);
    }

    // ── Derived judgements ──
    function cloud() { try { return typeof host.cloud === 'function' ? host.cloud() || null : null; } catch (_) { return null; } }
    const cloudOn = () => { const c = cloud(); return !!(c && c.on); };
    const cloudText = () => { const c = cloud(); return str(c && c.text) || '正在连云端…'; };
    const installed = (n) => (cloudOn() ? true : C.tierInstalled(n, s.caps));
    const engineDown = () => (cloudOn() ? false : !C.engineUp(s.caps));
    function filesOf(n) {
      if (cloudOn() || n === 1) return 'present';
      const rows = s.status && Array.isArray(s.status.models) ? s.status.models : [];
      const keys = C.TIER_MODELS[n] || [];
      if (!rows.length || !keys.length) return 'unknown';
      let broken = false, missing = false;
      for (const k of keys) {
        const r = rows.find((x) => x.key === k);
        if (!r) { missing = true; continue; }
        if (r.state === 'broken') broken = true;
        else if (r.state !== 'ok' && r.state !== 'present') missing = true;
      }
      if (broken) return 'broken';
      return missing ? 'missing' : 'present';
    }
    function frameOf(capId) {
      if (cloudOn()) {
        const st = str((cloud() || {}).state);
        if (st === 'ready') return 'ok';
        return ['checking', 'reconnecting', 'degraded', 'busy', 'flaky'].includes(st) ? 'degraded' : 'off';
      }
      if (s.status && s.status.engines) return C.capEngineFrame(capId, s.status.engines);
      if (C.capEngine(capId) === 'match') return 'degraded';
      return C.engineUp(s.caps) ? 'ok' : 'off';
    }
    function stateWord(n) {
      if (cloudOn()) return '云端';
      if (n === 1) return '已就绪';
      const f = filesOf(n);
      if (f === 'present') return '装好了';
      if (f === 'missing') return C.TIERS[n].needShort;
      if (f === 'broken') return '文件要修';
      if (installed(n)) return '装好了';
      return engineDown() ? '引擎没起' : C.TIERS[n].needShort;
    }
    function stateTone(n) {
      const f = filesOf(n);
      if ((n === 1 || f === 'present' || installed(n)) && f !== 'broken') return 'good';
      if (f === 'broken' || (f === 'unknown' && engineDown())) return 'warn';
      return '';
    }
    function engineLine(rec) {
      const o = outlet();
      if (o && typeof o.engineLine === 'function') { try { return o.engineLine(rec); } catch (_) {} }
      const T = { down: '未启动', starting: '正在启动…', running: '运行中', 'old-code': '运行中 · 建议重启（程序更新过）', stale: '未响应（正在重查）' };
      return T[rec && rec.state] || T.down;
    }
    const shownTier = () => (cloudOn() ? 3 : s.tier);

    // ── Face ──
    function buildFace() {
      faceEl.textContent = '';
      const f = el('div', 'ec-face', faceEl);
      f.setAttribute('data-ec-face', '');
      const head = el('div', 'ec-hint', f);
      el('span', '', head, '点格子看这一档要什么');
      const help = el('button', 'ec-help', head, '?');
      help.type = 'button';
      help.title = '三档是怎么分的';
      help.setAttribute('aria-label', '三档是怎么分的');
      help.addEventListener('click', (e) => { e.stopPropagation(); toast(TIER_HELP); });
      let cloudBtn = null;
      if (typeof host.cloud === 'function') {
        cloudBtn = el('button', 'ec-cloud', f);
        cloudBtn.type = 'button';
        cloudBtn.addEventListener('click', (e) => {
          e.stopPropagation();
          if (typeof host.setCloud !== 'function') { toast('这个版本还没有接上云端外挂'); return; }
          call('setCloud', !cloudOn());
        });
      }
      const grid = el('div', 'ec-grid', f);
      const headRow = el('div', 'ec-row ec-thead', grid);
      el('span', 'ec-name', headRow, '');
      const heads = [1, 2, 3].map((n) => {
        const c = el('button', 'ec-th', headRow);
        c.type = 'button';
        c.setAttribute('data-tier', String(n));
        el('span', 'ec-th-name', c, C.TIERS[n].head);
        const st = el('span', 'ec-th-state', c);
        c.addEventListener('click', (e) => { e.stopPropagation(); setTier(n); });
        return { node: c, state: st };
      });
      const rows = C.CAPS.map((cap) => {
        const row = el('div', 'ec-row', grid);
        row.title = cap.name + '　' + cap.plain;
        row.setAttribute('data-cap', cap.id);
        const name = el('button', 'ec-name', row, cap.name);
        name.type = 'button';
        name.addEventListener('click', (e) => { e.stopPropagation(); openZone(pageOfTier(shownTier()), 'click', cap.id); });
        const cells = [1, 2, 3].map((n) => {
          const form = C.capForm(cap, n);
          const cell = el(form ? 'button' : 'span', 'ec-cell' + (form ? '' : ' none'), row, form || '✕');
          cell.setAttribute('data-tier', String(n));
          if (form) {
            cell.type = 'button';
            cell.title = cap.name + ' · ' + form + ' ｜ ' + cap.plain + ' ｜ 点一下看这一档要什么';
            cell.addEventListener('click', (e) => { e.stopPropagation(); openZone(pageOfTier(n), 'click', cap.id); });
          } else {
            cell.title = cap.name + ' · ' + C.TIERS[n].head + '下没有这个能力';
            cell.setAttribute('aria-disabled', 'true');
          }
          return cell;
        });
        return { cap, name, cells };
      });
      const foot = el('div', 'ec-foot', f);
      foot.setAttribute('data-ec-foot', '');
      face = { root: f, heads, rows, foot, cloudBtn };
    }
    function syncFace() {
      if (!faceEl) return;
      if (!face || !faceEl.contains(face.root)) buildFace();
      const on = cloudOn();
      if (face.cloudBtn) {
        face.cloudBtn.textContent = on ? '云端 · 开' : '云端外挂';
        face.cloudBtn.setAttribute('aria-pressed', on ? 'true' : 'false');
        face.cloudBtn.title = on
          ? '现在：抠像 / 人体解析 / 指哪抠哪 / 文字找东西 / 细边 / 过渡帧 / 校色都在云端算（' + cloudText() + '）。点一下切回本机引擎'
          : '切到云端外挂：上面这些能力全部改到云端 4090D 上算，本机不用装引擎和模型（要登录）';
      }
      const t = shownTier();
      face.heads.forEach((h, i) => {
        const n = i + 1;
        h.node.classList.toggle('sel', n === t);
        h.state.textContent = stateWord(n);
        const tone = stateTone(n);
        h.state.classList.toggle('good', tone === 'good');
        h.state.classList.toggle('warn', tone === 'warn');
      });
      for (const r of face.rows) {
        r.cells.forEach((c, i) => c.classList.toggle('sel', i + 1 === t));
        const fr = frameOf(r.cap.id);
        for (const k of ['ok', 'degraded', 'off']) r.name.classList.toggle('frame-' + k, fr === k);
      }
      let text;
      if (s.busy) text = '正在装 ' + C.TIERS[s.busy].head + '… ' + Math.round(s.progress * 100) + '%';
      else if (on) text = '云端外挂 · ' + cloudText();
      else if (engineDown()) text = '引擎没启动 · 模型都在，不用下载';
      else if (s.engineTier > s.tier) text = '当前 ' + C.TIERS[s.tier].head + ' · 这台机器能到 ' + C.TIERS[s.engineTier].head;
      else text = '当前 ' + C.TIERS[s.tier].head;
      face.foot.textContent = text;
      const cardFoot = faceEl.closest && faceEl.closest('.block-card') ? faceEl.closest('.block-card').querySelector('[data-engines-foot]') : null;
      if (cardFoot) cardFoot.textContent = text;
      face.foot.classList.toggle('busy', !!s.busy);
      face.foot.style.setProperty('--ec-progress', s.busy ? String(s.progress) : '0');
    }

    // ── Zone ──
    function buildZone() {
      zoneEl.textContent = '';
      zoneEl.classList.add('ec-zone');
      stripEl = el('div', 'ec-strip', zoneEl);
      stripEl.setAttribute('data-engine-status', '');
      // The page and the rail start under the strip at whatever height it has once shown: filled
      // while the panel was still hidden (opened first after start), it measured 0 and the page
      // ran under the strip's words until something else filled it again.
      if (stripWatch) stripWatch.disconnect();
      stripWatch = typeof root.ResizeObserver === 'function' ? new root.ResizeObserver(stripHeight) : null;
      if (stripWatch) stripWatch.observe(stripEl);
      pageWrap = el('div', 'ec-content', zoneEl);
      pageEl = el('div', 'ec-page tp-body', pageWrap);
      railEl = el('div', 'ec-rail', zoneEl);
      footBar = el('div', 'ec-progress', zoneEl);
      zoneEl.addEventListener('click', onZoneClick);
    }
    function ensureZone() { if (zoneEl && (!stripEl || !zoneEl.contains(stripEl))) buildZone(); }

    function actionButton(parent, label, action, opts) {
      const o = opts || {};
      const b = el('button', 'ec-btn' + (o.primary ? ' primary' : ''), parent, label);
      b.type = 'button';
      b.setAttribute('data-ec-action', action);
      if (o.which) b.setAttribute('data-which', o.which);
      if (o.title) b.title = o.title;
      return b;
    }
    function fillStrip() {
      if (!stripEl) return;
      stripEl.textContent = '';
      stripEl.classList.toggle('folded', s.topFold);
      const on = cloudOn();
      const main = el('div', 'ec-strip-main', stripEl);
      if (on) {
        const ready = str((cloud() || {}).state) === 'ready';
        el('span', 'ec-dot' + (ready ? ' lit' : ''), main);
        el('span', 'ec-strip-title', main, '云端外挂');
        if (!s.topFold) el('span', 'ec-strip-sub', main, cloudText());
        actionButton(main, '重新检测', 'cloud-check');
      } else {
        const down = engineDown();
        el('span', 'ec-dot' + (down ? '' : ' lit'), main);
        el('span', 'ec-strip-title', main, down ? '引擎没启动' : '引擎在跑');
        if (down) actionButton(main, '启动引擎', 'start-engine', { primary: true, which: 'matting' });
        else actionButton(main, '停止', 'stop-engine', { which: 'matting' });
        if (!s.topFold) actionButton(main, '重新检测', 'probe', { which: 'matting' });
        if (!s.topFold) el('div', 'ec-strip-sub', stripEl, down ? '模型都在，不用下载 —— 点「启动引擎」就行' : engineSummary());
      }
      const fold = el('button', 'ec-fold', main);
      fold.type = 'button';
      fold.setAttribute('data-ec-action', 'top-fold');
      fold.title = s.topFold ? '展开机器状态' : '收起机器状态';
      fold.innerHTML = svg(s.topFold ? 'monitor' : 'up');
      if (!s.topFold) { const line = el('div', 'ec-machine', stripEl); line.setAttribute('data-ec-machine', ''); fillMachine(line, true); }
      stripHeight();
    }
    function stripHeight() {
      // A hidden strip has no height: the last one measured (or the sheet's) stays.
      try { if (zoneEl && stripEl && stripEl.offsetHeight > 0) zoneEl.style.setProperty('--ec-strip-h', stripEl.offsetHeight + 'px'); } catch (_) {}
    }
    function engineSummary() {
      const d = C.computeDevice(s.caps);
      const parts = [];
      if (d.known) parts.push(d.onCpu ? '用 CPU 算' : '用显卡算');
      if (s.engineTier > 0) parts.push('能到 ' + C.TIERS[s.engineTier].head);
      return parts.length ? parts.join(' · ') : '已就绪';
    }
    const mb = (v) => { const n = num(v); if (n <= 0) return '—'; return n < 1024 ? Math.round(n) + 'M' : (Math.round((n / 1024) * 10) / 10).toFixed(1) + 'G'; };
    function chips() {
      const x = s.sample;
      if (!x) return null;
      const sys = x.system || {}, gpu = x.gpu || {}, proc = x.process || {};
      const list = [{ k: '内存', v: mb(sys.memUsedMB) + ' / ' + mb(sys.memTotalMB), p: num(sys.memTotalMB) > 0 ? num(sys.memUsedMB) / num(sys.memTotalMB) : 0 }];
      if (gpu.supported) list.push({ k: '显卡', v: num(gpu.memTotalMB) > 0 ? mb(gpu.memUsedMB) + ' / ' + mb(gpu.memTotalMB) + ' · ' + Math.round(num(gpu.utilPercent)) + '%' : str(gpu.name), p: num(gpu.memTotalMB) > 0 ? num(gpu.memUsedMB) / num(gpu.memTotalMB) : num(gpu.utilPercent) / 100 });
      else list.push({ k: '显卡', v: str(gpu.reason) || '没检测到 N 卡', p: -1 });
      list.push({ k: '占用', v: Math.round(num(proc.cpuPercent)) + '%', p: num(proc.cpuPercent) / 100 });
      return list;
    }
    // Patched in place: rebuilding on every sample replays the entry animation and flickers.
    function fillMachine(line, rebuild) {
      const list = chips();
      if (!list) {
        line.textContent = '还没读到这台机器的信息' + (s.sampleError ? '（' + s.sampleError + '）' : '');
        line.removeAttribute('data-chips');
        return;
      }
      const sig = list.map((c) => c.k + (c.p < 0 ? '-' : '+')).join(',');
      if (rebuild || line.getAttribute('data-chips') !== sig) {
        line.textContent = '';
        line.setAttribute('data-chips', sig);
        for (const c of list) {
          const chip = el('span', 'ec-chip', line);
          el('span', 'ec-chip-k', chip, c.k);
          el('span', 'ec-chip-v', chip, c.v);
          if (c.p >= 0) el('span', 'ec-bar', chip).appendChild(el('i', ''));
        }
      }
      line.querySelectorAll('.ec-chip').forEach((chip, i) => {
        const c = list[i];
        if (!c) return;
        const v = chip.querySelector('.ec-chip-v');
        if (v && v.textContent !== c.v) v.textContent = c.v;
        const bar = chip.querySelector('.ec-bar i');
        if (bar) bar.style.width = Math.round(Math.max(0, Math.min(1, c.p)) * 100) + '%';
      });
    }
    function startSampling() {
      if (sampleTimer || !s.open || s.zone !== 'config' || typeof host.perfSample !== 'function') return;
      const tick = () => {
        // The page may hide the zone without telling the card; hidden, it samples nothing.
        if (typeof host.visible === 'function') { let v = true; try { v = !!host.visible(); } catch (_) {} if (!v) { close(); return; } }
        Promise.resolve().then(() => host.perfSample()).then((x) => { s.sample = x || null; s.sampleError = x ? '' : s.sampleError; }, (e) => { s.sampleError = errText(e); })
          .then(() => {
            if (!s.open || s.zone !== 'config' || !root.document) return;
            root.document.querySelectorAll('[data-ec-machine]').forEach((n) => { if (zoneEl && zoneEl.contains(n)) fillMachine(n, false); });
          });
      };
      tick();
      sampleTimer = setInterval(tick, SAMPLE_MS);
    }
    function stopSampling() { if (sampleTimer) { clearInterval(sampleTimer); sampleTimer = null; } }

    function fillRail() {
      if (!railEl) return;
      // The rail is drawn again whenever the engine's state comes in: a node the user had reached
      // by Tab is focused again in the new rail, so the focus does not fall back to the page.
      const active = root.document && root.document.activeElement;
      const focused = active && railEl.contains(active) ? active.getAttribute('data-page') : null;
      railEl.textContent = '';
      const idx = RAIL.findIndex((r) => r.id === s.zone);
      el('div', 'ec-rail-head', railEl, '能开的 ' + (idx + 1) + ' / ' + RAIL.length);
      const list = el('div', 'rail-list', railEl);
      const on = cloudOn();
      for (const r of RAIL) {
        const node = el('button', 'ec-rail-node' + (r.id === s.zone ? ' sel' : ''), list);
        node.type = 'button';
        node.setAttribute('data-page', r.id);
        el('span', 'ec-rail-name', node, r.name);
        el('span', 'ec-rail-sub', node, r.sub);
        const mark = el('span', 'ec-rail-mark', node);
        let ico = 'check', word = '';
        if (on) {
          const st = str((cloud() || {}).state);
          if (r.tier === 0 && st !== 'ready') { ico = 'warn'; word = st === 'reconnecting' ? '重连中' : st === 'checking' || !st ? '连接中' : '云端不通'; }
          else word = r.tier === 0 ? '在线' : '云端';
        } else if (r.tier === 0) {
          if (engineDown()) { ico = 'warn'; word = '引擎没起'; } else word = '在线';
        } else {
          const f = filesOf(r.tier);
          if (f === 'present' || (f === 'unknown' && installed(r.tier))) word = '装好了';
          else if (f === 'missing' || f === 'broken') { ico = 'down'; word = C.tierMissing(r.tier, s.caps) || C.TIERS[r.tier].needShort || '要装'; }
          else if (engineDown()) { ico = 'warn'; word = '引擎没起'; }
          else { ico = 'down'; word = C.tierMissing(r.tier, s.caps) || C.TIERS[r.tier].needShort; }
        }
        mark.innerHTML = svg(ico);
        el('span', '', mark, word);
        // The rail shows two lines of what is missing; the whole list is the node's tip.
        node.title = r.name + '：' + word;
        node.addEventListener('mouseenter', () => { if (hoverTimer) clearTimeout(hoverTimer); hoverTimer = setTimeout(() => { hoverTimer = null; switchPage(r.id); }, HOVER_MS); });
        node.addEventListener('mouseleave', () => { if (hoverTimer) { clearTimeout(hoverTimer); hoverTimer = null; } });
        node.addEventListener('click', (e) => { e.stopPropagation(); if (hoverTimer) { clearTimeout(hoverTimer); hoverTimer = null; } switchPage(r.id); });
      }
      const foot = el('div', 'ec-rail-foot', railEl);
      if (on) { el('div', '', foot, '云端算 · 本机不占空间'); el('div', '', foot, '不要显卡'); }
      else { const fp = C.footprint(s.tier, s.caps); el('div', '', foot, '当前档占 ' + fp.disk + 'G'); el('div', '', foot, fp.gpuText); }
      const again = focused && list.querySelector('[data-page="' + focused + '"]');
      if (again) again.focus({ preventScroll: true });
    }

    // ── Pages ──
    function row(parent, title, sub) {
      const r = el('div', 'ec-line', parent);
      const t = el('div', 'ec-line-text', r);
      el('div', 'ec-line-title', t, title);
      if (sub) el('div', 'ec-line-sub', t, sub);
      return el('div', 'ec-line-acts', r);
    }
    function engineRows(parent) {
      const engines = (s.status && s.status.engines) || {};
      for (const [which, name] of [['match', '校色引擎'], ['matting', '外挂引擎']]) {
        const rec = engines[which] || { state: 'down' };
        const r = el('div', 'ec-engine', parent);
        r.setAttribute('data-engine-row', which);
        el('span', 'ec-dot' + (rec.state === 'running' || rec.state === 'old-code' ? ' lit' : ''), r);
        el('span', 'ec-engine-name', r, name);
        el('span', 'ec-engine-line', r, engineLine(rec));
        if (rec.version) el('span', 'ec-engine-ver', r, 'v' + rec.version);
        const acts = el('span', 'ec-line-acts', r);
        if (rec.state === 'running' || rec.state === 'old-code') { actionButton(acts, '重启', 'restart-engine', { which }); actionButton(acts, '停止', 'stop-engine', { which }); }
        else if (rec.state === 'starting') actionButton(acts, '重新检测', 'probe', { which });
        else actionButton(acts, '启动', 'start-engine', { primary: true, which });
      }
    }
    function detailFold(parent) {
      const box = el('div', 'ec-fold-box' + (s.detailFold ? ' folded' : ''), parent);
      const head = el('button', 'ec-fold-head', box, '详细配置');
      head.type = 'button';
      head.setAttribute('data-ec-action', 'detail-fold');
      if (s.detailFold) return;
      const body = el('div', 'ec-fold-body', box);
      const x = s.sample;
      const e = s.caps || {};
      if (!x && !e.available) { el('div', 'ec-note', body, '还没读到这台机器的信息' + (s.sampleError ? '（' + s.sampleError + '）' : '') + '。'); return; }
      const kv = (k, v) => { const r = el('div', 'ec-kv', body); el('span', 'ec-k', r, k); el('span', 'ec-v', r, v); };
      if (x) {
        kv('内存', mb(x.system && x.system.memUsedMB) + ' / ' + mb(x.system && x.system.memTotalMB));
        kv('处理器', num(x.system && x.system.cores) + ' 核');
        const g = x.gpu || {};
        kv('显卡', g.supported ? str(g.name) + (num(g.memTotalMB) > 0 ? ' · ' + mb(g.memTotalMB) : '') : str(g.reason) || '没检测到 N 卡');
      }
      const d = C.computeDevice(e);
      kv('运算方式', !d.known ? '引擎没启动，还看不出来' : d.onCpu ? '用处理器算 —— 能跑，但慢一些' : '用显卡算');
      if (e.available) {
        kv('运行环境', str(e.python) || '没有');
        kv('加速库', str(e.onnx) || '没有');
        kv('显卡加速', str(e.torch) || '没有');
        kv('图像计算库', e.caps && (e.caps.cv2 || e.caps.pil) ? '可用' : '没有');
        kv('显存', num(e.vramGB) + ' G');
      }
    }
    function modelSummary(parent) {
      const rows = s.status && Array.isArray(s.status.models) ? s.status.models : [];
      const ok = rows.filter((r) => r.state === 'ok').length;
      const present = rows.filter((r) => r.state === 'present').length;
      let text;
      if (s.status && s.status.catalogOk === false) text = '拿不到清单（不代表没有）—— 点「重新扫描」再试';
      else if (!rows.length) text = '还没读到模型清单';
      else if (!(s.caps && s.caps.available)) text = (ok + present) + '/' + rows.length + ' 个文件在（引擎没起 · 未测试）';
      else {
        const miss = C.tierMissing(s.tier, s.caps);
        text = ok + '/' + rows.length + ' 可用' + (present ? ' · ' + present + ' 个未测试' : '') + (miss ? ' · ' + miss : ' · 当前这一档要的齐了');
      }
      const acts = row(parent, '模型文件', text);
      actionButton(acts, s.modelsFold ? '查看' : '收起', 'models-fold');
      actionButton(acts, '重新扫描', 'models-rescan');
      const list = el('div', 'ec-models' + (s.modelsFold ? ' folded' : ''), parent);
      if (!s.modelsFold) {
        const M = root.K4EngineModels;
        if (M && typeof M.markup === 'function') { list.appendChild(M.markup()); call('mountModels'); if (typeof host.mountModels !== 'function' && typeof M.mount === 'function') M.mount(); }
      }
    }
    function settingsBlock(parent, kind, options) {
      const got = typeof host.settingsFor === 'function' ? host.settingsFor(kind, options || {}) : null;
      if (!got || !got.html) return false;
      const box = el('div', 'ec-settings', parent);
      box.innerHTML = got.html;
      if (typeof got.bind === 'function' && !boundSettings.has(box)) { boundSettings.add(box); try { got.bind(box); } catch (e) { console.warn('[外挂卡] 设置没绑上：' + errText(e)); } }
      return true;
    }
    function configPage(p) {
      const on = cloudOn();
      if (on) {
        const ready = str((cloud() || {}).state) === 'ready';
        const v = el('div', 'ec-verdict', p);
        el('div', 'ec-verdict-head', v, ready ? '云端外挂已开 · 全部能力都能用' : '云端外挂已开');
        el('div', 'ec-verdict-sub', v, cloudText());
        const acts = row(p, '云端 4090D', '抠像、人体解析、指哪抠哪、文字找东西、细边、过渡帧、校色都在云端算；图片直接在你的电脑和云端之间传');
        actionButton(acts, '重新检测', 'cloud-check');
        actionButton(acts, '改用本机引擎', 'cloud-off');
        detailFold(p);
        el('div', 'ec-note', p, '云端外挂开着：下面这些本机的引擎 / 环境 / 模型都不用管。要用本机，先关掉左上角的「云端外挂」。');
      } else {
        const v = el('div', 'ec-verdict', p);
        const t = s.engineTier || s.tier;
        el('div', 'ec-verdict-head', v, t ? '这台机器能跑到「' + C.TIERS[t].head + '」' : '还没测出来');
        const d = C.computeDevice(s.caps);
        let sub;
        if (s.caps && s.caps.available) sub = d.detail;
        else sub = '这一档要的东西' + (filesOf(s.tier) === 'present' ? '都齐了' : '还没齐，见下面「模型文件」') + '。还没检测过引擎 —— 点上面「启动引擎」，检测完这里会自己更新。';
        el('div', 'ec-verdict-sub', v, sub);
      }
      const local = el('div', 'ec-local' + (on ? ' frozen' : ''), p);
      if (on) { local.setAttribute('inert', ''); local.setAttribute('aria-disabled', 'true'); }
      engineRows(local);
      const E = root.K4EngineEnvironment;
      if (E && typeof E.markup === 'function') { local.appendChild(E.markup()); call('mountEnv'); if (typeof host.mountEnv !== 'function' && typeof E.mount === 'function') E.mount(); }
      if (!on) detailFold(local);
      modelSummary(local);
      const eng = el('div', 'ec-fold-box' + (s.engineFold ? ' folded' : ''), local);
      const eh = el('button', 'ec-fold-head', eng, '引擎设置');
      eh.type = 'button';
      eh.setAttribute('data-ec-action', 'engine-fold');
      // Folded controls stay in the page (hidden): the page-wide settings back-fill finds them.
      const eb = el('div', 'ec-fold-body', eng);
      eb.hidden = s.engineFold;
      if (!settingsBlock(eb, 'engine', { noBox: true })) el('div', 'ec-note', eb, '这个版本还没有引擎开关。');
      const dl = row(p, 'DLSS 画质增强', '单独的东西，不占这三档');
      actionButton(dl, '去了解', 'dlss');
    }
    function capBlock(p, entry, n) {
      const cap = C.CAPS.find((c) => c.id === entry.id);
      const block = el('div', 'ec-cap' + (s.openCap === entry.id ? ' open' : '') + (s.highlight === entry.id ? ' highlight' : ''), p);
      block.setAttribute('data-cap-block', entry.id);
      const head = el('button', 'ec-cap-head', block);
      head.type = 'button';
      head.setAttribute('data-ec-cap', entry.id);
      icon(head, entry.ico);
      el('span', 'ec-cap-form', head, entry.form);
      el('span', 'ec-cap-name', head, entry.name + '　' + entry.plain);
      if (entry.swap) el('span', 'ec-cap-tag', head, '两档只能开一个');
      icon(head, 'arrow');
      const body = el('div', 'ec-cap-body', block);
      if (s.openCap === entry.id) fillCapBody(body, cap, n); else body.hidden = true;
    }
    function fillCapBody(body, cap, n) {
      if (body.getAttribute('data-built') === '1') return;
      body.setAttribute('data-built', '1');
      const eng = el('div', 'ec-cap-engine', body);
      const which = C.capEngine(cap.id);
      if (cloudOn()) { el('span', 'ec-engine-name', eng, '云端'); el('span', 'ec-engine-line', eng, ' 这一样在云端 4090D 上算（' + cloudText() + '）'); }
      else {
        const rec = ((s.status && s.status.engines) || {})[which] || { state: 'down' };
        eng.title = which === 'match' ? '没开也能生成（校色/快速对齐是内置的）；开着才有细节还原，生成时也会存底版' : '抠像 / 人体 / 分割 / 调强度要用它 —— 没开就用不了';
        el('span', 'ec-dot' + (rec.state === 'running' || rec.state === 'old-code' ? ' lit' : ''), eng);
        el('span', 'ec-engine-name', eng, which === 'match' ? '校色引擎' : '外挂引擎');
        el('span', 'ec-engine-line', eng, engineLine(rec));
        const acts = el('span', 'ec-line-acts', eng);
        if (rec.state === 'running' || rec.state === 'old-code') { actionButton(acts, '重启', 'restart-engine', { which }); actionButton(acts, '停止', 'stop-engine', { which }); }
        else actionButton(acts, '启动', 'start-engine', { which, primary: true });
      }
      const note = el('div', 'ec-cap-note', body);
      el('div', 'ec-cap-sec', note, '说明');
      el('div', '', note, cap.note);
      if (cap.swapNote) el('div', 'ec-warn', note, cap.swapNote);
      const set = el('div', 'ec-cap-set', body);
      el('div', 'ec-cap-sec', set, '设置');
      settingsBlock(set, SECTION_OF_CAP[cap.id] || 'matting', {});
    }
    function tierPage(p, n) {
      const on = cloudOn();
      const banner = el('div', 'ec-banner', p);
      if (on) {
        const ready = str((cloud() || {}).state) === 'ready';
        banner.classList.add(ready ? 'has' : 'err');
        el('div', 'ec-banner-head', banner, '云端');
        el('div', 'ec-banner-sub', banner, ready ? '云端外挂开着 —— 这一档的能力都在云端算，不用装、不用开引擎' : cloudText());
      } else {
        const f = filesOf(n);
        const kind = f === 'present' ? 'has' : f === 'missing' || f === 'broken' ? 'need' : installed(n) ? 'has' : engineDown() ? 'err' : 'need';
        banner.classList.add(kind);
        banner.setAttribute('data-banner', kind);
        if (kind === 'has') {
          el('div', 'ec-banner-head', banner, '装好了');
          el('div', 'ec-banner-sub', banner, engineDown() ? '模型文件都在；引擎没起 —— 去「配置信息」启动' : '这一档已经能用了');
        } else if (kind === 'err') {
          el('div', 'ec-banner-head', banner, '引擎没起');
          el('div', 'ec-banner-sub', banner, '引擎没启动 —— 模型文件都在，不用下载，点上面的「启动引擎」就行');
          actionButton(banner, '启动引擎', 'start-engine', { primary: true, which: 'matting' });
        } else if (f === 'broken') {
          el('div', 'ec-banner-head', banner, '要下东西');
          el('div', 'ec-banner-sub', banner, '文件不完整，点「重新扫描」看哪一件要修');
          actionButton(banner, C.TIERS[n].needShort || '装', 'install', { primary: true });
        } else {
          el('div', 'ec-banner-head', banner, '要下东西');
          el('div', 'ec-banner-sub', banner, C.TIERS[n].needShort);
          actionButton(banner, C.TIERS[n].needShort || '装', 'install', { primary: true });
        }
      }
      const entries = C.capsInTier(n).filter((e) => e.form);
      if (!entries.length) el('div', 'ec-note', p, '这一档没有额外能力。');
      for (const e of entries) capBlock(p, e, n);
    }
    function renderPage(target) {
      const p = target || pageEl;
      p.textContent = '';
      p.setAttribute('data-page', s.zone);
      const n = tierOfPage(s.zone);
      if (n === 0) configPage(p); else tierPage(p, n);
    }
    function currentFocus() {
      if (!s.focus || !pageEl) return;
      const cap = s.focus;
      let frames = 0;
      const step = () => {
        const block = pageEl.querySelector('[data-cap-block="' + cap + '"]');
        if ((!block || !pageEl.offsetHeight || !block.offsetHeight) && frames++ < 60) { requestAnimationFrame(step); return; }
        s.focus = '';
        if (!block) return;
        const top = block.offsetTop - Math.max(0, (pageEl.clientHeight - block.offsetHeight) / 2);
        try { pageEl.scrollTo({ top: Math.max(0, top), behavior: 'smooth' }); } catch (_) { pageEl.scrollTop = Math.max(0, top); }
        block.classList.add('flash');
        setTimeout(() => block.classList.remove('flash'), 1200);
      };
      requestAnimationFrame(step);
    }
    function switchPage(id, dirHint) {
      const next = RAIL.some((r) => r.id === id) ? id : 'config';
      if (next === s.zone) { fillRail(); return false; }
      const from = RAIL.findIndex((r) => r.id === s.zone), to = RAIL.findIndex((r) => r.id === next);
      const dir = dirHint || (to > from ? 1 : -1);
      // The old page leaves as a static copy: two live pages with inputs would fight.
      if (pageEl && pageWrap && s.open) {
        const ghost = pageEl.cloneNode(true);
        ghost.classList.add('ec-ghost');
        ghost.removeAttribute('data-page');
        ghost.querySelectorAll('[id]').forEach((n) => n.removeAttribute('id'));
        ghost.setAttribute('inert', '');
        pageWrap.appendChild(ghost);
        ghost.style.transform = 'translateY(0)';
        requestAnimationFrame(() => { ghost.style.transition = 'transform .22s ease, opacity .16s ease'; ghost.style.transform = 'translateY(' + (-dir * 26) + 'px)'; ghost.style.opacity = '0'; });
        setTimeout(() => ghost.remove(), 300);
        pageEl.style.transition = 'none';
        pageEl.style.transform = 'translateY(' + (dir * 26) + 'px)';
        pageEl.style.opacity = '0';
        requestAnimationFrame(() => { pageEl.style.transition = 'transform .22s ease, opacity .18s ease'; pageEl.style.transform = ''; pageEl.style.opacity = ''; });
      }
      const leavingConfig = s.zone === 'config';
      s.zone = next;
      if (next === 'config') { if (s.open) startSampling(); } else if (leavingConfig) stopSampling();
      renderPage();
      fillRail();
      currentFocus();
      return true;
    }

    function toggleCap(id) {
      if (!pageEl) return;
      const prevId = s.openCap;
      const n = tierOfPage(s.zone);
      const close = (blockId) => {
        const b = pageEl.querySelector('[data-cap-block="' + blockId + '"]');
        if (!b) return;
        const body = b.querySelector('.ec-cap-body');
        b.classList.remove('open');
        if (!body) return;
        body.style.height = body.scrollHeight + 'px';
        requestAnimationFrame(() => { body.style.transition = 'height .22s ease'; body.style.height = '0px'; });
        setTimeout(() => { body.hidden = true; body.style.height = ''; body.style.transition = ''; }, 250);
      };
      if (prevId && prevId !== id) close(prevId);
      if (prevId === id) { s.openCap = ''; close(id); return; }
      s.openCap = id;
      s.highlight = id;
      pageEl.querySelectorAll('.ec-cap.highlight').forEach((b) => b.classList.remove('highlight'));
      const block = pageEl.querySelector('[data-cap-block="' + id + '"]');
      if (!block) return;
      block.classList.add('open', 'highlight');
      const body = block.querySelector('.ec-cap-body');
      fillCapBody(body, C.CAPS.find((c) => c.id === id), n);
      body.hidden = false;
      const h = body.scrollHeight;
      body.style.height = '0px';
      body.style.opacity = '0';
      requestAnimationFrame(() => { body.style.transition = 'height .26s ease, opacity .18s ease'; body.style.height = h + 'px'; body.style.opacity = '1'; });
      setTimeout(() => { body.style.height = ''; body.style.opacity = ''; body.style.transition = ''; }, 300);
      const top = block.offsetTop;
      try { pageEl.scrollTo({ top, behavior: 'smooth' }); } catch (_) { pageEl.scrollTop = top; }
    }

    // ── Actions ──
    const LOCAL_ONLY = new Set(['start-engine', 'stop-engine', 'restart-engine', 'install', 'models-rescan']);
    function action(name, which) {
      const w = which === 'match' ? 'match' : 'matting';
      if (LOCAL_ONLY.has(name) && cloudOn()) { toast(CLOUD_REFUSED); return; }
      switch (name) {
        case 'tier-help': toast(TIER_HELP); return;
        case 'cloud-check': toast('正在连云端…'); call('cloudCheck'); return;
        case 'cloud-off': call('setCloud', false); return;
        case 'probe': if (cloudOn()) call('cloudCheck'); else call('probe', w); return;
        case 'top-fold':
          s.topFold = !s.topFold;
          fillStrip();
          if (!s.topFold && stripEl) { stripEl.classList.add('entering'); setTimeout(() => stripEl && stripEl.classList.remove('entering'), 280); }
          return;
        case 'detail-fold': s.detailFold = !s.detailFold; renderPage(); return;
        case 'models-fold': s.modelsFold = !s.modelsFold; renderPage(); return;
        case 'engine-fold': s.engineFold = !s.engineFold; renderPage(); return;
        case 'install': startInstall(s.tier); return;
        case 'start-engine': if (typeof host.startEngine === 'function') host.startEngine(w); else toast('这个版本还没有启动引擎的入口'); return;
        case 'stop-engine': if (typeof host.stopEngine === 'function') host.stopEngine(w); else toast('这个版本还没有停止引擎的入口'); return;
        case 'restart-engine': if (typeof host.restartEngine === 'function') host.restartEngine(w); else toast('这个版本还没有重启引擎的入口'); return;
        case 'models-rescan': if (typeof host.rescanModels === 'function') host.rescanModels(); else toast('这个版本还没有重新扫描的通道'); return;
        case 'dlss': if (typeof host.openDlss === 'function') host.openDlss(); else toast('DLSS 那一页还没接上'); return;
        default:
      }
    }
    function onZoneClick(e) {
      const capHead = e.target.closest && e.target.closest('[data-ec-cap]');
      if (capHead && zoneEl.contains(capHead)) { e.stopPropagation(); toggleCap(capHead.getAttribute('data-ec-cap')); return; }
      const b = e.target.closest && e.target.closest('[data-ec-action]');
      if (!b || !zoneEl.contains(b) || b.disabled || b.closest('[inert]')) return;
      e.stopPropagation();
      s.used = true;
      action(b.getAttribute('data-ec-action'), b.getAttribute('data-which'));
    }

    // ── Tier and install ──
    function setTier(n) {
      const t = Number(n);
      if (!(t === 1 || t === 2 || t === 3)) return;
      if (cloudOn()) { toast('云端外挂开着：三档能力都在云端算，不用选档、不用装'); return; }
      s.tier = t;
      syncFace();
      if (s.open) { renderPage(); fillRail(); }
      if (face) { face.root.classList.remove('push'); void face.root.offsetWidth; face.root.classList.add('push'); }
      if (!installed(t)) { startInstall(t); return; }
      call('onTier', t);
      toast('这一档：' + C.TIERS[t].head);
    }
    function startInstall(n) {
      if (s.busy) { toast('正在装 ' + s.busy + ' 档，等它跑完'); return; }
      if (typeof host.install !== 'function') { toast('还没有接上下载通道 —— 这一档暂时装不了'); return; }
      let r;
      try { r = host.install(n); } catch (e) { toast('装不起来：' + errText(e)); return; }
      if (r === false) return;
      s.busy = n;
      s.progress = 0;
      paintProgress();
      // A host that settles without reporting must not leave the footer at 0%.
      Promise.resolve(r).catch(() => {}).then(() => { if (s.busy === n) { s.busy = 0; reload(); } });
    }
    function paintProgress() {
      syncFace();
      if (footBar) {
        footBar.classList.toggle('show', !!s.busy);
        footBar.textContent = s.busy ? '正在装 ' + C.TIERS[s.busy].head + '… ' + Math.round(s.progress * 100) + '%' : '';
        footBar.style.setProperty('--ec-progress', String(s.progress));
      }
    }
    function setProgress(p, n) { if (n && s.busy && Number(n) !== s.busy) return; s.progress = Math.max(0, Math.min(1, num(p))); paintProgress(); }
    function doneInstall(n) { const t = Number(n) || s.busy; s.busy = 0; s.progress = 0; reload(); paintProgress(); if (C.TIERS[t]) toast(C.TIERS[t].head + ' 装好了'); }
    function failInstall(n, message) { const t = Number(n) || s.busy; s.busy = 0; s.progress = 0; reload(); paintProgress(); if (C.TIERS[t]) toast('装 ' + C.TIERS[t].head + ' 没成功：' + (str(message) || '原因不明')); }

    // ── Open, close, reload ──
    function reload() {
      let data = null;
      try { data = typeof host.load === 'function' ? host.load() : null; } catch (e) { console.warn('[外挂卡] 读不到数据：' + errText(e)); }
      const d = data && typeof data === 'object' ? data : {};
      s.caps = d.engine && typeof d.engine === 'object' ? d.engine : {};
      s.status = d.status && typeof d.status === 'object' ? d.status : s.status;
      const t = Number(d.tier);
      if (t === 1 || t === 2 || t === 3) s.tier = t;
      const et = C.tierFromEngine(s.caps);
      // A stopped engine never turns the card into an unknown tier.
      if (et > 0) s.engineTier = et;
      syncFace();
      if (s.open && zoneEl) { ensureZone(); fillStrip(); renderPage(); fillRail(); }
    }
    function openZone(pageId, how, capId) {
      const id = RAIL.some((r) => r.id === pageId) ? pageId : 'config';
      const h = how || 'api';
      if (capId) { s.focus = capId; s.highlight = capId; s.openCap = capId; }
      if (id === 'config') call('refreshStatus', false);
      if (h === 'click') s.used = true;
      s.openedBy = h;
      if (!zoneEl) return;
      ensureZone();
      if (!s.open) {
        s.open = true;
        s.zone = id;
        fillStrip();
        renderPage();
        fillRail();
        syncFace();
        zoneEl.classList.add('show');
        zoneEl.classList.remove('ec-glow');
        void zoneEl.offsetWidth;
        zoneEl.classList.add('ec-glow');
        call('onOpen', id);
        if (id === 'config') startSampling();
        currentFocus();
        return;
      }
      if (id !== s.zone) switchPage(id, 1);
      else {
        if (capId) renderPage();
        fillRail();
        currentFocus();
      }
      if (h === 'click' || h === 'swipe' || h === 'route') call('onOpen', id);
    }
    function close() {
      stopSampling();
      s.open = false;
      if (zoneEl) zoneEl.classList.remove('show');
      if (face) { face.root.classList.remove('recoil'); void face.root.offsetWidth; face.root.classList.add('recoil'); }
      call('onClose');
    }
    function flipPage(dir) {
      if (!s.open) return false;
      const i = RAIL.findIndex((r) => r.id === s.zone);
      const j = i + (Number(dir) > 0 ? 1 : -1);
      if (j < 0 || j >= RAIL.length) return false;
      return switchPage(RAIL[j].id, Number(dir) > 0 ? 1 : -1);
    }
    function syncCloud() {
      syncFace();
      const c = cloud() || {};
      const sig = [!!c.on, str(c.state), !!c.degraded, str(c.text)].join('|');
      if (sig !== s.stripSig) {
        s.stripSig = sig;
        if (zoneEl) { zoneEl.classList.toggle('cloud', !!c.on); if (s.open) fillStrip(); }
      }
      // The heartbeat's latency must not reset the page's scroll or its open block.
      const pageSig = sig.replace(/ · 延迟 \d+ ms/, '');
      if (pageSig !== s.cloudSig) { s.cloudSig = pageSig; if (s.open && pageEl) { renderPage(); fillRail(); } }
    }
    function mount(zone, faceNode) {
      zoneEl = zone || null;
      faceEl = faceNode || null;
      if (zoneEl) buildZone();
      if (faceEl) buildFace();
      reload();
    }

    const card = {
      mount, reload, render: syncFace, syncCloud, openZone, open: openZone, close,
      isOpen: () => s.open, openedBy: () => s.openedBy, used: () => s.used, markUsed: () => { s.used = true; },
      zoneId: () => s.zone, currentPage: () => s.zone, tier: () => s.tier, engineTier: () => s.engineTier,
      setTier, flipPage, setProgress, doneInstall, failInstall, startInstall,
      tierOfPage, pageOfTier, rail: () => RAIL, state: () => JSON.parse(JSON.stringify(Object.assign({}, s, { sample: undefined }))),
      expanded: () => true, setExpanded: () => {}, action, sampling: () => !!sampleTimer,
    };
    return card;
  }

  root.K4EnginesCard = Object.freeze({
    create, setIconRenderer(fn) { iconRenderer = typeof fn === 'function' ? fn : null; }, svg, esc, RAIL, tierOfPage, pageOfTier, TIER_HELP,
  });
})(window);
