/* K3Migration — turns the previous product generation's preset files into presets of the
 * current record and plans which of them to import; and holds the one content identity of a
 * preset the whole program uses (the canonical signature and its SHA-256 content hash: import
 * de-duplication, library tidying and the cloud library all compare it). Pure computation:
 * it never reads files, storage or the database; callers hand it texts and preset lists and
 * apply its plans themselves. Failures are errors whose message is their code. */
(function (root) {
  'use strict';

  const MANIFEST_SCHEMA = 'lumivander-k4-k3-migration-manifest';
  const PLAN_SCHEMA = 'lumivander-k4-k3-import-plan';
  const MAX_ENTRIES = 10000;
  const UNSORTED = '__unsorted';
  const KINDS = ['prompt', 'forge'];
  // Secrets never travel with a preset, at any depth; the prototype keys would reach the
  // object's prototype when copied by assignment.
  const SECRET_KEY = /^(?:api[_-]?key|access[_-]?token|refresh[_-]?token|token|password|secret|authorization|bearer)$/i;
  const PROTO_KEYS = new Set(['__proto__', 'constructor', 'prototype']);
  const ZERO_WIDTH = /[\u200B\u200C\u200D\u2060\uFEFF]/g;
  const WORKFLOW_FIELDS = ['provider', 'workflow', 'forgeWorkflow', 'parameters', 'parameterBindings', 'promptBindings', 'inputNodeIds', 'referenceNodeIds', 'outputNodeIds', 'batchBinding', 'comfyuiParams', 'preActions', 'presetSet'];

  function codeError(code) { const e = new Error(code); e.code = code; return e; }
  const isPlain = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const str = (v) => (typeof v === 'string' ? v : '');
  const nowIso = () => new Date().toISOString();
  function asText(v) {
    if (v === undefined || v === null) return '';
    if (typeof v === 'string') return v;
    if (typeof v === 'number' || typeof v === 'boolean') return String(v);
    return JSON.stringify(v);
  }
  // An id as the previous generation wrote it: text or a number.
  function idText(v) {
    if (typeof v === 'string') return v;
    if (typeof v === 'number' && Number.isFinite(v)) return String(v);
    return '';
  }

  function clean(value) {
    if (Array.isArray(value)) return value.map(clean);
    if (!isPlain(value)) return value;
    const out = {};
    for (const k of Object.keys(value)) {
      if (PROTO_KEYS.has(k) || SECRET_KEY.test(k)) continue;
      out[k] = clean(value[k]);
    }
    return out;
  }

  function stable(value) {
    if (Array.isArray(value)) return '[' + value.map((v) => (v === undefined || typeof v === 'function' ? 'null' : stable(v))).join(',') + ']';
    if (value && typeof value === 'object') {
      const parts = [];
      for (const k of Object.keys(value).sort()) {
        const v = value[k];
        if (v === undefined || typeof v === 'function') continue;
        parts.push(JSON.stringify(k) + ':' + stable(v));
      }
      return '{' + parts.join(',') + '}';
    }
    const t = JSON.stringify(value);
    return t === undefined ? 'null' : t;
  }

  function normalizeText(text) {
    const t = typeof text === 'string' ? text : asText(text);
    return t.normalize('NFKC').replace(ZERO_WIDTH, '').replace(/\s+/g, ' ').trim();
  }
  function normalizeTitle(text) {
    return normalizeText(text).replace(/(?: 副本)+$/, '').replace(/ V[1-9]\d*$/, '');
  }

  const hex8 = (n) => (n >>> 0).toString(16).padStart(8, '0');
  // An identity hint, not a security measure: FNV-1a and the xor form of djb2 side by side.
  function digestText(text) {
    let fnv = 2166136261, djb = 5381;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      fnv = Math.imul(fnv ^ c, 16777619) >>> 0;
      djb = (Math.imul(djb, 33) ^ c) >>> 0;
    }
    return hex8(fnv) + hex8(djb);
  }
  const digest = (value) => digestText(stable(value));

  function titleOf(payload) {
    if (!isPlain(payload)) return '';
    for (const k of ['title', 'name', 'displayName']) if (typeof payload[k] === 'string' && payload[k].trim()) return payload[k];
    return '';
  }
  function present(v) {
    if (v === undefined || v === null || v === '') return false;
    if (Array.isArray(v)) return v.length > 0;
    if (typeof v === 'object') return Object.keys(v).length > 0;
    return true;
  }

  function signature(p) {
    const preset = isPlain(p) ? p : {};
    const title = normalizeTitle(str(preset.k3OriginalTitle) || str(preset.title) || str(preset.name));
    if (preset.sourceKind === 'forge' && isPlain(preset.legacyForgeParameters)) {
      return stable({ kind: 'forge', title, legacyForgeParameters: preset.legacyForgeParameters });
    }
    const refImages = (Array.isArray(preset.refImages) ? preset.refImages : [])
      .map((r) => (r && typeof r === 'object' && typeof r.assetId === 'string' && r.assetId ? r.assetId : stable(r))).sort();
    const workflow = {};
    for (const k of WORKFLOW_FIELDS) if (present(preset[k])) workflow[k] = preset[k];
    return stable({
      kind: str(preset.kind) || 'prompt', title, content: normalizeText(preset.content), negativePrompt: normalizeText(preset.negativePrompt),
      refImages, legacyForgeParameters: preset.legacyForgeParameters === undefined ? null : preset.legacyForgeParameters, workflow,
    });
  }

  async function contentHash(preset) {
    const p = Object.assign({}, isPlain(preset) ? preset : {});
    if (!p.kind) p.kind = 'prompt';
    return root.K4Sha256.digestHex(signature(p));
  }

  // ── manifests ─────────────────────────────────────────────────────────────────────
  const FORGE_ROOT = /(?:^|[\\/])(?:factory_)?forge_presets[\\/]?$/i;
  function entryKind(payload, sourceRoot, defaultKind) {
    if (defaultKind === 'forge' || FORGE_ROOT.test(str(sourceRoot))) return 'forge';
    if (isPlain(payload) && (payload.kind === 'forge' || payload.sourceKind === 'forge' || payload.provider === 'forge' || payload._isForge === true)) return 'forge';
    return str(defaultKind) || 'prompt';
  }
  function manifestFromFiles(files, sourceRoot, defaultKind) {
    const entries = (Array.isArray(files) ? files : []).map((f) => {
      const file = f && typeof f === 'object' ? f : {};
      const name = str(file.name);
      let parsed = null, parseError = '';
      if (file.error !== undefined && file.error !== null && file.error !== '') parseError = asText(file.error);
      else {
        try { parsed = JSON.parse(str(file.text)); } catch (e) { parseError = e && e.message ? e.message : String(e); }
      }
      const ok = !parseError && isPlain(parsed);
      const payload = ok ? clean(parsed) : null;
      return {
        parseOk: ok, parseError, payload, sourceFile: name, sourceRelativePath: name,
        sourceHash: ok ? digest(str(file.text)) : '',
        id: ok && (idText(payload.id) || payload.id === 0) ? payload.id : null,
        title: titleOf(payload) || name,
        category: ok && payload.category !== undefined ? payload.category : null,
        kind: entryKind(payload, sourceRoot, defaultKind),
      };
    });
    return { schema: MANIFEST_SCHEMA, schemaVersion: 1, sourceRoot: str(sourceRoot), generatedAt: nowIso(), entries };
  }

  // ── normalisation ─────────────────────────────────────────────────────────────────
  function normalizePrompt(entry, importedAt) {
    const e = isPlain(entry) ? entry : {};
    const payload = clean(isPlain(e.payload) ? e.payload : {});
    const out = {};
    for (const k of Object.keys(payload)) if (k !== '_cloudFile') out[k] = payload[k];
    out.id = idText(payload.id) || idText(e.id) || 'k3-' + digest(e);
    out.title = (str(e.title) || titleOf(payload) || str(e.sourceFile) || '未命名').trim() || '未命名';
    out.category = str(e.category) || str(payload.category) || UNSORTED;
    out.sourceCategory = out.category;
    out.kind = 'prompt';
    out.subCategory = str(payload.subCategory);
    if (typeof payload.content === 'string') out.content = payload.content;
    else if (payload.content !== undefined) out.content = JSON.stringify(payload.content);
    else { const whole = Object.assign({}, payload); delete whole._cloudFile; out.content = JSON.stringify(whole); }
    out.refImages = Array.isArray(payload.refImages) ? payload.refImages.slice() : [];
    // "_isFactory" locks tool presets here; an imported factory prompt stays the user's.
    out._isFactory = false;
    out.k3Factory = !!payload._isFactory;
    out.starred = !!payload.starred;
    if (typeof payload.order === 'number' && Number.isFinite(payload.order)) out.order = payload.order; else delete out.order;
    out.author = str(payload.author);
    out.createdAt = str(payload.createdAt) || str(importedAt);
    out.updatedAt = str(payload.updatedAt) || str(importedAt);
    out.source = 'k3';
    out.sourceKind = 'prompt';
    out.sourceRelativePath = str(e.sourceRelativePath) || str(e.sourceFile);
    out.sourceHash = str(e.sourceHash);
    out.importedAt = str(importedAt) || nowIso();
    out.migrationState = 'ready';
    return out;
  }
  function forgeParameters(payload) {
    if (isPlain(payload.data)) return payload.data;
    if (isPlain(payload._forgeData)) return payload._forgeData;
    return payload;
  }
  function normalizeForge(entry, importedAt) {
    const out = normalizePrompt(entry, importedAt);
    const payload = clean(isPlain(entry && entry.payload) ? entry.payload : {});
    const params = clean(forgeParameters(payload));
    const positive = params.positivePrompt !== undefined ? params.positivePrompt : params.prompt;
    out.provider = 'comfyui';
    out.sourceKind = 'forge';
    out.content = asText(positive);
    out.negativePrompt = asText(params.negativePrompt);
    out.comfyuiParams = {
      model: asText(params.model), lora: asText(params.lora), loraWeight: asText(params.loraWeight),
      steps: asText(params.step !== undefined ? params.step : params.steps), resolution: asText(params.resolution), imageCount: asText(params.imageCount),
    };
    out.legacyForgeParameters = params;
    out.migrationState = 'forge-comfyui-review';
    out.needsReview = true;
    return out;
  }

  // The highest number taken per base title: a title counts 1 for itself and its number for
  // the base before its last " V<digits>". Kept as titles are added, so numbering a whole
  // manifest does not walk every known title once per entry.
  function titleIndex(known) {
    const highest = new Map();
    const bump = (base, n) => { if (!(highest.get(base) >= n)) highest.set(base, n); };
    const add = (k) => {
      if (typeof k !== 'string') return;
      bump(k, 1);
      const m = / V(\d+)$/.exec(k);
      if (m) bump(k.slice(0, m.index), Number(m[1]));
    };
    for (const k of known) add(k);
    return {
      add,
      number(title) {
        const t = str(title);
        const m = / V(\d+)$/.exec(t);
        const base = m ? t.slice(0, m.index) : t;
        const top = highest.get(base) || 0;
        if (!top) return { title: t, version: m ? Number(m[1]) : 1 };
        return { title: base + ' V' + (top + 1), version: top + 1 };
      },
    };
  }
  function versionTitle(title, known) {
    const list = known && typeof known === 'object' && typeof known[Symbol.iterator] === 'function' ? known : [];
    return titleIndex(list).number(title);
  }

  // ── the plan ──────────────────────────────────────────────────────────────────────
  function checkManifest(manifest) {
    if (!isPlain(manifest) || !Array.isArray(manifest.entries)) throw codeError('K3_MIGRATION_INVALID_MANIFEST');
    if (manifest.entries.length > MAX_ENTRIES) throw codeError('K3_MIGRATION_TOO_MANY_ENTRIES');
  }
  function planImport(manifest, existing, options) {
    checkManifest(manifest);
    const o = isPlain(options) ? options : {};
    const importedAt = str(o.importedAt) || nowIso();
    const include = Array.isArray(o.includeKinds) ? o.includeKinds : KINDS;
    const valid = o.validCategories ? new Set(o.validCategories instanceof Set ? o.validCategories : Array.from(o.validCategories)) : null;
    const titles = new Set(), ids = new Set(), hashes = new Set(), sigs = new Set(), k3Ids = new Set();
    for (const p of Array.isArray(existing) ? existing : []) {
      if (!isPlain(p)) continue;
      if (typeof p.title === 'string') titles.add(p.title);
      if (p.id !== undefined && p.id !== null) ids.add(String(p.id));
      if (str(p.sourceHash)) hashes.add(p.sourceHash);
      sigs.add(signature(p));
      if (p.source === 'k3') {
        if (idText(p.legacyId)) k3Ids.add(idText(p.legacyId));
        if (idText(p.id)) k3Ids.add(idText(p.id));
      }
    }
    const numbering = titleIndex(titles);
    const records = [];
    let add = 0, skipped = 0, forgeReview = 0;
    manifest.entries.forEach((raw, index) => {
      const entry = isPlain(raw) ? raw : {};
      const base = { index, sourceFile: str(entry.sourceFile), sourceRelativePath: str(entry.sourceRelativePath) || str(entry.sourceFile) };
      const skip = (reason, error) => {
        const r = Object.assign({}, base, { action: 'skipped', reason });
        if (error !== undefined && error !== '') r.error = error;
        records.push(r);
        skipped++;
      };
      if (entry.sourcePlanSkipped !== undefined) return skip('SOURCE_PLAN_SKIPPED', asText(entry.sourcePlanSkipped));
      if (!entry.parseOk || !isPlain(entry.payload)) return skip('JSON_PARSE_FAILED', str(entry.parseError));
      const kind = entry.kind;
      if (!KINDS.includes(kind)) return skip('UNSUPPORTED_KIND');
      if (!include.includes(kind)) return skip('NOT_SELECTED');
      const hash = str(entry.sourceHash);
      if (hash && hashes.has(hash)) return skip('SAME_SOURCE_HASH');
      const pid = idText(entry.payload.id);
      if (pid && k3Ids.has(pid)) return skip('SAME_SOURCE_ID');
      const item = kind === 'forge' ? normalizeForge(entry, importedAt) : normalizePrompt(entry, importedAt);
      const originalTitle = item.title;
      item.k3OriginalTitle = originalTitle;
      const sig = signature(item);
      if (sigs.has(sig)) return skip('SAME_CONTENT');
      const numbered = numbering.number(item.title);
      item.title = numbered.title;
      item.version = numbered.version;
      const firstId = item.id;
      let n = 2;
      while (ids.has(item.id)) item.id = firstId + '~k3~' + n++;
      if (item.id !== firstId) item.legacyId = firstId;
      if (valid && item.category !== UNSORTED && !valid.has(item.category)) item.category = UNSORTED;
      numbering.add(item.title); ids.add(item.id); sigs.add(sig);
      if (hash) hashes.add(hash);
      records.push(Object.assign({}, base, { action: 'add', id: item.id, title: item.title, originalTitle, needsReview: !!item.needsReview, item }));
      add++;
      if (item.needsReview) forgeReview++;
    });
    return { schema: PLAN_SCHEMA, version: 1, createdAt: importedAt, sourceManifest: str(manifest.sourceRoot), counts: { add, skipped, forgeReview }, records };
  }

  function manifestFromPlan(plan) {
    if (!isPlain(plan) || plan.schema !== PLAN_SCHEMA || plan.version !== 1 || !Array.isArray(plan.records)) throw codeError('K3_MIGRATION_INVALID_PLAN');
    const entries = plan.records.map((r) => {
      const rec = isPlain(r) ? r : {};
      if (rec.action !== 'add') return { sourceFile: str(rec.sourceFile), sourcePlanSkipped: str(rec.reason) || 'SKIPPED' };
      if (!isPlain(rec.item)) throw codeError('K3_MIGRATION_INVALID_PLAN_ITEM');
      const item = clean(rec.item);
      const payload = Object.assign({}, item);
      for (const k of ['legacyId', 'k3OriginalTitle', 'version']) delete payload[k];
      payload.id = idText(item.legacyId) || item.id;
      payload.title = payload.name = str(rec.originalTitle) || str(item.k3OriginalTitle) || str(item.title);
      const forge = item.sourceKind === 'forge';
      if (forge) {
        const cp = isPlain(item.comfyuiParams) ? item.comfyuiParams : {};
        payload.data = isPlain(item.legacyForgeParameters) ? item.legacyForgeParameters
          : isPlain(item.data) ? item.data
            : Object.assign({}, cp, { positivePrompt: str(item.content), negativePrompt: str(item.negativePrompt), step: cp.steps });
      }
      return {
        parseOk: true, parseError: '', payload, sourceFile: str(rec.sourceFile) || str(item.sourceRelativePath),
        sourceRelativePath: str(rec.sourceRelativePath) || str(item.sourceRelativePath), sourceHash: str(item.sourceHash),
        id: payload.id === undefined ? null : payload.id, title: payload.title, category: str(item.sourceCategory) || str(item.category) || null,
        kind: forge ? 'forge' : 'prompt',
      };
    });
    return { schema: MANIFEST_SCHEMA, schemaVersion: 1, sourceRoot: str(plan.sourceManifest), entries };
  }

  // ── library tidying ───────────────────────────────────────────────────────────────
  const VERSIONED = / V(\d+)$/;
  function planDedupe(presets, options) {
    const o = isPlain(options) ? options : {};
    const skip = typeof o.skip === 'function' ? o.skip : () => false;
    const list = (Array.isArray(presets) ? presets : []).filter(isPlain);
    const dedupable = (p) => (str(p.kind) || 'prompt') === 'prompt' || present(p.workflow) || present(p.forgeWorkflow) || present(p.legacyForgeParameters);
    const buckets = new Map();
    for (const p of list) {
      if (!p.id || p.supersededBy || skip(p) || !dedupable(p)) continue;
      const sig = signature(p);
      if (!buckets.has(sig)) buckets.set(sig, []);
      buckets.get(sig).push(p);
    }
    const flag = (p) => [
      !!(p.importedAt && p.updatedAt && String(p.updatedAt) > String(p.importedAt)),
      !!p.starred, Array.isArray(p.refImages) && p.refImages.length > 0, !!p.cloudPresetId,
    ];
    const order = (a, b) => {
      const fa = flag(a), fb = flag(b);
      for (let i = 0; i < fa.length; i++) if (fa[i] !== fb[i]) return fa[i] ? -1 : 1;
      const ca = str(a.createdAt), cb = str(b.createdAt);
      if (ca !== cb) return ca < cb ? -1 : 1;
      return String(a.id).localeCompare(String(b.id));
    };
    const raw = [];
    for (const group of buckets.values()) if (group.length > 1) { const sorted = group.slice().sort(order); raw.push({ keep: sorted[0], drop: sorted.slice(1) }); }
    const dropped = new Set();
    for (const g of raw) for (const p of g.drop) dropped.add(p);
    const taken = new Set(list.filter((p) => !dropped.has(p)).map((p) => p.title));
    const groups = raw.map(({ keep, drop }) => {
      const patch = {};
      if (!keep.starred && drop.some((p) => p.starred)) patch.starred = true;
      const hasRefs = (p) => Array.isArray(p.refImages) && p.refImages.length > 0;
      if (!hasRefs(keep)) { const withRefs = drop.find(hasRefs); if (withRefs) patch.refImages = withRefs.refImages.slice(); }
      const m = VERSIONED.exec(str(keep.title));
      if (m) {
        const base = keep.title.slice(0, m.index);
        if (base && !taken.has(base)) { patch.title = base; taken.add(base); }
      }
      return { keep, drop, patch };
    });
    return { groups, dropCount: dropped.size };
  }

  root.K3Migration = {
    MANIFEST_SCHEMA, PLAN_SCHEMA, MAX_ENTRIES,
    clean, stable, digest, normalizeText, normalizeTitle, signature, contentHash, versionTitle,
    manifestFromFiles, planImport, manifestFromPlan, normalizePrompt, normalizeForge, planDedupe,
  };
})(typeof window !== 'undefined' ? window : globalThis);
