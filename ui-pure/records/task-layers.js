/* K4TaskLayers — what happens between a finished run and the Photoshop document: the
 * performance sampler and its panel texts, the layer bookkeeping and grouping after a return,
 * the hover linkage that shows one result's layer alone, and the stamp watch that lets a
 * stamped task leave the task bar by itself.
 *
 * Everything here talks to Photoshop through a `send(action, params)` given by the page, which
 * resolves with {ok, data} or {ok: false, error, code}; the page's own functions (logs, error
 * outlet, task updates) come in the same way, so the rules can be driven without a page. */
(function (root) {
  'use strict';

  const SAMPLE_MS = 1000;
  const SOLO_DEBOUNCE_MS = 90;
  const DBL_MS = 220;
  const PROBE_MS = 2000;
  const PROBE_WATCHDOG_MS = 15000;
  const GROUP_PREFIX = '画匣-';
  const NAME_CHARS = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ';
  const BUSY_STATUS = new Set(['running', 'submitting', 'queued']);

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const has = (v) => v !== undefined && v !== null && v !== '';
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

  // ── performance monitor ──
  function perfNum(v, digits) {
    if (!isNum(v)) return '—';
    if (Number.isInteger(v)) return String(v);
    return v.toFixed(digits === undefined ? 1 : digits);
  }
  const mb = (v) => (isNum(v) ? Math.round(v / 1048576 * 10) / 10 : 0);

  function perfSummaryLine(s) {
    if (!s) return '正在采样…';
    if (s.ok === false) return '采样不可用：' + (str(s.error) || '未知原因');
    const p = s.process || {}, g = s.gpu || {}, im = s.images || {};
    const gpu = g.supported ? 'GPU ' + perfNum(isNum(g.utilPercent) ? Math.round(g.utilPercent) : g.utilPercent) + '%' : 'GPU 不支持';
    const imgMB = isNum(im.fullMB) || isNum(im.thumbMB) ? Math.round(((im.fullMB || 0) + (im.thumbMB || 0)) * 10) / 10 : undefined;
    return ['内存 ' + perfNum(p.memMB) + ' MB', 'CPU ' + perfNum(p.cpuPercent) + '%', gpu, '图片 ' + perfNum(im.count) + ' 张 / ' + perfNum(imgMB) + ' MB'].join('　·　');
  }

  function perfDetailText(s) {
    if (!s || s.ok === false) return '暂无数据。';
    const p = s.process || {}, sys = s.system || {}, g = s.gpu || {}, im = s.images || {};
    const gpu = g.supported
      ? '显卡：' + (str(g.name) || '未知型号') + ' · 负载 ' + perfNum(g.utilPercent) + '% · 显存 ' + perfNum(g.memUsedMB) + ' / ' + perfNum(g.memTotalMB) + ' MB'
      : '显卡：不支持' + (str(g.reason) ? '（' + str(g.reason) + '）' : '');
    return [
      '进程内存：' + perfNum(p.memMB) + ' MB（' + perfNum(p.processCount) + ' 个进程）',
      '进程 CPU：' + perfNum(p.cpuPercent) + '%（整机口径） · ' + perfNum(p.cpuPercentOfOneCore) + '%（单核口径）',
      '系统内存：' + perfNum(sys.memUsedMB) + ' / ' + perfNum(sys.memTotalMB) + ' MB · ' + perfNum(sys.cores) + ' 核',
      gpu,
      '图片缓存：' + perfNum(im.count) + ' 张 · 原图 ' + perfNum(im.fullMB) + ' MB · 缩略图 ' + perfNum(im.thumbMB) + ' MB',
      '任务卡：' + perfNum(s.tasks) + ' 张',
    ].join('\n');
  }

  // deps: sample() → the back end's reply (or null without a sampler), images() → the image
  // store's stats, tasks() → the task count; timers replaceable for tests.
  function createPerfMonitor(deps) {
    const d = Object.assign({ setInterval: (f, ms) => setInterval(f, ms), clearInterval: (t) => clearInterval(t), interval: SAMPLE_MS, images: () => null, tasks: () => 0 }, deps || {});
    const subs = new Set();
    let timer = null, busy = false, last = null;
    async function tick() {
      if (busy) return;
      busy = true;
      let s;
      try {
        const raw = d.sample ? await d.sample() : null;
        s = raw && typeof raw === 'object' ? Object.assign({}, raw) : { ok: false, error: '当前环境不支持性能采样' };
        const st = d.images() || {};
        s.images = { count: Number(st.count) || 0, fullMB: mb(Number(st.fullBytes) || 0), thumbMB: mb(Number(st.thumbBytes) || 0) };
        s.tasks = Number(d.tasks()) || 0;
      } catch (e) {
        s = { ok: false, error: str(e && e.message) || str(e) };
      } finally {
        busy = false;
      }
      last = s;
      for (const fn of Array.from(subs)) { try { fn(s); } catch (_) { /* one subscriber never stops the others */ } }
      return s;
    }
    function subscribe(fn) {
      if (typeof fn !== 'function') return () => {};
      subs.add(fn);
      try { fn(last); } catch (_) {}
      if (!timer) { timer = d.setInterval(tick, d.interval); tick(); }
      return () => {
        subs.delete(fn);
        if (!subs.size && timer) { d.clearInterval(timer); timer = null; }
      };
    }
    return { subscribe, tick, last: () => last, running: () => !!timer };
  }

  // ── grouping after a return ──
  // Ids come in the order of the outputs sent, null where that image failed to place; the
  // output at the same position names the shot. Never by position among the successes.
  function pairPlaced(layerIds, outputs) {
    const ids = Array.isArray(layerIds) ? layerIds : [];
    const outs = Array.isArray(outputs) ? outputs : [];
    const pairs = [];
    ids.forEach((id, i) => {
      if (!has(id) || !outs[i]) return;
      pairs.push({ at: i, shot: Number(outs[i].index), layerId: id, output: outs[i] });
    });
    return pairs;
  }

  function mergeLayers(task, pairs) {
    const ids = Array.isArray(task && task.psLayerIds) ? task.psLayerIds.slice() : [];
    const byShot = Object.assign({}, task && task.psLayerByShot && typeof task.psLayerByShot === 'object' ? task.psLayerByShot : {});
    for (const p of pairs) {
      if (!ids.includes(p.layerId)) ids.push(p.layerId);
      byShot[p.shot] = p.layerId;
    }
    return { psLayerIds: ids, psLayerByShot: byShot };
  }

  function groupName(random) {
    const r = typeof random === 'function' ? random : Math.random;
    let s = '';
    for (let i = 0; i < 6; i++) s += NAME_CHARS[Math.floor(r() * NAME_CHARS.length) % NAME_CHARS.length];
    return GROUP_PREFIX + s;
  }

  // deps: settings(), send(action, params), update(task, patch) → the live task, log(text,
  // level), setTaskbar(task), recordBaseline(task, groupId, docId, owned), ensureWatch(),
  // colorOf(value) → {value, label} or null, random().
  async function autoGroupAfterTransfer(deps, task, result, transferDocId, outputs, owned) {
    const isOwned = typeof owned === 'function' ? owned : () => true;
    const r = result || {};
    const pairs = pairPlaced(r.layerIds, outputs);
    if (!task || !pairs.length || !isOwned()) return { grouped: false };
    const s = deps.settings() || {};
    const docOf = (p) => (has(p.output.regionDocId) ? p.output.regionDocId : has(r.docId) ? r.docId : transferDocId);
    const docs = [];
    for (const p of pairs) { const doc = docOf(p); if (!docs.some((x) => str(x) === str(doc))) docs.push(doc); }
    const merged = mergeLayers(task, pairs);
    const color = deps.colorOf ? deps.colorOf(s.returnGroupColor) : null;
    const paint = async (live, groupId, docId) => {
      if (!color || color.value === 'none' || !has(groupId)) return;
      const a = await deps.send('ps.layer.properties', { docId, layerId: groupId, color: color.value });
      if (!isOwned()) return;
      if (a.ok) deps.log('已给组上标注色：' + color.label);
      else deps.log('给组上标注色失败：' + str(a.error) + '（图和组都传回去了，只是没上色）', 'warn');
    };

    if (docs.length > 1) {
      let live = deps.update(task, Object.assign({ psDocId: docs[0] }, merged)) || task;
      if (s.autoGroup === false) return { grouped: false };
      const made = [];
      for (const doc of docs) {
        const ids = pairs.filter((p) => str(docOf(p)) === str(doc)).map((p) => p.layerId);
        const name = live.multiRegion || live.regionStitch ? '多区拼接' : groupName(deps.random);
        const a = await deps.send('ps.group.create', { docId: doc, layerIds: ids, groupName: name });
        if (!isOwned()) return { grouped: false };
        if (a.ok && a.data && has(a.data.groupId)) {
          deps.log('已编组：' + name + '（文档 ' + doc + ' · ' + ids.length + ' 张）', 'success');
          made.push(a.data.groupId);
          await paint(live, a.data.groupId, doc);
        } else deps.log('自动编组失败（文档 ' + doc + '）：' + str(a.error || '没拿到组 id') + '（图已经贴进去了，只是没归组）', 'warn');
      }
      return { grouped: made.length > 0, groups: made };
    }

    const docId = has(r.docId) ? r.docId : docs.length ? docs[0] : transferDocId;
    let live = deps.update(task, Object.assign({ psDocId: docId }, merged)) || task;
    if (s.autoGroup === false) return { grouped: false };
    const ids = pairs.map((p) => p.layerId);
    if (has(live.psGroupId)) {
      const a = await deps.send('ps.group.addTo', { docId, groupId: live.psGroupId, layerIds: ids });
      if (!isOwned()) return { grouped: false };
      if (!a.ok) { deps.log('并入原分组失败：' + str(a.error) + '（图已经贴进去了，只是没归组）', 'warn'); return { grouped: false }; }
      deps.log('已并入原分组 ' + (str(live.psGroupName) || str(live.psGroupId)) + '（' + ids.length + ' 张）', 'success');
      deps.setTaskbar(live);
      // A baseline taken at the first grouping is the one that tells old layers from a stamp.
      if (!Array.isArray(live.stampBaseline)) await deps.recordBaseline(live, live.psGroupId, docId, isOwned);
      else deps.ensureWatch();
      await paint(live, live.psGroupId, docId);
      return { grouped: true, joined: true, groupId: live.psGroupId };
    }
    const name = groupName(deps.random);
    const a = await deps.send('ps.group.create', { docId, layerIds: ids, groupName: name });
    if (!isOwned()) return { grouped: false };
    if (!a.ok || !a.data || !has(a.data.groupId)) { deps.log('自动编组失败：' + str(a.error || '没拿到组 id'), 'warn'); return { grouped: false }; }
    live = deps.update(live, { psGroupId: a.data.groupId, psGroupName: name }) || live;
    deps.log('已编组：' + name + '（' + ids.length + ' 张）', 'success');
    deps.setTaskbar(live);
    await deps.recordBaseline(live, a.data.groupId, docId, isOwned);
    await paint(live, a.data.groupId, docId);
    return { grouped: true, groupId: a.data.groupId, name };
  }

  // ── stamp detection ──
  // The reasons are for the debug log; '' means the task takes part.
  function stampEligibility(task) {
    const t = task || {};
    if (t.kind !== 'generation') return '不是生成任务';
    if (!has(t.psGroupId)) return '没有编组';
    if (!has(t.psDocId)) return '不知道在哪个文档';
    if (!Array.isArray(t.stampBaseline)) return '没记基线';
    if (t._transferring) return '正在传回';
    if (t._returnQueued || t.returnState === 'pending' || t.returnState === 'sending') return '还有图等着传回';
    if (BUSY_STATUS.has(str(t.status))) return '还在算';
    return '';
  }

  function looksLikeContainer(layer) {
    const kind = str(layer && layer.kind).toLowerCase();
    if (kind) return kind.includes('group') || kind.includes('layersection') || kind.includes('set');
    return layer && layer.hasChildren !== undefined && layer.hasChildren !== null;
  }

  function ownedLayerIds(tasks) {
    const out = new Set();
    for (const t of tasks || []) {
      for (const id of Array.isArray(t.psLayerIds) ? t.psLayerIds : []) out.add(str(id));
      if (has(t.psGroupId)) out.add(str(t.psGroupId));
      for (const s of Array.isArray(t.shots) ? t.shots : []) {
        if (s && has(s.detailLayerId)) out.add(str(s.detailLayerId));
        if (s && has(s.tweenLayerId)) out.add(str(s.tweenLayerId));
      }
    }
    return out;
  }

  // One group's verdict: {stamp, layer, why}. Every missing or unexpected fact is "no".
  function judgeStamp(group, task, owned) {
    const g = group || {};
    if (!g.found || !Array.isArray(g.near) || !Number.isInteger(g.groupIndex)) return { stamp: false, why: '组不在原处' };
    const above = g.near.find((n) => n && n.index === g.groupIndex - 1);
    if (!above) return { stamp: false, why: '组上面没有图层' };
    const baseline = new Set((Array.isArray(task && task.stampBaseline) ? task.stampBaseline : []).map(str));
    if (owned && owned.has(str(above.id))) return { stamp: false, layer: above, why: '上面那层是任务自己的' };
    if (baseline.has(str(above.id))) return { stamp: false, layer: above, why: '上面那层编组时就在' };
    if (looksLikeContainer(above)) return { stamp: false, layer: above, why: '上面那层是组' };
    if (str(above.kind).toLowerCase().includes('smart')) return { stamp: false, layer: above, why: '上面那层是智能对象' };
    return { stamp: true, layer: above, why: '组正上方多了一层普通像素层' };
  }

  const probeMissing = (a) => str(a && a.code) === 'UNKNOWN_ACTION' || str(a && a.error).includes('未注册');

  // Shared by the baseline and the watch: "STAMP_PROBE_MISSING" is said once per session.
  function createStampState() { return { missingSaid: false, failedSaid: new Set() }; }

  // deps: settings(), send, update, setTaskbar, report(code, options), ensureWatch(), state.
  async function recordStampBaseline(deps, task, groupId, docId, owned) {
    const isOwned = typeof owned === 'function' ? owned : () => true;
    const s = deps.settings() || {};
    if (!has(groupId) || s.autoDismissOnStamp === false || !isOwned()) return false;
    const a = await deps.send('ps.group.stampProbe', { docId, groupIds: [groupId] });
    if (!isOwned()) return false;
    if (!a.ok || (a.data && a.data.ok === false)) {
      const msg = str(a.error || (a.data && a.data.reason)) || '探针没回';
      const st = deps.state;
      if (probeMissing(a)) {
        if (!st.missingSaid) { st.missingSaid = true; deps.report('STAMP_PROBE_MISSING', { message: '记基线时：' + msg }); }
      } else deps.report('STAMP_PROBE_FAILED', { message: '基线没记下（这个任务以后不会被判盖印）：' + msg, title: '盖印基线没记下：' + Array.from(msg).slice(0, 90).join(''), duration: 8000 });
      return false;
    }
    const g = (a.data && Array.isArray(a.data.groups) ? a.data.groups : []).find((x) => str(x && x.groupId) === str(groupId));
    if (!g || !g.found || !Array.isArray(g.siblingIds)) return false;
    const live = deps.update(task, { stampBaseline: g.siblingIds.map(Number) }) || task;
    deps.setTaskbar(live);
    deps.ensureWatch();
    return true;
  }

  // deps: settings(), connected(), actions() → the announced list or null, tasks(), send,
  // report, log(text, level), debug(text), dismiss(task), timers.
  function createStampWatch(deps) {
    const d = Object.assign({ setInterval: (f, ms) => setInterval(f, ms), clearInterval: (t) => clearInterval(t), setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (t) => clearTimeout(t), debug: () => {}, state: createStampState() }, deps || {});
    let timer = null, outstanding = false, watchdog = null;
    const lastDebug = new Map();
    const say = (k, text) => { if (lastDebug.get(k) !== text) { lastDebug.set(k, text); d.debug('[盖印] ' + text); } };
    const on = () => { const s = d.settings() || {}; return s.autoDismissOnStamp !== false && s.autoGroup !== false; };
    const clearOutstanding = () => { outstanding = false; if (watchdog) { d.clearTimeout(watchdog); watchdog = null; } };

    function fail(a) {
      const msg = str(a && a.error) || '探针没回';
      d.log('探针失败 code=' + (str(a && a.code) || '-') + '：' + msg, 'warn');
      if (probeMissing(a)) {
        if (!d.state.missingSaid) { d.state.missingSaid = true; d.report('STAMP_PROBE_MISSING', { message: msg }); }
        return;
      }
      if (d.state.failedSaid.has(msg)) return;
      d.state.failedSaid.add(msg);
      d.report('STAMP_PROBE_FAILED', { message: msg, title: '盖印探针没跑成：' + Array.from(msg).slice(0, 90).join(''), duration: 8000 });
    }

    async function round() {
      if (outstanding || !on() || !d.connected()) return { skipped: true };
      const all = d.tasks() || [];
      const candidates = [];
      for (const t of all) {
        const why = stampEligibility(t);
        say('task:' + str(t && t.id), str(t && t.id) + (why ? ' 不参加：' + why : ' 参加'));
        if (!why) candidates.push(t);
      }
      if (!candidates.length) return { skipped: true };
      // Asked only once there is something to probe: a plug-in that cannot probe is told about
      // when a task would need it, not on every start.
      const actions = d.actions();
      if (Array.isArray(actions) && !actions.some((a) => (Array.isArray(a) ? a[0] : a) === 'ps.group.stampProbe')) {
        if (!d.state.missingSaid) { d.state.missingSaid = true; d.report('STAMP_PROBE_MISSING', { message: 'Photoshop 插件没有「探测盖印图层」这个操作，盖印后任务卡不会自己离开' }); }
        else d.log('插件不会探测盖印图层，这一轮跳过', 'warn');
        return { skipped: true, missing: true };
      }
      const docId = candidates[0].psDocId;
      const mine = candidates.filter((t) => str(t.psDocId) === str(docId));
      if (all.some((t) => t && t._transferring)) return { skipped: true };
      outstanding = true;
      watchdog = d.setTimeout(() => { watchdog = null; outstanding = false; }, PROBE_WATCHDOG_MS);
      let a;
      try {
        a = await d.send('ps.group.stampProbe', { docId, groupIds: mine.map((t) => t.psGroupId) });
      } catch (e) {
        a = { ok: false, error: '探针没能入队：' + (str(e && e.message) || '桥不可用') };
      }
      clearOutstanding();
      if (!a || !a.ok) { fail(a); return { failed: true }; }
      const data = a.data || {};
      if (data.ok !== true || !Array.isArray(data.groups) || data.isActiveDocument !== true) return { judged: false };
      const owned = ownedLayerIds(d.tasks() || []);
      const removed = [];
      for (const g of data.groups) {
        const t = (d.tasks() || []).find((x) => str(x.psGroupId) === str(g && g.groupId));
        if (!t || stampEligibility(t)) continue;
        const v = judgeStamp(g, t, owned);
        say('verdict:' + str(t.id), str(t.id) + '：' + v.why);
        if (!v.stamp) continue;
        d.log('组「' + (str(t.psGroupName) || str(t.psGroupId)) + '」正上方出现了盖印层「' + str(v.layer.name) + '」（id ' + str(v.layer.id) + '）：任务卡已离开任务栏，图还在缓存里', 'info');
        d.dismiss(t);
        removed.push(t.id);
      }
      return { judged: true, removed };
    }
    function ensure() {
      if (!on()) { stop(); return false; }
      if (!timer) timer = d.setInterval(() => { round().catch(() => { clearOutstanding(); }); }, PROBE_MS);
      return true;
    }
    function stop() { if (timer) { d.clearInterval(timer); timer = null; } }
    return { ensure, stop, round, running: () => !!timer, state: d.state };
  }

  // ── hover linkage ──
  // deps: settings(), send, log(text, level), debug(text), timers.
  function createSolo(deps) {
    const d = Object.assign({ setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (t) => clearTimeout(t), log: () => {}, debug: () => {} }, deps || {});
    let lastKey = '', waiting = null;
    function layerOf(task, shot) {
      const map = task.psLayerByShot && typeof task.psLayerByShot === 'object' ? task.psLayerByShot : null;
      if (map && Object.keys(map).length) return has(map[shot]) ? map[shot] : null;
      const ids = Array.isArray(task.psLayerIds) ? task.psLayerIds : [];
      return has(ids[shot]) ? ids[shot] : null;
    }
    function solo(task, shot, focus) {
      const s = d.settings() || {};
      if (!task || s.autoGroup === false) return false;
      const layer = layerOf(task, Number(shot));
      if (layer === null) return false;
      const key = str(task.taskId || task.id) + '|' + str(layer) + (focus ? '|focus' : '');
      if (key === lastKey) return false;
      if (waiting) d.clearTimeout(waiting.timer);
      const w = { key };
      w.timer = d.setTimeout(async () => {
        if (waiting !== w) return;
        waiting = null;
        lastKey = key;
        const params = { docId: task.psDocId, groupId: has(task.psGroupId) ? task.psGroupId : null, ownedLayerIds: (Array.isArray(task.psLayerIds) ? task.psLayerIds : []).slice(), soloLayerId: layer, allowSwitchDocument: s.soloSwitchDocument !== false, focusRegion: !!focus };
        d.log('独显第 ' + (Number(shot) + 1) + ' 张的图层 ' + str(layer) + (focus ? '（并缩放到它）' : ''));
        let a;
        try { a = await d.send('ps.group.soloOwned', params); } catch (e) { a = { ok: false, error: str(e && e.message) }; }
        if (!a || !a.ok) { if (lastKey === key) lastKey = ''; d.log('独显图层失败：' + str(a && a.error), 'warn'); return; }
        if (a.data && a.data.ok === false) d.debug('独显没生效：' + str(a.data.reason));
      }, SOLO_DEBOUNCE_MS);
      waiting = w;
      return true;
    }
    return { solo, reset: () => { lastKey = ''; } };
  }

  const K4TaskLayers = Object.freeze({
    SAMPLE_MS, SOLO_DEBOUNCE_MS, DBL_MS, PROBE_MS, PROBE_WATCHDOG_MS, INDEX_ZERO_IS_TOP: true,
    perfNum, perfSummaryLine, perfDetailText, createPerfMonitor,
    pairPlaced, mergeLayers, groupName, autoGroupAfterTransfer,
    stampEligibility, looksLikeContainer, ownedLayerIds, judgeStamp, createStampState, recordStampBaseline, createStampWatch,
    createSolo,
  });
  if (root) root.K4TaskLayers = K4TaskLayers;
  if (typeof module === 'object' && module.exports) module.exports = K4TaskLayers;
})(typeof window !== 'undefined' ? window : null);
