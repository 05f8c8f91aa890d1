// The real main page with the two peers the task stack writes to replaced by recorders that
// keep their real contracts: an image store whose bytes name the image, and a run cache with
// the command replies of the back end, whose replies a test can hold back and release one by
// one.
import { mainPage, tick, until } from './page.mjs';

const enc = new TextEncoder();
const dec = new TextDecoder();
export const text = (bytes) => dec.decode(bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes);

// An image store with the IMG interface; an image's full bytes are "full:<name>" and its
// thumbnail "thumb:<name>", so a test sees which image a file holds.
export function fakeImageStore(window) {
  const recs = new Map();
  let n = 0;
  const add = (rec) => { const id = 'img_' + (++n); recs.set(id, rec); return id; };
  const IMG = {
    recs,
    put(name) { return add({ full: enc.encode('full:' + name), thumb: enc.encode('thumb:' + name), name }); },
    async putFromBase64(t) { return add({ full: enc.encode('full:' + t), thumb: enc.encode('thumb:' + t), name: t }); },
    async putFromBytes(bytes) { const t = text(bytes); return add({ full: enc.encode('full:' + t), thumb: enc.encode('thumb:' + t), name: t }); },
    async putFromCanvas(c) { return add({ full: enc.encode('full:' + (c.name || 'canvas')), thumb: enc.encode('thumb:' + (c.name || 'canvas')), name: c.name || 'canvas' }); },
    putFromCache(thumb, mime, loader) { return add({ full: null, thumb: thumb && thumb.byteLength ? new Uint8Array(thumb) : null, loader, name: 'cache' }); },
    has: (id) => recs.has(id),
    thumb: (id) => (recs.get(id) && recs.get(id).thumb ? 'blob:thumb-' + id : ''),
    async thumbBytes(id) { const r = recs.get(id); if (!r || !r.thumb) throw new Error('缩略图不存在'); return r.thumb.slice().buffer; },
    async fullBytes(id) {
      const r = recs.get(id);
      if (!r) { const e = new Error('图片已释放'); e.code = 'IMAGE_RELEASED'; throw e; }
      if (!r.full && r.loader) r.full = new Uint8Array(await r.loader());
      if (!recs.has(id)) { const e = new Error('图片已释放'); e.code = 'IMAGE_RELEASED'; throw e; }
      return r.full.slice().buffer;
    },
    async base64(id) { return 'b64-' + id; },
    async thumbFromBytes(bytes) { return new Uint8Array(enc.encode('thumb-of:' + text(bytes))); },
    byteSizes: (id) => { const r = recs.get(id); return { fullBytes: r && r.full ? r.full.byteLength : 0, thumbBytes: r && r.thumb ? r.thumb.byteLength : 0 }; },
    attachLoader(id, loader) { const r = recs.get(id); if (r && !r.loader) r.loader = loader; return !!r; },
    release(id) { recs.delete(id); },
    releaseMany(ids) { for (const id of ids || []) recs.delete(id); },
    stats: () => ({ count: recs.size }),
  };
  window.IMG = IMG;
  return IMG;
}

