// The Chromium and program tests get their page host, browser and page clock from the one
// fixture (tests/e2e/lib/fixture.mjs): a file that starts them itself copies set-up that then
// drifts from the others, and one that drives Playwright's clock directly loses the errors its
// page timers throw (the clock catches them and only logs them).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const E2E = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'e2e');

// The modules that define the starters the fixture calls.
const STARTERS = new Set(['lib/fixture.mjs', 'lib/page-host.mjs', 'lib/link-bridge.mjs', 'lib/kit-static.mjs']);

// Files whose set-up has not moved into the fixture yet, each with what it still does itself.
// The list only shrinks: a file that no longer needs its entry fails the second case below.
const NOT_YET = new Map(Object.entries({
  'account-session.test.mjs': ['starts a page host itself','launches a browser itself'],
  'agent-governance.test.mjs': ['starts a page host itself','launches a browser itself'],
  'agent-look.test.mjs': ['launches a browser itself'],
  'agent-workspace.test.mjs': ['starts a page host itself','launches a browser itself'],
  'ai-image-service.test.mjs': ['starts a page host itself','launches a browser itself'],
  'app-update.test.mjs': ['starts a page host itself','launches a browser itself'],
  'assistant-canvas.test.mjs': ['starts a page host itself','launches a browser itself'],
  'assistant-own-model.test.mjs': ['starts a page host itself','launches a browser itself'],
  'assistant-plans.test.mjs': ['starts a page host itself','launches a browser itself'],
  'assistant-platform.test.mjs': ['starts a page host itself','launches a browser itself'],
  'assistant-tools.test.mjs': ['starts a page host itself','launches a browser itself'],
  'assistant-views.test.mjs': ['starts a page host itself','launches a browser itself'],
  'batch-panel.test.mjs': ['starts a page host itself','launches a browser itself'],
  'bridge-update.test.mjs': ['starts a page host itself','launches a browser itself'],
  'browser-lock.test.mjs': ['starts a page host itself','launches a browser itself'],
  'cache-settings.test.mjs': ['starts a page host itself','launches a browser itself'],
  'camera-light.test.mjs': ['starts a page host itself','launches a browser itself'],
  'canvas-workbench.test.mjs': ['starts a page host itself','launches a browser itself'],
  'capture-glass.test.mjs': ['starts a page host itself','launches a browser itself'],
  'color-grade.test.mjs': ['starts a page host itself','launches a browser itself'],
  'color-match.test.mjs': ['starts a page host itself','launches a browser itself'],
  'color-tools.test.mjs': ['starts a page host itself','launches a browser itself'],
  'creative-run.test.mjs': ['starts a page host itself','launches a browser itself'],
  'dlss-semantic.test.mjs': ['starts a page host itself','launches a browser itself'],
  'engines-card.test.mjs': ['starts a page host itself','launches a browser itself'],
  'engines-tools.test.mjs': ['starts a page host itself','launches a browser itself'],
  'eyegaze.test.mjs': ['starts a page host itself','launches a browser itself'],
  'generation-images.test.mjs': ['launches a browser itself'],
  'generation-return.test.mjs': ['starts a page host itself','launches a browser itself'],
  'generation-run.test.mjs': ['starts a page host itself','launches a browser itself'],
  'glow-run.test.mjs': ['starts a page host itself','launches a browser itself'],
  'grs-run.test.mjs': ['starts a page host itself','launches a browser itself'],
  'integration-page.test.mjs': ['starts a page host itself','launches a browser itself'],
  'jank-recorder.test.mjs': ['starts a page host itself','launches a browser itself'],
  'key-sync.test.mjs': ['starts a page host itself','launches a browser itself'],
  'kill-program-files.test.mjs': ['starts a page host itself'],
  'kill-restart.test.mjs': ['starts a page host itself'],
  'kit-bg.test.mjs': ['launches a browser itself'],
  'kit-layout.test.mjs': ['launches a browser itself'],
  'kit-main-page.test.mjs': ['starts a page host itself','launches a browser itself'],
  'kit-occlusion.test.mjs': ['launches a browser itself'],
  'l4-closed.test.mjs': ['starts a page host itself'],
  'main-page-seed.test.mjs': ['starts a page host itself','launches a browser itself'],
  'mask-paint.test.mjs': ['launches a browser itself'],
  'onboarding-guide.test.mjs': ['starts a page host itself','launches a browser itself'],
  'page_host.test.mjs': ['starts a page host itself','launches a browser itself'],
  'poster-panel.test.mjs': ['starts a page host itself','launches a browser itself'],
  'preset-run.test.mjs': ['starts a page host itself','launches a browser itself'],
  'preset-store.test.mjs': ['starts a page host itself','launches a browser itself'],
  'project-schedule.test.mjs': ['starts a page host itself','launches a browser itself'],
  'provider-check.test.mjs': ['starts a page host itself','launches a browser itself'],
  'provider-race.test.mjs': ['starts a page host itself','launches a browser itself'],
  'qwen-run.test.mjs': ['starts a page host itself','launches a browser itself'],
  'records-card.test.mjs': ['starts a page host itself','launches a browser itself'],
  'region-workbench.test.mjs': ['starts a page host itself','launches a browser itself'],
  'segment-panel.test.mjs': ['starts a page host itself','launches a browser itself'],
  'settings-card.test.mjs': ['starts a page host itself','launches a browser itself'],
  'setup-window.test.mjs': ['starts a page host itself','launches a browser itself'],
  'shortcuts.test.mjs': ['starts a page host itself','launches a browser itself'],
  'sidescreen.test.mjs': ['starts a page host itself','launches a browser itself'],
  'snip-window.test.mjs': ['starts a page host itself','launches a browser itself'],
  'task-preview.test.mjs': ['starts a page host itself','launches a browser itself'],
  'task-stack.test.mjs': ['starts a page host itself','launches a browser itself'],
  'teach-files.test.mjs': ['starts a page host itself'],
  'teach-intake.test.mjs': ['starts a page host itself'],
  'trace-review.test.mjs': ['starts a page host itself','launches a browser itself'],
  'tutorial-engine.test.mjs': ['launches a browser itself'],
  'tutorial-walkthrough.test.mjs': ['starts a page host itself','launches a browser itself'],
  'uxp-plugin.test.mjs': ['starts a page host itself'],
  'viewer-window.test.mjs': ['starts a page host itself','launches a browser itself'],
  'workflows-relay.test.mjs': ['starts a page host itself'],
}));

