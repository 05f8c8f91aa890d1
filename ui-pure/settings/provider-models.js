/* K4ProviderModels — the model list each connection slot last answered, kept per machine, and
 * the guess which ids are image models. The guess only decides how the generation card shows a
 * model (image models normally, others grey but selectable); no model is ever dropped from the
 * menu because of its name. The lists of different slots are never mixed. */
(function (root) {
  'use strict';

  const STORE_KEY = 'k4.providerModels.v1';
  // No word boundaries: relay names glue words together ("AJbanana3").
  const IMAGE_HINT = /banana|imagen|image|dall[- ]?e|seedream|flux|sdxl|stable-?diffusion|kolors|qwen-?image|nano-?banana|midjourney/i;
  const NON_IMAGE = /embedding|rerank|whisper|\btts\b|moderation|transcri|speech|audio|vision-?only|ocr|classif/i;

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const byCodeUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

  function storage() { try { return root.localStorage || null; } catch (_) { return null; } }

  function readAll() {
    const s = storage();
    if (!s) return {};
    try {
      const v = JSON.parse(s.getItem(STORE_KEY) || '{}');
      return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch (_) { return {}; }
  }

  function classify(id) {
    const s = text(id).trim();
    if (!s) return 'skip';
    if (NON_IMAGE.test(s)) return 'other';
    return IMAGE_HINT.test(s) ? 'image' : 'other';
  }

  function normalize(list) {
    const out = [];
    const seen = new Set();
    for (const entry of Array.isArray(list) ? list : []) {
      const id = text(typeof entry === 'object' && entry !== null ? (entry.id || entry.name) : entry).trim();
      if (!id || seen.has(id)) continue;
      seen.add(id);
      out.push(id);
    }
    return out;
  }

  function group(ids) {
    const image = [];
    const other = [];
    for (const id of normalize(ids)) {
      const kind = classify(id);
      if (kind === 'image') image.push(id); else if (kind === 'other') other.push(id);
    }
    image.sort(byCodeUnits);
    other.sort(byCodeUnits);
    return { image, other, total: image.length + other.length, imageCount: image.length, otherCount: other.length };
  }

  function modelsFor(slot) {
    const rec = readAll()[text(slot)];
    return rec && Array.isArray(rec.models) ? normalize(rec.models) : [];
  }

  function metaFor(slot) {
    const rec = readAll()[text(slot)];
    return rec && Array.isArray(rec.models) ? { at: text(rec.at) } : null;
  }

  function save(slot, ids) {
    const key = text(slot);
    const all = readAll();
    const before = all[key] && Array.isArray(all[key].models) ? normalize(all[key].models) : null;
    const models = normalize(ids);
    all[key] = { models, at: new Date().toISOString() };
    const s = storage();
    if (s) { try { s.setItem(STORE_KEY, JSON.stringify(all)); } catch (_) { /* a full store keeps the old list */ } }
    const was = new Set(before || []);
    const now = new Set(models);
    return {
      gone: (before || []).filter((id) => !now.has(id)),
      added: before ? models.filter((id) => !was.has(id)) : [],
      firstTime: before === null,
    };
  }

  const K4ProviderModels = Object.freeze({ STORE_KEY, IMAGE_HINT, NON_IMAGE, classify, normalize, group, modelsFor, metaFor, save, readAll });
  root.K4ProviderModels = K4ProviderModels;
  if (typeof module === 'object' && module.exports) module.exports = K4ProviderModels;
})(typeof window !== 'undefined' ? window : globalThis);
