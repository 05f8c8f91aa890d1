// The background manager in real Chromium: image compression to the slot size, the glow hue,
// the solid and neutral fallbacks, the engines card's legacy slot, the scale setting, and an
// account switch while an image is being compressed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileFixture } from './lib/fixture.mjs';

let kit;
const k4 = fileFixture({}, async () => { kit = await k4.kitBrowser(); });

const BODY = `<div id="card" data-bgkey="card.generation" data-bglabel="生成"></div>
<div id="zoneAll" class="zone" data-bgkey="zone.engines.all"><div class="z-body"></div></div>
<div id="zone" data-bgkey="zone.generation.prompt"></div>`;

async function bgPage() {
  const page = await kit.open({
    body: BODY,
    before: `window.__LUMIVANDER_CONTEXT__ = { accountId: 'bg-acc', deviceId: 'd', profileId: 'bgp' + Math.random().toString(36).slice(2) };`,
    scripts: ['kit/storage-namespace.js', 'layout/bg-manager.js', `
      window.makeImage = (w, h, fill) => new Promise((resolve) => {
        const c = document.createElement('canvas'); c.width = w; c.height = h;
        const g = c.getContext('2d'); g.fillStyle = fill; g.fillRect(0, 0, w, h);
        c.toBlob((b) => resolve(new File([b], 'x.png', { type: 'image/png' })), 'image/png');
      });
      window.sizeOf = (blob) => new Promise((resolve) => { const i = new Image(); i.onload = () => resolve([i.naturalWidth, i.naturalHeight]); i.src = URL.createObjectURL(blob); });
      window.glowOf = (id) => getComputedStyle(document.getElementById(id)).getPropertyValue('--glow-hsl').trim();
      window.imageOf = (id) => document.getElementById(id).style.getPropertyValue('--card-bg-image');
    `],
  });
  await page.evaluate(() => BG.applyAll());
  return page;
}

test('a landscape photo stored into a zone slot at scale 4 is 800×352, and its hue becomes the glow', async () => {
  const page = await bgPage();
  const r = await page.evaluate(async () => {
    const file = await makeImage(1600, 900, '#d03030');
    const res = await BG.setBgFromFile('zone.generation.prompt', file);
    // The glow colour is worked out from the stored image after the store: read it once it is
    // there, or after 10 s whatever it is.
    const end = Date.now() + 10000;
    while (!BG.getThemeColor('zone.generation.prompt') && Date.now() < end) await new Promise((ok) => setTimeout(ok, 20));
    const blob = await (await fetch(BG.getBg('zone.generation.prompt'))).blob();
    return { res, size: await sizeOf(blob), type: blob.type, glow: glowOf('zone'), image: imageOf('zone'), colour: BG.getThemeColor('zone.generation.prompt'), css: BG.themeCss('zone.generation.prompt', 0.5) };
  });
  assert.equal(r.res.ok, true);
  assert.deepEqual(r.size, [800, 352]);
  assert.equal(r.type, 'image/jpeg');
  assert.match(r.image, /^url\("blob:/);
  assert.deepEqual(r.colour, { h: 0, s: 78, l: 66 });
  assert.equal(r.glow, '0 78% 66%');
  assert.equal(r.css, 'hsla(0, 78%, 66%, 0.5)');
  await page.close();
});

test('a greyscale image has no theme colour; clearing brings back the solid colour, else the neutral one', async () => {
  const page = await bgPage();
  const r = await page.evaluate(async () => {
    await BG.setBgFromFile('card.generation', await makeImage(300, 400, '#808080'));
    await new Promise((ok) => setTimeout(ok, 200));
    const grey = { colour: BG.getThemeColor('card.generation'), glow: glowOf('card') };
    await BG.setSolid('#223344', '210 78% 66%');
    const withSolid = glowOf('card');
    await BG.setBg('card.generation', null);
    const cleared = { image: imageOf('card'), glow: glowOf('card') };
    await BG.setSolid(null);
    return { grey, withSolid, cleared, neutral: imageOf('card'), neutralGlow: glowOf('card') };
  });
  assert.equal(r.grey.colour, null);
  assert.equal(r.grey.glow, '220 20% 60%');
  assert.equal(r.withSolid, '210 78% 66%', 'a colourless image takes the solid glow');
  assert.equal(r.cleared.image, 'linear-gradient(#223344, #223344)');
  assert.equal(r.cleared.glow, '210 78% 66%');
  assert.equal(r.neutral, 'linear-gradient(#0e121a, #0e121a)');
  assert.equal(r.neutralGlow, '220 20% 60%');
  await page.close();
});

test('an image under the engines card legacy slot shows on the tile keyed zone.engines.all, on its content layer', async () => {
  const page = await bgPage();
  const r = await page.evaluate(async () => {
    await BG.setBgFromFile('zone.engines.engine', await makeImage(400, 200, '#30a040'));
    const body = document.querySelector('#zoneAll .z-body');
    return { body: body.style.getPropertyValue('--card-bg-image'), outer: document.getElementById('zoneAll').style.getPropertyValue('--card-bg-image'), own: BG.getBg('zone.engines.all') };
  });
  assert.match(r.body, /^url\("blob:/);
  assert.equal(r.outer, '');
  assert.equal(r.own, '');
  await page.close();
});

test('scale: 3 is ignored, 2 halves the stored size; error slots use their level sizes and defaults', async () => {
  const page = await bgPage();
  const r = await page.evaluate(() => ({
    three: BG.setScale(3), two: BG.setScale(2), zone: BG.targetFor('zone.x.y'), l1: BG.targetFor('error.L1'), odd: BG.targetFor('error.L9'),
    unknown: BG.targetFor('mystery'), key: BG.errorKey('l4'), def: BG.errorDefault('nope'),
  }));
  assert.equal(r.three, 4);
  assert.equal(r.two, 2);
  assert.deepEqual(r.zone, { w: 400, h: 176 });
  assert.deepEqual(r.l1, { w: 600, h: 100 });
  assert.deepEqual(r.odd, { w: 600, h: 200 });
  assert.deepEqual(r.unknown, { w: 600, h: 800 });
  assert.equal(r.key, 'error.L4');
  assert.equal(r.def, 'linear-gradient(135deg, rgba(52,93,82,.96), rgba(22,34,39,.98))');
  await page.close();
});

test('switching account while an image compresses returns stale and writes nothing', async () => {
  const page = await bgPage();
  const r = await page.evaluate(async () => {
    const file = await makeImage(2000, 2000, '#3050d0');
    const running = BG.setBgFromFile('card.generation', file);
    LUMIVANDER_STORAGE.setContext({ accountId: 'someone-else', deviceId: 'd', profileId: 'other' + Math.random().toString(36).slice(2) });
    const res = await running;
    await BG.rebindStorage();
    return { res, shown: BG.getBg('card.generation'), usage: BG.usage() };
  });
  assert.equal(r.res.ok, false);
  assert.equal(r.res.stale, true);
  assert.equal(r.res.err, '账号已切换，已忽略旧主题写入');
  assert.equal(r.shown, '');
  assert.equal(r.usage.count, 0);
  await page.close();
});

test('a broken file is refused with the decode message and nothing is stored', async () => {
  const page = await bgPage();
  const r = await page.evaluate(async () => BG.setBgFromFile('card.generation', new File(['not an image'], 'x.png', { type: 'image/png' })));
  assert.deepEqual(r, { ok: false, bytes: 0, err: '图片解码失败(格式不支持?)' });
  await page.close();
});
