// Every screen of the product as a user sees it: the main page's card faces with their level-2
// and level-3 pages, the settings sections, the tool panels, the workspaces, the modals and the
// child windows, in the real page served by k4-page-host at the main window's size, with the
// Photoshop plug-in double connected, once without it and once at the smallest interface size.
// One PNG per screen and an index page go to build/test-output/gallery/ (`make gallery` makes
// the same); the layout checks of lib/gallery-checks.mjs run over each screen and every finding
// fails the run with the screen's name and the element.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from './lib/page-host.mjs';
import { galleryRun, PROBE_SCREEN, PROBE_EXPECTED } from './lib/gallery.mjs';
import { fixture } from './lib/fixture.mjs';

export const GALLERY_CONFIGS = [
  { name: '连着PS', double: true, children: true, probe: true },
  { name: '没连PS', double: false, subset: 'cards' },
  { name: '最小界面', double: true, scale: 0.7, subset: 'cards' },
];

test('every screen is drawn whole: nothing cut, squeezed, unstyled, see-through, unreachable or in English', async (t) => {
  const outDir = path.join(buildDir, 'test-output', 'gallery');
  // The Photoshop settings screen lists every Photoshop running on the machine: another run's
  // stand-in would be drawn there, its folder's Latin name and all.
  const k4 = await fixture(t);
  await k4.photoshopLock();
  const { screens } = await galleryRun({ outDir, configs: GALLERY_CONFIGS });
  const probe = screens.find((s) => s.name === PROBE_SCREEN);
  assert.ok(probe, '自检界面没有画出来');
  // The checks see each fault they are for: a check that went blind would pass every screen.
  const missed = PROBE_EXPECTED.filter(([check, cls]) => !probe.findings.some((f) => f.check === check && f.element.includes(cls)));
  assert.deepEqual(missed, [], '这些检查没认出故意做坏的元素：\n' + missed.map(([c, e]) => c + ' ' + e).join('\n') + '\n它找到的：\n' + probe.findings.map((f) => f.check + ' ' + f.element).join('\n'));
  // Every configuration draws the same card screens (each card's face and its pages).
  const cardScreens = (config) => screens.filter((s) => s.config === config && s.part === 'cards').map((s) => s.name);
  for (const c of GALLERY_CONFIGS.slice(1)) assert.deepEqual(cardScreens(c.name), cardScreens(GALLERY_CONFIGS[0].name), c.name + ' 画出的卡片界面和 ' + GALLERY_CONFIGS[0].name + ' 不一样');
  // A configuration at a smaller scale is drawn at it, every screen of it: its pictures have
  // the screen's pixels.
  for (const c of GALLERY_CONFIGS.filter((x) => x.scale && x.scale !== 1)) {
    const want = [Math.round(1360 * c.scale), Math.round(1100 * c.scale)];
    const off = screens.filter((s) => s.config === c.name && s.file).map((s) => {
      const head = readFileSync(path.join(outDir, s.file)).subarray(16, 24);
      return [s.file, head.readUInt32BE(0), head.readUInt32BE(4)];
    }).filter(([, w, h]) => w !== want[0] || h !== want[1]);
    assert.deepEqual(off, [], c.name + ' 的图不是按它的大小画的');
  }
  const shown = screens.filter((s) => s !== probe && s.file);
  assert.ok(shown.length > 100, `只画出了 ${shown.length} 个界面`);
  const bad = screens.filter((s) => s !== probe && s.findings.length);
  assert.equal(bad.length, 0, `${bad.length} 个界面有问题（图在 ${outDir}/index.html）：\n` + bad.map((s) => `${s.config} · ${s.name}:\n` + s.findings.map((f) => `    ${f.check} ${f.element} ${f.detail}`).join('\n')).join('\n'));
});
