'use strict';
// The plug-in's side of the bridge: pair with the program, long-poll its queue, run each
// delivered action once and post one result per requestId, and keep trying with a growing
// pause while the program is closed. Everything here talks HTTP to the loopback bridge only;
// what an action does to Photoshop is src/actions.js.

const BRIDGE = 'http://127.0.0.1:37889';
// Built into the program as well: the bridge pairs only with a caller that sends it.
const CLIENT_NAME = 'lumivander-k4-uxp-link';
// The bridge waits at most 5 s for a command; asking for all of it keeps an idle panel to one
// request per 5 s plus the program's pause.
const WAIT_MS = 5000;
const FIRST_RETRY_MS = 250;
const LAST_RETRY_MS = 5000;
// A pause that ends this much later than asked is Photoshop holding the panel back (a hidden
// panel, a full-screen dialog); the page then judges silence more gently.
const LAG_REPORT_MS = 1000;
const SEEN_KEPT = 4096;
const { jsonBody } = require('./wire.js');

/**
 * @typedef {{requestId: string, action: string, params: unknown, createdAt?: string}} Command
 * @typedef {{success: boolean, data?: unknown, error?: {code: string, message: string, raw?: string}}} Outcome
 * @typedef {{
 *   version: string,
 *   actions: Array<[string, string]>,
 *   run: (action: string, params: unknown) => Promise<Outcome>,
 *   onState?: (connected: boolean, detail: string) => void,
 * }} LinkOptions
 */

/** @param {number} ms */
function sleep(ms) {
  return new Promise((resolve) => { setTimeout(() => resolve(undefined), ms); });
}

class BridgeLink {
  /** @param {LinkOptions} options */
  constructor(options) {
    this.options = options;
    this.clientId = 'k4-uxp-' + Date.now().toString(36) + '-' + Math.floor(Math.random() * 0x7fffffff).toString(36);
    /** @type {string | null} */
    this.token = null;
    this.pollMs = 180;
    this.retryMs = FIRST_RETRY_MS;
    this.connected = false;
    this.pairings = 0;
    /** @type {Set<string>} */
    this.seen = new Set();
    /** @type {Command[]} */
    this.work = [];
    this.working = false;
    /** @type {Promise<void>} */
    this.posting = Promise.resolve();
    this.stopped = false;
  }

  start() {
    this.loop().catch((e) => this.state(false, '插件内部出错：' + String(e && e.message || e)));
  }

  /** @param {boolean} connected @param {string} detail */
  state(connected, detail) {
    this.connected = connected;
    if (this.options.onState) this.options.onState(connected, detail);
  }

