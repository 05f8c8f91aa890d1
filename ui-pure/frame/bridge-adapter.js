/* uiwin — the main page's one way to the back end. Every method wraps one named command,
 * one event subscription or one window operation of the shell's page API; the object also
 * owns the page-side state that must live in exactly one place: the serialised
 * click-through requests with their recovery poll, the queue of blocking (L4) windows and
 * the sequence number that binds a viewer image to its caption. */
(function (root) {
  'use strict';

  // ── The shell's page API: the only place that knows its shape ──────────────────────
  // window.__K4__, injected at document start: invoke(command, args | bytes, {headers}) →
  // promise; listen(event, cb) → promise of an unsubscribe function, cb gets the envelope
  // {event, payload, windowLabel}; emit(event, payload); the current window with cursor,
  // outer position, scale factor, native drag and close.
  function shellApi() {
    const api = root.__K4__;
    return api && typeof api === 'object' ? api : null;
  }
  const FILE_DRAG_EVENTS = { over: 'k4://drag-over', drop: 'k4://drag-drop', leave: 'k4://drag-leave' };
  const payloadOf = (envelope) => (envelope && typeof envelope === 'object' && 'payload' in envelope ? envelope.payload : envelope);

  const api = shellApi();
  const win = api && api.window;
  // Without a window handle the page runs without a back end; inside the tutorial its host
  // has already installed a simulated bridge that must not be replaced.
  if (!win || root.__K4_TUTORIAL__) return;

  const invoke = typeof api.invoke === 'function' ? api.invoke.bind(api) : null;
  const listen = typeof api.listen === 'function' ? api.listen.bind(api) : null;
  const cursorPosition = typeof win.cursorPosition === 'function' ? win.cursorPosition.bind(win)
    : (typeof api.cursorPosition === 'function' ? api.cursorPosition.bind(api) : null);

  const NOT_CONNECTED = '还没有接入桌面外壳的主进程';
  const CALL_UNAVAILABLE = '桌面外壳的命令通道不可用';
  const CLICK_THROUGH_UNAVAILABLE = '桌面外壳的穿透接口不可用';
  const fallback = (feature) => ({ ok: false, error: feature + NOT_CONNECTED });
  const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const strOr = (v, d) => (v === undefined || v === null || v === '' ? d : String(v));
  const numOr = (v, d) => { const n = Number(v); return Number.isFinite(n) && v !== null && v !== '' ? n : d; };
  const obj = (v) => (v && typeof v === 'object' ? v : {});

  // The framed form of a command with images: the JSON head's length (4 bytes, little end
  // first), the head, then each carried part's bytes in the head's order.
  function framedBody(head, carried) {
    const text = new TextEncoder().encode(JSON.stringify(head));
    const body = new Uint8Array(4 + text.byteLength + carried.reduce((n, p) => n + p.bytes.byteLength, 0));
    new DataView(body.buffer).setUint32(0, text.byteLength, true);
    body.set(text, 4);
    let at = 4 + text.byteLength;
    for (const p of carried) { body.set(p.bytes, at); at += p.bytes.byteLength; }
    return body;
  }

  function call(feature, command, args) {
    if (!invoke) return Promise.resolve(fallback(feature));
    return args === undefined ? invoke(command) : invoke(command, args);
  }

  // The cache listing walks the whole cache folder, and at start the task bar's restore and the
  // records card ask for it a few milliseconds apart: one that asks while a listing is out shares
  // it. Not a cache: once it settles the next one asks again, and a change to the cache sent from
  // this page after it went out (a run begun, its meta or files written, a run deleted or
  // restored, the root moved) makes the next one ask again, so a caller that wrote before it
  // asked sees its write.
  let cacheListing = null;
  let cacheChanges = 0;
  function cacheList() {
    if (!invoke) return Promise.resolve({ ok: false, runs: [] });
    if (cacheListing && cacheListing.changes === cacheChanges) return cacheListing.reply;
    const mine = { changes: cacheChanges, reply: null };
    mine.reply = Promise.resolve(invoke('cache_list')).finally(() => { if (cacheListing === mine) cacheListing = null; });
    cacheListing = mine;
    return mine.reply;
  }
  const changesCache = (fn) => function (...args) { cacheChanges += 1; return fn.apply(this, args); };

  // A Blob as a fetch body crashes the web view's process, so every body reaches the shell
  // as a fresh ArrayBuffer of exactly the caller's bytes.
  async function rawBody(bytes) {
    if (bytes === undefined || bytes === null) return new ArrayBuffer(0);
    if (typeof root.Blob === 'function' && bytes instanceof root.Blob) return bytes.arrayBuffer();
    if (isBuffer(bytes)) return bytes.slice(0);
    if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength).slice().buffer;
    if (Array.isArray(bytes)) return Uint8Array.from(bytes).buffer;
    throw new Error('原始数据必须是字节');
  }
  async function callRaw(feature, command, bytes, headers) {
    if (!invoke) return fallback(feature);
    const ascii = {};
    for (const [k, v] of Object.entries(headers || {})) ascii[k] = String(v);
    return invoke(command, await rawBody(bytes), { headers: ascii });
  }
  const byteLength = (b) => (b && typeof b.byteLength === 'number' ? b.byteLength : (b && typeof b.size === 'number' ? b.size : (Array.isArray(b) ? b.length : 0)));
  // Tag checks rather than instanceof: buffers may come from another realm (the shell's
  // own script world).
  const isBuffer = (v) => Object.prototype.toString.call(v) === '[object ArrayBuffer]';
  function asBytes(reply) {
    if (isBuffer(reply)) return new Uint8Array(reply);
    if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
    if (Array.isArray(reply)) return Uint8Array.from(reply);
    return new Uint8Array(0);
  }

  // Subscriptions: `subscribe` resolves to the unsubscribe function; `subscribeNow` returns
  // one at once that also works before the subscription is in place.
  function subscribe(event, handler) {
    if (!listen) return Promise.resolve(() => {});
    return Promise.resolve(listen(event, (envelope) => handler(payloadOf(envelope))));
  }
  function subscribeNow(event, handler) {
    let off = null, cancelled = false;
    subscribe(event, handler).then((u) => { if (cancelled) { try { u(); } catch (_) {} } else off = u; }, () => {});
    return () => { cancelled = true; if (off) { try { off(); } catch (_) {} off = null; } };
  }
  const noop = () => {};

  function debugLog(message) {
    if (!invoke) return;
    try { Promise.resolve(invoke('debug_log', { message })).catch(noop); } catch (_) {}
  }

  // ── Click-through ────────────────────────────────────────────────────────────────
  let lastConfirmed = null;   // true, false or null (the shell may have changed it)
  let queueTail = Promise.resolve();
  let busy = false;
  let latestRequest = null;
  let recoveryTimer = null;
  let recoveryBusy = false;
  let browserOpen = false;
  let setupOpen = false;
  let traceCounter = 0;
  let httpAutoCounter = 0;
  let viewerSeq = 0;

  function trace(kind, detail) { debugLog('[穿透#' + (++traceCounter) + '] ' + kind + ' ' + detail); }

  function raiseStep() {
    if (browserOpen || setupOpen || !invoke) return;
    try { Promise.resolve(invoke('raise_top')).catch(noop); } catch (_) {}
  }

  function setIgnoreMouse(ignore) {
    if (setupOpen) return Promise.resolve({ ok: true, ignored: false, supported: true });
    const wanted = browserOpen ? false : !!ignore;
    if (!invoke) return Promise.resolve({ ok: false, ignored: false, supported: false, error: CLICK_THROUGH_UNAVAILABLE });
    const body = async () => {
      const target = setupOpen || browserOpen ? false : wanted;
      let reply;
      try {
        reply = await invoke('ignore_set', { value: target });
      } catch (e) {
        // The last confirmed value stays, so the next pointer movement retries.
        return { ok: false, ignored: lastConfirmed === true, supported: true, error: errText(e) };
      }
      const applied = reply && typeof reply.ignored === 'boolean' ? reply.ignored : target;
      trace('NATIVE', 'want ' + target + ' -> ' + applied + (reply && reply.changed === false ? ' (外壳已是该状态)' : ''));
      lastConfirmed = applied;
      if (applied) startRecovery(); else stopRecovery();
      raiseStep();
      if (reply && reply.ok === false) return { ok: false, ignored: applied, supported: true, error: reply.error || '原生切换失败' };
      return { ok: true, ignored: applied, supported: true };
    };
    let request;
    if (!busy) { busy = true; request = body(); } else request = queueTail.then(body, body);
    queueTail = request.catch(noop);
    latestRequest = request;
    request.then(() => { if (latestRequest === request) busy = false; }, () => { if (latestRequest === request) busy = false; });
    return request;
  }

  function resetLedger() { lastConfirmed = null; }

  function zoom() { const z = Number(root.__k4Zoom); return z > 0 ? z : 1; }
  const pointOf = (p) => (Array.isArray(p) ? { x: Number(p[0]) || 0, y: Number(p[1]) || 0 } : { x: Number(p && p.x) || 0, y: Number(p && p.y) || 0 });

  // The window's outer position for the recovery poll. The poll runs every 30 ms for as long
  // as the window lets input through, which is most of the time while the user works in
  // Photoshop; asking the shell for a position that only a move changes tripled its round
  // trips on the page's thread. It is read once and then kept by the shell's move events
  // ("k4://window-moved" carries the new outer position); without events it is asked each pass.
  const outer = { at: null, moves: 0, sub: null };
  function watchMoves() {
    if (!outer.sub) {
      outer.sub = subscribe('k4://window-moved', (p) => {
        if (!p || typeof p !== 'object' || !Number.isFinite(Number(p.x)) || !Number.isFinite(Number(p.y))) return;
        outer.moves += 1;
        outer.at = pointOf(p);
      });
      outer.sub.catch(() => { outer.sub = null; });
    }
    return outer.sub;
  }
  async function outerPosition() {
    if (outer.at) return outer.at;
    if (!listen) return pointOf(await win.outerPosition());
    await watchMoves();
    const moves = outer.moves;
    const read = pointOf(await win.outerPosition());
    // A move reported while the read was on its way is newer than the read.
    if (outer.moves === moves) outer.at = read;
    return outer.at || read;
  }

  async function recoveryPass() {
    if (lastConfirmed === false || recoveryBusy || !cursorPosition || typeof win.outerPosition !== 'function') return;
    recoveryBusy = true;
    try {
      // The shell's scale factor only stands in where the view reports no pixel ratio.
      const dpr = Number(root.devicePixelRatio);
      const [cursor, o, factor] = await Promise.all([
        cursorPosition(), outerPosition(), dpr > 0 || typeof win.scaleFactor !== 'function' ? 1 : win.scaleFactor(),
      ]);
      const ratio = dpr > 0 ? dpr : (Number(factor) || 1) * zoom();
      const c = pointOf(cursor);
      const x = (c.x - o.x) / ratio, y = (c.y - o.y) / ratio;
      if (typeof root.__uiHitTest === 'function' && root.__uiHitTest(x, y)) {
        const r = await setIgnoreMouse(false);
        // A click-through window received no pointer events: hand the page a move so its
        // normal pointer logic takes over where the cursor already is.
        if (r && r.ok && lastConfirmed === false) {
          root.document.dispatchEvent(new root.MouseEvent('mousemove', { bubbles: true, clientX: x, clientY: y }));
        }
      }
    } catch (_) { /* the poll keeps running */ } finally { recoveryBusy = false; }
  }
  function startRecovery() { if (!recoveryTimer) recoveryTimer = root.setInterval(recoveryPass, 30); }
  function stopRecovery() { if (recoveryTimer) { root.clearInterval(recoveryTimer); recoveryTimer = null; } }

  // ── Blocking windows (L4) ───────────────────────────────────────────────────────────
  const l4 = { current: '', actionId: '', pending: [], chain: Promise.resolve(), closing: '', listeners: new Set(), closedIds: new Set(), sub: null };
  function l4Chain(step) {
    const p = l4.chain.then(step, step);
    l4.chain = p.catch(noop);
    return p;
  }
  function l4ReportClosed(id) {
    if (!id || l4.closedIds.has(id)) return;
    l4.closedIds.add(id);
    for (const cb of [...l4.listeners]) { try { cb(id); } catch (_) {} }
  }
  function l4OnClosed(payload) {
    const id = str(payload && payload.id);
    if (!id) return;
    if (l4.closing) {
      if (id !== l4.closing) return;
      l4.closing = '';
    } else {
      if (id !== l4.current) return;
      l4.current = '';
    }
    l4.actionId = '';
    l4ReportClosed(id);
    l4Promote();
  }
  function l4Subscription() {
    if (!l4.sub) {
      l4.sub = subscribe('l4:closed', l4OnClosed);
      l4.sub.catch(() => { l4.sub = null; });
    }
    return l4.sub;
  }
  // Opens the window for the entry now current. A window that could not be opened at all
  // counts as closed, so the queue never waits forever for a window that does not exist.
  function l4OpenCurrent(id, payload) {
    return l4Chain(async () => {
      await l4Subscription().catch(noop);
      let reply;
      try {
        reply = await invoke('l4_open', { payload });
      } catch (e) {
        l4OpenFailed(id);
        throw e;
      }
      if (reply && reply.ok === false) l4OpenFailed(id);
      return reply;
    });
  }
  function l4OpenFailed(id) {
    if (l4.current !== id) return;
    l4.current = '';
    l4.actionId = '';
    l4ReportClosed(id);
    l4Promote();
  }
  function l4Promote() {
    if (l4.current || l4.closing || !l4.pending.length) return Promise.resolve({ ok: true, queued: false });
    const next = l4.pending.shift();
    l4.current = next.id;
    l4.actionId = '';
    l4.closedIds.delete(next.id);
    return l4OpenCurrent(next.id, next.payload);
  }
  function openBlocking(payload) {
    if (!invoke) return Promise.resolve(fallback('L4 冻结窗口'));
    const p = obj(payload);
    const id = str(p.id);
    if (!id) return Promise.resolve({ ok: false, error: 'L4 缺少唯一编号' });
    const pending = l4.pending.find((e) => e.id === id);
    if (p.backgroundOnly) {
      if (id === l4.current) return l4Chain(() => invoke('l4_open', { payload: p }));
      if (pending) {
        // Only the picture moves into the queued payload: the backgroundOnly mark must never
        // reach the later real opening, which would then show nothing but a background.
        pending.payload = Object.assign({}, pending.payload, { background: p.background });
        return Promise.resolve({ ok: true, ignored: false });
      }
      return Promise.resolve({ ok: true, ignored: true });
    }
    if (id === l4.current) return l4Chain(() => invoke('l4_open', { payload: p }));
    if (pending) { pending.payload = Object.assign({}, p); return Promise.resolve({ ok: true, queued: true }); }
    l4.closedIds.delete(id);
    l4.pending.push({ id, payload: Object.assign({}, p) });
    return l4Promote();
  }
  function closeBlocking(id) {
    if (!invoke) return Promise.resolve({ ok: false, error: 'L4 冻结窗口' });
    const want = str(id);
    if (want && want !== l4.current) {
      const at = l4.pending.findIndex((e) => e.id === want);
      if (at >= 0) { l4.pending.splice(at, 1); l4ReportClosed(want); }
      return Promise.resolve({ ok: true, removed: at >= 0 });
    }
    if (!l4.current) return Promise.resolve({ ok: true, closed: false });
    const closingId = l4.current;
    if (l4.pending.length) {
      // The same native window shows the next error.
      l4ReportClosed(closingId);
      const next = l4.pending.shift();
      l4.current = next.id;
      l4.actionId = '';
      l4.closedIds.delete(next.id);
      return l4OpenCurrent(next.id, next.payload);
    }
    l4.current = '';
    l4.closing = closingId;
    const restore = () => { if (l4.closing === closingId) { l4.closing = ''; l4.current = closingId; } };
    return l4Chain(async () => {
      let reply;
      try { reply = await invoke('l4_close', { id: closingId }); } catch (e) { restore(); throw e; }
      if (reply && reply.ok === false) restore();
      return reply;
    });
  }
  function onBlockingClosed(cb) {
    if (typeof cb !== 'function') return noop;
    l4.listeners.add(cb);
    l4Subscription().catch(noop);
    return () => { l4.listeners.delete(cb); };
  }
  function onBlockingAction(cb) {
    if (typeof cb !== 'function') return;
    subscribe('l4:action', (payload) => {
      const id = str(payload && payload.id);
      // An action belongs to the error on screen: a late or repeated click of an earlier
      // window is never taken as confirmation of the next one.
      if (!id || id !== l4.current || id === l4.actionId) return;
      l4.actionId = id;
      cb(id);
    }).catch(noop);
  }

  // ── Viewer images ──────────────────────────────────────────────────────────────────
  async function viewerSend(command, payload) {
    if (!invoke) return fallback('大图查看');
    const p = obj(payload);
    const meta = { num: numOr(p.num, 0), total: numOr(p.total, 0), reset: !!p.reset, mime: p.mime || 'image/png' };
    meta.seq = ++viewerSeq;
    const check = (reply) => {
      if (reply && reply.ok === false) throw new Error(reply.error || '大图窗口打开失败');
      return reply;
    };
    try {
      if (byteLength(p.bytes) > 0) {
        check(await invoke('viewer_put_image', await rawBody(p.bytes), { headers: { mime: String(meta.mime), seq: String(meta.seq) } }));
      }
      return check(await invoke(command, { meta }));
    } catch (e) {
      // Callers only catch: a failure must never turn into a quiet {ok: false}.
      root.console.warn('[大图] 失败:', errText(e));
      throw e;
    }
  }

  // ── Accelerators ───────────────────────────────────────────────────────────────────
  const MODS = [['mod', 'CommandOrControl'], ['ctrl', 'Control'], ['alt', 'Alt'], ['shift', 'Shift']];
  const KEY_NAMES = {
    enter: 'Enter', space: 'Space', esc: 'Escape', escape: 'Escape', tab: 'Tab', backspace: 'Backspace', delete: 'Delete',
    insert: 'Insert', home: 'Home', end: 'End', pageup: 'PageUp', pagedown: 'PageDown', plus: 'Equal',
    up: 'ArrowUp', arrowup: 'ArrowUp', down: 'ArrowDown', arrowdown: 'ArrowDown', left: 'ArrowLeft', arrowleft: 'ArrowLeft',
    right: 'ArrowRight', arrowright: 'ArrowRight',
    '-': 'Minus', _: 'Minus', '=': 'Equal', '`': 'Backquote', '~': 'Backquote', '[': 'BracketLeft', '{': 'BracketLeft',
    ']': 'BracketRight', '}': 'BracketRight', '\\': 'Backslash', '|': 'Backslash', ';': 'Semicolon', ':': 'Semicolon',
    "'": 'Quote', '"': 'Quote', ',': 'Comma', '<': 'Comma', '.': 'Period', '>': 'Period', '/': 'Slash', '?': 'Slash',
    '!': 'Digit1', '@': 'Digit2', '#': 'Digit3', $: 'Digit4', '%': 'Digit5', '^': 'Digit6', '&': 'Digit7', '*': 'Digit8',
    '(': 'Digit9', ')': 'Digit0',
  };
  function toAccelerator(value) {
    const text = str(value);
    if (!text.trim()) return '';
    const parts = text.toLowerCase().split('+').map((s) => s.trim()).filter(Boolean);
    const mods = MODS.filter(([m]) => parts.includes(m)).map(([, name]) => name);
    let key = parts.find((p) => !MODS.some(([m]) => m === p));
    if (key === undefined && /\+\s*$/.test(text)) key = '=';
    if (key === undefined) return null;
    let name = KEY_NAMES[key];
    if (!name) {
      if (/^[0-9]$/.test(key)) name = 'Digit' + key;
      else if (/^[a-z]$/.test(key)) name = 'Key' + key.toUpperCase();
      else if (/^f([1-9]|1[0-9]|2[0-4])$/.test(key)) name = key.toUpperCase();
    }
    if (!name) return null;
    return mods.concat(name).join('+');
  }
  function setShortcut(command, value) {
    if (!invoke) return Promise.resolve(fallback('全局快捷键'));
    const accelerator = toAccelerator(value);
    if (accelerator === null) return Promise.resolve({ ok: false, error: '快捷键格式无效' });
    return invoke(command, { accelerator });
  }

  // ── Free-mode geometry: the shell reports logical pixels, the page works in zoomed ones ─
  function unzoom(reply) {
    const z = zoom();
    if (z === 1 || !reply || typeof reply !== 'object' || !reply.workArea) return reply;
    const out = Object.assign({}, reply);
    out.workArea = Object.assign({}, reply.workArea, {
      width: Math.round(Number(reply.workArea.width) / z), height: Math.round(Number(reply.workArea.height) / z),
    });
    if (Array.isArray(reply.monitors)) {
      out.monitors = reply.monitors.map((m) => Object.assign({}, m, {
        x: Math.round(Number(m.x) / z), y: Math.round(Number(m.y) / z),
        width: Math.round(Number(m.width) / z), height: Math.round(Number(m.height) / z),
      }));
    }
    for (const k of ['fromOrigin', 'toOrigin']) {
      if (reply[k] && typeof reply[k] === 'object') out[k] = Object.assign({}, reply[k], { x: Number(reply[k].x) / z, y: Number(reply[k].y) / z });
    }
    return out;
  }

  // ── Colour matching: pixels travel as one raw body, the parameters as one header ─────
  async function matchProcess(src, ref, opts) {
    const o = obj(opts);
    if (!src || !ref || Number(ref.width) !== Number(src.width) || Number(ref.height) !== Number(src.height)) {
      throw new Error('两张图尺寸不一样');
    }
    const w = Number(src.width), h = Number(src.height), n = w * h * 4;
    const body = new Uint8Array(n * 2);
    body.set(new Uint8Array(src.data.buffer, src.data.byteOffset, n), 0);
    body.set(new Uint8Array(ref.data.buffer, ref.data.byteOffset, n), n);
    const meta = {
      w, h, align: o.align !== false, alignMode: o.alignMode || 'mesh', color: o.color !== false,
      method: o.method || 'hybrid', aspectOff: numOr(o.aspectOff, 0), wantBase: o.wantBase !== false,
    };
    const bytes = asBytes(await invoke('color_match', body.buffer, { headers: { meta: JSON.stringify(meta) } }));
    const incomplete = () => new Error('本机校色回来的数据不完整');
    if (bytes.byteLength < 4) throw incomplete();
    const len = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, true);
    if (bytes.byteLength < 4 + len + n) throw incomplete();
    let info;
    try { info = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + len))); } catch (_) { throw incomplete(); }
    const image = (at) => ({ data: new Uint8ClampedArray(bytes.buffer.slice(bytes.byteOffset + at, bytes.byteOffset + at + n)), width: w, height: h });
    const baseAt = 4 + len + n;
    return {
      img: image(4 + len),
      base: info && info.hasBase && bytes.byteLength >= baseAt + n ? image(baseAt) : null,
      notes: (info && info.notes) || [],
      ms: info && info.ms,
    };
  }

  // A file the program keeps by id (a colour job's result), standing in an action's parameters
  // where its bytes would: the program writes the file there itself. `bytes()` gives them for
  // the time the program has let it go.
  class KeptFile {
    constructor(id, bytes) { this.id = id; this.bytes = bytes; Object.freeze(this); }
  }
  function keptFile(id, bytes) {
    if (!str(id) || typeof bytes !== 'function') throw new Error('需要程序里的文件编号和取字节的办法');
    return new KeptFile(str(id), bytes);
  }
  // An action whose parameters hold image bytes (typed arrays, where the plug-in wants Base64
  // text) goes as one raw body: the JSON with a placeholder at each image's place, then the
  // bytes. The shell writes the plug-in's text there; the page never builds tens of megabytes
  // of Base64 nor sends them as JSON text.
  function withoutBytes(value, pointer, parts) {
    if (value instanceof KeptFile) {
      parts.push({ pointer, kept: value });
      return null;
    }
    if (ArrayBuffer.isView(value)) {
      parts.push({ pointer, bytes: new Uint8Array(value.buffer, value.byteOffset, value.byteLength) });
      return null;
    }
    if (Array.isArray(value)) return value.map((v, i) => withoutBytes(v, pointer + '/' + i, parts));
    if (value && typeof value === 'object' && Object.prototype.toString.call(value) === '[object Object]' && typeof value.toJSON !== 'function') {
      const out = {};
      for (const [k, v] of Object.entries(value)) out[k] = withoutBytes(v, pointer + '/' + k.replace(/~/g, '~0').replace(/\//g, '~1'), parts);
      return out;
    }
    return value;
  }
  function enqueueLink(action, params) {
    const parts = [];
    const plain = withoutBytes(params, '/params', parts);
    if (!parts.length) return call('UXP 链路', 'link_enqueue', { payload: { action, params } });
    if (!invoke) return Promise.resolve(fallback('UXP 链路'));
    const send = (list) => {
      const wire = (p) => (p.kept ? { pointer: p.pointer, capture: p.kept.id } : { pointer: p.pointer, bytes: p.bytes.byteLength });
      const body = framedBody({ payload: { action, params: plain }, binary: list.map(wire) }, list.filter((p) => !p.kept));
      return invoke('link_enqueue', body.buffer, { headers: {} });
    };
    if (!parts.some((p) => p.kept)) return send(parts);
    // Nothing was queued when the program no longer keeps a file: the action goes once more,
    // every image as bytes.
    return send(parts).catch(async (e) => {
      if (!isCaptureGone(e)) throw e;
      const again = [];
      for (const p of parts) again.push(p.kept ? { pointer: p.pointer, bytes: asBytes(await p.kept.bytes()) } : p);
      return send(again);
    });
  }
  // The program's files of a colour job, read as bytes and let go by their ids as captures are.
  function readKept(id) {
    if (!invoke) return Promise.reject(new Error(CALL_UNAVAILABLE));
    return Promise.resolve().then(() => invoke('link_status', { capture: str(id) })).then((reply) => {
      const bytes = asBytes(reply);
      if (!bytes.byteLength) throw new Error(CAPTURE_GONE);
      return bytes;
    });
  }

  // A capture made by the program from the plug-in's pixels carries each image once over the
  // hop ("imageOnce"): the input as "imageBase64", the source only where the turn made it
  // another. The page's readers know the older form's three names; they get them here as
  // references to the same texts, not copies.
  function captureNames(p) {
    const d = p && typeof p === 'object' && p.data && typeof p.data === 'object' ? p.data : null;
    if (!d || d.imageOnce !== true || typeof d.imageBase64 !== 'string') return p;
    delete d.imageOnce;
    d.inputImageBase64 = d.imageBase64;
    if (typeof d.sourceImageBase64 !== 'string' || !d.sourceImageBase64) d.sourceImageBase64 = d.imageBase64;
    return p;
  }

  // A relayed request whose text body holds a mark for each image ({placeholder, text}): the
  // images go as bytes after the request's JSON, and the relay writes their Base64 where each
  // mark stands. Text that is no Base64 is written in here instead, as it would have been sent.
  function base64Bytes(text) {
    const t = str(text);
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(t);
    const bin = root.atob(t.replace(/\s+/g, ''));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  // A capture the program still keeps goes by its id: the relay writes the file it holds, and
  // the page sends none of its bytes. Where the program has let it go meanwhile, the request
  // goes once more with the bytes.
  function fetchWithImages(args, images) {
    const parts = [];
    let body = args.body;
    for (const img of images) {
      const id = keptCaptureId(img.text);
      if (id) { parts.push({ placeholder: str(img.placeholder), capture: id, text: img.text }); continue; }
      let bytes = captureBytes(img.text);
      if (!bytes) { try { bytes = base64Bytes(img.text); } catch (_) { bytes = null; } }
      if (bytes) parts.push({ placeholder: str(img.placeholder), bytes });
      else body = body.replace(str(img.placeholder), () => str(img.text));
    }
    const framedArgs = Object.assign({}, args, { body });
    if (!parts.some((p) => p.capture)) return sendFramed(framedArgs, parts);
    return sendFramed(framedArgs, parts).catch((e) => {
      if (!isCaptureGone(e)) throw e;
      const again = parts.map((p) => {
        if (!p.capture) return p;
        forgetCaptureId(p.text);
        return { placeholder: p.placeholder, bytes: captureBytes(p.text) || base64Bytes(p.text) };
      });
      return sendFramed(framedArgs, again);
    });
  }
  // {args, binary: [{placeholder, bytes: N | capture: id} | {body: true, bytes: N}]} and then
  // the parts' bytes.
  function sendFramed(args, parts) {
    const wire = (p) => (p.body ? { body: true, bytes: p.bytes.byteLength } : p.capture ? { placeholder: p.placeholder, capture: p.capture } : { placeholder: p.placeholder, bytes: p.bytes.byteLength });
    const framed = framedBody({ args, binary: parts.map(wire) }, parts.filter((p) => !p.capture));
    return invoke('http_fetch', framed.buffer, { headers: {} });
  }

  // A capture whose files the program keeps ("imageRef"): the record names them by id and size,
  // and the page takes each one as bytes, once, instead of reading megabytes of text in the
  // event. The page's readers get the older form's names from the bytes; results keep their
  // order, so a small result never overtakes the capture before it.
  const CAPTURE_TAKE_FAILED = 'CAPTURE_TAKE_FAILED';
  function refCapture(p) {
    const d = p && typeof p === 'object' && p.data && typeof p.data === 'object' ? p.data : null;
    return d && d.imageRef === true && typeof d.imageId === 'string' && d.imageId ? d : null;
  }
  function bytesBase64(bytes) {
    const Reader = root.FileReader, BlobType = root.Blob;
    if (typeof Reader === 'function' && typeof BlobType === 'function') {
      return new Promise((resolve, reject) => {
        const reader = new Reader();
        reader.onload = () => { const t = String(reader.result || ''); resolve(t.slice(t.indexOf(',') + 1)); };
        reader.onerror = () => reject(reader.error || new Error('图片转文字失败'));
        reader.readAsDataURL(new BlobType([bytes], { type: 'application/octet-stream' }));
      });
    }
    let bin = '';
    for (let i = 0; i < bytes.length; i += 32768) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return Promise.resolve(root.btoa(bin));
  }
  async function takeCapture(p) {
    const d = refCapture(p);
    const take = async (id, size) => {
      const bytes = asBytes(await invoke('link_status', { capture: id }));
      if (!bytes.byteLength || (Number.isSafeInteger(size) && size !== bytes.byteLength)) throw new Error('抓图字节数不对');
      const text = await bytesBase64(bytes);
      keepCaptureBytes(text, bytes, id);
      return text;
    };
    // The card's thumbnail of the capture, where the program made one, goes with the source's
    // bytes; the program's copy is let go once it is read. Without it the store makes its own.
    const thumbOf = async (id, size) => {
      if (!id) return null;
      try {
        const bytes = asBytes(await invoke('link_status', { capture: id }));
        return bytes.byteLength && (!Number.isSafeInteger(size) || size === bytes.byteLength) ? bytes : null;
      } catch (_) { return null; } finally { releaseCaptureIds([str(id)]); }
    };
    try {
      const [input, source, thumb] = await Promise.all([take(d.imageId, d.imageBytes), d.sourceImageId ? take(d.sourceImageId, d.sourceImageBytes) : null, thumbOf(d.thumbId, d.thumbBytes)]);
      const sized = Number.isSafeInteger(d.width) && d.width > 0 && Number.isSafeInteger(d.height) && d.height > 0;
      const shown = capturedBytes.get(source || input);
      if (thumb && sized && shown) shown.thumb = { thumb, width: d.width, height: d.height };
      for (const k of ['imageRef', 'imageId', 'imageBytes', 'sourceImageId', 'sourceImageBytes', 'thumbId', 'thumbBytes']) delete d[k];
      d.imageOnce = true;
      d.imageBase64 = input;
      if (source) d.sourceImageBase64 = source;
      return p;
    } catch (e) {
      const out = { success: false, error: { code: CAPTURE_TAKE_FAILED, message: '没能从程序取回抓图：' + str(e && e.message ? e.message : e) } };
      for (const k of ['requestId', 'action', 'startedAt', 'finishedAt']) if (k in p) out[k] = p[k];
      return out;
    }
  }
  // The bytes of the last captures taken, by their text: the image store, the colour step and
  // the relay then use the bytes the page already holds instead of decoding the text again.
  // The text itself is the key, so a text changed on the way (slimmed, padded) finds nothing.
  // Each also names the file the program keeps for it (`id`) while the program keeps it: the
  // relay and the colour step then send that id instead of the bytes. The program's file is let
  // go when its run has ended (`keepOnlyCaptures`), when the page lets the bytes go, and at an
  // account switch; a request that finds it gone goes again with the bytes.
  const CAPTURE_BYTES_KEPT = 16;
  const CAPTURE_GONE = '抓图已不在程序里';
  const capturedBytes = new Map();
  const capturedByBytes = new WeakMap();
  function releaseCaptureIds(ids) {
    const list = ids.filter(Boolean);
    if (list.length && invoke) Promise.resolve().then(() => invoke('link_status', { release: list })).catch(() => {});
  }
  function keepCaptureBytes(text, bytes, id) {
    const old = capturedBytes.get(text);
    capturedBytes.delete(text);
    const entry = { bytes, id: str(id) || null, adopted: false };
    // An entry let go here may still be found by its bytes: it names no file from now on.
    const letGo = (e) => { if (e.id && e.id !== entry.id) releaseCaptureIds([e.id]); e.id = null; };
    if (old) letGo(old);
    capturedBytes.set(text, entry);
    capturedByBytes.set(bytes, entry);
    while (capturedBytes.size > CAPTURE_BYTES_KEPT) {
      const oldest = capturedBytes.keys().next().value;
      letGo(capturedBytes.get(oldest));
      capturedBytes.delete(oldest);
    }
  }
  const keptEntry = (text) => (typeof text === 'string' && text ? capturedBytes.get(text) || null : null);
  function captureBytes(text) {
    const e = keptEntry(text);
    return e ? e.bytes : null;
  }
  // The capture's size and JPEG thumbnail as the program made them ({thumb, width, height}),
  // for the image store; null where it made none.
  function captureThumb(text) {
    const e = keptEntry(text);
    return e && e.thumb ? e.thumb : null;
  }
  function keptCaptureId(text) {
    const e = keptEntry(text);
    return e && e.id ? e.id : null;
  }
  function forgetCaptureId(text) {
    const e = keptEntry(text);
    if (e) e.id = null;
  }
  const isCaptureGone = (e) => errText(e).includes(CAPTURE_GONE);
  // The program's files of the captures no run needs any more: `live` are the capture texts of
  // the runs still going. A capture no run has held yet (just taken, its run not yet made) is
  // left alone; the page's own bound lets it go at the latest.
  function keepOnlyCaptures(live) {
    const keep = new Set(Array.isArray(live) ? live.filter((t) => typeof t === 'string' && t) : []);
    const gone = [];
    for (const [text, e] of capturedBytes) {
      if (!e.id) continue;
      if (keep.has(text)) { e.adopted = true; continue; }
      if (e.adopted) { gone.push(e.id); e.id = null; }
    }
    releaseCaptureIds(gone);
  }
  function releaseAllCaptures() {
    const gone = [];
    for (const e of capturedBytes.values()) if (e.id) { gone.push(e.id); e.id = null; }
    releaseCaptureIds(gone);
  }
  let resultsWaiting = 0;
  let resultsInOrder = Promise.resolve();
  function onLinkResult(p, cb) {
    if (!resultsWaiting && !refCapture(p)) { cb(captureNames(p)); return; }
    resultsWaiting++;
    const ready = refCapture(p) ? takeCapture(p) : Promise.resolve(p);
    resultsInOrder = resultsInOrder.then(() => ready).then((q) => {
      try { cb(captureNames(q)); } catch (e) { console.error('[link] 结果处理失败', e); }
    }).finally(() => { resultsWaiting--; });
  }

  // The image-file form: the service's answer and the reference go as the PNG files the page
  // already holds, and the corrected image (with the answer as turned back and the base) comes
  // back as PNG files to place; no pixels are decoded or encoded in the page.
  // With neither colour nor alignment asked (`color: false, align: false`) the answer is only
  // turned back, and no reference is needed: `refPng` may be null.
  // An answer the relay kept (`resultKept`, its id) is matched there: `resultPng` is then empty,
  // and the page never holds its bytes.
  async function matchProcessFiles(resultPng, refPng, opts) {
    const o = obj(opts);
    const a = asBytes(resultPng), b = asBytes(refPng);
    const resultKept = a.byteLength ? '' : str(o.resultKept);
    const turnBackOnly = o.color === false && o.align === false;
    if ((!a.byteLength && !resultKept) || (!b.byteLength && !turnBackOnly)) throw new Error('缺少图片');
    // A capture the program still keeps is matched against there: only the answer goes.
    const kept = b.byteLength ? capturedByBytes.get(refPng) : null;
    const refId = kept && kept.id ? kept.id : null;
    const whole = () => {
      const all = new Uint8Array(a.byteLength + b.byteLength);
      all.set(a, 0);
      all.set(b, a.byteLength);
      return all.buffer;
    };
    const meta = {
      form: 'png', resultBytes: a.byteLength, antiMode: Math.max(0, Math.min(2, Math.trunc(numOr(o.antiMode, 0)))),
      wantRaw: o.wantRaw === true, aspectTolerance: numOr(o.aspectTolerance, 1.03),
      align: o.align !== false, alignMode: o.alignMode || 'mesh', color: o.color !== false,
      method: o.method || 'hybrid', wantBase: o.wantBase !== false,
    };
    // The image store's thumbnail of the result comes back with it, made from the pixels the
    // job already has, when the caller names the store's edge and quality.
    if (Number.isInteger(o.thumbEdge) && o.thumbEdge > 0) Object.assign(meta, { thumbEdge: o.thumbEdge, thumbQuality: numOr(o.thumbQuality, 0.78) });
    // The program keeps the files as well where the caller takes them by id (see below).
    if (o.keep === true) meta.keep = true;
    if (o.keep === true && o.keepAnswer === true) meta.keepAnswer = true;
    // And the result by id alone, beside its thumbnail: the page then reads its bytes later.
    if (o.keep === true && o.keepOnly === true) meta.keepOnly = true;
    if (resultKept) meta.resultCapture = resultKept;
    const send = (ref) => (ref ? invoke('color_match', a.slice().buffer, { headers: { meta: JSON.stringify(Object.assign({ refCapture: ref }, meta)) } })
      : invoke('color_match', b.byteLength ? whole() : a.slice().buffer, { headers: { meta: JSON.stringify(meta) } }));
    let reply;
    try { reply = await send(refId); } catch (e) {
      if (!refId || !isCaptureGone(e)) throw e;
      kept.id = null;
      reply = await send(null);
    }
    return filesOfReply(reply);
  }
  // The encode form: a picture the page finished itself (its own alignment, a turn back on a
  // canvas), as its RGBA bytes, comes back as the PNG file to place, with the image store's
  // thumbnail where the caller names its edge and quality: the web view's PNG encoder held a
  // 1536² picture for most of a second, and it is not on a run's road. With `keep` the program
  // keeps the file for the run's folder and the placing (`keepOnly`: and does not send it
  // back, its id alone answers), with `answerKept` (the relay's id of the service's answer) that
  // file too, as the file form's `keepAnswer` does. The reply is the file form's.
  async function matchEncodeFile(rgba, width, height, opts) {
    const o = obj(opts);
    const px = rgba && ArrayBuffer.isView(rgba) ? new Uint8Array(rgba.buffer, rgba.byteOffset, rgba.byteLength) : null;
    if (!px || !Number.isSafeInteger(width) || !Number.isSafeInteger(height) || width < 1 || height < 1 || px.byteLength !== width * height * 4) throw new Error('图片尺寸不对');
    const meta = { form: 'encode', width, height };
    if (Number.isInteger(o.thumbEdge) && o.thumbEdge > 0) Object.assign(meta, { thumbEdge: o.thumbEdge, thumbQuality: numOr(o.thumbQuality, 0.78) });
    if (o.keep === true) meta.keep = true;
    if (o.keep === true && o.keepOnly === true) meta.keepOnly = true;
    if (o.keep === true && str(o.answerKept)) Object.assign(meta, { keepAnswer: true, resultCapture: str(o.answerKept) });
    return filesOfReply(await invoke('color_match', px, { headers: { meta: JSON.stringify(meta) } }));
  }
  function filesOfReply(reply) {
    const bytes = asBytes(reply);
    const incomplete = () => new Error('本机校色回来的数据不完整');
    if (bytes.byteLength < 4) throw incomplete();
    const len = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, true);
    if (bytes.byteLength < 4 + len) throw incomplete();
    let info;
    try { info = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + len))); } catch (_) { throw incomplete(); }
    // With `keep` the program holds the files as well: the result by id beside its bytes (or
    // by id alone, asked so), the answer as turned back and the base by id only (see
    // uiwin.link.readKept).
    const keptId = (v) => (typeof v === 'string' && v ? v : '');
    const sizes = [info && info.mainBytes, info && info.rawBytes, info && info.baseBytes, info && info.thumbBytes].map((n) => Math.max(0, Math.trunc(numOr(n, 0))));
    if ((!sizes[0] && !keptId(info && info.mainId)) || bytes.byteLength !== 4 + len + sizes[0] + sizes[1] + sizes[2] + sizes[3]) throw incomplete();
    let at = 4 + len;
    const [main, raw, base, thumb] = sizes.map((n) => { const part = n ? bytes.slice(at, at + n) : null; at += n; return part; });
    return {
      main, raw, base, thumb, mainId: keptId(info.mainId), rawId: keptId(info.rawId), baseId: keptId(info.baseId), answerId: keptId(info.answerId),
      width: numOr(info.width, 0), height: numOr(info.height, 0),
      refWidth: numOr(info.refWidth, 0), refHeight: numOr(info.refHeight, 0), aspect: numOr(info.aspect, 1),
      aspectOff: info.aspectOff === true, notes: Array.isArray(info.notes) ? info.notes : [], ms: info.ms,
    };
  }

  function browserCall(action, input, after) {
    const args = input === undefined ? { action } : { action, input };
    return Promise.resolve(invoke ? invoke('browser_request', args) : Promise.reject(new Error(CALL_UNAVAILABLE))).then((reply) => {
      if (after) after(reply);
      return reply;
    });
  }
  function afterBrowserOpen(reply) {
    browserOpen = !!(reply && (reply.workspace || reply.open));
    resetLedger();
    stopRecovery();
    if (browserOpen) setIgnoreMouse(false);
  }

  function setupReset() {
    setupOpen = false;
    resetLedger();
    setIgnoreMouse(false);
  }

  // The image-service client (frame/ai-client.js), sending through this object's relay.
  const ai = root.K4AiClient.create(() => uiwin.http);

  const uiwin = {
    openExternalUrl(url) {
      if (!invoke) return Promise.resolve(false);
      return Promise.resolve().then(() => invoke('open_external_url', { url: String(url) })).then((r) => r === true, () => false);
    },
    dragStart() {
      if (setupOpen) return Promise.resolve({ ok: true });
      if (!invoke) return Promise.resolve(fallback('窗口拖拽'));
      return Promise.resolve().then(() => invoke('drag_start')).catch((e) => {
        root.console.warn('[拖拽] 启动失败:', errText(e));
        if (typeof win.startDragging === 'function') { try { return win.startDragging(); } catch (_) {} }
        return { ok: false, error: errText(e) };
      });
    },
    dragEnd() {
      const done = () => { raiseStep(); };
      if (!invoke) { done(); return Promise.resolve(); }
      return Promise.resolve().then(() => invoke('drag_end')).catch(noop).then(done);
    },
    setIgnoreMouse,
    openBlocking,
    closeBlocking,
    onBlockingClosed,
    onBlockingAction,
    close() {
      if (typeof win.close !== 'function') return Promise.resolve(fallback('关闭窗口'));
      return Promise.resolve(win.close());
    },
    restart() { if (invoke) { try { Promise.resolve(invoke('restart_app')).catch(noop); } catch (_) {} } },
    getPos() {
      if (typeof win.outerPosition !== 'function') return Promise.resolve([0, 0]);
      return Promise.resolve(win.outerPosition()).then((p) => { const q = pointOf(p); return [q.x, q.y]; });
    },

    setup: {
      request(operation, payload) {
        if (!invoke) return Promise.resolve(fallback('开始设置'));
        if (operation === 'open') setupOpen = true;
        return Promise.resolve().then(() => invoke('setup_request', { operation, payload: payload || {} })).then((reply) => {
          if (operation === 'close' || !reply || reply.ok !== true) setupReset();
          return reply;
        }, (e) => { setupReset(); throw e; });
      },
      onAction: (cb) => subscribeNow('setup:action', (p) => cb(p)),
      onClosed: (cb) => subscribeNow('setup:closed', (p) => { setupReset(); if (typeof cb === 'function') cb(p); }),
    },

    match: invoke ? { process: matchProcess, processFiles: matchProcessFiles, encodeFile: matchEncodeFile } : null,

    cache: {
      root: () => (invoke ? invoke('cache_root_path') : Promise.resolve('')),
      writeFile: changesCache(async (project, runId, name, bytes) => {
        if (!invoke) return fallback('缓存写入');
        const begin = await invoke('cache_begin_run', { project: String(project), runId: String(runId) });
        if (!begin || !begin.ok) return { ok: false, error: (begin && begin.error) || '缓存目录创建失败' };
        return callRaw('缓存写入', 'cache_write_file', bytes, { token: String(begin.token), name: String(name) });
      }),
      // A file the program keeps by id (a colour job's result) is written from there: its bytes
      // do not come back through the page. Where the program has let it go, `bytes()` gives them
      // and they go as any other write.
      writeKept: changesCache(async (project, runId, name, id, bytes) => {
        if (!invoke) return fallback('缓存写入');
        const begin = await invoke('cache_begin_run', { project: String(project), runId: String(runId) });
        if (!begin || !begin.ok) return { ok: false, error: (begin && begin.error) || '缓存目录创建失败' };
        const reply = await callRaw('缓存写入', 'cache_write_file', new Uint8Array(0), { token: String(begin.token), name: String(name), capture: str(id) });
        if (reply && reply.ok === false && str(reply.error).includes(CAPTURE_GONE) && typeof bytes === 'function') {
          return uiwin.cache.writeFile(project, runId, name, asBytes(await bytes()));
        }
        return reply;
      }),
      writeMeta: changesCache((project, runId, meta) => call('缓存写入', 'cache_write_meta', { project, runId, meta: meta || {} })),
      readFile(project, runId, name) {
        if (!invoke) return Promise.resolve(new Uint8Array(0));
        return Promise.resolve().then(() => invoke('cache_read_file', { project: String(project), runId: String(runId), name: String(name) }))
          .then(asBytes, () => new Uint8Array(0));
      },
      list: cacheList,
      openFolder: (project, runId) => call('打开缓存文件夹', 'cache_open_folder', { project: str(project), runId: str(runId) }),
      deleteRun: changesCache((request) => call('删除缓存任务', 'cache_delete_run', { request: request || {} })),
      deleteOutput: changesCache((request) => call('删除缓存图片', 'cache_delete_output', { request })),
      purgeTweenFiles: changesCache((request) => call('清理插帧缓存', 'cache_purge_tween_files', { request })),
      listDeleted: (namespaceId) => (invoke ? invoke('cache_list_deleted', { namespaceId: str(namespaceId) }) : Promise.resolve({ ok: false, items: [] })),
      restoreDeleted: changesCache((request) => call('恢复缓存', 'cache_restore_deleted', { request })),
      checkpointInventory: (request) => call('检查点缓存', 'cache_checkpoint_inventory', { request }),
      purgeCheckpoint: changesCache((request) => call('检查点缓存', 'cache_purge_checkpoint', { request })),
      purgeDeleted: changesCache((request) => call('彻底清理缓存', 'cache_purge_deleted', { request })),
      chooseRoot: changesCache(() => call('选择缓存目录', 'cache_choose_root')),
      usageReport: (request) => call('缓存用量', 'cache_usage_report', { request }),
    },

    captureGlass: {
      grab(opts) {
        const o = obj(opts);
        return call('抓屏毛玻璃', 'capture_glass_grab', {
          mode: strOr(o.mode, 'screen'), region: o.region, view: o.view, scale: numOr(o.scale, 6), hideMs: numOr(o.hideMs, 0), flushes: numOr(o.flushes, 0),
        });
      },
      setHidden: (on) => call('抓屏毛玻璃', 'capture_glass_set_hidden', { on: !!on }),
      rec(opts) {
        const o = obj(opts);
        return call('抓屏毛玻璃', 'capture_glass_rec', { on: !!o.on, x: numOr(o.x, 0), y: numOr(o.y, 0), view: o.view || [0, 0], reset: !!o.reset });
      },
      stats: () => call('抓屏毛玻璃', 'capture_glass_stats'),
    },

    psdVideo: {
      begin: (folder) => call('保存视频', 'psd_video_begin', { folder: str(folder) }),
      writeFile: (token, name, bytes) => callRaw('保存视频', 'psd_video_write_file', bytes, { token: String(token), name: String(name) }),
      openFolder: (token) => call('打开视频文件夹', 'psd_video_open_folder', { token: Number(token) }),
      readAudio: (path) => (invoke ? Promise.resolve(invoke('psd_video_read_audio', { path: str(path) })).then(asBytes) : Promise.resolve(fallback('读音乐文件'))),
    },

    teachFiles: {
      defaultRoot: () => call('授课文件', 'teach_default_root'),
      sendBegin: (ext) => call('授课文件', 'teach_send_begin', { ext: str(ext) }),
      sendStat: (token) => call('授课文件', 'teach_send_stat', { token: Number(token) }),
      sendRead: (token, offset, length) => (invoke
        ? Promise.resolve(invoke('teach_send_read', { token: Number(token), offset: Number(offset), length: Number(length) })).then(asBytes)
        : Promise.resolve(fallback('授课文件'))),
      sendClean: (token) => call('授课文件', 'teach_send_clean', { token: Number(token) }),
      saveBegin: (rootDir, folder) => call('授课文件', 'teach_save_begin', { root: str(rootDir), folder: str(folder) }),
      saveWrite: (token, name, offset, bytes) => callRaw('授课文件', 'teach_save_write', bytes, { token: String(token), name: String(name), offset: String(offset) }),
      saveFinish: (token, name) => call('授课文件', 'teach_save_finish', { token: Number(token), name: str(name) }),
      saveStat: (token, name) => call('授课文件', 'teach_save_stat', { token: Number(token), name: str(name) }),
      openFolder: (token) => call('授课文件', 'teach_open_folder', { token: Number(token) }),
    },

    userFolders: {
      scan: (kind) => call('用户文件夹', 'user_folder_scan', { kind: str(kind) }),
      read: (kind, name) => (invoke
        ? Promise.resolve(invoke('user_folder_read', { kind: str(kind), name: str(name) })).then(asBytes)
        : Promise.reject(new Error('这个环境读不了用户文件夹'))),
      open: (kind) => call('用户文件夹', 'user_folder_open', { kind: str(kind) }),
      copyK3Sounds: () => call('用户文件夹', 'user_folder_copy_k3_sounds'),
    },

    fileDrop: {
      on(cb) {
        if (!listen || typeof cb !== 'function') return noop;
        const ratio = () => (Number(root.devicePixelRatio) > 0 ? Number(root.devicePixelRatio) : 1);
        const forward = (type) => (p) => {
          const paths = Array.isArray(p && p.paths) ? p.paths.map(String) : [];
          const rec = { type, paths };
          if (type !== 'leave') {
            const pos = p && p.position ? pointOf(p.position) : pointOf(p);
            rec.x = pos.x / ratio();
            rec.y = pos.y / ratio();
          }
          try { cb(rec); } catch (_) { /* a drop handler's failure must not break the others */ }
        };
        const offs = [subscribeNow(FILE_DRAG_EVENTS.over, forward('over')), subscribeNow(FILE_DRAG_EVENTS.drop, forward('drop')), subscribeNow(FILE_DRAG_EVENTS.leave, forward('leave'))];
        return () => offs.forEach((off) => off());
      },
    },

    viewer: {
      open: (payload) => viewerSend('viewer_open', payload),
      update: (payload) => viewerSend('viewer_update', payload),
      close() { if (invoke) { try { Promise.resolve(invoke('viewer_close')).catch(noop); } catch (_) {} } },
      onNav(cb) { subscribe('viewer:nav', (p) => cb(Number(p))).catch(noop); },
      onClosed(cb) { subscribe('viewer:closed', () => cb()).catch(noop); },
    },

    browser: {
      workspace: (input) => browserCall('workspace', input || {}, afterBrowserOpen),
      open: (input) => browserCall('open', input || {}, afterBrowserOpen),
      navigate: (url) => browserCall('navigate', { url }),
      openWindow: (input) => browserCall('openWindow', input || {}),
      windowState: () => browserCall('windowState'),
      closeWindow: () => browserCall('closeWindow'),
      evalWindow: (script) => browserCall('evalWindow', { script }),
      showWindow: () => browserCall('showWindow'),
      hideWindow: () => browserCall('hideWindow'),
      back: () => browserCall('back'),
      forward: () => browserCall('forward'),
      reload: () => browserCall('reload'),
      close: () => browserCall('close', undefined, () => { browserOpen = false; resetLedger(); setIgnoreMouse(false); }),
      setBounds: (input) => browserCall('setBounds', input || {}),
      state: () => browserCall('state'),
      taskLock: (locked) => browserCall('taskLock', { locked }),
      importImage: (url) => browserCall('importImage', { url }),
      onState: (cb) => subscribeNow('browser:state', (p) => cb(p)),
      onImage: (cb) => subscribeNow('browser:image', (p) => cb(p)),
    },

    freeMode: {
      pulse: () => Promise.resolve(invoke('free_mode_pulse')).then(unzoom),
      set: (enabled) => (invoke ? Promise.resolve(invoke('free_mode_set', { enabled: !!enabled })).then(unzoom) : Promise.resolve(fallback('自由模式'))),
      onMouseReset: (cb) => subscribeNow('free-mode:mouse-reset', () => {
        debugLog('[穿透#' + (++traceCounter) + '] RESET old state=' + lastConfirmed + ' -> null');
        resetLedger();
        startRecovery();
        if (typeof cb === 'function') cb();
      }),
      onExitRequest: (cb) => (listen ? subscribeNow('free-mode:exit', () => { resetLedger(); setIgnoreMouse(false); if (typeof cb === 'function') cb(); }) : noop),
    },

    topmost: { setFollowPs: (follow) => call('窗口置顶', 'set_topmost_follow_ps', { follow: !!follow }) },

    sidescreen: {
      monitors: () => call('副屏模式', 'sidescreen_monitors'),
      dialogScreens: () => call('屏幕信息', 'dialog_screens'),
      set: (enabled, monitor) => (invoke
        ? Promise.resolve(invoke('sidescreen_set', { enabled: !!enabled, monitor: monitor === undefined || monitor === null ? null : String(monitor) }))
          .then((r) => { if (r && r.ok) resetLedger(); return r; })
        : Promise.resolve(fallback('副屏模式'))),
      focusPolicy: (noActivate) => call('副屏模式', 'sidescreen_focus_policy', { noActivate: !!noActivate }),
      cursorReturn: () => call('副屏模式', 'sidescreen_cursor_return'),
      onLost: (cb) => subscribeNow('sidescreen:lost', (p) => { resetLedger(); cb(p || {}); }),
      onChanged: (cb) => subscribeNow('sidescreen:changed', (p) => cb(p || {})),
    },

    shortcuts: {
      setGeneration: (v) => setShortcut('set_generation_shortcut', v),
      setReference: (v) => setShortcut('set_reference_shortcut', v),
      setCollapse: (v) => setShortcut('set_collapse_shortcut', v),
      setProvider: (v) => setShortcut('set_provider_shortcut', v),
      onGeneration(cb) { subscribe('shortcut:generation', () => cb()).catch(noop); },
      onReference(cb) { subscribe('shortcut:reference', () => cb()).catch(noop); },
      onCollapse(cb) { subscribe('shortcut:collapse', () => cb()).catch(noop); },
      onProvider(cb) { subscribe('shortcut:provider', () => cb()).catch(noop); },
    },

    presetfs: {
      findK3: () => (invoke ? Promise.resolve().then(() => invoke('preset_find_k3')).then((r) => (Array.isArray(r) ? r : []), () => []) : Promise.resolve([])),
      scanDir: (dir) => call('读取文件夹', 'preset_scan_dir', { dir: str(dir) }),
      saveText: (name, text) => call('保存文件', 'preset_save_text', { name: strOr(name, 'export.json'), text: str(text) }),
    },

    editor: {
      open: (payload) => call('素材编辑器', 'editor_open', { payload: payload || {} }),
      close(editorSession) {
        if (!invoke) return Promise.resolve();
        return Promise.resolve().then(() => invoke('editor_close', { editorSession: editorSession === undefined || editorSession === null ? null : editorSession })).catch(noop);
      },
      onSave(cb) {
        subscribe('editor:saved', async (payload) => {
          let result;
          try { result = await cb(payload); } catch (e) { result = { ok: false, error: errText(e), code: e && e.code }; }
          const requestId = payload && payload._editorRequestId;
          if (requestId && invoke) {
            Promise.resolve(invoke('editor_saved', { requestId: String(requestId), editorSession: payload.editorSession, result: result === undefined || result === null ? { ok: false } : result })).catch(noop);
          }
        }).catch(noop);
      },
    },

    perf: {
      sample: () => (invoke ? invoke('perf_sample') : Promise.resolve({ ok: false, error: CALL_UNAVAILABLE })),
      profile: () => (invoke ? invoke('system_profile') : Promise.resolve({ ok: false, error: CALL_UNAVAILABLE })),
    },

    uiScale: {
      get: () => call('界面缩放', 'ui_scale_get'),
      set: (scale) => call('界面缩放', 'ui_scale_set', { scale: numOr(scale, 1) }),
    },

    tutorial: {
      open: (chapter) => call('新手教程', 'tutorial_open', { chapter: chapter === undefined || chapter === null ? null : String(chapter) }),
      onClosed: (cb) => (listen && typeof cb === 'function' ? subscribe('tutorial:closed', (p) => cb(p)) : Promise.resolve(noop)),
    },

    link: {
      enqueue: (action, params) => enqueueLink(str(action), params || {}),
      status: () => (invoke ? invoke('link_status') : Promise.resolve({ ok: false, connected: false, bridge: null, error: CALL_UNAVAILABLE })),
      setPollMs(value) {
        let ms = Number(value);
        if (!Number.isFinite(ms) || ms === 0) ms = 180;
        ms = Math.min(2000, Math.max(20, ms));
        return call('轮询间隔', 'link_set_poll_ms', { value: ms });
      },
      onQueued: (cb) => (typeof cb === 'function' ? subscribe('link:queued', (p) => cb(p)) : Promise.resolve(noop)),
      onResult: (cb) => (typeof cb === 'function' ? subscribe('link:result', (p) => onLinkResult(p, cb)) : Promise.resolve(noop)),
      // The bytes of a capture the page took, for its Base64 text; null for any other text.
      captureBytes, captureThumb,
      // The id of the program's file of a capture the page took, while the program keeps it; ''
      // for any other text.
      captureId: (text) => keptCaptureId(text) || '',
      // The program's files of captures that no run still going holds (their texts in `live`)
      // are let go; at an account switch, all of them.
      keepOnlyCaptures,
      releaseAllCaptures,
      // A colour job's files the program keeps: `keptFile(id, bytes)` stands in an action's
      // parameters for the file's bytes, `readKept` reads one, `releaseKept` lets them go.
      keptFile,
      readKept,
      releaseKept: (ids) => releaseCaptureIds((Array.isArray(ids) ? ids : []).map(str)),
      onEvent: (cb) => (typeof cb === 'function' ? subscribe('link:event', (p) => cb(p)) : Promise.resolve(noop)),
    },

    engine: {
      environment: (action, accel) => call('独立图像环境', 'engine_environment', { action, accel: accel === 'cuda' ? 'cuda' : 'off' }),
      models: (action, model) => call('模型管理', 'engine_models', { action, model: model || null }),
      start: (which) => call('引擎', 'engine_start', { which: which || 'match' }),
      stop: (which) => call('停止引擎', 'engine_stop', { which: which || 'match' }),
      openModelsDir: () => call('打开模型文件夹', 'open_models_dir'),
    },

    photoshop: {
      discover: (explicitPath) => call('Photoshop 检测', 'photoshop_discover', { explicitPath: str(explicitPath) }),
      launch: (candidate) => call('Photoshop 启动', 'photoshop_launch', { candidate: candidate || {} }),
      choose: () => invoke('photoshop_choose'),
      inspect: (candidate) => invoke('photoshop_inspect', { candidate: candidate || {} }),
      bridgeCopies: () => invoke('photoshop_bridge_copies'),
      running: () => (invoke ? invoke('photoshop_running') : Promise.resolve({ ok: false, error: 'UNSUPPORTED' })),
      install: (candidate) => invoke('photoshop_install', { candidate: candidate || {} }),
      rollback: (candidate, backupId) => invoke('photoshop_rollback', { candidate: candidate || {}, backupId: str(backupId) }),
    },

    snip: {
      foreground: () => (invoke ? invoke('snip_foreground') : Promise.resolve({ ok: false, kind: 'unknown', supported: false })),
      start: () => (invoke ? invoke('snip_start') : Promise.resolve({ ok: false, error: 'UNSUPPORTED' })),
      onDone: (cb) => subscribe('snip:done', (p) => cb(p)),
    },

    update: {
      check: () => invoke('app_update_check'),
      status: () => invoke('app_update_status'),
      install: () => invoke('app_update_install'),
    },

    http: {
      fetch(options) {
        const o = obj(options);
        // Every key is written out here: a caller key not listed never reaches the relay.
        const args = {
          url: str(o.url),
          method: strOr(o.method, 'GET'),
          headers: o.headers || {},
          body: o.body === undefined || o.body === null ? null : String(o.body),
          bodyEncoding: o.bodyEncoding === 'base64' ? 'base64' : null,
          timeoutMs: numOr(o.timeoutMs, 3600000),
          // The relay cancels an older request that shares a new request's id, so made-up
          // ids must be unique for the page's life.
          requestId: o.requestId ? String(o.requestId)
            : 'auto-' + Date.now().toString(36) + '-' + (++httpAutoCounter) + '-' + Math.random().toString(36).slice(2, 8).padEnd(6, '0'),
          responseType: o.responseType === 'base64' ? 'base64' : 'text',
          direct: o.direct === true,
        };
        // The relay then refuses every hop to a loopback, private or link-local address.
        if (o.publicOnly === true) args.publicOnly = true;
        // The images of a JSON answer stay in the program: the text names each by a placeholder
        // listed in the reply's `keptImages` ({placeholder, id, bytes, png}), read by id with
        // link.readKept and let go with link.releaseKept. A downloaded image (responseType
        // 'base64') is kept the same way, its body then the placeholder.
        if (o.keepImages === true) args.keepImages = true;
        if (o.bodyBytes && ArrayBuffer.isView(o.bodyBytes)) {
          if (!invoke) return Promise.resolve(fallback('对外 HTTP'));
          return sendFramed(Object.assign({}, args, { body: null, bodyEncoding: null }), [{ body: true, bytes: new Uint8Array(o.bodyBytes.buffer, o.bodyBytes.byteOffset, o.bodyBytes.byteLength) }]);
        }
        if (Array.isArray(o.images) && o.images.length && invoke && typeof args.body === 'string') return fetchWithImages(args, o.images);
        return call('对外 HTTP', 'http_fetch', { args });
      },
      publicOnly: true,
      cancel: (requestId) => call('对外 HTTP', 'http_cancel', { requestId: str(requestId) }),
    },

    ai: {
      generate: (payload) => ai.generate(payload),
      cancel: (taskId) => ai.cancel(taskId),
      onProgress(cb) {
        if (typeof cb !== 'function') return noop;
        const h = (e) => cb(e.detail);
        root.addEventListener('k4-ai-progress', h);
        return () => root.removeEventListener('k4-ai-progress', h);
      },
    },

    planner: {
      request: (input) => call('日程', 'planner_request', { input: input || {} }),
      onReminder: (cb) => subscribeNow('planner:reminder', (p) => cb(p)),
    },

    secrets: {
      get: (name, scope) => call('安全存储', 'secret_get', { name, scope: scope || null }),
      set: (request) => call('安全存储', 'secret_set', { request: request || {} }),
      remove: (name, scope) => call('安全存储', 'secret_remove', { name, scope: scope || null }),
      list: (scope) => call('安全存储', 'secret_list', { scope: scope || null }),
    },

    agentTrace: {
      append: (day, line) => call('黑匣子', 'agent_trace_append', { day: String(day), line: String(line) }),
      path: () => call('黑匣子', 'agent_trace_path'),
    },

    perfLog: {
      append: (line) => call('卡顿记录', 'perf_log_append', { line: line === undefined || line === null ? '' : String(line) }),
      path: () => call('卡顿记录', 'perf_log_path'),
    },

    inputGuard: { beat: (payload) => (invoke ? invoke('ui_input_beat', { payload: payload || {} }) : Promise.resolve({ ok: false })) },

    agentPresets: {
      enable: (request) => call('Agent', 'agent_presets_enable', { request: request || {} }),
      disable: () => call('Agent', 'agent_presets_disable'),
      info: () => call('Agent', 'agent_presets_info'),
      scan: () => call('Agent', 'agent_presets_scan'),
      openFolder: () => call('Agent', 'agent_presets_open_folder'),
      ack: (request) => call('Agent', 'agent_presets_ack', { request: request || {} }),
    },

    agent: {
      readFile: (request) => call('Agent', 'agent_read_file', { request: request || {} }),
      listFiles: (request) => call('Agent', 'agent_list_files', { request: request || {} }),
      authorize: (request) => call('Agent', 'agent_authorize', { request: request || {} }),
      applyChanges: (request) => call('Agent', 'agent_apply_changes', { request: request || {} }),
      rollback: (request) => call('Agent', 'agent_rollback', { request: request || {} }),
      tierInfo: () => call('Agent', 'agent_tier_info'),
      requestAccess: (tier) => call('Agent', 'agent_request_access', { tier: str(tier) }),
      diff: (backupId) => call('Agent', 'agent_diff', { backupId: str(backupId) }),
      listBackups: () => call('Agent', 'agent_list_backups'),
      upgradeStatus: () => call('Agent', 'agent_upgrade_status'),
    },
  };

  // The main script's debug lines; not part of the module-facing surface.
  Object.defineProperty(uiwin, 'debugLog', { value: debugLog });
  // For tests and diagnosis only: the accelerator parser and the zoom conversion.
  Object.defineProperty(uiwin, '__internals', { value: Object.freeze({ toAccelerator, unzoom, state: () => ({ lastConfirmed, busy, browserOpen, setupOpen, recovering: !!recoveryTimer, l4: { current: l4.current, closing: l4.closing, pending: l4.pending.map((e) => e.id) } }) }) });

  // For tests only: the request builder's pieces.
  Object.defineProperty(uiwin.ai, '__internals', { value: ai.internals });

  root.uiwin = uiwin;
})(window);
