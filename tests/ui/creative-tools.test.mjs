// The creative editor in a page: opening with recovery, one run and one return per kind of
// target, poster documents reused after a lost receipt, the side panel's history limit, the
// full store giving up old results, scene-pack import, detection while the user types, and an
// account switch in the middle of a run. Photoshop, the assistant and the generation path are
// out of reach here: stand-ins answer as the host services do.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { IDBFactory } from 'fake-indexeddb';
import { makePage, closeAllPages, until, UI_ROOT } from './lib/page.mjs';

afterEach(closeAllPages);
const SCRIPTS = ['creative/creative-tools-media.js', 'creative/creative-effects.js', 'creative/creative-poster-templates.js', 'assets/creative/poster-templates.js',
  'assets/creative/hemisynth-templates.js', 'creative/creative-tools-core.js', 'kit/account-db.js', 'creative/creative-tools-store.js', 'creative/creative-tools.js'];
const PACK = JSON.parse(readFileSync(UI_ROOT + '/assets/creative/cyberpunk.json', 'utf8'));
const MiB = 1024 * 1024;

const png = (w, h) => { const b = Buffer.alloc(33); b.writeUInt32BE(0x89504e47, 0); b.writeUInt32BE(0x0d0a1a0a, 4); b.writeUInt32BE(13, 8); b.write('IHDR', 12); b.writeUInt32BE(w, 16); b.writeUInt32BE(h, 20); return new Blob([b], { type: 'image/png' }); };
// Node's Blob is what the fake database can clone; a given size stands for a large image.
const sized = (n) => { const b = new Blob([new Uint8Array(4)]); Object.defineProperty(b, 'size', { value: n }); return b; };
const uuid = (n) => '00000000-0000-4000-8000-' + String(n).padStart(12, '0');
const doneJob = (n, over) => Object.assign({ id: uuid(n), mode: 'scene', title: '旧任务 ' + n, prompt: 'p', references: [], capture: null, batch: 1, settings: {}, status: 'done', createdAt: new Date(2026, 0, 1, 0, n).toISOString(), error: '', taskId: null, results: [] }, over);

function page({ idb = new IDBFactory(), captures = [], generate, createDocument, place, answers = [], files = [] } = {}) {
  const p = makePage({ before: (w) => { w.indexedDB = idb; let n = 0; w.URL.createObjectURL = () => 'blob:http://localhost/' + (++n); w.URL.revokeObjectURL = () => {}; }, scripts: SCRIPTS });
  const w = p.window;
  const calls = { capture: 0, generate: [], confirm: [], toast: [], validate: [], create: [], place: [], analyze: [], cancel: [] };
  let doc = 0;
  const decode = async (blob) => {
    const bytes = Buffer.from(await blob.arrayBuffer());
    const big = blob.size > bytes.length ? blob.size : 0;
    return { full: big ? sized(big) : new Blob([bytes], { type: 'image/png' }), thumb: new Blob([new Uint8Array(8)]), width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), mime: 'image/png' };
  };
  w.K4CreativeTools.configure({
    media: { asset: decode, blank: async (width, height) => png(Math.min(width, 2048), Math.min(height, 2048)), preview: async (b) => b },
    fetchPack: async () => JSON.parse(JSON.stringify(PACK)),
    toast: (text, level, ms) => calls.toast.push({ text, level, ms }),
    confirm: async (req) => { calls.confirm.push(req); return true; },
    async capture() {
      calls.capture++;
      const c = captures.shift() || { docId: 7, docName: 'cos.psd', docWidth: 1000, docHeight: 800, selection: { left: 10, top: 20, width: 300, height: 200 } };
      return { blob: png(c.selection.width, c.selection.height), target: c };
    },
    async generate(r) {
      calls.generate.push({ job: r.job, references: r.references.map((x) => x.name), input: [r.input.width, r.input.height] });
      await r.setTaskId('creative-' + calls.generate.length);
      if (generate) return generate(r, calls);
      return Array.from({ length: r.job.batch }, () => png(64, 48));
    },
    cancel: (id) => calls.cancel.push(id),
    validateTarget: async (t) => { calls.validate.push(t); return true; },
    createDocument: async (o) => { calls.create.push(o); if (createDocument) return createDocument(o, calls); doc++; return { docId: 100 + doc, docName: '海报 ' + doc }; },
    transfer: async (asset, target) => { calls.place.push(target); if (place) return place(target, calls); return { docId: target.docId, layerId: 900 + calls.place.length }; },
    analyze: async (req) => { calls.analyze.push(req); const a = answers.shift(); return typeof a === 'function' ? a(req) : a; },
    pickFiles: async () => files.shift() || [],
    savePreset: async (preset) => { calls.presets = (calls.presets || []).concat([preset]); return 'preset-' + calls.presets.length; },
    download: (value, name) => { calls.downloads = (calls.downloads || []).concat([{ value: JSON.parse(JSON.stringify(value)), name }]); },
    bundleOptions: { asset: decode },
  });
  const store = () => w.K4CreativeStore.create();
  const status = () => (w.document.querySelector('.k4ct-status') || {}).textContent;
  return { w, calls, store, status, idb, T: w.K4CreativeTools, C: w.K4CreativeCore };
}

