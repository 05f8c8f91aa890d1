/* K4ProviderProbe — the model-list request of a connection slot, used by "检查连接" to see that
 * an address, key and protocol answer without generating anything. It goes through the HTTP
 * relay with `direct` so a check and a real request take the same road.
 *
 * endpoint(base, protocol, action, model) → the image side's request address;
 * create({http, endpoint}) → {test(config, guard), cancel(), busy()}. */
(function (root) {
  'use strict';

  const TIMEOUT_MS = 15000;
  const PASS_CODES = ['PROVIDER_TEST_FAILED', 'PROVIDER_TEST_CANCELLED', 'PROVIDER_CATALOG_INVALID'];
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  let seq = 0;

  function fail(message, code) {
    const e = new Error(message);
    e.code = code || 'PROVIDER_TEST_FAILED';
    return e;
  }

  // The assistant's language-model addresses follow their own rule; this one is the image side's.
  function endpoint(base, protocol, action, model) {
    let u;
    try { u = new URL(text(base).trim()); } catch (_) { u = null; }
    if (!u || (u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password) {
      const e = new Error('请填写有效的服务商地址');
      e.code = 'ASSISTANT_URL_INVALID';
      throw e;
    }
    let path = u.pathname.replace(/\/+$/, '');
    path = path.replace(/\/(chat\/completions|messages|models\/[^/]+:generateContent|models)$/i, '').replace(/\/+$/, '');
    const gemini = protocol === 'gemini';
    // The OpenAI-style "/v1" a relay's address often ends in is not the Gemini protocol's
    // version: its requests go to "/v1beta", and the run's address follows the same rule, so a
    // check that passes here is a check of what the run will call.
    if (gemini) path = path.replace(/\/v1$/i, '');
    if (!/\/v\d+(beta\d*)?$/i.test(path)) path += gemini ? '/v1beta' : '/v1';
    if (action === 'list') path += '/models';
    else if (gemini) path += '/models/' + encodeURIComponent(text(model).replace(/^models\//, '')) + ':generateContent';
    else if (protocol === 'anthropic') path += '/messages';
    else path += '/chat/completions';
    return u.origin + path;
  }

  function parseBase(value) {
    const raw = text(value).trim();
    if (!raw) throw fail('请先填写完整的服务地址');
    if (/[\s\\]/.test(raw)) throw fail('服务地址不得包含账号、查询参数或片段；请将 Key 填入专用输入框');
    let u;
    try { u = new URL(raw); } catch (_) { throw fail('请先填写完整的服务地址'); }
    if ((u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password || u.search || u.hash || raw.includes('?') || raw.includes('#')) {
      throw fail('服务地址不得包含账号、查询参数或片段；请将 Key 填入专用输入框');
    }
    return u;
  }

  // Checks a configuration and answers the request to send, without sending it.
  function request(config, endpointOf) {
    const c = config || {};
    const protocol = text(c.protocol) || 'gemini';
    if (protocol !== 'openai' && protocol !== 'gemini') throw fail('请选择 Gemini 或 OpenAI 图像协议');
    const u = parseBase(c.baseUrl !== undefined && c.baseUrl !== null && c.baseUrl !== '' ? c.baseUrl : c.url);
    const key = text(c.apiKey).trim();
    if (!key) throw fail('请先填写当前服务商的 API Key');
    u.pathname = u.pathname.replace(/\/images\/(generations|edits)\/?$/i, '') || '/';
    let url = (endpointOf || endpoint)(u.origin + u.pathname, protocol, 'list');
    const headers = { Accept: 'application/json' };
    const auth = text(c.authMode) || 'bearer';
    if (auth === 'query') {
      const q = new URL(url);
      q.searchParams.set('key', key);
      url = q.toString();
    } else if (auth === 'x-goog-api-key' && protocol === 'gemini') headers['x-goog-api-key'] = key;
    else if (auth === 'bearer') headers.Authorization = 'Bearer ' + key;
    else throw fail('请核对当前协议的鉴权方式');
    return { url, method: 'GET', headers, timeoutMs: TIMEOUT_MS, direct: true };
  }

  function rowsOf(body) {
    const rows = Array.isArray(body) ? body : (body && Array.isArray(body.data) ? body.data : (body && Array.isArray(body.models) ? body.models : null));
    if (!rows || !rows.length || (body && !Array.isArray(body) && body.error !== undefined && body.error !== null)) {
      throw fail('服务未返回模型列表；当前测试无法确认连接，请核对服务商接口说明');
    }
    const ids = [];
    const seen = new Set();
    for (const row of rows) {
      const id = typeof row === 'string' ? row : (row && typeof row === 'object' ? text(row.id !== undefined && row.id !== null && row.id !== '' ? row.id : row.name) : '');
      if (typeof id !== 'string' || !id.trim()) throw fail('服务返回的模型列表格式不正确');
      if (seen.has(id)) continue;
      seen.add(id);
      ids.push(id);
    }
    return ids;
  }

  function create(options) {
    const o = options || {};
    const http = o.http || (root.uiwin && root.uiwin.http) || null;
    let running = null;

    async function test(config, guard) {
      if (running) throw fail('连接测试正在进行，请先等待或取消');
      const run = { id: '', cancelled: false };
      running = run;
      try {
        const req = request(config, o.endpoint);
        if (!http || typeof http.fetch !== 'function') throw fail('这个版本没有对外请求通道');
        run.id = 'provider-probe-' + Date.now() + '-' + (++seq);
        let reply;
        try {
          reply = await http.fetch(Object.assign({ requestId: run.id }, req));
        } catch (e) {
          if (run.cancelled || text(e && e.message).startsWith('已取消')) throw fail('连接测试已取消', 'PROVIDER_TEST_CANCELLED');
          throw e;
        }
        if (typeof guard === 'function') guard();
        if (run.cancelled) throw fail('连接测试已取消', 'PROVIDER_TEST_CANCELLED');
        const status = Number(reply && reply.status) || 0;
        if (!(reply && (reply.ok === true || (status >= 200 && status < 300)))) throw fail('模型列表接口返回 HTTP ' + (status || '未知') + '；请核对地址、Key 与协议');
        let body = reply.body;
        if (typeof body !== 'object' || body === null) {
          try { body = JSON.parse(text(body)); } catch (_) { throw fail('服务返回了网页或无法识别的数据；请核对 API 地址'); }
        }
        const models = rowsOf(body);
        return {
          ok: true, kind: 'model-list', count: models.length, models, status, checkedAt: new Date().toISOString(),
          message: '模型列表接口响应正常（' + models.length + ' 项）；未验证图像生成或实际费用',
        };
      } catch (e) {
        if (e && PASS_CODES.includes(e.code)) throw e;
        const wrapped = fail('连接测试未完成，请检查网络与服务地址后重试');
        wrapped.cause = e;
        throw wrapped;
      } finally {
        if (running === run) running = null;
      }
    }

    function cancel() {
      const run = running;
      if (!run) return;
      run.cancelled = true;
      if (run.id && http && typeof http.cancel === 'function') { try { Promise.resolve(http.cancel(run.id)).catch(() => {}); } catch (_) {} }
    }

    return { test, cancel, busy: () => running !== null };
  }

  const K4ProviderProbe = Object.freeze({ endpoint, request, create, TIMEOUT_MS });
  root.K4ProviderProbe = K4ProviderProbe;
  if (typeof module === 'object' && module.exports) module.exports = K4ProviderProbe;
})(typeof window !== 'undefined' ? window : globalThis);
