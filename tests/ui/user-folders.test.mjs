// The user's preset and sound folders over a stand-in shell folder API and the real preset
// store: what a scan imports and announces, what it leaves alone (edits made in the program,
// presets deleted in the program), per-account records, and the sounds the page may play.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages } from './lib/page.mjs';
import { presetPage, MIB } from './lib/preset-page.mjs';

afterEach(() => closeAllPages());
const plain = (v) => JSON.parse(JSON.stringify(v));

// Files by folder kind; each write bumps the time as a save on disk would.
function folders(w) {
  const files = { presets: new Map(), sounds: new Map() };
  const reads = [];
  const tooBig = { presets: [], sounds: [] };
  let clock = 1000;
  const put = (kind, name, content) => {
    const bytes = typeof content === 'string' ? Buffer.from(content, 'utf8') : Buffer.from(content);
    files[kind].set(name, { bytes, mtime: ++clock });
  };
  w.uiwin = {
    userFolders: {
      async scan(kind) {
        return {
          ok: true, path: '/home/u/Documents/晴岚画匣K4/' + (kind === 'sounds' ? '音效' : '预设'), maxBytes: 5 * MIB,
          files: [...files[kind]].map(([name, f]) => ({ name, size: f.bytes.length, mtime: f.mtime })), tooBig: tooBig[kind],
        };
      },
      async read(kind, name) {
        reads.push(kind + '/' + name);
        const f = files[kind].get(name);
        if (!f) throw new Error('文件不见了');
        return new Uint8Array(f.bytes);
      },
      async open() { return { ok: true }; },
    },
  };
  return { files, reads, tooBig, put, remove: (kind, name) => files[kind].delete(name) };
}

async function started(options) {
  const toasts = [];
  const logs = [];
  let disk;
  const page = presetPage(Object.assign({ sync: true, extra: ['presets/user-folders.js'], before: (w) => { disk = folders(w); } }, options));
  await page.P.init();
  const UF = page.window.K4UserFolders;
  // The outlets without the timers and listeners `start` adds: each test scans by hand.
  page.window.uiwin.userFolders.copyK3Sounds = undefined;
  UF.start({ toast: (text, level) => toasts.push({ text, level }), log: (text, level) => logs.push({ text, level }) });
  return { ...page, UF, disk, toasts, logs };
}
const fileTitles = (P, file) => P.mem.presets.filter((p) => p.userFolderFile === file).map((p) => p.title).sort();

test('a new file is imported once, an unchanged one is not read again, a changed one updates its presets in place', async () => {
  const { P, UF, disk, toasts } = await started();
  await UF.scan('presets');
  toasts.length = 0;
  disk.put('presets', '两条.json', JSON.stringify([{ kind: 'prompt', title: '夜景', content: 'night' }, { kind: 'prompt', title: '晨光', content: 'dawn' }]));
  await UF.scan('presets');
  assert.deepEqual(toasts.map((t) => t.text), ['预设文件夹：新增 2 条']);
  assert.deepEqual(fileTitles(P, '两条.json'), ['夜景', '晨光']);
  const ids = P.mem.presets.filter((p) => p.userFolderFile === '两条.json').map((p) => p.id).sort();

  disk.reads.length = 0;
  await UF.scan('presets');
  assert.deepEqual(disk.reads, [], 'an unchanged folder is compared by name, size and time only');

  const folder = await P.createAsset({ title: '我的' });
  await P.savePreset(Object.assign({}, P.presetById(ids[0]), { starred: true, category: folder.id }));
  disk.put('presets', '两条.json', JSON.stringify([{ kind: 'prompt', title: '夜景', content: 'night, rain' }, { kind: 'prompt', title: '晨光', content: 'dawn' }]));
  toasts.length = 0;
  await UF.scan('presets');
  assert.deepEqual(disk.reads, ['presets/两条.json']);
  assert.match(toasts.map((t) => t.text).join('|'), /^预设文件夹：更新 \d 条$/);
  assert.deepEqual(P.mem.presets.filter((p) => p.userFolderFile === '两条.json').map((p) => p.id).sort(), ids, 'the same presets, not new ones');
  assert.equal(P.mem.presets.find((p) => p.title === '夜景').content, 'night, rain');
  assert.deepEqual([P.presetById(ids[0]).starred, P.presetById(ids[0]).category], [true, folder.id], 'a star and a folder given in the program survive the file update');

  disk.remove('presets', '两条.json');
  await UF.scan('presets');
  assert.deepEqual(fileTitles(P, '两条.json'), ['夜景', '晨光'], 'a deleted file leaves its presets in the library');
});

