/* K4BatchCore — the rules of the photo batch queue ("照片批处理"): what a frozen item
 * configuration may hold (no keys, no image bodies, no keys in addresses) and the storable
 * record of an item. */
(function (root) {
  'use strict';

  const MAX_BATCH = 18;
  const FIELDS = Object.freeze(['presetTitle', 'presetId', 'prompt', 'protocol', 'provider', 'baseUrl', 'endpoint', 'authMode', 'model', 'size', 'aspectRatio', 'batch', 'antiMode', 'autoReturn', 'autoFullCanvas', 'imageComputeSource', 'workflowSource', 'workflowPreset', 'preActionPreset', 'workflowParameters', 'workflowPresetId', 'fieldHistorySnapshot', 'comfyUrl', 'runninghubUrl', 'layerType']);
  const ADDRESS_FIELDS = ['baseUrl', 'endpoint', 'comfyUrl', 'runninghubUrl'];
  const S = '[^a-z0-9]?';
  const SECRET = new RegExp('api' + S + 'key|access' + S + 'token|password|authorization|secret|base64|image' + S + 'url|image' + S + 'data' + S + 'url', 'i');
  const QUERY_SECRETS = ['key', 'token', 'api_key', 'access_token'];
  const STATUSES = Object.freeze({ queued: '待运行', running: '处理中', success: '已完成', failed: '失败待核对', cancelled: '已停止', interrupted: '中断待核对', needs_capture: '需要重新抓取' });

  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function fail(message) { return Object.assign(new Error(message), { code: 'BATCH_QUEUE_FAILED' }); }

  function inspectKeys(value, depth) {
    if (depth > 64) return;
    if (Array.isArray(value)) { for (const v of value) inspectKeys(v, depth + 1); return; }
    if (!isObj(value)) return;
    for (const k of Object.keys(value)) {
      if (k === 'refImages') continue;
      if (SECRET.test(k)) throw fail('批处理配置含图片正文或密钥字段，请使用连接设置和参考图槽');
      inspectKeys(value[k], depth + 1);
    }
  }

  function checkAddresses(c) {
    for (const f of ADDRESS_FIELDS) {
      const v = str(c[f]).trim();
      if (!v) continue;
      let u;
      try { u = new URL(v); } catch (_) { continue; }
      for (const k of u.searchParams.keys()) if (QUERY_SECRETS.includes(k.toLowerCase())) throw fail('服务地址含密钥，请将密钥移到连接设置后再加入批处理');
    }
  }

  function checkBatch(v) {
    const n = Number(v);
    if (!Number.isInteger(n) || n < 1 || n > MAX_BATCH) throw fail('每项张数须为 1 至 ' + MAX_BATCH + ' 的整数');
    return n;
  }

  function configuration(value) {
    const v = isObj(value) ? value : {};
    const out = {};
    for (const f of FIELDS) if (v[f] !== undefined && v[f] !== null) out[f] = clone(v[f]);
    const strip = (o) => { if (isObj(o)) { delete o.refImages; for (const k of Object.keys(o)) strip(o[k]); } else if (Array.isArray(o)) o.forEach(strip); };
    strip(out);
    inspectKeys(out, 0);
    out.batch = checkBatch(out.batch === undefined ? 1 : out.batch);
    checkAddresses(out);
    return out;
  }

  function metadata(item) {
    const it = isObj(item) ? item : {};
    const rec = {
      id: str(it.id), taskId: str(it.taskId), status: STATUSES[it.status] ? it.status : 'queued', error: str(it.error),
      createdAt: Number(it.createdAt) || 0, attempts: Math.max(0, Math.trunc(Number(it.attempts) || 0)),
      config: configuration(it.config), source: clone(isObj(it.source) ? it.source : {}), assets: clone(isObj(it.assets) ? it.assets : {}),
    };
    inspectKeys(rec.source, 0);
    inspectKeys(rec.assets, 0);
    return rec;
  }

  function move(queue, id, direction) {
    if (!Array.isArray(queue)) return false;
    const i = queue.findIndex((x) => x && x.id === id);
    const j = i + (Number(direction) < 0 ? -1 : 1);
    if (i < 0 || j < 0 || j >= queue.length) return false;
    const t = queue[i]; queue[i] = queue[j]; queue[j] = t;
    return true;
  }

  const K4BatchCore = Object.freeze({ MAX_BATCH, FIELDS, STATUSES, fail, configuration, metadata, move });
  if (root) root.K4BatchCore = K4BatchCore;
  if (typeof module === 'object' && module.exports) module.exports = K4BatchCore;
})(typeof window !== 'undefined' ? window : globalThis);
