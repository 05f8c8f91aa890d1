/* K4CanvasStore — the canvas boards and their images in the per-account IndexedDB database
 * "canvas.v1" ("boards" keyed by board id, "assets" keyed by image id), the graph rules every
 * save and load goes through, the portable "lumivander.canvas" bundle and the migration of
 * boards exported by K3. Graphs come from imported files: validation rebuilds each node from an
 * allow-list and rebuilds port links from the link table alone, so nothing stale or foreign
 * survives a load. */
(function (root) {
  'use strict';

  const DB = 'canvas.v1';
  const MiB = 1024 * 1024;
  const LIMITS = Object.freeze({
    nodes: 256, links: 1024, inputs: 32, propertyChars: 131072, results: 128, position: 1000000,
    fullBytes: 64 * MiB, pixels: 100000000, thumbEdge: 512, thumbQuality: 0.78,
    exportBytes: 128 * MiB, importAssets: 2048, importChars: 180 * MiB,
  });
  const MIMES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif', 'image/bmp'];
  const PREFIX = 'lumivander/';

  // kind → title, inputs [name, type, optional], output [name, type]
  const KINDS = Object.freeze({
    image: { title: '图片来源', inputs: [], output: ['图片', 'image'] },
    prompt: { title: '提示词', inputs: [], output: ['提示词', 'prompt'] },
    promptcat: { title: '拼词', inputs: [['提示词 1', 'prompt', true], ['提示词 2', 'prompt', true]], output: ['提示词', 'prompt'] },
    pscapture: { title: 'PS 抓取', inputs: [], output: ['图片', 'image'] },
    psregion: { title: 'PS 区域', inputs: [], output: ['图片', 'image'] },
    generate: { title: '预设生成', inputs: [['图片', 'image'], ['提示词', 'prompt', true]], output: ['图片', 'image'] },
    crop: { title: '裁剪', inputs: [['图片', 'image']], output: ['图片', 'image'] },
    pad: { title: '扩边', inputs: [['图片', 'image']], output: ['图片', 'image'] },
    resize: { title: '缩放', inputs: [['图片', 'image']], output: ['图片', 'image'] },
    compose: { title: '拼接', inputs: [['图片 1', 'image'], ['图片 2', 'image']], output: ['图片', 'image'] },
    output: { title: '输出', inputs: [['图片', 'image']], output: ['图片', 'image'] },
  });
  const PROPERTY_KEYS = ['revision', 'status', 'resultAssetIds', 'selectedAssetId', 'assetId', 'parameters', 'batch', 'text', 'textResult',
    'prompt', 'sep', 'rect', 'padRatio', 'padColor', 'longEdge', 'layout', 'opacity', 'region', 'destination', 'presetId', 'migrationNote',
    'model', 'channel', 'error', 'source', 'executionParameters', 'lastRun'];

  const T = Object.freeze({
    tooMany: '幕布数据无效或节点过多',
    badType: '幕布包含不支持的节点',
    tooBig: '单个节点内容过大',
    ports: '幕布节点端口数量无效',
    position: '幕布节点位置无效',
    results: '幕布结果引用无效',
    portType: '幕布端口类型无效',
    linkEnd: '幕布连接指向不存在的节点',
    linkSlot: '幕布端口类型或连线无效',
    interrupted: '上次运行被中断，未自动重试',
    imageInvalid: '请选择 64 MB 以内的 PNG、JPEG、WebP、GIF 或 BMP 图片',
    pixels: '图片像素过大，请先缩小图片',
    imageMissing: '幕布素材已不存在，请重新导入',
    exportTooBig: '便携幕布包超过 128 MB，请减少结果图片后导出',
    notBundle: '请选择 K3 或 K4 幕布导出的 JSON 文件',
    badAssets: '工作流包含无效或重复素材',
    bundleTooBig: '便携幕布包过大',
    bundleMissing: '工作流缺少随包素材，请从原幕布重新导出',
    notK3: '这不是可识别的 K3 幕布工作流',
    k3Unknown: 'K3 工作流包含无法迁移的节点：',
    k3Wire: 'K3 工作流包含失效连线',
    k3Slot: 'K3 工作流的输入类型不匹配',
    k3Generate: '生成节点需要绑定 K4 预设；未导入旧账号或密钥',
    k3Region: 'K3 导出没有可靠区域绑定；请重新记录 Photoshop 区域',
    unnamed: '未命名幕布',
    imported: '导入幕布',
    k3Name: 'K3 导入幕布',
    k3Asset: 'K3 素材',
  });

  const fail = (message, code) => Object.assign(new Error(message), { code });
  const Db = (root && root.K4AccountDb) || require('../kit/account-db.js');
  const graphFail = (message) => fail(message, 'CANVAS_GRAPH_INVALID');
  const isRecord = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const text = (v, max, fallback) => { const s = typeof v === 'string' ? v.slice(0, max) : ''; return s || fallback; };
  const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  function uuid() {
    const c = root && root.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    const h = () => Math.floor(Math.random() * 0x10000).toString(16).padStart(4, '0');
    return h() + h() + '-' + h() + '-4' + h().slice(1) + '-a' + h().slice(1) + '-' + h() + h() + h();
  }
  const uid = (prefix) => String(prefix) + '-' + uuid();
  const kindOf = (type) => (typeof type === 'string' && type.startsWith(PREFIX) && has(KINDS, type.slice(PREFIX.length)) ? type.slice(PREFIX.length) : '');
  const minHeight = (inputs) => Math.max(208, inputs * 20 + 172);

  function properties(raw) {
    const src = isRecord(raw) ? raw : {};
    const out = {};
    for (const k of PROPERTY_KEYS) if (has(src, k) && src[k] !== undefined) out[k] = src[k];
    out.parameters = isRecord(out.parameters) ? out.parameters : {};
    if (has(out, 'resultAssetIds')) {
      const r = out.resultAssetIds;
      if (!Array.isArray(r) || r.length > LIMITS.results || r.some((x) => typeof x !== 'string')) throw graphFail(T.results);
    } else out.resultAssetIds = [];
    if (out.status === 'running' || out.status === 'queued') { out.status = 'interrupted'; out.error = T.interrupted; }
    return out;
  }

  function position(p) {
    if (p === undefined || p === null) return [0, 0];
    const v = Array.isArray(p) ? p : (isRecord(p) && has(p, '0') ? [p[0], p[1]] : null);
    if (!v || v.length < 2 || !v.slice(0, 2).every((n) => typeof n === 'number' && Number.isFinite(n) && Math.abs(n) <= LIMITS.position)) throw graphFail(T.position);
    return [v[0], v[1]];
  }

  function size(s, inputs) {
    const v = Array.isArray(s) || (isRecord(s) && has(s, '0')) ? [Number(s[0]), Number(s[1])] : [NaN, NaN];
    const w = Number.isFinite(v[0]) ? Math.min(1024, Math.max(232, v[0])) : 232;
    const lo = minHeight(inputs);
    const h = Math.min(2048, Math.max(lo, Number.isFinite(v[1]) ? v[1] : 208));
    return [w, h];
  }

  const portType = (t) => { if (t !== 'image' && t !== 'prompt') throw graphFail(T.portType); return t; };

  function validateGraph(graph) {
    const g = isRecord(graph) ? graph : null;
    const rawNodes = g && g.nodes === undefined ? [] : g && g.nodes;
    const rawLinks = g && (g.links === undefined || g.links === null) ? [] : g && g.links;
    if (!g || !Array.isArray(rawNodes) || !Array.isArray(rawLinks) || rawNodes.length > LIMITS.nodes || rawLinks.length > LIMITS.links) throw graphFail(T.tooMany);
    const byId = new Map();
    const nodes = rawNodes.map((n) => {
      const kind = isRecord(n) ? kindOf(n.type) : '';
      if (!kind || !Number.isSafeInteger(n.id) || byId.has(n.id)) throw graphFail(T.badType);
      let chars;
      try { chars = JSON.stringify(n.properties === undefined ? {} : n.properties).length; } catch (_) { throw graphFail(T.tooBig); }
      if (chars > LIMITS.propertyChars) throw graphFail(T.tooBig);
      const inputs = n.inputs === undefined || n.inputs === null ? [] : n.inputs;
      if (!Array.isArray(inputs) || inputs.length > LIMITS.inputs || !Array.isArray(n.outputs) || n.outputs.length !== 1) throw graphFail(T.ports);
      const pos = position(n.pos);
      const props = properties(n.properties);
      const ins = inputs.map((p) => {
        const port = { name: text(isRecord(p) ? p.name : '', 64, '输入'), type: portType(isRecord(p) ? p.type : ''), link: null };
        if (p.optional) port.optional = true;
        return port;
      });
      const o = n.outputs[0];
      const outs = [{ name: text(isRecord(o) ? o.name : '', 64, '输出'), type: portType(isRecord(o) ? o.type : ''), links: [] }];
      const node = {
        id: n.id, type: n.type, title: text(n.title, 120, KINDS[kind].title), pos, size: size(n.size, ins.length),
        flags: isRecord(n.flags) && n.flags.collapsed ? { collapsed: true } : {}, properties: props, inputs: ins, outputs: outs,
      };
      byId.set(n.id, node);
      return node;
    });
    const linkIds = new Set();
    const links = rawLinks.map((l) => {
      if (!Array.isArray(l) || l.length < 6 || !Number.isSafeInteger(l[0]) || linkIds.has(l[0]) || !byId.has(l[1]) || !byId.has(l[3])) throw graphFail(T.linkEnd);
      linkIds.add(l[0]);
      const from = byId.get(l[1]);
      const to = byId.get(l[3]);
      const out = Number.isInteger(l[2]) ? from.outputs[l[2]] : null;
      const input = Number.isInteger(l[4]) ? to.inputs[l[4]] : null;
      if (!out || !input || out.type !== input.type || input.link !== null || (l[5] !== out.type && l[5] !== undefined)) throw graphFail(T.linkSlot);
      input.link = l[0];
      out.links.push(l[0]);
      return [l[0], l[1], l[2], l[3], l[4], out.type];
    });
    return {
      last_node_id: nodes.reduce((m, n) => Math.max(m, n.id), 0),
      last_link_id: links.reduce((m, l) => Math.max(m, l[0]), 0),
      nodes, links, groups: [], config: {}, extra: {}, version: 0.4,
    };
  }

  // Every image a graph points at, in first-seen order.
  function referencedAssets(graph) {
    const seen = new Set();
    for (const n of (graph && graph.nodes) || []) {
      const p = n.properties || {};
      for (const id of [p.assetId, p.selectedAssetId, ...(Array.isArray(p.resultAssetIds) ? p.resultAssetIds : [])]) if (typeof id === 'string' && id) seen.add(id);
    }
    return [...seen];
  }
  function rewriteAssets(graph, map) {
    for (const n of graph.nodes) {
      const p = n.properties;
      if (typeof p.assetId === 'string' && map.has(p.assetId)) p.assetId = map.get(p.assetId);
      if (typeof p.selectedAssetId === 'string' && map.has(p.selectedAssetId)) p.selectedAssetId = map.get(p.selectedAssetId);
      p.resultAssetIds = p.resultAssetIds.map((id) => (map.has(id) ? map.get(id) : id));
    }
    return graph;
  }

  // A page address is kept only when it is plain or secure web, and never with its sign-in part.
  function webAddress(v) {
    if (typeof v !== 'string' || !v) return '';
    try {
      const u = new URL(v);
      if (u.protocol !== 'http:' && u.protocol !== 'https:') return '';
      u.username = '';
      u.password = '';
      return u.href;
    } catch (_) { return ''; }
  }
  function cleanSource(s, fallbackKind) {
    const x = isRecord(s) ? s : {};
    const out = { kind: text(x.kind, 40, fallbackKind || 'file'), name: text(x.name, 200, ''), importedAt: typeof x.importedAt === 'string' && x.importedAt ? x.importedAt.slice(0, 40) : new Date().toISOString() };
    const page = webAddress(x.pageUrl);
    const image = webAddress(x.imageUrl);
    if (page) out.pageUrl = page;
    if (image) out.imageUrl = image;
    return out;
  }

  // ── K3 boards ──
  const K3_TYPES = { combine: 'compose', tops: 'output', save: 'output' };
  function migrateK3(value) {
    const v = isRecord(value) ? value : null;
    if (!v || v._lvCanvas !== 1 || !isRecord(v.nodes) || !Array.isArray(v.wires) || Object.keys(v.nodes).length > LIMITS.nodes || v.wires.length > LIMITS.links) throw graphFail(T.notK3);
    const warnings = [];
    const warn = (w) => { if (!warnings.includes(w)) warnings.push(w); };
    const assets = [];
    const byKey = new Map();
    const nodes = [];
    let id = 0;
    for (const [key, raw] of Object.entries(v.nodes)) {
      const r = isRecord(raw) ? raw : {};
      const t = typeof r.type === 'string' ? r.type : '';
      const kind = has(K3_TYPES, t) ? K3_TYPES[t] : t;
      if (!has(KINDS, kind)) throw graphFail(T.k3Unknown + t);
      id += 1;
      const count = Math.round(Number(r.count));
      const props = {
        revision: 0, status: 'idle', resultAssetIds: [], selectedAssetId: '', parameters: {},
        text: typeof r.text === 'string' ? r.text : '', sep: typeof r.sep === 'string' ? r.sep : ', ',
        batch: Number.isFinite(count) ? Math.min(18, Math.max(1, count)) : 1,
        longEdge: Number.isFinite(Number(r.longEdge)) && r.longEdge !== null && r.longEdge !== '' ? Number(r.longEdge) : 1024,
        layout: { h: 'horizontal', v: 'vertical', grid: 'grid' }[r.layout] || 'horizontal',
      };
      if (isRecord(r.rect)) props.rect = r.rect;
      if (typeof r.padRatio === 'string') props.padRatio = r.padRatio;
      if (typeof r.padColor === 'string') props.padColor = r.padColor;
      if (t === 'tops') props.destination = 'photoshop';
      if (t === 'save') props.destination = 'file';
      if (kind === 'generate') {
        props.presetId = '';
        props.migrationNote = 'K3 渠道 ' + String(r.provider ?? '') + ' / ' + String(r.model ?? '') + '：请选择 K4 预设后运行';
        warn(T.k3Generate);
      }
      if (kind === 'psregion') warn(T.k3Region);
      if (kind === 'image' && typeof r.imgB64 === 'string' && r.imgB64) {
        const assetId = 'k3-' + id;
        props.assetId = assetId;
        const name = text(r.name, 200, T.k3Asset);
        props.source = { kind: 'k3', name };
        assets.push({ id: assetId, mime: typeof r.mime === 'string' && r.mime ? r.mime : 'image/png', base64: r.imgB64, source: { kind: 'k3', name } });
      }
      const inputs = [];
      if (!['image', 'prompt', 'promptcat', 'pscapture', 'psregion'].includes(kind)) inputs.push({ name: '图片', type: 'image' });
      if (kind === 'generate') inputs.push({ name: '提示词', type: 'prompt', optional: true });
      const outType = kind === 'prompt' || kind === 'promptcat' ? 'prompt' : 'image';
      const node = {
        id, type: PREFIX + kind, title: text(r.name, 120, KINDS[kind].title),
        pos: [Number.isFinite(Number(r.x)) ? Number(r.x) : 0, Number.isFinite(Number(r.y)) ? Number(r.y) : 0],
        properties: props, inputs, outputs: [{ name: outType === 'prompt' ? '提示词' : '图片', type: outType }],
      };
      byKey.set(key, { node, kind });
      nodes.push(node);
    }
    const links = [];
    const taken = new Set();
    v.wires.forEach((w, i) => {
      const fromKey = isRecord(w) && isRecord(w.from) ? w.from.node : undefined;
      const toKey = isRecord(w) && isRecord(w.to) ? w.to.node : undefined;
      const from = byKey.get(String(fromKey));
      const to = byKey.get(String(toKey));
      if (fromKey === undefined || toKey === undefined || !from || !to) throw graphFail(T.k3Wire);
      const type = from.node.outputs[0].type;
      const ins = to.node.inputs;
      let slot = 0;
      if (type === 'prompt' && to.kind === 'generate') slot = 1;
      else if ((type === 'prompt' && to.kind === 'promptcat') || (type === 'image' && (to.kind === 'compose' || to.kind === 'generate'))) {
        slot = ins.findIndex((p, s) => p.type === type && !taken.has(to.node.id + ':' + s));
        if (slot < 0) {
          const port = { name: (type === 'prompt' ? '提示词 ' : '图片 ') + (ins.filter((p) => p.type === type).length + 1), type };
          if (to.kind === 'generate' || to.kind === 'promptcat') port.optional = true;
          slot = ins.push(port) - 1;
        }
      }
      const port = ins[slot];
      if (!port || port.type !== type || taken.has(to.node.id + ':' + slot)) throw graphFail(T.k3Slot);
      taken.add(to.node.id + ':' + slot);
      links.push([i + 1, from.node.id, 0, to.node.id, slot, type]);
    });
    for (const { node, kind } of byKey.values()) if (kind === 'promptcat' && !node.inputs.length) node.inputs.push({ name: '提示词 1', type: 'prompt', optional: true });
    return { format: 'lumivander.canvas', version: 1, name: T.k3Name, graph: validateGraph({ nodes, links }), assets, warnings };
  }

  // ── images ──
  const isBlob = (b) => !!b && typeof b.size === 'number' && typeof b.slice === 'function';
  const mimeOk = (m) => MIMES.includes(m);

  function base64Of(bytes) {
    const u8 = new Uint8Array(bytes);
    if (typeof Buffer === 'function') return Buffer.from(u8).toString('base64');
    let s = '';
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return root.btoa(s);
  }
  function bytesOf(b64) {
    if (typeof b64 !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(b64.replace(/\s+/g, ''))) return null;
    const s = b64.replace(/\s+/g, '');
    if (typeof Buffer === 'function') return new Uint8Array(Buffer.from(s, 'base64'));
    const bin = root.atob(s);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // The page decodes with the browser; tests hand in their own `imaging`.
  const pageImaging = {
    async measure(blob) {
      const bmp = await root.createImageBitmap(blob);
      try { return { width: bmp.width, height: bmp.height }; } finally { if (bmp.close) bmp.close(); }
    },
    async thumb(blob, edge, quality) {
      const bmp = await root.createImageBitmap(blob);
      try {
        const s = Math.min(1, edge / Math.max(bmp.width, bmp.height, 1));
        const w = Math.max(1, Math.round(bmp.width * s));
        const h = Math.max(1, Math.round(bmp.height * s));
        const c = new root.OffscreenCanvas(w, h);
        const ctx = c.getContext('2d');
        ctx.fillStyle = '#fff';
        ctx.fillRect(0, 0, w, h);
        ctx.imageSmoothingQuality = 'high';
        ctx.drawImage(bmp, 0, 0, w, h);
        return c.convertToBlob({ type: 'image/jpeg', quality });
      } finally { if (bmp.close) bmp.close(); }
    },
  };

  function create(name, env) {
    const e = isRecord(name) ? name : (env || {});
    const base = typeof name === 'string' && name ? name : DB;
    const dbName = Db.dbName(base, e.storage, 'lumivander.anonymous.');
    const imaging = e.imaging || pageImaging;
    const images = e.images || (root && root.IMG) || null;
    const BlobCtor = e.Blob || root.Blob;
    const drawn = new Map();
    // A request that fails fails its whole save; a failed open is tried again next time.
    const { tx } = Db.open({
      name: dbName, indexedDB: e.indexedDB, stores: { boards: { keyPath: 'id' }, assets: { keyPath: 'id' } },
      fail: (m) => fail(m, 'CANVAS_SAVE_FAILED'), text: { aborted: '本机幕布保存中断', request: '本机幕布保存失败', open: '本机幕布数据库无法打开' },
      account: false, retry: true, requestError: 'abort',
    });

    function boardRow(board) {
      const b = isRecord(board) ? board : {};
      const now = Date.now();
      return {
        id: typeof b.id === 'string' && b.id ? b.id : uid('board'),
        name: text(typeof b.name === 'string' ? b.name.trim() : '', 120, T.unnamed),
        graph: validateGraph(b.graph === undefined ? { nodes: [], links: [] } : b.graph),
        createdAt: Number.isFinite(b.createdAt) ? b.createdAt : now,
        updatedAt: now,
      };
    }
    const save = async (board) => { const row = boardRow(board); return tx(['boards'], 'readwrite', ({ store }) => { store('boards').put(row); return row; }); };
    async function load(id) {
      const row = await tx(['boards'], 'readonly', ({ get }) => get('boards', String(id)));
      if (!row) return null;
      return Object.assign({}, row, { graph: validateGraph(row.graph) });
    }
    async function list() {
      const rows = await tx(['boards'], 'readonly', ({ all }) => all('boards'));
      return rows.map((r) => ({ id: r.id, name: r.name, updatedAt: r.updatedAt })).sort((a, b) => b.updatedAt - a.updatedAt);
    }

    const meta = (r) => ({ id: r.id, mime: r.mime, width: r.width, height: r.height, source: r.source, createdAt: r.createdAt });
    async function prepare(blob, source, mimeHint) {
      const mime = mimeOk(mimeHint) ? mimeHint : (isBlob(blob) ? blob.type : '');
      if (!isBlob(blob) || blob.size < 1 || blob.size > LIMITS.fullBytes || !mimeOk(mime)) throw fail(T.imageInvalid, 'CANVAS_IMAGE_INVALID');
      let dims;
      try { dims = await imaging.measure(blob); } catch (_) { throw fail(T.imageInvalid, 'CANVAS_IMAGE_INVALID'); }
      const { width, height } = dims || {};
      if (!Number.isSafeInteger(width) || !Number.isSafeInteger(height) || width < 1 || height < 1) throw fail(T.imageInvalid, 'CANVAS_IMAGE_INVALID');
      if (width * height > LIMITS.pixels) throw fail(T.pixels, 'CANVAS_IMAGE_INVALID');
      const thumb = await imaging.thumb(blob, LIMITS.thumbEdge, LIMITS.thumbQuality);
      return { mime, width, height, full: blob, thumb, source: cleanSource(source) };
    }
    async function put(rec) {
      const row = Object.assign({ id: uid('asset'), createdAt: Date.now() }, rec);
      await tx(['assets'], 'readwrite', ({ store }) => { store('assets').put(row); });
      return meta(row);
    }
    const importBlob = async (blob, source) => put(await prepare(blob, source));

    async function importImageId(imageId, source, type) {
      if (!images) throw fail(T.imageMissing, 'CANVAS_IMAGE_MISSING');
      const size = images && images.size ? images.size(imageId) : { w: 0, h: 0 };
      if (!(size.w > 0 && size.h > 0)) {
        const bytes = await images.fullBytes(imageId);
        return importBlob(new BlobCtor([bytes], { type: type || 'image/png' }), source);
      }
      const mime = mimeOk(type) ? type : 'image/png';
      const [full, thumb] = await Promise.all([images.fullBytes(imageId), images.thumbBytes(imageId)]);
      const fullBlob = new BlobCtor([full], { type: mime });
      if (fullBlob.size < 1 || fullBlob.size > LIMITS.fullBytes) throw fail(T.imageInvalid, 'CANVAS_IMAGE_INVALID');
      if (size.w * size.h > LIMITS.pixels) throw fail(T.pixels, 'CANVAS_IMAGE_INVALID');
      return put({ mime, width: size.w, height: size.h, full: fullBlob, thumb: new BlobCtor([thumb], { type: 'image/jpeg' }), source: cleanSource(source) });
    }

    async function asset(id) {
      const row = await tx(['assets'], 'readonly', ({ get }) => get('assets', String(id)));
      if (!row) throw fail(T.imageMissing, 'CANVAS_IMAGE_MISSING');
      return row;
    }

    async function image(id) {
      if (!images) throw fail(T.imageMissing, 'CANVAS_IMAGE_MISSING');
      const known = drawn.get(id);
      if (known && images.has(known)) return known;
      const row = await asset(id);
      const imgId = images.putFromCache(row.thumb, row.mime, () => asset(id).then((r) => r.full.arrayBuffer()));
      drawn.set(id, imgId);
      return imgId;
    }
    function release() {
      if (images) for (const imgId of drawn.values()) { try { images.release(imgId); } catch (_) { /* gone */ } }
      drawn.clear();
    }

    async function remove(id) {
      await tx(['boards', 'assets'], 'readwrite', async ({ store, all }) => {
        store('boards').delete(String(id));
        const boards = (await all('boards')).filter((b) => b.id !== id);
        const keep = new Set(boards.flatMap((b) => referencedAssets(b.graph)));
        for (const a of await all('assets')) {
          if (keep.has(a.id)) continue;
          store('assets').delete(a.id);
          const imgId = drawn.get(a.id);
          if (imgId && images) { try { images.release(imgId); } catch (_) { /* gone */ } }
          drawn.delete(a.id);
        }
      });
    }

    async function exportBundle(board) {
      const graph = validateGraph(board && board.graph);
      const out = [];
      let bytes = 0;
      for (const id of referencedAssets(graph)) {
        const row = await asset(id);
        bytes += row.full.size;
        if (bytes > LIMITS.exportBytes) throw fail(T.exportTooBig, 'CANVAS_SAVE_FAILED');
        out.push({ id: row.id, mime: row.mime, base64: base64Of(await row.full.arrayBuffer()), source: cleanSource(row.source, 'file') });
      }
      return { format: 'lumivander.canvas', version: 1, name: text(board && board.name, 120, T.unnamed), graph, assets: out };
    }

    async function importBundle(value) {
      const bundle = isRecord(value) && value._lvCanvas === 1 ? migrateK3(value) : value;
      if (!isRecord(bundle) || bundle.format !== 'lumivander.canvas' || bundle.version !== 1 || !Array.isArray(bundle.assets) || bundle.assets.length > LIMITS.importAssets) throw graphFail(T.notBundle);
      const graph = validateGraph(bundle.graph);
      const ids = new Set();
      let chars = 0;
      for (const a of bundle.assets) {
        if (!isRecord(a) || typeof a.id !== 'string' || !a.id || ids.has(a.id) || !mimeOk(a.mime) || typeof a.base64 !== 'string') throw fail(T.badAssets, 'CANVAS_IMAGE_INVALID');
        ids.add(a.id);
        chars += a.base64.length;
        if (chars > LIMITS.importChars) throw fail(T.bundleTooBig, 'CANVAS_IMAGE_INVALID');
      }
      if (referencedAssets(graph).some((id) => !ids.has(id))) throw fail(T.bundleMissing, 'CANVAS_IMAGE_MISSING');
      // Everything is decoded and checked before the first image is written, so a bad bundle stores nothing.
      const ready = [];
      for (const a of bundle.assets) {
        const bytes = bytesOf(a.base64);
        if (!bytes || !bytes.length) throw fail(T.badAssets, 'CANVAS_IMAGE_INVALID');
        ready.push([a.id, await prepare(new BlobCtor([bytes], { type: a.mime }), a.source, a.mime)]);
      }
      const map = new Map();
      const rows = ready.map(([old, rec]) => { const row = Object.assign({ id: uid('asset'), createdAt: Date.now() }, rec); map.set(old, row.id); return row; });
      const row = boardRow({ name: text(typeof bundle.name === 'string' ? bundle.name.trim() : '', 120, T.imported), graph: rewriteAssets(graph, map) });
      await tx(['boards', 'assets'], 'readwrite', ({ store }) => {
        for (const r of rows) store('assets').put(r);
        store('boards').put(row);
      });
      return { board: row, warnings: Array.isArray(bundle.warnings) ? bundle.warnings.slice() : [] };
    }

    return Object.freeze({ name: dbName, save, load, list, importBlob, importImageId, image, asset, remove, release, uid, validateGraph, exportBundle, importBundle });
  }

  const K4CanvasStore = Object.freeze({ create, validateGraph, migrateK3, referencedAssets, uid, KINDS, PREFIX, LIMITS, MIMES, TEXT: T, minHeight });
  if (root) root.K4CanvasStore = K4CanvasStore;
  if (typeof module === 'object' && module.exports) module.exports = K4CanvasStore;
})(typeof window !== 'undefined' ? window : globalThis);
