/* K4CreativeTools — the "创作工具" editor: one project with four modes (场景, 海报, 半合成,
 * 尻特效), opened in the tool box's side panel or as a full workspace. It keeps the project in
 * the per-account creative store, turns each mode's settings into jobs, runs them through the
 * host's generation path one after another, and places results back into Photoshop. Every
 * continuation re-checks that the editor and the account are still the ones it began with. */
(function (root) {
  'use strict';

  const doc = root.document;
  const need = (n) => root[n];
  const Core = () => need('K4CreativeCore');
  const Effects = () => need('K4CreativeEffects');
  const Posters = () => need('K4PosterTemplates');
  const MODE_LABELS = Object.freeze({ scene: '场景', poster: '海报', hemisynth: '半合成', kao: '尻特效' });
  const PRESET_KINDS = Object.freeze({ scene: 'scene-pack', poster: 'poster', hemisynth: 'hemisynth', kao: 'kao' });
  const RUN_LABELS = Object.freeze({ scene: '生成场景图', poster: '生成', hemisynth: '开始生成', kao: '生成特效' });
  const HINTS = Object.freeze({
    scene: '选好场景包和物品后点生成；勾选人物参考会用 PS 选区',
    poster: '在上面设好以后点「生成」，结果会排在这里',
    hemisynth: '先在 PS 里框选人物画面，没有选区就用整张画布',
    kao: '先在 PS 里画好特效边界并框选区域，没有选区就用整张画布',
  });
  const ASSET_ACTIONS = new Set(['capture', 'capturePool', 'addRefs', 'addPool', 'upload', 'import', 'importScene', 'export', 'preset', 'clear']);
  const FINISHED = new Set(['done', 'partial', 'failed', 'interrupted']);
  const SIDE_KEEP = 12;

  let host = {};
  let current = null;
  let opening = null;
  let accountEpoch = 0;

  const fail = (m, code) => Object.assign(new Error(m), { code: code || 'CREATIVE_TOOL_FAILED' });
  const messageOf = (e) => (e && e.message ? String(e.message) : String(e === undefined || e === null ? '' : e));
  const clone = (v) => JSON.parse(JSON.stringify(v));
  const uuid = () => (root.crypto && root.crypto.randomUUID ? root.crypto.randomUUID() : need('K4CreativeStore').uuid());
  const media = () => Object.assign({}, need('K4CreativeMedia'), host.media || {});

  function configure(services) { host = Object.assign({}, host, services || {}); }

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function button(parent, label, onClick, className) {
    const b = el('button', 'k4ct-btn' + (className ? ' ' + className : ''), parent, label);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  // ---- account and lifecycle -------------------------------------------------------------

  if (root && typeof root.addEventListener === 'function') {
    root.addEventListener('lumivander:storage-context', () => {
      accountEpoch++;
      const ed = current;
      if (!ed) return;
      ed.stop = true;
      if (ed.taskId && typeof host.cancel === 'function') { try { host.cancel(ed.taskId); } catch (_) { /* the task ends by itself */ } }
      teardown(ed);
    });
  }

  function alive(ed) { return !!ed && current === ed && ed.epoch === accountEpoch && !ed.closed; }
  function guard(ed) { if (!alive(ed)) throw fail('账号或创作项目已切换', 'CREATIVE_ACCOUNT_CHANGED'); }

  function report(e) {
    const code = (e && e.code) || 'CREATIVE_TOOL_FAILED';
    if (root.ERR && typeof root.ERR.report === 'function') { try { root.ERR.report(code, { message: messageOf(e) }); } catch (_) { /* reporting never fails an action */ } }
  }
  function toast(text, level, ms) { if (typeof host.toast === 'function') { try { host.toast(text, level || 'info', ms); } catch (_) { /* no toast */ } } }
  function status(ed, text) { ed.status = text; if (ed.statusEl) ed.statusEl.textContent = text; }
  async function ask(ed, title, body, labels) {
    if (typeof host.confirm !== 'function') return false;
    const l = labels || {};
    const r = await outside(() => host.confirm({ title, body, confirm: l.confirm || '确认', cancel: l.cancel || '取消' }));
    guard(ed);
    return r === true;
  }

  // Dialogs from the host open above the editor's modal focus scope.
  async function outside(fn) {
    const ed = current;
    const wrap = ed && ed.root;
    if (wrap) wrap.setAttribute('data-outside', '');
    try { return await fn(); } finally { if (wrap) wrap.removeAttribute('data-outside'); }
  }

  function teardown(ed) {
    ed.closed = true;
    clearTimeout(ed.saveTimer);
    for (const u of ed.urls) { try { root.URL.revokeObjectURL(u); } catch (_) { /* gone */ } }
    ed.urls = [];
    if (ed.root) ed.root.remove();
    if (ed.overlay) ed.overlay.remove();
    try { ed.store.close(); } catch (_) { /* closed */ }
    if (current === ed) current = null;
    if (typeof ed.onClose === 'function') { try { ed.onClose(); } catch (_) { /* the host's */ } }
  }

  // ---- saving and assets -----------------------------------------------------------------

  function save(ed) {
    guard(ed);
    clearTimeout(ed.saveTimer);
    ed.saveTimer = null;
    return ed.store.save(ed.project);
  }
  function scheduleSave(ed) {
    clearTimeout(ed.saveTimer);
    ed.saveTimer = setTimeout(() => { if (alive(ed)) save(ed).catch((e) => { report(e); status(ed, messageOf(e)); }); }, 200);
  }
  function presetIds() {
    if (typeof host.presetIds !== 'function') return null;
    try { const l = host.presetIds(); return Array.isArray(l) ? l : null; } catch (_) { return null; }
  }
  async function prune(ed) { guard(ed); return ed.store.prune(ed.project, presetIds()); }

  // Stores an image; a full store first gives up the finished jobs' results, once.
  async function putAsset(ed, record) {
    try { return await ed.store.put(record); } catch (e) {
      if (!e || !e.storageFull) throw e;
      guard(ed);
      const before = ed.project.jobs.length;
      ed.project.jobs = ed.project.jobs.filter((j) => !FINISHED.has(j.status));
      const n = before - ed.project.jobs.length;
      if (!n) throw fail('本机创作素材超过 512 MB，而且已经没有可以自动清掉的旧结果了：请在这个工具里移除一些不用的参考图（或海报图库里的图）再试');
      await save(ed);
      await prune(ed);
      status(ed, '本机创作素材满了，已自动清掉 ' + n + ' 组旧结果');
      return ed.store.put(record);
    }
  }
  async function storeBlob(ed, blob, name) {
    const rec = await media().asset(blob);
    guard(ed);
    const id = await putAsset(ed, rec);
    guard(ed);
    return { id, name: String(name || '图片').slice(0, 100) || '图片', width: rec.width, height: rec.height };
  }

  async function captureNow(ed) {
    if (typeof host.capture !== 'function') throw fail('缺少 Photoshop 来源区域');
    const shot = await host.capture();
    guard(ed);
    if (!shot || !shot.blob || !shot.target) throw fail('缺少 Photoshop 来源区域');
    const ref = await storeBlob(ed, shot.blob, shot.target.docName || 'Photoshop 选区');
    const cap = Core().capture(Object.assign({}, ref, { target: shot.target }), true);
    ed.confirmed.add(cap.id);
    return cap;
  }

  // ---- opening -----------------------------------------------------------------------------

  async function builtinPack() {
    let data;
    try {
      const loader = host.fetchPack || (async () => { const r = await root.fetch('assets/creative/cyberpunk.json'); if (!r.ok) throw new Error(String(r.status)); return r.json(); });
      data = await loader();
    } catch (_) { throw fail('内置场景包缺失'); }
    return Core().scenePack(data);
  }

  function packs(ed) { return [ed.builtin].concat(ed.project.scene.packs); }
  function currentPack(ed) { return packs(ed).find((p) => p.id === ed.project.scene.packId) || null; }

  async function readStored(ed) {
    const raw = await ed.store.load();
    guard(ed);
    const opened = Core().open(raw);
    let p = opened.state;
    const notes = [];
    if (opened.note) {
      // The raw value is kept before anything overwrites it, also when only parts were lost.
      if (raw !== null && raw !== undefined) await ed.store.backup(raw);
      guard(ed);
      notes.push(opened.note);
    }
    ed.project = p;
    if (opened.note) await save(ed);
    return notes;
  }

  function applyPreset(ed, preset) {
    if (!preset) return '';
    try {
      const content = typeof preset.content === 'string' ? JSON.parse(preset.content) : preset.content;
      const p = Core().state(content, false);
      p.jobs = ed.project.jobs;
      ed.project = p;
      ed.confirmed.clear();
      return '';
    } catch (e) {
      return '预设「' + String(preset.title || '') + '」的内容认不出来（' + messageOf(e) + '），这次用本机上次的项目打开；预设本身没动，可以重新「保存预设」覆盖它';
    }
  }

  async function start(mode, preset, container, options) {
    if (!Core().modes.includes(mode)) throw fail('创作模式不存在');
    const o = options || {};
    const ed = current;
    if (ed) {
      if (ed.busy || ed.pending) throw fail('当前创作任务尚未结束');
      if (container && !ed.full && !preset) {
        container.appendChild(ed.root);
        ed.container = container;
        ed.onClose = o.onClose || ed.onClose;
        switchMode(ed, mode);
        return handle(ed);
      }
      if (ed.full || preset || container) { await closeEditor(ed); }
      else { switchMode(ed, mode); return handle(ed); }
    }
    const epoch = accountEpoch;
    const store = need('K4CreativeStore').create(host.storeOptions || {});
    const fresh = {
      epoch, store, mode, project: null, full: !container, container, onClose: o.onClose, busy: false, pending: false, stop: false,
      taskId: '', closeWanted: false, closed: false, confirmed: new Set(), saveTimer: null, urls: [], paintSeq: 0, status: '本机创作项目', root: null,
      packView: false, editingTemplate: null,
    };
    current = fresh;
    try {
      fresh.builtin = await builtinPack();
      if (accountEpoch !== epoch) throw fail('账号已切换');
      const notes = await readStored(fresh);
      const presetNote = applyPreset(fresh, preset);
      if (presetNote) notes.push(presetNote);
      fresh.project.mode = mode;
      if (mode === 'scene' && !currentPack(fresh)) fresh.project.scene = Core().choosePack(fresh.project.scene, fresh.builtin);
      build(fresh);
      if (container) container.appendChild(fresh.root);
      else mountFull(fresh);
      if (notes.length) { status(fresh, notes.join('；')); for (const n of notes) toast(n, 'warn', 6000); }
      await prune(fresh).catch(() => {});
      return handle(fresh);
    } catch (e) {
      if (current === fresh) { current = null; try { store.close(); } catch (_) { /* closed */ } if (fresh.root) fresh.root.remove(); if (fresh.overlay) fresh.overlay.remove(); }
      if (e && e.code === 'CREATIVE_ACCOUNT_CHANGED') throw fail('账号已切换');
      throw e;
    }
  }

  function handle(ed) { return { close: () => closeEditor(ed), state: () => (alive(ed) ? clone(ed.project) : null) }; }

  function queued(fn) {
    const run = (opening || Promise.resolve()).catch(() => {}).then(fn);
    opening = run.finally(() => { if (opening === run) opening = null; });
    return run;
  }
  function open(mode, preset) { return queued(() => start(mode || 'scene', preset || null, null, {})); }
  function openInto(container, mode, options) { return queued(() => start(mode || 'scene', (options && options.preset) || null, container, options || {})); }

  async function closeEditor(ed) {
    const e = ed || current;
    if (!e || e.closed) return true;
    if (e.pending) throw fail('请先等待当前素材操作完成');
    if (e.busy) {
      e.closeWanted = true;
      status(e, '生成在后台继续，结果会出现在任务卡里');
      if (e.root) e.root.remove();
      if (e.overlay) e.overlay.remove();
      return true;
    }
    if (e.editingTemplate && e.full) {
      const keep = await ask(e, '保存修改？', '海报模板还没有保存，要保留这次修改吗？', { confirm: '保存', cancel: '不保存' });
      if (keep) { try { saveTemplate(e); } catch (err) { status(e, messageOf(err)); throw err; } }
    }
    try { await save(e); await prune(e); } catch (err) { report(err); }
    teardown(e);
    return true;
  }
  function close() { return closeEditor(current); }

  function switchMode(ed, mode) {
    if (ed.busy || ed.pending) return;
    ed.mode = mode;
    ed.project.mode = mode;
    scheduleSave(ed);
    paint(ed);
  }

  // ---- jobs --------------------------------------------------------------------------------

  async function assertStored(ed, refs) {
    for (const r of refs) {
      if (!r) continue;
      const a = await ed.store.asset(r.id);
      guard(ed);
      if (!a) throw fail('素材「' + r.name + '」已缺失，请重新导入');
    }
  }

  async function newJobs(ed) {
    const C = Core();
    const p = ed.project;
    const s = p.settings;
    const common = (draft) => Object.assign({ id: uuid(), status: 'queued', createdAt: new Date().toISOString(), error: '', taskId: null, results: [], settings: clone(s) }, draft);
    if (ed.mode === 'poster') {
      const drafts = C.posterJobs(p.poster, need('_posterPromptsFactory'));
      for (const d of drafts) await assertStored(ed, d.references);
      return drafts.map((d) => common(d));
    }
    let draft;
    if (ed.mode === 'scene') {
      const pack = currentPack(ed);
      if (!pack) throw fail('请先选择场景包');
      const prompt = C.scenePrompt(pack, p.scene);
      if (p.scene.useCapture && !p.scene.capture) { p.scene.capture = await captureNow(ed); scheduleSave(ed); }
      draft = { mode: 'scene', title: pack.name, prompt, references: pack.references.concat(p.scene.references), capture: p.scene.useCapture ? p.scene.capture : null };
    } else if (ed.mode === 'hemisynth') {
      const out = C.hemiPrompt(need('_hemisynthPrompts'), p.hemisynth);
      p.hemisynth.capture = null;
      p.hemisynth.capture = await captureNow(ed);
      draft = { mode: 'hemisynth', title: out.title, prompt: out.prompt, references: p.hemisynth.useRefs ? p.hemisynth.references.slice() : [], capture: p.hemisynth.capture };
    } else {
      const prompt = Effects().prompt(Object.assign({}, p.kao, { capture: undefined }));
      p.kao.capture = null;
      p.kao.capture = await captureNow(ed);
      draft = { mode: 'kao', title: '尻特效', prompt, references: [], capture: p.kao.capture };
    }
    draft.batch = Math.min(s.batch, ed.mode === 'kao' ? 8 : 5);
    await assertStored(ed, draft.references.concat(draft.capture ? [draft.capture] : []));
    return [common(clone(draft))];
  }

  async function run(jobId) {
    const ed = current;
    if (!ed || ed.busy || ed.pending) return false;
    ed.busy = true;
    ed.stop = false;
    paint(ed);
    try {
      let list;
      if (jobId) {
        const j = ed.project.jobs.find((x) => x.id === jobId);
        if (!j) throw fail('任务已不存在');
        if (j.results.length) throw fail('已有结果不需要再次生成');
        if (!(await ask(ed, '确认生成缺少结果', '请先核对任务历史。新的生成请求可能产生费用，旧任务失败或取消不自动退款。'))) return false;
        list = [j];
      } else {
        if (!ed.full) {
          const done = ed.project.jobs.filter((x) => FINISHED.has(x.status));
          if (done.length > SIDE_KEEP) {
            const drop = new Set(done.slice(0, done.length - SIDE_KEEP).map((x) => x.id));
            ed.project.jobs = ed.project.jobs.filter((x) => !drop.has(x.id));
            await save(ed);
            await prune(ed);
          }
        }
        list = await newJobs(ed);
        if (ed.project.jobs.length + list.length > 100) throw fail('本机创作结果已达 100 组，请先清理结果');
        ed.project.jobs.push(...list);
        await save(ed);
      }
      paint(ed);
      for (const j of list) {
        if (ed.stop) break;
        await execute(ed, j);
        if (j.status !== 'done') break;
      }
      return true;
    } catch (e) {
      if (alive(ed)) { report(e); status(ed, messageOf(e)); }
      return false;
    } finally {
      ed.busy = false;
      ed.taskId = '';
      if (alive(ed)) {
        await prune(ed).catch(() => {});
        if (ed.closeWanted) await closeEditor(ed).catch(() => {});
        else paint(ed);
      }
    }
  }

  async function execute(ed, job) {
    job.status = 'running';
    job.error = '';
    await save(ed);
    paint(ed);
    try {
      let input;
      if (job.capture) {
        const a = await ed.store.asset(job.capture.id);
        guard(ed);
        if (!a) throw fail('素材「' + job.capture.name + '」已缺失，请重新导入');
        input = a;
      } else {
        const o = job.output || { width: 1024, height: 1024 };
        const blob = await media().blank(o.width, o.height);
        const k = Math.min(1, 2048 / Math.max(o.width, o.height));
        input = { full: blob, width: Math.max(1, Math.round(o.width * k)), height: Math.max(1, Math.round(o.height * k)), mime: 'image/png' };
      }
      const refs = [];
      for (const r of job.references) {
        const a = await ed.store.asset(r.id);
        guard(ed);
        if (!a) throw fail('素材「' + r.name + '」已缺失，请重新导入');
        refs.push(Object.assign({ name: r.name }, a));
      }
      const want = job.batch - job.results.length;
      const blobs = await host.generate({
        job: Object.assign(clone(job), { batch: want }), input, references: refs,
        setTaskId: async (id) => { guard(ed); job.taskId = String(id).slice(0, 150); ed.taskId = job.taskId; await save(ed); },
        check: () => guard(ed),
        outside,
      });
      guard(ed);
      let got = 0;
      for (const b of Array.isArray(blobs) ? blobs : []) {
        if (job.results.length >= 8) break;
        const ref = await storeBlob(ed, b, job.title);
        job.results.push(Object.assign(ref, { placement: { pending: false, complete: false } }));
        got++;
        await save(ed);
      }
      if (!got) throw fail('生成未返回可用结果');
      if (got < want) {
        job.status = 'partial';
        job.error = '仅返回 ' + got + ' / ' + want + ' 张，成功结果已保留';
        report(fail(job.error));
      } else job.status = 'done';
      await save(ed);
    } catch (e) {
      if (!alive(ed)) throw e;
      job.status = job.results.length ? 'partial' : ed.stop ? 'interrupted' : 'failed';
      job.error = messageOf(e).slice(0, 2000);
      report(e);
      status(ed, job.error);
      await save(ed).catch(() => {});
    } finally { if (alive(ed)) paint(ed); }
  }

  // ---- transfer ---------------------------------------------------------------------------

  async function transfer(jobId, index) {
    const ed = current;
    if (!ed) return false;
    if (ed.busy) { status(ed, '当前任务尚未结束'); return false; }
    const job = ed.project.jobs.find((j) => j.id === jobId);
    const res = job && job.results[index];
    if (!res || res.placement.complete) return false;
    ed.busy = true;
    paint(ed);
    try {
      const pl = res.placement;
      if (pl.pending && !(await ask(ed, '核对 Photoshop 输出', '上次传回缺少完整回执，请先检查是否已生成图层或文档。再次传回可能重复，但不会再次生图。'))) return false;
      const asset = await ed.store.asset(res.id);
      guard(ed);
      if (!asset) throw fail('素材「' + res.name + '」已缺失，请重新导入');
      const toDocument = job.mode === 'poster' || !job.capture;
      let target;
      if (!toDocument) {
        if (!job.capture.target) throw fail('此素材来自便携包，需要重新抓取原文档区域后再生成');
        target = job.capture.target;
        if (!ed.confirmed.has(job.capture.id)) {
          await host.validateTarget(target);
          guard(ed);
          if (!(await ask(ed, '确认原 Photoshop 文档', (target.docName || '文档') + '：请核对原文档及保存区域仍一致，再传回已保存结果。'))) return false;
          ed.confirmed.add(job.capture.id);
        }
      }
      if (!pl.requestId) pl.requestId = uuid();
      pl.pending = true;
      await save(ed);
      if (toDocument) {
        if (!pl.document) {
          const o = job.output || { width: res.width, height: res.height, dpi: 72 };
          const d = await host.createDocument({ width: o.width, height: o.height, dpi: o.dpi, title: job.title, requestId: pl.requestId });
          guard(ed);
          if (!d || !Number.isSafeInteger(Number(d.docId))) throw fail('Photoshop 回执缺少原文档或图层编号，请先核对输出');
          pl.document = { docId: Number(d.docId), docName: String(d.docName || '').slice(0, 200) };
          await save(ed);
        }
        const o = job.output || { width: res.width, height: res.height };
        target = { docId: pl.document.docId, docName: pl.document.docName, docWidth: o.width, docHeight: o.height, selection: { left: 0, top: 0, width: o.width, height: o.height } };
      }
      await host.validateTarget(target);
      guard(ed);
      const receipt = await host.transfer(asset, target);
      guard(ed);
      const layerId = receipt && receipt.layerId;
      if (!receipt || Number(receipt.docId) !== Number(target.docId) || layerId === undefined || layerId === null || layerId === '') throw fail('Photoshop 回执缺少原文档或图层编号，请先核对输出');
      pl.pending = false;
      pl.complete = true;
      pl.receipt = { docId: Number(receipt.docId), layerId };
      await save(ed);
      status(ed, '已传回 Photoshop');
      return true;
    } catch (e) {
      if (alive(ed)) { report(e); status(ed, messageOf(e)); }
      return false;
    } finally {
      ed.busy = false;
      if (alive(ed)) { if (ed.closeWanted) await closeEditor(ed).catch(() => {}); else paint(ed); }
    }
  }

  // ---- header and mode actions ------------------------------------------------------------

  async function pickFiles(accept, multiple) {
    if (typeof host.pickFiles === 'function') return host.pickFiles(accept, multiple);
    return new Promise((resolve) => {
      const input = el('input', '', doc.body);
      input.type = 'file';
      input.accept = accept;
      input.multiple = !!multiple;
      input.style.display = 'none';
      input.addEventListener('change', () => { const l = Array.from(input.files || []); input.remove(); resolve(l); }, { once: true });
      input.click();
    });
  }
  const IMAGE_TYPES = 'image/png,image/jpeg,image/webp';

  async function addImages(ed, list, max) {
    const files = await pickFiles(IMAGE_TYPES, true);
    guard(ed);
    if (list.length + files.length > max) throw fail('最多添加 ' + max + ' 张图片');
    for (const f of files) list.push(await storeBlob(ed, f, f.name));
  }

  const ACTIONS = {
    async capture(ed) {
      const cap = await captureNow(ed);
      if (ed.mode === 'scene') ed.project.scene.capture = cap;
      else if (ed.mode === 'hemisynth') ed.project.hemisynth.capture = cap;
      else ed.project.kao.capture = cap;
    },
    async capturePool(ed) {
      const c = posterData(ed);
      if (c.images.length >= 16) throw fail('图库最多 16 张');
      const cap = await captureNow(ed);
      const ref = { id: cap.id, name: cap.name, width: cap.width, height: cap.height };
      c.images.push(ref);
      const page = c.pages[c.page];
      if (page.length < 16) page.push(ref.id);
    },
    async addRefs(ed) { await addImages(ed, ed.mode === 'hemisynth' ? ed.project.hemisynth.references : ed.project.scene.references, 16); },
    async addPool(ed) { await addImages(ed, posterData(ed).images, 16); },
    async upload(ed, field) {
      const files = await pickFiles(IMAGE_TYPES, false);
      guard(ed);
      if (files[0]) posterData(ed).uploads[field] = await storeBlob(ed, files[0], files[0].name);
    },
    async importScene(ed) {
      const files = await pickFiles('.json,application/json', false);
      guard(ed);
      if (!files[0]) return;
      const data = await media().readBundleFile(files[0]).catch((e) => { throw e.message === '导入文件过大' ? e : fail('场景包缺少编号、名称或模板'); });
      const pack = Core().scenePack(data);
      if (pack.references.length) throw fail('有参考图片的场景请导入完整便携创作包');
      if (packs(ed).some((p) => p.id === pack.id)) throw fail('场景包编号已存在');
      if (ed.project.scene.packs.length >= 20) throw fail('创作列表无效或过长');
      ed.project.scene.packs.push(pack);
      ed.project.scene = Core().choosePack(ed.project.scene, pack);
      ed.packView = false;
    },
    async export(ed) {
      await save(ed);
      const bundle = await media().exportBundle(ed.project, ed.store);
      guard(ed);
      (host.download || media().download)(bundle, ed.project.settings.name || 'creative-pack');
      status(ed, '已导出便携创作包');
    },
    async import(ed) {
      const files = await pickFiles('.json,application/json', false);
      guard(ed);
      if (!files[0]) return;
      const parsed = await media().readBundleFile(files[0]);
      const result = await media().importBundle(parsed, host.bundleOptions);
      guard(ed);
      const name = result.state.settings.name;
      if (!(await ask(ed, '导入创作包', '当前编辑项目将替换为「' + name + '」，已有结果仍保留在任务历史中。'))) return;
      await ed.store.settled();
      guard(ed);
      const next = result.state;
      next.jobs = ed.project.jobs;
      next.mode = ed.mode;
      await ed.store.bundle(next, result.assets);
      guard(ed);
      ed.project = next;
      ed.confirmed.clear();
      status(ed, '已导入便携创作包');
    },
    async preset(ed) {
      if (typeof host.savePreset !== 'function') throw fail('预设库还没准备好');
      const content = Core().portable(ed.project);
      content.scene.capture = null;
      content.hemisynth.capture = null;
      const id = await host.savePreset({ title: ed.project.settings.name, kind: PRESET_KINDS[ed.mode], content: JSON.stringify(content) });
      guard(ed);
      await ed.store.pin(id, content);
      status(ed, '已保存预设');
    },
    async clear(ed) {
      if (!(await ask(ed, '清理本机创作结果', '删除创作工具内的结果副本，保留任务历史和 Photoshop 文档。'))) return;
      ed.project.jobs = [];
    },
  };

  async function act(mode, preset, action, arg) {
    let ed = current;
    if (!ed || (mode && ed.mode !== mode) || preset) { await open(mode || 'scene', preset); ed = current; }
    return perform(ed, action, arg);
  }

  async function perform(ed, action, arg) {
    if (!ed) return false;
    if (action === 'close') return closeEditor(ed);
    if (action === 'stop') {
      ed.stop = true;
      if (ed.taskId && typeof host.cancel === 'function') { try { host.cancel(ed.taskId); } catch (_) { /* ends by itself */ } }
      return true;
    }
    if (action === 'run') return run(arg);
    if (ed.pending) { status(ed, '请先等待当前操作完成'); return false; }
    if (ed.busy) { status(ed, ASSET_ACTIONS.has(action) ? '请先等待当前任务完成' : '请先等待或停止当前任务'); return false; }
    const asset = ASSET_ACTIONS.has(action);
    const fn = ACTIONS[action] || MODE_ACTIONS[action];
    if (!fn) return false;
    if (asset) ed.pending = true; else if (action === 'detect' || action === 'autofill') ed.busy = true;
    paint(ed);
    try {
      await fn(ed, arg);
      return true;
    } catch (e) {
      if (alive(ed)) { report(e); status(ed, messageOf(e)); }
      return false;
    } finally {
      ed.pending = false;
      if (action === 'detect' || action === 'autofill') ed.busy = false;
      if (alive(ed)) {
        try { await save(ed); await prune(ed); } catch (e) { report(e); }
        if (ed.closeWanted) await closeEditor(ed).catch(() => {});
        else paint(ed);
      }
    }
  }

  // ---- mode actions ----------------------------------------------------------------------

  const posterData = (ed) => ed.project.poster.categories[ed.project.poster.category];
  function posterTemplate(ed) { return Posters().effective(need('_posterPromptsFactory'), ed.project.poster.templates, ed.project.poster.category); }

  const MODE_ACTIONS = {
    async detect(ed) {
      const C = Core();
      const h = ed.project.hemisynth;
      const key = C.templateKey(h);
      const t = need('_hemisynthPrompts')[key];
      const names = C.fields(t.text).map((f) => f.name);
      const parts = C.hemiDetectParts(names, h, t.label);
      const cap = await captureNow(ed);
      h.capture = cap;
      const before = Object.assign({}, (h.values[key] || {}));
      const a = await ed.store.asset(cap.id);
      guard(ed);
      const image = await media().preview(a.full, 1024);
      const answer = await outside(() => host.analyze({ text: parts.user, image, system: parts.system }));
      guard(ed);
      if (!answer || answer.cancelled) return;
      const parsed = C.hemiDetectParse(names, answer.text);
      const now = Object.assign({}, ed.project.hemisynth.values[key] || {});
      const filled = C.hemiFill(now, before, parsed.values);
      ed.project.hemisynth.values[key] = filled.values;
      status(ed, filled.filled ? '已识别并填入建议值' + (parsed.character ? '（' + parsed.character + '）' : '') + '，可以手动修改' : '识别完成，但语言模型没有给出可填的内容，可以换个模型或补充「角色补充信息」再试');
    },
    async autofill(ed) {
      const C = Core();
      const t = Posters().effective(need('_posterPromptsFactory'), {}, ed.project.poster.category);
      const data = posterData(ed);
      const text = C.autofillPrompt(t, data.autofillText);
      const before = clone(data);
      const answer = await outside(() => host.analyze({ text }));
      guard(ed);
      if (!answer || answer.cancelled) return;
      const out = C.autofillApply(t, posterData(ed), C.parseObject(answer.text), before);
      ed.project.poster.categories[ed.project.poster.category] = Object.assign(posterData(ed), { inputs: out.data.inputs, selections: out.data.selections });
      status(ed, '已填写空白字段');
    },
    async randomEffects(ed) { ed.project.kao = Object.assign(Effects().randomize(), { capture: ed.project.kao.capture }); },
    async disableEffects(ed) { ed.project.kao = Object.assign(Effects().disable(Object.assign({}, ed.project.kao, { capture: undefined })), { capture: ed.project.kao.capture }); },
    async resetEffects(ed) { ed.project.kao = Object.assign(Effects().initial(), { capture: ed.project.kao.capture }); },
    async templateImport() { throw fail('模板导入导出请使用创作包，避免绕过红线校验'); },
    async templateExport() { throw fail('模板导入导出请使用创作包，避免绕过红线校验'); },
  };

  function saveTemplate(ed) {
    const t = Posters().definition(ed.editingTemplate);
    const cat = ed.project.poster.category;
    ed.project.poster.templates[cat] = t;
    ed.project.poster.categories[cat] = Posters().reconcile(ed.project.poster.categories[cat], t);
    ed.editingTemplate = null;
    scheduleSave(ed);
  }

  // ---- painting ---------------------------------------------------------------------------

  function build(ed) {
    const r = el('section', 'k4ct' + (ed.full ? ' k4ct-full' : ' k4ct-side'));
    r.setAttribute('data-creative-tools', '');
    for (const ev of ['wheel', 'pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'keydown', 'keyup']) r.addEventListener(ev, (e) => e.stopPropagation());
    r.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); closeEditor(ed).catch((err) => status(ed, messageOf(err))); } });
    ed.root = r;
    const head = el('header', 'k4ct-head', r);
    el('h2', 'k4ct-title', head, '创作工具');
    ed.tabs = el('nav', 'k4ct-tabs', head);
    const tools = el('div', 'k4ct-tools', head);
    for (const [label, action] of [['导入便携创作包', 'import'], ['导出便携创作包', 'export'], ['保存预设', 'preset'], ['清理本机生成结果', 'clear']]) {
      const b = button(tools, label, () => perform(ed, action));
      b.setAttribute('data-action', action);
    }
    const x = button(tools, '关闭创作工具', () => closeEditor(ed).catch((e) => status(ed, messageOf(e))), 'k4ct-close');
    x.setAttribute('data-action', 'close');
    const main = el('div', 'k4ct-main', r);
    ed.panel = el('div', 'k4ct-panel', main);
    ed.results = el('div', 'k4ct-results', main);
    const foot = el('footer', 'k4ct-foot', r);
    ed.statusEl = el('span', 'k4ct-status', foot, ed.status);
    ed.statusEl.setAttribute('role', 'status');
    ed.stopBtn = button(foot, '停止等待', () => perform(ed, 'stop'));
    ed.runBtn = button(foot, '', () => run(), 'k4ct-run');
    ed.runBtn.setAttribute('data-creative-run', '');
    paint(ed);
  }

  function mountFull(ed) {
    const overlay = el('div', 'k4ct-overlay', doc.body);
    overlay.setAttribute('role', 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    overlay.setAttribute('aria-label', '创作工具');
    overlay.appendChild(ed.root);
    ed.overlay = overlay;
  }

  function paint(ed) {
    if (!ed.root || ed.closed) return;
    ed.paintSeq++;
    ed.tabs.textContent = '';
    for (const m of Core().modes) {
      if (!ed.full && m !== ed.mode) continue;
      const b = button(ed.tabs, MODE_LABELS[m], () => switchMode(ed, m), m === ed.mode ? 'on' : '');
      b.setAttribute('data-mode', m);
    }
    ed.panel.textContent = '';
    ({ scene: paintScene, poster: paintPoster, hemisynth: paintHemi, kao: paintKao })[ed.mode](ed, ed.panel);
    paintResults(ed);
    ed.runBtn.textContent = RUN_LABELS[ed.mode];
    ed.stopBtn.hidden = !ed.busy;
    ed.statusEl.textContent = ed.status;
    ed.statusEl.title = HINTS[ed.mode];
    const locked = ed.busy || ed.pending;
    for (const c of ed.root.querySelectorAll('button, input, select, textarea')) {
      if (c.getAttribute('data-action') === 'close' || c === ed.stopBtn) continue;
      if (locked) { if (!c.disabled) { c.disabled = true; c.setAttribute('data-locked', ''); } } else if (c.hasAttribute('data-locked')) { c.disabled = false; c.removeAttribute('data-locked'); }
    }
  }

  const edit = (ed, fn, repaint) => (e) => { fn(e); scheduleSave(ed); if (repaint) paint(ed); };

  function row(parent, label) { const r = el('label', 'k4ct-row', parent); el('span', 'k4ct-label', r, label); return r; }
  function numberInput(parent, label, value, min, max, step, onChange) {
    const r = row(parent, label);
    const i = el('input', '', r);
    i.type = 'number'; i.min = String(min); i.max = String(max); i.step = String(step || 1); i.value = String(value);
    i.addEventListener('change', () => onChange(Number(i.value)));
    return i;
  }
  function select(parent, label, options, value, onChange) {
    const r = row(parent, label);
    const s = el('select', '', r);
    for (const [v, t] of options) { const o = el('option', '', s, t); o.value = v; if (v === value) o.selected = true; }
    s.addEventListener('change', () => onChange(s.value));
    return s;
  }
  function toggle(parent, label, value, onChange, note) {
    const r = row(parent, label);
    const i = el('input', '', r);
    i.type = 'checkbox'; i.checked = !!value;
    i.className = 'k4tw-check';
    i.addEventListener('change', () => onChange(i.checked));
    if (note) el('small', 'k4ct-note', r, note);
    return i;
  }
  function textBox(parent, label, value, onInput, placeholder, multi) {
    const r = row(parent, label);
    const t = el(multi ? 'textarea' : 'input', '', r);
    t.value = value || '';
    if (placeholder) t.placeholder = placeholder;
    t.addEventListener('input', () => onInput(t.value));
    return t;
  }

  function generationRows(ed, parent, maxBatch, withCount) {
    const s = ed.project.settings;
    const models = typeof host.models === 'function' ? (host.models() || []) : [];
    select(parent, '模型', [['', '当前模型']].concat(models.map((m) => [String(m.value || m.id || m), String(m.label || m.value || m)])), s.model, edit(ed, (v) => { s.model = v; }));
    select(parent, ed.mode === 'poster' || ed.mode === 'scene' ? '尺寸' : '分辨率', ['1K', '2K', '4K'].map((v) => [v, v]), s.size, edit(ed, (v) => { s.size = v; }));
    select(parent, ed.mode === 'poster' || ed.mode === 'scene' ? '比例' : '宽高比', ['Auto', '1:1', '2:3', '3:2', '9:16', '16:9'].map((v) => [v, v]), s.aspect, edit(ed, (v) => { s.aspect = v; }));
    if (withCount) numberInput(parent, '生成数量', Math.min(s.batch, maxBatch), 1, maxBatch, 1, edit(ed, (v) => { s.batch = Math.max(1, Math.min(maxBatch, Math.trunc(v) || 1)); }));
  }

  function paintScene(ed, box) {
    const sc = ed.project.scene;
    const pack = currentPack(ed);
    if (!pack || ed.packView) {
      el('h3', '', box, '选择场景包');
      el('p', 'k4ct-note', box, '每个场景包有自己的灯光 / 物品 / 风格预设');
      for (const p of packs(ed)) {
        const b = button(box, '🎬 ' + p.name, () => { ed.project.scene = Core().choosePack(sc, p); ed.packView = false; scheduleSave(ed); paint(ed); }, 'k4ct-pack');
        b.setAttribute('data-pack', p.id);
      }
      button(box, '导入场景包', () => perform(ed, 'importScene')).setAttribute('data-action', 'importScene');
      return;
    }
    const head = el('div', 'k4ct-packhead', box);
    const back = button(head, '‹', () => { ed.packView = true; paint(ed); });
    back.title = '换场景包';
    el('strong', '', head, '🎬 ' + pack.name);
    el('h4', '', box, '灯光与氛围');
    const tags = el('div', 'k4ct-tags', box);
    for (const o of pack.shooting.lighting) button(tags, o.label, edit(ed, () => { sc.lighting = o.id; }, true), sc.lighting === o.id ? 'on' : '');
    const fl = pack.shooting.focalLength;
    const fr = row(box, '镜头焦段');
    const slider = el('input', '', fr);
    slider.type = 'range'; slider.min = String(fl.min); slider.max = String(fl.max); slider.step = '1'; slider.value = String(sc.focalLength);
    const shown = el('span', '', fr, sc.focalLength + 'mm');
    el('small', 'k4ct-note', fr, fl.min + 'mm 广角 · ' + fl.max + 'mm 长焦');
    slider.addEventListener('input', () => { sc.focalLength = Number(slider.value); shown.textContent = sc.focalLength + 'mm'; scheduleSave(ed); });
    el('h4', '', box, '镜头俯仰');
    const seg = el('div', 'k4ct-seg', box);
    for (const o of pack.shooting.tilt) button(seg, o.label, edit(ed, () => { sc.tilt = o.id; }, true), sc.tilt === o.id ? 'on' : '');
    textBox(box, '拍摄位置', sc.area, (v) => { sc.area = v.slice(0, 4000); scheduleSave(ed); }, '可选 例如：从屋顶');
    for (const [layer, label] of [['front', '前景'], ['middle', '中景'], ['back', '后景']]) {
      const groups = pack.items[layer].subcategories;
      if (!groups.length) continue;
      const sec = el('div', 'k4ct-layer', box);
      sec.setAttribute('data-layer', layer);
      el('h4', '', sec, label);
      const basket = el('div', 'k4ct-basket', sec);
      let any = false;
      for (const g of groups) for (const it of g.items) {
        const key = layer + ':' + it.id;
        const n = sc.counts[key] || 0;
        if (!n) continue;
        any = true;
        const li = el('div', 'k4ct-chip', basket);
        el('span', '', li, it.label + ' ×' + n);
        button(li, '−', edit(ed, () => { if (n <= 1) delete sc.counts[key]; else sc.counts[key] = n - 1; }, true));
        const plus = button(li, '+', edit(ed, () => { sc.counts[key] = Math.min(it.maxCount, n + 1); }, true));
        if (n >= it.maxCount) plus.disabled = true;
        button(li, '×', edit(ed, () => { delete sc.counts[key]; }, true));
      }
      if (!any) el('p', 'k4ct-note', basket, '还没添加，点下面的物品加进去');
      for (const g of groups) {
        el('h5', '', sec, g.name);
        const cards = el('div', 'k4ct-cards', sec);
        for (const it of g.items) {
          const key = layer + ':' + it.id;
          const n = sc.counts[key] || 0;
          const c = button(cards, it.label, edit(ed, () => { if ((sc.counts[key] || 0) < it.maxCount) sc.counts[key] = (sc.counts[key] || 0) + 1; }, true), 'k4ct-item');
          c.setAttribute('data-item', key);
          if (n >= it.maxCount) c.disabled = true;
        }
      }
    }
    el('h4', '', box, '人物参考（可选）');
    toggle(box, '使用 PS 选区作为人物参考', sc.useCapture, edit(ed, (v) => { sc.useCapture = v; }, true), '勾选后会把 PS 当前选区抓回来作为人物参考，AI 会按角度和位置把这个人融入场景');
    if (sc.useCapture) {
      button(box, sc.capture ? '重新抓取 PS 选区' : '从 PS 抓取选区', () => perform(ed, 'capture')).setAttribute('data-action', 'capture');
      el('p', 'k4ct-note', box, sc.capture ? '已抓取 · ' + sc.capture.width + ' × ' + sc.capture.height : '还没抓取；不抓的话生成时自动抓当前选区');
    }
    button(box, '导入参考图片', () => perform(ed, 'addRefs')).setAttribute('data-action', 'addRefs');
    el('p', 'k4ct-note', box, sc.references.length ? '已带 ' + sc.references.length + ' 张参考图' : '参考图（可选）');
    generationRows(ed, box, 5, true);
  }

  function paintHemi(ed, box) {
    const C = Core();
    const h = ed.project.hemisynth;
    const tabs = el('div', 'k4ct-seg', box);
    for (const [m, label] of [['semi', '半合成'], ['diorama', '手办地台'], ['hangonly', '垂悬环绕物']]) button(tabs, label, edit(ed, () => { h.mode = m; }, true), h.mode === m ? 'on' : '').setAttribute('data-hemi-mode', m);
    if (h.mode === 'semi') {
      toggle(box, '半身像兼容模式', h.bust, edit(ed, (v) => { h.bust = v; }, true), h.bust ? '开启：不做地面，用四类悬浮 / 前景元素' : '关闭：标准全身布景（地面 + 道具）').setAttribute('data-switch', 'bust');
      const hang = toggle(box, '垂悬环绕物' + (h.bust ? '（半身模式下不可用）' : ''), h.hang, edit(ed, (v) => { h.hang = v; }, true),
        h.bust ? '半身像兼容模式开启时，自动用半身专属元素（垂悬功能已内含），此开关暂时不生效' : h.hang ? '开启：布景含带状环绕悬空系统' : '关闭：只做地面布景 + 少量浮空点缀');
      hang.setAttribute('data-switch', 'hang');
      if (h.bust) hang.disabled = true;
      toggle(box, '体块 / 标注控制模式', h.bodyblock, edit(ed, (v) => { h.bodyblock = v; }, true), h.bodyblock ? '开启：用体块融合版半合成（先替换画面中的体块，再做布景）' : '关闭：只做布景，不动画面里的体块').setAttribute('data-switch', 'bodyblock');
      if (h.bodyblock) textBox(box, '体块编辑（要替换哪些体块，告诉 AI）', h.bodyblockNote, (v) => { h.bodyblockNote = v.slice(0, 4000); scheduleSave(ed); }, '描述要替换的体块在哪 / 长什么样 / 替换成什么；可在体块上写字，描述里注明，AI 按字定位', true);
    }
    const key = C.templateKey(h);
    const t = need('_hemisynthPrompts')[key];
    const head = el('div', 'k4ct-packhead', box);
    el('h4', '', head, '参数（留空则 AI 自动判定）');
    button(head, '自动识别', () => perform(ed, 'detect')).setAttribute('data-action', 'detect');
    const rr = row(box, '自动识别丰富度');
    const rich = el('input', '', rr);
    rich.type = 'range'; rich.min = '1'; rich.max = '5'; rich.step = '1'; rich.value = String(h.richness);
    const rl = el('span', '', rr, h.richness + ' · ' + C.richness[h.richness - 1]);
    el('small', 'k4ct-note', rr, '越往右，AI 自动识别时给出的道具 / 悬空元素越多、场景越饱满');
    rich.addEventListener('input', () => { h.richness = Number(rich.value); rl.textContent = h.richness + ' · ' + C.richness[h.richness - 1]; scheduleSave(ed); });
    textBox(box, '角色补充信息（辅助识别 · 选填）', h.charHint, (v) => { h.charHint = v.slice(0, 4000); scheduleSave(ed); }, 'AI 看图认不出角色时以此为准；留空则纯靠看图');
    const values = h.values[key] || (h.values[key] = {});
    for (const f of C.fields(t ? t.text : '')) {
      if (['道具密度', '角色属性', '体块描述'].includes(f.name)) continue;
      if (f.name === '物体高度') {
        select(box, f.name, [['', '自动（默认头顶齐平）'], ['头顶', '头顶'], ['肩部', '肩部'], ['胸部', '胸部'], ['腰部', '腰部']], values[f.name] || '', edit(ed, (v) => { values[f.name] = v; }));
        continue;
      }
      const i = textBox(box, f.name, values[f.name], (v) => { values[f.name] = v.slice(0, 4000); scheduleSave(ed); }, '留空 = AI 按角色属性 / 看图自动判定');
      i.setAttribute('data-field', f.name);
    }
    el('h4', '', box, '生成');
    toggle(box, '参考图', h.useRefs, edit(ed, (v) => { h.useRefs = v; }, true), h.references.length ? '已带 ' + h.references.length + ' 张（打开后随生成一起发给 AI）' : '还没有参考图 · 点下面「+」从电脑导入');
    button(box, '导入参考图片', () => perform(ed, 'addRefs')).setAttribute('data-action', 'addRefs');
    generationRows(ed, box, 5, true);
  }

  function paintKao(ed, box) {
    const E = Effects();
    const k = ed.project.kao;
    el('h4', '', box, '粒子类型');
    const types = E.types.map((t) => [t.id, t.label]);
    select(box, '主粒子', types, k.mainType, edit(ed, (v) => { k.mainType = v; }, true));
    select(box, '辅粒子', types, k.secondaryType, edit(ed, (v) => { k.secondaryType = v; }, true));
    slider(ed, box, '辅助混合占比', k, 'mix', 0, 1, null, (v) => Math.round(v * 100) + '%');
    el('h4', '', box, '粒子特效（' + E.effects.length + ' 项）');
    for (const e of E.effects) {
      const fx = k.fx[e.id];
      const r = slider(ed, box, e.label, fx, 'weight', 0, 1, null);
      r.setAttribute('data-effect', e.id);
      const sw = el('input', '', r.parentNode);
      sw.type = 'checkbox'; sw.checked = fx.enabled;
      sw.className = 'k4tw-check';
      sw.addEventListener('change', edit(ed, () => { fx.enabled = sw.checked; }, true));
      if (!fx.enabled) r.disabled = true;
    }
    slider(ed, box, '折射率 IOR', k, 'ior', 1, 2, 'iorOn');
    slider(ed, box, '噪波影响范围', k, 'noiseRange', 0, 1, 'noiseOn');
    slider(ed, box, '噪波幅度（细密度）', k, 'noiseAmp', 0, 1, null, null, !k.noiseOn);
    slider(ed, box, '模糊强度（运动拖尾）', k, 'blur', 0, 1, 'blurOn');
    slider(ed, box, '边缘 / 表面蔓延', k, 'fresnelSpread', 0, 1, 'fresnelOn');
    slider(ed, box, '重力强度', k, 'gravity', 0, 1, 'gravityOn');
    generationRows(ed, box, 8, true);
    button(box, '💥 尻子大爆炸（随机所有参数）', () => perform(ed, 'randomEffects')).setAttribute('data-action', 'randomEffects');
    button(box, '关闭所有粒子', () => perform(ed, 'disableEffects')).setAttribute('data-action', 'disableEffects');
  }
  function slider(ed, box, label, obj, key, min, max, switchKey, show, off) {
    const r = row(box, label);
    const i = el('input', '', r);
    i.type = 'range'; i.min = String(min); i.max = String(max); i.step = '0.01'; i.value = String(obj[key]);
    const fmt = show || ((v) => Number(v).toFixed(2));
    const out = el('span', '', r, fmt(obj[key]));
    i.addEventListener('input', () => { obj[key] = Math.round(Number(i.value) * 100) / 100; out.textContent = fmt(obj[key]); scheduleSave(ed); });
    if (switchKey) {
      const sw = el('input', '', r);
      sw.type = 'checkbox'; sw.checked = !!obj[switchKey];
      sw.className = 'k4tw-check';
      sw.addEventListener('change', edit(ed, () => { obj[switchKey] = sw.checked; }, true));
      if (!obj[switchKey]) i.disabled = true;
    }
    if (off) i.disabled = true;
    return i;
  }

  function paintPoster(ed, box) {
    const p = ed.project.poster;
    textBox(box, '项目名称', ed.project.settings.name, (v) => { ed.project.settings.name = v.slice(0, 100); scheduleSave(ed); });
    select(box, '海报类别', [['commission', '接单宣传'], ['portfolio', '作品正片']], p.category, edit(ed, (v) => { p.category = v; ed.editingTemplate = null; }, true));
    const tools = el('div', 'k4ct-tags', box);
    button(tools, '管理模板', () => { ed.editingTemplate = clone(posterTemplate(ed)); delete ed.editingTemplate.systemPrompt; paint(ed); }).setAttribute('data-action', 'manageTemplate');
    button(tools, '预览使用报告', () => {
      try { const jobs = Core().posterJobs(p, need('_posterPromptsFactory')); ed.preview = jobs.map((j) => j.report); } catch (e) { status(ed, messageOf(e)); }
      paint(ed);
    }).setAttribute('data-action', 'previewReports');
    if (ed.editingTemplate) { paintTemplateEditor(ed, box); return; }
    numberInput(box, '宽 px', p.width, 256, 16384, 1, edit(ed, (v) => { if (Number.isInteger(v) && v >= 256 && v <= 16384) p.width = v; }, true));
    numberInput(box, '高 px', p.height, 256, 16384, 1, edit(ed, (v) => { if (Number.isInteger(v) && v >= 256 && v <= 16384) p.height = v; }, true));
    numberInput(box, 'PPI', p.dpi, 72, 600, 1, edit(ed, (v) => { if (Number.isInteger(v) && v >= 72 && v <= 600) p.dpi = v; }));
    select(box, '输出倍率', [1, 1.5, 2, 3].map((v) => [String(v), String(v)]), String(p.multiplier), edit(ed, (v) => { p.multiplier = Number(v); }, true));
    numberInput(box, '每页张数', p.rolls, 1, 4, 1, edit(ed, (v) => { p.rolls = Math.max(1, Math.min(4, Math.trunc(v) || 1)); }));
    const c = posterData(ed);
    el('h4', '', box, '页面');
    const pages = el('div', 'k4ct-seg', box);
    c.pages.forEach((_, i) => button(pages, String(i + 1), edit(ed, () => { c.page = i; }, true), c.page === i ? 'on' : ''));
    button(pages, '添加一页', () => { if (c.pages.length >= 8) { status(ed, '最多 8 页'); return; } c.pages.push([]); c.page = c.pages.length - 1; scheduleSave(ed); paint(ed); });
    button(pages, '删除当前页', () => { if (c.pages.length <= 1) { status(ed, '至少保留一页'); return; } c.pages.splice(c.page, 1); c.page = Math.min(c.page, c.pages.length - 1); scheduleSave(ed); paint(ed); });
    button(box, '添加图库图片', () => perform(ed, 'addPool')).setAttribute('data-action', 'addPool');
    button(box, '从 Photoshop 添加图片', () => perform(ed, 'capturePool')).setAttribute('data-action', 'capturePool');
    const gal = el('div', 'k4ct-gallery', box);
    for (const img of c.images) {
      const g = el('div', 'k4ct-thumb', gal);
      el('span', '', g, img.name);
      const on = c.pages[c.page].includes(img.id);
      toggle(g, '本页', on, edit(ed, (v) => { const pg = c.pages[c.page]; if (v && !pg.includes(img.id)) pg.push(img.id); if (!v) c.pages[c.page] = pg.filter((x) => x !== img.id); }, true));
      button(g, '移除', edit(ed, () => { c.images = c.images.filter((x) => x.id !== img.id); c.pages = c.pages.map((pg) => pg.filter((x) => x !== img.id)); }, true));
    }
    el('h4', '', box, '自动填写');
    textBox(box, '待填写文本', c.autofillText, (v) => { c.autofillText = v.slice(0, 10000); scheduleSave(ed); }, '', true);
    button(box, '填写空白字段', () => perform(ed, 'autofill')).setAttribute('data-action', 'autofill');
    let t;
    try { t = posterTemplate(ed); } catch (e) { el('p', 'k4ct-error', box, messageOf(e)); return; }
    for (const s of t.sections) {
      if (s.type === 'text-input') { const i = textBox(box, s.label, c.inputs[s.id], (v) => { c.inputs[s.id] = v.slice(0, 4000); scheduleSave(ed); }, s.placeholder); i.setAttribute('data-field', s.id); }
      else if (s.type === 'single-select') select(box, s.label, [['', '自动']].concat(s.buttons.map((b) => [b.id, b.label])), (c.selections[s.id] || [])[0] || '', edit(ed, (v) => { if (v) c.selections[s.id] = [v]; else delete c.selections[s.id]; }));
      else if (s.type === 'multi-select') {
        const g = el('fieldset', 'k4ct-multi', box);
        el('legend', '', g, s.label);
        for (const b of s.buttons) toggle(g, b.label, (c.selections[s.id] || []).includes(b.id), edit(ed, (v) => { const l = (c.selections[s.id] || []).filter((x) => x !== b.id); if (v) l.push(b.id); if (l.length) c.selections[s.id] = l; else delete c.selections[s.id]; }));
      } else if (s.type === 'toggle') toggle(box, s.label, (c.selections[s.id] || []).includes('on'), edit(ed, (v) => { if (v) c.selections[s.id] = ['on']; else delete c.selections[s.id]; }));
      else {
        const r = row(box, s.label);
        button(r, '导入', () => perform(ed, 'upload', s.id));
        el('span', '', r, c.uploads[s.id] ? c.uploads[s.id].name : '');
      }
    }
    if (ed.preview) {
      const rep = el('div', 'k4ct-reports', box);
      for (const r of ed.preview) paintReport(rep, r);
    }
    el('h4', '', box, '生成设置');
    generationRows(ed, box, 1, false);
  }

  function paintReport(parent, r) {
    const d = el('div', 'k4ct-report', parent);
    el('strong', '', d, r.templateLabel + ' · 第 ' + r.page + ' 页 / 变体 ' + r.roll + ' · ' + r.output.width + ' × ' + r.output.height + ' px / ' + r.output.dpi + ' PPI');
    for (const e of r.entries) el('div', '', d, e.label + '：' + e.value);
    el('div', '', d, '图片：' + r.images.map((i) => i.name).join('、'));
    el('pre', '', d, r.prompt);
  }

  function paintTemplateEditor(ed, box) {
    const t = ed.editingTemplate;
    const cat = ed.project.poster.category;
    const label = cat === 'commission' ? '接单宣传' : '作品正片';
    el('h4', '', box, '管理' + label + '模板');
    el('p', 'k4ct-note', box, '编辑字段与选项正文。保存后用于后续生成；既有任务保留生成时的报告。更改字段编号或删除选项会清理失效选择。');
    const bar = el('div', 'k4ct-tags', box);
    button(bar, '保存模板', () => { try { saveTemplate(ed); status(ed, '已保存模板'); } catch (e) { status(ed, messageOf(e)); } paint(ed); }).setAttribute('data-action', 'saveTemplate');
    button(bar, '取消编辑', () => { ed.editingTemplate = null; paint(ed); });
    button(bar, '恢复当前分类默认', edit(ed, () => { delete ed.project.poster.templates[cat]; ed.editingTemplate = null; }, true));
    button(bar, '导入模板', () => perform(ed, 'templateImport'));
    button(bar, '导出模板', () => perform(ed, 'templateExport'));
    el('h5', '', box, '内置红线（只读）');
    el('pre', 'k4ct-redline', box, need('_posterPromptsFactory')()[cat].systemPrompt);
    ed.fieldIndex = Math.min(ed.fieldIndex || 0, Math.max(0, t.sections.length - 1));
    select(box, '字段', t.sections.map((s, i) => [String(i), s.label]), String(ed.fieldIndex), (v) => { ed.fieldIndex = Number(v); paint(ed); });
    button(box, '添加字段', () => { t.sections.push({ id: 'field_' + Date.now().toString(36), label: '新字段', type: 'text-input', placeholder: '', promptTemplate: '{TEXT}' }); ed.fieldIndex = t.sections.length - 1; paint(ed); });
    button(box, '删除当前字段', () => { t.sections.splice(ed.fieldIndex, 1); ed.fieldIndex = 0; paint(ed); });
    const f = t.sections[ed.fieldIndex];
    if (!f) return;
    textBox(box, '字段标题', f.label, (v) => { f.label = v; });
    textBox(box, '字段编号', f.id, (v) => { f.id = v; }).setAttribute('data-template-field-id', '');
    select(box, '字段类型', [['single-select', '单选'], ['multi-select', '多选'], ['text-input', '文本'], ['toggle', '开关'], ['file-upload', '图片']], f.type, (v) => {
      f.type = v;
      if ((v === 'single-select' || v === 'multi-select') && !Array.isArray(f.buttons)) f.buttons = [];
      if (v === 'text-input' && !f.promptTemplate) f.promptTemplate = '{TEXT}';
      paint(ed);
    });
    if (f.type === 'single-select' || f.type === 'multi-select') {
      button(box, '添加选项', () => { f.buttons.push({ id: 'option_' + Date.now().toString(36), label: '新选项', prompt: '' }); paint(ed); });
      f.buttons.forEach((b, i) => {
        const g = el('fieldset', 'k4ct-multi', box);
        textBox(g, '选项标题', b.label, (v) => { b.label = v; });
        textBox(g, '选项编号', b.id, (v) => { b.id = v; });
        textBox(g, '正文', b.prompt, (v) => { b.prompt = v.slice(0, 20000); }, '', true);
        button(g, '删除选项', () => { f.buttons.splice(i, 1); paint(ed); });
      });
    } else if (f.type === 'text-input') {
      textBox(box, '输入提示', f.placeholder, (v) => { f.placeholder = v; });
      textBox(box, '正文（保留 {TEXT}）', f.promptTemplate, (v) => { f.promptTemplate = v; }, '', true);
    } else if (f.type === 'toggle') textBox(box, '正文', f.prompt, (v) => { f.prompt = v; }, '', true);
    else textBox(box, '正文', f.promptHint, (v) => { f.promptHint = v; }, '', true);
  }

  function transferLabel(job, res) {
    const pl = res.placement;
    if (pl.complete) return '已传回';
    if (pl.pending) return '核对后重试传回';
    if (job.mode === 'poster') return '新建 PS 海报';
    return job.capture ? '传回原文档' : '新建 PS 文档';
  }

  function paintResults(ed) {
    const box = ed.results;
    box.textContent = '';
    if (ed.mode !== 'poster') { box.hidden = true; return; }
    box.hidden = false;
    const jobs = ed.project.jobs.slice().reverse();
    if (!jobs.length) { el('strong', '', box, '还没有生成结果'); el('p', 'k4ct-note', box, '在上面设好以后点「生成」，结果会排在这里'); return; }
    const seq = ed.paintSeq;
    for (const j of jobs) {
      const card = el('article', 'k4ct-job', box);
      card.setAttribute('data-job', j.id);
      el('strong', '', card, j.title + ' · ' + Core().statusLabels[j.status]);
      if (j.error) el('p', 'k4ct-error', card, j.error);
      if (j.report) { const d = el('details', '', card); el('summary', '', d, '本次海报使用报告'); paintReport(d, j.report); }
      if (j.results.length < j.batch && ['queued', 'failed', 'partial', 'interrupted'].includes(j.status)) button(card, '确认后生成缺少结果', () => run(j.id)).setAttribute('data-action', 'complete');
      j.results.forEach((r, i) => {
        const item = el('div', 'k4ct-result', card);
        const img = el('img', '', item);
        img.alt = r.name;
        ed.store.asset(r.id).then((a) => {
          if (!a || ed.paintSeq !== seq || !alive(ed)) return;
          const u = root.URL.createObjectURL(a.thumb);
          ed.urls.push(u);
          img.src = u;
        }, () => {});
        el('span', '', item, r.width + ' × ' + r.height);
        const b = button(item, transferLabel(j, r), () => transfer(j.id, i));
        b.setAttribute('data-transfer', j.id + ':' + i);
        if (r.placement.complete) b.disabled = true;
      });
    }
  }

  function state() { return current && alive(current) ? clone(current.project) : null; }
  function isOpen() { return !!current && alive(current); }

  const K4CreativeTools = Object.freeze({
    configure, open, openInto, close, outside, state, isOpen, run: (id) => run(id), act,
    transfer, perform: (action, arg) => perform(current, action, arg),
  });
  if (root) root.K4CreativeTools = K4CreativeTools;
})(typeof window !== 'undefined' ? window : globalThis);
