// The reference controls of the generation card on the real main page, over the real preset
// store (fake-indexeddb) and the real reference module: remove with its undo, keep this time's
// images in the preset, add several files at once, and the reference shortcut's way to an image.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { File } from 'node:buffer';
import { closeAllPages, tick } from './lib/page.mjs';
import { taskPage } from './lib/task-page.mjs';
import { fileApi, tinyPng, pngBase64 } from './lib/preset-page.mjs';

afterEach(closeAllPages);
const until = async (what, fn, ms = 5000) => {
  const end = Date.now() + ms;
  for (;;) { const v = await fn(); if (v) return v; if (Date.now() > end) throw new Error('等待超时：' + what); await tick(5); }
};

// The generation card's big page, with one preset selected that holds no images of its own.
async function refsPage({ handlers } = {}) {
  const p = taskPage({ handlers, before: (w) => fileApi(w), tail: 'window.__rt = aiRuntime;' });
  const w = p.window;
  await w.PRESETS.init();
  const preset = await w.PRESETS.savePreset({ id: 'p-refs', title: '参考图预设' });
  await w.K4PresetReferences.select(preset);
  p.run('generationOpenZone()');
  const page = w.document.querySelector('#generationZone [data-generation-page]');
  assert.ok(page, 'the big page is drawn');
  const box = page.querySelector('#gensec-refs [data-reference-controls]');
  assert.ok(box, 'the reference section has its controls');
  p.R = w.K4PresetReferences;
  p.box = box;
  p.thumbs = () => [...box.querySelectorAll('[data-ref-view]')].map((t) => t.dataset.kind + ':' + t.title.split(' · ')[1]);
  p.errorsText = () => w.document.getElementById('errors').textContent;
  p.add = (names) => p.run(`aiSetRefImages(${JSON.stringify(names.map((name, i) => ({ imageBase64: pngBase64(2 + i, 2), mime: 'image/png', name })))})`);
  return p;
}

test('remove offers an undo that puts the image back at its place; saving keeps this time\'s images in the preset', async () => {
  const p = await refsPage();
  const { document } = p.window;
  const save = p.box.querySelector('[data-ref-save]');
  assert.equal(save.disabled, true, 'nothing to save yet');
  await p.add(['甲', '乙', '丙']);
  await until('three thumbnails', () => p.thumbs().length === 3);
  assert.deepEqual(p.thumbs(), ['temporary:甲', 'temporary:乙', 'temporary:丙']);
  assert.equal(save.disabled, false);

  p.box.querySelectorAll('[data-ref-remove]')[1].click();
  await until('the removal', () => p.thumbs().length === 2);
  assert.deepEqual(p.thumbs(), ['temporary:甲', 'temporary:丙']);
  const offer = await until('the undo offer', () => [...document.querySelectorAll('#errors .error-card:not(.leaving)')].find((c) => c.textContent.includes('已删除 1 张参考图')));
  offer.querySelector('.ec-action').click();
  await until('the image back', () => p.thumbs().length === 3);
  assert.deepEqual(p.thumbs(), ['temporary:甲', 'temporary:乙', 'temporary:丙'], 'back at its own index');
  assert.match(p.box.closest('[data-generation-page]').querySelector('[data-generation-ref]').textContent, /^这次会带 3 张参考图 · /);

  save.click();
  await until('the saved preset', () => (p.window.PRESETS.presetById('p-refs').refImages || []).length === 3);
  await until('the toast', () => document.body.textContent.includes('参考图已保存到预设'));
  await until('the fixed rows', () => p.thumbs().every((t) => t.startsWith('fixed:')));
  assert.equal(save.disabled, true, 'nothing temporary left to save');
  assert.match(p.box.closest('[data-generation-page]').querySelector('[data-generation-ref]').textContent, /^这次会带 3 张参考图（预设自带 3 张） · /);

  // A fixed image is removed from the stored preset too, and its undo stores it again.
  p.box.querySelectorAll('[data-ref-remove]')[0].click();
  await until('the preset without it', () => p.window.PRESETS.presetById('p-refs').refImages.length === 2);
  const again = await until('a second offer', () => [...document.querySelectorAll('#errors .error-card:not(.leaving)')].filter((c) => c.textContent.includes('已删除 1 张参考图')).pop());
  again.querySelector('.ec-action').click();
  await until('stored again', () => p.window.PRESETS.presetById('p-refs').refImages.map((r) => r.name).join() === '甲,乙,丙');

  // The card's zone "参考图片" carries the same controls.
  const body = document.createElement('div');
  document.body.appendChild(body);
  p.run('renderGenerationPanel')(body, 1);
  const panel = body.querySelector('.generation-panel[data-generation-zone="1"]');
  assert.equal(panel.querySelector('.ai-help').textContent, '从 Photoshop 的当前文档和选区加载参考图。快照会和本次任务绑定，切换文档不会改写已开始的任务。');
  assert.deepEqual([panel.querySelector('[data-reference-map]').textContent, panel.querySelector('[data-reference-map]').hidden], ['图片节点', true], 'the mapping is for workflow presets');
  assert.match(panel.querySelector('[data-generation-ref]').textContent, /^这次会带 3 张参考图（预设自带 3 张） · /);
  assert.deepEqual([...panel.querySelectorAll('.ai-plan')].map((n) => n.firstChild.textContent), ['当前来源：', '模式：']);
  assert.equal(panel.querySelectorAll('[data-ref-view]').length, 3);
  panel.querySelectorAll('[data-ref-remove]')[2].click();
  await until('removed from the zone', () => p.window.PRESETS.presetById('p-refs').refImages.length === 2 && p.thumbs().length === 2);

  // Without a preset there is nowhere to save: the module's own refusal is reported.
  await p.R.select(null);
  await p.add(['丁']);
  await until('the unsaved image', () => p.thumbs().length === 1);
  assert.equal(save.disabled, true, 'no preset selected');
  assert.equal(await p.run('referenceSaveToPreset()'), false);
  await until('the refusal', () => p.errorsText().includes('请先选择或保存一个预设'));
});

