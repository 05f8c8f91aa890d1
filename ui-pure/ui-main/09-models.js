// ui-main/09-models — the choice lists of generation, the model menu of the generation card
// (four sources in a fixed order of trust), the check that flags a model foreign to the chosen
// channel, the online service's model table with its epoch, and the in-memory key map of
// queued and running tasks.
// ── 以上是文件说明（拼进 ui-main.js 时会去掉）──

const AI_ASPECTS = Object.freeze(['1:1', 'Auto', '9:16', '16:9', '2:3', '3:2', '3:4', '4:3', '4:5', '5:4', '21:9', '9:21', '2:1', '1:2', '3:1', '1:3']);
const AI_SIZES = Object.freeze(['1K', '2K', '4K']);
const AI_SIZE_SUFFIX = /-(1k|2k|4k)$/i;
const AI_MODELS = Object.freeze([
  ['AJbanana3', '香蕉Pro'], ['Banana-pro-D', '香蕉Pro-D'], ['AJbanana2', '香蕉2'], ['gemini-2.5-flash-image', '香蕉1'], ['gpt-image-2', 'GPT-Image-2'],
  ['nano-banana-2', 'nano-banana-2'], ['nano-banana-fast', 'nano-banana-fast'], ['nano-banana', 'nano-banana'], ['nano-banana-pro', 'nano-banana-pro'],
  ['nano-banana-pro-vip', 'nano-banana-pro-vip'], ['gpt-image-2-vip', 'GPT-Image-2 VIP'],
]);
const AI_CURRENT_MARK = '（当前）';

// Keys of queued and running tasks live here and in aiRuntime.apiKey only: no task record,
// cache, history or backup ever holds one.
const aiSessionSecrets = new Map();

// Rows the online service lists per slot; an answer of an older fetch (before a sign-in
// change or a newer fetch) is dropped by its epoch.
const aiBackendModels = new Map();
let aiBackendModelsEpoch = 0;

const aiText = (v) => (v === undefined || v === null ? '' : String(v));

function aiModelBase(id) { return aiText(id).replace(AI_SIZE_SUFFIX, ''); }
function aiSizeOfId(id) { const m = AI_SIZE_SUFFIX.exec(aiText(id)); return m ? m[1].toUpperCase() : ''; }

function aiModelSlot() {
  const slot = aiText(aiRuntime.connectionSlot);
  if (slot) return slot;
  const s = typeof settingsRuntime !== 'undefined' && settingsRuntime ? settingsRuntime : {};
  return aiText(s.provider) || 'aji';
}

function aiConnectionConfigured() {
  try {
    if (!window.K4ProviderConnections || typeof settingsRuntime === 'undefined') return false;
    const c = K4ProviderConnections.connection(settingsRuntime);
    return !!(c && aiText(c.url).trim());
  } catch (_) { return false; }
}

function aiCall(mod, name, ...args) {
  const m = window[mod];
  if (!m || typeof m[name] !== 'function') return undefined;
  try { return m[name](...args); } catch (_) { return undefined; }
}

// Relay lists hold strings, {id} objects or [id, …] arrays.
function aiEntryId(entry) {
  if (typeof entry === 'string') return entry;
  if (Array.isArray(entry)) return aiText(entry[0]);
  if (entry && typeof entry === 'object') return aiText(entry.id || entry.name);
  return '';
}
function aiNormaliseRow(entry) {
  if (typeof entry === 'string') return entry ? [entry, entry] : null;
  if (Array.isArray(entry)) { const id = aiText(entry[0]); return id ? [id, aiText(entry[1]) || id] : null; }
  if (entry && typeof entry === 'object') { const id = aiText(entry.id || entry.name); return id ? [id, aiText(entry.name) || id] : null; }
  return null;
}
function aiRelayList(slot) {
  const list = aiCall('K4ProviderSettings', 'modelsFor', slot);
  return Array.isArray(list) ? list : [];
}
// Without the grouping module every relay model counts as an image model.
function aiRelayImageIds(list) {
  const grouped = aiCall('K4ProviderModels', 'group', list);
  if (!grouped || typeof grouped !== 'object' || !Array.isArray(grouped.image)) return null;
  return new Set(grouped.image.map(aiEntryId).filter(Boolean));
}
function aiCurrentRow(model) { return [model, model + AI_CURRENT_MARK, 'other']; }