test('an edit made in the program is kept and the file\'s new version goes beside it, said once; a preset deleted in the program stays deleted', async () => {
  const { P, UF, disk, toasts } = await started();
  disk.put('presets', 'mine.json', JSON.stringify([{ kind: 'prompt', title: 'A', content: 'a1' }, { kind: 'prompt', title: 'B', content: 'b1' }]));
  await UF.scan('presets');
  const [a, b] = ['A', 'B'].map((t) => P.mem.presets.find((p) => p.title === t));
  await P.savePreset(Object.assign({}, a, { content: 'edited in the program' }));
  await P.deletePreset(b.id);
  toasts.length = 0;

  disk.put('presets', 'mine.json', JSON.stringify([{ kind: 'prompt', title: 'A', content: 'a2' }, { kind: 'prompt', title: 'B', content: 'b2' }]));
  await UF.scan('presets');
  const said = '预设文件夹里「mine.json」有 1 条在软件里改过：改动保留，文件的新版本另存了一份';
  assert.deepEqual(toasts.map((t) => t.text), [said, '预设文件夹：新增 1 条']);
  assert.equal(P.presetById(a.id).content, 'edited in the program');
  const copies = P.mem.presets.filter((p) => p.userFolderFile === 'mine.json' && p.id !== a.id);
  assert.deepEqual(copies.map((p) => [p.title, p.content]), [['A V2', 'a2']]);
  assert.equal(P.presetById(b.id), null);
  assert.equal(P.mem.presets.some((p) => p.title.startsWith('B')), false);
  assert.deepEqual(plain(UF.state('presets').problems), [{ name: 'mine.json', error: '有 1 条在软件里改过：改动保留，文件的新版本另存了一份' }]);

  // The copy is the one followed from now on; the edited preset is left alone.
  toasts.length = 0;
  disk.put('presets', 'mine.json', JSON.stringify([{ kind: 'prompt', title: 'A', content: 'a3' }, { kind: 'prompt', title: 'B', content: 'b3' }]));
  await UF.scan('presets');
  assert.deepEqual(toasts.map((t) => t.text), ['预设文件夹：更新 1 条']);
  assert.equal(P.presetById(copies[0].id).content, 'a3');
  assert.equal(P.presetById(a.id).content, 'edited in the program');
  assert.equal(P.mem.presets.some((p) => p.title.startsWith('B')), false);
});

const REFUSED = [
  ['a silhouette pack', 'shapes.json', JSON.stringify({ format: 'lumivander-silhouette', items: [] }), '这是剪影素材包，请在预设卡里用「导入」'],
  ['a migration manifest', 'move.json', JSON.stringify({ schema: 'lumivander-k4-k3-migration-manifest', entries: [] }), '这是 K3 搬家文件，请在预设卡里用「导入」'],
  ['broken JSON', 'broken.json', '{ "kind": "prompt", ', /^不是合法的 JSON（/],
  ['an empty list', 'empty.json', '[]', '文件里没有预设'],
  ['a number', 'number.json', '42', '不是预设文件'],
];
test('files that are not presets are refused with their reason, said once per version of the file', async () => {
  const { P, UF, disk, toasts } = await started();
  const before = P.mem.presets.length;
  for (const [, name, text] of REFUSED) disk.put('presets', name, text);
  await UF.scan('presets');
  const problems = new Map(UF.state('presets').problems.map((p) => [p.name, p.error]));
  for (const [what, name, , reason] of REFUSED) {
    if (typeof reason === 'string') assert.equal(problems.get(name), reason, what);
    else assert.match(problems.get(name), reason, what);
    assert.equal(toasts.filter((t) => t.text.startsWith('预设文件夹里「' + name + '」没导进来：')).length, 1, what);
  }
  assert.equal(P.mem.presets.length, before);
  toasts.length = 0;
  disk.put('presets', 'other.json', JSON.stringify({ kind: 'prompt', title: 'ok', content: 'fine' }));
  await UF.scan('presets');
  assert.deepEqual(toasts.map((t) => t.text), ['预设文件夹：新增 1 条'], 'the refused files are not said again');
  assert.equal(UF.state('presets').problems.length, REFUSED.length, 'but they stay listed');
});

