// A jsdom page with the real preset modules over fake-indexeddb. jsdom decodes no images, so
// the page gets the least of the platform's image facilities the store calls: a bitmap
// decoder that reads the size from a PNG's or SVG's header (and can be held at a gate, to
// put an account switch in the middle of a decode) and a 2D canvas that encodes a real PNG.
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { makePage, readUi, UI_ROOT } from './page.mjs';
import { pluginPng } from './png.mjs';

export const MIB = 1024 * 1024;
export const tinyPng = (w = 3, h = 2) => pluginPng(w, h);
export const pngBase64 = (w, h) => tinyPng(w, h).toString('base64');

// jsdom's Blob does not survive fake-indexeddb's structured clone; the platform's Blob does,
// with a File API reader over it.
export function fileApi(w) {
  w.Blob = globalThis.Blob;
  w.FileReader = class {
    readAsDataURL(blob) { blob.arrayBuffer().then((ab) => { this.result = 'data:' + (blob.type || 'application/octet-stream') + ';base64,' + Buffer.from(ab).toString('base64'); if (this.onload) this.onload(); }, () => this.onerror && this.onerror()); }
    readAsArrayBuffer(blob) { blob.arrayBuffer().then((ab) => { this.result = ab; if (this.onload) this.onload(); }, () => this.onerror && this.onerror()); }
  };
}

// The least of image decoding a page needs when it is emulated: an image element that
// "loads" a page file by reading its PNG header, for the built-in body drawing.
export function pageImaging(w, gate = { calls: 0, hold: null }) {
  imaging(w, gate);
  w.Image = class {
    set src(value) {
      this._src = value;
      const rel = String(value).replace(/^https?:\/\/[^/]+\//, '').replace(/\?.*$/, '');
      setTimeout(() => {
        try {
          const b = readFileSync(path.join(UI_ROOT, rel));
          if (b.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG');
          this.naturalWidth = this.width = b.readUInt32BE(16); this.naturalHeight = this.height = b.readUInt32BE(20);
          if (this.onload) this.onload();
        } catch { if (this.onerror) this.onerror(); }
      }, 0);
    }
    get src() { return this._src; }
  };
  return gate;
}

function imaging(w, gate) {
  let urls = 0;
  w.URL.createObjectURL = () => 'blob:http://localhost/' + (++urls);
  w.URL.revokeObjectURL = () => {};
  w.createImageBitmap = async (blob) => {
    const bytes = Buffer.from(await blob.arrayBuffer());
    gate.calls++;
    if (gate.hold) await gate.hold;
    if (bytes.length >= 24 && bytes.readUInt32BE(0) === 0x89504e47) return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), close() {} };
    const text = bytes.toString('utf8');
    const m = /<svg[^>]*width="(\d+)"[^>]*height="(\d+)"/.exec(text);
    if (m) return { width: Number(m[1]), height: Number(m[2]), close() {} };
    throw new Error('cannot decode');
  };
  w.OffscreenCanvas = class {
    constructor(width, height) { this.width = width; this.height = height; }
    getContext() {
      const c = this;
      return {
        drawImage() {}, putImageData() {},
        createImageData: (iw, ih) => ({ width: iw, height: ih, data: new Uint8ClampedArray(iw * ih * 4) }),
        getImageData: (x, y, iw, ih) => ({ width: iw, height: ih, data: new Uint8ClampedArray(iw * ih * 4) }),
        canvas: c,
      };
    }
    async convertToBlob({ type } = {}) { return new w.Blob([tinyPng(this.width, this.height)], { type: type || 'image/png' }); }
  };
}

// The built-in workflow catalogue as the page's generated script holds it.
export function catalogOf() {
  const sandbox = { window: {} };
  vm.runInNewContext(readUi('workflows/forge-comfyui-catalog.js'), sandbox);
  return JSON.parse(JSON.stringify(sandbox.window.__K4_FORGE_COMFY_CATALOG__));
}

// `sync` adds the planner and the store's sync and import operations; `extra` scripts come last.
export function presetPage({ factory = new IDBFactory(), catalogScript = false, qwen = false, sync = false, extra = [], account = 'alice', before } = {}) {
  const gate = { calls: 0, hold: null };
  const page = makePage({
    before: (w) => {
      w.indexedDB = factory;
      w.IDBKeyRange = IDBKeyRange;
      w.__LUMIVANDER_CONTEXT__ = { accountId: account };
      fileApi(w);
      imaging(w, gate);
      w.ERR = { reports: [], report(code, extra) { this.reports.push({ code, ...(extra || {}) }); } };
      if (before) before(w);
    },
    scripts: ['kit/sha256.js', 'kit/storage-namespace.js', 'presets/tool-silhouettes.js', 'presets/forge-convert.js',
      ...(catalogScript ? ['workflows/forge-comfyui-catalog.js'] : []), ...(qwen ? ['presets/qwen-factory-presets.js'] : []), 'presets/preset-store.js',
      ...(sync ? ['presets/k3-migration.js', 'presets/preset-sync.js'] : []), ...extra],
  });
  return { ...page, factory, gate, P: page.window.PRESETS };
}

// Raw records of one store of the named database, straight from IndexedDB.
export function readStore(window, dbName, store) {
  return new Promise((resolve, reject) => {
    const req = window.indexedDB.open(dbName);
    req.onupgradeneeded = () => { for (const s of ['assets', 'presets', 'meta']) if (!req.result.objectStoreNames.contains(s)) req.result.createObjectStore(s); };
    req.onsuccess = () => {
      const db = req.result;
      const t = db.transaction([store], 'readonly');
      const keys = t.objectStore(store).getAllKeys();
      const vals = t.objectStore(store).getAll();
      t.oncomplete = () => { db.close(); resolve(new Map(keys.result.map((k, i) => [k, vals.result[i]]))); };
      t.onerror = () => reject(t.error);
    };
    req.onerror = () => reject(req.error);
  });
}
export function writeMeta(window, dbName, key, value) {
  return new Promise((resolve, reject) => {
    const req = window.indexedDB.open(dbName, 1);
    req.onupgradeneeded = () => { for (const s of ['assets', 'presets', 'meta']) if (!req.result.objectStoreNames.contains(s)) req.result.createObjectStore(s); };
    req.onsuccess = () => {
      const db = req.result;
      const t = db.transaction(['meta'], 'readwrite');
      t.objectStore('meta').put(value, key);
      t.oncomplete = () => { db.close(); resolve(); };
      t.onerror = () => reject(t.error);
    };
    req.onerror = () => reject(req.error);
  });
}