async function seed(idb, value) {
  const w = makePage({ before: (x) => { x.indexedDB = idb; }, scripts: SCRIPTS }).window;
  const s = w.K4CreativeStore.create();
  await s.save(value);
  return s;
}

test('opening repairs what it can, keeps the raw value under broken:, and says so once on the status line and as a toast', async () => {
  const cases = [
    [(C) => Object.assign(C.initial(), { jobs: [doneJob(1, { status: 'running' }), { id: 'x' }] }), '有 1 条旧的任务记录读不出来，已跳过', 1],
    [() => 'kaputt', '上次的创作项目读不出来（创作项目格式损坏，原数据已保留），已经另存了一份备份，这次从空白项目开始', 0],
  ];
  for (const [make, note, jobs] of cases) {
    const idb = new IDBFactory();
    const probe = makePage({ scripts: SCRIPTS }).window.K4CreativeCore;
    const raw = JSON.parse(JSON.stringify(make(probe)));
    (await seed(idb, raw)).close();
    const P = page({ idb });
    await P.T.open('scene');
    assert.equal(P.status(), note);
    assert.deepEqual(P.calls.toast, [{ text: note, level: 'warn', ms: 6000 }]);
    const s = P.store();
    const keys = await s.keys();
    const broken = keys.filter((k) => k.startsWith('broken:'));
    assert.equal(broken.length, 1, 'one backup');
    assert.deepEqual(await s.read(broken[0]), raw, 'the raw value is kept as it was');
    const stored = await s.load();
    assert.equal(stored.jobs.length, jobs, 'the repaired project is saved at once');
    if (jobs) assert.equal(stored.jobs[0].status, 'interrupted');
    s.close();
    await P.T.close();
  }
});

test('scene: run captures, generates without references and returns into the captured area', async () => {
  const P = page();
  await P.T.open('scene');
  assert.equal(P.w.document.querySelector('[data-creative-run]').textContent, '生成场景图');
  assert.ok(await P.T.run());
  assert.equal(P.calls.capture, 1, 'the selection is captured because the person reference is on');
  const g = P.calls.generate[0];
  assert.equal(g.job.title, '赛博朋克');
  assert.equal(g.job.prompt.split('natural coherent environment').length - 1, 3);
  assert.deepEqual(g.input, [300, 200]);
  const st = P.T.state();
  const job = st.jobs[0];
  assert.equal(job.status, 'done');
  assert.equal(job.taskId, 'creative-1');
  assert.ok(await P.T.transfer(job.id, 0));
  assert.deepEqual(JSON.parse(JSON.stringify(P.calls.place[0].selection)), { left: 10, top: 20, width: 300, height: 200 });
  assert.equal(P.calls.place[0].docId, 7);
  assert.equal(P.status(), '已传回 Photoshop');
  assert.equal(P.calls.confirm.length, 0, 'a capture made in this editor needs no second confirmation');
  const placed = P.T.state().jobs[0].results[0].placement;
  assert.deepEqual([placed.complete, placed.pending, placed.receipt.layerId], [true, false, 901]);
  assert.equal(await P.T.transfer(job.id, 0), false, 'a completed placement does nothing');
  assert.equal(P.calls.place.length, 1);
  await P.T.close();
});

