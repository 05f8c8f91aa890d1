/* K4RegionRuntime — runs the groups of a region run concurrently under one shared task id.
 * Exactly one group creates the task card (the first to reach generation); the others append
 * to it. Saves go through one chain so concurrent groups never write an older state over a
 * newer one, and every result is stored before the region list refers to it. */
(function (root) {
  'use strict';

  const CODE = 'REGION_WORKBENCH_FAILED';
  const STAGGER_MS = 250;
  const T = Object.freeze({
    busy: '区域任务正在运行',
    switched: '账号已切换，旧区域操作已停止',
    unbound: '恢复记录须先重新绑定原文档',
    empty: '本次没有返回结果',
    partial: '仅返回部分结果，可重试缺少的张数',
    stopped: '已停止',
  });
  const fail = (message) => Object.assign(new Error(message), { code: CODE });
  function uuid() {
    const c = root && root.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    return Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 12);
  }
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function create(deps) {
    const d = deps || {};
    const delay = d.delay || wait;
    let running = false;
    let stopped = false;
    let sharedId = '';
    let plannedSlots = 0;
    let chain = Promise.resolve();

    const current = () => d.isCurrent ? d.isCurrent() !== false : true;
    const check = () => { if (!current()) throw fail(T.switched); };
    const changed = () => { try { if (d.changed) d.changed(); } catch (_) { /* a listener's fault is not the run's */ } };
    // Serialised: each save starts after the previous one finished, whatever its outcome.
    function save(run) {
      const next = chain.then(() => { check(); return d.save(run); }).then(() => changed());
      chain = next.catch(() => {});
      return next;
    }

    async function group(run, regions, index, batch, state) {
      await delay(index * STAGGER_MS);
      if (stopped) return;
      try {
        check();
        for (const r of regions) { r.status = 'running'; r.error = ''; }
        changed();
        for (const r of regions) if (r.bound === false) throw fail(T.unbound);
        for (const r of regions) {
          if (stopped) break;
          if (!r.inputAssetId) { const img = await d.capture(r); check(); r.inputAssetId = img.id; }
        }
        if (stopped) {
          for (const r of regions) r.status = 'interrupted';
          await save(run);
          return;
        }
        const input = run.mode === 'stitch' ? await d.sheet(regions, run.layout) : await d.asset(regions[0].inputAssetId);
        check();
        for (const r of regions) r.attempts = (r.attempts || 0) + 1;
        await save(run);
        const count = Math.max(1, batch - Math.min(...regions.map((r) => r.outputs.length)));
        // Read and set with no await between: exactly one group creates the card.
        const append = state.card;
        state.card = true;
        const outputs = await d.generate({
          taskId: sharedId, append, input, regions, run, count, slotBase: index * batch, slotSize: batch, plannedSlots,
          setTaskId(id) { sharedId = id; for (const r of regions) r.lastTaskId = id; },
        });
        check();
        if (!Array.isArray(outputs) || !outputs.length) throw fail(T.empty);
        for (const out of outputs) {
          const taskId = out.taskId || sharedId;
          if (run.mode === 'stitch') {
            const pieces = await d.split(out.blob, run.layout);
            check();
            run.layout.items.forEach((item, k) => {
              const r = regions.find((g) => g.id === item.regionId);
              const img = pieces[k];
              if (r && img) r.outputs.push({ assetId: img.id, taskId, width: img.width, height: img.height, returned: false });
            });
          } else {
            const img = await d.put(out.blob);
            check();
            regions[0].outputs.push({ assetId: img.id, taskId, width: img.width, height: img.height, returned: false, imgId: out.imgId, shotIndex: out.shotIndex });
          }
          for (const r of regions) {
            if (r.outputs.length >= batch) { r.status = 'done'; r.error = ''; } else { r.status = 'partial'; r.error = T.partial; }
          }
          await save(run);
        }
      } catch (e) {
        if (!current()) return;
        const message = (e && e.message) || String(e);
        for (const r of regions) { r.status = stopped ? 'interrupted' : 'failed'; r.error = stopped ? T.stopped : message; }
        try { await save(run); } catch (_) { /* the report below says what went wrong */ }
        if (!stopped && d.report) d.report(e && e.code ? e : fail(message));
      }
    }

    async function run(record, groups) {
      if (running) throw fail(T.busy);
      running = true;
      stopped = false;
      sharedId = 'region-' + uuid();
      const list = Array.isArray(groups) ? groups : [];
      const batch = Math.max(1, Math.floor(Number(record.options && record.options.batch)) || 1);
      plannedSlots = list.length * batch;
      const state = { card: false };
      try {
        await Promise.all(list.map((g, i) => group(record, g, i, batch, state)));
        if (stopped) for (const r of record.regions) if (r.status === 'running') { r.status = 'interrupted'; r.error = T.stopped; }
      } catch (e) {
        for (const r of record.regions) if (r.status === 'running') { r.status = 'failed'; r.error = (e && e.message) || String(e); }
        throw e;
      } finally {
        running = false;
        sharedId = '';
        plannedSlots = 0;
        changed();
      }
      if (current()) await save(record).catch(() => {});
      return record;
    }

    function cancel() {
      stopped = true;
      const id = sharedId;
      if (id && d.cancel) Promise.resolve().then(() => d.cancel(id)).catch(() => {});
    }

    return Object.freeze({ run, cancel, busy: () => running });
  }

  const K4RegionRuntime = Object.freeze({ create, STAGGER_MS, TEXT: T });
  if (root) root.K4RegionRuntime = K4RegionRuntime;
  if (typeof module === 'object' && module.exports) module.exports = K4RegionRuntime;
})(typeof window !== 'undefined' ? window : globalThis);
