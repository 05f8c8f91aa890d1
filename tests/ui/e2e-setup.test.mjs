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
const STARTERS = new Set(['lib/fixture.mjs', 'lib/page-host.mjs', 'lib/link-bridge.mjs', 'lib/kit-static.mjs', 'lib/uxp-plugin.mjs', 'lib/online-doubles.mjs', 'lib/image-double.mjs', 'lib/steer-program.mjs']);

// Files whose set-up has not moved into the fixture yet, each with what it still does itself.
// The list only shrinks: a file that no longer needs its entry fails the second case below.
const NOT_YET = new Map(Object.entries({
}));

const RULES = [
  { what: 'drives Playwright\'s clock directly', re: /\.clock\s*\.\s*[A-Za-z_$]|\b(?:installPageClock|skipPageTimers)\b/ },
  { what: 'starts a page host itself', re: /\bstart(?:Link)?PageHost\s*\(/ },
  { what: 'launches a browser itself', re: /\blaunch(?:Chromium|KitBrowser)\s*\(|\bchromium\s*\.\s*launch/ },
  // A double the test stops itself and then its fixture again must bear a second stop; one left
  // out of the fixture is left running when the test fails before its own stop.
  // A program the test ends itself is left running when the test fails or times out before
  // its own end (node runs a timed-out test's `after`, never its `finally`), on the bridge's
  // fixed port the next test needs.
  { what: 'starts the real program or its steering itself', re: /(?<![.\w])start(?:Program|Steered|Steering)\s*\(|\bspawn\s*\(\s*programExe\b|['"]lumivander-k4['"]/ },
  { what: 'starts the plug-in or a double itself', re: /\bstart(?:PluginDouble|UxpPlugin|OnlineService|ImageDouble|ComfyServer|ComfyDouble|RunningHub|ChatModel|IntakeStorage|HttpPeer|DlssWorker|RelayLines|ModelDownloads|EngineDouble|MatchEngineDouble)\s*\(/ },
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
    ['plugin = startUxpPlugin({ docs });', 4], ['const svc = await startImageDouble();', 4], ['await startChatModel([\'--key\', K]);', 4],
    ['app = await startSteered(home, steer);', 3], ['const steer = startSteering();', 3], ['const next = startProgram(home.env);', 3],
    ['spawn(programExe, [], { env });', 3], ["const exe = path.join(buildDir, 'lumivander-k4');", 3],
  ];
  for (const [line, rule] of cases) assert.ok(RULES[rule].re.test(line), line);
  for (const line of ['await clock.runFor(400);', 'await page.k4Clock.fastForward(10);', 'const k4 = fileFixture({ host: true });', 'await k4.startHost({ link: true });', 'await k4.launchBrowser();', 'svc = await k4.double(startImageDouble);', 'await k4.double(startChatModel, [\'--key\', K]);', 'plugin = k4.uxpPlugin({ docs });', 'const app = k4.startProgram({ home });', 'const s = k4.steering();', 'app = await k4.startSteered({ steps });']) {
    assert.ok(RULES.every((r) => !r.re.test(line)), line);
  }
});