test('scene: an imported pack whose id exists is refused; a count over its maximum fails the run', async () => {
  const file = (v) => ({ name: 'p.json', size: 100, text: async () => JSON.stringify(v) });
  const P = page({ files: [[file(PACK)], [file(Object.assign({}, PACK, { id: 'mine', name: '我的' }))]] });
  await P.T.open('scene');
  await P.T.perform('importScene');
  assert.equal(P.status(), '场景包编号已存在');
  await P.T.perform('importScene');
  assert.equal(P.T.state().scene.packId, 'mine');
  assert.ok(P.w.document.querySelector('[data-item="back:moon_giant"]'));
  P.w.document.querySelector('[data-item="back:moon_giant"]').click();
  assert.equal(P.T.state().scene.counts['back:moon_giant'], 1);
  assert.ok(P.w.document.querySelector('[data-item="back:moon_giant"]').disabled, 'the card is disabled at its maximum');
  await P.T.close();
});

test('poster: two pages by two variations make four jobs; a lost receipt reuses the created document', async () => {
  let lose = true;
  const P = page({ place: (t) => { if (lose) { lose = false; throw Object.assign(new Error('超时'), { code: 'LINK_TIMEOUT' }); } return { docId: t.docId, layerId: 5 }; } });
  await P.T.open('poster');
  // The gallery comes from two captures, one per page.
  await P.T.perform('capturePool');
  const addPage = [...P.w.document.querySelectorAll('button')].find((b) => b.textContent === '添加一页');
  addPage.click();
  await P.T.perform('capturePool');
  const rolls = [...P.w.document.querySelectorAll('.k4ct-row')].find((r) => r.textContent.startsWith('每页张数')).querySelector('input');
  rolls.value = '2';
  rolls.dispatchEvent(new P.w.Event('change'));
  assert.ok(await P.T.run());
  assert.deepEqual(P.calls.generate.map((g) => g.job.title), ['接单图排版 1-1', '接单图排版 1-2', '接单图排版 2-1', '接单图排版 2-2']);
  assert.deepEqual(P.calls.generate[0].input, [2048, 1152], 'a white page of the output\'s proportions stands in for a capture');
  const jobs = P.T.state().jobs;
  assert.ok(jobs.every((j) => j.status === 'done' && j.report && j.report.output.width === 3840));
  assert.equal(P.w.document.querySelectorAll('.k4ct-job').length, 4);
  const first = jobs[0];
  const btn = () => P.w.document.querySelector('[data-transfer="' + first.id + ':0"]');
  assert.equal(btn().textContent, '新建 PS 海报');
  assert.equal(await P.T.transfer(first.id, 0), false);
  assert.equal(P.status(), '超时');
  assert.equal(btn().textContent, '核对后重试传回');
  const pending = P.T.state().jobs[0].results[0].placement;
  assert.ok(pending.pending && pending.document && pending.requestId);
  assert.ok(await P.T.transfer(first.id, 0));
  assert.equal(P.calls.confirm.at(-1).title, '核对 Photoshop 输出');
  assert.equal(P.calls.create.length, 1, 'the document is created once');
  assert.deepEqual({ ...P.calls.create[0] }, { width: 3840, height: 2160, dpi: 300, title: '接单图排版 1-1', requestId: pending.requestId });
  assert.equal(P.calls.place[1].docId, pending.document.docId);
  assert.equal(btn().textContent, '已传回');
  assert.ok(btn().disabled);
  await P.T.close();
});

