/* K4CreativePresets — preset packages that carry creative presets with their images: each
 * creative preset travels with a portable bundle of the images its project names. On import the
 * images are stored first, under fresh ids, in one transaction, and only then are the presets
 * written, so a preset never points at an image that is not there and fresh ids never replace
 * another preset's images. */
(function (root) {
  'use strict';

  const KINDS = Object.freeze(['scene-pack', 'poster', 'hemisynth', 'kao']);
  const MiB = 1024 * 1024;
  const fail = (message) => Object.assign(new Error(message), { code: 'CREATIVE_TOOL_FAILED' });
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const need = (name, file) => (root && root[name]) || (typeof require === 'function' ? require(file) : null);
  const core = () => need('K4CreativeCore', './creative-tools-core.js');
  const media = () => need('K4CreativeMedia', './creative-tools-media.js');

  let services = {};
  function configure(s) { services = Object.assign({}, services, s || {}); }
  const presets = (o) => o.presets || services.presets || root.PRESETS;
  async function withStore(o, work) {
    if (o.store) return work(o.store);
    const S = need('K4CreativeStore', './creative-tools-store.js');
    const store = S.create();
    try { return await work(store); } finally { store.close(); }
  }

  // Key order must not decide whether two projects are the same.
  function stable(v) {
    if (Array.isArray(v)) return '[' + v.map(stable).join(',') + ']';
    if (isObj(v)) return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + stable(v[k])).join(',') + '}';
    return JSON.stringify(v);
  }
  function projectOf(content) {
    const C = core();
    const value = typeof content === 'string' ? JSON.parse(content) : content;
    return C.portable(C.state(value, false));
  }

  async function exportPackage(text, options) {
    const o = options || {};
    const pkg = JSON.parse(text);
    const items = (isObj(pkg) && Array.isArray(pkg.items) ? pkg.items : []).filter((i) => isObj(i) && KINDS.includes(i.kind));
    // A package without creative presets leaves as it came, without opening the creative store.
    if (!items.length) return text;
    const bundles = [];
    let chars = 0;
    await withStore(o, async (store) => {
      for (const item of items) {
        const project = projectOf(item.content);
        const bundle = await media().exportBundle(project, store);
        for (const a of bundle.assets) chars += a.base64.length;
        if (chars > 132 * MiB) throw fail('创作预设附件超过 96 MB，请分组导出');
        bundles.push({ presetId: String(item.id), bundle });
      }
    });
    if (bundles.length) pkg.creativeBundles = bundles;
    return JSON.stringify(pkg, null, 2);
  }

  async function importPackage(pkg, options) {
    const o = options || {};
    const C = core();
    const P = presets(o);
    if (!isObj(pkg) || pkg.format !== 'lumivander-presets' || !Array.isArray(pkg.items) || pkg.items.length > 1000) throw fail('预设包格式无效');
    const list = pkg.creativeBundles === undefined ? [] : pkg.creativeBundles;
    if (!Array.isArray(list) || list.length > 100) throw fail('创作预设附件格式无效');
    const items = pkg.items.map((i) => (isObj(i) ? Object.assign({}, i) : i));
    const byId = new Map(items.filter((i) => isObj(i) && typeof i.id === 'string').map((i) => [i.id, i]));
    const present = (id) => !!(P && typeof P.presetById === 'function' && P.presetById(id));
    const seen = new Set();
    const imported = new Map();
    let bytes = 0;
    for (const att of list) {
      if (!isObj(att) || typeof att.presetId !== 'string' || !att.presetId || seen.has(att.presetId)) throw fail('创作预设附件重复或无效');
      seen.add(att.presetId);
      const item = byId.get(att.presetId);
      if (!item || !KINDS.includes(item.kind)) throw fail('创作附件找不到对应预设');
      let same = false;
      try { same = stable(projectOf(item.content)) === stable(projectOf(att.bundle && att.bundle.state)); } catch (_) { same = false; }
      if (!same) throw fail('创作附件与预设配置不一致');
      const result = await media().importBundle(att.bundle, o.media);
      for (const a of result.assets) bytes += Number.isFinite(a.fullBytes) ? a.fullBytes : a.full.size;
      if (bytes > 96 * MiB) throw fail('创作预设附件超过 96 MB');
      imported.set(att.presetId, result);
    }
    for (const item of items) {
      if (!isObj(item) || !KINDS.includes(item.kind) || imported.has(item.id)) continue;
      let ids;
      try { ids = C.referenceIds(projectOf(item.content), false); } catch (_) { continue; }
      if (ids.size) throw fail('创作预设缺少图片附件，请从原设备导出完整预设包');
    }
    const fresh = [...imported.entries()].filter(([id]) => !present(id));
    const assets = [];
    for (const [id, r] of fresh) { byId.get(id).content = JSON.stringify(r.state); assets.push(...r.assets); }
    return withStore(o, async (store) => {
      if (assets.length) await store.bundle(null, assets);
      const res = await P.importPresets(items, { byIdOnly: true });
      for (const [id, r] of fresh) if (present(id)) await store.pin(id, r.state);
      return res;
    });
  }

  const K4CreativePresets = Object.freeze({ configure, exportPackage, importPackage, kinds: KINDS });
  if (root) root.K4CreativePresets = K4CreativePresets;
  if (typeof module === 'object' && module.exports) module.exports = K4CreativePresets;
})(typeof window !== 'undefined' ? window : globalThis);
