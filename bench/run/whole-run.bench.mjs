// The whole run as a user waits for it: a press of 「开始生成」 on the real main page (Chromium on
// k4-page-host with its link bridge) to the plug-in's acknowledgement of the placed layer. The
// plug-in double holds 2048 × 2048 documents with a 1536 × 1536 selection; the image double
// answers at once with its shifted, colour-offset copy; one image, 2K, colour match and alignment
// on, 自动传回 on. Median of the single run, then 8 runs in flight on 8 documents; the stages of a
// single run from the page's own log and the doubles' records; and, in the same run, the parts no
// program could avoid: the capture's and the result's bytes over a raw loopback socket, one libpng
// decode and encode and one native color_match at 2048² (bench/run/run_floor.cpp), and the web view's
// floor (a string of the capture's length evaluated into the same page and read by a listener).
// The doubles' own work (the plug-in double drawing the capture, the image double's copy) is
// measured too and shown apart: it stands for Photoshop and the service, not for this program.
// The page's own requests go to the host unintercepted (its first answer set the token's cookie):
// a browser route sends every request of the page through this process and back, a cost no
// user's program has.
//   make bench && scripts/with-test-env node bench/run/whole-run.bench.mjs [--quick] [--log]
// --rounds N: N single runs in place of 5; --log adds the page's log lines of the runs in
// flight; --calls the page's large channel requests (size, time inside the fetch call);
// --trace FILE keeps a Chromium trace with the page's script samples of the runs in flight (and
// FILE-single.json of the last single run), for DevTools' performance panel.
// (the bridge port is fixed: with-test-env gives the run a network of its own)
import net from 'node:net';
import path from 'node:path';
import os from 'node:os';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { buildDir, launchChromium, pageApiScript, repoRoot } from '../../tests/e2e/lib/page-host.mjs';
import { startLinkPageHost, startPluginDouble, until } from '../../tests/e2e/lib/link-bridge.mjs';
import { startImageDouble } from '../../tests/e2e/lib/image-double.mjs';

const QUICK = process.argv.includes('--quick');
const flag = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : '');
const ROUNDS = Number(flag('--rounds')) || (QUICK ? 1 : 5);
const PARALLEL = QUICK ? 2 : 8;
const TRACE = flag('--trace');
const CALLS = process.argv.includes('--calls');
const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'disabled-by-default-v8.cpu_profiler', 'blink', 'loading', 'toplevel'];
const DOC = 2048, SEL = { left: 256, top: 256, right: 1792, bottom: 1792 };
const DOCS = Array.from({ length: PARALLEL }, (_, i) => ({ id: 201 + i, name: `run-${i}.psd`, width: DOC, height: DOC, pattern: i * 7, selection: { ...SEL } }));
const DEVICE = 'dev-whole-run';
const KEY = 'sk-whole-run-1';
const floorExe = path.join(buildDir, 'bench', 'run', 'run_floor');
for (const f of [path.join(buildDir, 'k4-page-host'), floorExe]) if (!existsSync(f)) { console.error(`missing ${f}: make bench first`); process.exit(2); }

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const ms = (v) => `${v.toFixed(0).padStart(7)} ms`;

let host, browser, svc, plugin, context, page;
const placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-whole-run-'));