test('side panel: a run first keeps only the latest 12 finished jobs', async () => {
  const idb = new IDBFactory();
  const probe = makePage({ scripts: SCRIPTS }).window.K4CreativeCore;
  (await seed(idb, Object.assign(probe.initial(), { mode: 'kao', jobs: Array.from({ length: 15 }, (_, i) => doneJob(i + 1, { mode: 'kao' })) }))).close();
  const P = page({ idb });
  const box = P.w.document.createElement('div');
  P.w.document.body.appendChild(box);
  let closed = 0;
  await P.T.openInto(box, 'kao', { onClose: () => closed++ });
  assert.ok(box.querySelector('[data-creative-tools]'));
  assert.ok(await P.T.run());
  const titles = P.T.state().jobs.map((j) => j.title);
  assert.equal(titles.length, 13);
  assert.ok(!titles.includes('旧任务 1') && !titles.includes('旧任务 3') && titles.includes('旧任务 4'));
  assert.equal(P.T.state().jobs[12].title, '尻特效');
  await P.T.close();
  assert.equal(closed, 1);
  assert.equal(box.childElementCount, 0);
});

test('a full store gives up finished results once; without any it says what to remove', async () => {
  for (const finished of [true, false]) {
    const idb = new IDBFactory();
    const probe = makePage({ scripts: SCRIPTS }).window.K4CreativeCore;
    const s = await seed(idb, null);
    const ids = [];
    for (let i = 0; i < 16; i++) ids.push(await s.put({ full: sized(32 * MiB - 4), thumb: new Blob([new Uint8Array(4)]), width: 10, height: 10, mime: 'image/png' }));
    const project = probe.initial();
    if (finished) project.jobs = ids.map((id, i) => doneJob(i + 1, { results: [{ id, name: 'r', width: 10, height: 10, placement: { pending: false, complete: false } }] }));
    else project.scene.references = ids.map((id) => ({ id, name: 'r', width: 10, height: 10 }));
    await s.save(project);
    s.close();
    const P = page({ idb });
    await P.T.open('scene');
    const ok = await P.T.run();
    if (finished) {
      assert.ok(ok);
      assert.ok(P.T.state().jobs.length === 1 && P.T.state().jobs[0].status === 'done');
      assert.ok(P.calls.generate.length === 1);
      const left = await (async () => { const x = P.store(); const l = await x.assetIds(); x.close(); return l; })();
      assert.ok(!ids.some((id) => left.includes(id)), 'the old results were pruned');
    } else {
      assert.equal(P.status(), '本机创作素材超过 512 MB，而且已经没有可以自动清掉的旧结果了：请在这个工具里移除一些不用的参考图（或海报图库里的图）再试');
      assert.equal(P.calls.generate.length, 0);
    }
    await P.T.close();
  }
});

test('hemisynth detection: a truncated answer fills complete pairs and keeps what the user typed meanwhile', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const P = page({ answers: [async () => { await gate; return { text: '{"character":"初音","布景主题":"舞台","地面效果":"水面","道具密度":"超多","地面道具":"音' }; }] });
  await P.T.open('hemisynth');
  P.w.document.querySelector('[data-switch="bust"]').click();
  assert.ok(P.w.document.querySelector('[data-switch="hang"]').disabled, 'hanging is disabled in bust mode');
  P.w.document.querySelector('[data-switch="bust"]').click();
  const detecting = P.T.perform('detect');
  await until(() => P.calls.analyze.length === 1);
  assert.ok(P.calls.analyze[0].system.includes('为「半合成(带垂悬)」功能'));
  assert.ok(P.calls.analyze[0].image, 'the picture goes along');
  // The user types into one field while the assistant thinks.
  const typed = P.w.document.querySelector('[data-field="地面效果"]');
  assert.ok(typed.disabled, 'fields are locked while detecting');
  typed.disabled = false;
  typed.value = '我的地面';
  typed.dispatchEvent(new P.w.Event('input'));
  release();
  assert.ok(await detecting);
  const v = P.T.state().hemisynth.values.semiHang;
  assert.deepEqual([v['布景主题'], v['地面效果'], v['道具密度'], v['地面道具']], ['舞台', '我的地面', '适中', undefined]);
  assert.equal(P.status(), '已识别并填入建议值（初音），可以手动修改');
  await P.T.close();
});