function aiModelOptionsRaw(current) {
  if (!aiConnectionConfigured()) return [];
  const slot = aiModelSlot();
  const model = aiText(current !== undefined && current !== null && current !== '' ? current : aiRuntime.model);
  const relay = aiRelayList(slot);

  if (slot === 'aji' || slot === 'momo') {
    const catalogue = aiCall('K4SupplierModels', 'modelsFor', slot);
    if (Array.isArray(catalogue) && catalogue.length) {
      const rows = [];
      const seen = new Set();
      for (const m of catalogue) {
        const id = aiEntryId(m);
        if (!id || seen.has(id.toLowerCase())) continue;
        seen.add(id.toLowerCase());
        rows.push([id, aiText(m && m.name) || id, 'image']);
      }
      for (const e of relay) {
        const base = aiModelBase(aiEntryId(e));
        if (!base || seen.has(base.toLowerCase())) continue;
        seen.add(base.toLowerCase());
        rows.push([base, base, 'other']);
      }
      const base = aiModelBase(model);
      if (base && !seen.has(base.toLowerCase())) rows.push(aiCurrentRow(base));
      return rows;
    }
  }

  let source = 'builtin', list;
  let imageIds = null;
  if (relay.length) {
    source = 'relay';
    imageIds = aiRelayImageIds(relay);
    list = imageIds ? relay.filter((e) => imageIds.has(aiEntryId(e))).concat(relay.filter((e) => !imageIds.has(aiEntryId(e)))) : relay;
  } else if ((aiBackendModels.get(slot) || []).length) {
    source = 'backend';
    list = aiBackendModels.get(slot);
  } else if (slot === 'momo') {
    list = [];
  } else {
    list = AI_MODELS;
  }
  const rows = list.map(aiNormaliseRow).filter(Boolean);
  const isImage = (id) => source !== 'relay' || !imageIds || imageIds.has(id);

  if (slot === 'aji' && rows.some((r) => AI_SIZE_SUFFIX.test(r[0]))) {
    const size = aiText(aiRuntime.size).toUpperCase();
    const sized = rows.filter((r) => AI_SIZE_SUFFIX.test(r[0]));
    const matching = sized.filter((r) => aiSizeOfId(r[0]) === size);
    const out = [];
    const bases = new Set();
    for (const r of matching.length ? matching : sized) {
      const base = aiModelBase(r[0]);
      if (bases.has(base)) continue;
      bases.add(base);
      out.push([base, base, source === 'relay' ? (isImage(r[0]) ? 'image' : 'other') : '']);
    }
    const sizedBasesLower = new Set(sized.map((r) => aiModelBase(r[0]).toLowerCase()));
    for (const r of rows) {
      if (AI_SIZE_SUFFIX.test(r[0])) continue;
      const lower = r[0].toLowerCase();
      if (sizedBasesLower.has(lower) || out.some((o) => o[0].toLowerCase() === lower)) continue;
      if (source === 'relay' && !isImage(r[0])) continue;
      out.push([r[0], r[1], source === 'relay' ? 'image' : '']);
    }
    const base = aiModelBase(model);
    if (base && !out.some((o) => o[0] === base)) out.push(aiCurrentRow(base));
    return out;
  }

  const out = rows.map((r) => [r[0], r[1], source === 'relay' ? (isImage(r[0]) ? 'image' : 'other') : '']);
  if (model && !out.some((r) => r[0] === model)) out.push(aiCurrentRow(model));
  return out;
}

function aiModelOptions(current) {
  const rows = aiModelOptionsRaw(current);
  const model = aiText(current !== undefined && current !== null && current !== '' ? current : aiRuntime.model);
  if (window.K4ComputeSlots && typeof K4ComputeSlots.applyModels === 'function') {
    try {
      const prefs = typeof settingsRuntime !== 'undefined' && settingsRuntime && settingsRuntime.computeModelPrefs ? settingsRuntime.computeModelPrefs[aiModelSlot()] : undefined;
      const out = K4ComputeSlots.applyModels(rows, prefs, model);
      if (Array.isArray(out)) return out;
    } catch (_) { /* the preferences only hide and rename */ }
  }
  return rows;
}

