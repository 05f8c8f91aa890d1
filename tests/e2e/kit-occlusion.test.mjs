// Stack occlusion in real Chromium: at full opacity no card carries an occlusion property; at
// reduced opacity a lower card is clipped to the band under the card above it, with the upper
// card's rounded corners cut out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileFixture } from './lib/fixture.mjs';
import { patience } from './lib/patience.mjs';

let kit;
const k4 = fileFixture({}, async () => { kit = await k4.kitBrowser(); });

const STYLE = `<style>#stack { position: relative; width: 300px; height: 400px; margin: 40px; }
.block-card { position: absolute; left: 0; width: 300px; height: 400px; border-radius: 16px; background: #333; }</style>`;
const BODY = '<div id="stack">' + [0, 1, 2].map((i) => `<div class="block-card" style="top:${34 * i}px; z-index:${10 - i}"></div>`).join('') + '</div>';

test('occlusion clips lower cards only while the reveal is on', async () => {
  const page = await kit.open({ head: STYLE, body: BODY, scripts: ['layout/stack-occlusion.js'] });
  const read = () => page.evaluate(() => [...document.querySelectorAll('.block-card')].map((c) => c.style.getPropertyValue('--stack-occlusion-clip')));
  await page.evaluate(() => new Promise((r) => { K4StackOcclusion.sync(); requestAnimationFrame(() => requestAnimationFrame(r)); }));
  assert.deepEqual(await read(), ['', '', ''], 'at 100 % nothing is clipped');
  await page.evaluate(() => { document.documentElement.setAttribute('data-stack-opacity-reveal', '1'); });
  // The switch is seen by an observer and painted on the next frame: read the clips once the
  // lower cards have theirs, or at the file's limit whatever they are.
  await page.waitForFunction(() => [...document.querySelectorAll('.block-card')].slice(1).every((c) => c.style.getPropertyValue('--stack-occlusion-clip') !== ''), null, { timeout: patience() }).catch(() => {});
  const clips = await read();
  assert.equal(clips[0], '', 'the top card stays whole');
  // Card 1 starts 34 px lower: 34 px of it show below card 0, past card 0's 16 px corners.
  assert.equal(clips[1], 'path("M0 350 A16 16 0 0 0 16 366 L284 366 A16 16 0 0 0 300 350 L300 384 A16 16 0 0 1 284 400 L16 400 A16 16 0 0 1 0 384 Z")');
  assert.match(clips[2], /^path\("M0 350 A16 16 0 0 0 16 366 /, 'the lowest card is clipped below the lowest card above it');
  await page.evaluate(() => { document.documentElement.removeAttribute('data-stack-opacity-reveal'); });
  await page.waitForFunction(() => [...document.querySelectorAll('.block-card')].every((c) => c.style.getPropertyValue('--stack-occlusion-clip') === ''), null, { timeout: patience() }).catch(() => {});
  assert.deepEqual(await read(), ['', '', '']);
  await page.close();
});
