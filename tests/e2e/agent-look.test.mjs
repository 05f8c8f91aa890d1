// The canvas look drawn on Chromium's canvas: one JPEG with rulers, the grid step the model reads,
// and a real decode of the captured picture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchKitBrowser } from './lib/kit-static.mjs';

let kit;
before(async () => { kit = await launchKitBrowser(); });
after(async () => { await kit.close(); });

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
