/* K4Announce — the client of the online service's public announcement and service-status
 * endpoint. Everything it renders is built from text nodes: the announcement comes from a
 * public endpoint, and a compromised administration account must not be able to put script
 * or links to other schemes into every user's page. */
(function (root) {
  'use strict';

  const ENDPOINT = '/v1/public/announcement';
  const EVENT = 'lumivander:announce-updated';
  const RETIRED_KEY = 'lumivander.k4.announcement.cache.v1';
  const TIMEOUT_MS = 12000;
  // The service's own address until the account client knows one (it is a setting there).
  const DEFAULT_BASE = 'https://k4.lumivander.com';
  const SIZES = { s: 12, m: 13, l: 17, xl: 22 };
  const COLORS = { default: 'var(--tx)', accent: 'var(--accent)', red: 'hsl(var(--sem-err))', orange: 'hsl(32 100% 65%)', green: 'hsl(var(--sem-ok))', muted: 'var(--tx2)' };
  const SERVICES = { banana: 'Banana 生图', forge: 'Forge', comfyui: 'ComfyUI 云算力', dlss: 'DLSS', account: '账号服务' };
  const STATES = { operational: ['运行正常', 'ok'], degraded: ['部分受影响', 'warn'], maintenance: ['维护中', 'warn'], unavailable: ['不可用', 'err'] };

  const state = { status: 'idle', blocks: [], content: '', services: [], links: [], updatedAt: '', at: 0, error: '', url: '', debug: '' };
  let running = null;

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  function cleanBlock(b) {
    if (!b || typeof b !== 'object' || !str(b.text).trim()) return null;
    return {
      text: str(b.text), size: b.size in SIZES ? b.size : 'm', color: b.color in COLORS ? b.color : 'default',
      bold: b.bold === true, align: b.align === 'center' ? 'center' : 'left',
    };
  }
  function safeLink(item) {
    if (!item || typeof item !== 'object') return null;
    const address = str(item.url || item.href || item.address).trim();
    if (!address) return null;
    let u;
    try { u = new URL(address); } catch (_) { return null; }
    // Only web addresses open: a javascript: or file: link must never reach a click.
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
    return { url: u.href, title: str(item.title), label: str(item.label) };
  }

  function baseAddress() {
    let base = '';
    try { const s = root.K4Backend && typeof root.K4Backend.state === 'function' ? root.K4Backend.state() : null; base = str(s && s.baseUrl); } catch (_) {}
    return (base || DEFAULT_BASE).replace(/\/+$/, '');
  }
  function fire() { try { root.dispatchEvent(new root.CustomEvent(EVENT, { detail: snapshot() })); } catch (_) {} }
  function snapshot() {
    return Object.assign(JSON.parse(JSON.stringify(state)), { source: state.status === 'ok' ? 'live' : 'none' });
  }

  async function request(url) {
    const bridge = root.uiwin && root.uiwin.http && typeof root.uiwin.http.fetch === 'function';
    state.debug = 'bridge=' + bridge;
    if (bridge) {
      let reply = null, relayError = '';
      try { reply = await root.uiwin.http.fetch({ url, method: 'GET', headers: { Accept: 'application/json' }, timeoutMs: TIMEOUT_MS }); } catch (e) { relayError = e && e.message ? e.message : str(e); }
      if (!reply || !reply.ok) {
        const err = (reply && reply.error) || relayError;
        throw new Error((reply && reply.status ? 'HTTP ' + reply.status : 'HTTP 无响应') + (err ? '：' + err : ''));
      }
      return typeof reply.body === 'string' ? JSON.parse(reply.body) : reply.body;
    }
    const ctl = new root.AbortController();
    const timer = root.setTimeout(() => ctl.abort(), TIMEOUT_MS);
    try {
      const r = await root.fetch(url, { headers: { Accept: 'application/json' }, cache: 'no-store', signal: ctl.signal });
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return await r.json();
    } finally { root.clearTimeout(timer); }
  }

  function fetchNow() {
    if (running) return running;
    state.status = 'loading';
    state.url = baseAddress() + ENDPOINT;
    fire();
    running = (async () => {
      try {
        const data = (await request(state.url)) || {};
        let blocks = Array.isArray(data.blocks) && data.blocks.length ? data.blocks.map(cleanBlock).filter(Boolean) : [];
        if (!(Array.isArray(data.blocks) && data.blocks.length) && str(data.content).trim()) blocks = [{ text: str(data.content), size: 'm', color: 'default', bold: false, align: 'left' }];
        state.blocks = blocks;
        state.content = blocks.map((b) => b.text).join('\n');
        state.services = (Array.isArray(data.services) ? data.services : []).map((s) => ({ id: str(s && s.id), status: str(s && s.status) })).filter((s) => s.id in SERVICES && s.status in STATES);
        state.links = (Array.isArray(data.links) ? data.links : []).map(safeLink).filter(Boolean);
        state.updatedAt = str(data.updatedAt);
        state.status = 'ok';
        state.error = '';
        try { root.localStorage.removeItem(RETIRED_KEY); } catch (_) {}
      } catch (e) {
        // An old announcement is never shown in place of a failed fetch.
        state.status = 'fail';
        state.error = (e && e.message ? e.message : str(e)).slice(0, 200);
        state.blocks = []; state.content = ''; state.services = []; state.links = [];
      }
      state.at = Date.now();
      running = null;
      fire();
      return snapshot();
    })();
    return running;
  }

  function refreshIfStale(maxAge) {
    const age = Number.isFinite(maxAge) ? maxAge : 60000;
    if (running) return running;
    if (state.status !== 'ok' || Date.now() - state.at > age) return fetchNow();
    return Promise.resolve(snapshot());
  }

  const doc = () => root.document;
  function node(tag, cls, text) { const n = doc().createElement(tag); if (cls) n.className = cls; if (text !== undefined) n.textContent = text; return n; }

  function renderBlocks(container, blocks, inCard) {
    if (!container) return container;
    for (const raw of blocks || []) {
      const b = cleanBlock(raw);
      if (!b) continue;
      const p = node('p', 'k4-ann-block', b.text);
      const size = inCard && b.size === 'xl' ? 20 : SIZES[b.size];
      p.style.cssText = 'margin:0 0 6px;white-space:pre-wrap;overflow-wrap:anywhere;line-height:1.6;font-size:' + size + 'px;color:' + COLORS[b.color] + ';font-weight:' + (b.bold ? 700 : 'inherit') + ';text-align:' + b.align;
      container.appendChild(p);
    }
    return container;
  }
  const hhmm = (ms) => { const d = new Date(ms); return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0'); };

  // `heading: false` where the panel stands under a title of its host's (the settings card's
  // 「公告与状态」): the connection state alone heads it.
  function panelNode(options) {
    const s = state;
    const box = node('section', 'k4-ann-panel');
    const head = node('div', 'k4-ann-head');
    if (!(options && options.heading === false)) head.appendChild(node('span', 'k4-ann-title', '平台公告'));
    const pill = node('span', 'k4-ann-pill ' + (s.status === 'ok' ? 'ok' : s.status === 'fail' ? 'fail' : 'loading'));
    pill.appendChild(node('i', 'k4-ann-dot'));
    pill.appendChild(doc().createTextNode(s.status === 'ok' ? '已连上服务器 · ' + hhmm(s.at) : s.status === 'fail' ? '连不上服务器 · ' + hhmm(s.at) + ' 试过' : '正在连接服务器…'));
    if (s.status === 'fail') pill.title = '原因：' + (s.error || '未知') + '\n地址：' + s.url + '\n再次打开这一页会自动重试。';
    head.appendChild(pill);
    box.appendChild(head);
    const body = node('div', 'k4-ann-box');
    if (s.status === 'ok' && s.blocks.length) renderBlocks(body, s.blocks);
    else body.appendChild(node('p', 'k4-ann-empty', s.status === 'ok' ? '平台现在没有公告。' : s.status === 'fail'
      ? '没拉到公告：现在连不上 K4 服务器。账号、积分、平台算力暂时用不了；本机生成、修图、抠像、调色不受影响。' : '正在读取平台公告…'));
    box.appendChild(body);
    const chips = node('div', 'k4-ann-services');
    for (const svc of s.services) {
      const [text, tone] = STATES[svc.status];
      const chip = node('span', 'k4-ann-chip ' + tone);
      chip.appendChild(node('i', 'k4-ann-dot'));
      chip.appendChild(doc().createTextNode(SERVICES[svc.id] + ' · ' + text));
      chips.appendChild(chip);
    }
    chips.hidden = !s.services.length;
    box.appendChild(chips);
    const links = node('div', 'k4-ann-links');
    for (const l of s.links) {
      const a = node('a', 'k4-ann-link', l.title || l.label || l.url);
      a.href = l.url;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      // Inside the program a web address opens in the system browser, not in a web view.
      a.addEventListener('click', (e) => {
        if (!root.uiwin || typeof root.uiwin.openExternalUrl !== 'function') return;
        e.preventDefault();
        root.uiwin.openExternalUrl(l.url);
      });
      links.appendChild(a);
    }
    box.appendChild(links);
    return box;
  }

  root.K4Announce = Object.freeze({
    fetch: fetchNow,
    refreshIfStale,
    state: snapshot,
    cached: () => null,
    renderBlocks: (container, blocks) => renderBlocks(container, blocks, false),
    panelNode,
    panelHtml: () => panelNode().innerHTML,
    cardBodyNode: (snap) => renderBlocks(node('div', 'k4-ann-card'), (snap || state).blocks, true),
    endpoint: ENDPOINT, event: EVENT, key: RETIRED_KEY,
  });
})(window);
