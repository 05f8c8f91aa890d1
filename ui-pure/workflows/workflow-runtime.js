/* K4Workflows — generation presets that carry a ComfyUI workflow: where they run (the user's
 * ComfyUI, the user's RunningHub key, or a platform GPU worker after a confirmed quote), the
 * normalised configuration, parameter bindings, the filter that makes parameters safe to keep,
 * reference checks, the ComfyUI adapter and the cloud progress watch. Every outside request goes
 * through the page's relay (uiwin.http), so keys stay in the desktop process. */
(function (root) {
  'use strict';

  const LOCAL_COMFY = 'http://127.0.0.1:8188';
  const COMFY_POLL_LIMIT_MS = 570000;
  const COMFY_POLL_MS = 1000;
  const EXECUTE_TIMEOUT_MS = 600000;
  const PROGRESS_MS = 1500;
  const REF_MAX = 12;
  const REF_TEXT_MAX = 128 * 1024 * 1024;
  const REF_TOTAL_MAX = 96 * 1024 * 1024;
  const IMAGE_MIMES = ['image/png', 'image/jpeg', 'image/webp'];
  const COUNT_KEYS = ['imageCount', 'batch', 'count'];
  const MODEL_INPUTS = ['ckpt_name', 'unet_name', 'lora_name', 'sampler_name', 'scheduler'];
  const CONFIG_FIELDS = ['inputNodeIds', 'referenceNodeIds', 'outputNodeIds', 'promptBindings', 'parameterBindings', 'batchBinding', 'nodeInfoList', 'inputMode'];

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const fail = (message, code, extra) => Object.assign(new Error(message), { code }, extra || {});
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  let services = {};
  function configure(s) { services = Object.assign({}, services, isObj(s) ? s : {}); }
  const http = () => services.http || (root && root.uiwin && root.uiwin.http) || null;
  const backend = () => services.backend || (root && root.K4Backend) || null;
  const sleep = (ms) => (services.sleep ? services.sleep(ms) : new Promise((r) => setTimeout(r, ms)));
  const now = () => (services.now ? services.now() : Date.now());
  const random = () => (services.random ? services.random() : Math.random());

  // ── Provider and configuration ───────────────────────────────────────────────────
  function providerOf(payload) {
    const p = isObj(payload) ? payload : {};
    const raw = str(p.provider || (isObj(p.workflowPreset) && p.workflowPreset.provider)).trim().toLowerCase();
    if (raw === 'rh' || raw === 'runninghub') return 'runninghub';
    if (raw === 'comfy' || raw === 'comfyui' || raw === 'forge') return 'comfyui';
    return '';
  }
  const isWorkflow = (payload) => !!providerOf(payload);

  const looksLikeGraph = (v) => {
    if (!isObj(v)) return false;
    const vals = Object.values(v);
    return vals.length > 0 && vals.every((n) => isObj(n) && typeof n.class_type === 'string' && isObj(n.inputs));
  };
  const ids = (v) => (Array.isArray(v) ? v.filter((x) => x !== null && x !== undefined && x !== '').map(str) : []);
  const list = (v) => (Array.isArray(v) ? v : []);

  function normalizeConfig(value, extras) {
    let c;
    if (looksLikeGraph(value)) c = { prompt: value };
    else {
      c = isObj(value) ? Object.assign({}, value) : {};
      if (c.prompt === undefined && c.apiPrompt !== undefined) c.prompt = c.apiPrompt;
      if (c.prompt === undefined && isObj(c.workflow)) {
        const inner = normalizeConfig(c.workflow);
        c.prompt = inner.prompt;
        for (const f of CONFIG_FIELDS) if (c[f] === undefined) c[f] = inner[f];
      }
    }
    const x = isObj(extras) ? extras : {};
    for (const f of CONFIG_FIELDS.concat(['workflowId'])) if (x[f] !== undefined) c[f] = x[f];
    c.inputNodeIds = ids(c.inputNodeIds);
    c.referenceNodeIds = ids(c.referenceNodeIds);
    c.outputNodeIds = ids(c.outputNodeIds);
    c.promptBindings = list(c.promptBindings);
    c.parameterBindings = list(c.parameterBindings);
    c.nodeInfoList = list(c.nodeInfoList);
    c.batchBinding = isObj(c.batchBinding) ? c.batchBinding : null;
    c.inputMode = c.inputMode === 'none' ? 'none' : 'image';
    return c;
  }

  // ── Safe copy for caches and history ─────────────────────────────────────────────
  const SEP = '[^a-z0-9]?';
  const SECRET_KEY = new RegExp('api' + SEP + 'key|access' + SEP + 'token|refresh' + SEP + 'token|password|secret|authorization|credential|base64|image' + SEP + 'bytes', 'i');
  const FORBIDDEN = ['__proto__', 'constructor', 'prototype'];
  const B64_SIG = /^(iVBORw0KGgo|\/9j\/|UklGR)[A-Za-z0-9+/=]{40,}/;
  const B64_ONLY = /^[A-Za-z0-9+/=\r\n]+$/;
  const VENDOR_KEY = /\b(sk|pk|rk|ak|hf|ghp|gho|xox[abpr]?|AIza|key)[-_][A-Za-z0-9_-]{12,}|\bAIza[A-Za-z0-9_-]{12,}/;
  const ASSIGN = /(api[^a-z0-9]?key|access[^a-z0-9]?token|password)\s*[:=]\s*["']?[^\s"'&]{8,}/i;
  const SECRET_QUERY = /key|token|secret|password|signature|sig|auth|credential/i;

  function textUnsafe(s) {
    if (s.length > 20000) return true;
    if (/^\s*(data|blob):/i.test(s)) return true;
    if (B64_SIG.test(s)) return true;
    if (s.length >= 1024 && B64_ONLY.test(s)) return true;
    if (VENDOR_KEY.test(s) || ASSIGN.test(s)) return true;
    if (/^\s*https?:/i.test(s)) {
      let u;
      try { u = new URL(s.trim()); } catch (_) { return true; }
      if (u.username || u.password) return true;
      for (const k of u.searchParams.keys()) if (SECRET_QUERY.test(k)) return true;
    }
    return false;
  }

  function persistentParameters(parameters, workflow, extras) {
    const cfg = normalizeConfig(workflow, extras);
    const sensitive = new Set(cfg.parameterBindings.filter((b) => isObj(b) && b.sensitive).map((b) => str(b.key)));
    let budget = 65536;
    const keyDropped = (k) => sensitive.has(k) || k === 'key' || k === 'token' || SECRET_KEY.test(k) || FORBIDDEN.includes(k);
    const copy = (v, key, depth) => {
      if (v === null || typeof v === 'boolean') return { v };
      if (typeof v === 'number') return Number.isFinite(v) ? { v } : null;
      if (typeof v === 'string') {
        if (textUnsafe(v)) return null;
        const cost = v.length + key.length;
        if (cost > budget) return null;
        budget -= cost;
        return { v };
      }
      if (depth >= 8) return null;
      if (Array.isArray(v)) {
        if (v.length > 256) return null;
        const out = [];
        for (const item of v) { const c = copy(item, '', depth + 1); if (c) out.push(c.v); }
        return { v: out };
      }
      if (isObj(v) && (Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null)) return { v: copyObject(v, depth + 1) };
      return null;
    };
    const copyObject = (o, depth) => {
      const out = {};
      let taken = 0;
      for (const k of Object.keys(o)) {
        if (budget < 0 || taken >= 256) break;
        taken++;
        budget -= k.length + 8;
        if (keyDropped(k)) continue;
        const c = copy(o[k], k, depth);
        if (c) out[k] = c.v;
      }
      return out;
    };
    return isObj(parameters) ? copyObject(parameters, 0) : {};
  }

  // ── Bindings ─────────────────────────────────────────────────────────────────────
  function transientBinding(b) {
    if (!isObj(b)) return false;
    if (b.transient === true || b.source === 'prompt' || b.editor === 'textarea') return true;
    const textual = !b.type || b.type === 'string';
    return textual && !MODEL_INPUTS.includes(str(b.input)) && /prompt/i.test(str(b.key));
  }

  function coerce(b, raw, fallback) {
    const type = isObj(b) ? b.type : undefined;
    let v = raw;
    if (v === undefined || v === null || (type === 'number' && v === '')) v = fallback;
    if (type === 'number') {
      let n = Number(v);
      if (v === '' || v === null || v === undefined || typeof v === 'boolean' || !Number.isFinite(n)) n = Number(fallback);
      if (!Number.isFinite(n)) n = 0;
      if (b.integer) n = Math.round(n);
      if (b.min !== undefined && b.min !== null && Number.isFinite(Number(b.min))) n = Math.max(Number(b.min), n);
      if (b.max !== undefined && b.max !== null && Number.isFinite(Number(b.max))) n = Math.min(Number(b.max), n);
      return n;
    }
    if (type === 'boolean') return v === true || v === 'true';
    return str(v);
  }

  const MAX_SEED = 9007199254740990; // 2^53 − 2
  function randomized(b, v, rnd) {
    if (!isObj(b) || b.randomizeWhen === undefined || b.randomizeWhen === null) return v;
    if (String(v) !== String(b.randomizeWhen)) return v;
    return Math.floor((typeof rnd === 'function' ? rnd() : random()) * (MAX_SEED + 1));
  }

  const isCountKey = (k) => COUNT_KEYS.includes(str(k));
  const nodeInput = (cfg, b) => {
    const node = isObj(cfg.prompt) ? cfg.prompt[str(b.nodeId)] : null;
    return node && isObj(node.inputs) ? node.inputs[str(b.input || 'text')] : undefined;
  };
  const isPromptBinding = (b) => str(b.key) === 'positivePrompt' || b.source === 'prompt';

  function bindingValue(cfg, b, parameters, prompt, batch, rnd) {
    const raw = isPromptBinding(b) ? prompt : isCountKey(b.key) ? batch : parameters[str(b.key)];
    const node = nodeInput(cfg, b);
    const fallback = b.default !== undefined ? b.default : Array.isArray(node) ? undefined : node;
    return randomized(b, coerce(b, raw, fallback), rnd);
  }

  function resolveParameters(configuration, parameters, prompt, batch, rnd) {
    const cfg = normalizeConfig(configuration);
    const p = Object.assign({}, isObj(parameters) ? parameters : {});
    for (const b of cfg.parameterBindings) {
      if (!isObj(b) || !b.key) continue;
      p[str(b.key)] = bindingValue(cfg, b, p, prompt, batch, rnd);
    }
    return p;
  }

  function billingParameters(payload, configuration) {
    const p = isObj(payload) ? payload : {};
    const cfg = normalizeConfig(configuration || p.workflow);
    const params = isObj(p.workflowParameters) ? p.workflowParameters : {};
    const out = {};
    for (const b of cfg.parameterBindings) {
      if (!isObj(b) || !b.key || transientBinding(b)) continue;
      const k = str(b.key);
      out[k] = isCountKey(k) ? Math.max(1, Math.trunc(Number(p.batch) || 1)) : coerce(b, params[k], b.default !== undefined ? b.default : nodeInput(cfg, b));
    }
    return out;
  }

  function promptCharLimit(configuration) {
    const cfg = normalizeConfig(configuration);
    const graph = isObj(cfg.prompt) ? cfg.prompt : {};
    const bound = new Set(cfg.promptBindings.filter(isObj).map((b) => str(b.nodeId)));
    let limit = 0;
    for (const [id, node] of Object.entries(graph)) {
      if (!isObj(node) || node.class_type !== 'K4MapPrompt') continue;
      const inputs = isObj(node.inputs) ? node.inputs : {};
      if (bound.size ? !bound.has(id) : !str(inputs.role).startsWith('正向')) continue;
      const max = Number(inputs.max_chars);
      if (Number.isFinite(max) && max > 0 && (!limit || max < limit)) limit = max;
    }
    return limit;
  }

  // ── References ───────────────────────────────────────────────────────────────────
  const dataUrl = /^data:([^;,]+)(;base64)?,/i;
  function checkBase64(text) {
    if (!text || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return false;
    try {
      if (typeof atob === 'function') return btoa(atob(text)) === text;
      return Buffer.from(text, 'base64').toString('base64') === text;
    } catch (_) { return false; }
  }
  const decodedSize = (b64) => Math.floor(b64.length * 3 / 4) - (b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0);

  function refRecord(r) {
    if (typeof r === 'string') return { text: r, mime: '' };
    const o = isObj(r) ? r : {};
    return { text: str(o.imageBase64 || o.base64 || o.dataUrl || o.url), mime: str(o.mime || o.mimeType) };
  }

  function validatePlatformReferences(refs) {
    if (refs.length > REF_MAX) throw fail('参考图最多支持 ' + REF_MAX + ' 张', 'WORKFLOW_REFERENCE_LIMIT');
    let total = 0;
    return refs.map((r) => {
      let { text, mime } = refRecord(r);
      const m = dataUrl.exec(text);
      if (m) {
        if (!m[2]) throw fail('参考图编码无效', 'WORKFLOW_REFERENCE_INVALID');
        const t = m[1].toLowerCase();
        if (mime && mime.toLowerCase() !== t) throw fail('参考图格式或数据无效', 'WORKFLOW_REFERENCE_INVALID');
        mime = t;
        text = text.slice(m[0].length);
      }
      mime = (mime || 'image/png').toLowerCase();
      if (!IMAGE_MIMES.includes(mime)) throw fail('参考图格式无效', 'WORKFLOW_REFERENCE_INVALID');
      if (text.length > REF_TEXT_MAX) throw fail('参考图总大小不能超过 96 MiB', 'WORKFLOW_REFERENCE_INVALID');
      if (!text) throw fail('参考图数据无效', 'WORKFLOW_REFERENCE_INVALID');
      if (!checkBase64(text)) throw fail('参考图编码无效', 'WORKFLOW_REFERENCE_INVALID');
      total += decodedSize(text);
      if (total > REF_TOTAL_MAX) throw fail('参考图总大小不能超过 96 MiB', 'WORKFLOW_REFERENCE_INVALID');
      return { base64: text, mime };
    });
  }

  function validateLocalReferences(refs, cfg) {
    const code = 'WORKFLOW_REFERENCE_MAPPING_REQUIRED';
    if (refs.length !== cfg.referenceNodeIds.length && refs.length) throw fail('参考图数量与工作流图片映射不一致，请在参考图片中设置图片节点', code);
    if (!refs.length) return undefined;
    const nodes = cfg.referenceNodeIds;
    if (new Set(nodes).size !== nodes.length || nodes.some((n) => cfg.inputNodeIds.includes(n))) throw fail('参考图节点不能重复或覆盖 Photoshop 主图节点', code);
    const graph = isObj(cfg.prompt) ? cfg.prompt : {};
    for (const id of nodes) {
      const node = graph[id];
      if (!isObj(node) || !isObj(node.inputs) || !('image' in node.inputs) || Array.isArray(node.inputs.image)) throw fail('找不到可写入参考图的图片节点：' + id, code);
    }
    for (const r of refs) if (!refRecord(r).text) throw fail('参考图数据缺失', code);
    const writes = cfg.parameterBindings.concat(cfg.promptBindings).filter(isObj);
    for (const b of writes) {
      const inputs = [str(b.input || 'text')].concat(list(b.mirrorInputs).map(str));
      if (nodes.includes(str(b.nodeId)) && inputs.includes('image')) throw fail('参考图图片节点与参数映射冲突', code);
    }
    return undefined;
  }

  function validateReferences(payload, configuration) {
    const p = isObj(payload) ? payload : {};
    const refs = list(p.refImages);
    if (str(p.computeSource) === 'platform' && providerOf(p) !== 'runninghub') return validatePlatformReferences(refs);
    return validateLocalReferences(refs, normalizeConfig(configuration || p.workflow));
  }

  function checkPromptLength(payload, cfg) {
    const limit = promptCharLimit(cfg);
    if (!limit) return;
    const length = Array.from(str(payload.prompt)).length;
    if (length > limit) throw fail('提示词太长：这个工作流最多 ' + limit + ' 字，现在 ' + length + ' 字。删短一些再生成，这次没扣费', 'WORKFLOW_PROMPT_TOO_LONG');
  }

  // ── HTTP through the relay ───────────────────────────────────────────────────────
  async function request(o) {
    const h = http();
    if (!h || typeof h.fetch !== 'function') throw fail('HTTP 中转不可用', 'WORKFLOW_HTTP_ERROR');
    const headers = Object.assign({}, o.headers || {});
    let body = o.body;
    if (body !== undefined && body !== null && typeof body !== 'string') { body = JSON.stringify(body); if (!Object.keys(headers).some((k) => k.toLowerCase() === 'content-type')) headers['Content-Type'] = 'application/json'; }
    const reply = await h.fetch({ url: o.url, method: o.method || (body === undefined ? 'GET' : 'POST'), headers, body, bodyEncoding: o.bodyEncoding, timeoutMs: o.timeoutMs, requestId: o.requestId, responseType: o.responseType });
    const r = isObj(reply) ? reply : {};
    if (o.responseType === 'base64') {
      if (!r.ok) throw fail('输出图下载失败', 'WORKFLOW_HTTP_ERROR', { status: r.status });
      return str(r.body);
    }
    let parsed = {};
    const text = str(r.body);
    if (text.trim()) {
      try { parsed = JSON.parse(text); } catch (_) { if (r.ok) throw fail('工作流接口返回了无效数据', 'WORKFLOW_RESPONSE_INVALID'); parsed = {}; }
    }
    if (!r.ok) {
      const a = isObj(parsed) ? parsed : {};
      const detail = a.detail !== undefined && a.detail !== null ? str(typeof a.detail === 'string' ? a.detail : JSON.stringify(a.detail)).slice(0, 500) : '';
      const message = (str(a.message) || str(a.error && (a.error.message || a.error)) || '工作流服务请求失败') + (detail ? '。原因：' + detail : '');
      throw fail(message, str(a.code) || 'WORKFLOW_HTTP_ERROR', { status: r.status, detail: detail || undefined, body: a });
    }
    return parsed;
  }

  // ── ComfyUI adapter ──────────────────────────────────────────────────────────────
  // A user name or password in the address would travel to the service in the clear and land in
  // logs and histories: such an address is refused, as is anything but http(s).
  function checkBaseUrl(raw, fallback) {
    const s = (str(raw).trim() || fallback || '').replace(/\/+$/, '');
    let u;
    try { u = new URL(s); } catch (_) { throw fail('请先填写工作流服务地址', 'AI_URL_MISSING'); }
    if ((u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password) throw fail('工作流地址格式无效', 'WORKFLOW_URL_INVALID');
    return s;
  }
  const rhDefaultUrl = () => str(root && root.K4_RUNNINGHUB_URL).trim();
  const isLoopbackHost = (host) => ['127.0.0.1', 'localhost', '[::1]', '::1'].includes(str(host).toLowerCase());
  const CONNECT_FAIL = /连不上服务器|error sending request|connection refused|ECONNREFUSED|拒绝连接|连接被拒绝|couldn't connect|could not connect|Failed to connect/i;

  function stripDataUrl(text) { const m = dataUrl.exec(str(text)); return m ? str(text).slice(m[0].length) : str(text); }
  function multipart(field, base64, mime) {
    const m = str(mime || 'image/png').toLowerCase();
    if (!IMAGE_MIMES.includes(m)) throw fail('参考图格式无效', 'WORKFLOW_REFERENCE_MAPPING_REQUIRED');
    const boundary = '----lumivander-' + now().toString(36);
    const ext = m.split('/')[1];
    const head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' + field + '"; filename="capture.' + ext + '"\r\nContent-Type: ' + m + '\r\n\r\n';
    const tail = '\r\n--' + boundary + '--\r\n';
    const bin = typeof atob === 'function' ? atob(stripDataUrl(base64)) : Buffer.from(stripDataUrl(base64), 'base64').toString('latin1');
    const all = head + bin + tail;
    const body = typeof btoa === 'function' ? btoa(all) : Buffer.from(all, 'latin1').toString('base64');
    return { body, bodyEncoding: 'base64', contentType: 'multipart/form-data; boundary=' + boundary };
  }

  function createComfyAdapter(payload, configuration, guard) {
    const p = isObj(payload) ? payload : {};
    const cfg = normalizeConfig(configuration || p.workflow);
    const base = checkBaseUrl(p.baseUrl || p.comfyUrl, LOCAL_COMFY);
    const local = isLoopbackHost(new URL(base).hostname);
    const key = str(p.apiKey);
    const check = () => { if (typeof guard === 'function') guard(); };
    const prompts = new Set();

    const call = async (o, guarded) => {
      if (guarded) check();
      const headers = Object.assign({}, o.headers || {});
      if (key) headers.Authorization = 'Bearer ' + key;
      let out;
      try { out = await request(Object.assign({}, o, { url: base + o.path, headers })); }
      catch (e) {
        if (local && !(e && e.code) && CONNECT_FAIL.test(str(e && e.message ? e.message : e))) {
          throw fail('本机的 ComfyUI 连不上（' + base + '）。要么先把本机 ComfyUI 启动起来；要么在生成卡上把算力来源换成「云端」；简易版安装包本身不带本地模型，要用本机算就装全量版', 'LOCAL_ENGINE_NOT_BUNDLED', { cause: e });
        }
        throw e;
      }
      if (guarded) check();
      return out;
    };

    async function upload(base64, mime, what) {
      const m = multipart('image', base64, mime);
      const a = await call({ path: '/upload/image', method: 'POST', headers: { 'Content-Type': m.contentType }, body: m.body, bodyEncoding: m.bodyEncoding }, true);
      if (!isObj(a) || !str(a.name)) throw fail(what === 'ref' ? '参考图上传未返回文件名' : 'ComfyUI 上传未返回文件名', 'WORKFLOW_HTTP_ERROR');
      return a.subfolder ? str(a.subfolder) + '/' + str(a.name) : str(a.name);
    }

    async function prepare(req) {
      const r = isObj(req) ? req : {};
      const graph = clone(cfg.prompt || cfg.apiPrompt);
      if (!isObj(graph) || !Object.keys(graph).length || Array.isArray(graph.nodes)) throw fail('请导入 API 格式工作流并配置映射节点', 'WORKFLOW_API_PROMPT_REQUIRED');
      const prompt = str(r.input && r.input.prompt !== undefined ? r.input.prompt : p.prompt);
      const batch = Math.max(1, Math.trunc(Number(r.requestedCount || p.batch) || 1));
      const params = isObj(p.workflowParameters) ? p.workflowParameters : {};
      const image = str(p.inputImageBase64);
      // Everything that can fail without a request fails before the first upload.
      const writes = [];
      for (const b of cfg.promptBindings.filter(isObj)) {
        if (!isObj(graph[str(b.nodeId)])) throw fail('找不到工作流提示词节点 ' + str(b.nodeId), 'WORKFLOW_MAPPING_REQUIRED');
        writes.push([str(b.nodeId), [str(b.input || 'text')], prompt]);
      }
      for (const b of cfg.parameterBindings.filter(isObj)) {
        if (!isObj(graph[str(b.nodeId)])) throw fail('找不到参数映射节点 ' + str(b.nodeId), 'WORKFLOW_MAPPING_REQUIRED');
        const v = bindingValue(cfg, b, params, prompt, batch);
        writes.push([str(b.nodeId), [str(b.input || 'text')].concat(list(b.mirrorInputs).map(str)), v]);
      }
      const bb = cfg.batchBinding || (() => { const b = cfg.parameterBindings.find((x) => isObj(x) && isCountKey(x.key)); return b ? { nodeId: b.nodeId, input: b.input } : null; })();
      if (bb) {
        if (!isObj(graph[str(bb.nodeId)])) throw fail('找不到工作流张数映射节点', 'WORKFLOW_MAPPING_REQUIRED');
        writes.push([str(bb.nodeId), [str(bb.input || 'batch_size')], batch]);
      } else if (batch > 1) throw fail('工作流没有张数映射，请使用 1 张或补全映射', 'WORKFLOW_BATCH_UNSUPPORTED');
      if (image && !cfg.inputNodeIds.length) throw fail('工作流未指定 Photoshop 输入节点', 'WORKFLOW_MAPPING_REQUIRED');
      for (const id of image ? cfg.inputNodeIds : []) if (!isObj(graph[id]) || !isObj(graph[id].inputs)) throw fail('找不到工作流输入节点', 'WORKFLOW_MAPPING_REQUIRED');
      const refs = list(p.refImages).map(refRecord);
      for (const r2 of refs) { const m = (dataUrl.exec(r2.text) || [])[1] || r2.mime || 'image/png'; if (!IMAGE_MIMES.includes(m.toLowerCase())) throw fail('参考图格式无效', 'WORKFLOW_REFERENCE_MAPPING_REQUIRED'); }

      if (image) {
        const name = await upload(image, p.inputMime || 'image/png', 'main');
        for (const id of cfg.inputNodeIds) graph[id].inputs.image = name;
      }
      for (let i = 0; i < refs.length; i++) {
        const m = (dataUrl.exec(refs[i].text) || [])[1] || refs[i].mime || 'image/png';
        const name = await upload(refs[i].text, m, 'ref');
        const id = cfg.referenceNodeIds[i];
        if (id && isObj(graph[id])) graph[id].inputs.image = name;
      }
      for (const [id, inputs, v] of writes) for (const input of inputs) graph[id].inputs[input] = v;
      return Object.assign({}, r, { prompt: graph, comfyUrl: base });
    }

    async function submit(req) {
      check();
      const a = await call({ path: '/prompt', method: 'POST', body: { prompt: req.prompt } }, false);
      const id = str(isObj(a) && a.prompt_id);
      if (!id) throw fail('ComfyUI 没有返回任务编号', 'PROVIDER_TASK_ID_MISSING');
      prompts.add(id);
      try { check(); } catch (e) { try { await cancel(req, id); } catch (_) { /* the trip is what the caller must see */ } throw e; }
      return { promptId: id, baseUrl: base };
    }

    async function poll(o) {
      const id = str(o && o.promptId);
      const started = now();
      for (;;) {
        if (!prompts.has(id)) throw fail('任务已取消', 'TASK_CANCELLED');
        const h = await call({ path: '/history/' + encodeURIComponent(id), method: 'GET' }, true);
        if (!prompts.has(id)) throw fail('任务已取消', 'TASK_CANCELLED');
        const entry = isObj(h) ? h[id] : null;
        if (isObj(entry)) {
          const st = isObj(entry.status) ? entry.status : {};
          if (st.status_str === 'error') throw fail('ComfyUI 节点执行失败', 'COMFY_EXECUTION_ERROR');
          if (st.completed === true || st.status_str === 'success') {
            const outputs = isObj(entry.outputs) ? entry.outputs : {};
            const images = [];
            // Only the configured result nodes, in their order: preview nodes are not results.
            for (const node of cfg.outputNodeIds) for (const img of list(isObj(outputs[node]) ? outputs[node].images : [])) if (isObj(img) && img.type !== 'temp') images.push(Object.assign({}, img, { nodeId: node }));
            prompts.delete(id);
            return images;
          }
        }
        if (now() - started >= COMFY_POLL_LIMIT_MS) { prompts.delete(id); throw fail('工作流等待超时', 'PROVIDER_TIMEOUT'); }
        await sleep(COMFY_POLL_MS);
        if (now() - started >= COMFY_POLL_LIMIT_MS) { prompts.delete(id); throw fail('工作流等待超时', 'PROVIDER_TIMEOUT'); }
      }
    }

    async function output(_req, images) {
      const out = [];
      for (const img of list(images)) {
        const q = new URLSearchParams({ filename: str(img.filename), subfolder: str(img.subfolder), type: str(img.type) || 'output' });
        const b64 = await call({ path: '/view?' + q.toString(), method: 'GET', responseType: 'base64' }, true);
        out.push(Object.assign({}, img, { base64: b64, mime: 'image/png' }));
      }
      return out;
    }

    async function cancel(a, b) {
      const id = str(b !== undefined ? b : isObj(a) ? a.promptId : a);
      prompts.delete(id);
      const q = await call({ path: '/queue', method: 'GET' }, false);
      const has = (rows) => list(rows).some((row) => Array.isArray(row) && str(row[1]) === id);
      // The prompt id lets a ComfyUI that knows the field stop only this prompt: one that
      // ended between the two calls must not take another task's prompt down with it.
      if (has(q && q.queue_running)) await call({ path: '/interrupt', method: 'POST', body: { prompt_id: id } }, false);
      else if (has(q && q.queue_pending)) await call({ path: '/queue', method: 'POST', body: { delete: [id] } }, false);
      return { cancelled: true };
    }

    return Object.freeze({ provider: 'comfyui', baseUrl: base, prepare, submit, poll, output, cancel });
  }

  // ── RunningHub adapter ───────────────────────────────────────────────────────────
  function createRhAdapter(payload, configuration, guard) {
    const p = isObj(payload) ? payload : {};
    const cfg = normalizeConfig(configuration || p.workflow);
    const key = str(p.apiKey);
    if (!key) throw fail('请先填写自己的 RH API Key', 'RH_KEY_REQUIRED');
    const check = () => { if (typeof guard === 'function') guard(); };
    const RH = services.runningHub || (root && root.K4RunningHub);
    if (!RH) throw fail('RunningHub 模块没加载', 'RH_TRANSPORT_REQUIRED');
    const rq = async (o) => {
      const path = new URL(o.url).pathname;
      const cancelCall = /\/cancel$/.test(path);
      const create = /\/(create|run)$/.test(path);
      if (!cancelCall) check();
      const out = await request(o);
      if (!cancelCall && !create) check();
      return out;
    };
    const client = RH.createRunningHubAdapter({ baseUrl: checkBaseUrl(p.baseUrl, rhDefaultUrl()), token: key, request: rq, protocol: p.rhProtocol || cfg.protocol, paths: cfg.paths });

    async function uploadFile(base64, mime, message) {
      const m = multipart('file', base64, mime);
      let a;
      try { a = await rq({ url: client.baseUrl + client.paths.upload, method: 'POST', headers: { 'Content-Type': m.contentType, Authorization: 'Bearer ' + key }, body: m.body, bodyEncoding: m.bodyEncoding }); }
      catch (e) { throw fail(message, 'RH_UPLOAD_FAILED', { cause: e }); }
      if (!isObj(a) || Number(a.code) !== 0 || !isObj(a.data) || !str(a.data.fileName)) throw fail(message, 'RH_UPLOAD_FAILED');
      return str(a.data.fileName);
    }

    async function prepare(req) {
      const r = isObj(req) ? req : {};
      const prompt = str(r.input && r.input.prompt !== undefined ? r.input.prompt : p.prompt);
      const batch = Math.max(1, Math.trunc(Number(r.requestedCount || p.batch) || 1));
      const params = isObj(p.workflowParameters) ? p.workflowParameters : {};
      const fields = list(cfg.nodeInfoList).filter(isObj).map((f) => ({ nodeId: str(f.nodeId), fieldName: str(f.fieldName), fieldValue: f.fieldValue }));
      const put = (nodeId, fieldName, fieldValue) => fields.push({ nodeId: str(nodeId), fieldName: str(fieldName), fieldValue });
      for (const b of cfg.promptBindings.filter(isObj)) put(b.nodeId, b.input || 'text', prompt);
      for (const b of cfg.parameterBindings.filter(isObj)) {
        const v = coerce(b, isPromptBinding(b) ? prompt : isCountKey(b.key) ? batch : params[str(b.key)], b.default);
        for (const input of [str(b.input || 'text')].concat(list(b.mirrorInputs).map(str))) put(b.nodeId, input, v);
      }
      const image = str(p.inputImageBase64);
      if (image && cfg.inputMode !== 'none') {
        if (!cfg.inputNodeIds.length) throw fail('RH 预设需要指定 Photoshop 图片的输入节点', 'WORKFLOW_MAPPING_REQUIRED');
        const name = await uploadFile(image, p.inputMime || 'image/png', 'RH 图片上传失败');
        for (const id of cfg.inputNodeIds) put(id, 'image', name);
      }
      const refs = list(p.refImages).map(refRecord);
      for (let i = 0; i < refs.length; i++) {
        const name = await uploadFile(refs[i].text, (dataUrl.exec(refs[i].text) || [])[1] || refs[i].mime || 'image/png', 'RH 参考图上传失败');
        if (cfg.referenceNodeIds[i]) put(cfg.referenceNodeIds[i], 'image', name);
      }
      const bb = cfg.batchBinding || (() => { const b = cfg.parameterBindings.find((x) => isObj(x) && isCountKey(x.key)); return b ? { nodeId: b.nodeId, input: b.input } : null; })();
      if (bb) put(bb.nodeId, bb.input || 'batch_size', batch);
      else if (batch > 1) throw fail('请使用一张或配置 RH 工作流张数映射', 'WORKFLOW_BATCH_UNSUPPORTED');
      // The last value wins but keeps the place of the first occurrence.
      const merged = [];
      const at = new Map();
      for (const f of fields) {
        const k = f.nodeId + '\u0000' + f.fieldName;
        if (at.has(k)) merged[at.get(k)] = f; else { at.set(k, merged.length); merged.push(f); }
      }
      return Object.assign({}, r, { workflow: cfg, input: { nodeInfoList: merged, workflowId: str(cfg.workflowId || p.workflowId) } });
    }

    async function submit(workflow, input) {
      check();
      const s = await client.submit(workflow, input);
      try { check(); } catch (e) { try { await client.cancel(s.taskId); } catch (_) { /* the trip is what the caller must see */ } throw e; }
      return s;
    }

    return Object.freeze({ provider: 'runninghub', prepare, submit, poll: client.poll, cancel: client.cancel, testConnection: client.testConnection, getWorkflow: client.getWorkflow });
  }

  // ── Downloads of output files ────────────────────────────────────────────────────
  // Output addresses are the supplier's; no Authorization or key travels with them.
  async function download(url) {
    let u;
    try { u = new URL(str(url)); } catch (_) { throw fail('输出图地址无效', 'WORKFLOW_HTTP_ERROR'); }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') throw fail('输出图地址只支持 http 或 https', 'WORKFLOW_HTTP_ERROR');
    return request({ url: u.href, method: 'GET', responseType: 'base64' });
  }

  // ── Platform path ────────────────────────────────────────────────────────────────
  function checkWorkerUrl(raw) {
    let u;
    try { u = new URL(str(raw)); } catch (_) { throw fail('平台算力节点地址无效', 'WORKFLOW_RESPONSE_INVALID'); }
    const loop = isLoopbackHost(u.hostname);
    // The ticket and the images must never travel in clear over a network.
    if (!(u.protocol === 'https:' || (u.protocol === 'http:' && loop)) || u.username || u.password || u.search || u.hash) throw fail('平台算力节点地址无效', 'WORKFLOW_RESPONSE_INVALID');
    return u.href.replace(/\/+$/, '');
  }

  const active = new Map();
  const platformRuns = new Map();

  function cloudProgressText(progress) {
    const pr = isObj(progress) ? progress : {};
    const phase = str(pr.phase);
    if (phase === 'queued') return Number(pr.ahead) > 0 ? '云端排队 · 前面还有 ' + Number(pr.ahead) + ' 单' : '云端排队中';
    if (phase === 'done') return '云端算完 · 正在取图';
    if (Number(pr.max) > 0) {
      const seg = Number(pr.segments) > 1 ? '第 ' + Number(pr.segment) + '/' + Number(pr.segments) + ' 段 · ' : '';
      return '云端 · ' + seg + (str(pr.label) || '计算') + ' ' + Number(pr.value || 0) + '/' + Number(pr.max);
    }
    return '云端计算中';
  }

  function watchCloudProgress(serviceTaskId, callback, interval) {
    const b = backend();
    let stopped = false;
    let busy = false;
    let last = null;
    let timer = null;
    const tick = async () => {
      if (stopped) return;
      if (!busy && b && typeof b.getTask === 'function') {
        busy = true;
        try {
          const a = await b.getTask(serviceTaskId);
          const t = isObj(a) && isObj(a.task) ? a.task : a;
          const pr = isObj(t) ? t.progress : null;
          if (!stopped && isObj(pr)) {
            const text = cloudProgressText(pr);
            if (!last || last.text !== text || last.fraction !== pr.fraction) { last = { text, fraction: pr.fraction }; try { callback({ status: text, cloudProgress: pr }); } catch (_) { /* a progress reader never stops the watch */ } }
          }
        } catch (_) { /* the card keeps its plain text */ }
        busy = false;
      }
      if (!stopped) timer = setTimeout(tick, PROGRESS_MS);
    };
    timer = setTimeout(tick, Math.min(600, Number(interval) > 0 ? Number(interval) : PROGRESS_MS));
    return () => { stopped = true; if (timer) clearTimeout(timer); };
  }

  async function runPlatform(p, cfg, task, hooks, refs) {
    const b = backend();
    const guard = () => { if (typeof hooks.guard === 'function') hooks.guard(); };
    const billing = billingParameters(p, cfg);
    const st = b && typeof b.state === 'function' ? b.state() : null;
    if (!b || !st || !st.signedIn) throw fail('请先登录平台账号', 'PLATFORM_LOGIN_REQUIRED');
    const presetId = str(p.platformPresetId) || str(p.presetId);
    const route = providerOf(p);
    const batch = Math.max(1, Math.trunc(Number(p.batch) || 1));
    const refCount = refs ? refs.length : 0;
    guard();
    const avail = await b.workflowAvailability(presetId, route, batch, refCount);
    guard();
    if (refCount) {
      const ri = isObj(avail) ? avail.referenceInput : null;
      if (isObj(ri) && Number(ri.version) === 1 && Number(ri.count) !== refCount) throw fail('参考图数量与平台预设不一致，本次未扣费', 'WORKFLOW_REFERENCE_COUNT_MISMATCH');
      if (!isObj(ri) || Number(ri.version) !== 1) throw fail('平台未提供与本次参考图匹配的输入能力，本次未扣费', 'WORKFLOW_REFERENCE_UNSUPPORTED');
    }
    const context = { presetId, workflowParameters: billing, referenceCount: refCount };
    if (isObj(p.qwenGroup)) context.group = p.qwenGroup;
    const q = await b.quote(route, batch, context);
    guard();
    const estimate = isObj(q) && isObj(q.estimate) ? q.estimate : q;
    const contract = isObj(q) ? q.workflowReferenceContract || (isObj(estimate) ? estimate.workflowReferenceContract : null) : null;
    if (refCount) {
      if (!isObj(contract) || Number(contract.version) !== 1 || !Array.isArray(contract.referenceNodeIds) || contract.referenceNodeIds.length !== refCount || !Array.isArray(contract.inputNodeIds)) throw fail('平台报价未绑定本次参考图输入，本次未扣费', 'WORKFLOW_REFERENCE_UNSUPPORTED');
      if (contract.inputNodeIds.length && !str(p.inputImageBase64)) throw fail('平台预设需要 Photoshop 主图，本次未扣费', 'WORKFLOW_REFERENCE_MAPPING_REQUIRED');
    }
    const ok = typeof hooks.confirm === 'function' ? await hooks.confirm(estimate) : true;
    guard();
    if (ok !== true) throw fail('已取消本次生成', 'QUOTE_DECLINED');
    const points = isObj(estimate) ? estimate.points : undefined;
    const created = await b.createTask({
      idempotencyKey: 'workflow-' + str(p.taskId), route, requestedCount: batch, presetId, presetVersion: str(p.presetVersion), workflowParameters: billing,
      referenceCount: refCount, group: isObj(p.qwenGroup) ? p.qwenGroup : undefined, expectedReferenceContract: isObj(contract) ? contract : undefined, expectedPoints: points,
    });
    const serviceTask = isObj(created) && isObj(created.task) ? created.task : created;
    const serviceTaskId = str(serviceTask && serviceTask.id);
    if (!serviceTaskId) throw fail('平台没有返回任务编号', 'WORKFLOW_RESPONSE_INVALID');
    if (isObj(task)) task.platformBilling = { serviceTaskId, estimate };
    let frozen = serviceTask.estimate;
    if (!isObj(frozen) && typeof serviceTask.estimate_json === 'string') { try { frozen = JSON.parse(serviceTask.estimate_json); } catch (_) { throw fail('平台任务返回了无效参数快照', 'WORKFLOW_RESPONSE_INVALID'); } }
    if (serviceTask.estimate_json !== undefined && !isObj(frozen)) throw fail('平台任务返回了无效参数快照', 'WORKFLOW_RESPONSE_INVALID');
    const parameters = Object.assign({}, isObj(serviceTask.workflowParameters) ? serviceTask.workflowParameters : billing, isObj(frozen) && isObj(frozen.executionParameters) ? frozen.executionParameters : {});
    guard();
    const t = await b.executionTicket(serviceTaskId);
    guard();
    const worker = checkWorkerUrl(t && t.workerUrl);
    const requestId = 'workflow-' + str(p.taskId);
    platformRuns.set(str(p.taskId), requestId);
    const stop = watchCloudProgress(serviceTaskId, (v) => { if (typeof hooks.onProgress === 'function') hooks.onProgress(v); }, hooks.progressIntervalMs);
    let answer;
    try {
      answer = await request({
        url: worker + '/v1/execute', method: 'POST', requestId, timeoutMs: EXECUTE_TIMEOUT_MS,
        body: { ticket: str(t.ticket), input: { prompt: str(p.prompt), inputImageBase64: str(p.inputImageBase64), referenceImages: refs || [], parameters } },
      });
    } finally {
      stop();
      platformRuns.delete(str(p.taskId));
    }
    guard();
    return Object.assign({}, isObj(answer) ? answer : {}, { taskId: str(p.taskId) });
  }

  function localAccount(p) {
    const source = str(p.computeSource) || 'local';
    return {
      quote: async () => ({ estimate: { points: 0, currency: 'external', source } }),
      // A fresh run always creates its record: answering otherwise would turn every local run
      // into a replay that never submits.
      createTask: async () => ({ created: true, task: { id: str(p.taskId), outputs: [] } }),
      setProviderTask: async () => ({}),
      recordTaskOutputs: async (id, outputs) => ({ task: { id, outputs } }),
      cancelTask: async (id) => ({ task: { id, cancelled: true } }),
    };
  }

  // The scheduler (workflows/workflow-scheduler.js) is of the main page's rest, which runs just
  // after the page's first picture: a run asked for before then waits for it.
  function schedulerLoaded() {
    const L = root && root.K4LateScripts;
    const S = root && root.K4UnifiedScheduler;
    if (S || !L || typeof L.restPending !== 'function' || !L.restPending()) return Promise.resolve(S || null);
    return new Promise((resolve) => L.afterRest(() => resolve(root.K4UnifiedScheduler || null)));
  }

  async function runLocal(p, cfg, provider, task, hooks) {
    const guard = () => { if (typeof hooks.guard === 'function') hooks.guard(); };
    if (provider === 'comfyui' && !(isObj(cfg.prompt) && Object.keys(cfg.prompt).length) && !cfg.apiPrompt) throw fail('这条是云端预设，只能用「平台云算力」跑（设置 → 工作流算力来源）', 'WORKFLOW_PLATFORM_ONLY');
    const batch = Math.max(1, Math.trunc(Number(p.batch) || 1));
    const resolved = resolveParameters(cfg, p.workflowParameters, str(p.prompt), batch, hooks.random);
    if (isObj(task)) task.workflowParameters = persistentParameters(resolved, cfg);
    if (provider === 'comfyui' && !cfg.outputNodeIds.length) throw fail('工作流作者还没有指定最终结果出口', 'WORKFLOW_MAPPING_REQUIRED');
    const payload = Object.assign({}, p, { workflowParameters: resolved });
    const adapter = provider === 'comfyui' ? createComfyAdapter(payload, cfg, hooks.guard) : createRhAdapter(payload, cfg, hooks.guard);
    // The request is checked first: what is wrong with it is said at once, not after the wait.
    const S = services.scheduler || (await schedulerLoaded());
    if (!S || typeof S.createUnifiedScheduler !== 'function') throw fail('工作流的调度模块没载入，重启软件再试', 'WORKFLOW_SCHEDULER_MISSING');
    guard();
    const scheduler = S.createUnifiedScheduler({ backend: localAccount(p), adapters: { [provider]: adapter }, sleep, now });
    const id = str(p.taskId);
    active.set(id, scheduler);
    try {
      const r = await scheduler.run({
        provider, requestedCount: batch, idempotencyKey: id, workflow: cfg.workflow || cfg.prompt, input: { prompt: str(p.prompt) },
        comfyUrl: p.baseUrl, onProgress: hooks.onProgress,
      });
      guard();
      const results = [];
      for (const img of list(r.images)) {
        let b64 = str(img && (img.base64 || img.imageBase64));
        if (!b64 && img && (img.url || img.fileUrl)) b64 = await download(img.url || img.fileUrl);
        guard();
        if (b64) results.push({ index: results.length, imageBase64: b64, mime: str(img.mime) || 'image/png' });
      }
      const errors = list(r.outputs).filter((o) => o.status === 'failed').map((o) => ({ index: o.index, code: o.errorCode, message: '工作流未返回此张图片' }));
      return { ok: results.length > 0, taskId: id, results, errors };
    } finally {
      if (active.get(id) === scheduler) active.delete(id);
    }
  }

  async function generate(payload, task, hooks) {
    // The funnel passes (payload, hooks); the two-argument form is kept.
    let h = hooks;
    let t = task;
    if (h === undefined && isObj(task) && (typeof task.guard === 'function' || typeof task.confirm === 'function' || typeof task.progress === 'function')) { h = task; t = null; }
    h = Object.assign({}, isObj(h) ? h : {});
    if (!h.onProgress && typeof h.progress === 'function') h.onProgress = h.progress;
    if (typeof h.guard === 'function') h.guard();
    const p = Object.assign({}, isObj(payload) ? payload : {});
    const provider = providerOf(p);
    if (!provider) throw fail('不认识的工作流渠道', 'WORKFLOW_PROVIDER_INVALID');
    if (provider === 'runninghub') p.computeSource = 'own';
    if (p.workflowNeedsReview || (isObj(p.workflowPreset) && p.workflowPreset.needsReview)) throw fail('此预设的 Forge 迁移工作流尚未验证', 'WORKFLOW_REVIEW_REQUIRED');
    const cfg = normalizeConfig(p.workflow);
    const refs = validateReferences(p, cfg);
    checkPromptLength(p, cfg);
    const source = str(p.computeSource);
    if (source === 'platform') return runPlatform(p, cfg, t, h, refs);
    if (source !== 'local' && source !== 'own') throw fail('请选择平台、本地或自有 Key 算力', 'WORKFLOW_SOURCE_REQUIRED');
    return runLocal(p, cfg, provider, t, h);
  }

  async function cancel(taskId) {
    const id = str(taskId);
    const s = active.get(id);
    if (s) return s.cancel(id);
    const rid = platformRuns.get(id);
    const hh = http();
    if (rid && hh && typeof hh.cancel === 'function') { await hh.cancel(rid); return { taskId: id, cancelled: true }; }
    return { taskId: id, cancelled: false };
  }

  // ── RunningHub import ────────────────────────────────────────────────────────────
  function rhClient(url, key) {
    const base = checkBaseUrl(url, rhDefaultUrl());
    if (!str(key)) throw fail('请先填写自己的 RH API Key', 'RH_KEY_REQUIRED');
    const RH = services.runningHub || (root && root.K4RunningHub);
    if (!RH) throw fail('RunningHub 模块没加载', 'RH_TRANSPORT_REQUIRED');
    return RH.createRunningHubAdapter({ baseUrl: base, token: str(key), request });
  }
  async function testRunningHub(o) {
    const a = isObj(o) ? o : {};
    return rhClient(a.url, a.key).testConnection();
  }
  const nodesOfClass = (graph, cls) => Object.keys(graph).filter((id) => isObj(graph[id]) && graph[id].class_type === cls);
  // "名字", then "名字 V2", "名字 V3" …: an import never replaces an earlier one of the same name.
  function versionedTitle(title, store) {
    let list = [];
    try { list = typeof store.presets === 'function' ? store.presets() || [] : []; } catch (_) { list = []; }
    const taken = list.filter((p) => isObj(p) && (str(p.title) === title || str(p.title).startsWith(title + ' V'))).length;
    return taken ? title + ' V' + (taken + 1) : title;
  }
  async function importRunningHub(o) {
    const a = isObj(o) ? o : {};
    const workflowId = str(a.workflowId).trim();
    if (!workflowId) throw fail('请填写 RH 工作流编号', 'RH_WORKFLOW_ID_REQUIRED');
    const store = root && root.PRESETS;
    if (!store || typeof store.savePreset !== 'function') throw fail('预设库还没接上，这次没有导入：先装好预设模块再试', 'PRESET_STORE_UNAVAILABLE');
    const client = rhClient(a.url, a.key);
    await client.testConnection();
    const wf = await client.getWorkflow(workflowId);
    if (!isObj(wf.prompt)) throw fail('RH 未返回有效工作流', 'WORKFLOW_RESPONSE_INVALID');
    const graph = wf.prompt;
    const inputs = nodesOfClass(graph, 'LoadImage');
    const texts = nodesOfClass(graph, 'CLIPTextEncode');
    const preset = {
      title: versionedTitle(str(a.name).trim() || 'RH 工作流 ' + workflowId, store),
      content: '', provider: 'runninghub', importedAt: new Date(now()).toISOString(),
      workflow: {
        workflowId, prompt: graph, nodeInfoList: [], inputMode: inputs.length ? 'image' : 'none',
        // One image input or one text node binds by itself; several are the author's to map.
        inputNodeIds: inputs.length === 1 ? inputs : [],
        promptBindings: texts.length === 1 ? [{ nodeId: texts[0], input: 'text' }] : [],
      },
    };
    const saved = await store.savePreset(preset);
    return { preset: saved || preset, needsInputMapping: inputs.length > 1, keptDefaultPrompts: texts.length !== 1 };
  }

  const K4Workflows = Object.freeze({
    configure, isWorkflow, providerOf, normalizeConfig, persistentParameters, transientBinding, resolveParameters, billingParameters,
    validateReferences, promptCharLimit, generate, importRunningHub, testRunningHub, cancel, cloudProgressText, watchCloudProgress,
    createComfyAdapter, createRhAdapter, request, checkWorkerUrl, coerce,
    CONSTANTS: Object.freeze({ LOCAL_COMFY, COMFY_POLL_LIMIT_MS, COMFY_POLL_MS, EXECUTE_TIMEOUT_MS, PROGRESS_MS }),
    _reset() { services = {}; active.clear(); platformRuns.clear(); },
  });
  if (root) root.K4Workflows = K4Workflows;
  if (typeof module === 'object' && module.exports) module.exports = K4Workflows;
})(typeof window !== 'undefined' ? window : globalThis);
