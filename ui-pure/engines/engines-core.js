/* K4EnginesCore — the pure logic under the engines card: what each of the three tiers is and
 * needs, what each capability is in each tier, which engine process serves it, which tier the
 * machine actually reaches from a matting engine snapshot, and the pure half of downloading
 * models (manifest merge, speed verdict, cloud-drive card, download source). It draws nothing
 * and calls no command; the host hands snapshots in. Nothing here throws on missing input. */
(function (root) {
  'use strict';

  const freeze = (o) => Object.freeze(o);
  const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const obj = (v) => (v && typeof v === 'object' ? v : {});

  const TIERS = freeze({
    1: freeze({
      n: 1, head: '基础', sub: '不用装任何东西，什么电脑都能跑', dev: '随便什么机器', gpu: 0, disk: 0,
      need: '零安装', needShort: '已就绪', gpuText: '不挑显卡', ico: 'cpu',
      gets: freeze(['校色', '快速对齐', '轻量抠像', '快速人体']),
      why: '这一档的东西已经在软件里了，不需要下载任何东西，也不需要显卡。',
    }),
    2: freeze({
      n: 2, head: '拓展', sub: '下几个模型，抠像和人体都变准', dev: '4-6G 显卡内存', gpu: 6, disk: 3.9,
      need: '一键下载 3.9G', needShort: '要下 3.9G', gpuText: '要 4-6G 显卡内存', ico: 'gpu',
      gets: freeze(['标准抠像', '人体（准）', '分割', '细节还原']),
      why: '模型要单独下 —— 太大，塞不进安装包。',
    }),
    3: freeze({
      n: 3, head: '高性能', sub: '要 N 卡，解锁最细的几样', dev: 'N 卡 · 6-12G 显卡内存', gpu: 12, disk: 10.6,
      need: '要 N 卡 + 再下 6.7G', needShort: '要下 6.7G + N 卡', gpuText: '要 N 卡 6-12G', ico: 'gpu',
      gets: freeze(['高精抠像', '人体（细 6 倍）', '打字抠', '精修边缘']),
      why: '这一档要有 N 卡；不保证哪块独立显卡一定能用，装上后以检测结果为准。',
    }),
  });

  const cap = (c) => freeze(Object.assign(c, { form: freeze(c.form), tiers: freeze(c.tiers), need: freeze(c.need) }));
  const CAPS = freeze([
    cap({ id: 'color', name: '校色', ico: 'palette', swap: false, same: true, plain: '把颜色校准回原图的色调',
      form: ['已内置', '已内置', '已内置'], tiers: ['本机算法', '本机算法', '本机算法'], need: [null, null, null],
      note: '把 AI 图的颜色校准回原图色调。三档完全一样，不用下任何东西 —— 它是软件自带的。', swapNote: '' }),
    cap({ id: 'align', name: '对齐', ico: 'grid', swap: false, same: false, plain: '修 AI 图的位置偏移',
      form: ['快速对齐', '快速对齐', '快速对齐'], tiers: ['网格对齐', '网格对齐', '网格对齐'], need: [null, null, null],
      note: 'AI 出图时画面会有一点点偏移，它负责拉回来。它只做很轻的调整，不会把修好的脸又扭歪。', swapNote: '' }),
    cap({ id: 'matting', name: '抠像', ico: 'scissors', swap: true, same: false, plain: '把人从背景里分出来',
      form: ['普通抠', '精确抠', '高精抠'],
      tiers: ['轻量 BiRefNet-lite 110M', '标准 1024 · BiRefNet-matting 467M', '高精 2048 · HR-matting-fp16 450M'],
      need: [null, '下 467M', '下 450M + 12G 显卡内存'],
      note: '把人从背景里抠出来。三档都装在同一个引擎里，不用另外装东西。',
      swapNote: '三档只能开一个，换了就把上一个换掉，电脑里永远只跑一个。' }),
    cap({ id: 'segment', name: '人体', ico: 'person', swap: true, same: false, plain: '按部位分成头发、脸、衣服',
      form: ['快速分', '精确分', '精细分'],
      tiers: ['快 · segformer_b2 105M', '准 · SCHP 18/20 类 255M×2', '细 · Sapiens2 0.8b 3.1G'],
      need: [null, '下 510M', '下 3.1G + 要 N 卡'],
      note: '按部位拆图层（头发/脸/上衣/裤子…）。第三档比第一档细 6 倍。',
      swapNote: '三档只能开一个，换了就把上一个换掉。' }),
    cap({ id: 'sam2', name: '分割', ico: 'crosshair', swap: true, same: false, plain: '你框哪里它就分哪里',
      form: ['框一下', '框准点', '打字抠'],
      tiers: ['tiny 129M（约 37ms）', 'base+ 325M（配套解码器待确认）', 'large 849M（约 120ms）'],
      need: [null, '下 20M 配套小件', '下 849M + 8G 显卡内存'],
      note: '你框住哪里，它就把框里的东西分出来；最高档还能直接打字，比如打「台灯」，把画面里所有台灯都分出来。',
      swapNote: '三档只能开一个，换档时两个部分一起换。' }),
    cap({ id: 'detail', name: '细节还原', ico: 'sparkle', swap: false, same: true, plain: '把压掉的锐度补回来',
      form: [null, '补锐度', '补锐度'], tiers: [null, '用原图高频补回锐度', '用原图高频补回锐度'], need: ['基础档没有这个能力', null, null],
      note: '⚠ 这一样不在基础档：它需要加速引擎，本机算法做不到。', swapNote: '' }),
    cap({ id: 'tween', name: '调强度', ico: 'wave', swap: false, same: true, plain: '把两张成品之间的强度拉成一条连续的量',
      form: [null, '可调', '可调'], tiers: [null, '在两张成品之间连续调', '在两张成品之间连续调'], need: ['基础档没有这个能力', null, null],
      note: '⚠ 这一样不在基础档：它需要加速引擎。基础档下只能整数档跳，不能连续调。', swapNote: '' }),
    cap({ id: 'matte', name: '精修边缘', ico: 'edge', swap: false, same: true, plain: '把抠出来的边修干净（头发丝、半透明）',
      form: [null, null, '修边'], tiers: [null, null, 'ViTMatte 精修边缘'], need: ['基础档没有这个能力', '拓展档也没有', null],
      note: '⚠ 只有最高档有：抠完之后把边缘（头发丝、半透明的地方）修干净。', swapNote: '' }),
  ]);
  const CAP_BY_ID = new Map(CAPS.map((c) => [c.id, c]));

  const WIRE = freeze(['matting', 'segment', 'sam2']);
  const INSTALLED_KEYS = ['matting', 'segment', 'sam2', 'sam3', 'matte', 'tween'];

  const ENGINE_OF_CAP = freeze({ color: 'match', align: 'match', detail: 'match', matting: 'matting', segment: 'matting', sam2: 'matting', tween: 'matting', matte: 'matting' });

  const TIER_MODELS = freeze({
    1: freeze(['matting-lite', 'segment-segformer', 'sam2-tiny-enc']),
    2: freeze(['matting-std', 'segment-schp-atr', 'segment-schp-lip', 'sam2-base-enc']),
    3: freeze(['matting-hr', 'segment-sapiens', 'sam2-large-enc', 'sam3-text', 'matte-vitmatte']),
  });

  const DOWNLOAD_DEFAULTS = freeze({ speedThresholdKBps: 200, probeBytes: 1048576, probeTimeoutMs: 3000 });

  const validTier = (n) => n === 1 || n === 2 || n === 3;

  function capEngine(id) { return Object.prototype.hasOwnProperty.call(ENGINE_OF_CAP, id) ? ENGINE_OF_CAP[id] : ''; }
  function engineRunning(rec) { const s = obj(rec).state; return s === 'running' || s === 'old-code'; }
  function capEngineFrame(id, engines) {
    const which = capEngine(id);
    if (!which) return 'off';
    if (engineRunning(obj(engines)[which])) return 'ok';
    return which === 'match' ? 'degraded' : 'off';
  }

  function tierFromEngine(snap) {
    const tiers = obj(obj(snap).tiers);
    let min = 0;
    for (const k of WIRE) {
      const v = num(tiers[k]);
      if (v > 0 && (min === 0 || v < min)) min = v;
    }
    return min;
  }
  function missingKinds(snap) { const tiers = obj(obj(snap).tiers); return WIRE.filter((k) => !(num(tiers[k]) > 0)); }
  function installedMap(snap) {
    const tiers = obj(obj(snap).tiers);
    const out = {};
    for (const k of INSTALLED_KEYS) out[k] = num(tiers[k]);
    return out;
  }

  function capForm(rec, n) {
    if (!rec || !validTier(n) || !Array.isArray(rec.form)) return null;
    const f = rec.form[n - 1];
    return f === undefined || f === null || f === '' ? null : f;
  }
  function capsInTier(n) {
    if (!validTier(n)) return [];
    return CAPS.map((c) => {
      const form = capForm(c, n);
      return {
        id: c.id, name: c.name, ico: c.ico, swap: c.swap, same: !!c.same, plain: c.plain || '',
        form, text: c.tiers[n - 1] === undefined ? null : c.tiers[n - 1], need: c.need[n - 1] === undefined ? null : c.need[n - 1],
        state: form ? 'on' : 'none', note: c.note, swapNote: c.swapNote || '',
      };
    });
  }
  function isComparable(rec) {
    if (!rec || !Array.isArray(rec.tiers)) return false;
    if (rec.swap === true) return true;
    return !(rec.tiers[0] === rec.tiers[1] && rec.tiers[1] === rec.tiers[2]);
  }
  function comparableCaps() { return CAPS.filter(isComparable); }
  function sameCaps() {
    return CAPS.filter((c) => !isComparable(c) && c.tiers.some((t) => t !== null && t !== undefined) && c.tiers[0] !== null && c.tiers[0] !== undefined);
  }
  function higherTierWith(id, from) {
    const c = CAP_BY_ID.get(id);
    if (!c) return 0;
    for (let n = Math.max(1, Math.trunc(num(from)) + 1); n <= 3; n++) {
      if (c.tiers[n - 1] !== null && c.tiers[n - 1] !== undefined) return n;
    }
    return 0;
  }

  function engineUp(snap) {
    const s = obj(snap);
    if (s.available === true || s.multiCapable === true) return true;
    const tiers = obj(s.tiers);
    return Object.keys(tiers).some((k) => num(tiers[k]) > 0);
  }
  function tierInstalled(n, snap) {
    const m = installedMap(snap);
    if (n === 1) return true;
    if (n === 2) return m.matting >= 2 || m.segment >= 2;
    if (n === 3) return m.matting >= 3 || m.segment >= 3 || m.sam2 >= 3;
    return false;
  }
  function tierMissing(n, snap) {
    const m = installedMap(snap);
    const parts = [];
    if (n === 2) {
      if (m.matting < 2) parts.push('精确抠');
      if (m.segment < 2) parts.push('精确分');
    } else if (n === 3) {
      if (m.matting < 3) parts.push('高精抠');
      if (m.segment < 3) parts.push('精细分');
      if (m.sam2 < 3) parts.push('打字抠');
      // These have a single model each, reported as 1 when present: presence, never tier 3.
      if (!(m.sam3 > 0)) parts.push('打字抠的模型');
      if (!(m.matte > 0)) parts.push('精修边缘');
    }
    return parts.length ? '还差 ' + parts.join('、') : '';
  }

  function computeDevice(snap) {
    const s = obj(snap);
    if (s.available !== true) return { known: false, onCpu: false, label: '', detail: '' };
    const provider = str(s.provider);
    const onCpu = provider ? provider === 'CPUExecutionProvider' : (!str(s.device) || /^cpu/i.test(str(s.device).trim()));
    return {
      known: true, onCpu,
      label: onCpu ? '用 CPU 算 · 会慢些' : '',
      detail: '抠像、人体、分割这些' + (onCpu ? '现在用 CPU 算，会比用显卡慢一些。' : '现在用显卡算。'),
    };
  }

  function usableCount(n) {
    let count = 0;
    for (const e of capsInTier(n)) {
      if (e.form) count += 1;
      else if (e.text) { try { console.warn('[外挂卡] ' + e.id + ' 档' + n + ' 有说明但没有形态，按没有算'); } catch (_) {} }
    }
    return count;
  }
  function statusLine(n, snap) {
    if (!validTier(n)) return { tier: 0, head: '还没探测', sub: '点下面的档位看看', ok: false };
    return { tier: n, head: TIERS[n].head, sub: TIERS[n].sub, ok: tierInstalled(n, snap) };
  }

  function footprint(n, snap) {
    const t = validTier(n) ? TIERS[n] : null;
    const models = obj(obj(snap).models);
    let sum = 0, counted = 0;
    if (t) {
      for (const key of TIER_MODELS[n]) {
        const b = num(obj(models[key]).bytes);
        if (b > 0) { sum += b; counted += 1; }
      }
    }
    const disk = counted ? Math.round((sum / 1073741824) * 10) / 10 : (t ? t.disk : 0);
    return { disk, gpu: t ? t.gpu : 0, gpuText: t ? t.gpuText : '不挑显卡', measured: counted > 0 };
  }
  function tierTable(snap) {
    return [1, 2, 3].map((n) => ({ n, head: TIERS[n].head, dev: TIERS[n].dev, ico: TIERS[n].ico, disk: footprint(n, snap).disk, installed: tierInstalled(n, snap) }));
  }

  function downloadState(catalog, key) {
    const models = obj(obj(catalog).models);
    const entry = Object.prototype.hasOwnProperty.call(models, key) ? models[key] : null;
    if (!entry || typeof entry !== 'object') return { can: false, reason: '这台机器上没登记这个模型' };
    const dl = obj(entry.download);
    if (dl.available !== true) return { can: false, reason: str(dl.reason) || '还没有可信的下载地址和校验值' };
    if (entry.state === 'present') return { can: true, installed: true, bytes: num(entry.bytes) };
    if (entry.state === 'broken') return { can: true, reason: '文件在，但校验没过，可以重下', installed: false, bytes: num(entry.bytes) };
    return { can: true, installed: false, bytes: num(dl.bytes) };
  }
  function humanSize(bytes) {
    const b = num(bytes);
    if (b <= 0) return '';
    if (b < 1048576) return Math.round(b / 1024) + 'K';
    if (b < 1073741824) return Math.round(b / 1048576) + 'M';
    return (Math.round((b / 1073741824) * 10) / 10).toFixed(1) + 'G';
  }

  function mergeManifests(builtin, remote) {
    const fallback = Object.assign({}, DOWNLOAD_DEFAULTS);
    const rf = obj(obj(remote).fallback);
    for (const k of Object.keys(rf)) {
      const v = rf[k];
      if (typeof v === 'number' && Number.isFinite(v) && v > 0) fallback[k] = v;
      else if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v)) && Number(v) > 0) fallback[k] = Number(v);
    }
    const models = Object.assign({}, obj(obj(builtin).models));
    const rm = obj(obj(remote).models);
    for (const key of Object.keys(rm)) {
      const entry = obj(rm[key]);
      const local = obj(models[key]);
      const next = Object.assign({}, entry);
      // State and size come from detection on this machine; a manifest cannot know them.
      if (next.state === undefined && local.state !== undefined) next.state = local.state;
      if (next.bytes === undefined && local.bytes !== undefined) next.bytes = local.bytes;
      models[key] = next;
    }
    return { fallback, models };
  }

  function speedOf(bytes, ms) {
    const b = num(bytes), t = num(ms);
    if (b <= 0 || t <= 0) return 0;
    return b / 1024 / (t / 1000);
  }
  function classifySpeed(probe, fallback) {
    const p = obj(probe);
    const cfg = obj(fallback || DOWNLOAD_DEFAULTS);
    const wanted = num(cfg.probeBytes) > 0 ? num(cfg.probeBytes) : 1048576;
    const threshold = num(cfg.speedThresholdKBps) > 0 ? num(cfg.speedThresholdKBps) : 200;
    if (p.ok !== true) {
      const err = str(p.error);
      return { route: 'pan', reason: 'connect', speed: 0, text: '连不上下载服务器' + (err ? '（' + err + '）' : '') };
    }
    const speed = speedOf(p.bytes, p.ms);
    // A sample that did not complete would read as an inflated speed.
    if (num(p.bytes) < wanted) return { route: 'pan', reason: 'incomplete', speed, text: '下载太慢，试了一小块就没下完' };
    if (speed < threshold) return { route: 'pan', reason: 'slow', speed, text: '网速 ' + Math.round(speed) + ' KB/秒，比 ' + threshold + ' KB/秒 慢' };
    return { route: 'direct', reason: 'fast', speed, text: '网速 ' + Math.round(speed) + ' KB/秒，够快' };
  }
  function fallbackCard(model, decision) {
    const m = obj(model);
    const link = str(m.panLink);
    return {
      title: '这次走网盘拿模型',
      why: str(obj(decision).text) || '下载服务器太慢',
      link, code: str(m.panCode),
      steps: ['点下面的「复制链接」，在浏览器里打开', '下载后解压，会得到一个文件夹', '点「打开模型文件夹」，把解压出来的文件夹整个拖进去，覆盖就行'],
      missing: link ? '' : '这个模型还没配网盘链接，先找客服',
    };
  }
  const isHttps = (u) => /^https:\/\//i.test(str(u).trim());
  function primarySource(item) {
    const it = obj(item);
    for (const f of Array.isArray(it.files) ? it.files : []) {
      for (const s of Array.isArray(obj(f).sources) ? f.sources : []) {
        const u = typeof s === 'string' ? s : obj(s).url;
        if (isHttps(u)) return str(u).trim();
      }
    }
    return isHttps(it.url) ? str(it.url).trim() : '';
  }

  const K4EnginesCore = freeze({
    TIERS, CAPS, WIRE, TIER_MODELS, ENGINE_OF_CAP, DOWNLOAD_DEFAULTS,
    capEngine, engineRunning, capEngineFrame, tierFromEngine, missingKinds, installedMap,
    capForm, capsInTier, isComparable, comparableCaps, sameCaps, higherTierWith,
    engineUp, tierInstalled, tierMissing, computeDevice, usableCount, statusLine,
    footprint, tierTable, downloadState, humanSize,
    mergeManifests, classifySpeed, speedOf, fallbackCard, primarySource,
  });
  if (root) root.K4EnginesCore = K4EnginesCore;
  if (typeof module === 'object' && module.exports) module.exports = K4EnginesCore;
})(typeof window !== 'undefined' ? window : null);