async function setUp() {
  [host, browser, svc] = await Promise.all([startLinkPageHost(), launchChromium(), startImageDouble()]);
  context = await browser.newContext();
  // The page's fetches of large bodies: how long each held the page inside the call.
  if (CALLS) await context.addInitScript({ content: `(() => {
    const fetch = window.fetch;
    window.__benchCalls = [];
    window.fetch = function (url, init) {
      const t0 = performance.now();
      const b = init && init.body;
      const size = b == null ? 0 : typeof b === 'string' ? b.length : b.byteLength || b.size || 0;
      const answer = fetch.apply(this, arguments);
      if (size >= 100000) window.__benchCalls.push({ url: String(url).replace(/[?].*/, '').replace(/.*[/]/, ''), size, ms: performance.now() - t0 });
      return answer;
    };
  })();` });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  const record = { connectionsVersion: 1, provider: 'other', otherConnection: 'custom', otherUrl: svc.base, otherProtocol: 'gemini', otherAuthMode: 'bearer',
    autoAlign: true, colorMatchMode: 'global', autoReturn: true, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({
    content: `if (!sessionStorage.getItem('k4-seeded')) { sessionStorage.setItem('k4-seeded', '1');
      localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(DEVICE)});
      localStorage.setItem(${JSON.stringify('lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1')}, ${JSON.stringify(JSON.stringify(record))}); }`,
  });
  page = await context.newPage();
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime, null, { timeout: 30000 });
  await page.evaluate(async (key) => { settingsRuntime.otherKey = key; await settingsSave(); }, KEY);
  await page.reload();
  await page.waitForFunction((key) => typeof aiRuntime !== 'undefined' && aiRuntime.apiKey === key, KEY, { timeout: 30000 });
  plugin = startPluginDouble({ docs: DOCS, placedDir, maxCommands: 100000, deadline: 3600, wait: 2000 });
  // Every line of the double is stamped as it arrives, on the wall clock the page logs on too.
  const push = plugin.events.push.bind(plugin.events);
  plugin.events.push = (...xs) => push(...xs.map((x) => ({ ...x, seenAt: Date.now() })));
  await until('the plug-in double is paired', () => plugin.events.some((e) => e.ev === 'ready'), 30000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: 30000 });
  await page.evaluate(() => {
    aiRuntime.prompt = '把天空换成晚霞'; aiRuntime.batch = 1; aiRuntime.antiMode = 0; aiRuntime.size = '2K';
    Object.assign(settingsRuntime, { autoReturn: true, autoAlign: true, colorMatchMode: 'global' });
    settingsSyncAiRuntime(); generationOpenZone();
  });
}

