/* K4CheckpointAdmin — the page's host of the run cache's automatic canvas checkpoints: it
 * creates the checkpoint controller (K4Checkpoints) with the capacity clean-up question, the
 * export bridge to Photoshop and the document history lookup, and is the small administration
 * object the settings page and the checkpoint error cards use to show and delete checkpoints.
 * When to checkpoint, where the files go and the capacity plan belong to the controller; this
 * is the glue and the texts the user sees around it. The settings part configures it. */
(function (root) {
  'use strict';

  const GIB = 1073741824;
  const MIB = 1048576;
  const text = (v) => (v === undefined || v === null ? '' : String(v));

  // controller() → the controller the page uses (null until created); intervalMs(),
  // capacityBytes() from the settings; link(action, params, options) (the link queue) and
  // linkResultMessage(result); toast(text, level, ms); recordsToast(text, level) → a closable
  // toast or null; recordsChanged() (the records views reload).
  let host = null;
  function configure(services) { host = services || null; }
  const controller = () => (host ? host.controller() : null);
  const toast = (t, level, ms) => { if (host) host.toast(t, level, ms); };

  function sizeText(bytes) {
    const b = Number(bytes) || 0;
    return b >= GIB ? (b / GIB).toFixed(2) + ' GB' : (b / MIB).toFixed(1) + ' MB';
  }
  function confirmCleanup(plan) {
    const p = plan || {};
    return new Promise((resolve) => {
      if (!root.UI || typeof root.UI.dialog !== 'function') { resolve(false); return; }
      const more = Number(p.allCount) > Number(p.count);
      let handle = null;
      handle = root.UI.dialog({
        title: '缓存容量已超限',
        body: '当前账号缓存 ' + ((Number(p.totalBytes) || 0) / GIB).toFixed(2) + ' GB'
          + (Number(p.incomingBytes) > 0 ? '，本次待保存 ' + (Number(p.incomingBytes) / MIB).toFixed(1) + ' MB' : '')
          + '，上限 ' + ((Number(p.limitBytes) || 0) / GIB).toFixed(2) + ' GB。按时间清理最旧的 ' + (Number(p.count) || 0) + ' 份检查点，将释放 '
          + ((Number(p.freedBytes) || 0) / MIB).toFixed(1) + ' MB。'
          + (more ? '也可以一次把旧检查点全部删掉（' + p.allCount + ' 份，' + ((Number(p.allFreedBytes) || 0) / MIB).toFixed(1) + ' MB）。' : ''),
        detail: '清理后无法恢复这些检查点。Photoshop 原文件和生成结果保留。',
        confirm: '清理旧检查点', cancel: '保留',
        onConfirm: () => resolve(true), onCancel: () => resolve(false),
        actions: more ? [{ key: 'all', label: '全部删掉（' + p.allCount + ' 份）', run: () => { resolve('all'); if (handle && typeof handle.close === 'function') handle.close(); } }] : undefined,
      });
    });
  }
  function bridge(action, params, timeoutMs) {
    const ms = Number(timeoutMs) > 0 ? Number(timeoutMs) : 120000;
    const slow = action === 'ps.doc.exportCheckpoint';
    const started = Date.now();
    let busy = slow ? host.recordsToast('正在备份检查点…', 'info') : null;
    const done = (ok, reply) => {
      if (!slow) return;
      if (busy && typeof busy.close === 'function') busy.close();
      busy = null;
      const took = reply && Number(reply.durationMs) > 0 ? Number(reply.durationMs) : Date.now() - started;
      toast(ok ? '检查点备份完成 · ' + (took / 1000).toFixed(1) + ' 秒' : '检查点备份失败', ok ? 'ok' : 'warn', ok ? 2600 : 3200);
    };
    return new Promise((resolve, reject) => {
      let settled = false;
      const fail = (message, code) => { if (settled) return; settled = true; clearTimeout(timer); done(false); reject(Object.assign(new Error(message), { code })); };
      const timer = setTimeout(() => fail('等待 Photoshop 保存检查点超时', 'CHECKPOINT_TIMEOUT'), ms);
      Promise.resolve(host.link(action, params, {
        quiet: true,
        timeoutMs: ms,
        after: (data) => {
          if (settled) return;
          settled = true; clearTimeout(timer); done(true, data); resolve(data);
        },
        afterError: (result) => fail(host.linkResultMessage(result) || '检查点入队失败', (result && result.error && result.error.code) || 'CHECKPOINT_EXPORT_FAILED'),
      })).then((r) => { if (r && r.ok === false) fail(r.error || '检查点入队失败', 'CHECKPOINT_EXPORT_FAILED'); }, (e) => fail(String(e && e.message ? e.message : e) || '检查点入队失败', 'CHECKPOINT_EXPORT_FAILED'));
    });
  }
  async function historyId(docId) {
    try {
      const r = await bridge('ps.doc.listOpen', {}, 20000);
      const docs = r && Array.isArray(r.documents) ? r.documents : [];
      const d = docs.find((x) => String(x && x.id) === String(docId));
      return d && d.historyId !== undefined && d.historyId !== null ? String(d.historyId) : null;
    } catch (_) { return null; }
  }
  // A controller of the run cache's checkpoints with this host's services, or null without the
  // checkpoint module. The settings-derived interval and capacity are read at every use, so a
  // change takes effect at once.
  function createController() {
    const mod = root.K4Checkpoints;
    if (!host || !mod || typeof mod.createController !== 'function') return null;
    const ns = root.LUMIVANDER_STORAGE;
    return mod.createController({
      cache: root.uiwin && root.uiwin.cache,
      productData: root.K4ProductData,
      // Read at every check: a scope fixed at creation would let an operation started under the
      // previous account finish into the next one.
      scope: () => (ns && typeof ns.key === 'function' ? ns.key('checkpoint.runtime') : 'anonymous'),
      namespaceId: () => (ns && typeof ns.namespaceId === 'function' ? ns.namespaceId() : 'legacy'),
      warn: (message) => console.warn('[检查点] ' + message),
      intervalMs: () => host.intervalMs(),
      capacityBytes: () => host.capacityBytes(),
      confirmCleanup,
      bridge,
      historyId,
    });
  }
  async function purgeAll(options) {
    const o = options || {};
    const finish = (r) => { if (typeof o.onDone === 'function') { try { o.onDone(r); } catch (_) {} } return r; };
    const c = controller();
    if (!c || typeof c.purgeAll !== 'function') {
      toast('这个版本删不了检查点，请更新软件', 'warn', 4500);
      return finish({ ok: false, cancelled: true });
    }
    let sum;
    try { sum = await c.summary(); } catch (e) {
      if (root.ERR) root.ERR.report((e && e.code) || 'CHECKPOINT_CAPACITY_FAILED', { message: '读不到检查点清单：' + text(e && e.message ? e.message : e) });
      return finish({ ok: false, error: e });
    }
    const count = Number(sum && sum.count) || 0;
    const skipped = Number(sum && sum.skipped) || 0;
    if (!count) {
      toast(skipped ? '没有能删的检查点（另有 ' + skipped + ' 个不完整的目录，可以在缓存文件夹里手动删）' : '现在没有检查点', 'info', 4000);
      return finish({ ok: true, removed: 0, failed: 0 });
    }
    const yes = await new Promise((resolve) => {
      if (!root.UI || typeof root.UI.dialog !== 'function') { resolve(false); return; }
      root.UI.dialog({
        title: '删掉全部检查点？',
        body: '当前账号一共 ' + count + ' 份检查点，占 ' + sizeText(sum.bytes) + '。全部删掉后，「记录与恢复」里就找不回这些画布了。',
        detail: '只删检查点（完整画布 PNG）。Photoshop 原文件、生成的图和生成缓存都不动。',
        confirm: '全部删掉', cancel: '先不删', danger: true, onConfirm: () => resolve(true), onCancel: () => resolve(false),
      });
    });
    if (!yes) return finish({ ok: false, cancelled: true });
    const busy = host.recordsToast('正在删检查点…', 'info');
    try {
      const r = (await c.purgeAll()) || {};
      host.recordsChanged();
      const removed = Number(r.removed) || 0;
      const failed = Number(r.failed) || 0;
      const size = sizeText(r.freedBytes);
      if (!failed) {
        toast('已删掉 ' + removed + ' 份检查点 · 腾出 ' + size, 'ok', 4000);
        if (root.ERR && typeof root.ERR.resolve === 'function') root.ERR.resolve('checkpoint-full');
      } else if (root.ERR) {
        root.ERR.report('CHECKPOINT_CAPACITY_FAILED', { message: '删掉了 ' + removed + ' 份，还有 ' + failed + ' 份没删成：' + (Array.isArray(r.errors) ? r.errors.slice(0, 3).join('；') : '') });
      }
      console.info('[检查点] 全部删除：删掉 ' + removed + ' 份（' + size + '）' + (failed ? '，' + failed + ' 份没删成' : ''));
      return finish(Object.assign({ ok: !failed }, r));
    } catch (e) {
      if (root.ERR) root.ERR.report((e && e.code) || 'CHECKPOINT_CAPACITY_FAILED', { message: '检查点没删成：' + text(e && e.message ? e.message : e) });
      return finish({ ok: false, error: e });
    } finally {
      if (busy && typeof busy.close === 'function') busy.close();
    }
  }

  function summary() {
    const c = controller();
    return c && typeof c.summary === 'function' ? Promise.resolve(c.summary()) : Promise.reject(new Error('这个版本没有检查点接口'));
  }

  root.K4CheckpointAdmin = Object.freeze({ configure, createController, summary, purgeAll, sizeText });
})(window);