test('a previous-generation preset file dropped in the folder is converted like an imported one', async () => {
  const { P, UF, disk } = await started();
  disk.put('presets', 'k3.json', JSON.stringify({ id: 'old-1', name: '旧的', prompt: 'old words', apiKey: 'sk-secret' }));
  disk.put('presets', 'forge.json', JSON.stringify({ _isForge: true, title: '锻造', _forgeData: { prompt: 'p', steps: 20 } }));
  await UF.scan('presets');
  const k3 = P.mem.presets.find((p) => p.userFolderFile === 'k3.json');
  assert.ok(k3, 'imported');
  assert.equal(k3.kind, 'prompt');
  assert.equal(JSON.stringify(k3).includes('sk-secret'), false, 'no secret is carried over');
  assert.equal(P.mem.presets.find((p) => p.userFolderFile === 'forge.json').sourceKind, 'forge');
});

test('too big files are named with their size and the limit, once', async () => {
  const { UF, disk, toasts } = await started();
  disk.tooBig.presets = [{ name: 'huge.json', size: 5 * MIB + 3 }];
  await UF.scan('presets');
  await UF.scan('presets');
  assert.deepEqual(toasts.map((t) => t.text), ['预设文件夹里「huge.json」太大了（5.0 MB，上限 5 MB），没读']);
  assert.deepEqual(plain(UF.state('presets').problems), [{ name: 'huge.json', error: '太大了（5.0 MB，上限 5 MB）' }]);
});

test('each account keeps its own record: the same folder is imported into the next account\'s library', async () => {
  const { P, UF, disk, window: w } = await started();
  disk.put('presets', 'shared.json', JSON.stringify({ kind: 'prompt', title: '共用', content: 'c' }));
  await UF.scan('presets');
  assert.equal(fileTitles(P, 'shared.json').length, 1);
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'bob' });
  await UF.scan('presets');
  await P.init();
  assert.equal(fileTitles(P, 'shared.json').length, 0, 'nothing lands before the new library is loaded');
  await UF.scan('presets');
  assert.deepEqual(fileTitles(P, 'shared.json'), ['共用']);
  w.LUMIVANDER_STORAGE.setContext({ accountId: 'alice' });
  await P.init();
  await UF.scan('presets');
  assert.deepEqual(fileTitles(P, 'shared.json'), ['共用'], 'back at the first account: not imported twice');
});

test('sounds: one address per name without extension, the first of two that share a name, gone when the file goes', async () => {
  const { UF, disk, toasts } = await started();
  disk.put('sounds', 'ding.mp3', [1, 2, 3]);
  disk.put('sounds', 'ding.wav', [4, 5]);
  disk.put('sounds', 'bell.ogg', [6]);
  disk.put('sounds', 'notes.txt', 'not a sound');
  await UF.scan('sounds');
  assert.deepEqual(plain(UF.soundNames()), ['bell', 'ding']);
  assert.match(UF.soundUrl('ding'), /^blob:/);
  assert.equal(UF.soundUrl('notes'), '');
  assert.deepEqual(toasts.map((t) => t.text), ['音效文件夹里「ding.wav」没读进来：跟「ding.mp3」重名（去掉扩展名后一样），只用了前一个']);
  disk.reads.length = 0;
  disk.remove('sounds', 'bell.ogg');
  await UF.scan('sounds');
  assert.deepEqual(plain(UF.soundNames()), ['ding']);
  assert.deepEqual(disk.reads, [], 'the sounds still there are not read again');
  assert.equal(UF.soundUrl('bell'), '');
});

test('more than 100 sound files: the first 100 by name are used and the rest is said', async () => {
  const { UF, disk } = await started();
  for (let i = 0; i < 103; i++) disk.put('sounds', 's' + String(i).padStart(3, '0') + '.mp3', [i]);
  await UF.scan('sounds');
  assert.equal(UF.soundNames().length, 100);
  assert.equal(UF.soundUrl('s100'), '');
  assert.ok(UF.state('sounds').problems.some((p) => p.error === '音效文件超过 100 个，后面的没读'));
});

test('a file preset that looks like one of the user\'s own is added beside it, never taking it over', async () => {
  const { P, UF, disk } = await started();
  const own = await P.savePreset({ id: 'mine-1', title: '夜景', content: 'night', source: 'local' });
  disk.put('presets', 'look-alike.json', JSON.stringify({ kind: 'prompt', title: '夜景', content: 'night' }));
  await UF.scan('presets');
  assert.equal(P.presetById(own.id).userFolderFile, undefined);
  assert.deepEqual(fileTitles(P, 'look-alike.json'), ['夜景 V2']);
  disk.put('presets', 'look-alike.json', JSON.stringify({ kind: 'prompt', title: '夜景', content: 'night, later' }));
  await UF.scan('presets');
  assert.equal(P.presetById(own.id).content, 'night');
});