  /**
   * One request to the bridge; null when it could not be reached at all.
   * @param {string} method @param {string} path @param {{client?: boolean, body?: unknown, timeoutMs?: number}} [o]
   * @returns {Promise<{status: number, json: any} | null>}
   */
  async request(method, path, o = {}) {
    /** @type {Record<string, string>} */
    const headers = {};
    if (o.client) headers['x-k4-bridge-client'] = CLIENT_NAME;
    else headers['x-k4-bridge-token'] = this.token || '';
    let body;
    if (o.body !== undefined) {
      headers['content-type'] = 'application/json';
      body = jsonBody(o.body);
    }
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort('timeout'), o.timeoutMs || 30000);
    try {
      const res = await fetch(BRIDGE + path, { method, headers, body, signal: abort.signal });
      const text = String(await res.text());
      let json = null;
      try { json = JSON.parse(text); } catch (_) { json = null; }
      return { status: res.status, json };
    } catch (_) {
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  /** @param {object} event */
  postEvent(event) {
    return this.request('POST', '/k5/events', { body: event });
  }

  async pair() {
    const reply = await this.request('GET', '/k5/bootstrap', { client: true });
    if (!reply) return false;
    if (reply.status !== 200 || !reply.json || typeof reply.json.bridgeToken !== 'string' || !reply.json.bridgeToken) {
      this.state(false, '晴岚画匣拒绝配对（' + reply.status + '）：' + String(reply.json && reply.json.error || ''));
      return false;
    }
    this.token = reply.json.bridgeToken;
    this.pairings += 1;
    const ready = await this.postEvent({ type: 'ready', clientId: this.clientId, bridgeVersion: this.options.version, actions: this.options.actions });
    if (!ready || ready.status !== 200) return false;
    if (this.pairings > 1) await this.postEvent({ type: 'status', connected: true, message: '插件重新连上了（第 ' + this.pairings + ' 次配对）' });
    this.state(true, '插件 ' + this.options.version + ' · 等待晴岚画匣的操作');
    this.retryMs = FIRST_RETRY_MS;
    return true;
  }

  async retryLater() {
    this.state(false, '晴岚画匣没开或没响应，' + Math.round(this.retryMs / 100) / 10 + ' 秒后再试');
    await sleep(this.retryMs);
    this.retryMs = Math.min(LAST_RETRY_MS, this.retryMs * 2);
  }

  async loop() {
    while (!this.stopped) {
      if (!this.token && !(await this.pair())) { await this.retryLater(); continue; }
      const reply = await this.request('GET', '/k5/commands?wait=' + WAIT_MS, { timeoutMs: WAIT_MS + 20000 });
      if (!reply) {
        // The program is gone (closed, restarted): pair again once it is back, since a new
        // program run has a new token and a new page that must learn of this plug-in.
        this.token = null;
        await this.retryLater();
        continue;
      }
      if (reply.status === 401) {
        // "桥实例未配对": the token outlived its session; the next pairing gives a new one.
        this.token = null;
        continue;
      }
      if (reply.status !== 200 || !reply.json || !Array.isArray(reply.json.commands)) {
        await this.retryLater();
        continue;
      }
      if (Number.isInteger(reply.json.pollMs) && reply.json.pollMs > 0) this.pollMs = reply.json.pollMs;
      // The pause counts from this reply, not from after the commands it brought were handed
      // over: an action runs its first stretch at once (a placing reads megabytes of Base64
      // before its first wait), and a pause begun after that kept the next command, queued
      // meanwhile, waiting for the action's time and a whole pause on top.
      const asked = this.pollMs;
      const started = Date.now();
      const pause = sleep(asked);
      for (const c of reply.json.commands) this.take(c);
      // The plug-in's own stretch of work holds the timer back too; it is not Photoshop's lag.
      const own = Date.now() - started;
      await pause;
      const lag = Date.now() - started - Math.max(asked, own);
      if (lag > LAG_REPORT_MS) {
        this.postEvent({ type: 'log', level: 'info', message: '轮询比预定晚了 ' + lag + ' ms（Photoshop 可能把面板放到了后台）', pollLagMs: lag, pollMs: asked });
      }
    }
  }

  /** @param {unknown} raw */
  take(raw) {
    const c = /** @type {Command} */ (raw);
    if (!c || typeof c.requestId !== 'string' || !c.requestId) return;
    // A requestId is answered once, whatever the bridge hands over.
    if (this.seen.has(c.requestId)) return;
    this.seen.add(c.requestId);
    if (this.seen.size > SEEN_KEPT) this.seen.delete(this.seen.values().next().value || '');
    this.work.push(c);
    if (!this.working) this.drain();
  }

  async drain() {
    this.working = true;
    try {
      // One action at a time: Photoshop runs one modal scope at a time anyway, and the order
      // of the program's queue (place, then group what was placed) is kept.
      while (this.work.length) {
        const c = /** @type {Command} */ (this.work.shift());
        const startedAt = Date.now();
        /** @type {Outcome} */
        let outcome;
        try {
          outcome = await this.options.run(String(c.action), c.params);
        } catch (e) {
          outcome = { success: false, error: { code: 'PLUGIN_INTERNAL', message: '插件执行出错：' + String(e && /** @type {Error} */ (e).message || e) } };
        }
        // The next action starts while this result is on its way: a capture's answer is
        // megabytes of text that the bridge reads and turns into a file before it replies, and
        // a placing queued behind it waited for all of that though it needs nothing of it.
        // The results still go one after another, in the order the actions ran.
        const record = Object.assign({ requestId: c.requestId, action: c.action, startedAt, finishedAt: Date.now() }, outcome);
        this.posting = this.posting.then(() => this.postResult(record), () => this.postResult(record));
      }
    } finally {
      this.working = false;
    }
  }

  /** @param {object} record */
  async postResult(record) {
    const reply = await this.request('POST', '/k5/results', { body: record, timeoutMs: 120000 });
    if (reply && reply.status === 401 && (await this.pair())) {
      // Refused unread: the same result once more under the new token is still one result.
      await this.request('POST', '/k5/results', { body: record, timeoutMs: 120000 });
    }
  }
}

module.exports = { BridgeLink, BRIDGE, CLIENT_NAME, WAIT_MS };
