/* K4ProviderBalance — balance queries of AJI, MOMO and GRS, through the HTTP relay (the same
 * road as generation). `check` is the one query of the settings page; `probe` is the line
 * probe of K4ProviderLines' race: one query against one line that never throws and tells
 * whether the line answers, how fast, and with how much balance.
 *
 * create({http: {fetch, cancel}}) → {canQuery(slot), check(config, guard), probe(config,
 * {timeoutMs}), cancel(), busy()}; config: connectionSlot (or provider), baseUrl, apiKey. */
(function (root) {
  'use strict';

  const DEFAULT_QUOTA_PER_UNIT = 500000;
  const RATE_TTL_MS = 600000;
  const STATUS_TIMEOUT_MS = 4000;
  const BALANCE_TIMEOUT_MS = 12000;
  const PROBE_TIMEOUT_MS = 8000;
  const PROBE_SLOTS = ['aji', 'momo'];
  const BALANCE_SLOTS = ['aji', 'momo', 'grs'];
  const PASS_CODES = ['PROVIDER_BALANCE_FAILED', 'PROVIDER_BALANCE_RATE_LIMITED', 'PROVIDER_BALANCE_CANCELLED'];

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const missing = (v) => v === undefined || v === null || v === '';
  const num = (v) => (missing(v) ? NaN : Number(v));

  // Quota rates per base address, shared by every client: the rate is a property of the
  // relay, not of the key.
  const rates = new Map();
  let seq = 0;

  function fail(message, code) {
    const e = new Error(message);
    e.code = code || 'PROVIDER_BALANCE_FAILED';
    return e;
  }

  function cleanBase(value) {
    const base = text(value).trim().replace(/\/+$/, '');
    if (!base) throw fail('请先填写服务地址');
    let u;
    try { u = new URL(base); } catch (_) { throw fail('服务地址格式无效，请填写完整地址'); }
    if ((u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password || u.search || u.hash || base.includes('?') || base.includes('#')) {
      throw fail('服务地址不得包含账号、查询参数或片段');
    }
    return base;
  }

  function parse(body) {
    if (body && typeof body === 'object') return body;
    try { return JSON.parse(text(body)); } catch (_) { return undefined; }
  }

  function create(options) {
    const http = (options && options.http) || (root.uiwin && root.uiwin.http) || null;
    const live = new Set();

    async function send(url, headers, timeoutMs, prefix, post) {
      if (!http || typeof http.fetch !== 'function') throw fail('这个版本没有对外请求通道');
      const requestId = prefix + '-' + Date.now() + '-' + (++seq);
      live.add(requestId);
      let reply;
      try {
        const req = { url, method: post === undefined ? 'GET' : 'POST', headers, timeoutMs, requestId, direct: true };
        if (post !== undefined) req.body = JSON.stringify(post);
        reply = await http.fetch(req);
      } catch (e) {
        const message = text(e && e.message !== undefined ? e.message : e);
        if (message.startsWith('已取消')) throw fail('余额查询已取消', 'PROVIDER_BALANCE_CANCELLED');
        throw fail(message || '网络错误');
      } finally {
        live.delete(requestId);
      }
      const status = Number(reply && reply.status) || 0;
      if (status === 429) throw fail('查余额太频繁了，服务商暂时不让查（HTTP 429）。过半分钟再点；不影响出图', 'PROVIDER_BALANCE_RATE_LIMITED');
      if (!(reply && (reply.ok === true || (status >= 200 && status < 300)))) throw fail('余额接口返回 HTTP ' + (status || '未知') + '；请核对地址与 Key');
      const data = parse(reply.body);
      if (data === undefined || data === null || typeof data !== 'object') throw fail('余额接口返回了网页或无法识别的数据');
      return data;
    }

    // A failing rate never spoils the balance: the default stands in, and is kept as long.
    function quotaRate(base, limit) {
      const hit = rates.get(base);
      if (hit && Date.now() - hit.at < RATE_TTL_MS) return hit.value;
      const value = send(base + '/api/status', { Accept: 'application/json' }, Math.min(STATUS_TIMEOUT_MS, limit), 'provider-status').then((d) => {
        const q = num(d && d.data && d.data.quota_per_unit);
        return Number.isFinite(q) && q > 0 ? q : DEFAULT_QUOTA_PER_UNIT;
      }, () => DEFAULT_QUOTA_PER_UNIT);
      rates.set(base, { at: Date.now(), value });
      return value;
    }

    async function ajiBalance(data, rate) {
      const d = data && data.data;
      if (!d || typeof d !== 'object' || missing(d.total_available)) throw fail('这个地址没有返回阿吉的余额格式');
      const q = await rate;
      const raw = num(d.total_available);
      const amount = raw / q;
      if (!Number.isFinite(amount)) throw fail('余额数据无法换算');
      return { unit: 'usd', amount, provider: 'aji', raw, quotaPerUnit: q };
    }

    async function momoBalance(data, rate) {
      const d = data && data.data && typeof data.data === 'object' ? data.data : data;
      let q = null;
      const perUnit = async () => { if (q === null) q = await rate; return q; };
      let own = num(d.balance_usd);
      let source = 'balance_usd';
      if (!Number.isFinite(own) && Number.isFinite(num(d.remain_quota))) { own = num(d.remain_quota) / (await perUnit()); source = 'remain_quota'; }
      let owner = num(d.owner_balance_usd);
      if (!Number.isFinite(owner) && Number.isFinite(num(d.owner_quota))) owner = num(d.owner_quota) / (await perUnit());
      const unlimited = d.unlimited_quota === true || d.unlimited_quota === 1;
      let amount;
      if (unlimited && Number.isFinite(owner)) { amount = owner; source = 'owner(unlimited)'; }
      else if (Number.isFinite(own)) {
        // A key cannot spend more than its owner has.
        if (Number.isFinite(owner) && owner < own) { amount = owner; source = 'owner(lower)'; } else amount = own;
      } else if (Number.isFinite(owner)) { amount = owner; source = 'owner_balance_usd'; }
      else throw fail('这个地址没有返回可识别的余额字段');
      return {
        unit: 'usd', amount, provider: 'momo', raw: num(d.remain_quota), quotaPerUnit: q === null ? undefined : q, source, unlimited,
        ownerAmount: Number.isFinite(owner) ? owner : null, expiresAt: missing(d.expires_at) ? '' : text(d.expires_at),
      };
    }

    async function grsBalance(base, key) {
      const data = await send(base + '/client/openapi/getAPIKeyCredits', { Accept: 'application/json', 'Content-Type': 'application/json' }, BALANCE_TIMEOUT_MS, 'provider-balance-grs', { apiKey: key });
      if (!(data && Number(data.code) === 0 && data.code !== null && data.code !== '' && data.data !== undefined && data.data !== null)) {
        const msg = data && !missing(data.msg) ? '：' + text(data.msg).slice(0, 60) : '';
        throw fail('积分查询返回异常' + msg);
      }
      const credits = data.data && typeof data.data === 'object' ? data.data.credits : undefined;
      const amount = typeof credits === 'number' ? credits : num(credits);
      if (!Number.isFinite(amount)) throw fail('积分数据无法识别');
      return { unit: 'pts', amount, provider: 'grs' };
    }

    // One query at a time: the page shows one balance per slot, and a second press while the
    // first runs would only race it.
    let checking = null;
    async function check(config, guard) {
      const c = config || {};
      if (checking) throw fail('余额查询正在进行，请先等待或取消');
      const run = { cancelled: false };
      checking = run;
      try {
        const slot = text(c.connectionSlot || c.provider);
        if (!BALANCE_SLOTS.includes(slot)) throw fail('这个连接不提供余额查询');
        const base = cleanBase(c.baseUrl);
        const key = text(c.apiKey).trim();
        if (!key) throw fail('请先填写当前服务商的 API Key');
        let balance;
        if (slot === 'grs') balance = await grsBalance(base, key);
        else {
          const rate = quotaRate(base, BALANCE_TIMEOUT_MS);
          const data = await send(base + (slot === 'aji' ? '/api/usage/token' : '/api/usage/token/'), { Accept: 'application/json', Authorization: 'Bearer ' + key }, BALANCE_TIMEOUT_MS, 'provider-balance-' + slot);
          balance = slot === 'aji' ? await ajiBalance(data, rate) : await momoBalance(data, rate);
        }
        if (run.cancelled) throw fail('余额查询已取消', 'PROVIDER_BALANCE_CANCELLED');
        if (typeof guard === 'function') guard();
        return Object.assign({ ok: true, slot, checkedAt: new Date().toISOString() }, balance);
      } catch (e) {
        if (run.cancelled && !(e && e.code === 'PROVIDER_TEST_FAILED')) throw fail('余额查询已取消', 'PROVIDER_BALANCE_CANCELLED');
        if (e && (PASS_CODES.includes(e.code) || e.code === 'PROVIDER_TEST_FAILED')) throw e;
        const wrapped = fail('余额查询未完成，请检查网络与服务地址后重试');
        wrapped.cause = e;
        throw wrapped;
      } finally {
        if (checking === run) checking = null;
      }
    }

    async function probe(config, opts) {
      const c = config || {};
      const limit = Number(opts && opts.timeoutMs) > 0 ? Number(opts.timeoutMs) : PROBE_TIMEOUT_MS;
      const slot = text(c.connectionSlot || c.provider);
      const start = Date.now();
      let url = text(c.baseUrl).trim().replace(/\/+$/, '');
      try {
        if (!PROBE_SLOTS.includes(slot)) throw fail('这个连接不提供余额查询');
        url = cleanBase(c.baseUrl);
        const key = text(c.apiKey).trim();
        if (!key) throw fail('请先填写当前服务商的 API Key');
        const rate = quotaRate(url, limit);
        const path = slot === 'aji' ? '/api/usage/token' : '/api/usage/token/';
        let data;
        try {
          data = await send(url + path, { Accept: 'application/json', Authorization: 'Bearer ' + key }, Math.min(BALANCE_TIMEOUT_MS, limit), 'provider-balance-' + slot);
        } catch (e) {
          // The line works and accepts the key; only the balance is unknown.
          if (e.code === 'PROVIDER_BALANCE_RATE_LIMITED') return { ok: true, rateLimited: true, amount: null, url, latencyMs: Date.now() - start };
          throw e;
        }
        const latencyMs = Date.now() - start;
        const balance = slot === 'aji' ? await ajiBalance(data, rate) : await momoBalance(data, rate);
        return Object.assign({ ok: true, url, latencyMs, slot, checkedAt: new Date().toISOString() }, balance);
      } catch (e) {
        return { ok: false, url, latencyMs: Date.now() - start, error: text(e && e.message ? e.message : e) };
      }
    }

    function cancel() {
      if (checking) checking.cancelled = true;
      if (!http || typeof http.cancel !== 'function') return;
      for (const id of Array.from(live)) { try { Promise.resolve(http.cancel(id)).catch(() => {}); } catch (_) {} }
    }

    return { canQuery, check, probe, cancel, busy: () => checking !== null || live.size > 0 };
  }

  // The custom slot never queries a balance: its relays answer no known balance route.
  function canQuery(slot) { return BALANCE_SLOTS.includes(text(slot)); }

  const K4ProviderBalance = Object.freeze({ DEFAULT_QUOTA_PER_UNIT, BALANCE_SLOTS, canQuery, create });
  root.K4ProviderBalance = K4ProviderBalance;
  if (typeof module === 'object' && module.exports) module.exports = K4ProviderBalance;
})(typeof window !== 'undefined' ? window : globalThis);
