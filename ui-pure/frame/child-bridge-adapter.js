/* The child windows' bridges: one global per child page (setupwin, viewerwin, editorwin or
 * l4win), recognised by the page's anchor elements, never by file name. Each subscribes
 * first and then fetches the payload the main window left in the back end, because the
 * creation-time "<label>:data" event usually arrives before the page has loaded. */
(function (root) {
  'use strict';
  const api = root.__K4__;
  if (!api || typeof api.invoke !== 'function') {
    // Under the shell without its page API, the page shows this after its 1.5 s wait.
    let underShell = false;
    try { underShell = !!root.__K4_TRANSPORT__ || /^lumivander:$/.test(root.location.protocol); } catch (_) {}
    if (underShell) root.__childAdapterError = '外壳的页面接口 __K4__ 不可用：注入它的设置可能没有生效';
    return;
  }
  const invoke = api.invoke.bind(api);
  const listen = typeof api.listen === 'function' ? api.listen.bind(api) : null;
  const emit = typeof api.emit === 'function' ? api.emit.bind(api) : null;
  const payloadOf = (e) => (e && typeof e === 'object' && 'payload' in e ? e.payload : e);
  const msg = (e) => (e && e.message ? e.message : String(e));
  const empty = (v) => v === null || v === undefined || (typeof v === 'object' && !Array.isArray(v) && !(v instanceof ArrayBuffer) && Object.keys(v).length === 0);
  const isBuffer = (v) => Object.prototype.toString.call(v) === '[object ArrayBuffer]';
  const bytesOf = (r) => (isBuffer(r) ? new Uint8Array(r) : ArrayBuffer.isView(r) ? new Uint8Array(r.buffer, r.byteOffset, r.byteLength) : r && typeof r.byteLength === 'number' ? r : new Uint8Array(0));

  async function subscribe(bridge, event, handler) {
    if (!listen) { bridge.lastError = 'event.listen 不可用'; return null; }
    try { return await listen(event, (e) => handler(payloadOf(e))); } catch (e) { bridge.lastError = 'listen 失败: ' + msg(e); return null; }
  }
  async function ready(bridge, label) {
    try {
      const r = await invoke('overlay_ready', { label });
      if (empty(r)) { bridge.lastError = 'overlay_ready 返回空(主窗口还没存数据)'; return null; }
      return r;
    } catch (e) { bridge.lastError = 'overlay_ready 失败: ' + msg(e); return null; }
  }

  const doc = root.document;
  const kind = doc.getElementById('setup-panel') ? 'setup' : doc.getElementById('pvimg') ? 'viewer' : doc.getElementById('stage') ? 'editor' : 'l4';

  if (kind === 'setup') {
    root.setupwin = {
      async onData(cb) {
        // The snapshot is read when the back end takes the call; an update stored after that
        // comes as an event, and on a busy machine it can arrive before the snapshot's reply.
        // Drawn last, the older snapshot then stood for good (a window left "busy" with nothing
        // more to come), so a model that came while the snapshot was asked for wins.
        let asking = false, newer = false;
        await subscribe(this, 'setup:data', (p) => { if (asking) newer = true; cb(p); });
        asking = true;
        const r = await invoke('setup_child', { operation: 'ready', payload: {} });
        if (!newer) cb(r);
      },
      action: (payload) => invoke('setup_child', { operation: 'action', payload: payload || {} }),
    };
    return;
  }

  if (kind === 'viewer') {
    let cb = null, generation = 0, newest = -Infinity, inflight = null;
    const bridge = {
      lastError: '',
      onData(fn) {
        cb = fn;
        subscribe(bridge, 'viewer:data', fetchImage);
        ready(bridge, 'viewer').then((meta) => { if (meta) fetchImage(meta); });
      },
      nav(delta) { if (emit) emit('viewer:nav', Number(delta) || 0); },
      close() { Promise.resolve().then(() => invoke('viewer_close')).catch(() => {}); },
    };
    async function fetchImage(meta) {
      if (!meta || typeof meta !== 'object') return;
      const seq = Number.isFinite(meta.seq) ? meta.seq : null;
      if (seq !== null && seq < newest) return;
      const mine = ++generation;
      if (seq !== null) newest = seq;
      if (inflight && typeof inflight.abort === 'function') { try { inflight.abort(); } catch (_) {} }
      const ctl = typeof root.AbortController === 'function' ? new root.AbortController() : null;
      inflight = ctl;
      try {
        const reply = await invoke('viewer_get_image', { seq });
        if (mine !== generation || (seq !== null && seq !== newest)) return;
        const bytes = bytesOf(reply);
        if (!bytes.byteLength) {
          // The main window has already stored the next image, whose notice follows: pairing
          // this caption with it would show image 4 under "3 / 8".
          if (seq !== null) return;
          bridge.lastError = 'viewer_get_image 返回空字节';
          if (cb) cb(meta);
          return;
        }
        if (cb) cb(Object.assign({}, meta, { bytes }));
      } catch (e) {
        if (mine === generation) bridge.lastError = 'viewer_get_image 失败: ' + msg(e);
      } finally {
        if (inflight === ctl) inflight = null;
      }
    }
    root.viewerwin = bridge;
    return;
  }

  if (kind === 'editor') {
    const bridge = {
      lastError: '',
      onCloseRequest(cb) { subscribe(bridge, 'editor:request-close', () => cb()); },
      onData(cb) { subscribe(bridge, 'editor:data', (p) => { if (!empty(p)) cb(p); }); },
      ready(cb) { ready(bridge, 'editor').then((p) => { if (p) cb(p); }); },
      save: (payload) => invoke('editor_save', { payload: payload || {} }),
      close: (editorSession) => invoke('editor_close', { editorSession: editorSession === undefined || editorSession === null ? null : editorSession }),
      saveText(name, text) { Promise.resolve().then(() => invoke('preset_save_text', { name: name ? String(name) : 'export.json', text: String(text) })).catch(() => {}); },
    };
    root.editorwin = bridge;
    return;
  }

  // The blocking window: its id exists from load (the shell injects it), so the emergency
  // close works even when no data ever arrives.
  let shownId = root.__L4_WINDOW_ID__ ? String(root.__L4_WINDOW_ID__) : '';
  let actionSent = false, escapeSent = false, live = false, frozen = false;
  const bridge = {
    lastError: '',
    onData(cb) {
      const accept = (p) => {
        if (empty(p) || frozen || typeof p !== 'object') return;
        if (p.backgroundOnly) { if (p.id && String(p.id) === shownId) cb(p); return; }
        if (!p.id) return;
        const id = String(p.id);
        if (id !== shownId) { actionSent = false; escapeSent = false; shownId = id; }
        cb(p);
      };
      subscribe(bridge, 'l4:data', (p) => { if (p && !p.backgroundOnly) live = true; accept(p); });
      // A late snapshot must never overwrite a newer message.
      ready(bridge, 'l4').then((p) => { if (p && !live) accept(p); });
    },
    action() {
      if (!emit || !shownId || actionSent) return;
      actionSent = true;
      emit('l4:action', { id: shownId });
    },
    async escape() {
      if (!shownId || escapeSent || actionSent) return { ok: false };
      escapeSent = true;
      actionSent = true;
      frozen = true;
      const id = shownId;
      try {
        const r = await invoke('l4_escape', { id });
        if (r && r.ok === false && shownId === id) { escapeSent = false; actionSent = false; frozen = false; }
        return r;
      } catch (e) {
        if (shownId === id) { escapeSent = false; actionSent = false; frozen = false; }
        bridge.lastError = '应急关闭失败: ' + msg(e);
        return { ok: false };
      }
    },
  };
  root.l4win = bridge;
})(window);