const RULES = [
  { what: 'drives Playwright\'s clock directly', re: /\.clock\s*\.\s*[A-Za-z_$]|\b(?:installPageClock|skipPageTimers)\b/ },
  { what: 'starts a page host itself', re: /\bstart(?:Link)?PageHost\s*\(/ },
  { what: 'launches a browser itself', re: /\blaunch(?:Chromium|KitBrowser)\s*\(|\bchromium\s*\.\s*launch/ },
];

// Source without its whole-line comments, which may well name what they explain.
const code = (file) => readFileSync(path.join(E2E, file), 'utf8').split('\n').filter((l) => !/^\s*\/\//.test(l)).join('\n');
const files = () => [
  ...readdirSync(E2E).filter((f) => f.endsWith('.mjs')),
  ...readdirSync(path.join(E2E, 'lib')).filter((f) => f.endsWith('.mjs')).map((f) => `lib/${f}`),
].filter((f) => !STARTERS.has(f));
const broken = (file) => RULES.filter((r) => r.re.test(code(file))).map((r) => r.what);

test('no Chromium or program test starts its page host or browser, or drives the page clock, outside the fixture', () => {
  const found = files().filter((f) => !NOT_YET.has(f)).map((f) => [f, broken(f)]).filter(([, w]) => w.length);
  assert.deepEqual(found, [], 'these files set themselves up instead of asking tests/e2e/lib/fixture.mjs');
});

test('the list of files not moved to the fixture yet names only files that exist and still need it', () => {
  for (const [file, what] of NOT_YET) {
    assert.ok(existsSync(path.join(E2E, file)), `${file} is listed but gone`);
    const now = broken(file);
    assert.ok(now.length, `${file} uses the fixture now: take it off the list`);
    for (const w of now) assert.ok(what.includes(w), `${file} now also ${w}`);
  }
});

test('the rules see what they are for', () => {
  const cases = [
    ['await page.clock.runFor(400);', 0], ['await mjContext.clock.pauseAt(t0);', 0], ['await installPageClock(page);', 0],
    ['const host = await startPageHost({ env });', 1], ['[host] = await Promise.all([startLinkPageHost()]);', 1],
    ['browser = await launchChromium();', 2], ['kit = await launchKitBrowser();', 2], ['await chromium.launch({});', 2],
  ];
  for (const [line, rule] of cases) assert.ok(RULES[rule].re.test(line), line);
  for (const line of ['await clock.runFor(400);', 'await page.k4Clock.fastForward(10);', 'const k4 = fileFixture({ host: true });', 'await k4.startHost({ link: true });', 'await k4.launchBrowser();']) {
    assert.ok(RULES.every((r) => !r.re.test(line)), line);
  }
});