test('files: several at once; other types are refused by name while the images go in; a preset switched while the picker was open refuses them', async () => {
  const p = await refsPage();
  const input = p.box.querySelector('input[type=file][data-ref-file]');
  assert.deepEqual([input.multiple, input.accept], [true, 'image/png,image/jpeg,image/webp']);
  const pick = (files) => {
    p.box.querySelector('[data-ref-add-files]').click();
    Object.defineProperty(input, 'files', { value: files, configurable: true });
    input.dispatchEvent(new p.window.Event('change', { bubbles: true }));
  };
  pick([
    new File([tinyPng(4, 3)], 'a.png', { type: 'image/png' }),
    new File([Buffer.from('GIF89a')], 'moving.gif', { type: 'image/gif' }),
    // A type-less file is taken by its name; the store then reads its bytes.
    new File([tinyPng(5, 3)], 'b.png', { type: '' }),
    new File([Buffer.from('hello')], 'notes.txt', { type: 'text/plain' }),
  ]);
  await until('two images added', () => p.thumbs().length === 2);
  assert.deepEqual(p.thumbs(), ['temporary:a.png', 'temporary:b.png'], 'the file names go along');
  assert.equal(p.run('__rt.status'), '已加入 2 张参考图');
  await until('the refusal', () => p.errorsText().includes('参考图只支持 PNG、JPEG 或 WebP，这 2 个没加：moving.gif、notes.txt'));

  // Bytes that are no image under an image name: the store refuses, nothing half-added.
  pick([new File([tinyPng(2, 2)], 'c.png', { type: 'image/png' }), new File([Buffer.from('not really')], 'd.jpg', { type: 'image/jpeg' })]);
  await until('the store\'s refusal', () => p.errorsText().includes('参考图格式无效或超过 96 MB'));
  assert.equal(p.thumbs().length, 2, 'nothing of that pick was added');

  // The picker takes its guard when it opens: another preset chosen meanwhile refuses the files.
  p.box.querySelector('[data-ref-add-files]').click();
  const other = await p.window.PRESETS.savePreset({ id: 'p-other', title: '另一个', refImages: [{ imageBase64: pngBase64(3, 3), mime: 'image/png', name: '自带' }] });
  await p.R.select(other);
  Object.defineProperty(input, 'files', { value: [new File([tinyPng(6, 3)], 'late.png', { type: 'image/png' })], configurable: true });
  input.dispatchEvent(new p.window.Event('change', { bubbles: true }));
  await until('the stale pick refused', () => p.errorsText().includes('账号、预设或参考图已改变，本次操作已停止'));
  await until('the other preset\'s own image', () => p.thumbs().length === 1);
  assert.deepEqual(p.thumbs(), ['fixed:自带']);
});