test('an account switch removes the editor and every later step of its run fails', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  let seen = null;
  let waiting = false;
  const P = page({ generate: async (r) => { waiting = true; await gate; try { r.check(); } catch (e) { seen = e; throw e; } return [png(8, 8)]; } });
  await P.T.open('kao');
  const running = P.T.run();
  // The generation itself is under way (its task id is set) before the account changes.
  await until(() => waiting);
  P.w.dispatchEvent(new P.w.Event('lumivander:storage-context'));
  assert.equal(P.w.document.querySelector('[data-creative-tools]'), null, 'the editor is gone');
  assert.equal(P.T.isOpen(), false);
  assert.deepEqual(P.calls.cancel, ['creative-1'], 'the running task is cancelled');
  release();
  await running;
  assert.equal(seen && seen.code, 'CREATIVE_ACCOUNT_CHANGED');
  assert.equal(seen.message, '账号或创作项目已切换');
});

test('poster template editor: renaming a field drops its old input on saving; template files are refused', async () => {
  const P = page();
  await P.T.open('poster');
  const d = P.w.document;
  const price = d.querySelector('[data-field="price"]');
  price.value = '300 元';
  price.dispatchEvent(new P.w.Event('input'));
  d.querySelector('[data-field="contact"]').value = '微信';
  d.querySelector('[data-field="contact"]').dispatchEvent(new P.w.Event('input'));
  d.querySelector('[data-action="manageTemplate"]').click();
  await P.T.perform('templateImport');
  assert.equal(P.status(), '模板导入导出请使用创作包，避免绕过红线校验');
  const fieldPicker = [...d.querySelectorAll('.k4ct-row')].find((r) => r.textContent.startsWith('字段')).querySelector('select');
  fieldPicker.value = String([...fieldPicker.options].findIndex((o) => o.textContent === '报价'));
  fieldPicker.dispatchEvent(new P.w.Event('change'));
  const id = d.querySelector('[data-template-field-id]');
  assert.equal(id.value, 'price');
  id.value = 'price_v2';
  id.dispatchEvent(new P.w.Event('input'));
  d.querySelector('[data-action="saveTemplate"]').click();
  const s = P.T.state();
  assert.deepEqual(Object.keys(s.poster.categories.commission.inputs), ['contact'], 'the renamed field lost its old input, the others kept theirs');
  assert.ok(s.poster.templates.commission.sections.some((x) => x.id === 'price_v2'));
  assert.ok(!('systemPrompt' in s.poster.templates.commission), 'the red lines are not stored with the copy');
  await P.T.close();
});

test('header actions: a preset pins its images, export and import round-trip the project with fresh ids', async () => {
  const files = [];
  const P = page({ files });
  await P.T.open('scene');
  await P.T.perform('capture');
  const before = P.T.state();
  assert.ok(before.scene.capture.target, 'a live capture has its place in Photoshop');
  await P.T.perform('preset');
  assert.equal(P.status(), '已保存预设');
  const preset = P.calls.presets[0];
  assert.deepEqual([preset.title, preset.kind], ['创作项目', 'scene-pack']);
  assert.equal(JSON.parse(preset.content).scene.capture, null, 'the preset leaves the capture behind');
  await P.T.perform('export');
  const { value: bundle, name } = P.calls.downloads[0];
  assert.equal(name, '创作项目');
  assert.equal(bundle.state.scene.capture.target, null);
  assert.equal(bundle.assets.length, 1);
  // The bundle comes back as a file the user picks.
  files.push([{ name: 'a.json', size: JSON.stringify(bundle).length, text: async () => JSON.stringify(bundle) }]);
  await P.T.perform('import');
  assert.equal(P.calls.confirm.at(-1).title, '导入创作包');
  assert.equal(P.status(), '已导入便携创作包');
  const after = P.T.state();
  assert.notEqual(after.scene.capture.id, before.scene.capture.id, 'fresh ids');
  assert.equal(after.scene.capture.target, null, 'an imported capture has nowhere to return to');
  const s = P.store();
  assert.ok(await s.asset(after.scene.capture.id));
  assert.deepEqual(await s.read('preset:preset-1'), [], 'the preset needs no images of its own');
  s.close();
  await P.T.close();
});