const acks = () => plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.layer.placeBatch');
const model = async (line) => {
  const n = plugin.events.filter((e) => e.ev === 'model').length;
  plugin.send(line);
  await until(`the model took "${line}"`, () => plugin.events.filter((e) => e.ev === 'model').length > n, 10000);
};
// Presses closer than the press gate count as one; the presses keep a person's pace.
let lastPress = 0;
async function press(docId) {
  await model('activate ' + docId);
  const gap = 450 - (Date.now() - lastPress);
  if (gap > 0) await new Promise((r) => setTimeout(r, gap));
  const captures = plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.selection.capture').length;
  await page.evaluate(() => generationOpenZone());
  const at = Date.now();
  await page.dispatchEvent('#generationZone [data-generation-run]', 'click');
  lastPress = Date.now();
  // The next document may be activated only once this press's capture is taken.
  await until(`the capture of ${docId} is answered`, () => plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.selection.capture').length > captures, 60000);
  return at;
}
async function failedRun() {
  return page.evaluate(() => taskList.filter((t) => t.kind === 'generation' && t.status === 'failed').map((t) => t.sub + ' ' + (t.error || '')));
}

async function single() {
  const before = acks().length;
  const logsBefore = await page.evaluate(() => aiRuntime.logs.length);
  const svcBefore = (await svc.log()).requests.length;
  const start = await press(DOCS[0].id);
  const ack = await until('the layer is placed and acknowledged', async () => {
    const a = acks();
    if (a.length > before) return a[a.length - 1];
    const f = await failedRun();
    if (f.length) throw new Error('a run failed: ' + f.join('; '));
    return null;
  }, 180000);
  const total = ack.seenAt - start;
  const ev = (pred) => plugin.events.find((e) => e.seenAt >= start && pred(e));
  const capture = ev((e) => e.ev === 'result' && e.action === 'ps.selection.capture');
  const placed = ev((e) => e.ev === 'placed');
  const req = (await svc.log()).requests.slice(svcBefore).find((r) => r.kind === 'gemini');
  const logs = await page.evaluate((n) => aiRuntime.logs.slice(n).map((l) => ({ at: Date.parse(l.at), message: l.message })), logsBefore);
  return { total, start, capture: capture.seenAt, placed: placed.seenAt, placedBytes: statSync(placed.file).size, ack: ack.seenAt, service: req && req.end != null ? req.end - req.at : null, logs };
}

async function inFlight() {
  const before = acks().length;
  const logsBefore = await page.evaluate(() => aiRuntime.logs.length);
  const svcBefore = (await svc.log()).requests.length;
  const t0 = Date.now();
  const presses = [];
  for (const d of DOCS) presses.push(await press(d.id));
  const pressed = Date.now() - t0;
  await until(`all ${DOCS.length} layers are placed and acknowledged`, async () => {
    if (acks().length >= before + DOCS.length) return true;
    const f = await failedRun();
    if (f.length) throw new Error('a run failed: ' + f.join('; '));
    return false;
  }, 600000);
  const svcLog = await svc.log();
  // Where each run's time went, on one clock from the first press: what waits on what shows here.
  const ev = (pred) => plugin.events.filter((e) => e.seenAt >= t0 && pred(e));
  const captures = ev((e) => e.ev === 'result' && e.action === 'ps.selection.capture');
  const placed = ev((e) => e.ev === 'placed');
  const timeline = DOCS.map((d, i) => ({
    doc: d.name, press: presses[i] - t0, capture: captures[i] ? captures[i].seenAt - t0 : null,
    placed: (placed.find((e) => e.docId === d.id) || {}).seenAt - t0,
  }));
  // The image double keeps its own clock: its times count from the first request it took.
  const asked = svcLog.requests.slice(svcBefore).filter((r) => r.kind === 'gemini');
  const service = asked.map((r) => [r.at - asked[0].at, (r.end || r.at) - asked[0].at]);
  const logs = await page.evaluate((n) => aiRuntime.logs.slice(n).map((l) => ({ at: Date.parse(l.at), message: l.message })), logsBefore);
  return { total: acks()[acks().length - 1].seenAt - t0, pressed, maxInFlight: svcLog.maxInFlight, timeline, service,
    logs: logs.map((l) => ({ at: l.at - t0, message: l.message })) };
}

// The same bytes over a plain loopback socket into one buffer.
async function rawLoopback(bytes) {
  const body = Buffer.alloc(bytes, 'A');
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const got = new Promise((resolve) => server.on('connection', (s) => {
    let n = 0;
    s.on('data', (c) => { n += c.length; });
    s.on('end', () => { resolve(n); s.end(); });
  }));
  const t0 = performance.now();
  const c = net.connect(server.address().port, '127.0.0.1');
  c.end(body);
  const n = await got;
  const took = performance.now() - t0;
  c.destroy();
  server.close();
  if (n !== bytes) throw new Error('loopback lost bytes');
  return took;
}

// A string of the given length evaluated into the page and read by a listener there.
async function webViewFloor(chars) {
  await page.evaluate(() => { window.__floorSink = (s) => s.length; });
  const text = 'A'.repeat(chars);
  const t0 = performance.now();
  const n = await page.evaluate(`window.__floorSink(${JSON.stringify(text)})`);
  const took = performance.now() - t0;
  if (n !== chars) throw new Error('the page read a different length');
  return took;
}

// The plug-in double's own drawing of one capture, the Photoshop stand-in's share.
function captureDrawing() {
  const out = execFileSync('python3', ['-c', `
import sys, time, json
sys.path.insert(0, ${JSON.stringify(path.join(repoRoot, 'tests', 'doubles'))})
import uxp_plugin_double as d
spec = {"docId": 1, "docName": "x.psd", "width": ${SEL.right - SEL.left}, "height": ${SEL.bottom - SEL.top}, "pattern": 0,
        "selection": dict(${JSON.stringify(SEL)}, width=${SEL.right - SEL.left}, height=${SEL.bottom - SEL.top}), "docWidth": ${DOC}, "docHeight": ${DOC}}
t = time.monotonic(); r = d.capture_answer(spec, {}); took = (time.monotonic() - t) * 1000
print(json.dumps({"ms": took, "chars": len(json.dumps(r))}))
`], { encoding: 'utf8' });
  return JSON.parse(out);
}

try {
  await setUp();
  const runs = [];
  for (let i = 0; i < ROUNDS; i++) {
    // The last single run is traced too, beside the runs in flight.
    const traced = TRACE && i === ROUNDS - 1;
    if (traced) await browser.startTracing(page, { path: path.resolve(TRACE.replace(/(\.json)?$/, '-single.json')), categories: TRACE_CATEGORIES });
    runs.push(await single());
    if (traced) await browser.stopTracing();
  }
  const totals = runs.map((r) => r.total);
  const mid = runs.find((r) => r.total === median(totals));
  if (TRACE) await browser.startTracing(page, { path: path.resolve(TRACE), categories: TRACE_CATEGORIES });
  if (CALLS) await page.evaluate(() => { window.__benchCalls = []; });
  const many = await inFlight();
  if (TRACE) await browser.stopTracing();
  const calls = CALLS ? await page.evaluate(() => window.__benchCalls) : [];

  const drawn = captureDrawing();
  // The result travels back as the Base64 text of the PNG the plug-in placed.
  const resultChars = Math.ceil(mid.placedBytes / 3) * 4;
  const floor = JSON.parse(execFileSync(floorExe, [String(DOC)], { encoding: 'utf8' }).trim().split('\n').pop());
  const loopCapture = median([await rawLoopback(drawn.chars), await rawLoopback(drawn.chars), await rawLoopback(drawn.chars)]);
  const loopResult = median([await rawLoopback(resultChars), await rawLoopback(resultChars), await rawLoopback(resultChars)]);
  const viewFloor = median([await webViewFloor(drawn.chars), await webViewFloor(drawn.chars), await webViewFloor(drawn.chars)]);
  const unavoidable = loopCapture + loopResult + floor.png_decode_ms + floor.png_encode_ms + floor.color_match_ms + viewFloor;
  const doubles = drawn.ms + (mid.service || 0);

  console.log(`whole run, ${DOC}² document, ${SEL.right - SEL.left}² selection, 1 image 2K, colour match and alignment on, 自动传回 on`);
  console.log(`  single run, median of ${ROUNDS}:           ${ms(median(totals))}   (runs: ${totals.map((t) => t.toFixed(0)).join(', ')} ms)`);
  console.log(`  ${PARALLEL} runs in flight on ${PARALLEL} documents:    ${ms(many.total)}   (presses took ${many.pressed} ms; at most ${many.maxInFlight} requests at the service at once)`);
  console.log('stages of the median single run (from the press):');
  console.log(`  capture answered by the plug-in        ${ms(mid.capture - mid.start)}`);
  for (const l of mid.logs) console.log(`  ${String(l.at - mid.start).padStart(7)} ms  page log: ${l.message.slice(0, 90)}`);
  console.log(`  the service's own work (read to answer) ${ms(mid.service || 0)}`);
  console.log(`  layer placed by the plug-in            ${ms(mid.placed - mid.start)}`);
  console.log(`  placement acknowledged                 ${ms(mid.ack - mid.start)}`);
  console.log(`the ${PARALLEL} runs in flight (from the first press):`);
  for (const r of many.timeline) console.log(`  ${r.doc.padEnd(10)} pressed ${ms(r.press)}  capture answered ${ms(r.capture ?? NaN)}  placed ${ms(r.placed)}`);
  console.log(`  at the service (in, out; from its first request): ${many.service.map(([a, b]) => a.toFixed(0) + '–' + b.toFixed(0)).join(', ')} ms`);
  const byCommand = new Map();
  for (const c of calls) byCommand.set(c.url, [...(byCommand.get(c.url) || []), c]);
  if (calls.length) console.log(`the page's requests of 100 kB or more in flight:`);
  for (const [name, list] of byCommand) {
    const sum = (f) => list.reduce((n, c) => n + f(c), 0);
    console.log(`  ${name.padEnd(18)} ×${list.length}, ${(sum((c) => c.size) / list.length / 1e6).toFixed(1)} MB each, ${(sum((c) => c.ms) / list.length).toFixed(0)} ms inside the call each`);
  }
  if (process.argv.includes('--log')) for (const l of many.logs) console.log(`  ${String(l.at).padStart(7)} ms  page log: ${l.message.slice(0, 90)}`);
  console.log('unavoidable parts, measured in this run:');
  console.log(`  capture's ${drawn.chars} bytes over raw loopback   ${ms(loopCapture)}`);
  console.log(`  result's ${resultChars} bytes over raw loopback    ${ms(loopResult)}`);
  console.log(`  libpng decode + encode at ${DOC}²          ${ms(floor.png_decode_ms + floor.png_encode_ms)}`);
  console.log(`  native color_match at ${DOC}²              ${ms(floor.color_match_ms)}`);
  console.log(`  web view floor for the capture's size  ${ms(viewFloor)}`);
  console.log(`  sum                                    ${ms(unavoidable)}`);
  console.log(`the doubles' own work (Photoshop and the service): capture drawn ${drawn.ms.toFixed(0)} ms, service ${(mid.service || 0).toFixed(0)} ms`);
  console.log(`ratios: single run / unavoidable ${(median(totals) / unavoidable).toFixed(2)} (goal ≤ 2), without the doubles' work ${((median(totals) - doubles) / unavoidable).toFixed(2)};`
    + ` ${PARALLEL} in flight / single ${(many.total / median(totals)).toFixed(2)} (goal ≤ 2)`);
} finally {
  if (context) await context.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  if (plugin) await plugin.stop();
  if (host) await host.stop();
  if (svc) await svc.stop();
  rmSync(placedDir, { recursive: true, force: true });
}