// The run cache's four commands and the listing, as the back end answers them, over files
// kept in memory. `hold = true` keeps every write reply until `release()` lets the oldest go.
export function fakeCache() {
  const files = new Map(); // "project/runId/name" -> Uint8Array
  const log = [];          // [command, project, runId, name or meta]
  const tokens = new Map();
  const deleted = new Set();
  const waiting = [];
  let token = 0;
  const c = {
    files, log, deleted, hold: false, waiting,
    key: (p, r, n) => p + '/' + r + '/' + n,
    file(p, r, n) { return files.get(c.key(p, r, n)); },
    meta(p, r) { const b = c.file(p, r, 'meta.json'); return b ? JSON.parse(text(b)) : null; },
    writes(filter) { return log.filter((l) => l[0] !== 'read' && l[0] !== 'list' && (!filter || filter(l))); },
    put(project, runId, meta, extra = {}) {
      files.set(c.key(project, runId, 'meta.json'), enc.encode(JSON.stringify(meta)));
      for (const [n, t] of Object.entries(extra)) files.set(c.key(project, runId, n), enc.encode(t));
    },
    async release(count = 1) { for (let i = 0; i < count; i++) { const w = waiting.shift(); if (w) w(); } await tick(0); },
    gate() {
      if (!c.hold) return Promise.resolve();
      return new Promise((r) => waiting.push(r));
    },
    handlers: {
      cache_begin_run: ({ project, runId }) => { token += 1; tokens.set(token, [project, runId]); return { ok: true, token }; },
      async cache_write_file(body, options) {
        const h = (options && options.headers) || {};
        const t = tokens.get(Number(h.token));
        tokens.delete(Number(h.token));
        const [project, runId] = t || ['', ''];
        log.push(['file', project, runId, h.name]);
        await c.gate();
        if (deleted.has(project + '/' + runId)) return { ok: false, error: 'CACHE_RUN_DELETED' };
        files.set(c.key(project, runId, h.name), new Uint8Array(body));
        return { ok: true, bytes: body.byteLength };
      },
      async cache_write_meta({ project, runId, meta }) {
        log.push(['meta', project, runId, meta]);
        await c.gate();
        if (deleted.has(project + '/' + runId)) return { ok: false, error: 'CACHE_RUN_DELETED' };
        files.set(c.key(project, runId, 'meta.json'), enc.encode(JSON.stringify(meta)));
        return { ok: true };
      },
      cache_read_file({ project, runId, name }) {
        log.push(['read', project, runId, name]);
        const b = files.get(c.key(project, runId, name));
        return b ? b.slice() : new Uint8Array(0);
      },
      // The capacity rule around every save reads the account's cache size here; these
      // fixtures hold no checkpoints.
      cache_checkpoint_inventory() {
        let totalBytes = 0;
        for (const b of files.values()) totalBytes += b.byteLength;
        return { ok: true, items: [], totalBytes, skipped: [] };
      },
      cache_purge_checkpoint() { return { ok: false, error: '没有这个检查点' }; },
      cache_list() {
        log.push(['list']);
        const runs = [];
        for (const [k, b] of files) {
          const [project, runId, name] = k.split('/');
          if (name === 'meta.json') runs.push({ project, runId, meta: JSON.parse(text(b)) });
        }
        return { ok: true, runs, root: '/cache' };
      },
    },
  };
  return c;
}

export function taskPage({ cache = fakeCache(), handlers = {}, before, tail } = {}) {
  let IMG = null;
  const p = mainPage({
    skip: ['kit/image-store.js'],
    tail,
    handlers: { ...cache.handlers, ...handlers },
    // The fixtures' runs name the device "local-device"; pin it so the page's namespace is theirs.
    before: (w) => { w.localStorage.setItem('lumivander.device-id.v1', 'local-device'); IMG = fakeImageStore(w); if (before) before(w); },
  });
  const { window } = p;
  const ns = () => window.LUMIVANDER_STORAGE.namespaceId();
  // The link log is the page's diagnostics log; its lines are recorded as they are added.
  const linkLines = [];
  const addLinkLog = window.addLinkLog;
  window.addLinkLog = (entry) => { linkLines.push(entry && entry.message); return addLinkLog(entry); };
  return {
    ...p, cache, IMG, ns, linkLines,
    // Error cards showing now, by title.
    cards: () => [...window.document.querySelectorAll('#errors .error-card:not(.leaving) .ec-title')].map((t) => t.textContent),
    taskCards: () => [...window.document.querySelectorAll('#tasks .task:not(.leaving)')],
    // The page's start is over for the stacks once the card arrangement is loaded and applied:
    // applying it lays the main pile, and with it both stacks, out again, some hundred
    // milliseconds after the page was built (later on a busy machine).
    arranged: () => until(() => window.K4LayoutManager && window.K4LayoutManager.isReady()),
  };
}
