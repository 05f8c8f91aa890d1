// The canvas look drawn on Chromium's canvas: one JPEG with rulers, the grid step the model reads,
// and a real decode of the captured picture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileFixture } from './lib/fixture.mjs';

let kit;
const k4 = fileFixture({}, async () => { kit = await k4.kitBrowser(); });

test('a 4,000 × 3,000 document captured at 1,536 px', async () => {
  const page = await kit.open({ scripts: ['agent/agent-look.js'] });
  const r = await page.evaluate(async () => {
    const c = new OffscreenCanvas(1536, 1152); const g = c.getContext('2d');
    g.fillStyle = '#3a6'; g.fillRect(0, 0, 1536, 1152);
    const b = new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg' })).arrayBuffer());
    let s = ''; for (const x of b) s += String.fromCharCode(x);
    const sent = [];
    const svc = K4AgentLook.configure({
      capture: async (p) => { sent.push(p); return { docId: 101, docName: '101.psd', docWidth: 4000, docHeight: 3000, width: 1536, height: 1152, mime: 'image/jpeg', imageBase64: btoa(s) }; },
    });
    const out = await svc.look({ marks: [{ left: 1000, top: 1000, right: 2000, bottom: 2000 }, { left: 100, top: 100, right: 400, bottom: 300, shape: 'ellipse', label: '很长的标签名字啊' }] });
    const img = await createImageBitmap(new Blob([Uint8Array.from(atob(out.__modelImage.base64), (ch) => ch.charCodeAt(0))], { type: 'image/jpeg' }));
    const probe = new OffscreenCanvas(img.width, img.height); const pg = probe.getContext('2d'); pg.drawImage(img, 0, 0);
    const px = (x, y) => Array.from(pg.getImageData(x, y, 1, 1).data.slice(0, 3));
    return { size: [img.width, img.height], mime: out.__modelImage.mime, step: out.gridStep, how: out.howToRead, marks: out.marks.map((m) => m.label), bg: px(5, 5), inside: px(64 + 30, 30 + 30), sent, latest: svc.latest().docId };
  });
  assert.deepEqual(r.size, [1536 + 128, 1152 + 60]);
  assert.equal(r.mime, 'image/jpeg');
  assert.equal(r.step, 250);
  assert.match(r.how, /每格 250 像素，刻度尺上的短线每 50 像素一条。/);
  assert.match(r.how, /原图 4000×3000/);
  assert.deepEqual(r.marks, ['A', '很长的标签名']);
  assert.ok(r.bg.every((v, i) => Math.abs(v - [0x1b, 0x1d, 0x22][i]) < 12), String(r.bg));
  assert.ok(r.inside[1] > r.inside[0] + 40, String(r.inside));
  assert.equal(r.sent[0].maxEdge, 1536);
  assert.equal(r.latest, 101);
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});

test('overview sheet of 30 documents: 24 tiles in 5 × 5, 6 skipped, failures kept per item', async () => {
  const page = await kit.open({ scripts: ['agent/agent-sheet.js'] });
  const r = await page.evaluate(async () => {
    const c = new OffscreenCanvas(64, 48); c.getContext('2d').fillRect(0, 0, 64, 48);
    const b = new Uint8Array(await (await c.convertToBlob({ type: 'image/png' })).arrayBuffer());
    let s = ''; for (const x of b) s += String.fromCharCode(x);
    const asked = [];
    const out = await K4AgentSheet.sheet({}, {
      listOpen: async () => ({ documents: Array.from({ length: 30 }, (_, i) => ({ id: 100 + i, name: 'doc' + i + '.psd', width: 4000, height: 3000 })) }),
      thumb: async (id) => { asked.push(id); if (id === 101) throw new Error('读缩略图超时'); return id === 102 ? { base64: 'bm90IGFuIGltYWdl', mime: 'image/png' } : { base64: btoa(s), mime: 'image/png' }; },
    });
    const img = await createImageBitmap(new Blob([Uint8Array.from(atob(out.__modelImage.base64), (ch) => ch.charCodeAt(0))], { type: 'image/jpeg' }));
    const none = await K4AgentSheet.sheet({ docIds: [5] }, { listOpen: async () => ({ documents: [{ id: 1 }] }) });
    return { size: [img.width, img.height], skipped: out.skipped, note: out.note, docs: out.docs.slice(0, 3), count: out.docs.length, asked: asked.length, none };
  });
  assert.deepEqual(r.size, [5 * 360 + 6 * 8, 5 * 394 + 6 * 8]);
  assert.equal(r.count, 24);
  assert.equal(r.asked, 24);
  assert.equal(r.skipped, 6);
  assert.equal(r.note, '打开的图超过 24 张，后面 6 张没放进来（用 docIds 指定要看哪几张）');
  assert.deepEqual(r.docs.map((d) => [d.index, d.docId, d.error]), [[1, 100, undefined], [2, 101, '读缩略图超时'], [3, 102, '这张读不出来']]);
  assert.deepEqual(r.none, { ok: false, code: 'NO_DOCUMENT', message: 'Photoshop 里没有打开的文档' });
});
