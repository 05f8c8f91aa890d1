/* K4SemanticSelectionCore — a word ("脸", "上衣", or an English name) becomes a rectangle around
 * one instance of that thing: the part table, the box geometry, the model choice and the
 * service factory. The service captures the canvas through the Photoshop link, asks the local
 * matting engine's SAM 3 route for instance boxes, keeps the answer as a short-lived session,
 * and builds a selection only after the user picked and confirmed a candidate in the local
 * preview (K4SemanticSelectionUI). K4SemanticSelection is the service wired by the main page.
 *
 * Nothing here generates pixels and no image leaves the machine: the engine is on loopback. */
(function (root) {
  'use strict';

  const THRESHOLD = 0.45;
  const MAX_INSTANCES = 20;
  const MAX_EDGE = 1536;
  const CAPTURE_TTL_MS = 120000;
  const SESSION_TTL_MS = 600000;
  const MAX_SESSIONS = 8;
  const HEALTH_MS = 10000;
  const SAM3_MS = 180000;
  const DEFAULT_BASE = 'http://127.0.0.1:37894';

  // [key, label, query, aliases, margin percent per side]
  const PART_ROWS = [
    ['person', '人物', 'person', ['人物', '人', '人体', '整个人'], 0],
    ['clothes', '服装', 'clothing', ['衣服', '服装', 'clothing'], 10],
    ['upper', '上衣', 'upper clothing', ['上衣', '上装', 'shirt'], 10],
    ['pants', '裤子', 'pants', ['裤子', '长裤'], 10],
    ['dress', '连衣裙', 'dress', ['连衣裙', '裙子'], 10],
    ['face', '脸', 'face', ['脸', '面部', '脸部'], 0],
    ['hair', '头发', 'hair', ['头发', '毛发'], 0],
    ['hand', '手', 'hand', ['手', '手部', 'hands'], 0],
    ['arm', '手臂', 'arm', ['手臂', '胳膊', 'arms'], 0],
    ['leg', '腿', 'leg', ['腿', '腿部', 'legs'], 0],
    ['shoe', '鞋', 'shoe', ['鞋', '鞋子', 'shoes'], 0],
  ];
  const PARTS = Object.freeze(PART_ROWS.map(([key, label, query, aliases, margin]) => Object.freeze({ key, label, query, aliases: Object.freeze(aliases.slice()), margin })));
  const FREE_WORD = /^[a-z][a-z0-9 '-]{0,47}$/;

  const TEXT = {
    unsupported: '中文只认这几个词：' + PARTS.map((p) => p.label).join('、') + '；别的东西请直接写英文名（例如 phone、bag、cable），本机 SAM 3 只认英文',
    unavailable: '语义识别引擎不可用，请先在设置中启动本地能力',
    modelMissing: '需要安装可区分人物和部位实例的 SAM 3 模型；当前人体解析结果不能可靠区分多人',
    captureInvalid: '没有拿到完整且尺寸明确的 Photoshop 画布',
    sizeMismatch: '分割结果和本次画布尺寸不一致，未创建选区',
    badBox: '分割引擎返回的部位边界无效，请重新识别',
    contextChanged: '账号或工作上下文已经切换，请重新识别',
    cancelled: '已停止本次识别',
    confirmRequired: '建立选区前需要打开本机预览并由你确认',
    marginInvalid: '边界余量必须在每边 0–50% 之间',
    notInSession: '候选不属于当前有效识别，请重新识别',
    previewExpired: '预览已过期，请重新识别',
    choiceInvalid: '所选目标不属于本次识别，请重新识别',
    applyFailed: 'Photoshop 没有确认选区已经建立',
    notJson: '语义识别引擎返回了无法解析的数据',
    engineFailed: '语义识别失败，请检查本地模型状态',
    timeout: '语义识别超时，请检查本地模型状态后重试',
    unreachable: '无法连接本地语义引擎：',
    notice: '候选框 rect 是原图像素坐标。要建选区：让用户在本机预览里挑（semantic_apply_selection），或者你确定要哪一个时，直接按这个框用 ps_select_shapes 建。合照里谁是主角、谁是路人，先问用户，不能自己替用户挑人。',
    truncated: '本次仅显示前20个候选，画面还有其他命中目标。',
  };

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const posInt = (v) => Number.isSafeInteger(v) && v > 0;
  function fail(code, message) {
    const e = new Error(message);
    e.code = code;
    return e;
  }

  // Table parts by key, label or alias; any other lower-case English word is a free part.
  function partOf(word) {
    const raw = str(word).trim();
    const norm = raw.toLowerCase().replace(/\s+/g, ' ');
    for (const p of PARTS) {
      if (p.key === norm || p.label === raw || p.aliases.includes(raw) || p.aliases.includes(norm)) return p;
    }
    if (FREE_WORD.test(norm)) return Object.freeze({ key: norm, label: raw.replace(/\s+/g, ' '), query: norm, aliases: Object.freeze([]), margin: 10, free: true });
    throw fail('SEMANTIC_PART_UNSUPPORTED', TEXT.unsupported);
  }

  const rectOf = (left, top, right, bottom) => ({ left, top, right, bottom, width: right - left, height: bottom - top });

  // A box of the capture in document pixels; the outward rounding keeps every hit pixel inside.
  function fromBox(bbox, capture) {
    const c = capture || {};
    const w = c.width, h = c.height;
    const ok = Array.isArray(bbox) && bbox.length === 4 && bbox.every((v) => typeof v === 'number' && Number.isFinite(v));
    if (!ok) throw fail('SEMANTIC_RESULT_INVALID', TEXT.badBox);
    const [x0, y0, x1, y1] = bbox;
    if (!(x0 >= 0 && y0 >= 0 && x1 <= w && y1 <= h && x1 > x0 && y1 > y0)) throw fail('SEMANTIC_RESULT_INVALID', TEXT.badBox);
    const dw = c.docWidth, dh = c.docHeight;
    const left = Math.floor(x0 * dw / w), top = Math.floor(y0 * dh / h);
    const right = Math.min(dw, Math.ceil(x1 * dw / w)), bottom = Math.min(dh, Math.ceil(y1 * dh / h));
    return rectOf(left, top, right, bottom);
  }

  function expand(rect, percent, width, height) {
    const pct = Number(percent);
    if (!(Number.isFinite(pct) && pct >= 0 && pct <= 50)) throw fail('SEMANTIC_MARGIN_INVALID', TEXT.marginInvalid);
    const r = rect || {};
    const dx = (r.right - r.left) * pct / 100;
    const dy = (r.bottom - r.top) * pct / 100;
    return rectOf(
      Math.max(0, Math.floor(r.left - dx)), Math.max(0, Math.floor(r.top - dy)),
      Math.min(width, Math.ceil(r.right + dx)), Math.min(height, Math.ceil(r.bottom + dy)),
    );
  }

  // Among usable SAM 3 models, the one of the highest tier; none is null.
  function chooseModel(models) {
    let best = null;
    for (const [name, m] of Object.entries(isObj(models) ? models : {})) {
      if (!isObj(m) || m.kind !== 'sam3' || m.state !== 'ok' || m.enabled === false) continue;
      const tier = Number(m.tier) || 0;
      if (!best || tier > best.tier) best = { name, tier };
    }
    return best ? best.name : null;
  }

  function base64Bytes(text) {
    const clean = str(text).replace(/^data:[^,]*,/, '');
    const bin = root.atob(clean);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function createService(host) {
    const h = host || {};
    const sessions = new Map();
    const running = new Set();
    let generation = 0;
    const now = () => (typeof h.now === 'function' ? Number(h.now()) : Date.now());
    const namespace = () => (typeof h.namespace === 'function' ? str(h.namespace()) : '');
    const doFetch = (...a) => (typeof h.fetch === 'function' ? h.fetch(...a) : root.fetch(...a));
    const engineBase = () => str(typeof h.getEngineBase === 'function' ? h.getEngineBase() : '').replace(/\/+$/, '') || DEFAULT_BASE;
    const randomId = () => (typeof h.randomId === 'function' ? str(h.randomId())
      : (root.crypto && typeof root.crypto.randomUUID === 'function' ? root.crypto.randomUUID() : 'sem-' + now().toString(36) + '-' + Math.random().toString(36).slice(2)));

    function prune() {
      const t = now();
      for (const [id, s] of sessions) if (s.expiresAt <= t) sessions.delete(id);
    }
    function makeRoom() {
      prune();
      while (sessions.size >= MAX_SESSIONS) sessions.delete(sessions.keys().next().value);
    }

    // One engine request: its own time limit, also ended by the caller's signal and by a
    // context change; every failure is one code with a plain reason.
    async function engine(path, init, ms, ctl, acceptNotOk) {
      let timedOut = false;
      const timer = setTimeout(() => { timedOut = true; ctl.abort(); }, ms);
      let res;
      let text = '';
      try {
        res = await doFetch(engineBase() + path, Object.assign({ cache: 'no-store' }, init, { signal: ctl.signal }));
        text = await res.text();
      } catch (e) {
        if (timedOut) throw fail('SEMANTIC_ENGINE_FAILED', TEXT.timeout);
        if (ctl.signal.aborted) throw fail('SEMANTIC_CANCELLED', TEXT.cancelled);
        throw fail('SEMANTIC_ENGINE_FAILED', TEXT.unreachable + (str(e && e.message) || str(e)));
      } finally { clearTimeout(timer); }
      let body;
      try { body = JSON.parse(text); } catch (_) { throw fail('SEMANTIC_ENGINE_FAILED', TEXT.notJson); }
      if (!isObj(body)) throw fail('SEMANTIC_ENGINE_FAILED', TEXT.notJson);
      if (!res.ok || (!acceptNotOk && body.ok === false)) throw fail('SEMANTIC_ENGINE_FAILED', str(body.error) || TEXT.engineFailed);
      return body;
    }

    async function suggest(options) {
      const o = options || {};
      const scope = { ns: namespace(), gen: generation };
      const part = partOf(o.part);
      makeRoom();
      const ctl = new AbortController();
      const onAbort = () => ctl.abort();
      if (o.signal) { if (o.signal.aborted) ctl.abort(); else o.signal.addEventListener('abort', onAbort, { once: true }); }
      const entry = { ctl };
      running.add(entry);
      const check = () => {
        if (scope.gen !== generation || scope.ns !== namespace()) throw fail('SEMANTIC_CONTEXT_CHANGED', TEXT.contextChanged);
        if (o.signal && o.signal.aborted) throw fail('SEMANTIC_CANCELLED', TEXT.cancelled);
      };
      // A context change ends a request in flight; the check then names the real reason.
      const guard = async (p) => { let v; try { v = await p; } catch (e) { check(); throw e; } check(); return v; };
      try {
        check();
        if (typeof h.ensureEngine === 'function') { try { await h.ensureEngine(); } catch (_) { /* the health check says why */ } }
        check();
        const health = await guard(engine('/health', { method: 'GET' }, HEALTH_MS, ctl, true));
        if (health.ok !== true) throw fail('SEMANTIC_ENGINE_UNAVAILABLE', TEXT.unavailable);
        const model = chooseModel(health.models);
        if (!model) throw fail('SEMANTIC_MODEL_MISSING', TEXT.modelMissing);
        const asked = now();
        const cap = await guard(Promise.resolve().then(() => h.capture({ docId: o.docId, maxEdge: MAX_EDGE, expiresAt: asked + CAPTURE_TTL_MS })));
        const c = isObj(cap) ? cap : {};
        const docId = c.docId;
        if (docId === undefined || docId === null || docId === '' || !posInt(c.width) || !posInt(c.height) || !posInt(c.docWidth) || !posInt(c.docHeight)
          || Math.max(c.width, c.height) > MAX_EDGE || !str(c.imageBase64)) {
          throw fail('SEMANTIC_CAPTURE_INVALID', TEXT.captureInvalid);
        }
        let bytes;
        try { bytes = base64Bytes(c.imageBase64); } catch (_) { throw fail('SEMANTIC_CAPTURE_INVALID', TEXT.captureInvalid); }
        const params = { text: part.query, threshold: THRESHOLD, maxInstances: MAX_INSTANCES, edge: 'sharp', refine: false };
        const reply = await guard(engine('/sam3?model=' + encodeURIComponent(model), {
          method: 'POST', body: bytes,
          headers: { 'Content-Type': str(c.mime) || 'image/png', 'X-Params': encodeURIComponent(JSON.stringify(params)) },
        }, SAM3_MS, ctl, false));
        const size = reply.size;
        if (!Array.isArray(size) || size[0] !== c.width || size[1] !== c.height || !Array.isArray(reply.instances) || reply.instances.length > MAX_INSTANCES) {
          throw fail('SEMANTIC_RESULT_INVALID', TEXT.sizeMismatch);
        }
        const requestId = randomId();
        const area = c.width * c.height;
        const kept = reply.instances.filter((i) => isObj(i) && typeof i.score === 'number' && i.score >= THRESHOLD && i.score <= 1
          && typeof i.pixels === 'number' && i.pixels > 0 && i.pixels <= area);
        const document = { docId, docName: str(c.docName), width: c.docWidth, height: c.docHeight };
        const capturedAt = str(c.capturedAt) || new Date(asked).toISOString();
        const candidates = kept.map((inst, index) => ({
          id: requestId + ':' + index, candidateId: requestId + ':' + index,
          label: part.label + ' ' + (index + 1), part: part.key, document: Object.assign({}, document),
          rect: fromBox(inst.bbox, c), score: inst.score, marginPercent: part.margin,
          source: { type: 'semantic-instance-mask', model, query: part.query, capturedAt, engineVersion: str(health.version) },
        }));
        if (!candidates.length) {
          throw fail('SEMANTIC_NO_CANDIDATES', part.free
            ? '这张画面没找到可信的「' + part.label + '」。没有自动猜测选区：可以换个英文说法再找，或用看图工具自己量坐标，或请用户手动框选'
            : '这张画面未识别到可信的' + part.label + '。没有自动猜测选区，请手动框选或换个部位重试');
        }
        const truncated = reply.truncated === true;
        const totalDetected = Number.isFinite(Number(reply.hit)) && Number(reply.hit) > 0 ? Number(reply.hit) : reply.instances.length;
        const expiresAt = now() + SESSION_TTL_MS;
        makeRoom();
        sessions.set(requestId, {
          id: requestId, namespace: scope.ns, generation: scope.gen, part, document,
          image: { mime: str(c.mime) || 'image/png', base64: str(c.imageBase64), width: c.width, height: c.height },
          candidates, expiresAt, truncated, totalDetected,
        });
        return {
          requestId, status: 'requires_user_confirmation', candidates: JSON.parse(JSON.stringify(candidates)),
          document: Object.assign({}, document), expiresAt, truncated, totalDetected,
          notice: TEXT.notice + (truncated ? TEXT.truncated : ''),
        };
      } finally {
        running.delete(entry);
        if (o.signal) o.signal.removeEventListener('abort', onAbort);
      }
    }

    function sessionOf(id) {
      prune();
      for (const s of sessions.values()) if (s.candidates.some((c) => c.candidateId === id)) return s;
      return null;
    }

    async function apply(options) {
      const o = options || {};
      if (o.confirm !== true) throw fail('SEMANTIC_CONFIRM_REQUIRED', TEXT.confirmRequired);
      const wanted = str(o.candidateId || (isObj(o.candidate) ? (o.candidate.candidateId || o.candidate.id) : ''));
      const session = wanted ? sessionOf(wanted) : null;
      if (!session) throw fail('SEMANTIC_SELECTION_EXPIRED', TEXT.notInSession);
      const check = () => { if (session.generation !== generation || session.namespace !== namespace()) throw fail('SEMANTIC_CONTEXT_CHANGED', TEXT.contextChanged); };
      check();
      const given = o.marginPercent === undefined || o.marginPercent === null ? undefined : Number(o.marginPercent);
      const shape = typeof o.fit === 'function'
        ? (rect, pct, w, hgt) => { expand(rect, pct, w, hgt); return o.fit(rect, pct, w, hgt); }
        : expand;
      // A caller's confirm (a model's, say) is not the user's consent: the preview always opens.
      const choice = await h.confirmCandidate({ session, requestedId: wanted, expand: shape, marginPercent: given });
      if (!choice) return { ok: false, cancelled: true };
      check();
      if (!sessions.has(session.id) || session.expiresAt <= now()) throw fail('SEMANTIC_SELECTION_EXPIRED', TEXT.previewExpired);
      const chosen = session.candidates.find((c) => c.candidateId === str(choice.candidateId));
      if (!chosen) throw fail('SEMANTIC_SELECTION_INVALID', TEXT.choiceInvalid);
      const pct = choice.marginPercent === undefined ? chosen.marginPercent : Number(choice.marginPercent);
      const d = session.document;
      const shaped = shape(chosen.rect, pct, d.width, d.height);
      const rect = rectOf(shaped.left, shaped.top, shaped.right, shaped.bottom);
      const result = await h.applyRect({
        docId: d.docId, docName: d.docName, docWidth: d.width, docHeight: d.height,
        rect, candidateId: chosen.candidateId, confirmed: true, expiresAt: session.expiresAt,
      });
      check();
      const r = isObj(result) ? result : {};
      if (r.applied !== true || str(r.docId) !== str(d.docId)) throw fail('SEMANTIC_APPLY_FAILED', TEXT.applyFailed);
      sessions.delete(session.id);
      return Object.assign({}, r, { ok: true, part: chosen.part, marginPercent: pct, source: Object.assign({}, chosen.source) });
    }

    function clear() {
      sessions.clear();
      generation += 1;
      for (const r of running) r.ctl.abort();
    }

    return Object.freeze({
      suggest, apply, clear,
      sessions: () => { prune(); return Array.from(sessions.values()).map((s) => ({ id: s.id, expiresAt: s.expiresAt, candidates: s.candidates.length })); },
    });
  }

  const K4SemanticSelectionCore = Object.freeze({
    PARTS, TEXT: Object.freeze(Object.assign({}, TEXT)), THRESHOLD, MAX_INSTANCES, MAX_EDGE, SESSION_TTL_MS, MAX_SESSIONS,
    partOf, fromBox, expand, chooseModel, createService,
  });
  root.K4SemanticSelectionCore = K4SemanticSelectionCore;
  if (typeof module === 'object' && module.exports) module.exports = K4SemanticSelectionCore;
})(typeof window !== 'undefined' ? window : globalThis);
