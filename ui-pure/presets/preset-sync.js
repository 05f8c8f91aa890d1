/* PRESETS, part two — presets from outside the user's own work: the official presets and the
 * cloud preset library of the online service, the one-shot unlock and de-duplication of
 * imported presets, and the reviewed, reversible import from the previous product
 * generation. Each merge adds what is new, updates what the user has not touched, and never
 * overwrites or brings back what the user changed or deleted; each writes in one transaction,
 * so a failure leaves presets, cursors and markers as they were. This file adds these
 * operations to PRESETS. */
(function (root) {
  'use strict';

  const P = root.PRESETS;
  if (!P || typeof P.extend !== 'function') return;

  const DEDUP_KEY = 'presetDedup.v1';
  const DEDUP_SNAPSHOT_KEY = 'presetDedup.snapshot.v1';
  const LATEST_KEY = 'k3.migration.latest';
  const REPORT_KEY = 'k3.migration.report';
  const REPORT_SCHEMA = 'lumivander-k4-k3-import-report';
  const SCAN_ROOT = 'K3 UXP preset directories';
  const HASH_RE = /^[0-9a-f]{64}$/;
  const TOOL_KINDS = ['matting', 'segment', 'sam2', 'glow'];
  const BINDING_FIELDS = ['parameterBindings', 'promptBindings', 'inputNodeIds', 'referenceNodeIds', 'outputNodeIds', 'batchBinding', 'platformPresetId', 'workflow', 'platformOnly'];
  const TEXT = {
    cloudFailed: '云端预设没写进去',
    plannerMissing: '去重规则没加载（k3-migration）',
    dedupFailed: '预设去重没写进去，原样保留',
    noSnapshot: '没有可恢复的去重快照',
    dedupChanged: '去重之后预设又改过，不能整次恢复',
    undoFailed: '恢复没有写进去',
    noShell: '当前壳没有提供文件接口',
    migrationMissing: '搬家规则没加载（k3-migration）',
  };
  const K3 = {
    CONFIRMATION_REQUIRED: '还没确认要搬入 K3 预设',
    ACCOUNT_CHANGED: '账号已切换，K3 搬家已停止',
    ACCOUNT_CHANGED_AFTER_COMMIT: '搬家已写进原来的账号，但账号刚刚切换了',
    WRITE_ABORTED: 'K3 搬家没写进去，预设原样保留',
    ROLLBACK_CONFIRMATION_REQUIRED: '还没确认要恢复搬家前的预设',
    SNAPSHOT_NOT_FOUND: '找不到这次搬家前的快照',
    ALREADY_ROLLED_BACK: '这次搬家已经恢复过了',
    ROLLBACK_HAS_NEW_CHANGES: '搬家之后预设又有新增、编辑或删除，不能整次恢复，请先导出或处理后来的改动',
  };

  P.extend((kit) => {
    const { mem, run, getMeta, storageOp, fail, isGuardError, clone, nowIso, uid, CANVAS_KEY, TRASH_KEY, REF_PREFIX } = kit;
    const M = () => root.K3Migration;
    const str = (v) => (typeof v === 'string' ? v : '');
    const isPlain = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
    const k3Error = (name) => fail(K3[name] + '（K3_MIGRATION_' + name + '）', 'K3_MIGRATION_' + name);
    // The canvas record's fields this part reads without waiting (cursors, markers).
    let canvas = {};
    let dedupReport = null;
    if (typeof root.addEventListener === 'function') root.addEventListener('lumivander:storage-context', () => { canvas = {}; dedupReport = null; });

    // The mirror after a whole-list write: stored records, read as the start-up reads them.
    const mirrored = (list) => list.map((p) => (p && !p.kind ? Object.assign({}, p, { kind: 'prompt' }) : p));
    const stateKey = (list) => list.map((p) => p.id + '@' + str(p.updatedAt)).sort().join('|');
    const byId = (a, b) => (String(a.id) < String(b.id) ? -1 : String(a.id) > String(b.id) ? 1 : 0);
    function putRecord(c, store, value, key) { kit.putIn(c.store(store), value, key); }
    // Reads several records inside one transaction, then runs `then` with them.
    function readAll(c, reads, then) {
      const out = {};
      let pending = reads.length;
      for (const [name, kind, store, key] of reads) {
        const done = (v) => { out[name] = v; if (--pending === 0) then(out); };
        if (kind === 'all') c.getAll(store, done); else c.get(store, key, done);
      }
    }

    // ── official presets ─────────────────────────────────────────────────────────────
    const bindingLists = (p) => [p.parameterBindings, p.workflow && p.workflow.parameterBindings].filter(Array.isArray);
    const lacksKey = (p) => bindingLists(p).some((l) => l.some((b) => b && typeof b === 'object' && !b.key));
    function runnableGraph(p) {
      const w = p.workflow;
      if (!isPlain(w)) return false;
      const graph = isPlain(w.prompt) ? w.prompt : w;
      return Object.values(graph).some((n) => isPlain(n) && typeof n.class_type === 'string' && n.class_type);
    }
    const optionValue = (o) => (Array.isArray(o) ? o[0] : isPlain(o) && 'value' in o ? o.value : o);
    function followOptions(copy, item) {
      const upstream = new Map();
      for (const l of bindingLists(item)) for (const b of l) if (isPlain(b) && b.key) upstream.set(b.key, b);
      for (const l of bindingLists(copy)) {
        for (const b of l) {
          if (!isPlain(b)) continue;
          if (!b.key) {
            const m = bindingLists(item).flat().find((u) => isPlain(u) && u.key && String(u.nodeId) === String(b.nodeId) && String(u.input) === String(b.input));
            if (m) b.key = m.key;
          }
          const u = b.key ? upstream.get(b.key) : null;
          if (b.selectable && u && u.selectable && Array.isArray(u.options)) b.options = clone(u.options);
        }
      }
    }
    // The back end refuses a value outside its binding's choices.
    function fallBackValues(copy) {
      if (!isPlain(copy.parameters)) return;
      for (const l of bindingLists(copy)) {
        for (const b of l) {
          if (!isPlain(b) || !b.key || !Array.isArray(b.options) || !(b.key in copy.parameters)) continue;
          const v = copy.parameters[b.key];
          if (b.options.some((o) => String(optionValue(o)) === String(v))) continue;
          if (b.default === undefined) delete copy.parameters[b.key]; else copy.parameters[b.key] = b.default;
        }
      }
    }

    async function syncOfficialPresets(bundle) {
      const op = storageOp();
      const b = isPlain(bundle) ? bundle : {};
      const items = (Array.isArray(b.items) ? b.items : []).filter((i) => isPlain(i) && typeof i.id === 'string' && i.id && str(i.title));
      const hash = str(b.hash);
      const stored = (await getMeta(op, CANVAS_KEY)) || {};
      if (hash && hash === stored.cloudOfficialHash && !mem.presets.some(lacksKey)) return { skipped: true, unchanged: true, added: 0, updated: 0 };
      const trash = await kit.loadTrash(op);
      op.check();
      const trashed = new Set(trash.map((e) => e.preset && e.preset.id));
      // Ids ever taken over; first filled from what is present, the trash included, so a
      // deleted official preset stays away after the trash is emptied.
      const officialOf = (p) => str(p.cloudOfficialId) || (/^cloud-/.test(str(p.id)) && p.source === 'cloud-official' ? p.id.slice(6) : '');
      const seen = new Set(Array.isArray(stored.cloudOfficialSeen) ? stored.cloudOfficialSeen
        : mem.presets.concat(trash.map((e) => e.preset || {})).map(officialOf).filter(Boolean));
      const now = nowIso();
      const writes = new Map();
      let added = 0, updated = 0;
      for (const item of items) {
        const id = item.id;
        const rec = mem.presets.find((p) => !p.supersededBy && (p.cloudOfficialId === id || p.builtinCatalogId === id || p.id === id || p.id === 'cloud-' + id));
        if (!rec) {
          if (trashed.has('cloud-' + id) || seen.has(id)) continue;
          const fresh = kit.normalizePreset(Object.assign(clone(item), {
            id: 'cloud-' + id, source: 'cloud-official', cloudOfficialId: id, cloudOfficialContent: str(item.content),
            category: kit.validCategory(item.category), _isFactory: false, starred: false, createdAt: now, updatedAt: now,
          }));
          writes.set(fresh.id, fresh);
          seen.add(id);
          added++;
          continue;
        }
        seen.add(id);
        const copy = clone(rec);
        copy.cloudOfficialId = id;
        const content = str(item.content);
        if (typeof rec.cloudOfficialContent === 'string') {
          if (rec.content === rec.cloudOfficialContent) copy.content = content;
          copy.cloudOfficialContent = content;
        } else if (rec.content === content) copy.cloudOfficialContent = content;
        if (runnableGraph(rec)) followOptions(copy, item);
        else for (const k of BINDING_FIELDS) if (item[k] !== undefined) copy[k] = clone(item[k]);
        fallBackValues(copy);
        if (JSON.stringify(copy) !== JSON.stringify(rec)) {
          copy.updatedAt = now;
          writes.set(copy.id, copy);
          updated++;
        }
      }
      const records = Array.from(writes.values());
      const seenList = Array.from(seen);
      let next = null;
      await run(op, ['presets', 'meta'], 'readwrite', (c) => {
        for (const r of records) c.put('presets', r, r.id);
        c.get('meta', CANVAS_KEY, (cur) => {
          next = Object.assign({}, cur || {}, { cloudOfficialSeen: seenList }, hash ? { cloudOfficialHash: hash } : {});
          c.put('meta', next, CANVAS_KEY);
        });
      }, TEXT.cloudFailed, 'PRESET_SAVE_FAILED');
      for (const r of records) kit.mirrorPreset(r);
      canvas = next;
      return { added, updated, total: items.length };
    }

    // ── cloud library ────────────────────────────────────────────────────────────────
    const libraryCandidate = (p) => !p.supersededBy && p.presetSet !== 'qwen' && (str(p.kind) || 'prompt') === 'prompt' && p.category !== kit.AGENT_INBOX_ID;
    const VERSIONED = / V([2-9]|[1-9]\d+)$/;

    async function syncCloudLibrary(bundle) {
      const planner = M();
      if (!planner || typeof planner.contentHash !== 'function') throw fail(TEXT.plannerMissing, 'CLOUD_LIBRARY_UNAVAILABLE');
      const op = storageOp();
      const b = isPlain(bundle) ? bundle : {};
      const items = (Array.isArray(b.items) ? b.items : []).filter((i) => isPlain(i) && typeof i.id === 'string' && i.id && str(i.title) && HASH_RE.test(str(i.contentHash)));
      const fingerprints = new Map();
      for (const p of mem.presets) if (libraryCandidate(p)) fingerprints.set(p.id, await planner.contentHash(p));
      op.check();
      const stored = (await getMeta(op, CANVAS_KEY)) || {};
      const seen = new Set(Array.isArray(stored.cloudLibrarySeen) ? stored.cloudLibrarySeen : []);
      const now = nowIso();
      const work = new Map();
      const current = (p) => work.get(p.id) || p;
      const res = { added: 0, updated: 0, claimed: 0, keptYours: 0, skippedDeleted: 0, withdrawn: 0, total: items.length, changed: 0 };
      const fingerprintOf = async (p) => { if (!fingerprints.has(p.id)) fingerprints.set(p.id, await planner.contentHash(p)); return fingerprints.get(p.id); };
      const link = (p, item) => Object.assign(p, { cloudPresetId: item.id, cloudContentHash: item.contentHash, cloudVersion: item.version === undefined ? null : item.version });
      for (const item of items) {
        const found = mem.presets.find((p) => current(p).cloudPresetId === item.id);
        const mine = found ? current(found) : null;
        if (item.status === 'withdrawn') {
          if (mine) {
            const copy = clone(mine);
            delete copy.cloudPresetId; delete copy.cloudContentHash; delete copy.cloudVersion;
            copy.cloudWithdrawnAt = now;
            work.set(copy.id, copy);
            res.withdrawn++;
          }
          continue;
        }
        if (mine) {
          seen.add(item.id);
          const fp = await fingerprintOf(mine);
          op.check();
          const version = item.version === undefined ? null : item.version;
          if (fp === item.contentHash) {
            if (mine.cloudContentHash !== item.contentHash || mine.cloudVersion !== version) work.set(mine.id, link(clone(mine), item));
          } else if (fp !== mine.cloudContentHash) {
            res.keptYours++;
          } else {
            const copy = link(clone(mine), item);
            copy.content = str(item.content);
            copy.negativePrompt = str(item.negativePrompt);
            copy.updatedAt = now;
            work.set(copy.id, copy);
            res.updated++;
          }
          continue;
        }
        if (seen.has(item.id) && item.force !== true) { res.skippedDeleted++; continue; }
        const twin = mem.presets.find((p) => !work.has(p.id) && !p.cloudPresetId && libraryCandidate(p) && fingerprints.get(p.id) === item.contentHash);
        if (twin) {
          const copy = link(clone(twin), item);
          if (copy.source === 'k3' && copy._isFactory) { delete copy._isFactory; copy.k3Factory = true; }
          const m = VERSIONED.exec(str(copy.title));
          if (m && copy.importedAt && copy.title.slice(0, m.index) === item.title && !mem.presets.some((p) => p.id !== copy.id && current(p).title === item.title)) copy.title = item.title;
          work.set(copy.id, copy);
          seen.add(item.id);
          res.claimed++;
          continue;
        }
        let id = 'cloudlib-' + item.id;
        if (kit.presetById(id) || work.has(id)) id += '~' + Date.now().toString(36);
        const fresh = kit.normalizePreset({
          id, kind: 'prompt', title: item.title, content: str(item.content), negativePrompt: str(item.negativePrompt), category: kit.validCategory(item.category),
          source: 'cloud-library', _isFactory: false, starred: false, refImages: [], createdAt: now, updatedAt: now,
        });
        link(fresh, item);
        work.set(fresh.id, fresh);
        seen.add(item.id);
        res.added++;
      }
      const records = Array.from(work.values());
      const cursor = typeof b.cursor === 'string' && b.cursor ? b.cursor : str(stored.cloudLibraryCursor);
      const seenList = Array.from(seen);
      let next = null;
      // The cursor and the seen set move only with the records: a failed write is fetched again.
      await run(op, ['presets', 'meta'], 'readwrite', (c) => {
        for (const r of records) c.put('presets', r, r.id);
        c.get('meta', CANVAS_KEY, (cur) => {
          next = Object.assign({}, cur || {}, { cloudLibraryCursor: cursor, cloudLibrarySeen: seenList });
          c.put('meta', next, CANVAS_KEY);
        });
      }, TEXT.cloudFailed, 'PRESET_SAVE_FAILED');
      for (const r of records) kit.mirrorPreset(r);
      canvas = next;
      res.changed = records.length;
      return res;
    }
    const cloudLibraryCursor = () => str(canvas.cloudLibraryCursor);
    const cloudLibraryCount = () => mem.presets.filter((p) => str(p.cloudPresetId)).length;

    // ── unlock and de-duplication ────────────────────────────────────────────────────
    function dedupeSkip(p) {
      if (!p) return true;
      return p.presetSet === 'qwen' || p.category === kit.AGENT_INBOX_ID || TOOL_KINDS.includes(p.kind) || !!p.toolLauncher || p.source === 'builtin-tool';
    }

    async function dedupe(op) {
      op = kit.guard(op);
      const planner = M();
      if (!planner || typeof planner.planDedupe !== 'function') return { skipped: true, reason: 'planner-unavailable' };
      const plan = planner.planDedupe(mem.presets, { skip: dedupeSkip });
      if (!plan.groups.length) return { groups: 0, removed: 0 };
      const now = nowIso();
      const at = now;
      // Planned on the mirror; applied to the stored records read in the same transaction,
      // so the snapshot is what the database held.
      const out = await run(op, ['presets', 'meta'], 'readwrite', (c) => readAll(c, [['all', 'all', 'presets'], ['trash', 'one', 'meta', TRASH_KEY]], ({ all, trash }) => {
        const stored = new Map(all.map((p) => [p.id, p]));
        const dropIds = new Set();
        const keepers = [];
        const items = [];
        for (const g of plan.groups) {
          const keep = stored.get(g.keep.id);
          const drop = g.drop.map((p) => stored.get(p.id)).filter(Boolean);
          if (!keep || !drop.length) continue;
          keepers.push(Object.assign(clone(keep), clone(g.patch), { updatedAt: now }));
          for (const p of drop) dropIds.add(p.id);
          items.push({ keep: str(g.patch.title) || keep.title, keptId: keep.id, dropped: drop.map((p) => p.title) });
        }
        let list = trash && Array.isArray(trash.items) ? trash.items : [];
        for (const id of dropIds) { const p = stored.get(id); list.unshift({ preset: clone(p), deletedAt: now, fromCategory: str(p.category) || kit.UNSORTED_ID, reason: 'dedup' }); }
        list = kit.pruneTrash(list);
        const keptById = new Map(keepers.map((k) => [k.id, k]));
        const after = all.filter((p) => !dropIds.has(p.id)).map((p) => keptById.get(p.id) || p);
        const rep = { at, groups: items.length, removed: dropIds.size, items };
        for (const id of dropIds) c.del('presets', id);
        for (const k of keepers) c.put('presets', k, k.id);
        c.put('meta', { items: list }, TRASH_KEY);
        c.put('meta', rep, DEDUP_KEY);
        c.put('meta', { at, presets: all, afterKey: stateKey(after) }, DEDUP_SNAPSHOT_KEY);
        c.result = { rep, keepers, dropIds };
      }), TEXT.dedupFailed, 'PRESET_SAVE_FAILED');
      for (const id of out.dropIds) kit.mirrorDrop(id);
      for (const k of out.keepers) kit.mirrorPreset(k);
      dedupReport = out.rep;
      return { groups: out.rep.groups, removed: out.rep.removed };
    }

    async function undoDedupe(op) {
      op = kit.guard(op);
      const out = await run(op, ['presets', 'meta'], 'readwrite', (c) => readAll(c, [['all', 'all', 'presets'], ['snap', 'one', 'meta', DEDUP_SNAPSHOT_KEY], ['rep', 'one', 'meta', DEDUP_KEY]], ({ all, snap, rep }) => {
        if (!snap || !Array.isArray(snap.presets)) { c.fail(fail(TEXT.noSnapshot, 'PRESET_DEDUP_NO_SNAPSHOT')); return; }
        if (stateKey(all) !== snap.afterKey) { c.fail(fail(TEXT.dedupChanged, 'PRESET_DEDUP_HAS_NEW_CHANGES')); return; }
        c.store('presets').clear();
        for (const p of snap.presets) c.put('presets', p, p.id);
        // The report stays, marked undone: the next start must not merge the same presets again.
        const next = Object.assign({}, rep || {}, { undoneAt: nowIso(), restored: snap.presets.length });
        c.put('meta', next, DEDUP_KEY);
        c.del('meta', DEDUP_SNAPSHOT_KEY);
        c.result = { presets: snap.presets, rep: next };
      }), TEXT.undoFailed, 'PRESET_SAVE_FAILED');
      mem.presets = mirrored(out.presets);
      dedupReport = out.rep;
      return { restored: out.presets.length };
    }

    // Start-up: the previous generation's factory prompts become the user's, on every start;
    // the de-duplication runs once per account.
    async function startup(op) {
      canvas = (await getMeta(op, CANVAS_KEY)) || {};
      const locked = mem.presets.filter((p) => p.source === 'k3' && p._isFactory === true && (str(p.kind) || 'prompt') === 'prompt');
      if (locked.length) {
        const now = nowIso();
        await kit.putPresets(locked.map((p) => Object.assign({}, p, { _isFactory: false, k3Factory: true, updatedAt: now })), op);
      }
      dedupReport = (await getMeta(op, DEDUP_KEY)) || null;
      op.check();
      if (dedupReport) return { unlocked: locked.length, groups: 0, removed: 0, alreadyDone: true };
      return Object.assign({ unlocked: locked.length }, await dedupe(op));
    }
    kit.hooks.startup = startup;

    // ── previous-generation import ───────────────────────────────────────────────────
    function planner() {
      const m = M();
      if (!m || typeof m.planImport !== 'function') throw fail(TEXT.migrationMissing, 'K3_MIGRATION_UNAVAILABLE');
      return m;
    }
    const errorText = (e) => (e && e.message ? e.message : String(e));

    async function scanK3() {
      const fs = root.uiwin && root.uiwin.presetfs;
      if (!fs || typeof fs.findK3 !== 'function' || typeof fs.scanDir !== 'function') return { ok: false, error: TEXT.noShell, dirs: [], items: [] };
      const m = planner();
      let found;
      try { found = await fs.findK3(); } catch (e) { return { ok: false, error: '扫描失败: ' + errorText(e), dirs: [], items: [] }; }
      const dirs = (Array.isArray(found) ? found : []).map((d) => (typeof d === 'string' ? { path: d, kind: '' } : Object.assign({}, d, { path: str(d && d.path), kind: str(d && d.kind) }))).filter((d) => d.path);
      const entries = [];
      const directoryErrors = [];
      let raw = 0;
      for (const dir of dirs) {
        let files;
        try { files = await fs.scanDir(dir.path); } catch (e) { directoryErrors.push({ path: dir.path, error: errorText(e) }); continue; }
        if (!Array.isArray(files)) { directoryErrors.push({ path: dir.path, error: str(files && files.error) || '读不了这个文件夹' }); continue; }
        raw += files.length;
        for (const e of m.manifestFromFiles(files, dir.path, dir.kind === 'forge' ? 'forge' : '').entries) {
          e.sourceRelativePath = dir.path + '/' + e.sourceFile;
          entries.push(e);
        }
      }
      const manifest = { schema: m.MANIFEST_SCHEMA, schemaVersion: 1, sourceRoot: SCAN_ROOT, generatedAt: nowIso(), entries };
      const plan = m.planImport(manifest, [], {});
      const items = plan.records.filter((r) => r.action === 'add').map((r) => r.item);
      return {
        ok: true, dirs, items, manifest, raw, directoryErrors, bad: entries.filter((e) => !e.parseOk).length, unique: items.length,
        forgeCount: items.filter((i) => i.sourceKind === 'forge').length, userCount: items.filter((i) => !i.k3Factory).length,
      };
    }

    const validCategories = () => mem.assets.map((a) => a.id);
    function planK3Manifest(manifest, opts) {
      return planner().planImport(manifest, mem.presets, Object.assign({}, opts || {}, { validCategories: validCategories() }));
    }

    // Import only: a broken image of the previous generation is skipped, the preset itself
    // always comes over. Saving presets stays strict.
    async function prepareLenient(list, op) {
      const max = kit.storedMax();
      const out = [], skipped = [];
      let total = 0;
      for (let i = 0; i < list.length; i++) {
        const row = list[i];
        const name = str(row && row.name) || '参考图 ' + (i + 1);
        if (i >= max) { skipped.push({ name, reason: '超过 ' + max + ' 张上限' }); continue; }
        let a;
        try { a = (await kit.prepareReferenceImages([row], op))[0]; } catch (e) {
          if (e && e.code === 'PRESET_REFERENCE_FAILED') { skipped.push({ name, reason: str(e.message) || '读不出来' }); continue; }
          throw e;
        }
        op.check();
        if (total + a.full.size > kit.REF_MAX_BYTES) { skipped.push({ name, reason: '参考图总量超过 96 MB' }); continue; }
        total += a.full.size;
        out.push(a);
      }
      return { refs: out, skipped };
    }

    // One read-write transaction that first reads what it decides on; maps the outcomes to
    // the migration's codes: an account change before the commit, an abort, a change found
    // after the commit (the mirror is then left alone).
    async function migrationTx(op, body) {
      try { op.check(); } catch (_) { throw k3Error('ACCOUNT_CHANGED'); }
      let committed = false;
      try {
        const out = await run(op, ['presets', 'meta'], 'readwrite', (c) => {
          c.store('presets').transaction.addEventListener('complete', () => { committed = true; });
          readAll(c, [['current', 'all', 'presets'], ['latest', 'one', 'meta', LATEST_KEY], ['canvas', 'one', 'meta', CANVAS_KEY]], (read) => body(c, read));
        }, K3.WRITE_ABORTED + '（K3_MIGRATION_WRITE_ABORTED）', 'K3_MIGRATION_WRITE_ABORTED');
        op.check();
        return out;
      } catch (e) {
        if (isGuardError(e)) throw k3Error(committed ? 'ACCOUNT_CHANGED_AFTER_COMMIT' : 'ACCOUNT_CHANGED');
        throw e;
      }
    }
    const titleOfEntry = (entry, n) => {
      const p = entry && isPlain(entry.payload) ? entry.payload : {};
      return str(p.title) || str(p.name) || '第 ' + n + ' 条';
    };
    const identity = (r) => { const o = Object.assign({}, r); delete o.item; return o; };

    async function importK3Manifest(manifest, opts) {
      const o = opts || {};
      if (!o.confirm) throw k3Error('CONFIRMATION_REQUIRED');
      const m = planner();
      const op = storageOp();
      const startedAt = nowIso();
      const planOpts = { importedAt: startedAt, includeKinds: Array.isArray(o.includeKinds) ? o.includeKinds : undefined, validCategories: validCategories() };
      const first = m.planImport(manifest, mem.presets, planOpts);
      const prepared = new Map();
      const refSkipped = [];
      try {
        for (const r of first.records) {
          if (r.action !== 'add' || !Array.isArray(r.item.refImages) || !r.item.refImages.length) continue;
          const got = await prepareLenient(r.item.refImages, op);
          prepared.set(r.index, got.refs);
          if (got.skipped.length) refSkipped.push({ index: r.index, title: titleOfEntry(manifest.entries[r.index], r.index + 1), skipped: got.skipped });
        }
      } catch (e) {
        if (isGuardError(e)) throw k3Error('ACCOUNT_CHANGED');
        throw e;
      }
      const out = await migrationTx(op, (c, { current, latest, canvas: before }) => {
        const plan = m.planImport(manifest, current, planOpts);
        const added = [];
        const refs = new Map();
        for (const r of plan.records) {
          if (r.action !== 'add') continue;
          const got = prepared.get(r.index) || [];
          const rec = kit.normalizePreset(Object.assign({}, r.item, { refImages: got.map(kit.referenceDescriptor) }));
          for (const a of got) refs.set(a.assetId, a);
          added.push(rec);
        }
        const after = current.concat(added);
        const id = uid('k3mig_');
        const images = refSkipped.reduce((n, e) => n + e.skipped.length, 0);
        const report = {
          schema: REPORT_SCHEMA, id, status: added.length ? 'applied' : 'unchanged', sourceRoot: str(manifest.sourceRoot), startedAt, finishedAt: nowIso(),
          snapshotCount: current.length, afterCount: after.length,
          counts: { added: added.length, skipped: plan.counts.skipped, forgeReview: plan.counts.forgeReview, refSkipped: images },
          refSkipped, records: plan.records.map(identity),
        };
        let canvasNext = null;
        if (added.length) {
          for (const a of refs.values()) c.put('meta', kit.storedRef(a), REF_PREFIX + a.assetId);
          // add, not put: an id taken meanwhile aborts the whole import instead of replacing.
          const store = c.store('presets');
          for (const rec of added) { if (store.keyPath) store.add(rec); else store.add(rec, rec.id); }
          c.put('meta', { id, snapshot: current, after, metaBefore: before || null, report }, LATEST_KEY);
          canvasNext = Object.assign({}, before || {}, { k3Migrated: true, k3MigratedAt: report.finishedAt, k3Info: { id, counts: report.counts } });
          c.put('meta', canvasNext, CANVAS_KEY);
        }
        c.put('meta', report, REPORT_KEY);
        c.result = { report, current, added, canvasNext };
      });
      const keep = new Map(mem.presets.map((p) => [p.id, p]));
      mem.presets = out.current.map((p) => keep.get(p.id) || mirrored([p])[0]).concat(out.added);
      if (out.canvasNext) canvas = out.canvasNext;
      let forgeUpgrade = null;
      if (out.added.some((p) => p.sourceKind === 'forge')) {
        try { forgeUpgrade = await kit.upgradeLegacyForgePresets(root.__K4_FORGE_COMFY_CATALOG__, op); } catch (e) {
          console.warn('[K3 迁移] Forge 预设没转换：' + errorText(e));
          forgeUpgrade = { error: errorText(e) };
        }
        // The conversion belongs to the import: the state the rollback compares with takes the
        // converted records, or the next rollback would read them as the user's edits.
        if (forgeUpgrade && (Number(forgeUpgrade.converted) || 0) + (Number(forgeUpgrade.blocked) || 0) > 0) {
          const forgeIds = new Set(out.added.filter((p) => p.sourceKind === 'forge').map((p) => p.id));
          try {
            await run(op, ['presets', 'meta'], 'readwrite', (c) => c.get('meta', LATEST_KEY, (latest) => {
              if (!latest || latest.id !== out.report.id || !Array.isArray(latest.after)) return;
              c.getAll('presets', (all) => {
                const now = new Map(all.filter((p) => forgeIds.has(p.id)).map((p) => [p.id, p]));
                c.put('meta', Object.assign({}, latest, { after: latest.after.map((p) => now.get(p.id) || p) }), LATEST_KEY);
              });
            }), K3.WRITE_ABORTED, 'PRESET_MIGRATION_FAILED');
          } catch (e) {
            if (isGuardError(e)) throw e;
            console.warn('[K3 迁移] 转换后的状态没记进快照：' + errorText(e));
          }
        }
      }
      return Object.assign({}, out.report, { forgeUpgrade });
    }
    const importK3Plan = (plan, opts) => Promise.resolve().then(() => importK3Manifest(planner().manifestFromPlan(plan), opts));
    const latestK3Migration = async () => (await getMeta(storageOp(), LATEST_KEY)) || null;
    const k3MigrationReport = async () => (await getMeta(storageOp(), REPORT_KEY)) || null;

    // The markers the restore puts back; the rest of the canvas record (cursors, tool order,
    // aspect) belongs to later work and stays.
    const MIGRATION_MARKERS = ['k3Migrated', 'k3MigratedAt', 'k3Info'];
    async function rollbackK3Migration(id, opts) {
      if (!(opts && opts.confirm)) throw k3Error('ROLLBACK_CONFIRMATION_REQUIRED');
      const m = planner();
      const op = storageOp();
      const listKey = (list) => m.stable((Array.isArray(list) ? list : []).slice().sort(byId));
      const out = await migrationTx(op, (c, { current, latest, canvas: now }) => {
        if (!latest || !Array.isArray(latest.snapshot) || latest.id !== id) { c.fail(k3Error('SNAPSHOT_NOT_FOUND')); return; }
        if (latest.report && latest.report.status === 'rolled_back') { c.fail(k3Error('ALREADY_ROLLED_BACK')); return; }
        if (listKey(current) !== listKey(latest.after)) { c.fail(k3Error('ROLLBACK_HAS_NEW_CHANGES')); return; }
        const report = Object.assign({}, latest.report, { status: 'rolled_back', rolledBackAt: nowIso(), restoredCount: latest.snapshot.length });
        c.store('presets').clear();
        for (const p of latest.snapshot) c.put('presets', p, p.id);
        const before = isPlain(latest.metaBefore) ? latest.metaBefore : {};
        const next = Object.assign({}, now || {});
        for (const k of MIGRATION_MARKERS) { if (k in before) next[k] = before[k]; else delete next[k]; }
        c.put('meta', next, CANVAS_KEY);
        c.put('meta', Object.assign({}, latest, { report }), LATEST_KEY);
        c.put('meta', report, REPORT_KEY);
        c.result = { report, snapshot: latest.snapshot, next };
      });
      mem.presets = mirrored(out.snapshot);
      canvas = out.next;
      await kit.referenceCleanup(op);
      return out.report;
    }

    // ── markers ──────────────────────────────────────────────────────────────────────
    async function mark(patch) {
      canvas = await kit.saveMeta(patch);
      return canvas;
    }
    const markMigrated = (info) => mark({ k3Migrated: true, k3MigratedAt: nowIso(), k3Info: info === undefined ? null : info });
    const isMigrated = () => !!canvas.k3Migrated;
    const markK3Asked = (why) => mark({ k3Asked: true, k3AskedAt: nowIso(), k3AskedWhy: str(why) });
    const shouldAskK3 = () => !canvas.k3Migrated && !canvas.k3Asked;

    return {
      syncOfficialPresets, syncCloudLibrary, cloudLibraryCursor, cloudLibraryCount,
      dedupe: () => dedupe(), undoDedupe: () => undoDedupe(), dedupeReport: () => dedupReport, dedupeSkip,
      scanK3, planK3Manifest, importK3Manifest, importK3Plan, latestK3Migration, k3MigrationReport, rollbackK3Migration,
      markMigrated, isMigrated, markK3Asked, shouldAskK3,
    };
  });
})(window);
