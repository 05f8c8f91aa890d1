/* The tutorial's fake engines: answers, inside the tutorial copy of the main page, the requests
 * that would go to the local model engine (37894), the colour engine (37893) or the cloud-tools
 * gate, with made-up but well-formed results drawn on the spot, so masks, part segmentation,
 * point and text selection, in-between frames and colour matching all work on the sample photo.
 * Active only in the tutorial copy; the request guard of tutorial-host.js asks it first. */
(function (root) {
  'use strict';
  if (!root || !root.__K4_TUTORIAL__) return;

  // A reserved, never-resolving host: no request for it can leave the machine even if the
  // guard were bypassed.
  const CLOUD = 'https://cloud-tools.tutorial.invalid';
  root.__K4_TUTORIAL_CLOUD__ = CLOUD;

  const KINDS = [['matting', '抠像'], ['segment', '人体解析'], ['sam2-enc', '指哪抠哪'], ['sam3', '文字找东西'], ['matte', '细边'], ['tween', '过渡帧']];
  const MODELS = {};
  for (const [kind, label] of KINDS) {
    for (const tier of [1, 2, 3]) {
      MODELS['tutorial-' + kind + '-' + tier] = { kind, tier, state: 'ok', enabled: true, name: '教程' + label + ' 档' + tier, sizeMB: 0, vramGB: 0 };
    }
  }
  const TIERS = { matting: 3, segment: 3, sam2: 3, sam3: 3, matte: 3, tween: 3 };

  function route(address) {
    let u;
    try { u = new URL(String(address), root.location && root.location.href); } catch (_) { return null; }
    const host = u.hostname;
    if ((host === '127.0.0.1' || host === 'localhost') && (u.protocol === 'http:' || u.protocol === 'https:')) {
      if (u.port === '37894') return { engine: 'm', path: u.pathname, query: u.searchParams };
      if (u.port === '37893') return { engine: 'c', path: u.pathname, query: u.searchParams };
      return null;
    }
    if (u.origin !== CLOUD) return null;
    if (u.pathname.startsWith('/m/')) return { engine: 'm', path: u.pathname.slice(2), query: u.searchParams };
    if (u.pathname.startsWith('/c/')) return { engine: 'c', path: u.pathname.slice(2), query: u.searchParams };
    return { engine: 'gate', path: u.pathname, query: u.searchParams };
  }

  // ── drawing ──
  const canvas = (w, h) => {
    const c = root.document.createElement('canvas');
    c.width = Math.max(1, Math.round(w));
    c.height = Math.max(1, Math.round(h));
    return c;
  };
  async function toBytes(body) {
    if (body === undefined || body === null) return new Uint8Array(0);
    if (body instanceof Uint8Array) return body;
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    if (typeof Blob !== 'undefined' && body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
    if (typeof body === 'string') return new TextEncoder().encode(body);
    return new Uint8Array(0);
  }
  async function decode(bytes) {
    if (!bytes || !bytes.length) throw new Error('图片是空的');
    return createImageBitmap(new Blob([bytes]));
  }
  const pngOf = (c) => new Promise((resolve, reject) => c.toBlob((b) => (b ? b.arrayBuffer().then((a) => resolve(new Uint8Array(a)), reject) : reject(new Error('画不出 PNG'))), 'image/png'));
  function b64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  // White ellipses on black, softened by a blur proportional to the picture's size.
  function maskCanvas(w, h, ellipses, softness) {
    const c = canvas(w, h);
    const g = c.getContext('2d');
    g.fillStyle = '#000';
    g.fillRect(0, 0, c.width, c.height);
    g.filter = 'blur(' + Math.max(1, Math.round(Math.min(c.width, c.height) * softness)) + 'px)';
    g.fillStyle = '#fff';
    for (const [cx, cy, rx, ry] of ellipses) {
      g.beginPath();
      g.ellipse(cx * c.width, cy * c.height, rx * c.width, ry * c.height, 0, 0, Math.PI * 2);
      g.fill();
    }
    g.filter = 'none';
    return c;
  }
  const PERSON = [[0.5, 0.3, 0.2, 0.17], [0.5, 0.78, 0.36, 0.36]];

  function reply(status, data) {
    return new Response(JSON.stringify(data), { status, headers: { 'content-type': 'application/json' } });
  }
  const okJson = (data) => reply(200, Object.assign({ ok: true }, data));

  async function matting(req) {
    const img = await decode(await toBytes(req.body));
    const w = img.width, h = img.height;
    const mask = maskCanvas(w, h, PERSON, 0.012);
    let out = mask;
    if (req.query.get('out') !== 'alpha') {
      out = canvas(w, h);
      const g = out.getContext('2d');
      g.drawImage(img, 0, 0);
      const px = g.getImageData(0, 0, w, h);
      const m = mask.getContext('2d').getImageData(0, 0, w, h).data;
      for (let i = 0; i < px.data.length; i += 4) px.data[i + 3] = m[i];
      g.putImageData(px, 0, 0);
    }
    const info = encodeURIComponent(JSON.stringify({ size: [w, h], bbox: [0, 0, w, h], tutorial: true }));
    return new Response(await pngOf(out), { status: 200, headers: { 'content-type': 'image/png', 'X-Matting-Info': info } });
  }
  async function segment(req) {
    const img = await decode(await toBytes(req.body));
    const w = img.width, h = img.height;
    const parts = [[2, '头发', [0.5, 0.18, 0.22, 0.1]], [13, '脸', [0.5, 0.32, 0.15, 0.13]], [5, '上衣', [0.5, 0.8, 0.36, 0.3]]];
    const out = [];
    for (const [id, name, e] of parts) {
      out.push({ id, name, label: name, percent: 12, pixels: Math.round(w * h * 0.12), alphaB64: b64(await pngOf(maskCanvas(w, h, [e], 0.006))) });
    }
    return okJson({ size: [w, h], parts: out });
  }
  async function sam2(req) {
    const img = await decode(await toBytes(req.body));
    const w = img.width, h = img.height;
    const radii = [[0.3, 0.3], [0.4, 0.42], [0.22, 0.2]];
    const candidates = [];
    for (let i = 0; i < radii.length; i++) {
      candidates.push({ index: i, iou: Math.round((0.95 - 0.07 * i) * 100) / 100, pixels: Math.round(w * h * (0.28 - 0.06 * i)),
        alphaB64: b64(await pngOf(maskCanvas(w, h, [[0.5, 0.5, radii[i][0], radii[i][1]]], 0.004))) });
    }
    return okJson({ best: 0, size: [w, h], candidates });
  }
  async function sam3(req) {
    const img = await decode(await toBytes(req.body));
    const w = img.width, h = img.height;
    return okJson({ size: [w, h], hit: 1, truncated: false,
      instances: [{ score: 0.9, pixels: Math.round(w * h * 0.1), bbox: [Math.round(0.33 * w), Math.round(0.18 * h), Math.round(0.67 * w), Math.round(0.46 * h)] }] });
  }
  async function tween(req) {
    const all = await toBytes(req.body);
    const headLen = Number(req.headers.get('x-head-len'));
    if (!Number.isInteger(headLen) || headLen <= 0 || headLen >= all.length) return reply(400, { ok: false, error: '教程假引擎：缺图片' });
    const [a, b] = await Promise.all([decode(all.subarray(0, headLen)), decode(all.subarray(headLen))]);
    const asked = Number(req.query.get('steps'));
    const steps = Math.max(2, Math.min(32, Number.isFinite(asked) && req.query.has('steps') ? Math.round(asked) : 16));
    const onlyRaw = req.query.get('only');
    const only = onlyRaw !== null && onlyRaw !== '' && Number.isInteger(Number(onlyRaw)) ? Number(onlyRaw) : null;
    const w = b.width, h = b.height;
    const lines = [JSON.stringify({ ok: true, mime: 'image/png', width: w, height: h, steps, lossy: false })];
    for (let i = 0; i < steps; i++) {
      if (only !== null && i !== only) continue;
      const c = canvas(w, h);
      const g = c.getContext('2d');
      g.drawImage(a, 0, 0, w, h);
      g.globalAlpha = i / (steps - 1);
      g.drawImage(b, 0, 0, w, h);
      lines.push(JSON.stringify({ i, b64: b64(await pngOf(c)) }));
    }
    return new Response(lines.map((l) => l + '\n').join(''), { status: 200, headers: { 'content-type': 'application/x-ndjson' } });
  }
  async function processColour(req) {
    const form = req.body;
    if (typeof FormData === 'undefined' || !(form instanceof FormData)) return reply(400, { ok: false, error: '教程假引擎：缺图片' });
    let meta = {};
    try { meta = JSON.parse(String(form.get('meta') || '{}')) || {}; } catch (_) { meta = {}; }
    const srcFile = form.get('src'), refFile = form.get('ref');
    if (!srcFile || !refFile || typeof srcFile === 'string' || typeof refFile === 'string') return reply(400, { ok: false, error: '教程假引擎：缺图片' });
    const [src, ref] = await Promise.all([decode(await toBytes(srcFile)), decode(await toBytes(refFile))]);
    const dot = canvas(1, 1);
    dot.getContext('2d').drawImage(ref, 0, 0, 1, 1);
    const [r, g0, bl] = dot.getContext('2d').getImageData(0, 0, 1, 1).data;
    const out = canvas(src.width, src.height);
    const g = out.getContext('2d');
    g.drawImage(src, 0, 0);
    g.globalAlpha = 0.55;
    g.globalCompositeOperation = 'color';
    g.fillStyle = 'rgb(' + r + ',' + g0 + ',' + bl + ')';
    g.fillRect(0, 0, out.width, out.height);
    const result = await pngOf(out);
    const hasBase = meta.wantBase !== false;
    const head = encodeURIComponent(JSON.stringify({ tier: meta.tier === undefined ? 2 : meta.tier, hasBase, notes: ['教程示例校色'] }));
    let body = result;
    if (hasBase) {
      const base = canvas(src.width, src.height);
      base.getContext('2d').drawImage(src, 0, 0);
      const basePng = await pngOf(base);
      body = new Uint8Array(4 + result.length + basePng.length);
      new DataView(body.buffer).setUint32(0, result.length, false);
      body.set(result, 4);
      body.set(basePng, 4 + result.length);
    }
    return new Response(body, { status: 200, headers: { 'content-type': 'application/octet-stream', 'X-Match-Meta': head } });
  }

  const mHealth = () => okJson({ tiers: TIERS, caps: { onnx: true, numpy: true, pil: true, cv2: true }, models: MODELS, vramGB: 24, device: '教程（示例）', provider: 'tutorial', version: 'tutorial' });
  const done = () => okJson({});
  const HANDLERS = {
    m: { 'GET /health': mHealth, 'GET /models': () => okJson({ models: MODELS, tiers: TIERS, modelsDir: '' }), 'GET /unload': done, 'GET /shutdown': done,
      'POST /matting': matting, 'POST /matte': matting, 'POST /segment': segment, 'POST /sam2': sam2, 'POST /sam3': sam3, 'POST /tween': tween },
    c: { 'GET /health': () => okJson({ tier: 2, vramGB: 24, device: '教程（示例）', version: 'tutorial' }), 'GET /unload': done, 'GET /shutdown': done, 'POST /process': processColour },
    gate: { 'GET /health': () => okJson({ version: 'tutorial', queue: 0 }) },
  };

  function notify(payload) {
    try { if (root.parent && root.parent !== root) root.parent.postMessage({ k4tutorial: 1, kind: 'engine', payload }, '*'); } catch (_) { /* the count is only a lesson's aid */ }
  }

  function engine(address, options) {
    const r = route(typeof address === 'object' && address && address.url ? address.url : address);
    if (!r) return undefined;
    const o = options || {};
    const method = String(o.method || 'GET').toUpperCase();
    notify({ engine: r.engine, path: r.path, method });
    const fn = HANDLERS[r.engine][method + ' ' + r.path];
    if (!fn) return Promise.resolve(reply(404, { ok: false, error: '教程里没有这个引擎功能：' + r.path }));
    const req = { method, path: r.path, query: r.query, headers: new Headers(o.headers || {}), body: o.body };
    return Promise.resolve().then(() => fn(req)).catch((e) => reply(500, { ok: false, error: '教程假引擎出错：' + (e && e.message ? e.message : String(e)) }));
  }

  root.__K4_TUTORIAL_ENGINE__ = engine;
})(typeof window !== 'undefined' ? window : globalThis);
