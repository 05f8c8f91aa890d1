// Preset suggestions while the user works in Photoshop: a watcher reads the Photoshop view, waits
// until it has been still for a moment and then asks an analyser which presets fit what is in
// view. Two analysers exist: the local segmentation (matched against preset names) and the
// verified chat model (shown a canvas thumbnail under a grant the user gave for this session).
// Late results of an older view, epoch or grant are dropped.
(function (root) {
  'use strict';

  const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const fail = (code, message) => Object.assign(new Error(message || code), { code });
  const messageOf = (e) => text(e && e.message ? e.message : e) || '失败';

  // ── Geometry ──────────────────────────────────────────────────────────────────────
  function rect(v) {
    if (!isObject(v)) return null;
    const left = Number(v.left); const top = Number(v.top);
    let right = Number(v.right); let bottom = Number(v.bottom);
    if (!Number.isFinite(right) && Number.isFinite(Number(v.width))) right = left + Number(v.width);
    if (!Number.isFinite(bottom) && Number.isFinite(Number(v.height))) bottom = top + Number(v.height);
    if (![left, top, right, bottom].every(Number.isFinite) || right <= left || bottom <= top) return null;
    return { left, top, right, bottom };
  }
  const point = (p) => (Array.isArray(p) ? [Number(p[0]), Number(p[1])] : isObject(p) ? [Number(p.x), Number(p.y)] : [NaN, NaN]);
  function area(points) {
    let s = 0;
    for (let i = 0; i < points.length; i += 1) { const [x1, y1] = points[i]; const [x2, y2] = points[(i + 1) % points.length]; s += x1 * y2 - x2 * y1; }
    return Math.abs(s) / 2;
  }
  function validPolygon(poly) {
    if (!Array.isArray(poly) || poly.length < 3 || poly.length > 12) return null;
    const pts = poly.map(point);
    if (!pts.every(([x, y]) => Number.isFinite(x) && Number.isFinite(y))) return null;
    return area(pts) > 0 ? pts : null;
  }
  // Sutherland–Hodgman against the rectangle's four sides.
  function clip(points, r) {
    const edges = [
      [(p) => p[0] >= r.left, (a, b) => { const t = (r.left - a[0]) / (b[0] - a[0]); return [r.left, a[1] + t * (b[1] - a[1])]; }],
      [(p) => p[0] <= r.right, (a, b) => { const t = (r.right - a[0]) / (b[0] - a[0]); return [r.right, a[1] + t * (b[1] - a[1])]; }],
      [(p) => p[1] >= r.top, (a, b) => { const t = (r.top - a[1]) / (b[1] - a[1]); return [a[0] + t * (b[0] - a[0]), r.top]; }],
      [(p) => p[1] <= r.bottom, (a, b) => { const t = (r.bottom - a[1]) / (b[1] - a[1]); return [a[0] + t * (b[0] - a[0]), r.bottom]; }],
    ];
    let out = points;
    for (const [inside, cross] of edges) {
      const input = out;
      out = [];
      for (let i = 0; i < input.length; i += 1) {
        const cur = input[i]; const prev = input[(i + input.length - 1) % input.length];
        if (inside(cur)) { if (!inside(prev)) out.push(cross(prev, cur)); out.push(cur); } else if (inside(prev)) out.push(cross(prev, cur));
      }
      if (!out.length) break;
    }
    return out;
  }
  const rectArea = (r) => (r.right - r.left) * (r.bottom - r.top);

  // The share of the visible area a candidate covers; a candidate mostly outside the view is 0.
  function relevance(candidateRect, focusRect, polygon) {
    const c = rect(candidateRect);
    if (!c) return 0;
    const poly = validPolygon(polygon);
    let overlap; let base;
    if (poly) { overlap = area(clip(poly, c)); base = area(poly); } else {
      const f = rect(focusRect);
      if (!f) return 0;
      const w = Math.min(c.right, f.right) - Math.max(c.left, f.left);
      const h = Math.min(c.bottom, f.bottom) - Math.max(c.top, f.top);
      overlap = w > 0 && h > 0 ? w * h : 0;
      base = rectArea(f);
    }
    if (overlap < 0.15 * rectArea(c) || !(base > 0)) return 0;
    return overlap / base;
  }

  function verifiedFocus(view, mode) {
    const v = isObject(view) ? view : null;
    if (!v || v.docId === undefined || v.docId === null || v.docId === '' || v.activeDocumentBound !== true) return null;
    if (mode === 'selection') return isObject(v.selection) && v.selection.status === 'present' ? rect(v.selection.bounds) : null;
    return v.status === 'available' ? rect(v.bounds) : null;
  }
  function signature(view, mode) {
    const v = isObject(view) ? view : {};
    const poly = mode === 'selection' ? null : validPolygon(v.polygon);
    return JSON.stringify([v.docId, v.contentRevision, v.windowId, v.viewTransform, v.zoomPercent, v.clientBounds, v.displayBounds, v.scaleFactor, v.viewSignature, mode, verifiedFocus(v, mode), poly]);
  }
  function focusOf(capture) {
    const c = isObject(capture) ? capture : {};
    const vp = isObject(c.viewport) ? c.viewport : null;
    if (vp && vp.status === 'available' && rect(vp.bounds)) {
      const out = { kind: 'viewport', bounds: rect(vp.bounds) };
      const poly = validPolygon(vp.polygon);
      if (poly) out.polygon = poly;
      return out;
    }
    const s = c.selection;
    if (isObject(s) && s.status === 'present' && rect(s.bounds)) return { kind: 'selection', bounds: rect(s.bounds) };
    if (isObject(s) && s.status === undefined && rect(s)) return { kind: 'selection', bounds: rect(s) };
    return null;
  }

  // ── The watcher ────────────────────────────────────────────────────────────────────
  function create(hostIn) {
    const h = isObject(hostIn) ? hostIn : {};
    const now = typeof h.now === 'function' ? h.now : () => Date.now();
    const later = typeof h.setTimeout === 'function' ? h.setTimeout : (fn, ms) => setTimeout(fn, ms);
    const cancel = typeof h.clearTimeout === 'function' ? h.clearTimeout : (t) => clearTimeout(t);
    const cooldownMs = finite(h.cooldownMs) ? h.cooldownMs : 3000;
    const intervalMs = finite(h.intervalMs) ? h.intervalMs : 1500;
    // Read at each tick: the feature changes it with the source.
    const minimumMs = () => (finite(h.minimumMs) ? h.minimumMs : 30000);
    let enabled = false;
    let mode = 'viewport';
    let epoch = 0;
    let key = '';
    let view = null;
    let changedAt = 0;
    let lastAttempt = 0;
    let attemptKey = null;
    const analysed = new Set();
    let running = null;
    let timer = null;
    let ticking = false;
    let suggestions = [];

    function publish(status, extra) {
      if (status === 'cooldown' || status === 'off' || status === 'waiting') suggestions = [];
      if (extra && Array.isArray(extra.suggestions)) suggestions = extra.suggestions;
      const s = Object.assign({ enabled, mode, status, suggestions: suggestions.slice() }, extra || {}, { suggestions: suggestions.slice() });
      if (view && !('view' in s)) s.view = view;
      if (typeof h.onState === 'function') { try { h.onState(s); } catch (_) { /* a view's failure is its own */ } }
    }
    function abort() { if (running) { try { running.ctl.abort(); } catch (_) {} running = null; } }
    function schedule() { if (enabled && !timer) timer = later(() => { timer = null; tick(); }, intervalMs); }

    async function tick() {
      if (!enabled || ticking) return;
      ticking = true;
      const e = epoch;
      try {
        let v;
        try { v = await h.probe(mode); } catch (err) {
          if (e !== epoch || !enabled) return;
          abort(); key = ''; view = null;
          publish('unavailable', { reason: messageOf(err) });
          return;
        }
        if (e !== epoch || !enabled) return;
        const sig = signature(v, mode);
        view = v;
        if (sig !== key) { key = sig; attemptKey = null; changedAt = now(); abort(); publish('cooldown', { view: v }); }
        const focus = verifiedFocus(v, mode);
        if (!focus) { publish('unavailable', { reason: mode === 'selection' ? 'SELECTION_REQUIRED' : 'VIEWPORT_CLIENT_BOUNDS_UNVERIFIED' }); return; }
        const other = typeof h.lastAttemptAt === 'function' ? Number(h.lastAttemptAt()) || 0 : 0;
        if (running || attemptKey === key) return;
        const lastAt = Math.max(lastAttempt, other);
        if (now() - changedAt < cooldownMs || (lastAt > 0 && now() - lastAt < minimumMs())) return;
        if (h.onlyOnChange && v.contentRevision !== undefined && v.contentRevision !== null && analysed.has(key)) return;
        attemptKey = key;
        lastAttempt = now();
        if (h.onlyOnChange && v.contentRevision !== undefined && v.contentRevision !== null) analysed.add(key);
        const ctl = typeof AbortController === 'function' ? new AbortController() : { signal: { aborted: false }, abort() { this.signal.aborted = true; } };
        const job = { ctl, key, epoch: e };
        running = job;
        publish('analyzing', { view: v });
        Promise.resolve().then(() => h.analyze(v, { mode, focus, polygon: v.polygon, signal: ctl.signal })).then((list) => {
          if (running === job) running = null;
          if (!enabled || e !== epoch || key !== job.key || ctl.signal.aborted) return;
          publish('ready', { suggestions: Array.isArray(list) ? list : [], view: v });
        }, (err) => {
          if (running === job) running = null;
          if (!enabled || e !== epoch || key !== job.key || ctl.signal.aborted) return;
          publish('failed', { error: messageOf(err), code: text(err && err.code) });
          if (typeof h.onError === 'function') { try { h.onError(err); } catch (_) {} }
        });
      } finally {
        ticking = false;
        schedule();
      }
    }

    function stop() {
      enabled = false;
      epoch += 1;
      abort();
      if (timer) { cancel(timer); timer = null; }
      key = ''; view = null; lastAttempt = 0; attemptKey = null; analysed.clear();
      publish('off');
    }
    function start(options) {
      stop();
      mode = isObject(options) && options.mode === 'selection' ? 'selection' : 'viewport';
      enabled = true;
      epoch += 1;
      publish('waiting');
      tick();
    }
    return {
      start, stop, tick,
      current: () => ({ enabled, mode, view, key, epoch }),
      isCurrent: (t) => enabled && isObject(t) && t.epoch === epoch && t.key === key,
    };
  }

  // ── The feature: sources, grant, acting on a suggestion, status line ─────────────────
  const GROUPS = [
    { part: 'face', label: '脸', words: ['脸', '面部', '皮肤', 'face', 'skin'] },
    { part: 'clothes', label: '服装', words: ['服装', '衣服', '上衣', '裤', '裙', 'clothes', 'clothing', 'dress'] },
    { part: 'hair', label: '头发', words: ['头发', '发型', 'hair'] },
    { part: 'person', label: '人物', words: ['人像', '人物', '人体', 'portrait', 'person'] },
  ];
  const CLOUD_LIMIT = 20;
  const SOURCES = { local: '本机语义识别', cloud: '所选语言模型' };

  function candidatePresets(presets, max) {
    return (Array.isArray(presets) ? presets : []).filter((p) => isObject(p) && (!p.kind || p.kind === 'prompt') && !p.needsReview && p.visible !== false).slice(0, max);
  }
  function matches(p, words) {
    const hay = [p.title, p.category, p.categoryName].concat(Array.isArray(p.tags) ? p.tags : []).map((x) => text(x).toLowerCase()).join(' ');
    return words.some((w) => hay.includes(w.toLowerCase()));
  }

  // ctx: viewState (mode), presets () → [{id, title, category, categoryName, tags, kind, needsReview}],
  // semantic () → {suggest, apply}, runtime () → {verified, model, fingerprint} or null,
  // analyze (prompt, image, {signal}) → {text}, capture (), confirm (title, body, button),
  // firstUse (), prepareAndRun ({presetId, presetTitle}), onState (state), report (error).
  function suggestions(ctxIn) {
    const ctx = isObject(ctxIn) ? ctxIn : {};
    let source = 'local';
    let mode = 'viewport';
    let grant = null;
    let last = { enabled: false, status: 'off', suggestions: [] };
    let acting = false;
    let limited = false;
    const emit = () => { if (typeof ctx.onState === 'function') { try { ctx.onState(snapshot()); } catch (_) {} } };

    async function localAnalyze(view, o) {
      const S = typeof ctx.semantic === 'function' ? ctx.semantic() : null;
      if (!S || typeof S.suggest !== 'function') throw fail('SEMANTIC_UNAVAILABLE', '这个版本的软件没有语义选区');
      const presets = candidatePresets(typeof ctx.presets === 'function' ? ctx.presets() : [], 1000);
      const out = [];
      for (const g of GROUPS) {
        const hits = presets.filter((p) => matches(p, g.words)).slice(0, 3);
        if (!hits.length) continue;
        let r;
        try { r = await S.suggest({ part: g.part, docId: view.docId, signal: o.signal }); } catch (e) { if (e && e.code === 'SEMANTIC_NO_CANDIDATES') continue; throw e; }
        let best = null;
        for (const c of isObject(r) && Array.isArray(r.candidates) ? r.candidates : []) {
          const score = relevance(c.rect, o.focus, o.mode === 'viewport' ? o.polygon : null) * (Number(c.score) || 0);
          if (score >= 0.01 && (!best || score > best.score)) best = { candidateId: c.candidateId || c.id, score };
        }
        if (!best) continue;
        for (const p of hits) out.push({ presetId: p.id, title: text(p.title), partLabel: g.label, candidateId: best.candidateId, score: best.score });
      }
      return out.sort((a, b) => b.score - a.score).slice(0, 5);
    }

    async function cloudAnalyze(view, o) {
      const g = grant;
      const rt = typeof ctx.runtime === 'function' ? ctx.runtime() : null;
      const stale = () => !g || grant !== g || !rt || rt.fingerprint !== g.fingerprint || (o.signal && o.signal.aborted) || (typeof ctx.current === 'function' && !ctx.current(g.token));
      if (stale()) throw fail('ASSISTANT_SUGGESTION_STOPPED', '云端建议已停止或连接已变化');
      if (g.requests >= CLOUD_LIMIT) { limited = true; throw fail('ASSISTANT_SUGGESTION_LIMIT', '本次云端建议已达到20次上限'); }
      const presets = candidatePresets(typeof ctx.presets === 'function' ? ctx.presets() : [], 100);
      if (!presets.length) return [];
      const cap = await ctx.capture();
      if (stale()) throw fail('ASSISTANT_SUGGESTION_STOPPED', '云端建议已停止或连接已变化');
      const again = await ctx.viewState(o.mode);
      if (!isObject(cap) || !isObject(again) || text(cap.docId) !== text(view.docId) || signature(again, o.mode) !== signature(view, o.mode)) {
        throw fail('ASSISTANT_SUGGESTION_VIEW_CHANGED', '抓图期间 Photoshop 视图发生变化，未发送图片');
      }
      const image = { mime: text(cap.mime) || 'image/png', base64: text(cap.imageBase64) };
      const catalogue = presets.map((p) => ({ id: p.id, title: Array.from(text(p.title)).slice(0, 120).join(''), category: Array.from(text(p.categoryName || p.category)).slice(0, 80).join('') }));
      const prompt = '根据整张画布中的关注区域推荐最多5条已有预设，只返回JSON数组：[{"presetId":"已有ID","partLabel":"部位和简短原因"}]。无法判断时返回[]。不要生成坐标，不执行操作。画布尺寸：'
        + cap.docWidth + 'x' + cap.docHeight + '；关注区域：' + JSON.stringify({ bounds: o.focus, polygon: o.mode === 'viewport' ? validPolygon(o.polygon) : null }) + '；预设目录：' + JSON.stringify(catalogue);
      g.requests += 1;
      g.lastSentAt = typeof ctx.now === 'function' ? ctx.now() : Date.now();
      emit();
      const r = await ctx.analyze(prompt, image, { signal: o.signal });
      if (stale()) throw fail('ASSISTANT_SUGGESTION_STOPPED', '云端建议已停止或连接已变化');
      let rows;
      try { rows = JSON.parse(text(r && r.text).trim().replace(/^```(?:json)?\s*|\s*```$/g, '')); } catch (_) { throw fail('ASSISTANT_SUGGESTION_INVALID', '模型没有返回可识别的预设建议'); }
      if (!Array.isArray(rows)) throw fail('ASSISTANT_SUGGESTION_INVALID', '模型返回的预设建议格式无效');
      const known = new Map(presets.map((p) => [p.id, p]));
      const seen = new Set();
      const out = [];
      for (const row of rows.slice(0, 20)) {
        const id = isObject(row) ? text(row.presetId) : '';
        if (!known.has(id) || seen.has(id)) continue;
        seen.add(id);
        out.push({ presetId: id, title: text(known.get(id).title), partLabel: Array.from(text(row.partLabel) || '模型建议').slice(0, 160).join(''), cloud: true });
        if (out.length >= 5) break;
      }
      return out;
    }

    const watcher = create({
      probe: (m) => ctx.viewState(m),
      analyze: (view, o) => (source === 'cloud' ? cloudAnalyze(view, o) : localAnalyze(view, o)),
      onState: (s) => {
        last = s;
        if (s.status === 'failed' && s.code === 'ASSISTANT_SUGGESTION_LIMIT') { last = Object.assign({}, s, { status: 'limit' }); watcher.stop(); last = Object.assign({}, last, { status: 'limit', enabled: true }); }
        emit();
      },
      onError: (e) => { if (e && e.code !== 'ASSISTANT_SUGGESTION_LIMIT' && typeof ctx.report === 'function') ctx.report(e); },
      lastAttemptAt: () => (source === 'cloud' && grant ? grant.lastSentAt : 0),
      get minimumMs() { return source === 'cloud' ? 60000 : 30000; },
      get onlyOnChange() { return source === 'cloud'; },
      now: ctx.now, setTimeout: ctx.setTimeout, clearTimeout: ctx.clearTimeout,
      cooldownMs: ctx.cooldownMs, intervalMs: ctx.intervalMs,
    });

    async function enableCloud() {
      if (typeof ctx.firstUse === 'function' && !(await ctx.firstUse())) return false;
      const rt = typeof ctx.runtime === 'function' ? ctx.runtime() : null;
      if (!rt || !rt.verified) throw fail('ASSISTANT_NOT_VERIFIED', '请先选择语言模型并通过连接测试');
      const token = typeof ctx.token === 'function' ? ctx.token() : null;
      const ok = await ctx.confirm('开启本次云端预设建议',
        '向已验证模型「' + text(rt.model) + '」发送 Photoshop 整张画布缩略图、关注区域坐标及最多100条预设的名称与分类，不发送聊天或软件文件。每次视图稳定后最多每60秒发送一次，本次最多20次；图片和文字均可能产生服务商费用，金额以服务商为准。关闭、停止、切号或更换连接后停止发送。',
        '同意并开启');
      const now = typeof ctx.runtime === 'function' ? ctx.runtime() : null;
      if (!ok || !now || now.fingerprint !== rt.fingerprint || (typeof ctx.current === 'function' && !ctx.current(token))) return false;
      grant = { fingerprint: rt.fingerprint, token, requests: 0, lastSentAt: 0 };
      return true;
    }

    async function setEnabled(on) {
      if (!on) { stop(); return snapshot(); }
      limited = false;
      if (source === 'cloud' && !grant && !(await enableCloud())) { stop(); return snapshot(); }
      watcher.start({ mode });
      return snapshot();
    }
    async function setSource(s) {
      const wasOn = last.enabled;
      stop();
      source = s === 'cloud' ? 'cloud' : 'local';
      if (wasOn) await setEnabled(true);
      return snapshot();
    }
    function setMode(m) {
      mode = m === 'selection' ? 'selection' : 'viewport';
      if (watcher.current().enabled) watcher.start({ mode });
      emit();
      return snapshot();
    }
    function stop() { grant = null; limited = false; watcher.stop(); }
    // A connection typed into the form that is not the one the grant was given for ends it.
    function connectionChanged(fingerprint) { if (grant && fingerprint !== grant.fingerprint) stop(); }

    async function act(suggestion) {
      if (acting) return { ok: false, code: 'ASSISTANT_SUGGESTION_BUSY', message: '上一个建议还在处理' };
      const s = isObject(suggestion) ? suggestion : {};
      const list = Array.isArray(last.suggestions) ? last.suggestions : [];
      const atKey = watcher.current().key;
      const known = list.some((x) => x.presetId === s.presetId && x.candidateId === s.candidateId && !!x.cloud === !!s.cloud);
      if (!known || !watcher.current().enabled) return { ok: false, code: 'ASSISTANT_SUGGESTION_STALE', message: '建议已更新，请重新选择' };
      acting = true;
      emit();
      try {
        const m = watcher.current().mode;
        const v = await ctx.viewState(m);
        if (signature(v, m) !== atKey) return { ok: false, code: 'ASSISTANT_SUGGESTION_STALE', message: 'Photoshop 视图已改变，请等待建议更新' };
        if (s.cloud) {
          if (m !== 'selection' || !(isObject(v.selection) && v.selection.status === 'present')) return { ok: false, code: 'ASSISTANT_SELECTION_REQUIRED', message: '请先在 Photoshop 框选要处理的对象，再切换到“当前手动选区”等待建议更新' };
          const ok = await ctx.confirm('确认处理对象', '对当前 Photoshop 手动选区使用预设「' + text(s.title) + '」。请确认框中是要处理的人物或部位；下一步会显示生成费用。', '确认对象');
          if (!ok) return { ok: false, code: 'USER_DECLINED', message: '用户没有确认' };
          const again = await ctx.viewState(m);
          if (signature(again, m) !== atKey) return { ok: false, code: 'ASSISTANT_SUGGESTION_STALE', message: 'Photoshop 选区已改变，请重新确认' };
          stop();
        } else {
          stop();
          const S = typeof ctx.semantic === 'function' ? ctx.semantic() : null;
          if (!S || typeof S.apply !== 'function') return { ok: false, code: 'SEMANTIC_UNAVAILABLE', message: '这个版本的软件没有语义选区' };
          const r = await S.apply({ candidateId: s.candidateId, confirm: true });
          if (!isObject(r) || r.ok !== true) return isObject(r) ? r : { ok: false, code: 'SEMANTIC_APPLY_FAILED', message: '选区没建好' };
        }
        return await ctx.prepareAndRun({ presetId: s.presetId, presetTitle: s.title });
      } finally { acting = false; emit(); }
    }

    function statusText() {
      const st = last.status;
      let t;
      if (st === 'off' || !last.enabled) t = '已关闭';
      else if (st === 'waiting') t = '等待 Photoshop';
      else if (st === 'cooldown') t = '视图稳定后更新';
      else if (st === 'analyzing') t = source === 'cloud' ? '模型分析中' : '本机识别中';
      else if (st === 'ready') t = last.suggestions.length ? '已找到相关预设' : '没有匹配的预设';
      else if (st === 'failed') t = text(last.error) || '本机识别未完成';
      else if (st === 'unavailable') t = last.reason === 'SELECTION_REQUIRED' ? '请在 Photoshop 中建立选区' : last.reason === 'VIEWPORT_CLIENT_BOUNDS_UNVERIFIED' ? '当前 Photoshop 未提供可验证的视野边界，可选择手动选区。' : 'Photoshop 暂不可用';
      else if (st === 'limit') t = '本次云端建议已达到20次上限';
      else t = '已关闭';
      if (grant && st !== 'off') t += ' · 本次已发送 ' + grant.requests + '/20';
      return t;
    }
    function snapshot() {
      return { enabled: !!last.enabled, status: last.status, source, sourceLabel: SOURCES[source], mode, suggestions: (last.suggestions || []).slice(), acting, requests: grant ? grant.requests : 0, limited, text: statusText() };
    }
    return { setEnabled, setSource, setMode, stop, act, snapshot, statusText, connectionChanged, watcher };
  }

  const K4AssistantProactive = Object.freeze({ create, rect, relevance, verifiedFocus, signature, focusOf, suggestions, validPolygon, clip, area });
  root.K4AssistantProactive = K4AssistantProactive;
  if (typeof module === 'object' && module.exports) module.exports = K4AssistantProactive;
})(typeof window !== 'undefined' ? window : globalThis);
