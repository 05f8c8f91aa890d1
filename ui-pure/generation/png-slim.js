/* K4PngSlim — lossless recompression of the plug-in's captures. The Photoshop plug-in writes
 * PNGs whose image data is stored without compression (a 2048-pixel square is 12 MB, 16 MB
 * as Base64), and every request, task card and cache file would carry that size. Exactly that
 * kind of PNG (8-bit RGB, stored deflate blocks, unfiltered lines) is re-filtered and
 * compressed; every other chunk is kept byte for byte and in its order (the plug-in's sRGB
 * chunk keeps colours right on the way back to Photoshop). Anything else comes back
 * unchanged with the reason. Loaded by the page and, through importScripts, by its worker
 * "png-slim-worker.js". */
(function (root) {
  'use strict';

  const DEFAULTS = {
    timeoutMs: 15000,          // a job not answered by then is given up as "TIMEOUT"
    forgetMs: 60000,           // a settled job is shared with equal texts for this long
    workerUrl: '',             // resolved from this script's address when empty
  };
  const SLICE = 32768;
  const SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];

  let options = Object.assign({}, DEFAULTS);
  let scriptUrl = '';
  try { if (root.document && root.document.currentScript) scriptUrl = root.document.currentScript.src || ''; } catch (_) {}

  // ── Bytes and Base64 ──────────────────────────────────────────────────────────────
  // A table encoder instead of btoa: a capture's text is 16 MB, and btoa needs a binary
  // string as large built first (about twice the time).
  const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const ENC = new Uint8Array(64);
  for (let i = 0; i < 64; i++) ENC[i] = B64.charCodeAt(i);
  const asciiDecoder = new root.TextDecoder('latin1');

  function b64ToBytes(text) {
    const bin = root.atob(String(text));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  function bytesToB64(bytes) {
    const n = bytes.length, full = n - (n % 3);
    const out = new Uint8Array(Math.ceil(n / 3) * 4);
    let o = 0;
    for (let i = 0; i < full; i += 3) {
      const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      out[o++] = ENC[v >> 18]; out[o++] = ENC[(v >> 12) & 63]; out[o++] = ENC[(v >> 6) & 63]; out[o++] = ENC[v & 63];
    }
    if (n - full === 1) {
      const v = bytes[full];
      out[o++] = ENC[v >> 2]; out[o++] = ENC[(v & 3) << 4]; out[o++] = 61; out[o++] = 61;
    } else if (n - full === 2) {
      const v = (bytes[full] << 8) | bytes[full + 1];
      out[o++] = ENC[v >> 10]; out[o++] = ENC[(v >> 4) & 63]; out[o++] = ENC[(v & 15) << 2]; out[o++] = 61;
    }
    // Decoded in slices, so no single call builds the whole text at once.
    const parts = [];
    for (let i = 0; i < out.length; i += SLICE * 4) parts.push(asciiDecoder.decode(out.subarray(i, i + SLICE * 4)));
    return parts.join('');
  }
  let crcTable = null;
  function crc32(bytes, start = 0, end = bytes.length) {
    if (!crcTable) {
      crcTable = new Uint32Array(256);
      for (let n = 0; n < 256; n++) {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        crcTable[n] = c >>> 0;
      }
    }
    let c = 0xffffffff;
    for (let i = start; i < end; i++) c = crcTable[(c ^ bytes[i]) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }
  const u32 = (b, at) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
  const typeOf = (b, at) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);

  // ── Recognising a plug-in PNG (read-only) ─────────────────────────────────────────
  // {width, height, raw (the unfiltered scan lines, a copy), chunks [{type, start, end}]}
  // or {reason}.
  function readStore(bytes) {
    const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes || 0);
    if (b.length < 45 || SIGNATURE.some((v, i) => b[i] !== v)) return { reason: 'not-png' };
    const chunks = [];
    let at = 8, ended = false;
    while (at + 12 <= b.length) {
      const len = u32(b, at);
      const end = at + 12 + len;
      if (end > b.length) return { reason: 'not-png' };
      const type = typeOf(b, at + 4);
      chunks.push({ type, start: at, end, data: at + 8, length: len });
      at = end;
      if (type === 'IEND') { ended = true; break; }
    }
    if (!ended || chunks[0].type !== 'IHDR' || chunks[0].length !== 13) return { reason: 'not-png' };
    const h = chunks[0].data;
    const width = u32(b, h), height = u32(b, h + 4);
    if (!width || !height || width > 0x7fffffff || height > 0x7fffffff) return { reason: 'bad-size' };
    if (b[h + 8] !== 8 || b[h + 9] !== 2 || b[h + 10] !== 0 || b[h + 11] !== 0 || b[h + 12] !== 0) return { reason: 'not-8bit-rgb' };
    const idat = chunks.filter((c) => c.type === 'IDAT');
    if (!idat.length) return { reason: 'no-idat' };
    const zlen = idat.reduce((n, c) => n + c.length, 0);
    const z = new Uint8Array(zlen);
    let zat = 0;
    for (const c of idat) { z.set(b.subarray(c.data, c.data + c.length), zat); zat += c.length; }
    if (zlen < 2 || (z[0] & 15) !== 8 || ((z[0] << 8) | z[1]) % 31 !== 0 || (z[1] & 32)) return { reason: 'bad-zlib' };
    const stride = 1 + 3 * width;
    const want = stride * height;
    // The block headers first, so nothing is allocated for a stream that is not ours.
    const blocks = [];
    let p = 2, got = 0;
    for (;;) {
      if (p >= zlen) return { reason: 'truncated' };
      const head = z[p];
      if (head & 6) return { reason: 'compressed' };
      if (head & 0xf8) return { reason: 'bad-block' };
      if (p + 5 > zlen) return { reason: 'truncated' };
      const len = z[p + 1] | (z[p + 2] << 8), nlen = z[p + 3] | (z[p + 4] << 8);
      if ((len ^ 0xffff) !== nlen) return { reason: 'bad-block' };
      p += 5;
      if (p + len > zlen) return { reason: 'truncated' };
      blocks.push(p, len);
      got += len;
      p += len;
      if (head & 1) break;
    }
    if (got !== want) return { reason: 'size-mismatch' };
    const raw = new Uint8Array(want);
    for (let i = 0, at = 0; i < blocks.length; i += 2) { raw.set(z.subarray(blocks[i], blocks[i] + blocks[i + 1]), at); at += blocks[i + 1]; }
    for (let y = 0; y < height; y++) if (raw[y * stride] !== 0) return { reason: 'filtered' };
    return { width, height, raw, chunks: chunks.map(({ type, start, end }) => ({ type, start, end })) };
  }

  // The platform's own deflate stream ("deflate" is the zlib format).
  async function nativeDeflate(data) {
    if (typeof root.CompressionStream !== 'function') throw new Error('no-compression-stream');
    const stream = new root.CompressionStream('deflate');
    const writer = stream.writable.getWriter();
    writer.write(data).catch(() => {});
    writer.close().catch(() => {});
    return new Uint8Array(await new root.Response(stream.readable).arrayBuffer());
  }

  function chunkBytes(type, data) {
    const out = new Uint8Array(12 + data.length);
    const v = new DataView(out.buffer);
    v.setUint32(0, data.length);
    for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
    out.set(data, 8);
    v.setUint32(8 + data.length, crc32(out, 4, 8 + data.length));
    return out;
  }

  // {bytes, changed, reason, inBytes, outBytes}; `compress` (bytes → zlib stream, may be
  // asynchronous) stands in for the native stream.
  async function slimBytes(bytes, compress) {
    const input = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes || 0);
    const same = (reason) => ({ bytes: input, changed: false, reason, inBytes: input.length, outBytes: input.length });
    const png = readStore(input);
    if (png.reason) return same(png.reason);
    const { width, height, raw } = png;
    const stride = 1 + 3 * width;
    // "Sub" against the pixel to the left, right to left so every byte still sees its
    // unfiltered neighbour.
    for (let y = 0; y < height; y++) {
      const line = y * stride;
      for (let k = line + stride - 1; k >= line + 4; k--) raw[k] = (raw[k] - raw[k - 3]) & 255;
      raw[line] = 1;
    }
    const z = await (compress || nativeDeflate)(raw);
    const idat = chunkBytes('IDAT', z instanceof Uint8Array ? z : new Uint8Array(z));
    const iend = chunkBytes('IEND', new Uint8Array(0));
    const parts = [new Uint8Array(SIGNATURE)];
    let placed = false;
    for (const c of png.chunks) {
      if (c.type === 'IDAT') { if (!placed) { parts.push(idat); placed = true; } continue; }
      if (c.type === 'IEND') continue;
      parts.push(input.subarray(c.start, c.end));
    }
    parts.push(iend);
    const size = parts.reduce((n, p) => n + p.length, 0);
    if (size >= input.length) return same('not-smaller');
    const out = new Uint8Array(size);
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return { bytes: out, changed: true, reason: 'ok', inBytes: input.length, outBytes: size };
  }

  async function slimBase64(text, compress) {
    let bytes;
    try { bytes = b64ToBytes(text); } catch (_) { return { imageBase64: String(text), changed: false, reason: 'not-png', inBytes: 0, outBytes: 0 }; }
    const r = await slimBytes(bytes, compress);
    return { imageBase64: r.changed ? bytesToB64(r.bytes) : String(text), changed: r.changed, reason: r.reason, inBytes: r.inBytes, outBytes: r.outBytes };
  }

  // Cheap look at the text alone: the PNG signature and IHDR's depth 8 and type 2 (RGB).
  function looksLikeStorePng(text) {
    if (typeof text !== 'string' || text.length < 200 || !text.startsWith('iVBO')) return false;
    try {
      const head = b64ToBytes(text.slice(0, 96));
      return head[24] === 8 && head[25] === 2;
    } catch (_) { return false; }
  }

  // Whether the file's first image data is already deflated (a block type other than
  // "stored"), read from the text's head alone: such a file (the program's own fast encode of a
  // capture, a service's answer) has nothing to gain, and decoding its tens of megabytes in the
  // worker only to find that out held every request back. Where the head does not reach the
  // image data, the worker decides.
  function headCompressed(text) {
    try {
      const b = b64ToBytes(String(text).slice(0, 1024));
      let at = 8;
      while (at + 8 <= b.length) {
        const len = ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
        const type = String.fromCharCode(b[at + 4], b[at + 5], b[at + 6], b[at + 7]);
        if (type === 'IDAT') return at + 11 <= b.length && len >= 3 && ((b[at + 10] >> 1) & 3) !== 0;
        at += 12 + len;
      }
    } catch (_) { /* the worker reads it */ }
    return false;
  }

  // ── The background worker ─────────────────────────────────────────────────────────
  const jobsByText = new Map();
  const pending = new Map();
  let worker = null;
  let jobSeq = 0;

  const approxBytes = (text) => { const t = String(text); return Math.max(0, Math.floor(t.length * 3 / 4) - (t.endsWith('==') ? 2 : t.endsWith('=') ? 1 : 0)); };
  const unchanged = (text, reason, extra) => Object.assign({ imageBase64: text, changed: false, reason, inBytes: approxBytes(text), outBytes: approxBytes(text) }, extra || {});

  function workerUrl() {
    if (options.workerUrl) return options.workerUrl;
    try {
      return scriptUrl ? new URL('png-slim-worker.js', scriptUrl).href : new URL('generation/png-slim-worker.js', root.location.href).href;
    } catch (_) { return 'generation/png-slim-worker.js'; }
  }
  function dropWorker(reason) {
    const w = worker;
    worker = null;
    if (w) { try { w.terminate(); } catch (_) {} }
    for (const [, job] of pending) job.finish(unchanged(job.text, reason));
    pending.clear();
  }
  function ensureWorker() {
    if (worker) return worker;
    if (typeof root.Worker !== 'function') return null;
    try {
      worker = new root.Worker(workerUrl());
    } catch (_) {
      worker = null;
      return null;
    }
    worker.onmessage = (e) => {
      const m = e && e.data;
      const job = m && pending.get(m.id);
      if (!job) return;     // an answer for a job already given up
      pending.delete(m.id);
      if (m.ok && m.changed && typeof m.imageBase64 === 'string' && m.imageBase64) {
        job.finish({ imageBase64: m.imageBase64, changed: true, reason: m.reason || 'ok', inBytes: m.inBytes, outBytes: m.outBytes, ms: m.ms });
      } else if (m.ok) {
        job.finish(unchanged(job.text, m.changed ? 'unchanged' : String(m.reason || 'unchanged'), { ms: m.ms }));
      } else {
        job.finish(unchanged(job.text, 'WORKER_ERROR', { error: String(m.error || '') }));
      }
    };
    worker.onerror = (e) => {
      if (e && typeof e.preventDefault === 'function') e.preventDefault();
      dropWorker('WORKER_ERROR');
    };
    return worker;
  }

  // Never rejects: slimming must never stop a generation, so every outcome but a smaller
  // image is the input text unchanged.
  function slimInWorker(text, opts) {
    if (!looksLikeStorePng(text)) return Promise.resolve(unchanged(typeof text === 'string' ? text : '', 'skip'));
    if (headCompressed(text)) return Promise.resolve(unchanged(text, 'compressed'));
    const known = jobsByText.get(text);
    if (known) return known;
    const timeoutMs = Math.max(1, Number(opts && opts.timeoutMs) || options.timeoutMs);
    const promise = new Promise((resolve) => {
      const w = ensureWorker();
      if (!w) { resolve(unchanged(text, 'no-worker')); return; }
      const id = ++jobSeq;
      let timer = null;
      const job = {
        text,
        finish(result) {
          if (timer !== null) { root.clearTimeout(timer); timer = null; }
          pending.delete(id);
          resolve(result);
        },
      };
      pending.set(id, job);
      timer = root.setTimeout(() => { timer = null; job.finish(unchanged(text, 'TIMEOUT')); }, timeoutMs);
      try {
        w.postMessage({ id, b64: text });
      } catch (_) {
        job.finish(unchanged(text, 'WORKER_ERROR'));
      }
    });
    jobsByText.set(text, promise);
    promise.then(() => { root.setTimeout(() => { if (jobsByText.get(text) === promise) jobsByText.delete(text); }, options.forgetMs); });
    return promise;
  }

  function configure(services) {
    const s = services && typeof services === 'object' ? services : {};
    const before = options.workerUrl;
    options = Object.assign({}, options, Object.fromEntries(Object.entries(s).filter(([k]) => k in DEFAULTS)));
    // A worker of the old address is not the one asked for.
    if (options.workerUrl !== before) dropWorker('WORKER_ERROR');
    return api;
  }

  const api = { DEFAULTS, configure, readStore, slimBytes, slimBase64, slimInWorker, looksLikeStorePng, headCompressed, b64ToBytes, bytesToB64, crc32 };
  root.K4PngSlim = api;
})(typeof self !== 'undefined' ? self : this);
