/* K4Tween — every result can be shown, returned and applied at a change strength between the
 * user's source image (0 %) and the finished result (100 %). The in-between frames come from
 * the local engine in one request per pair of end images, live only in memory (at most
 * MAX_SETS sets that nothing protects) and are never written to disk. A strength outlives its
 * frames: a set evicted and computed again comes back at the strength the user left it at.
 *
 * `create(deps)` builds an instance over its neighbours (fetch, image store, engine status,
 * error outlet, toasts, clock); the page's global is one instance over the page's own. */
(function (root) {
  'use strict';

  const STEPS = 16;
  const STEP = 1 / STEPS;
  const MAX_SETS = 12;
  const COOLDOWN_MS = 5000;
  const DEFAULT_PORT = 37894;
  const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47];
  const NETWORK_ERROR = /failed to fetch|networkerror|econnrefused|err_connection|load failed|fetch failed/i;

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const clamp01 = (v) => Math.max(0, Math.min(1, Number(v) || 0));
  const errorWith = (message, extra) => Object.assign(new Error(message), extra || {});

  function engineBaseFrom(search, globalPort) {
    let port = '';
    try { port = new URLSearchParams(str(search)).get('tween-port') || ''; } catch (_) { port = ''; }
    if (!/^\d+$/.test(port) && globalPort !== undefined && globalPort !== null && /^\d+$/.test(str(globalPort))) port = str(globalPort);
    if (!/^\d+$/.test(port)) port = String(DEFAULT_PORT);
    return 'http://127.0.0.1:' + port;
  }

  // frames[round(s × (count − 1))], s clamped to 0..1.
  function frameIndex(strength, count) {
    if (!(count > 0)) return -1;
    return Math.round(clamp01(strength) * (count - 1));
  }

  function asBytes(v) {
    if (v instanceof Uint8Array) return v;
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    return new Uint8Array(0);
  }

  function fromBase64(text) {
    const s = str(text);
    if (typeof Buffer === 'function') return new Uint8Array(Buffer.from(s, 'base64'));
    const bin = atob(s);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  const isPng = (bytes) => bytes.length >= 4 && PNG_SIGNATURE.every((b, i) => bytes[i] === b);

  // The engine's answer in either form: binary (length-prefixed head, then index/length/bytes
  // records) or newline-delimited JSON with Base64 frames.
  function parseAnswer(body, contentType) {
    const bytes = asBytes(body);
    let head, frames = [];
    if (/octet-stream/i.test(str(contentType))) {
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      if (bytes.length < 4) throw errorWith('引擎回的数据不完整（头部缺了一截）');
      const n = view.getUint32(0);
      if (4 + n > bytes.length) throw errorWith('引擎回的数据不完整（头部缺了一截）');
      try { head = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + n))); } catch (_) { throw errorWith('引擎回的头部不是 JSON'); }
      let at = 4 + n;
      while (bytes.length - at >= 8) {
        const i = view.getUint32(at), len = view.getUint32(at + 4);
        at += 8;
        if (at + len > bytes.length) throw errorWith('引擎回的数据不完整（第 ' + i + ' 帧缺了一截）');
        frames.push({ i, bytes: bytes.slice(at, at + len) });
        at += len;
      }
    } else {
      const lines = new TextDecoder().decode(bytes).split('\n').map((l) => l.trim()).filter(Boolean);
      if (!lines.length) throw errorWith('引擎什么也没回');
      try { head = JSON.parse(lines[0]); } catch (_) { throw errorWith('引擎回的头部不是 JSON'); }
      for (const line of lines.slice(1)) {
        let rec;
        try { rec = JSON.parse(line); } catch (_) { throw errorWith('引擎回的帧不是 JSON'); }
        frames.push({ i: Number(rec.i), bytes: fromBase64(rec.b64 !== undefined ? rec.b64 : rec.raw) });
      }
    }
    if (!head || typeof head !== 'object') throw errorWith('引擎回的头部不是 JSON');
    if (head.ok === false) throw errorWith(str(head.error) || '引擎没算成');
    return { head, frames };
  }

  async function failureText(res) {
    let text = '';
    try { text = await res.text(); } catch (_) { text = ''; }
    try { const j = JSON.parse(text); if (j && j.error) return str(j.error); } catch (_) {}
    return text.trim() || '引擎返回 ' + res.status;
  }

  const G = root || (typeof globalThis !== 'undefined' ? globalThis : {});

  function create(deps) {
    const d = Object.assign({
      fetch: (u, o) => G.fetch(u, o),
      now: () => Date.now(),
      engineBase: engineBaseFrom(G.location ? G.location.search : '', G.K4_ENGINE_PORT),
      images: null,            // { has(id), fullBytes(id) → ArrayBuffer }
      cloud: () => false,      // true while the cloud tools route engine work
      engineTier: async () => 0, // a fresh probe's tween tier
      ensureEngine: null,      // (purpose) → promise, when an engine can be started
      toast: () => {},         // (text, kind, ms)
      report: () => {},        // (code, options)
      objectUrl: (bytes, mime) => (G.URL && typeof G.URL.createObjectURL === 'function' && typeof Blob === 'function' ? G.URL.createObjectURL(new Blob([bytes], { type: mime })) : ''),
      revokeUrl: (url) => { if (url && G.URL && typeof G.URL.revokeObjectURL === 'function') G.URL.revokeObjectURL(url); },
      boxKey: () => '',        // the set the big box shows: protected from eviction
      applyHost: null,         // (task, shotIndex, bytes, percent) → promise
      liveTask: (t) => t,
    }, deps || {});

    const sets = new Map();      // key → set record
    const strength = new Map();  // key → 0..1
    const stamps = new Map();    // key → last use
    const owners = new Map();    // key → task id
    const pins = new Map();      // key → count
    let clock = 0;
    let missingAt = -Infinity;
    let waking = null;

    const taskId = (task) => str(task && (task.taskId || task.id));
    function keyOf(task, shot, pos) {
      const src = task && task.sourceImgId, img = shot && shot.imgId;
      if (src || img) return str(src) + '|' + str(img);
      return str(task && task.id) + '#' + str(pos);
    }
    const posOf = (task, shot) => (task && Array.isArray(task.shots) ? task.shots.indexOf(shot) : -1);

    function release(key) {
      const set = sets.get(key);
      if (set) for (const f of set.frames || []) d.revokeUrl(f.url);
      sets.delete(key);
      stamps.delete(key);
      owners.delete(key);
    }
    const isProtected = (key) => (pins.get(key) || 0) > 0 || key === d.boxKey();
    function evict() {
      for (const k of Array.from(stamps.keys())) if (!sets.has(k)) stamps.delete(k);
      const free = Array.from(stamps.entries()).filter(([k]) => !isProtected(k)).sort((a, b) => a[1] - b[1]);
      while (free.length > MAX_SETS) release(free.shift()[0]);
    }
    function use(key) { if (!sets.has(key)) return; stamps.set(key, ++clock); evict(); }

    function tweenUrl(query) {
      return d.engineBase + '/tween?' + query;
    }
    async function endBytes(task, shot) {
      const [a, b] = await Promise.all([d.images.fullBytes(task.sourceImgId), d.images.fullBytes(shot.imgId)]);
      const src = asBytes(a), out = asBytes(b);
      // One byte array, never a Blob: the channel and the engine both take plain bytes.
      const body = new Uint8Array(src.length + out.length);
      body.set(src, 0);
      body.set(out, src.length);
      return { body, headLen: src.length };
    }
    const hasEnds = (task, shot) => !!(d.images && task && shot && task.sourceImgId && shot.imgId && d.images.has(task.sourceImgId) && d.images.has(shot.imgId));

    async function request(task, shot, query, job) {
      const { body, headLen } = await endBytes(task, shot);
      const res = await d.fetch(tweenUrl(query), {
        method: 'POST',
        headers: { 'Content-Type': 'application/octet-stream', 'X-Head-Len': String(headLen) },
        body,
        __k4Job: job,
      });
      if (!res.ok) throw errorWith(await failureText(res), { status: res.status });
      return parseAnswer(await res.arrayBuffer(), res.headers && res.headers.get ? res.headers.get('content-type') : '');
    }

    function compute(task, shot, onProgress) {
      const pos = posOf(task, shot);
      const key = keyOf(task, shot, pos);
      const have = sets.get(key);
      if (have && have.ready) { use(key); return Promise.resolve(have); }
      if (have && have.pending) { use(key); return have.pending; }
      if (!hasEnds(task, shot)) return Promise.reject(errorWith('这张图没有可用的原图/成品对照'));
      const rec = { key, ready: false, pending: null, frames: [], meta: null, lossy: false, steps: STEPS, ownerTask: taskId(task), ownerPos: pos };
      sets.set(key, rec);
      owners.set(key, taskId(task));
      const query = 'steps=' + STEPS + (d.cloud() ? '&fmt=jpg' : '') + '&bin=1';
      rec.pending = request(task, shot, query, { kind: 'tween', priority: 0, taskId: taskId(task), shot: pos }).then((answer) => {
        const mime = str(answer.head.mime) || 'image/png';
        const frames = answer.frames.map((f) => ({ bytes: f.bytes, url: d.objectUrl(f.bytes, mime), w: Number(answer.head.width) || 0, h: Number(answer.head.height) || 0 }));
        if (sets.get(key) !== rec) {
          // Switched or evicted while computing: nothing of this answer may stay behind.
          for (const f of frames) d.revokeUrl(f.url);
          throw errorWith('这一组强度图已经作废', { stale: true });
        }
        rec.frames = frames;
        rec.meta = answer.head;
        rec.lossy = answer.head.lossy === true;
        rec.steps = Number(answer.head.steps) || STEPS;
        rec.ready = true;
        rec.pending = null;
        use(key);
        if (typeof onProgress === 'function') { try { onProgress(rec); } catch (_) {} }
        return rec;
      }, (e) => {
        if (sets.get(key) === rec) { release(key); strength.delete(key); }
        throw e;
      });
      return rec.pending;
    }

    function wake() {
      if (waking) return waking;
      waking = (async () => {
        if ((await d.engineTier()) > 0) return true;
        if (typeof d.ensureEngine !== 'function') return false;
        d.toast(d.cloud() ? '云端外挂正在重连，好了自动接着算' : '引擎正在重新启动（空闲久了会自己关掉，第一次要等十几秒），好了自动接着算', 'warn', 2600);
        try { await d.ensureEngine('改动强度'); } catch (_) {}
        return (await d.engineTier()) > 0;
      })().finally(() => { waking = null; });
      return waking;
    }

    async function computeReady(task, shot, onProgress) {
      const have = sets.get(keyOf(task, shot, posOf(task, shot)));
      if (have && (have.ready || have.pending)) return compute(task, shot, onProgress);
      if (d.now() - missingAt < COOLDOWN_MS) throw errorWith('引擎不可用', { quiet: true });
      if (!(await wake())) {
        missingAt = d.now();
        throw d.cloud()
          ? errorWith('云端外挂暂时连不上（网络抖了一下，或者算力机正忙），稍等几秒再滚一下。', { code: 'TWEEN_CLOUD_UNREACHABLE' })
          : errorWith('自动启动引擎没成功，或者这一档要的东西没装上（引擎快照里档位还是 0）。', { code: 'TWEEN_ENGINE_MISSING' });
      }
      try {
        return await compute(task, shot, onProgress);
      } catch (e) {
        if (!NETWORK_ERROR.test(str(e && e.message))) throw e;
        await wake();
        return compute(task, shot, onProgress);
      }
    }

    function frameAt(set, s) {
      const i = frameIndex(s, set.frames.length);
      return i >= 0 ? { index: i, frame: set.frames[i] } : null;
    }

    // The bytes that may go to Photoshop: lossless only. A compressed preview frame is asked
    // again from the engine as the one lossless frame of that index.
    async function losslessBytes(task, shot, set, index) {
      let bytes;
      if (!set.lossy) {
        bytes = set.frames[index] ? set.frames[index].bytes.slice() : null;
        if (!bytes) throw errorWith('引擎没回第 ' + index + ' 帧');
      } else {
        if (!hasEnds(task, shot)) throw errorWith('原图或成品已经不在内存里了，拿不到这一档的无损图 —— 重新滚一下强度再点');
        let answer;
        try {
          answer = await request(task, shot, 'steps=' + set.steps + '&only=' + index + '&bin=1', { kind: 'tween-apply', priority: 0, taskId: taskId(task), shot: posOf(task, shot) });
        } catch (e) {
          if (e && e.status) throw errorWith('拿无损的那一帧没成功：' + e.message);
          throw e;
        }
        const f = answer.frames.find((x) => x.i === index);
        if (!f) throw errorWith('引擎没回第 ' + index + ' 帧');
        bytes = f.bytes;
      }
      if (!isPng(bytes)) throw errorWith('引擎回的不是无损 PNG，这次不传');
      return bytes;
    }

    const pin = (key) => pins.set(key, (pins.get(key) || 0) + 1);
    function unpin(key) {
      const n = (pins.get(key) || 0) - 1;
      if (n > 0) pins.set(key, n); else pins.delete(key);
      evict();
    }

    async function frameBytesFor(task, imgId) {
      const shots = task && Array.isArray(task.shots) ? task.shots : [];
      const shot = shots.find((s) => s && s.imgId && s.imgId === imgId);
      if (!shot) return null;
      const key = keyOf(task, shot, posOf(task, shot));
      if (!strength.has(key) || strength.get(key) >= 1) return null;
      pin(key);
      try {
        const set = await computeReady(task, shot);
        const at = frameAt(set, strength.get(key));
        if (!at) throw errorWith('这一档没有可用的图');
        return await losslessBytes(task, shot, set, at.index);
      } finally {
        unpin(key);
      }
    }

    async function applyShot(task, shotIndex, button) {
      const live = d.liveTask(task) || task;
      const shot = live && Array.isArray(live.shots) ? live.shots[shotIndex] : null;
      if (!shot || !shot.imgId) return;
      if (typeof d.applyHost !== 'function') { d.report('TWEEN_APPLY_UNAVAILABLE', { level: 'L2', message: '这个版本还没有接上「应用」的通道。' }); return; }
      const key = keyOf(live, shot, shotIndex);
      let percent = 100, get;
      if (strength.has(key)) {
        const set = sets.get(key);
        if (!set || !set.ready) { d.toast('这张还没算好，等它算完再点', 'warn', 2600); return; }
        const at = frameAt(set, strength.get(key));
        if (!at) { d.toast('这一档没有可用的图', 'warn', 2600); return; }
        percent = Math.round(strength.get(key) * 100);
        get = () => losslessBytes(live, shot, set, at.index);
      } else {
        if (!d.images || !d.images.has(shot.imgId)) { d.toast('这张图已经不在内存里了，重新打开任务卡再点', 'warn', 2600); return; }
        get = async () => asBytes(await d.images.fullBytes(shot.imgId));
      }
      const label = button ? button.textContent : '';
      if (button) { button.disabled = true; button.textContent = '…'; }
      pin(key);
      try {
        const bytes = await get();
        await d.applyHost(live, shotIndex, bytes, percent);
        d.toast('第 ' + (shotIndex + 1) + ' 张已应用强度 ' + percent + '%', 'ok', 2600);
      } catch (e) {
        d.report('TWEEN_APPLY_FAILED', { level: 'L2', message: str(e && e.message) || String(e) });
      } finally {
        unpin(key);
        if (button) { button.disabled = false; button.textContent = label && label !== '…' ? label : '应用'; }
      }
    }

    function purgeFrames(task, shot) {
      const pos = posOf(task, shot);
      const id = taskId(task);
      for (const [k, set] of Array.from(sets.entries())) if (set.ownerTask === id && set.ownerPos === pos) { release(k); strength.delete(k); }
      const key = keyOf(task, shot, pos);
      release(key);
      strength.delete(key);
      return Promise.resolve();
    }
    function purgeTaskFrames(task) {
      const shots = task && Array.isArray(task.shots) ? task.shots : [];
      return Promise.all(shots.filter((s) => s && s.done && s.imgId).map((s) => purgeFrames(task, s))).then(() => undefined);
    }
    function dropLRU(id) {
      const want = str(id);
      for (const [k, owner] of Array.from(owners.entries())) if (owner === want) release(k);
    }
    function dropTask(task) {
      const shots = task && Array.isArray(task.shots) ? task.shots : [];
      shots.forEach((s, i) => { const k = keyOf(task, s, i); release(k); pins.delete(k); strength.delete(k); });
      const prefix = str(task && task.id) + '#';
      for (const k of Array.from(new Set([...sets.keys(), ...strength.keys()]))) if (k.startsWith(prefix)) { release(k); strength.delete(k); }
      dropLRU(taskId(task));
      if (task && task.id !== undefined && str(task.id) !== taskId(task)) dropLRU(str(task.id));
    }

    // Callers hold either the shot or its position.
    const shotOf = (task, shot) => (typeof shot === 'number' && task && Array.isArray(task.shots) ? task.shots[shot] : shot);
    function currentStrength(task, shotOrIndex) {
      const shot = shotOf(task, shotOrIndex);
      const key = keyOf(task, shot, posOf(task, shot));
      return strength.has(key) ? strength.get(key) : 1;
    }
    function currentFrameUrl(task, shot) {
      const key = keyOf(task, shot, posOf(task, shot));
      const set = sets.get(key);
      if (!set || !set.ready || !strength.has(key)) return null;
      use(key);
      const at = frameAt(set, strength.get(key));
      return at && at.frame ? at.frame.url : null;
    }

    // One wheel notch on an image: the first one computes (at 100 %), later ones move a sixteenth.
    // Returns { state: 'busy' | 'shown' | 'same' | 'failed' | 'waiting', ... } for the caller to paint.
    async function strengthWheel(task, shot, deltaY, paint) {
      const pos = posOf(task, shot);
      const key = keyOf(task, shot, pos);
      const show = (s) => { use(key); const set = sets.get(key); const at = set && frameAt(set, s); if (paint && paint.show && at) paint.show(at.frame, s); };
      const set = sets.get(key);
      if (!set || !set.ready) {
        if (set && set.pending) return { state: 'waiting' };
        if (!strength.has(key)) strength.set(key, 1);
        if (paint && paint.busy) paint.busy(true);
        try {
          await computeReady(task, shot);
          if (paint && paint.busy) paint.busy(false);
          show(strength.get(key));
          return { state: 'shown', strength: strength.get(key) };
        } catch (e) {
          if (paint && paint.busy) paint.busy(false);
          strength.delete(key);
          if (e && e.stale) return { state: 'failed', error: e };
          if (e && e.quiet) return { state: 'failed', error: e };
          if (e && e.code) d.report(e.code, { level: 'L2', stage: 'tween', message: e.message });
          else d.report('TWEEN_COMPUTE_FAILED', {
            level: 'L2', stage: 'tween', sticky: true, message: str(e && e.message) || String(e),
            context: { '引擎地址': d.engineBase, '原图 id': str(task && task.sourceImgId) || '(无)', '成品 id': str(shot && shot.imgId) || '(无)',
              '原图在内存里': String(!!(d.images && task && d.images.has(task.sourceImgId))), '成品在内存里': String(!!(d.images && shot && d.images.has(shot.imgId))) },
          });
          return { state: 'failed', error: e };
        }
      }
      const before = strength.has(key) ? strength.get(key) : 1;
      const after = clamp01(Math.round((before + (Number(deltaY) > 0 ? -STEP : STEP)) * STEPS) / STEPS);
      if (after === before) return { state: 'same', strength: before };
      strength.set(key, after);
      show(after);
      return { state: 'shown', strength: after };
    }

    // The slider sets an absolute strength; it needs a ready set.
    function setStrength(task, shot, s) {
      const key = keyOf(task, shot, posOf(task, shot));
      const set = sets.get(key);
      if (!set || !set.ready) return null;
      const v = clamp01(s);
      strength.set(key, v);
      use(key);
      return frameAt(set, v);
    }

    return {
      STEPS, MAX_SETS, engineBase: d.engineBase,
      keyOf, compute, computeReady, frameBytesFor, applyShot, purgeFrames, purgeTaskFrames, dropTask, dropLRU,
      currentStrength, currentFrameUrl, strengthWheel, setStrength,
      isAdjusted: (task, shot) => strength.has(keyOf(task, shot, posOf(task, shot))),
      isReady: (task, shot) => { const s = sets.get(keyOf(task, shot, posOf(task, shot))); return !!(s && s.ready); },
      // Read by tests: what is held, in no particular order.
      _held: () => Array.from(sets.keys()),
      _strengths: () => Object.fromEntries(strength),
    };
  }

  // Removes the old frame files once per machine; a missing bridge or any failure leaves the
  // mark unset so the next start tries again.
  async function purgeLegacyTweenFilesOnce({ storage, cache, toast } = {}) {
    const MARK = 'tween.legacyPurged.v1';
    try { if (!storage || storage.getItem(MARK)) return { skipped: true }; } catch (_) { return { skipped: true }; }
    if (!cache || typeof cache.purgeTweenFiles !== 'function' || typeof cache.list !== 'function') return { skipped: true };
    let removed = 0, bytes = 0;
    try {
      const listed = await cache.list();
      const runs = Array.isArray(listed) ? listed : listed && Array.isArray(listed.runs) ? listed.runs : listed && Array.isArray(listed.entries) ? listed.entries : [];
      for (const run of runs) {
        const project = str(run && run.project), runId = str(run && (run.runId || run.run_id));
        if (!project || !runId) continue;
        const meta = run.meta || {};
        for (let i = 0; i < 50; i++) {
          const r = await cache.purgeTweenFiles({ namespaceId: str(meta.namespaceId), project, runId, batch: 400 });
          if (!r || r.ok !== true) break;
          removed += Number(r.removed) || 0;
          bytes += Number(r.bytes) || 0;
          if (!(Number(r.remaining) > 0)) break;
        }
      }
    } catch (_) {
      return { failed: true };
    }
    storage.setItem(MARK, '1');
    if (removed > 0 && typeof toast === 'function') toast('已清理 ' + removed + ' 个插帧缓存文件 · 释放 ' + (bytes / 1073741824).toFixed(2) + ' GB', 'info', 4200);
    return { removed, bytes };
  }


  // ── the task card's preview strip and the big box: the rules without the page ──
  const PER = 4;
  const RAIL_TURN = 40;
  const RAIL_LOCK_MS = 280;
  const FREE_GAP = 16.57;

  function shotReady(task, shot) {
    if (!shot || !shot.imgId) return false;
    return task && task.kind === 'generation' ? shot.restoreState === 'done' : !!shot.done;
  }
  const shotFailed = (shot) => !!(shot && (shot.error || shot.restoreState === 'failed'));
  // Ready shots first, then failed, then pending, each by shot index.
  function stripOrder(task) {
    const shots = task && Array.isArray(task.shots) ? task.shots : [];
    const ready = [], failed = [], pending = [];
    shots.forEach((shot, index) => {
      if (shotReady(task, shot)) ready.push({ kind: 'ready', index, shot });
      else if (shotFailed(shot)) failed.push({ kind: 'error', index, shot });
      else pending.push({ kind: 'pending', index, shot });
    });
    return ready.concat(failed, pending);
  }
  const stripPages = (count) => Math.max(1, Math.ceil((Number(count) || 0) / PER));

  // The rail turns a page once the wheel's deltas add up to 40, then rests for 280 ms.
  function createRailWheel(now) {
    const clock = typeof now === 'function' ? now : () => Date.now();
    let sum = 0, lockedUntil = -Infinity;
    return function rail(deltaY, pages, page) {
      if (pages <= 1 || clock() < lockedUntil) return null;
      sum += Number(deltaY) || 0;
      if (Math.abs(sum) < RAIL_TURN) return null;
      const next = Math.max(0, Math.min(pages - 1, page + (sum > 0 ? 1 : -1)));
      sum = 0;
      lockedUntil = clock() + RAIL_LOCK_MS;
      return next === page ? null : next;
    };
  }

  // Standard placement: the strip's side edges, the main card pile's top and bottom, at most
  // 62 % of the window high (the top moves down, the bottom stays).
  function boxForTask(strip, cards, winH) {
    if (!strip) return null;
    const left = strip.left, width = Math.max(240, Math.round(strip.width));
    const pile = (cards || []).filter((r) => r && r.width >= 40 && r.height >= 20);
    let top, bottom;
    if (pile.length) { top = Math.min(...pile.map((r) => r.top)); bottom = Math.max(...pile.map((r) => r.bottom)); }
    else { top = Math.max(8, strip.top - 420); bottom = strip.top - 8; }
    let height = Math.max(160, bottom - top);
    const cap = Math.round(winH * 0.62);
    if (height > cap) { top = bottom - cap; height = cap; }
    return { left, top, width, height };
  }

  // Free placement: a square of the strip's width, 16.57 px off the strip, 8 px from the edges.
  function boxFreeSquare(strip, winW, winH) {
    if (!strip) return null;
    let side = Math.max(240, Math.round(strip.width));
    const above = strip.top - FREE_GAP - 8, below = winH - (strip.bottom + FREE_GAP) - 8;
    const left = Math.max(8, Math.min(winW - side - 8, strip.left));
    if (side <= above) return { left, top: strip.top - FREE_GAP - side, width: side, height: side };
    if (side <= below) return { left, top: strip.bottom + FREE_GAP, width: side, height: side };
    side = Math.floor(Math.max(160, Math.max(above, below)));
    if (above >= below) return { left, top: strip.top - FREE_GAP - side, width: side, height: side };
    return { left, top: strip.bottom + FREE_GAP, width: side, height: side };
  }

  // A standalone view near an anchor, kept 16 px inside the area.
  function boxNear(anchor, opts, area) {
    const a = area || { left: 0, top: 0, width: 1020, height: 900 };
    const o = opts || {};
    const keep = (r) => ({ left: Math.max(a.left + 16, Math.min(a.left + a.width - 16 - r.width, r.left)), top: Math.max(a.top + 16, Math.min(a.top + a.height - 16 - r.height, r.top)), width: r.width, height: r.height });
    if (!anchor) { const w = Math.round(a.width * 0.66), h = Math.round(a.height * 0.76); return { left: a.left + Math.round((a.width - w) / 2), top: a.top + Math.round((a.height - h) / 2), width: w, height: h }; }
    if (o.width) {
      const w = Math.max(160, Math.min(a.width - 32, Math.round(o.width)));
      const h = Math.max(120, Math.min(a.height - 32, Math.round(o.height || o.width)));
      const cy = anchor.top + anchor.height / 2;
      let r = o.side === 'left' ? { left: anchor.left - 12 - w, top: cy - h / 2 } : o.side === 'above' ? { left: anchor.left, top: anchor.top - 12 - h } : { left: anchor.right + 12, top: cy - h / 2 };
      r = keep(Object.assign(r, { width: w, height: h }));
      const overlaps = r.left < anchor.right && r.left + r.width > anchor.left && r.top < anchor.bottom && r.top + r.height > anchor.top;
      if (overlaps) r = keep({ left: r.left, top: anchor.top - 12 - h, width: w, height: h });
      return r;
    }
    const w = Math.max(320, Math.min(a.width - 48, Math.round(a.width * 0.62)));
    const h = Math.max(240, Math.min(a.height - 96, Math.round(a.height * 0.72)));
    return keep({ left: anchor.left + anchor.width / 2 - w / 2, top: anchor.top + anchor.height / 2 - h / 2, width: w, height: h });
  }

  const K4TweenCore = Object.freeze({ STEPS, STEP, MAX_SETS, COOLDOWN_MS, engineBaseFrom, frameIndex, parseAnswer, isPng, create, purgeLegacyTweenFilesOnce,
    PER, RAIL_TURN, RAIL_LOCK_MS, FREE_GAP, shotReady, stripOrder, stripPages, createRailWheel, boxForTask, boxFreeSquare, boxNear });
  if (root) root.K4TweenCore = K4TweenCore;
  if (typeof module === 'object' && module.exports) module.exports = K4TweenCore;
})(typeof window !== 'undefined' ? window : null);