test('the reference shortcut: the Photoshop selection unless another program is in front and the shell can snip', async () => {
  const png = pngBase64(2, 2);
  const shell = { front: null, start: null, asked: [] };
  const p = await refsPage({
    handlers: {
      snip_foreground: () => { shell.asked.push('foreground'); if (!shell.front) throw '命令 snip_foreground 不存在'; return shell.front; },
      snip_start: () => { shell.asked.push('start'); if (shell.start instanceof Error) throw shell.start.message; return shell.start; },
    },
  });
  const captured = [];
  p.window.__captured = captured;
  p.run(`linkQueue = async (action, params, meta) => { __captured.push([action, params.antiMode]); meta.after({ imageBase64: ${JSON.stringify(png)}, mime: 'image/png', width: 2, height: 2, docId: 5, docName: 'a.psd', selection: { left: 0, top: 0, width: 2, height: 2 } }); return { success: true }; }`);
  p.run('__rt.antiMode = 2');
  const reported = () => p.errorsText().split('overlay failed').length - 1;
  const rows = [
    // [foreground answer, start answer, captured, a snip started, reported]
    [null, null, true, false, false],
    [{ ok: true, kind: 'photoshop', supported: true }, null, true, false, false],
    [{ ok: true, kind: 'other', supported: false }, null, true, false, false],
    [{ ok: true, kind: 'other', supported: true }, { ok: false, error: 'UNSUPPORTED' }, true, true, false],
    [{ ok: true, kind: 'other', supported: true }, new Error('overlay failed'), true, true, true],
    [{ ok: true, kind: 'other', supported: true }, { ok: true }, false, true, false],
  ];
  for (const [front, start, wantCapture, wantStart, report] of rows) {
    Object.assign(shell, { front, start, asked: [] });
    captured.length = 0;
    const before = reported();
    const r = await p.run('referenceHotkey()');
    const label = JSON.stringify([front, start && (start.message || start)]);
    assert.equal(r, true, label);
    assert.deepEqual(captured.map((c) => [...c]), wantCapture ? [['ps.selection.capture', 0]] : [], label + ': the selection, without anti-truncation');
    assert.equal(shell.asked.includes('start'), wantStart, label);
    if (report) await until('the snip failure reported', () => reported() > before);
    else assert.equal(reported(), before, label + ': nothing reported');
  }
  // The snip started last arrives later and lands under the context it was started with. The
  // five captures filled the references up: one more is refused by the limit and reported.
  assert.equal(await p.run(`referenceSnipDone({ ok: true, imageBase64: ${JSON.stringify(pngBase64(7, 4))}, mime: 'image/png', width: 7, height: 4 })`), false);
  await until('the limit reported', () => p.errorsText().includes('参考图最多 5 张（加原图共 6 张），你已经加了 5 张'));
  p.R.clear();
  p.run(`referenceSnipGuard = K4PresetReferences.context()`);
  const count = p.R.state().temporary.length;
  await p.run(`referenceSnipDone({ ok: true, imageBase64: ${JSON.stringify(pngBase64(7, 4))}, mime: 'image/png', width: 7, height: 4 })`);
  assert.equal(p.R.state().temporary.length, count + 1);
  assert.equal(p.run('__rt.status'), '已加入 1 张截图参考图（7×4）');

  // The shell's shortcut goes the same way.
  Object.assign(shell, { front: { ok: true, kind: 'ours', supported: true }, start: null, asked: [] });
  captured.length = 0;
  p.run('shortcutOnReference()');
  await until('the shortcut captured', () => captured.length === 1);
  assert.deepEqual(shell.asked, ['foreground']);
});
