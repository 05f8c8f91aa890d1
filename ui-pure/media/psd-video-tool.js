/* K4PsdVideo — the process-video tool in the tool workbench: reads the open PSD / PSB's top
 * level of layers through the Photoshop link (one composite per key layer, every visibility
 * restored afterwards), plans the steps and shows them in an editable list remembered per
 * document, takes dropped music, previews, and renders one MP4 and one cover per chosen ratio
 * into a Desktop folder. The assistant can name the steps from an overview sheet.
 *
 * Planning is PsdVideoCore / PsdVideoBeats, drawing and encoding PsdVideoRender, the files
 * the shell's psd_video commands. Everything runs on this machine. */
(function (root) {
  'use strict';

  if (root.K4PsdVideo) return;

  const doc = root.document;
  const Render = () => root.PsdVideoRender;
  const Core = () => root.PsdVideoCore;

  const KEY_EDGE = 1920;
  const CROP_EDGE = 1920;
  const TWEEN_STEPS = 12;
  const STORE_KEY = 'lumivander.psdVideo.v1';
  const PRESET_ID = '__tool_psd-video_default__';
  const MAX_DOCS = 60;
  const MIN_MUSIC_S = 8;
  const TWEEN_MS = 180000;
  const NAME_STEPS = 40;

  const RATIOS = [['9:16', '9:16 抖音'], ['3:4', '3:4 小红书'], ['16:9', '16:9 B站'], ['4:5', '4:5 Ins']];
  const BACKGROUNDS = [['blur', '模糊底'], ['solid', '纯色底'], ['fill', '裁满']];
  const MODES = [['', '自动'], ['wipe', '调色'], ['reveal', '局部修改'], ['morph', '液化']];
  const MUSIC_EXT = /\.(mp3|wav|m4a|aac|flac|ogg|oga)$/i;

  const T = Object.freeze({
    noStrip: '工具大卡没加载起来，重新打开软件再试',
    reading: '正在读取图层……读取期间请别动 Photoshop（别切文档、别点图层）。',
    noDoc: 'Photoshop 里没有打开的文档',
    tooFew: (n) => '这个文档顶层只有 ' + n + ' 个图层（组不算），至少要原图 + 一张修过的盖印',
    noImage: 'Photoshop 没回图片，检查联动插件是不是连着',
    readingKey: (k, n) => '正在读取第 ' + k + ' / ' + n + ' 张……请别动 Photoshop。',
    readStopped: '已停下，图层显示已还原。',
    readFailed: (m) => '没读成：' + m,
    notRestored: (name, why) => '有个图层的显示状态没还原（「' + name + '」）：' + why + '。去 PS 图层面板手动点一下眼睛。',
    reused: (name) => '这是上次读的「' + name + '」。PS 里改过的话，点「读取当前文档」重读。',
    empty: '先在 PS 里打开修好的 PSD / PSB，再点上面的「读取当前文档」。',
    busyEdit: '正在读取 / 出片，等它做完再改步骤。',
    stopping: '正在停下…（PS 里的图层显示会还原）',
    noReadAudio: '这个版本的软件还读不了拖进来的文件，更新软件后再试',
    notAudio: '拖进来的不是音乐文件（要 mp3 / wav / m4a / flac）',
    musicReading: '正在读音乐、找鼓点…',
    musicShort: '这段音乐太短（不到 8 秒）',
    musicFailed: (m) => '这首音乐读不了：' + m,
    noSave: '这个版本的软件还不能存视频，更新软件后再试',
    stuckBlocked: (name, why) => '「' + name + '」加不进来：读取时 Photoshop 没让打开它的眼睛，截图里根本没有这一层。原因：' + why + '\n解锁以后点「读取当前文档」重读一遍就行。',
    stuckSame: (name) => '「' + name + '」加不进来：它截出来跟上一张一模一样，放进视频也看不出任何变化。\n常见原因：被上面不透明的图层整个挡住了 / 图层是空的或不透明度是 0 / 混合模式下看不出变化 / 内容在关着的组里。改好以后点「读取当前文档」重读。',
  });

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const messageOf = (e) => (e && e.message ? String(e.message) : str(e) || '未知错误');
  const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
  function fail(message, code) { const e = new Error(message); if (code) e.code = code; return e; }
  const isCancel = (e) => !!(e && e.code === 'PSDVIDEO_CANCELLED');
  const stopError = () => fail('已停下', 'PSDVIDEO_CANCELLED');
  function report(code, message, fallback) {
    const c = /^PSDVIDEO_/.test(str(code)) ? str(code) : fallback || 'PSDVIDEO_RENDER_FAILED';
    const E = root.ERR;
    if (E && typeof E.report === 'function') { try { E.report(c, { message: str(message) }); } catch (_) { /* the outlet never throws back */ } }
  }
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  const esc = (v) => str(v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  const layerLabel = (l) => str(l && l.name) || str(l && l.id);

  // ── host ──────────────────────────────────────────────────────────────────────────────
  let host = null;
  function configure(h) { host = h && typeof h === 'object' ? h : null; }
  function bridge(action, params) {
    if (!host || typeof host.bridge !== 'function') return Promise.reject(fail('修图过程视频没接上 Photoshop，重新打开软件再试', 'PSDVIDEO_READ_FAILED'));
    return Promise.resolve(host.bridge(action, params || {}));
  }
  function files() {
    if (host && host.save) return host.save;
    return root.uiwin && root.uiwin.psdVideo ? root.uiwin.psdVideo : null;
  }

  // ── memory (one key per machine) ─────────────────────────────────────────────────────
  const DEFAULT_SETTINGS = Object.freeze({ ratios: ['9:16'], bg: 'blur', target: 30, watermark: true });
  function normSettings(s) {
    const o = s && typeof s === 'object' ? s : {};
    const list = Array.isArray(o.ratios) ? o.ratios.map(str) : [];
    const ratios = RATIOS.map((r) => r[0]).filter((r) => list.includes(r));
    const target = typeof o.target === 'number' && Number.isFinite(o.target) ? clamp(o.target, 15, 90) : 30;
    return {
      ratios: ratios.length ? ratios : DEFAULT_SETTINGS.ratios.slice(),
      bg: BACKGROUNDS.some((b) => b[0] === o.bg) ? o.bg : 'blur',
      target, watermark: o.watermark !== false,
    };
  }
  function loadMemory() {
    let raw = null;
    try { raw = JSON.parse(root.localStorage.getItem(STORE_KEY) || 'null'); } catch (_) { raw = null; }
    const m = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {};
    return { settings: normSettings(m.settings), docs: m.docs && typeof m.docs === 'object' && !Array.isArray(m.docs) ? m.docs : {} };
  }
  function saveMemory(m) {
    const keys = Object.keys(m.docs);
    if (keys.length > MAX_DOCS) {
      keys.sort((a, b) => (Number(m.docs[b] && m.docs[b].at) || 0) - (Number(m.docs[a] && m.docs[a].at) || 0));
      for (const k of keys.slice(MAX_DOCS)) delete m.docs[k];
    }
    try { root.localStorage.setItem(STORE_KEY, JSON.stringify(m)); } catch (_) { /* a full storage only loses the memory */ }
  }
  const docKey = (d) => str(d.name) + '|' + d.width + 'x' + d.height;
  function docMemory(m, d) {
    const v = m.docs[docKey(d)];
    const obj = (x) => (x && typeof x === 'object' && !Array.isArray(x) ? x : {});
    return { titles: obj(v && v.titles), off: obj(v && v.off), on: obj(v && v.on), modes: obj(v && v.modes), at: Number(v && v.at) || 0 };
  }
  function editDoc(d, fn) {
    const m = loadMemory();
    const rec = docMemory(m, d);
    fn(rec);
    rec.at = Date.now();
    m.docs[docKey(d)] = rec;
    saveMemory(m);
  }
  function editSettings(fn) {
    const m = loadMemory();
    fn(m.settings);
    m.settings = normSettings(m.settings);
    saveMemory(m);
    return m.settings;
  }

  // ── read results and their bitmaps ────────────────────────────────────────────────────
  let lastRead = null;
  const closeImage = (img) => { try { if (img && typeof img.close === 'function') img.close(); } catch (_) { /* gone */ } };
  function freeResult(r) {
    if (!r || r.freed) return;
    r.freed = true;
    for (const k of r.keys) closeImage(k.image);
    for (const list of Object.values(r.crops || {})) for (const c of list) closeImage(c.image);
  }
  function hold(r) { if (r) r.holds = (r.holds || 0) + 1; return r; }
  function release(r) {
    if (!r) return;
    r.holds = Math.max(0, (r.holds || 0) - 1);
    if (!r.holds && r.retired) freeResult(r);
  }
  function retire(r) {
    if (!r) return;
    r.retired = true;
    if (!r.holds) freeResult(r);
  }

  async function decodeCapture(cap) {
    const raw = str(cap && (cap.imageBase64 || cap.base64));
    if (!raw) return null;
    const b64 = raw.startsWith('data:') ? raw.slice(raw.indexOf(',') + 1) : raw;
    const bin = root.atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return root.createImageBitmap(new Blob([bytes], { type: str(cap.mime) || 'image/png' }));
  }

  // ── walking the key layers ────────────────────────────────────────────────────────────
  // Key layers 0..k shown and every other top-level layer hidden, k from 0 up; each visit
  // sees that state. Every visibility changed is set back afterwards, also after a failure
  // or a stop. A layer Photoshop refuses to show is recorded as blocked; one it refuses to
  // hide as stuck on. Neither stops the walk.
  async function walkKeys(top, keyLayers, upTo, visit, stopped) {
    const before = new Map(top.map((l) => [l.id, l.visible !== false]));
    const now = new Map(before);
    const changed = new Set();
    const blocked = new Map(), stuck = new Map();
    const byId = new Map(top.map((l) => [l.id, l]));
    async function set(layer, visible) {
      if (now.get(layer.id) === visible) return;
      try {
        await bridge('ps.layer.visibility', { layerId: layer.id, visible });
        now.set(layer.id, visible);
        changed.add(layer.id);
      } catch (e) {
        if (visible) blocked.set(layer.id, messageOf(e));
        else stuck.set(layer.id, { name: layerLabel(layer), reason: messageOf(e) });
      }
    }
    try {
      const first = keyLayers[0];
      for (const l of top) {
        if (stopped()) throw stopError();
        if (l.id !== first.id) await set(l, false);
      }
      await set(first, true);
      for (let k = 0; k <= upTo; k++) {
        if (stopped()) throw stopError();
        if (k > 0) await set(keyLayers[k], true);
        await visit(k);
      }
    } finally {
      for (const id of changed) {
        const want = before.get(id);
        if (now.get(id) === want) continue;
        try {
          await bridge('ps.layer.visibility', { layerId: id, visible: want });
          now.set(id, want);
        } catch (e) {
          report('PSDVIDEO_READ_FAILED', T.notRestored(layerLabel(byId.get(id)), messageOf(e)));
        }
      }
    }
    return { blocked, stuck, names: byId };
  }

  function problemText(walk) {
    const lines = [];
    const names = (ids) => ids.map((id) => '「' + layerLabel(walk.names.get(id) || { id }) + '」').join('、');
    if (walk.blocked.size) {
      const ids = Array.from(walk.blocked.keys());
      lines.push('有 ' + ids.length + ' 个图层 PS 没让打开眼睛：' + names(ids) + '，这几步已跳过。原因：' + walk.blocked.get(ids[0]));
    }
    if (walk.stuck.size) {
      const ids = Array.from(walk.stuck.keys());
      lines.push('有 ' + ids.length + ' 个图层关不掉：' + names(ids) + '，它会一直盖在每一帧上，视频可能不对。原因：' + walk.stuck.get(ids[0]).reason);
    }
    return lines.join('\n');
  }

  // What changed between the read and the document now: '' when nothing did.
  function readDrift(result, info, list) {
    const parts = [];
    const d = result.doc;
    const id = info && info.hasDoc !== false ? info.id : null;
    if (String(id) !== String(d.id)) parts.push('文档编号 ' + d.id + ' → ' + (id === null || id === undefined ? '无' : id));
    if (info && (Number(info.width) !== Number(d.width) || Number(info.height) !== Number(d.height)))
      parts.push('画布 ' + d.width + 'x' + d.height + ' → ' + info.width + 'x' + info.height);
    const now = ((list && list.layers) || []).slice().reverse().filter((l) => l.kind !== 'group').map((l) => String(l.id));
    const old = result.keyIds.map(String);
    if (now.join('\u0000') !== old.join('\u0000')) {
      const added = now.filter((x) => !old.includes(x)).length;
      const removed = old.filter((x) => !now.includes(x)).length;
      let t = '顶层图层 ' + old.length + ' → ' + now.length + ' 个';
      if (added) t += '，多了 ' + added + ' 个';
      if (removed) t += '，少了 ' + removed + ' 个';
      if (!added && !removed) t += '，顺序变了';
      parts.push(t);
    }
    return parts.join('；');
  }

  // ── in-between frames from the local engine ──────────────────────────────────────────
  function u32(bytes, at) { return ((bytes[at] << 24) >>> 0) + (bytes[at + 1] << 16) + (bytes[at + 2] << 8) + bytes[at + 3]; }
  // The engine's binary answer: its JSON head and the frames' bytes. A frame record cut off
  // at the end is dropped.
  function parseTween(buffer) {
    const bytes = ArrayBuffer.isView(buffer) ? new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength) : new Uint8Array(buffer);
    if (bytes.length < 4) throw fail('引擎回包不完整');
    const n = u32(bytes, 0);
    if (4 + n > bytes.length) throw fail('引擎回包不完整');
    let head;
    try { head = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + n))); } catch (_) { throw fail('引擎回的头部不是 JSON'); }
    if (!head || head.ok === false) throw fail(str(head && head.error) || '引擎没算出来');
    const frames = [];
    let at = 4 + n;
    while (bytes.length - at >= 8) {
      const len = u32(bytes, at + 4);
      if (at + 8 + len > bytes.length) break;
      frames.push(bytes.slice(at + 8, at + 8 + len));
      at += 8 + len;
    }
    if (!frames.length) throw fail('引擎没回帧');
    return { head, frames, mime: str(head.mime) || 'image/png' };
  }

  async function jpegOf(image) {
    const c = el('canvas');
    c.width = image.width;
    c.height = image.height;
    c.getContext('2d').drawImage(image, 0, 0);
    const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/jpeg', 0.92));
    if (!blob) throw fail('关键帧转不成 JPEG');
    return new Uint8Array(await blob.arrayBuffer());
  }

  async function tweenFrames(imageA, imageB, opts) {
    const o = opts || {};
    const [a, b] = await Promise.all([jpegOf(imageA), jpegOf(imageB)]);
    const body = new Uint8Array(a.length + b.length);
    body.set(a, 0);
    body.set(b, a.length);
    const port = Number(root.K4_ENGINE_PORT) > 0 ? Number(root.K4_ENGINE_PORT) : 37894;
    const cloud = root.K4CloudTools && typeof root.K4CloudTools.routing === 'function' && root.K4CloudTools.routing();
    const url = 'http://127.0.0.1:' + port + '/tween?steps=' + TWEEN_STEPS + (cloud ? '&fmt=jpg' : '') + '&bin=1';
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), o.timeoutMs || TWEEN_MS);
    let res, buffer;
    try {
      res = await root.fetch(url, {
        method: 'POST', signal: ctl.signal, body,
        headers: { 'Content-Type': 'application/octet-stream', 'X-Head-Len': String(a.length) },
        __k4Job: { kind: 'tween', priority: 1, taskId: 'psd-video', shot: 0 },
      });
      if (!res.ok) throw fail('引擎返回 ' + res.status);
      if (!/octet-stream/i.test(str(res.headers.get('content-type')))) throw fail('引擎版本太旧（不认二进制回包）');
      buffer = await res.arrayBuffer();
    } catch (e) {
      if (e && e.name === 'AbortError') throw fail('引擎 180 秒还没算完');
      throw e;
    } finally { clearTimeout(timer); }
    const answer = parseTween(buffer);
    const out = [];
    try {
      for (const f of answer.frames) out.push(await root.createImageBitmap(new Blob([f], { type: answer.mime })));
    } catch (e) {
      for (const b2 of out) closeImage(b2);
      throw fail('引擎回的帧解不开');
    }
    return out;
  }

  // ── names from the assistant ─────────────────────────────────────────────────────────
  // A JSON array anywhere in the answer, else one name per line (numbers, bullets and quote
  // marks taken off); fewer lines than min(n, 2) is no list at all.
  function parseNames(text, n) {
    const t = str(text);
    const a = t.indexOf('['), b = t.lastIndexOf(']');
    if (a >= 0 && b > a) {
      try {
        const v = JSON.parse(t.slice(a, b + 1));
        if (Array.isArray(v) && v.length) return v.map((x) => (x === null || x === undefined ? '' : str(x)));
      } catch (_) { /* not JSON: read as lines */ }
    }
    const lines = t.split(/\r?\n/).map((line) => {
      let s = line.replace(/^\s+/, '');
      s = s.replace(/^(\d+\s*[.、:：)\]]|[-*•])\s*/, '');
      s = s.replace(/^["“'「]/, '');
      s = s.replace(/["”'」,，]$/, '');
      return s.trim();
    }).filter(Boolean);
    return lines.length >= Math.min(Number(n) || 0, 2) && lines.length ? lines : [];
  }

  // The overview the assistant looks at: two columns of before | after panes per step, the
  // change outlined in red, small changes zoomed in.
  function nameSheet(steps, keys) {
    const PANE_W = 384, PANE_H = 256, HEAD = 28, GAP = 12, INNER = 4;
    const CELL_W = 2 * PANE_W + INNER;
    const rows = Math.ceil(steps.length / 2);
    const c = el('canvas');
    c.width = 2 * CELL_W + 3 * GAP;
    c.height = rows * (HEAD + PANE_H) + (rows + 1) * GAP;
    const g = c.getContext('2d');
    g.fillStyle = '#202227';
    g.fillRect(0, 0, c.width, c.height);
    const font = '"Microsoft YaHei", "Noto Sans CJK SC", sans-serif';
    steps.forEach((s, i) => {
      const x0 = GAP + (i % 2) * (CELL_W + GAP), y0 = GAP + Math.floor(i / 2) * (HEAD + PANE_H + GAP);
      const A = keys[s.a].image, B = keys[s.b].image;
      const W = A.width, H = A.height;
      let region = [0, 0, W, H];
      const bb = s.bbox;
      if (bb && (bb[2] - bb[0]) * (bb[3] - bb[1]) < 0.2) {
        const bw = (bb[2] - bb[0]) * W, bh = (bb[3] - bb[1]) * H;
        let w = Math.min(W, Math.max(1.8 * bw, 1.8 * bh * 1.5, 0.15 * W));
        const h = Math.min(H, w * 2 / 3);
        w = h * 1.5;
        const cx = (bb[0] + bb[2]) / 2 * W, cy = (bb[1] + bb[3]) / 2 * H;
        region = [clamp(cx - w / 2, 0, Math.max(0, W - w)), clamp(cy - h / 2, 0, Math.max(0, H - h)), Math.min(w, W), h];
      }
      const pane = (img, px) => {
        const s2 = Math.min(PANE_W / region[2], PANE_H / region[3]);
        const dw = region[2] * s2, dh = region[3] * s2;
        const dx = px + (PANE_W - dw) / 2, dy = y0 + HEAD + (PANE_H - dh) / 2;
        g.drawImage(img, region[0], region[1], region[2], region[3], dx, dy, dw, dh);
        if (bb) {
          g.strokeStyle = '#ff3b30';
          g.lineWidth = 2;
          g.strokeRect(dx + (bb[0] * W - region[0]) * s2, dy + (bb[1] * H - region[1]) * s2, (bb[2] - bb[0]) * W * s2, (bb[3] - bb[1]) * H * s2);
        }
      };
      g.save();
      g.beginPath();
      g.rect(x0, y0 + HEAD, CELL_W, PANE_H);
      g.clip();
      pane(A, x0);
      pane(B, x0 + PANE_W + INNER);
      g.restore();
      g.textBaseline = 'top';
      g.fillStyle = '#fff';
      g.font = 'bold 18px ' + font;
      g.fillText(String(i + 1), x0 + 4, y0 + 4);
      g.fillStyle = 'rgba(255,255,255,0.6)';
      g.font = '13px ' + font;
      g.fillText('之前', x0 + 40, y0 + 8);
      g.fillText('之后', x0 + PANE_W + INNER + 4, y0 + 8);
    });
    return c;
  }

  // ── panel markup ─────────────────────────────────────────────────────────────────────
  function panelHtml() {
    const chips = (group, items) => '<div class="k4tw-chips k4pv-chips" data-pv-group="' + group + '">'
      + items.map(([v, label]) => '<button type="button" class="k4tw-chip" data-pv-chip="' + esc(v) + '">' + esc(label) + '</button>').join('') + '</div>';
    return '<div class="k4pv" data-pv-root>'
      + '<div class="k4pv-status" data-pv-status role="status" aria-live="polite"></div>'
      + '<div class="k4pv-progress" data-pv-progress hidden><div class="k4pv-bar" data-pv-bar></div></div>'
      + '<div class="k4pv-head"><span class="k4tw-section">步骤</span><button type="button" class="k4tw-btn sm" data-pv-act="name">让助手看图起名</button></div>'
      + '<div class="k4pv-steps" data-pv-steps><div class="k4pv-empty">' + esc(T.empty) + '</div></div>'
      + '<div class="k4tw-section">出片</div>'
      + '<div class="k4pv-label">比例（可多选，一次出几条）</div>' + chips('ratio', RATIOS)
      + '<div class="k4pv-label">背景</div>' + chips('bg', BACKGROUNDS)
      + '<label class="k4tw-slider k4pv-slider"><span>目标时长</span><input type="range" min="15" max="90" step="5" data-pv-target><span data-pv-target-val></span></label>'
      + '<div class="k4pv-label">背景音乐（选了就按鼓点切换）</div>'
      + '<div class="k4pv-drop" data-pv-drop data-k4-drop="audio"><span data-pv-music>把音乐文件拖到这里（mp3 / wav / m4a / flac）</span>'
      + '<button type="button" class="k4tw-btn sm" data-pv-act="nomusic">不要</button></div>'
      + '<button type="button" class="k4pv-switch" role="switch" aria-checked="true" tabindex="0" data-pv-watermark>水印 / 片尾署名</button>'
      + '<div class="k4tw-btns"><button type="button" class="k4tw-btn" data-pv-act="preview">预览</button>'
      + '<button type="button" class="k4tw-btn k4pv-primary" data-pv-act="export">出片</button></div>'
      + '<button type="button" class="k4tw-btn k4pv-stop" data-pv-act="stop" hidden>停下</button>'
      + '</div>';
  }

  // ── the mounted panel ────────────────────────────────────────────────────────────────
  function mount(body) {
    const q = (sel) => body.querySelector(sel);
    const P = {
      body, alive: true, busy: false, cancel: false, result: null, analysis: null, music: null, preview: null,
      status: q('[data-pv-status]'), progressBox: q('[data-pv-progress]'), bar: q('[data-pv-bar]'), list: q('[data-pv-steps]'),
      settings: loadMemory().settings, offs: [],
    };
    const stopped = () => P.cancel || !P.alive;
    P.stopped = stopped;

    function setStatus(text, level) {
      if (!P.status) return;
      P.status.textContent = str(text);
      P.status.className = 'k4pv-status' + (level ? ' is-' + level : '');
    }
    function setProgress(p) {
      if (p === null || p === undefined) { P.progressBox.hidden = true; return; }
      P.progressBox.hidden = false;
      P.bar.style.width = Math.round(clamp(p, 0, 1) * 1000) / 10 + '%';
    }
    function syncButtons() {
      const none = !(P.analysis && P.analysis.steps.length);
      const main = body.querySelector('[data-twrun]');
      if (main) main.disabled = P.busy;
      for (const act of ['preview', 'export', 'name']) { const b = q('[data-pv-act="' + act + '"]'); if (b) b.disabled = P.busy || none; }
      const nm = q('[data-pv-act="nomusic"]');
      if (nm) nm.disabled = P.busy;
      const stop = q('[data-pv-act="stop"]');
      if (stop) stop.hidden = !P.busy;
      for (const n of P.list.querySelectorAll('input, select')) n.disabled = P.busy;
    }
    function setBusy(on) {
      P.busy = on;
      if (on) P.cancel = false;
      syncButtons();
    }
    P.setStatus = setStatus;
    P.setProgress = setProgress;
    P.setBusy = setBusy;

    // Settings controls write through at once.
    function drawSettings() {
      const s = P.settings;
      for (const b of body.querySelectorAll('[data-pv-group="ratio"] [data-pv-chip]')) b.classList.toggle('on', s.ratios.includes(b.dataset.pvChip));
      for (const b of body.querySelectorAll('[data-pv-group="bg"] [data-pv-chip]')) b.classList.toggle('on', s.bg === b.dataset.pvChip);
      const range = q('[data-pv-target]');
      range.value = String(s.target);
      q('[data-pv-target-val]').textContent = s.target + ' 秒';
      const wm = q('[data-pv-watermark]');
      wm.classList.toggle('on', s.watermark);
      wm.setAttribute('aria-checked', s.watermark ? 'true' : 'false');
    }
    const flipWatermark = () => { P.settings = editSettings((s) => { s.watermark = !s.watermark; }); drawSettings(); };

    function onClick(e) {
      const t = e.target && e.target.closest ? e.target : null;
      if (!t) return;
      const chip = t.closest('[data-pv-chip]');
      if (chip) {
        const group = chip.parentElement.dataset.pvGroup, v = chip.dataset.pvChip;
        P.settings = editSettings((s) => {
          if (group === 'bg') s.bg = v;
          else if (s.ratios.includes(v)) { if (s.ratios.length > 1) s.ratios = s.ratios.filter((r) => r !== v); }
          else s.ratios = s.ratios.concat([v]);
        });
        drawSettings();
        return;
      }
      if (t.closest('[data-pv-watermark]')) { flipWatermark(); return; }
      const act = t.closest('[data-pv-act]');
      if (act && !act.disabled) {
        const a = act.dataset.pvAct;
        if (a === 'stop') { if (P.busy) { P.cancel = true; setStatus(T.stopping, 'warn'); } }
        else if (a === 'nomusic') { if (!P.busy) clearMusic(); }
        else if (a === 'export') exportAll(P);
        else if (a === 'preview') openPreview(P);
        else if (a === 'name') aiName(P);
        return;
      }
      const thumb = t.closest('[data-pv-thumb]');
      if (thumb) selectLayer(P, thumb.dataset.pvThumb);
      const sw = t.closest('[data-pv-switch]');
      if (sw) toggleStep(P, Number(sw.dataset.pvSwitch));
    }
    function onKey(e) {
      const wm = e.target && e.target.closest ? e.target.closest('[data-pv-watermark]') : null;
      if (wm && (e.key === ' ' || e.key === 'Enter')) { e.preventDefault(); flipWatermark(); }
    }
    function onInput(e) {
      if (e.target.matches('[data-pv-target]')) {
        P.settings = editSettings((s) => { s.target = Number(e.target.value); });
        q('[data-pv-target-val]').textContent = P.settings.target + ' 秒';
      }
    }
    function onChange(e) {
      const t = e.target;
      if (t.matches('[data-pv-title]')) commitTitle(P, Number(t.dataset.pvTitle), t.value);
      else if (t.matches('[data-pv-mode]')) commitMode(P, Number(t.dataset.pvMode), t.value);
    }
    function onEnter(e) { if (e.key === 'Enter' && e.target.matches && e.target.matches('[data-pv-title]')) e.target.blur(); }
    body.addEventListener('click', onClick);
    body.addEventListener('keydown', onKey);
    body.addEventListener('keydown', onEnter);
    body.addEventListener('input', onInput);
    body.addEventListener('change', onChange);
    P.offs.push(() => {
      body.removeEventListener('click', onClick);
      body.removeEventListener('keydown', onKey);
      body.removeEventListener('keydown', onEnter);
      body.removeEventListener('input', onInput);
      body.removeEventListener('change', onChange);
    });

    // ── music ──
    const zone = q('[data-pv-drop]');
    const musicLabel = q('[data-pv-music]');
    function drawMusic() {
      const m = P.music;
      if (!m) { musicLabel.textContent = '把音乐文件拖到这里（mp3 / wav / m4a / flac）'; zone.classList.remove('has'); return; }
      const beat = Render().beatOf(m.buffer);
      musicLabel.textContent = '♪ ' + m.name + (beat ? '（' + Math.round(beat.bpm) + ' BPM）' : '（没找到鼓点，按目标时长走）');
      zone.classList.add('has');
    }
    function clearMusic() { P.music = null; drawMusic(); }
    async function takeMusic(getBytes, fileName) {
      if (P.busy) return;
      setStatus(T.musicReading, '');
      try {
        const bytes = await getBytes();
        const isBuffer = Object.prototype.toString.call(bytes) === '[object ArrayBuffer]';
        if ((!isBuffer && !ArrayBuffer.isView(bytes)) || !bytes.byteLength) throw fail(str(bytes && bytes.error) || '读不了这个文件');
        const buf = isBuffer ? bytes : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
        const Ctx = root.OfflineAudioContext || root.webkitOfflineAudioContext;
        if (!Ctx) throw fail('这个环境处理不了声音');
        const audio = await new Ctx(2, 1, 48000).decodeAudioData(buf);
        if (audio.duration < MIN_MUSIC_S) throw fail(T.musicShort);
        const base = str(fileName).split(/[\\/]/).pop().replace(/\.[^.]*$/, '');
        P.music = { buffer: audio, name: base || '音乐' };
        Render().beatOf(audio);
        drawMusic();
        setStatus('背景音乐「' + P.music.name + '」已加上。', 'ok');
      } catch (e) {
        P.music = null;
        drawMusic();
        report('PSDVIDEO_MUSIC_FAILED', messageOf(e));
        setStatus(T.musicFailed(messageOf(e)), 'warn');
      }
    }
    P.takeMusic = takeMusic;
    const isMusicName = (n) => MUSIC_EXT.test(str(n));
    function onPageDragOver(e) {
      if (!e.dataTransfer) return;
      e.preventDefault();
      zone.classList.add('over');
    }
    function onPageDragLeave() { zone.classList.remove('over'); }
    function onPageDrop(e) {
      e.preventDefault();
      zone.classList.remove('over');
      const list = Array.from((e.dataTransfer && e.dataTransfer.files) || []);
      if (!list.length) return;
      const f = list.find((x) => isMusicName(x.name) || /^audio\//i.test(str(x.type)));
      if (!f) { setStatus(T.notAudio, 'warn'); return; }
      takeMusic(() => f.arrayBuffer(), f.name);
    }
    zone.addEventListener('dragover', onPageDragOver);
    zone.addEventListener('dragleave', onPageDragLeave);
    zone.addEventListener('drop', onPageDrop);
    P.offs.push(() => {
      zone.removeEventListener('dragover', onPageDragOver);
      zone.removeEventListener('dragleave', onPageDragLeave);
      zone.removeEventListener('drop', onPageDrop);
    });
    // Files dragged from the file manager arrive as the shell's drag events, by position.
    const inZone = (x, y) => {
      const r = zone.getBoundingClientRect();
      return r.width > 0 && x >= r.left - 8 && x <= r.right + 8 && y >= r.top - 8 && y <= r.bottom + 8;
    };
    const FD = root.uiwin && root.uiwin.fileDrop;
    if (FD && typeof FD.on === 'function') {
      const off = FD.on((ev) => {
        if (!P.alive || !ev) return;
        if (ev.type === 'leave') { zone.classList.remove('over'); return; }
        const inside = inZone(Number(ev.x), Number(ev.y));
        if (ev.type === 'over') { zone.classList.toggle('over', inside); return; }
        zone.classList.remove('over');
        if (ev.type !== 'drop' || !inside) return;
        const path = (ev.paths || []).find(isMusicName);
        if (!path) { setStatus(T.notAudio, 'warn'); return; }
        const save = files();
        if (!save || typeof save.readAudio !== 'function') { setStatus(T.noReadAudio, 'warn'); return; }
        takeMusic(() => save.readAudio(path), path);
      });
      if (typeof off === 'function') P.offs.push(off);
    }

    body._twRun = () => read(P);
    body._pvPanel = P;
    drawSettings();
    drawMusic();
    if (lastRead && !lastRead.freed) {
      P.result = lastRead;
      try { plan(P); } catch (e) { setStatus(T.readFailed(messageOf(e)), 'err'); }
      setStatus(T.reused(lastRead.doc.name), 'ok');
    } else {
      setStatus('', '');
    }
    syncButtons();
    P.syncButtons = syncButtons;
    return () => {
      P.alive = false;
      P.cancel = true;
      closePreview(P);
      for (const off of P.offs.splice(0)) { try { off(); } catch (_) { /* gone */ } }
      if (body._pvPanel === P) body._pvPanel = null;
    };
  }

  // ── reading ──────────────────────────────────────────────────────────────────────────
  async function readDocument(P) {
    const info = await bridge('ps.doc.info', {});
    if (!info || info.hasDoc === false || info.id === undefined || info.id === null) throw fail(T.noDoc, 'PSDVIDEO_READ_FAILED');
    const list = await bridge('ps.layer.list', {});
    const top = ((list && list.layers) || []).slice().reverse().map((l) => ({
      id: l.id, name: str(l.name), kind: str(l.kind), visible: l.visible !== false, locked: !!(l.locked && l.locked.any),
    }));
    const keyLayers = top.filter((l) => l.kind !== 'group');
    if (keyLayers.length < 2) throw fail(T.tooFew(keyLayers.length), 'PSDVIDEO_READ_FAILED');
    const W = Number(info.width), H = Number(info.height);
    const keys = [];
    let walk;
    try {
      walk = await walkKeys(top, keyLayers, keyLayers.length - 1, async (k) => {
        if (P.stopped()) throw stopError();
        const cap = await bridge('ps.regions.capture', { docId: info.id, selection: { left: 0, top: 0, right: W, bottom: H }, maxEdge: KEY_EDGE });
        const image = await decodeCapture(cap);
        if (!image) throw fail(T.noImage, 'PSDVIDEO_READ_FAILED');
        const l = keyLayers[k];
        keys.push({ id: l.id, name: l.name, kind: l.kind, image, locked: l.locked, blocked: '' });
        P.setProgress((k + 1) / keyLayers.length);
        P.setStatus(T.readingKey(k + 1, keyLayers.length), '');
      }, P.stopped);
    } catch (e) {
      for (const k of keys) closeImage(k.image);
      throw e;
    }
    for (const k of keys) if (walk.blocked.has(k.id)) k.blocked = walk.blocked.get(k.id);
    return {
      doc: { id: info.id, name: str(info.name), width: W, height: H }, top, keyIds: keyLayers.map((l) => l.id), keys,
      problems: problemText(walk), holds: 0,
    };
  }

  async function read(P) {
    if (P.busy) return;
    closePreview(P);
    P.setBusy(true);
    P.setProgress(0);
    P.setStatus(T.reading, '');
    try {
      await readInto(P);
    } catch (e) {
      if (isCancel(e)) P.setStatus(T.readStopped, 'warn');
      else {
        report(e.code, messageOf(e), 'PSDVIDEO_READ_FAILED');
        P.setStatus(T.readFailed(messageOf(e)), 'err');
      }
    } finally {
      P.setProgress(null);
      P.setBusy(false);
    }
  }

  async function readInto(P) {
    const result = await readDocument(P);
    if (lastRead && lastRead !== result) retire(lastRead);
    lastRead = result;
    if (!P.alive) return;
    P.result = result;
    plan(P);
    if (result.problems) report('PSDVIDEO_LAYER_LOCKED', result.problems);
    planStatus(P);
  }

  function planStatus(P) {
    const r = P.result, an = P.analysis;
    if (!r || !an) return;
    const auto = an.skipped.filter((s) => s.reason !== Core().SKIP.manual).length;
    const line = r.doc.name + '：' + r.keys.length + ' 张关键帧 → ' + an.steps.length + ' 步'
      + (auto ? '（自动跳过 ' + auto + ' 张）' : '') + '。可以改名、换动画、关掉不要的步骤；点缩略图会在 PS 里选中那个图层。';
    if (r.problems) P.setStatus(r.problems + '\n' + line, 'warn');
    else P.setStatus(line, 'ok');
  }

  // The source for the renderer: the key frames with the document's memory applied.
  function sourceOf(P, extra) {
    const r = P.result;
    const mem = docMemory(loadMemory(), r.doc);
    const keys = r.keys.map((k) => ({
      id: k.id, name: k.name, kind: k.kind, image: k.image, blocked: k.blocked,
      title: str(mem.titles[k.id]), forceMode: str(mem.modes[k.id]), forceInclude: !!mem.on[k.id],
    }));
    return Object.assign({ keys, crops: {}, tweens: {}, excluded: Object.assign({}, mem.off) }, extra || {});
  }

  function plan(P) {
    P.analysis = Render().prepare(sourceOf(P));
    drawSteps(P);
    if (P.syncButtons) P.syncButtons();
  }

  function whyText(P, i) {
    const an = P.analysis;
    const sk = an.skipped.find((s) => s.index === i);
    if (!sk) return '';
    if (sk.reason === Core().SKIP.blocked) return 'PS 没能打开这一层（多半是锁定了）';
    if (sk.reason === Core().SKIP.none) return '跟上一张一模一样';
    return sk.reason;
  }

  function drawSteps(P) {
    const r = P.result, an = P.analysis;
    const list = P.list;
    list.textContent = '';
    if (!r || !an) { el('div', 'k4pv-empty', list, T.empty); return; }
    const mem = docMemory(loadMemory(), r.doc);
    const ends = new Map(an.steps.map((s) => [s.b, s]));
    const C = Core();
    r.keys.forEach((k, i) => {
      const row = el('div', 'k4pv-row', list);
      row.dataset.pvRow = String(i);
      const step = ends.get(i);
      const on = i === 0 || !!step;
      const why = i === 0 ? '' : whyText(P, i);
      const sk = an.skipped.find((s) => s.index === i);
      const stuck = !!(sk && (sk.reason === C.SKIP.blocked || sk.reason === C.SKIP.none));
      row.classList.toggle('off', !on);
      row.classList.toggle('stuck', stuck);
      const thumb = el('canvas', 'k4pv-thumb', row);
      thumb.width = 64;
      thumb.height = 40;
      thumb.dataset.pvThumb = String(i);
      thumb.title = '点一下：在 Photoshop 里选中这个图层（方便对照着起名）';
      const g = k.image && !r.freed ? thumb.getContext('2d') : null;
      if (g) {
        const s = Math.max(64 / k.image.width, 40 / k.image.height);
        g.drawImage(k.image, (64 - k.image.width * s) / 2, (40 - k.image.height * s) / 2, k.image.width * s, k.image.height * s);
      }
      const mid = el('div', 'k4pv-mid', row);
      if (i === 0) {
        el('div', 'k4pv-fixed', mid, '原图');
        el('div', 'k4pv-sub', mid, '原图（起点）');
      } else {
        const input = el('input', 'k4pv-name', mid);
        input.type = 'text';
        input.maxLength = 40;
        input.dataset.pvTitle = String(i);
        input.value = str(mem.titles[k.id]);
        input.placeholder = step ? step.name : /^temp_raw_/i.test(k.name) ? 'AI 生成图' : k.name;
        const line = el('div', 'k4pv-line', mid);
        const last = i === r.keys.length - 1;
        el('span', 'k4pv-sub', line, on && step ? (C.STEP_LABEL[step.mode] || '') + (last ? ' · 成片' : '') : '已跳过：' + why);
        const sel = el('select', 'k4pv-mode', line);
        sel.dataset.pvMode = String(i);
        for (const [v, label] of MODES) { const o = el('option', '', sel, label); o.value = v; }
        sel.value = str(mem.modes[k.id]);
      }
      if (k.locked) { const lock = el('span', 'k4pv-lock', row, '🔒'); lock.title = '这个图层在 PS 里是锁定的'; }
      if (i > 0) {
        const sw = el('button', 'k4pv-toggle' + (on ? ' on' : ''), row);
        sw.type = 'button';
        sw.setAttribute('role', 'switch');
        sw.setAttribute('aria-checked', on ? 'true' : 'false');
        sw.dataset.pvSwitch = String(i);
        sw.title = stuck ? '这一步加不进来，点一下看原因' : '这一步要不要';
      }
    });
    for (const n of list.querySelectorAll('input, select')) n.disabled = P.busy;
  }

  function commitTitle(P, i, value) {
    const k = P.result && P.result.keys[i];
    if (!k) return;
    const v = str(value).trim().slice(0, 40);
    editDoc(P.result.doc, (m) => { if (v) m.titles[k.id] = v; else delete m.titles[k.id]; });
    plan(P);
  }
  function commitMode(P, i, value) {
    const k = P.result && P.result.keys[i];
    if (!k) return;
    editDoc(P.result.doc, (m) => { if (value) m.modes[k.id] = value; else delete m.modes[k.id]; });
    plan(P);
  }
  function toggleStep(P, i) {
    const r = P.result, an = P.analysis;
    if (!r || !an || !r.keys[i]) return;
    if (P.busy) { P.setStatus(T.busyEdit, 'warn'); return; }
    const k = r.keys[i];
    const on = an.steps.some((s) => s.b === i);
    const sk = an.skipped.find((s) => s.index === i);
    const name = str(docMemory(loadMemory(), r.doc).titles[k.id]) || k.name || '第 ' + (i + 1) + ' 层';
    if (!on && sk && sk.reason === Core().SKIP.blocked) { P.setStatus(T.stuckBlocked(name, k.blocked || sk.blocked || '原因不明'), 'warn'); return; }
    if (!on && sk && sk.reason === Core().SKIP.none) { P.setStatus(T.stuckSame(name), 'warn'); return; }
    editDoc(r.doc, (m) => {
      if (on) { m.off[k.id] = true; delete m.on[k.id]; } else { delete m.off[k.id]; m.on[k.id] = true; }
    });
    plan(P);
    if (!on && !P.analysis.steps.some((s) => s.b === i)) P.setStatus('「' + name + '」没加进来：' + (whyText(P, i) || '原因不明') + '。', 'warn');
    else planStatus(P);
  }
  async function selectLayer(P, index) {
    const r = P.result;
    const k = r && r.keys[Number(index)];
    if (!k || P.busy) return;
    try {
      await bridge('ps.layer.select', { layerId: k.id });
      P.setStatus('已在 Photoshop 里选中「' + layerLabel(k) + '」。', 'ok');
    } catch (e) {
      P.setStatus('没能在 PS 里选中「' + layerLabel(k) + '」：' + messageOf(e), 'warn');
    }
  }

  // ── export ───────────────────────────────────────────────────────────────────────────
  function pad2(n) { return String(n).padStart(2, '0'); }
  function folderName(name, when) {
    const d = when || new Date();
    const base = str(name).replace(/\.(psd|psb)$/i, '');
    return base + '_' + pad2(d.getMonth() + 1) + pad2(d.getDate()) + '_' + pad2(d.getHours()) + pad2(d.getMinutes());
  }

  async function closeUps(P, jobs) {
    const an = P.analysis, r = P.result;
    const wanted = [];
    for (const job of jobs) {
      for (const z of Render().zoomRequestsFor(an, job)) {
        for (const key of [z.a, z.b]) {
          if (!wanted.some((w) => w.key === key && Core().sameView(w.view, z.view))) wanted.push({ key, view: z.view });
        }
      }
    }
    const crops = {};
    if (!wanted.length) return crops;
    const highest = Math.max(...wanted.map((w) => w.key));
    const keyLayers = r.keyIds.map((id) => r.top.find((l) => l.id === id));
    const W = r.doc.width, H = r.doc.height;
    let done = 0;
    const walk = await walkKeys(r.top, keyLayers, highest, async (k) => {
      for (const w of wanted.filter((x) => x.key === k)) {
        if (P.stopped()) throw stopError();
        const [x, y, vw, vh] = w.view;
        const sel = { left: Math.floor(x * W), top: Math.floor(y * H), right: Math.min(W, Math.ceil((x + vw) * W)), bottom: Math.min(H, Math.ceil((y + vh) * H)) };
        P.setStatus('取推近用的高清局部 ' + (done + 1) + ' / ' + wanted.length + '……请别动 Photoshop。', '');
        const cap = await bridge('ps.regions.capture', { docId: r.doc.id, selection: sel, maxEdge: CROP_EDGE });
        const image = await decodeCapture(cap);
        if (image) {
          (crops[k] = crops[k] || []).push({ view: [sel.left / W, sel.top / H, (sel.right - sel.left) / W, (sel.bottom - sel.top) / H], image });
        }
        done++;
        P.setProgress(0.25 * done / wanted.length);
      }
    }, P.stopped).catch((e) => {
      for (const list of Object.values(crops)) for (const c of list) closeImage(c.image);
      throw e;
    });
    const problems = problemText(walk);
    if (problems) report('PSDVIDEO_LAYER_LOCKED', '取推近画面时：' + problems);
    return crops;
  }

  async function morphFrames(P, jobs) {
    const an = P.analysis, r = P.result;
    const steps = [];
    for (const job of jobs) {
      const beat = job.music ? Render().beatOf(job.music) : null;
      for (const s of Render().buildPlan(an, { preset: job.preset, bgMode: job.bgMode, target: job.target, beat }).steps) {
        if (s.mode === 'morph' && !steps.some((x) => x.a === s.a && x.b === s.b)) steps.push(s);
      }
    }
    const tweens = {};
    let told = false;
    for (let i = 0; i < steps.length; i++) {
      if (P.stopped()) throw stopError();
      const s = steps[i];
      P.setStatus('液化变形 ' + (i + 1) + ' / ' + steps.length + '……', '');
      try {
        tweens[s.a + '-' + s.b] = await tweenFrames(r.keys[s.a].image, r.keys[s.b].image);
      } catch (e) {
        if (!told) {
          told = true;
          report('PSDVIDEO_TWEEN_FALLBACK', '液化步骤「' + s.name + '」没拿到变形帧（' + messageOf(e) + '），这次用淡入代替。');
        }
      }
      P.setProgress(0.25 + 0.1 * (i + 1) / steps.length);
    }
    return tweens;
  }

  async function exportAll(P, retry) {
    if (!retry && (P.busy || !P.analysis || !P.analysis.steps.length)) return;
    closePreview(P);
    const result = P.result;
    const s = P.settings;
    const jobs = s.ratios.map((preset) => ({ preset, bgMode: s.bg, target: s.target, music: P.music ? P.music.buffer : null, watermark: s.watermark }));
    if (!retry) { P.setBusy(true); P.setProgress(0); }
    hold(result);
    let saved = 0;
    let crops = {}, tweens = {};
    let again = false;
    try {
      const info = await bridge('ps.doc.info', {});
      if (!info || info.hasDoc === false) throw fail(T.noDoc, 'PSDVIDEO_READ_FAILED');
      const list = await bridge('ps.layer.list', {});
      const drift = readDrift(result, info, list);
      if (drift) {
        if (retry) throw fail('刚重新读过，Photoshop 里的文档还是跟读到的对不上（' + drift + '）。读取和出片中间先别动 Photoshop；一直这样请把这句话原样反馈给我们', 'PSDVIDEO_READ_FAILED');
        P.setStatus('Photoshop 里的文档跟刚才读的不一样了（' + drift + '），先自动重新读取一遍……', 'warn');
        await readInto(P);
        again = true;
        return;
      }
      crops = await closeUps(P, jobs);
      tweens = await morphFrames(P, jobs);
      const save = files();
      if (!save || typeof save.begin !== 'function' || typeof save.writeFile !== 'function') throw fail(T.noSave, 'PSDVIDEO_SAVE_FAILED');
      const begun = await save.begin(folderName(result.doc.name));
      if (!begun || begun.ok !== true) throw fail(str(begun && begun.error) || '建不了保存文件夹', 'PSDVIDEO_SAVE_FAILED');
      const an = Object.assign({}, P.analysis, { src: Object.assign({}, P.analysis.src, { crops, tweens }) });
      for (let i = 0; i < jobs.length; i++) {
        const job = jobs[i];
        const onProgress = (p) => {
          P.setProgress(0.35 + 0.65 * (i + p) / jobs.length);
          P.setStatus('出片 ' + job.preset + '（' + (i + 1) + ' / ' + jobs.length + '）' + Math.round(p * 100) + '%', '');
        };
        onProgress(0);
        let out;
        try {
          out = await Render().render(an, Object.assign({}, job, { shouldStop: P.stopped, onProgress }));
        } catch (e) {
          if (!/^PSDVIDEO_/.test(str(e && e.code))) e.code = 'PSDVIDEO_RENDER_FAILED';
          throw e;
        }
        const stem = job.preset.replace(':', 'x') + '-' + job.bgMode;
        for (const [name, bytes] of [[stem + '.mp4', out.mp4], [stem + '-cover.png', new Uint8Array(await out.cover.arrayBuffer())]]) {
          const w = await save.writeFile(begun.token, name, bytes);
          if (!w || w.ok !== true) throw fail(name + ' 没存上：' + (str(w && w.error) || '未知原因'), 'PSDVIDEO_SAVE_FAILED');
        }
        saved++;
      }
      const place = str(begun.dir) || '桌面\\修图过程视频\\';
      let opened = null;
      try { opened = typeof save.openFolder === 'function' ? await save.openFolder(begun.token) : null; } catch (e) { opened = { ok: false, error: messageOf(e) }; }
      if (opened && opened.ok === true) P.setStatus('做好了 ' + saved + ' 条视频（含封面），存在 ' + place + '，已帮你打开文件夹。', 'ok');
      else P.setStatus('做好了 ' + saved + ' 条视频（含封面），存在 ' + place + '。文件夹没自动打开（' + (str(opened && opened.error) || '原因不明') + '），自己去这个位置找。', 'warn');
    } catch (e) {
      if (isCancel(e)) P.setStatus('已停下' + (saved ? '，前面做好的 ' + saved + ' 条已经存了' : '') + '。图层显示已还原。', 'warn');
      else {
        report(e && e.code, messageOf(e), 'PSDVIDEO_RENDER_FAILED');
        P.setStatus('没做完：' + messageOf(e) + (saved ? '（前面做好的 ' + saved + ' 条已经存了）' : ''), 'err');
      }
    } finally {
      for (const list of Object.values(crops)) for (const c of list) closeImage(c.image);
      for (const list of Object.values(tweens)) for (const b of list) closeImage(b);
      release(result);
      if (again && P.alive) await exportAll(P, true);
      if (!retry) { P.setProgress(null); P.setBusy(false); }
    }
  }

  // ── preview ──────────────────────────────────────────────────────────────────────────
  function closePreview(P) {
    const pv = P && P.preview;
    if (!pv) return;
    P.preview = null;
    pv.close();
  }

  function fmtTime(t) {
    const s = Math.max(0, Math.floor(t + 1e-6));
    return Math.floor(s / 60) + ':' + pad2(s % 60);
  }

  function openPreview(P) {
    if (P.busy || !P.analysis || !P.analysis.steps.length) return;
    closePreview(P);
    const result = hold(P.result);
    const s = P.settings;
    const ratios = s.ratios.slice();
    const back = el('div', 'k4pv-backdrop', doc.body);
    back.setAttribute('data-ui-overlay', '');
    back.setAttribute('role', 'dialog');
    back.setAttribute('aria-label', '修图过程视频预览');
    const card = el('div', 'k4pv-card', back);
    const bar = el('div', 'k4pv-bar-top', card);
    el('span', 'k4pv-title', bar, '预览');
    const chips = el('div', 'k4tw-chips', bar);
    el('span', 'k4pv-note', bar, '预览是低清版；出片时推近处换高清、液化换变形');
    const closeBtn = el('button', 'k4tw-btn sm', bar, '关闭');
    closeBtn.type = 'button';
    closeBtn.dataset.pvPreviewClose = '';
    const stageBox = el('div', 'k4pv-stage', card);
    const canvas = el('canvas', 'k4pv-canvas', stageBox);
    const loading = el('div', 'k4pv-loading', stageBox, '准备中…');
    const ctl = el('div', 'k4pv-controls', card);
    const play = el('button', 'k4tw-btn sm', ctl, '暂停');
    play.type = 'button';
    play.dataset.pvPlay = '';
    const seek = el('input', 'k4pv-seek', ctl);
    seek.type = 'range';
    seek.min = '0';
    seek.max = '1000';
    seek.value = '0';
    const clock = el('span', 'k4pv-clock', ctl, '0:00 / 0:00');

    const pv = { ratio: ratios[0], player: null, playing: false, pos: 0, startedAt: 0, raf: 0, audio: null, source: null, dragging: false, seq: 0, closed: false };
    P.preview = pv;

    const stopSound = () => {
      if (pv.source) { try { pv.source.stop(); } catch (_) { /* ended */ } pv.source = null; }
    };
    const nowPos = () => {
      if (!pv.playing) return pv.pos;
      if (pv.source && pv.audio) return pv.pos + (pv.audio.currentTime - pv.startedAt);
      return pv.pos + (root.performance.now() - pv.startedAt) / 1000;
    };
    function startClock() {
      stopSound();
      const p = pv.player;
      if (p && p.music) {
        try {
          if (!pv.audio) { const A = root.AudioContext || root.webkitAudioContext; pv.audio = A ? new A() : null; }
          if (pv.audio) {
            const src = pv.audio.createBufferSource();
            src.buffer = p.music;
            src.connect(pv.audio.destination);
            src.start(0, Math.min(pv.pos, p.music.duration));
            pv.source = src;
            pv.startedAt = pv.audio.currentTime;
            return;
          }
        } catch (_) { pv.source = null; }
      }
      pv.startedAt = root.performance.now();
    }
    function draw(t) {
      const p = pv.player;
      if (!p) return;
      const frame = p.frameAt(t);
      const g = canvas.getContext('2d');
      g.drawImage(frame, 0, 0, canvas.width, canvas.height);
      if (!pv.dragging) seek.value = String(Math.round(clamp(t / p.duration, 0, 1) * 1000));
      clock.textContent = fmtTime(t) + ' / ' + fmtTime(p.duration);
    }
    function tick() {
      pv.raf = 0;
      if (pv.closed || !pv.playing || !pv.player) return;
      let t = nowPos();
      if (t >= pv.player.duration) {
        // The end: stay on the last frame; the next play starts from the beginning.
        pv.playing = false;
        stopSound();
        draw(pv.player.duration);
        pv.pos = 0;
        play.textContent = '播放';
        return;
      }
      draw(t);
      pv.raf = root.requestAnimationFrame(tick);
    }
    function setPlaying(on) {
      if (!pv.player) return;
      if (on === pv.playing) return;
      if (on) {
        pv.playing = true;
        startClock();
        play.textContent = '暂停';
        pv.raf = root.requestAnimationFrame(tick);
      } else {
        pv.pos = nowPos();
        pv.playing = false;
        stopSound();
        play.textContent = '播放';
        draw(pv.pos);
      }
    }
    function fit(size) {
      const r = stageBox.getBoundingClientRect();
      const room = { w: Math.max(160, r.width), h: Math.max(160, r.height) };
      const scale = Math.min(1, room.w / size[0], room.h / size[1]);
      canvas.width = Math.max(1, Math.round(size[0] * scale));
      canvas.height = Math.max(1, Math.round(size[1] * scale));
    }
    async function load(ratio) {
      const seq = ++pv.seq;
      pv.ratio = ratio;
      for (const c of chips.children) c.classList.toggle('on', c.dataset.pvRatio === ratio);
      if (pv.playing) { pv.playing = false; stopSound(); }
      pv.player = null;
      loading.hidden = false;
      try {
        const src = Object.assign({}, P.analysis, { src: Object.assign({}, P.analysis.src, { crops: {}, tweens: {} }) });
        const player = await Render().player(src, { preset: ratio, bgMode: s.bg, target: s.target, music: P.music ? P.music.buffer : null, watermark: s.watermark });
        if (pv.closed || seq !== pv.seq) return;
        pv.player = player;
        fit(player.size);
        loading.hidden = true;
        pv.pos = 0;
        setPlaying(true);
        draw(0);
      } catch (e) {
        if (pv.closed || seq !== pv.seq) return;
        report(e && e.code, messageOf(e), 'PSDVIDEO_RENDER_FAILED');
        P.setStatus('预览没打开：' + messageOf(e), 'err');
        closePreview(P);
      }
    }
    for (const ratio of ratios) {
      const c = el('button', 'k4tw-chip', chips, ratio);
      c.type = 'button';
      c.dataset.pvRatio = ratio;
      c.addEventListener('click', () => { if (ratio !== pv.ratio) load(ratio); });
    }
    play.addEventListener('click', () => setPlaying(!pv.playing));
    seek.addEventListener('pointerdown', () => { pv.dragging = true; });
    const endDrag = () => { pv.dragging = false; };
    seek.addEventListener('pointerup', endDrag);
    seek.addEventListener('change', endDrag);
    seek.addEventListener('input', () => {
      if (!pv.player) return;
      pv.pos = Number(seek.value) / 1000 * pv.player.duration;
      if (pv.playing) startClock();
      draw(pv.pos);
    });
    const onKey = (e) => { if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closePreview(P); } };
    doc.addEventListener('keydown', onKey, true);
    back.addEventListener('click', (e) => { if (e.target === back) closePreview(P); });
    closeBtn.addEventListener('click', () => closePreview(P));
    pv.close = () => {
      pv.closed = true;
      pv.playing = false;
      if (pv.raf) root.cancelAnimationFrame(pv.raf);
      stopSound();
      if (pv.audio) { try { pv.audio.close(); } catch (_) { /* closed */ } pv.audio = null; }
      doc.removeEventListener('keydown', onKey, true);
      back.remove();
      release(result);
    };
    pv.state = () => ({ ratio: pv.ratio, playing: pv.playing, pos: nowPos(), duration: pv.player ? pv.player.duration : 0, loaded: !!pv.player });
    load(pv.ratio);
  }

  // ── naming by the assistant ──────────────────────────────────────────────────────────
  async function aiName(P) {
    if (P.busy || !P.analysis || !P.analysis.steps.length) return;
    const A = root.K4AssistantPanel;
    if (!A || typeof A.analyzeImage !== 'function') { P.setStatus('助手模块没加载，重新打开软件再试', 'err'); return; }
    let state = null;
    try { state = typeof A.connectionState === 'function' ? A.connectionState() : null; } catch (_) { state = null; }
    if (!state || !state.ready || state.mode === 'free') { P.setStatus('要先在「助手」里配好能看图的模型（自己的模型，或者平台模型），再来让它起名。', 'warn'); return; }
    const steps = P.analysis.steps.slice(0, NAME_STEPS);
    const r = hold(P.result);
    P.setBusy(true);
    try {
      P.setStatus('正在拼总览图……', '');
      const sheet = nameSheet(steps, r.keys);
      const blob = await new Promise((resolve) => sheet.toBlob(resolve, 'image/jpeg', 0.88));
      if (!blob) throw fail('总览图没拼出来');
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let bin = '';
      for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      const n = steps.length;
      const hints = steps.map((s, i) => (i + 1) + '. 图层「' + (s.layerNames[0] || '') + '」，软件自动判断：' + (Core().STEP_LABEL[s.mode] || '')).join('\n');
      const prompt = '这是一张人像照片的修图过程。图里一共 ' + n + ' 格，按编号排列；每格左边是这一步之前、右边是这一步之后，红框是这一步改动的地方'
        + '（改动小的格子已经放大到红框附近）。' + '\n'
        + '请对比每一格左右两边，用 2 到 8 个汉字说出这一步具体做了什么，给视频当步骤字幕。说动作和对象，例如：换地铁背景、加路人、整体压暗、提亮皮肤、液化瘦脸、加烟雾、补窗外光、修手指。'
        + '看不出区别就写「细节修饰」。不要写「图层」「调整」这种空话。' + '\n'
        + '各步的图层名和软件的粗略判断（只作参考，以图为准）：' + '\n'
        + hints + '\n'
        + '只回一个 JSON 数组，按编号顺序，一共 ' + n + ' 个字符串，例如 ["换背景","加路人"]，不要别的文字。';
      P.setStatus('正在问助手（会先弹一个确认框）……', '');
      const answer = await A.analyzeImage(prompt, { mime: 'image/jpeg', base64: root.btoa(bin) }, { confirm: true });
      if (!answer || answer.cancelled || (answer.ok === false && answer.cancelled)) { P.setStatus('没有发送。', ''); return; }
      if (answer.ok !== true) throw fail(str(answer.message || answer.error) || '助手没回话');
      const names = parseNames(answer.text, n);
      if (!names.length) throw fail('助手回的不是名字列表：' + Array.from(str(answer.text)).slice(0, 80).join(''));
      let filled = 0;
      editDoc(r.doc, (m) => {
        steps.forEach((s, i) => {
          const name = Array.from(str(names[i]).trim()).slice(0, 16).join('');
          const id = r.keys[s.b].id;
          if (name && !str(m.titles[id])) { m.titles[id] = name; filled++; }
        });
      });
      if (P.alive && P.result === r) plan(P);
      P.setStatus('助手起好了 ' + filled + ' 个名字' + (filled < steps.length ? '（你自己改过名的那几步没动）' : '') + '，不满意可以直接改。', 'ok');
    } catch (e) {
      report(e && e.code, messageOf(e), 'PSDVIDEO_AINAME_FAILED');
      P.setStatus('起名没成功：' + messageOf(e), 'err');
    } finally {
      release(r);
      P.setBusy(false);
    }
  }

  function open() {
    const W = root.K4ToolWorkbench;
    if (!W || typeof W.open !== 'function') throw fail(T.noStrip, 'TOOL_OPEN_FAILED');
    const store = root.PRESETS;
    const preset = store && typeof store.presetById === 'function' ? store.presetById(PRESET_ID) : null;
    const h = W.open('psd-video', preset || { id: PRESET_ID });
    if (!h) throw fail(T.noStrip, 'TOOL_OPEN_FAILED');
    return h;
  }

  root.K4PsdVideo = Object.freeze({
    KEY_EDGE, CROP_EDGE, TWEEN_STEPS, STORE_KEY, PRESET_ID, TEXT: T,
    configure, panelHtml, mount, open, walkKeys, readDrift, tweenFrames, parseTween, parseNames, nameSheet, folderName,
    loadMemory, lastRead: () => lastRead,
  });
})(typeof window !== 'undefined' ? window : globalThis);
