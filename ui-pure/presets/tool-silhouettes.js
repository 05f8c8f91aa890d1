/* K4ToolSilhouettes — the program's tools as silhouette assets of the preset canvas: the
 * fixed table of tools and groups, seeding of missing tool assets and launcher presets into
 * an account, the icons, the test whether a tool asset is still the factory seed, the icon
 * rail beside the figure, its hit test, and opening a tool. Seats and the factory test go by
 * slot, never by table position: a retired slot (5, the poster tool) stays free. */
(function (root) {
  'use strict';

  const INK = 'rgba(235,240,250,.92)';
  const COLOURS = ['currentColor', '#ffffff', INK];
  const row = (slot, key, group, kind, title, module, mode, description, outline) => Object.freeze({
    slot, key, group, kind, title, module, mode, description, outline,
    assetId: '__tool_' + key + '__', presetId: '__tool_' + key + '_default__',
  });
  // Outlines are ASCII path data in a 24×24 box; the factory test compares Blob sizes with
  // these texts' lengths, which only agree while every byte is one character.
  const definitions = Object.freeze([
    row(0, 'partition', 'region', 'region-partition', '全局分区', 'K4RegionWorkbench', 'partition', '读取当前 Photoshop 画布，划分区域并分别安排生成，再预览和传回结果。', 'M4 4h16v16H4zM12 4v16M4 12h16'),
    row(1, 'tiles', 'region', 'region-tiles', '分块增强', 'K4RegionWorkbench', 'tiles', '将画布拆成带重叠的网格块，逐块增强并检查拼接边缘。', 'M3 3h8v8H3zM13 3h8v8h-8zM3 13h8v8H3zM13 13h8v8h-8z'),
    row(2, 'stitch', 'region', 'region-stitch', '多区拼接', 'K4RegionWorkbench', 'stitch', '建立多个处理区域，分别生成后按原画布位置组合预览与传回。', 'M3 5h10v7H3zM11 12h10v7H11zM8 12v4h3'),
    row(3, 'dlss', 'region', 'dlss', 'DLSS', 'K4DLSS', undefined, '抓取 Photoshop 选区，调整原尺寸画质增强参数，比较结果并传回图层。', 'M4 18V6l5 6 5-6v12M17 6h3v12h-3'),
    row(4, 'scene', 'creative', 'scene-pack', '场景', 'K4CreativeTools', 'scene', '选择场景包、元素与摄影条件，结合当前画布和参考图生成场景。', 'M2 19l6-8 4 5 3-3 7 6zM17 5a2 2 0 1 0 0 4a2 2 0 1 0 0-4'),
    row(6, 'hemisynth', 'creative', 'hemisynth', '半合成', 'K4CreativeTools', 'hemisynth', '围绕人物设置体块、垂悬元素和参考素材，填写结构化描述进行半合成。', 'M12 3a4 4 0 1 0 0 8a4 4 0 1 0 0-8M5 21c1-5 4-7 7-7M14 15h6v6h-6z'),
    row(7, 'kao', 'creative', 'kao', '尻特效', 'K4CreativeTools', 'kao', '抓取 Photoshop 中标注的区域，设置粒子、光学与运动参数生成特效。', 'M12 2l2 6 6 2-6 2-2 6-2-6-6-2 6-2zM19 16l1 3 3 1-3 1-1 3-1-3-3-1 3-1z'),
    row(8, 'color-match', 'quality', 'color-match', '双区颜色匹配', 'K4ColorTools', 'match', '分别抓取目标区与颜色参考区，调整匹配参数并检查结果后传回。', 'M8 4a6 6 0 1 0 0 12a6 6 0 1 0 0-12M16 8a6 6 0 1 0 0 12a6 6 0 1 0 0-12'),
    row(9, 'color-grade', 'quality', 'color-grade', 'AI 调色', 'K4ColorTools', 'grade', '抓取当前图像，填写调色要求，生成并比较颜色调整结果。', 'M12 3a9 9 0 1 0 0 18c1.5 0 2-1 2-2s-1-2 0-3 4 0 5-2a9 9 0 0 0-7-11M7 11h.01M10 7h.01M15 7h.01'),
    row(10, 'image-scopes', 'quality', 'image-scopes', '图像示波器', 'K4ImageScopes', undefined, '读取当前画布，以直方图、波形和矢量视图检查亮度与颜色分布。', 'M3 20h18M5 20V14M9 20V8M13 20V11M17 20V5M21 20v-7'),
    row(11, 'batch-queue', 'manage', 'batch-queue', '照片批处理', 'K4BatchQueue', undefined, '查看并管理本机照片队列，为每项保留图片、区域与参数，按顺序执行。', 'M4 6h16M4 12h16M4 18h10M18 16l3 2-3 2z'),
    row(12, 'seam-review', 'quality', 'seam-review', 'AI 修图痕迹检测', 'K4SeamReview', undefined, '抓取当前 Photoshop 文档整张画布，在本机检测疑似 AI 修图痕迹，每处痕迹传回成一个标注图层（装在一个组里）供人工复查。', 'M10 3a7 7 0 1 0 0 14a7 7 0 1 0 0-14M15 15l6 6M7 10h6'),
    row(13, 'matting', 'region', 'tool-matting', '抠像', 'K4BaseTools', 'matting', '抓取 Photoshop 选区，用本机引擎把主体抠出来，传回带蒙版的图层。', 'M6 3a3 3 0 1 0 0 6a3 3 0 1 0 0-6M6 15a3 3 0 1 0 0 6a3 3 0 1 0 0-6M8.5 7.5L20 18M8.5 16.5L20 6'),
    row(14, 'segment', 'region', 'tool-segment', '人体解析', 'K4BaseTools', 'segment', '抓取 Photoshop 选区，本机认出头发、脸、衣服、手臂等部位，每个部位传回成一个带蒙版的图层。', 'M12 2a3 3 0 1 0 0 6a3 3 0 1 0 0-6M7 10h10l-1 6h-8zM9 16l-1 6M15 16l1 6'),
    row(15, 'sam2', 'region', 'tool-sam2', '指哪抠哪', 'K4BaseTools', 'sam2', '用 Photoshop 选区当框，本机引擎给出几个候选，挑一个传回成蒙版。', 'M3 8V3h5M16 3h5v5M21 16v5h-5M8 21H3v-5M12 9v6M9 12h6'),
    row(16, 'glow', 'region', 'tool-glow', '辉光', 'K4BaseTools', 'glow', '抓取 Photoshop 选区，在本机预览里调整辉光，确认后按原尺寸计算并传回。全程本地计算。', 'M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8M12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2'),
    row(17, 'camera', 'creative', 'tool-camera', '3D 镜头', 'K4CameraLight', 'camera', '抓取当前画面，在 3D 预览里调整机位方向、仰角和距离，按新视角重新生成。', 'M3 7h4l2-3h6l2 3h4v13H3zM12 10a3.5 3.5 0 1 0 0 7a3.5 3.5 0 1 0 0-7'),
    row(18, 'light', 'creative', 'tool-light', '灯光', 'K4CameraLight', 'light', '抓取当前画面，手绘或在 3D 里摆放灯光，也可以自动拆出现有光源，按新布光重新照亮。', 'M9 18h6M10 21h4M12 3a6 6 0 0 0-4 10.5c.7.7 1 1.5 1 2.5h6c0-1 .3-1.8 1-2.5A6 6 0 0 0 12 3'),
    row(19, 'eyegaze', 'region', 'tool-eyegaze', '眼神调整', 'K4EyeGaze', undefined, '抓取 Photoshop 选区里的人脸，改眼神方向、挪眼珠、调眼珠和瞳孔大小，拖滑块实时看，确认后把两只眼传回成一个新图层。全程本机计算。', 'M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6'),
    row(20, 'psd-video', 'creative', 'tool-psd-video', '修图过程视频', 'K4PsdVideo', undefined, '读取 Photoshop 里开着的 PSD / PSB，按盖印层一步步还原修图过程，自动推近、调色刷新、卡音乐鼓点，出抖音、小红书、B站等比例的视频。全程本机计算。', 'M3 5h14v14H3zM17 10l4-3v10l-4-3M8 9v6l5-3z'),
  ]);
  const groups = Object.freeze([
    Object.freeze({ key: 'region', title: '区域与增强', description: '分块、拼接、画质增强，以及抠像、人体解析、指哪抠哪、辉光和眼神调整。' }),
    Object.freeze({ key: 'creative', title: '创作与灯光', description: '幕布、场景、半合成、特效、3D 镜头、灯光和修图过程视频。' }),
    Object.freeze({ key: 'quality', title: '颜色与检查', description: '校色、示波器和 AI 修图痕迹检测。' }),
    Object.freeze({ key: 'manage', title: '批处理与助手', description: '照片批处理、Agent 收件箱和低频资料入口。' }),
  ]);
  const HUB_OUTLINE = 'M10 14h44v36H10zM18 22h12v12H18zM36 22h10v4H36zM36 30h10v4H36zM18 40h28v4H18z';
  const hub = Object.freeze({ id: '__tool_hub__', title: '工具与功能', x: 0.025, y: 0.24, w: 0.18, h: 0.12, z: 1100, outline: HUB_OUTLINE });
  const CREATIVE_MODULE = 'K4CreativeTools';

  function clampSize(size, fallback) {
    const n = Number(size);
    return Math.max(12, Math.min(256, Number.isFinite(n) && n > 0 ? Math.round(n) : fallback));
  }
  const ink = (colour) => (COLOURS.includes(colour) ? colour : 'currentColor');

  function get(kind, key, id) {
    const wanted = [kind, key, id].filter((v) => typeof v === 'string' && v);
    if (!wanted.length) return null;
    return definitions.find((d) => wanted.some((w) => w === d.kind || w === d.key || w === d.assetId || w === d.presetId)) || null;
  }
  function getPreset(preset) {
    if (typeof preset === 'string') return get(preset, preset, preset);
    const kind = preset && typeof preset.kind === 'string' ? preset.kind : '';
    return kind ? definitions.find((d) => d.kind === kind) || null : null;
  }
  function group(key) { return groups.find((g) => g.key === key) || null; }

  function icon(value, size, colour, mask) {
    const def = value && typeof value === 'object' && value.outline ? value : get(value, value, value);
    if (!def) return '';
    const s = clampSize(size, 24);
    const c = ink(colour);
    return '<svg xmlns="http://www.w3.org/2000/svg" width="' + s + '" height="' + s + '" viewBox="0 0 24 24" fill="none" stroke="' + c +
      '" stroke-width="' + (mask ? 3 : 1.75) + '" stroke-linecap="round" stroke-linejoin="round"><path d="' + def.outline + '"/></svg>';
  }
  function hubIcon(size, colour, mask) {
    const s = clampSize(size, 64);
    const c = ink(colour);
    return '<svg xmlns="http://www.w3.org/2000/svg" width="' + s + '" height="' + s + '" viewBox="0 0 64 64" fill="' + (mask ? c : 'none') + '" fill-rule="evenodd" stroke="' + c +
      '" stroke-width="' + (mask ? 1 : 3) + '" stroke-linejoin="round"><path d="' + HUB_OUTLINE + '"/></svg>';
  }
  const svgBlob = (text) => new root.Blob([text], { type: 'image/svg+xml' });

  function seat(def) {
    return { x: 0.04 + (def.slot % 2) * 0.78, y: Math.min(0.88, 0.06 + Math.floor(def.slot / 2) * 0.15), w: 0.14, h: 0.094, z: 1000 + def.slot };
  }
  function asset(def) {
    return Object.assign({ id: def.assetId, name: def.title, icon: '' }, seat(def), {
      hidden: true, builtin: true, display: svgBlob(icon(def, 256, INK, false)), mask: svgBlob(icon(def, 256, '#ffffff', true)),
    });
  }
  function hubAsset() {
    return { id: hub.id, name: hub.title, icon: '', x: hub.x, y: hub.y, w: hub.w, h: hub.h, z: hub.z, hidden: false, builtin: true,
      display: svgBlob(hubIcon(256, INK, false)), mask: svgBlob(hubIcon(256, '#ffffff', true)) };
  }
  function preset(def, parameters) {
    return { id: def.presetId, title: def.title, kind: def.kind, category: def.assetId, content: JSON.stringify(parameters || {}), _isFactory: true, toolLauncher: def.key, source: 'builtin-tool' };
  }

  const idsOf = (list) => new Set((Array.isArray(list) ? list : []).map((x) => x && x.id));
  const noCheck = () => {};

  async function ensureHub({ assets, putAsset, check = noCheck } = {}) {
    check();
    if (idsOf(assets).has(hub.id)) return { added: 0 };
    await putAsset(hubAsset());
    check();
    return { added: 1 };
  }
  // Nothing that exists is touched: the user's names, visibility, placement and presets stay.
  async function ensure({ assets, presets, putAsset, putPreset, normalize, defaults, check = noCheck } = {}) {
    const haveAssets = idsOf(assets);
    const havePresets = idsOf(presets);
    let assetsAdded = 0, presetsAdded = 0;
    for (const def of definitions) {
      check();
      if (putAsset && !haveAssets.has(def.assetId)) { await putAsset(asset(def)); check(); assetsAdded++; }
      if (putPreset && !havePresets.has(def.presetId)) {
        const params = typeof defaults === 'function' ? defaults(def) : {};
        const rec = preset(def, params);
        await putPreset(typeof normalize === 'function' ? normalize(rec) : rec);
        check();
        presetsAdded++;
      }
    }
    return { assetsAdded, presetsAdded };
  }

  const near = (a, b) => Math.abs(Number(a) - b) <= 0.000001;
  const isSvgBlob = (b, text) => !!b && typeof b.size === 'number' && /^image\/svg\+xml/.test(String(b.type || '')) && b.size === text.length;
  function isFactoryAsset(a) {
    if (!a || typeof a !== 'object') return false;
    const def = definitions.find((d) => d.assetId === a.id);
    if (!def || a.name !== def.title) return false;
    const s = seat(def);
    if (!['x', 'y', 'w', 'h', 'z'].every((k) => near(a[k], s[k]))) return false;
    return isSvgBlob(a.display, icon(def, 256, INK, false)) && isSvgBlob(a.mask, icon(def, 256, '#ffffff', true));
  }

  const CELL = 24, GAP = 4, EDGE = 2, INSET = 12, STEP = 28;
  const clear = (a, b, margin) => a.x + a.w + margin <= b.x || b.x + b.w + margin <= a.x || a.y + a.h + margin <= b.y || b.y + b.h + margin <= a.y;
  function previewLayout(assets, frame, obstacles) {
    const out = {};
    const f = frame || {};
    const nums = ['width', 'height', 'canvasWidth', 'canvasHeight', 'canvasLeft', 'canvasTop'].map((k) => Number(f[k]));
    if (!nums.every(Number.isFinite)) return out;
    const [width, height, cw, ch, cl, ct] = nums;
    if (!(width > 0 && height > 0 && cw > 0 && ch > 0)) return out;
    const list = Array.isArray(assets) ? assets : [];
    // The person's picture is never moved or shrunk to make room.
    const occupied = [{ x: cl, y: ct, w: cw, h: ch }];
    for (const o of Array.isArray(obstacles) ? obstacles : []) {
      const r = { x: Number(o.x !== undefined ? o.x : o.left), y: Number(o.y !== undefined ? o.y : o.top), w: Number(o.w !== undefined ? o.w : o.width), h: Number(o.h !== undefined ? o.h : o.height) };
      if ([r.x, r.y, r.w, r.h].every(Number.isFinite)) occupied.push(r);
    }
    const factory = [];
    for (const a of list) {
      if (!a || a.hidden) continue;
      if (isFactoryAsset(a)) factory.push(a);
      else occupied.push({ x: cl + a.x * cw, y: ct + a.y * ch, w: a.w * cw, h: a.h * ch });
    }
    factory.sort((a, b) => definitions.findIndex((d) => d.assetId === a.id) - definitions.findIndex((d) => d.assetId === b.id));
    const offers = [];
    for (let y = INSET; y + CELL <= height - INSET; y += STEP) offers.push({ x: EDGE, y }, { x: width - EDGE - CELL, y });
    for (let x = INSET; x + CELL <= width - INSET; x += STEP) offers.push({ x, y: EDGE }, { x, y: height - EDGE - CELL });
    const taken = [];
    for (const o of offers) {
      if (taken.length >= factory.length) break;
      const cell = { x: o.x, y: o.y, w: CELL, h: CELL };
      if (cell.x < EDGE || cell.y < EDGE || cell.x + CELL > width - EDGE || cell.y + CELL > height - EDGE) continue;
      if (!occupied.every((r) => clear(cell, r, EDGE))) continue;
      if (!taken.every((r) => clear(cell, r, GAP))) continue;
      taken.push(cell);
    }
    factory.forEach((a, i) => {
      const c = taken[i];
      if (c) out[a.id] = { x: (c.x - cl) / cw, y: (c.y - ct) / ch, w: CELL / cw, h: CELL / ch, rail: true };
    });
    return out;
  }
  function previewAsset(a, layout) {
    const cell = layout && a && layout[a.id];
    return cell ? Object.assign({}, a, { x: cell.x, y: cell.y, w: cell.w, h: cell.h }) : a;
  }
  function previewHitTest(assets, layout, x, y) {
    const list = Array.isArray(assets) ? assets : [];
    for (let i = list.length - 1; i >= 0; i--) {
      const a = list[i];
      if (!a || a.hidden) continue;
      const cell = layout && layout[a.id];
      const r = cell || a;
      if (!(x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h)) continue;
      if (cell) return a;
      const hit = a._hit;
      if (!hit || !hit.data || !hit.w || !hit.h) continue;
      const cx = Math.min(hit.w - 1, Math.floor(((x - a.x) / a.w) * hit.w));
      const cy = Math.min(hit.h - 1, Math.floor(((y - a.y) / a.h) * hit.h));
      if (hit.data[cy * hit.w + cx]) return a;
    }
    return null;
  }

  function moduleOf(globals, def) { const g = globals || root || {}; return g[def.module] || null; }
  // The page's rest (kit/late-scripts.js) holds most tools' modules and runs just after the
  // page's first picture: until it has, a tool whose module is not there yet counts as there,
  // and opening it waits for the rest.
  function restPending(globals) {
    const L = (globals || root || {}).K4LateScripts;
    return !!(L && typeof L.restPending === 'function' && L.restPending());
  }
  function available(globals, p) {
    const def = getPreset(p);
    const mod = def && moduleOf(globals, def);
    return !!(mod ? typeof mod.open === 'function' : def && restPending(globals));
  }
  function open(globals, p) {
    const def = getPreset(p);
    if (!def) throw new Error('这条预设没有对应的工具工作面');
    const g = globals || root || {};
    if (!moduleOf(g, def) && restPending(g)) {
      return new Promise((resolve, reject) => g.K4LateScripts.afterRest(() => { try { resolve(open(globals, p)); } catch (e) { reject(e); } }));
    }
    const launcher = !!p && p.id === def.presetId && p.toolLauncher === def.key;
    const creative = def.module === CREATIVE_MODULE;
    const bench = g.K4ToolWorkbench;
    if (bench && typeof bench.has === 'function' && bench.has(def.key)) {
      const can = typeof bench.canOpen === 'function' ? bench.canOpen(def.key) : bench.canOpen !== false;
      if (can && (launcher || !creative)) return bench.open(def.key, p);
    }
    const mod = moduleOf(g, def);
    if (!mod || typeof mod.open !== 'function') throw new Error(def.title + '工具未加载，请重新打开软件');
    if (creative) return launcher ? mod.open(def.mode) : mod.open(def.mode, p);
    if (def.mode) return mod.open(def.mode);
    return mod.open();
  }

  const K4ToolSilhouettes = Object.freeze({
    definitions, groups, group, hub, hubIcon, hubAsset, ensureHub, get, getPreset, icon, asset, preset, ensure,
    available, open, isFactoryAsset, previewLayout, previewAsset, previewHitTest, seat, INK,
  });
  if (root) root.K4ToolSilhouettes = K4ToolSilhouettes;
  if (typeof module === 'object' && module.exports) module.exports = K4ToolSilhouettes;
})(typeof window !== 'undefined' ? window : (typeof globalThis !== 'undefined' ? globalThis : null));