const AI_CHANNEL_LABEL = { momo: '墨墨', grs: 'GRS', other: '这个渠道' };
function aiModelForeignReason(slot, model) {
  const m = aiText(model).trim();
  const s = aiText(slot);
  if (!m || !Object.prototype.hasOwnProperty.call(AI_CHANNEL_LABEL, s)) return '';
  const label = AI_CHANNEL_LABEL[s];
  const aji = /^aj/i.test(m);
  const list = aiCall('K4ProviderSettings', 'modelsFor', s);
  if (Array.isArray(list) && list.length) {
    const lower = m.toLowerCase();
    const base = aiModelBase(m).toLowerCase();
    const hit = list.some((e) => { const id = aiEntryId(e).toLowerCase(); return id && (id === lower || aiModelBase(id) === base); });
    if (hit) return '';
    return '「' + m + '」不在' + label + '的模型清单里（清单里有 ' + list.length + ' 个模型）' + (aji ? '，AJ 开头的是阿吉的模型名' : '');
  }
  if (aji || /^banana-pro-[a-z]$/i.test(aiModelBase(m))) return '「' + m + '」是阿吉的模型名，' + label + '多半不认';
  return '';
}

function aiRedrawGenerationFields() {
  if (typeof renderGenerationCardFields === 'function') { try { renderGenerationCardFields(); } catch (_) {} }
}
const aiRowsKey = (rows) => JSON.stringify(rows || []);

async function aiRefreshBackendModels() {
  const backend = window.K4Backend;
  if (!backend || typeof backend.models !== 'function' || typeof backend.state !== 'function') return;
  const epoch = ++aiBackendModelsEpoch;
  let signedIn = false;
  try { signedIn = !!(backend.state() || {}).signedIn; } catch (_) { signedIn = false; }
  if (!signedIn) {
    if (aiBackendModels.size) { aiBackendModels.clear(); aiRedrawGenerationFields(); }
    return;
  }
  const slot = aiModelSlot();
  if (!['aji', 'momo', 'grs'].includes(slot)) return;
  let reply;
  try { reply = await backend.models(slot); } catch (_) { return; }
  if (epoch !== aiBackendModelsEpoch) return;
  const list = Array.isArray(reply) ? reply : reply && Array.isArray(reply.models) ? reply.models : reply && Array.isArray(reply.items) ? reply.items : [];
  const rows = list.filter((m) => m && typeof m === 'object' && aiText(m.providerId) === slot && aiText(m.id)).map((m) => [aiText(m.id), aiText(m.name) || aiText(m.id)]);
  if (aiRowsKey(aiBackendModels.get(slot)) === aiRowsKey(rows)) return;
  aiBackendModels.set(slot, rows);
  aiRedrawGenerationFields();
}

// Deferred one turn: the settings the fetch reads are declared in a later part.
if (typeof window.addEventListener === 'function') {
  for (const name of ['lumivander:supplier-models', 'lumivander:provider-models', 'lumivander:provider-balance']) window.addEventListener(name, aiRedrawGenerationFields);
  window.addEventListener('lumivander:settings-changed', () => { if (!aiBackendModels.has(aiModelSlot())) aiRefreshBackendModels(); });
  const signInChanged = () => { aiBackendModelsEpoch += 1; aiBackendModels.clear(); aiRefreshBackendModels(); };
  window.addEventListener('lumivander:storage-context', signInChanged);
  if (window.K4Backend && typeof K4Backend.onChange === 'function') {
    let wasSignedIn = null;
    K4Backend.onChange((snap) => {
      const now = !!(snap && snap.signedIn);
      if (wasSignedIn !== null && now !== wasSignedIn) signInChanged();
      wasSignedIn = now;
    });
  }
}
setTimeout(() => { aiRefreshBackendModels(); }, 0);
