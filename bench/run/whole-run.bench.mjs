// The whole run as a user waits for it: a press of 「开始生成」 on the main page to the plug-in's
// acknowledgement of the placed layer, in the real program (lumivander-k4 under the test
// display, its page steered as tests/e2e/lib/steer-program.mjs does), or with --chromium the
// same page in Chromium on k4-page-host with its link bridge. The program's own plug-in
// (uxp-bridge in the UXP harness, tests/e2e/lib/uxp-plugin.mjs) holds 2048 × 2048 documents with
// a 1536 × 1536 selection; the image double answers at once with its shifted, colour-offset
// copy; one image, 2K, global colour match and mesh alignment on, 自动传回 on. Median of the
// single run, then 8 runs in flight on 8 documents; the stages of a single run from the page's
// own log and the doubles' records; and, in the same run, the floor: the run's own work done the
// fastest way this machine has, on the run's own images (the plug-in's capture as raw pixels,
// the service's answer as the PNG it sent): the capture's raw bytes and the placed layer's PNG
// once over a raw loopback socket, bench/run/run_floor.cpp (libspng decode, igzip encodes, the
// run's own colour job), one binary copy of the capture into a web view (bench/run/view_floor.cpp
// for the program, the same page in Chromium), plus the doubles' own recorded work (the
// plug-in's capture and placement, the service's decode of its input and its copy, from the
// request read to the answer), which stands for Photoshop and the service, not for this
// program. During the eight runs the share of the page's thread that was
// busy: for the program the CPU time its web process's main thread used (which a machine busy
// with other work, the compositor's software GL on the same cores among it, does not inflate),
// for Chromium a 10 ms timer's lateness; the timer's reading, the thread's waits for a core and
// the engine's long-task records (where it keeps any) beside it, each also over idle seconds;
// and a hover over the top task card every 250 ms the time until the frame that answers it.
// In Chromium the page is driven over the browser's debugging protocol, which copies every
// request body the page sends for its network view: large transfers there cost the page several
// times what they cost without it, so the program's own figures are the ones that count.
// The page's own requests go to the host unintercepted (its first answer set the token's
// cookie): a browser route sends every request of the page through this process and back.
//   make bench && scripts/with-test-env node bench/run/whole-run.bench.mjs [--quick] [--chromium]
// --rounds N: N single runs in place of 5; --log adds the page's log lines of the runs in
// flight; --calls the page's large channel requests (size, time inside the fetch call);
// --probe where the page's thread goes in flight (time inside the heavy calls, timer lateness);
// --trace FILE (with --chromium) keeps a Chromium trace with the page's script samples of the
// runs in flight, and FILE-single.json of the last single run, for DevTools' performance panel.
// --frames what makes frames, over the three quiet seconds before the runs in flight (no run,
// the hover probe on) and over the runs in flight: the animations running (sampled every 250 ms),
// the frames that changes of the page's tree asked for, who called requestAnimationFrame, the
// changes to the task cards by kind, and the large shown surfaces with effects of their own.
// For the program the CPU of its threads by name over both spans is printed in any case
// (llvmpipe's threads are the compositor's GL without a GPU).
// --python-plugin runs the Python plug-in double in place of the program's own plug-in.
// --colour off runs a new user's settings in place of the global match: no colour match,
// alignment on (the road where the page aligns the images itself).
// The last line is one JSON object with the figures the goals are set on.
// (the bridge port is fixed: with-test-env gives the run a network of its own)
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import os from 'node:os';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { buildDir, launchChromium, pageApiScript, repoRoot } from '../../tests/e2e/lib/page-host.mjs';
import { startLinkPageHost, startPluginDouble, until } from '../../tests/e2e/lib/link-bridge.mjs';
import { startImageDouble } from '../../tests/e2e/lib/image-double.mjs';
import { look, programExe } from '../../tests/e2e/lib/steer-program.mjs';
import { Fixture } from '../../tests/e2e/lib/fixture.mjs';
import { startUxpPlugin } from '../../tests/e2e/lib/uxp-plugin.mjs';
import { loadPlugin } from '../../tests/uxp/harness.mjs';
import { samplePeak, threadCpuMs, threadCpuSpan, treePssMib, webMainThreadCpuMs } from '../lib/proc-memory.mjs';

const QUICK = process.argv.includes('--quick');
const CHROMIUM = process.argv.includes('--chromium');
const flag = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : '');
const ROUNDS = Number(flag('--rounds')) || (QUICK ? 1 : 5);
const PARALLEL = QUICK ? 2 : 8;
const TRACE = CHROMIUM ? flag('--trace') : '';
const CALLS = process.argv.includes('--calls');
const PROBE = process.argv.includes('--probe');
const PYTHON_PLUGIN = process.argv.includes('--python-plugin');
const COLOUR = flag('--colour') || 'global';
if (!['off', 'global', 'precise', 'hybrid'].includes(COLOUR)) { console.error(`--colour ${COLOUR}: off, global, precise or hybrid`); process.exit(2); }
const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'disabled-by-default-v8.cpu_profiler', 'blink', 'loading', 'toplevel'];
const DOC = 2048, SEL = { left: 256, top: 256, right: 1792, bottom: 1792 };
const DOCS = Array.from({ length: PARALLEL }, (_, i) => ({ id: 201 + i, name: `run-${i}.psd`, width: DOC, height: DOC, pattern: i * 7, selection: { ...SEL } }));
const DEVICE = 'dev-whole-run';
const KEY = 'sk-whole-run-1';
const SETTINGS_KEY = 'lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1';
const floorExe = path.join(buildDir, 'bench', 'run', 'run_floor');
const viewFloorExe = path.join(buildDir, 'bench', 'run', 'view_floor');
const needed = CHROMIUM ? [path.join(buildDir, 'k4-page-host'), floorExe] : [programExe, path.join(buildDir, 'k4-page-host'), floorExe, viewFloorExe];
for (const f of needed) if (!existsSync(f)) { console.error(`missing ${f}: make bench first`); process.exit(2); }

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
// The busiest web process's main thread (the main page's) between two readings: the share of
// the span it ran on a CPU, and the share it was ready to run but waited for one. Its running
// share is the page's thread's own work (script, style, layout, the paint of its layers, its
// channel's replies); a timer's lateness adds the waiting, which other work on the same cores
// (the compositor's software GL among it) decides.
function mainThreadShare(before, after, spanMs) {
  let best = null;
  for (const [p, t] of after) {
    const was = before.get(p) || { run: 0, wait: 0 };
    const run = (t.run - was.run) / spanMs;
    if (!best || run > best.run) best = { run, wait: (t.wait - was.wait) / spanMs, runMs: t.run - was.run };
  }
  return best;
}
const ms = (v) => `${v.toFixed(0).padStart(7)} ms`;

// What the benchmark asks of the page, the same in both: the source of the members of an object
// of steps, added to the program's steering lines or run in Chromium through the debugging
// protocol.
const STEPS = `
  benchReady: ({ key }) => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime && typeof aiRuntime !== 'undefined' && (!key || aiRuntime.apiKey === key),
  benchConnected: () => typeof linkRuntime !== 'undefined' && linkRuntime.connected === true,
  benchPrepare: () => {
    aiRuntime.prompt = '把天空换成晚霞'; aiRuntime.batch = 1; aiRuntime.antiMode = 0; aiRuntime.size = '2K';
    Object.assign(settingsRuntime, { autoReturn: true, autoAlign: true, colorMatchMode: ${JSON.stringify(COLOUR)} });
    settingsSyncAiRuntime();
    // Opened the way the user opens it, by the navigation: the zone comes to the front of the
    // detail card. Opened on its own it scrolled the whole page (its first section's anchor
    // brought into view), and every run went on with the main card and the task stack above
    // the window, drawn by no one.
    return navigateCard('generation', 0).then(() => true);
  },
  benchPress: () => {
    const button = document.querySelector('#generationZone [data-generation-run]');
    if (!button) throw new Error('no 开始生成 button');
    // Pressed where a user sees it: on a page scrolled away from its cards the runs would go on
    // unseen, their frames cheaper than any user's.
    if (document.scrollingElement.scrollTop || !button.getClientRects().length) throw new Error('开始生成 is not on the page as shown');
    const at = Date.now();
    button.click();
    return at;
  },
  benchLogCount: () => aiRuntime.logs.length,
  benchLogs: ({ from }) => aiRuntime.logs.slice(from).map((l) => ({ at: Date.parse(l.at), message: l.message })),
  benchFailed: () => taskList.filter((t) => t.kind === 'generation' && t.status === 'failed').map((t) => t.sub + ' ' + (t.error || '')),
  // The page's fetches of large bodies: how long each held the page inside the call.
  benchCalls: ({ reset }) => {
    if (!window.__benchCalls) {
      window.__benchCalls = [];
      const fetch = window.fetch;
      window.fetch = function (url, init) {
        const t0 = performance.now();
        const b = init && init.body;
        const size = b == null ? 0 : typeof b === 'string' ? b.length : b.byteLength || b.size || 0;
        const answer = fetch.apply(this, arguments);
        if (size >= 100000) window.__benchCalls.push({ url: String(url).replace(/[?].*/, '').replace(/.*[/]/, ''), size, ms: performance.now() - t0 });
        return answer;
      };
    }
    const out = window.__benchCalls.slice();
    if (reset) window.__benchCalls.length = 0;
    return out;
  },
  // How busy the page's thread is, for any engine: a 10 ms timer's lateness summed over the
  // span, and the engine's own long-task records where it keeps them (the answer says whether
  // it does); and how soon a hover over the top task card is
  // answered: every 250 ms a pointer movement over the card is queued as a task, as an input
  // event is, and the time from then to the frame after its handlers ran is taken.
  benchBusy: ({ start }) => {
    const b = window.__busy || (window.__busy = {});
    if (start) {
      if (b.timer) { clearInterval(b.timer); clearInterval(b.hoverTimer); }
      if (b.longTasks) b.longTasks.disconnect();
      Object.assign(b, { lateMs: 0, since: performance.now(), hovers: [], queued: [], longMs: 0, longN: 0, longTasks: null });
      b.entryTypes = typeof PerformanceObserver === 'function' ? [...(PerformanceObserver.supportedEntryTypes || [])] : [];
      if (b.entryTypes.includes('longtask')) {
        b.longTasks = new PerformanceObserver((list) => { for (const e of list.getEntries()) { b.longMs += e.duration; b.longN++; } });
        b.longTasks.observe({ type: 'longtask' });
      }
      let last = performance.now();
      b.timer = setInterval(() => { const now = performance.now(); const late = now - last - 10; if (late > 0) b.lateMs += late; last = now; }, 10);
      const ch = new MessageChannel();
      ch.port1.onmessage = (e) => {
        const t0 = e.data;
        b.queued.push(performance.now() - t0);
        // The card in front where a pointer would rest on one: shown, its middle in the window
        // and the card itself found there. A movement at a card off the window (the page once
        // scrolled away from its cards here) told the page the pointer had left its controls: it
        // let input through until the next movement took it back, a switch of the window's
        // click-through every 250 ms that no user resting on a card causes.
        let card = null, at = null;
        for (const c of document.querySelectorAll('#tasks > .task:not(.leaving)')) {
          const r = c.getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;
          if (!r.width || !r.height || x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
          const hit = document.elementFromPoint(x, y);
          if (hit && c.contains(hit)) { card = c; at = { clientX: x, clientY: y, bubbles: true }; break; }
        }
        if (!card) return;
        card.dispatchEvent(new MouseEvent('mouseover', at));
        card.dispatchEvent(new MouseEvent('mousemove', at));
        requestAnimationFrame(() => b.hovers.push(performance.now() - t0));
      };
      b.hoverTimer = setInterval(() => ch.port2.postMessage(performance.now()), 250);
      return true;
    }
    clearInterval(b.timer); clearInterval(b.hoverTimer);
    if (b.longTasks) { for (const e of b.longTasks.takeRecords()) { b.longMs += e.duration; b.longN++; } b.longTasks.disconnect(); }
    const span = performance.now() - b.since;
    return { lateMs: b.lateMs, spanMs: span, hovers: b.hovers, queued: b.queued, entryTypes: b.entryTypes, longTaskMs: b.longTasks ? b.longMs : null, longTasks: b.longN };
  },
  // What on the page can make frames while runs are in flight: every 250 ms the animations
  // running (by keyframes or transitioned property, and the element's classes), how many at
  // once at most; and the changes to the task cards' tree by kind and element, which each need
  // a style pass and a paint of what they touch.
  benchFrames: ({ start }) => {
    const f = window.__frames || (window.__frames = {});
    if (start) {
      if (f.timer) { clearInterval(f.timer); f.observer.disconnect(); f.pageObserver.disconnect(); }
      Object.assign(f, { samples: 0, anims: {}, mutations: {} });
      const tag = (el) => (el && el.nodeType === 1 ? el.tagName.toLowerCase() + (el.classList.length ? '.' + [...el.classList].slice(0, 2).join('.') : '') : el && el.nodeType === 3 ? '#text in ' + tag(el.parentNode) : '?');
      f.timer = setInterval(() => {
        f.samples++;
        const seen = {};
        const docs = [document];
        for (const fr of document.querySelectorAll('iframe')) { try { if (fr.contentDocument) docs.push(fr.contentDocument); } catch (_) { /* another origin */ } }
        f.frameDocs = Math.max(f.frameDocs || 0, docs.length - 1);
        for (const a of docs.flatMap((d) => d.getAnimations())) {
          if (a.playState !== 'running') continue;
          const what = a.animationName ? '@' + a.animationName : a.transitionProperty ? 'transition ' + a.transitionProperty : 'script';
          const t = a.effect && a.effect.target;
          const key = what + ' on ' + tag(t) + (a.effect && a.effect.pseudoElement ? a.effect.pseudoElement : '');
          seen[key] = (seen[key] || 0) + 1;
        }
        for (const [k, n] of Object.entries(seen)) {
          const r = f.anims[k] || (f.anims[k] = { samples: 0, most: 0 });
          r.samples++; r.most = Math.max(r.most, n);
        }
      }, 250);
      // A change anywhere on the page asks for the frame that shows it anyway: one callback
      // then counts the frames that changes of the page's tree made (animations apart).
      let framePending = false;
      f.changedFrames = 0;
      f.pageObserver = new MutationObserver(() => {
        if (framePending) return;
        framePending = true;
        requestAnimationFrame(() => { framePending = false; f.changedFrames++; });
      });
      f.pageObserver.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
      // Who asks for frames by script: the caller of each requestAnimationFrame.
      f.raf = {};
      if (!window.__rafWrapped) {
        window.__rafWrapped = true;
        const raf = window.requestAnimationFrame;
        window.requestAnimationFrame = function (cb) {
          const fr = window.__frames;
          if (fr && fr.raf) {
            const at = (new Error().stack || '').split('\\n').slice(1, 3).map((l) => l.trim().replace(/^at /, '').replace(/[(]?lumivander:[/][/]localhost[/]/, '').replace(/[)]$/, '')).join(' < ');
            fr.raf[at] = (fr.raf[at] || 0) + 1;
          }
          return raf.call(this, cb);
        };
      }
      f.observer = new MutationObserver((list) => {
        for (const m of list) {
          const key = m.type + (m.attributeName ? ' ' + m.attributeName : '') + ' on ' + tag(m.target);
          f.mutations[key] = (f.mutations[key] || 0) + 1;
        }
      });
      const root = document.getElementById('tasks') || document.body;
      f.observer.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
      f.since = performance.now();
      return true;
    }
    clearInterval(f.timer); f.observer.disconnect(); f.pageObserver.disconnect();
    // The large surfaces the compositor may have to blend in every frame: shown elements of
    // 100,000 px² or more with a filter, a backdrop filter, a blend mode or a layer asked for.
    const big = [];
    for (const n of document.querySelectorAll('body *')) {
      const r = n.getBoundingClientRect();
      if (r.width * r.height < 100000) continue;
      const cs = getComputedStyle(n);
      if (cs.display === 'none' || cs.visibility === 'hidden') continue;
      const why = [cs.filter !== 'none' && 'filter ' + cs.filter, cs.backdropFilter && cs.backdropFilter !== 'none' && 'backdrop ' + cs.backdropFilter,
        cs.mixBlendMode !== 'normal' && 'blend ' + cs.mixBlendMode, cs.willChange !== 'auto' && 'will-change ' + cs.willChange,
        cs.transform !== 'none' && 'transform', Number(cs.opacity) < 1 && 'opacity ' + cs.opacity].filter(Boolean);
      if (why.length) big.push((n.id ? '#' + n.id : n.tagName.toLowerCase() + '.' + [...n.classList].slice(0, 2).join('.')) + ' ' + Math.round(r.width) + '×' + Math.round(r.height) + ': ' + why.join(', '));
    }
    f.big = big;
    return { samples: f.samples, spanMs: performance.now() - f.since, anims: f.anims, mutations: f.mutations, changedFrames: f.changedFrames, raf: f.raf, big: f.big, frameDocs: f.frameDocs || 0, iframes: document.querySelectorAll('iframe').length };
  },
  // Where the page's one thread goes, for engines without a profiler a test can reach: the time
  // inside each call of the web platform's heavy functions and of the run's own steps (for
  // those that answer a promise, also the time to its answer), and how late a 10 ms timer ran.
  benchProbe: ({ reset, spans }) => {
    if (!window.__probe) {
      // topMs: the time inside the outermost of the timed calls (a call inside another is in
      // the other's time already), which the web process's main-thread CPU time is set against.
      const stats = (window.__probe = { calls: {}, lateMs: 0, since: performance.now(), topMs: 0, depth: 0 });
      const note = (name, ms, bytes) => {
        const s = stats.calls[name] || (stats.calls[name] = { n: 0, ms: 0, max: 0, bytes: 0 });
        s.n++; s.ms += ms; s.max = Math.max(s.max, ms); s.bytes += bytes || 0;
        // The calls of one run in order, on the wall clock the press is stamped with.
        if (stats.spans && ms >= 5) stats.spans.push({ name, end: Date.now(), ms: Math.round(ms), bytes: bytes || 0 });
      };
      const sizeOf = (v) => (v == null ? 0 : typeof v === 'string' ? v.length : v.byteLength || v.size || (v.data && v.data.length) || 0);
      // sized true: the bytes of the call's first argument; 'answer': those of what it answers.
      const wrap = (obj, key, name, sized) => {
        const f = obj && obj[key];
        if (typeof f !== 'function' || f.__probed) return;
        const w = function (...a) {
          const t0 = performance.now();
          const called = typeof name === 'function' ? name(a) : name;
          let out;
          stats.depth++;
          try { out = f.apply(this, a); } finally {
            const took = performance.now() - t0;
            if (--stats.depth === 0) stats.topMs += took;
            note(called, took, sized === true ? sizeOf(a[0]) : 0);
          }
          if (out && typeof out.then === 'function') out.then((v) => note(called + ' → answer', performance.now() - t0, sized === 'answer' ? sizeOf(v) : 0), () => {});
          return out;
        };
        w.__probed = true;
        obj[key] = w;
      };
      wrap(JSON, 'parse', 'JSON.parse', true);
      wrap(JSON, 'stringify', 'JSON.stringify');
      wrap(window, 'atob', 'atob', true);
      wrap(window, 'btoa', 'btoa', true);
      wrap(window, 'createImageBitmap', 'createImageBitmap', true);
      wrap(URL, 'createObjectURL', 'URL.createObjectURL', true);
      for (const C of [window.CanvasRenderingContext2D, window.OffscreenCanvasRenderingContext2D]) {
        if (!C) continue;
        const tag = C === window.CanvasRenderingContext2D ? '2d.' : 'offscreen2d.';
        for (const k of ['getImageData', 'putImageData', 'drawImage']) wrap(C.prototype, k, tag + k);
      }
      wrap(HTMLCanvasElement.prototype, 'toBlob', 'canvas.toBlob');
      wrap(HTMLCanvasElement.prototype, 'toDataURL', 'canvas.toDataURL');
      if (window.OffscreenCanvas) wrap(OffscreenCanvas.prototype, 'convertToBlob', 'offscreen.convertToBlob');
      wrap(TextDecoder.prototype, 'decode', 'TextDecoder.decode', true);
      wrap(TextEncoder.prototype, 'encode', 'TextEncoder.encode', true);
      wrap(Blob.prototype, 'arrayBuffer', 'blob.arrayBuffer');
      wrap(Response.prototype, 'text', 'response.text', 'answer');
      wrap(Response.prototype, 'arrayBuffer', 'response.arrayBuffer', 'answer');
      // What the program's events carry into the page: the characters of their strings, each
      // text once (an earlier listener may have named one text under more keys by then).
      const textOf = (v, seen, depth = 0) => (typeof v === 'string' ? (seen.has(v) ? 0 : (seen.add(v), v.length))
        : v && typeof v === 'object' && depth < 32 ? Object.keys(v).reduce((n, k) => n + k.length + textOf(v[k], seen, depth + 1), 0) : 8);
      if (window.__K4__ && typeof __K4__.listen === 'function') {
        for (const ev of ['link:result', 'link:event', 'link:queued']) __K4__.listen(ev, (e) => note('event ' + ev, 0, textOf(e && e.payload, new Set())));
      }
      wrap(Response.prototype, 'blob', 'response.blob');
      // A request by the command it runs; the steering's own requests apart.
      wrap(window, 'fetch', (a) => 'fetch ' + (/^https?:[/][/]127[.]0[.]0[.]1:\\d+[/](next|got|reply)/.test(String(a[0])) ? '(steering)' : String(a[0]).replace(/[?].*/, '').replace(/.*[/]/, '').slice(0, 24)), false);
      for (const name of ['aiSlimCaptureSnapshot', 'aiDecodeToCanvas', 'aiColorMatchCanvas', 'aiRestoreImage', 'aiTransfer', 'aiTransferSend', 'aiImageBytes',
        'aiLoadReference', 'aiRgbaToPngBlob', 'aiPngBlobToRgba', 'cacheWriteRun', 'bytesToBase64', 'linkHandleResult', 'taskRefreshCard', 'aiRefreshInPlace', 'setTasks',
        'setErrors', 'refreshBrowserTaskLock', 'placeStackTrash', 'taskVisibleCount', 'syncTaskActions', 'syncTaskPick', 'buildPreview', 'renderTaskProgress', 'taskSubLine', 'updateStackPositions', 'mainStackMetrics', 'taskCardsVisible', 'addErrorCard', 'toast']) wrap(window, name, name);
      for (const [obj, keys, tag] of [[window.IMG, ['putFromCanvas', 'putFromBase64', 'putFromBlob', 'putFromBytes', 'base64', 'fullBytes', 'thumb'], 'IMG.'],
        [window.K4PngSlim, ['slimInWorker'], 'K4PngSlim.'], [window.MATCHENGINE, ['process'], 'MATCHENGINE.'], [window.K4ReferenceCard, ['reposition'], 'K4ReferenceCard.']]) for (const k of keys) wrap(obj, k, tag + k);
      let last = performance.now();
      setInterval(() => { const now = performance.now(); const late = now - last - 10; if (late > 4) stats.lateMs += late; last = now; }, 10);
      // The page's timers and frame callbacks made from here on, as one entry each by kind and
      // by the function that asked (its first line of the stack), so a handler that runs often
      // shows by name.
      const caller = () => ((new Error().stack || '').split('\\n')[3] || '').trim().replace(/^at /, '').replace(/[(]?lumivander:[/][/]localhost[/]/, '').replace(/:\\d+[)]?$/, '').slice(0, 60);
      for (const [key, kind] of [['setTimeout', 'timer'], ['setInterval', 'interval'], ['requestAnimationFrame', 'frame callback']]) {
        const orig = window[key];
        window[key] = function (cb, ...rest) {
          if (typeof cb !== 'function') return orig.call(this, cb, ...rest);
          const name = kind + ' ' + caller();
          return orig.call(this, function (...a) {
            const t0 = performance.now();
            stats.depth++;
            try { return cb.apply(this, a); } finally {
              const took = performance.now() - t0;
              if (--stats.depth === 0) stats.topMs += took;
              note(name, took, 0);
            }
          }, ...rest);
        };
      }
    }
    const p = window.__probe;
    const out = { calls: p.calls, lateMs: p.lateMs, spanMs: performance.now() - p.since, spans: p.spans || [], topMs: p.topMs };
    if (reset) { p.calls = {}; p.lateMs = 0; p.since = performance.now(); p.spans = spans ? [] : null; p.topMs = 0; }
    return out;
  },`;

let svc, plugin;
const placedDir = mkdtempSync(path.join(os.tmpdir(), 'k4-whole-run-'));
const record = { connectionsVersion: 1, provider: 'other', otherConnection: 'custom', otherUrl: '', otherProtocol: 'gemini', otherAuthMode: 'bearer',
  autoAlign: true, colorMatchMode: COLOUR, autoReturn: true, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };

// The program's own record of the commands that held its dispatcher 200 ms or more (the
// performance log's "slow-command" lines): a command that runs on the main thread holds every
// window and every other reply for that long.
function slowCommands(home) {
  const out = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (path.basename(dir) === 'perf-log') {
        for (const line of readFileSync(p, 'utf8').split('\n')) {
          try { const r = JSON.parse(line); if (r && r.type === 'slow-command') out.push(r); } catch (_) { /* a line being written */ }
        }
      }
    }
  };
  try { walk(home); } catch (_) { /* no log yet */ }
  return out;
}

// The real program: its own bridge on the fixed port, its page steered from here.
function programDriver() {
  let k4, home, steer, app;
  const step = (name, args = {}) => steer.ask({ do: name, ...args }, 120000);
  return {
    name: 'the real program (WebKitGTK)',
    step,
    pid: () => app.proc.pid,
    async start() {
      // Started, ended and its HOME removed as the program's tests do it.
      k4 = new Fixture();
      home = k4.tempHome('k4-whole-run-');
      app = await k4.startSteered({ home, steps: STEPS });
      steer = app.steer;
      await step('seed', { device: DEVICE, key: SETTINGS_KEY, record: JSON.stringify({ ...record, otherUrl: svc.base }) });
      await step('reload');
      await until('the page is up again with its settings', () => look(steer).then((s) => s.ready), 60000);
      await step('key', { value: KEY });
      await step('reload');
      await until('the key comes back from the keyring', () => step('benchReady', { key: KEY }).catch(() => false), 60000);
    },
    slow: () => slowCommands(home.home),
    // Read by a WebKit view of its own: no one outside the program can evaluate into its view.
    async floor(chars) { return JSON.parse(execFileSync(viewFloorExe, [String(chars)], { encoding: 'utf8' }).trim().split('\n').pop()).view_floor_ms; },
    async stop() {
      if (k4) await k4.stop();
    },
  };
}

// Chromium on the page host, which runs the bridge; the page driven over the debugging protocol.
function chromiumDriver() {
  let host, browser, context, page;
  const step = (name, args = {}) => page.evaluate(([n, a]) => window.__benchSteps[n](a), [name, args]);
  return {
    name: 'Chromium on k4-page-host',
    step,
    async start() {
      [host, browser] = await Promise.all([startLinkPageHost(), launchChromium()]);
      context = await browser.newContext();
      await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
      await context.addInitScript({ content: `window.__benchSteps = {${STEPS}};` });
      await context.addInitScript({
        content: `if (!sessionStorage.getItem('k4-seeded')) { sessionStorage.setItem('k4-seeded', '1');
          localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(DEVICE)});
          localStorage.setItem(${JSON.stringify(SETTINGS_KEY)}, ${JSON.stringify(JSON.stringify({ ...record, otherUrl: svc.base }))}); }`,
      });
      page = await context.newPage();
      await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
      await page.waitForFunction(() => typeof aiBeginImmediate === 'function' && !!window.settingsRuntime, null, { timeout: 30000 });
      await page.evaluate(async (key) => { settingsRuntime.otherKey = key; await settingsSave(); }, KEY);
      await page.reload();
      await page.waitForFunction((key) => typeof aiRuntime !== 'undefined' && aiRuntime.apiKey === key, KEY, { timeout: 30000 });
    },
    // The same page: the bytes fetched once from a loopback server into an ArrayBuffer.
    async floor(bytes) {
      const body = Buffer.alloc(bytes, 1);
      const server = http.createServer((req, res) => { res.setHeader('Access-Control-Allow-Origin', '*'); res.setHeader('Content-Type', 'application/octet-stream'); res.end(body); });
      await new Promise((r) => server.listen(0, '127.0.0.1', r));
      try {
        const url = `http://127.0.0.1:${server.address().port}/bytes`;
        const took = [];
        for (let i = 0; i < 3; i++) {
          const t0 = performance.now();
          const n = await page.evaluate(async (u) => (await (await fetch(u + '?' + Math.random(), { cache: 'no-store' })).arrayBuffer()).byteLength, url);
          took.push(performance.now() - t0);
          if (n !== bytes) throw new Error('the page read a different length');
        }
        return median(took);
      } finally { server.close(); }
    },
    trace: (file) => browser.startTracing(page, { path: path.resolve(file), categories: TRACE_CATEGORIES }),
    untrace: () => browser.stopTracing(),
    async stop() {
      if (context) await context.close().catch(() => {});
      if (browser) await browser.close().catch(() => {});
      if (host) await host.stop();
    },
  };
}

const driver = CHROMIUM ? chromiumDriver() : programDriver();

async function setUp() {
  svc = await startImageDouble();
  await driver.start();
  plugin = PYTHON_PLUGIN ? startPluginDouble({ docs: DOCS, placedDir, maxCommands: 100000, deadline: 3600, wait: 2000 })
    : startUxpPlugin({ docs: DOCS, placedDir, maxCommands: 100000, deadline: 3600 });
  // Every line of the double is stamped on the wall clock the page logs on too: the program's
  // plug-in stamps each line as it happens ("at"), and that stamp is taken; the moment this
  // process reads a line came up to 460 ms later while its own loop was busy, which the runs'
  // figures then counted as the program's. A line without a stamp (the Python double's) is
  // stamped as it arrives.
  const push = plugin.events.push.bind(plugin.events);
  plugin.events.push = (...xs) => push(...xs.map((x) => ({ ...x, seenAt: Number.isFinite(x.at) ? x.at : Date.now() })));
  await until('the plug-in double is paired', () => plugin.events.some((e) => e.ev === 'ready'), 30000);
  await until('the page sees the plug-in', () => driver.step('benchConnected'), 30000);
  await driver.step('benchPrepare');
}

const acks = () => plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.layer.placeBatch');
const model = async (line) => {
  const n = plugin.events.filter((e) => e.ev === 'model').length;
  plugin.send(line);
  await until(`the model took "${line}"`, () => plugin.events.filter((e) => e.ev === 'model').length > n, 10000);
};
// Presses closer than the press gate count as one; the presses keep a person's pace.
let lastPress = 0;
// The plug-in's pause between polls (`pollMs` of the bridge's replies, 180 ms unless set).
const POLL_PAUSE_MS = 180;
async function press(docId) {
  await model('activate ' + docId);
  const gap = 450 - (Date.now() - lastPress);
  if (gap > 0) await new Promise((r) => setTimeout(r, gap));
  const captures = plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.selection.capture').length;
  // The page's own clock at the click: a step's way to the page is not the program's time.
  const at = await driver.step('benchPress');
  lastPress = Date.now();
  // The next document may be activated only once this press's capture is taken.
  await until(`the capture of ${docId} is answered`, () => plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.selection.capture').length > captures, 60000);
  return at;
}
// Waits for `count` more acknowledgements; a failed run ends the wait (asked of the page every
// half second, not at every look, so the asking does not load the page it measures).
async function acknowledged(before, count, what, limit) {
  let asked = 0;
  return until(what, async () => {
    if (acks().length >= before + count) return acks()[acks().length - 1];
    if (Date.now() - asked > 500) {
      asked = Date.now();
      const f = await driver.step('benchFailed');
      if (f.length) throw new Error('a run failed: ' + f.join('; '));
    }
    return null;
  }, limit);
}

async function single() {
  const before = acks().length;
  const logsBefore = await driver.step('benchLogCount');
  const svcBefore = (await svc.log()).requests.length;
  const start = await press(DOCS[0].id);
  const ack = await acknowledged(before, 1, 'the layer is placed and acknowledged', 180000);
  const total = ack.seenAt - start;
  const ev = (pred) => plugin.events.find((e) => e.seenAt >= start && pred(e));
  const capture = ev((e) => e.ev === 'result' && e.action === 'ps.selection.capture');
  const placed = ev((e) => e.ev === 'placed');
  const req = (await svc.log()).requests.slice(svcBefore).find((r) => r.kind === 'gemini');
  const logs = await driver.step('benchLogs', { from: logsBefore });
  // The plug-in's own work of placing: from the poll that brought the command to its record
  // of the placed layer (its answer's way back to the bridge is the program's).
  const placePoll = ev((e) => e.ev === 'poll' && (e.ids || []).includes(ack.requestId));
  // Each poll that brought commands during the run, with what they were: a command that waited
  // out the plug-in's pause between polls shows as a gap between its enqueue and its poll.
  const actionOf = (id) => (plugin.events.find((e) => e.ev === 'result' && e.requestId === id) || {}).action || id;
  const polls = plugin.events.filter((e) => e.ev === 'poll' && e.seenAt >= start && e.seenAt <= ack.seenAt && e.count > 0)
    .map((e) => ({ at: e.seenAt, actions: (e.ids || []).map(actionOf) }));
  // A single run is one alone: the next starts once the link has been quiet (no command brought
  // for two of the plug-in's pauses between polls) after this run's tail, the grouping that
  // follows the placement. Pressed at once, its capture waited out the pause that the tail's
  // last poll began, and the single run counted part of the run before it.
  await until('the link is quiet after the run', () => {
    const last = plugin.events.filter((e) => e.ev === 'poll' && e.count > 0).pop();
    return !last || Date.now() - last.seenAt >= 2 * POLL_PAUSE_MS;
  }, 60000);
  return { total, start, capture: capture.seenAt, captureParams: capture.params, placed: placed.seenAt, placedFile: placed.file, placedBytes: statSync(placed.file).size,
    ack: ack.seenAt, service: req && req.end != null ? req.end - (req.readAt ?? req.at) : null, serviceDecode: req && req.readAt != null ? req.at - req.readAt : null, placing: placePoll ? placed.seenAt - placePoll.seenAt : 0, polls, logs };
}

async function inFlight() {
  const before = acks().length;
  const logsBefore = await driver.step('benchLogCount');
  const svcBefore = (await svc.log()).requests.length;
  const t0 = Date.now();
  const presses = [];
  for (const d of DOCS) presses.push(await press(d.id));
  const first = presses[0];
  const pressed = Date.now() - first;
  await acknowledged(before, DOCS.length, `all ${DOCS.length} layers are placed and acknowledged`, 600000);
  const svcLog = await svc.log();
  // Where each run's time went, on one clock from the first press: what waits on what shows here.
  const ev = (pred) => plugin.events.filter((e) => e.seenAt >= t0 && pred(e));
  const captures = ev((e) => e.ev === 'result' && e.action === 'ps.selection.capture');
  const placed = ev((e) => e.ev === 'placed');
  // When the plug-in's poll brought each capture: from the press to there is the program's and
  // the poll's, from there to the answer the plug-in's drawing and its upload to the bridge.
  const polls = ev((e) => e.ev === 'poll');
  const asked = (c) => (c ? polls.find((p) => (p.ids || []).includes(c.requestId)) : null);
  const timeline = DOCS.map((d, i) => ({
    doc: d.name, press: presses[i] - first, capture: captures[i] ? captures[i].seenAt - first : null, cycle: captures[i] ? captures[i].seenAt - presses[i] : null,
    asked: asked(captures[i]) ? asked(captures[i]).seenAt - first : null,
    placed: (placed.find((e) => e.docId === d.id) || {}).seenAt - first,
  }));
  // The image double keeps its own clock: its times count from the first request it took.
  const served = svcLog.requests.slice(svcBefore).filter((r) => r.kind === 'gemini');
  const service = served.map((r) => [r.at - served[0].at, (r.end || r.at) - served[0].at]);
  const logs = await driver.step('benchLogs', { from: logsBefore });
  return { total: acks()[acks().length - 1].seenAt - first, pressed, maxInFlight: svcLog.maxInFlight, timeline, service,
    logs: logs.map((l) => ({ at: l.at - first, message: l.message })) };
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

// The program's own plug-in answering one capture of the scene's first document, in this
// process (the Photoshop stand-in's share: the model's read, the plug-in's Base64 and the answer
// as the text it sends), and the capture's raw pixels for the floor. The best of three.
async function pluginCapture(params, file) {
  const h = loadPlugin({ docs: [DOCS[0]], start: false });
  try {
    const { runAction } = h.require('src/actions.js');
    let best = Infinity, answer = null;
    for (let i = 0; i < 3; i++) {
      const t0 = performance.now();
      const r = await runAction('ps.selection.capture', params || {});
      const text = JSON.stringify(r);
      best = Math.min(best, performance.now() - t0);
      answer = { text, data: JSON.parse(text).data };
    }
    const px = answer.data.pixels;
    const raw = Buffer.from(px.base64, 'base64');
    writeFileSync(file, raw);
    return { ms: best, chars: answer.text.length, width: px.width, height: px.height, channels: px.components, bytes: raw.length };
  } finally { h.dispose(); }
}

// The image double's answer to that capture: the same transform it serves, written as its PNG.
function serviceAnswer(cap, rawFile, pngFile) {
  execFileSync('python3', ['-c', `
import sys
sys.path.insert(0, ${JSON.stringify(path.join(repoRoot, 'tests', 'doubles'))})
import image_service_double as d
px = open(${JSON.stringify(rawFile)}, 'rb').read()
open(${JSON.stringify(pngFile)}, 'wb').write(d.transform((${cap.width}, ${cap.height}, ${cap.channels}, px), d.DEFAULTS["offset"], d.DEFAULTS["colour"], None))
`]);
}

try {
  await setUp();
  const runs = [];
  // What one run adds to the program's memory: the tree's proportional set size idle, then its
  // highest sample while the first single run goes on, against the bytes of the run's images
  // (the capture and the result, decoded to RGBA).
  let memory = null;
  if (driver.pid) {
    await new Promise((r) => setTimeout(r, 3000));
    const idle = treePssMib(driver.pid());
    const stop = samplePeak(driver.pid());
    runs.push(await single());
    const peak = await stop();
    const imageMib = 2 * (SEL.right - SEL.left) * (SEL.bottom - SEL.top) * 4 / 1048576;
    memory = { idle, peak, added: peak - idle, imageMib };
  }
  for (let i = runs.length; i < ROUNDS; i++) {
    // The last single run is traced too, beside the runs in flight.
    const traced = TRACE && i === ROUNDS - 1;
    if (traced) await driver.trace(TRACE.replace(/(\.json)?$/, '-single.json'));
    const probed = PROBE && i === ROUNDS - 1;
    if (probed) await driver.step('benchProbe', { reset: true, spans: true });
    runs.push(await single());
    if (probed) runs[i].probe = await driver.step('benchProbe', { reset: true });
    if (traced) await driver.untrace();
  }
  const totals = runs.map((r) => r.total);
  const mid = runs.find((r) => r.total === median(totals));
  if (TRACE) await driver.trace(TRACE);
  if (CALLS) await driver.step('benchCalls', { reset: true });
  if (PROBE) await driver.step('benchProbe', { reset: true });
  // The same measure over three idle seconds first: what a timer loses with nothing running.
  await driver.step('benchBusy', { start: true });
  const FRAMES = process.argv.includes('--frames');
  if (FRAMES) await driver.step('benchFrames', { start: true });
  const idleThreadsBefore = driver.pid ? threadCpuMs(driver.pid()) : null;
  const idleCpuBefore = driver.pid ? webMainThreadCpuMs(driver.pid()) : null;
  const idleWallBefore = Date.now();
  await new Promise((r) => setTimeout(r, 3000));
  const idleMain = idleCpuBefore ? mainThreadShare(idleCpuBefore, webMainThreadCpuMs(driver.pid()), Date.now() - idleWallBefore) : null;
  const idleThreads = idleThreadsBefore ? threadCpuSpan(idleThreadsBefore, threadCpuMs(driver.pid())) : [];
  const idleBusy = await driver.step('benchBusy', { start: false });
  const idleFrames = FRAMES ? await driver.step('benchFrames', { start: false }) : null;
  await driver.step('benchBusy', { start: true });
  if (FRAMES) await driver.step('benchFrames', { start: true });
  const cpuBefore = driver.pid ? webMainThreadCpuMs(driver.pid()) : null;
  const threadsBefore = driver.pid ? threadCpuMs(driver.pid()) : null;
  const wallBefore = Date.now();
  const many = await inFlight();
  const threads = threadsBefore ? threadCpuSpan(threadsBefore, threadCpuMs(driver.pid())) : [];
  const frames = FRAMES ? await driver.step('benchFrames', { start: false }) : null;
  const main = cpuBefore ? mainThreadShare(cpuBefore, webMainThreadCpuMs(driver.pid()), Date.now() - wallBefore) : null;
  const cpuShare = main ? main.run : null, waitShare = main ? main.wait : null;
  const busy = await driver.step('benchBusy', { start: false });
  const probe = PROBE ? await driver.step('benchProbe', { reset: true }) : null;
  if (TRACE) await driver.untrace();
  const calls = CALLS ? await driver.step('benchCalls', { reset: true }) : [];
  const slow = driver.slow ? driver.slow() : [];

  // The floor on the run's own images: the plug-in's capture of the first document with the
  // parameters the program sent, and the service's answer to it.
  const captureFile = path.join(placedDir, 'capture.raw'), answerFile = path.join(placedDir, 'answer.png');
  const drawn = await pluginCapture(mid.captureParams, captureFile);
  serviceAnswer(drawn, captureFile, answerFile);
  const floor = JSON.parse(execFileSync(floorExe, [captureFile, String(drawn.width), String(drawn.height), String(drawn.channels), answerFile], { encoding: 'utf8' }).trim().split('\n').pop());
  const loop = async (n) => median([await rawLoopback(n), await rawLoopback(n), await rawLoopback(n)]);
  const loopCapture = await loop(drawn.bytes);
  const loopResult = await loop(floor.layer_png_bytes);
  const viewFloor = await driver.floor(drawn.bytes);
  const unavoidable = loopCapture + loopResult + floor.png_decode_ms + floor.png_encode_capture_ms + floor.color_match_ms + floor.png_encode_layer_ms + viewFloor;
  const doubles = drawn.ms + (mid.service || 0) + median(runs.map((r) => r.placing));
  const singleMs = median(totals);
  const cycles = many.timeline.map((r) => r.cycle).filter((v) => v != null);
  const cycle = cycles.reduce((a, b) => a + b, 0) / Math.max(1, cycles.length);
  const hovers = [...busy.hovers].sort((a, b) => a - b);
  const queued = [...busy.queued].sort((a, b) => a - b);
  const pct = (q, v = hovers) => (v.length ? v[Math.min(v.length - 1, Math.floor(q * v.length))] : null);
  const figures = {
    single_ms: singleMs, single_min_ms: Math.min(...totals), single_max_ms: Math.max(...totals),
    floor_ms: unavoidable + doubles, doubles_ms: doubles, program_ms: singleMs - doubles, program_floor_ms: unavoidable,
    single_over_floor: singleMs / (unavoidable + doubles), program_over_parts: (singleMs - doubles) / unavoidable,
    inflight8_ms: many.total, capture_cycle_ms: cycle, plugin_capture_ms: drawn.ms,
    inflight8_goal_ms: 7 * cycle + 1.2 * singleMs,
    // The program's page_busy is its page thread's own CPU time over the span; Chromium's, whose
    // renderer this bench does not read, the timer's lateness. Both readings stand beside it.
    page_busy: cpuShare ?? busy.lateMs / busy.spanMs, page_busy_by: cpuShare != null ? 'main-thread CPU' : 'timer lateness',
    page_busy_idle: idleMain ? idleMain.run : idleBusy.lateMs / idleBusy.spanMs,
    page_busy_timer: busy.lateMs / busy.spanMs, page_busy_timer_idle: idleBusy.lateMs / idleBusy.spanMs,
    page_thread_cpu: cpuShare, page_thread_runqueue: waitShare,
    page_long_tasks: busy.longTaskMs == null ? null : busy.longTaskMs / busy.spanMs,
    hover_median_ms: pct(0.5), hover_p95_ms: pct(0.95), hover_max_ms: hovers.length ? hovers[hovers.length - 1] : null, hovers: hovers.length,
    hover_handled_median_ms: pct(0.5, queued), hover_handled_p95_ms: pct(0.95, queued),
  };

  console.log(`whole run in ${driver.name}, ${DOC}² document, ${SEL.right - SEL.left}² selection, 1 image 2K, ${COLOUR === 'off' ? 'no colour match' : COLOUR + ' colour match'}, alignment on, 自动传回 on`);
  console.log(`  single run, median of ${ROUNDS}:           ${ms(median(totals))}   (runs: ${totals.map((t) => t.toFixed(0)).join(', ')} ms)`);
  console.log(`  ${PARALLEL} runs in flight on ${PARALLEL} documents:    ${ms(many.total)}   (presses took ${many.pressed} ms; at most ${many.maxInFlight} requests at the service at once)`);
  console.log('stages of the median single run (from the press):');
  console.log(`  capture answered by the plug-in        ${ms(mid.capture - mid.start)}`);
  for (const l of mid.logs) console.log(`  ${String(l.at - mid.start).padStart(7)} ms  page log: ${l.message.slice(0, 90)}`);
  console.log(`  the service's own work (read to answer) ${ms(mid.service || 0)}   (of it, its decode of the input ${ms(mid.serviceDecode || 0)})`);
  for (const p of mid.polls) console.log(`  ${String(p.at - mid.start).padStart(7)} ms  the plug-in's poll brought ${p.actions.join(', ')}`);
  console.log(`  layer placed by the plug-in            ${ms(mid.placed - mid.start)}`);
  console.log(`  placement acknowledged                 ${ms(mid.ack - mid.start)}`);
  console.log(`the ${PARALLEL} runs in flight (from the first press):`);
  for (const r of many.timeline) console.log(`  ${r.doc.padEnd(10)} pressed ${ms(r.press)}  capture asked ${ms(r.asked ?? NaN)}  answered ${ms(r.capture ?? NaN)} (cycle ${ms(r.cycle ?? NaN)})  placed ${ms(r.placed)}`);
  console.log(`  at the service (in, out; from its first request): ${many.service.map(([a, b]) => a.toFixed(0) + '–' + b.toFixed(0)).join(', ')} ms`);
  const byCommand = new Map();
  for (const c of calls) byCommand.set(c.url, [...(byCommand.get(c.url) || []), c]);
  if (calls.length) console.log(`the page's requests of 100 kB or more in flight:`);
  for (const [name, list] of byCommand) {
    const sum = (f) => list.reduce((n, c) => n + f(c), 0);
    console.log(`  ${name.padEnd(18)} ×${list.length}, ${(sum((c) => c.size) / list.length / 1e6).toFixed(1)} MB each, ${(sum((c) => c.ms) / list.length).toFixed(0)} ms inside the call each`);
  }
  const lastSingle = runs[runs.length - 1];
  if (lastSingle.probe) {
    console.log(`the last single run's calls of 5 ms or more (end from its press; time inside):`);
    // The plug-in's polls and its placing on the same clock, so a wait between the page's
    // enqueue and the poll that takes it shows where it is.
    const rows = lastSingle.probe.spans.filter((x) => !x.name.includes('(steering)'))
      .map((c) => ({ at: c.end, text: `${c.name.padEnd(34)} ${String(c.ms).padStart(6)} ms${c.bytes ? '  ' + (c.bytes / 1e6).toFixed(1) + ' MB' : ''}` }))
      .concat(lastSingle.polls.map((p) => ({ at: p.at, text: `(plug-in) poll brought ${p.actions.join(', ')}` })), [{ at: lastSingle.placed, text: '(plug-in) layer placed' }])
      .sort((a, b) => a.at - b.at);
    for (const r of rows) console.log(`  ${String(r.at - lastSingle.start).padStart(7)} ms  ${r.text}`);
  }
  if (probe) {
    console.log(`the page's thread in flight: a 10 ms timer ran ${probe.lateMs.toFixed(0)} ms late in all over ${probe.spanMs.toFixed(0)} ms; calls (time inside, all / longest; bytes in):`);
    // What of the thread's CPU time the timed calls account for: the rest is the engine's own
    // (style, layout, painting its layers, the channel's replies, events evaluated into it) and
    // script the probe does not wrap (listeners added before it).
    // The timed calls' own times are wall time, waits for a core inside them included; at the
    // thread's ratio of running to waiting over the span, about that share of them was CPU.
    if (main) {
      const cpuPart = main.run + main.wait > 0 ? main.run / (main.run + main.wait) : 1;
      const timedCpu = Math.min(main.runMs, probe.topMs * cpuPart);
      console.log(`  the web process's main thread ran ${main.runMs.toFixed(0)} ms on a CPU; the outermost timed calls and callbacks took ${probe.topMs.toFixed(0)} ms of wall time,`
        + ` about ${timedCpu.toFixed(0)} ms of it on a CPU (the thread ran ${(cpuPart * 100).toFixed(0)} % of the time it was ready to);`
        + ` about ${(main.runMs - timedCpu).toFixed(0)} ms of its CPU went outside them (style, layout, painting its layers, the channel's replies, events evaluated into it, listeners added before the probe)`);
      figures.page_timed_ms = probe.topMs;
      figures.page_timed_cpu_ms = timedCpu;
      figures.page_thread_cpu_ms = main.runMs;
    }
    const rows = Object.entries(probe.calls).sort((a, b) => b[1].ms - a[1].ms).filter(([, c]) => c.ms >= 20);
    for (const [name, c] of rows) console.log(`  ${name.padEnd(34)} ×${String(c.n).padEnd(5)} ${c.ms.toFixed(0).padStart(6)} ms / ${c.max.toFixed(0).padStart(5)} ms${c.bytes ? '  ' + (c.bytes / 1e6).toFixed(1) + ' MB' : ''}`);
    const into = (test) => Object.entries(probe.calls).filter(([n]) => test(n)).reduce((n, [, c]) => n + c.bytes, 0) / PARALLEL / 1e6;
    const events = into((n) => n.startsWith('event ')), results = into((n) => n === 'event link:result');
    const replies = into((n) => n === 'response.text → answer' || n === 'response.arrayBuffer → answer');
    console.log(`into the page per run in flight: ${events.toFixed(2)} MB of event text (link:result ${results.toFixed(2)} MB), ${replies.toFixed(2)} MB of command replies`);
    figures.page_event_mb_per_run = events;
    figures.page_reply_mb_per_run = replies;
  }
  if (driver.slow) {
    const byName = new Map();
    for (const r of slow) byName.set(r.command, [...(byName.get(r.command) || []), r.ms]);
    console.log(`commands that held the program's dispatcher 200 ms or more over the whole bench: ${slow.length}`);
    for (const [name, list] of [...byName].sort((a, b) => b[1].length - a[1].length)) console.log(`  ${name.padEnd(24)} ×${list.length}, longest ${Math.max(...list)} ms`);
    figures.slow_commands = slow.length;
  }
  if (threads.length) {
    console.log(`CPU of the program's threads while the ${PARALLEL} were in flight (by process/thread name, 100 ms or more):`);
    for (const [name, cpu] of threads.filter(([, v]) => v >= 100)) console.log(`  ${name.padEnd(44)} ${ms(cpu)}`);
    figures.web_cpu_ms = threads.filter(([n]) => n.startsWith('WebKitWebProces/')).reduce((a, [, v]) => a + v, 0);
    console.log(`  (over the 3 idle seconds before: ${idleThreads.filter(([, v]) => v >= 30).map(([n, v]) => n + ' ' + v.toFixed(0) + ' ms').join(', ') || 'no thread 30 ms or more'})`);
    figures.web_gl_cpu_ms = threads.filter(([n]) => n.startsWith('WebKitWebProces/llvmpipe')).reduce((a, [, v]) => a + v, 0);
  }
  if (frames) {
    console.log(`animations running in flight (${frames.samples} samples over ${frames.spanMs.toFixed(0)} ms; share of samples, most at once):`);
    for (const [k, r] of Object.entries(frames.anims).sort((a, b) => b[1].samples - a[1].samples)) console.log(`  ${k.slice(0, 70).padEnd(70)} ${(r.samples / frames.samples * 100).toFixed(0).padStart(4)} %  ×${r.most}`);
    console.log(`animations running over the 3 idle seconds before: ${Object.entries(idleFrames.anims).map(([k, r]) => k.slice(0, 60) + ' ' + (r.samples / idleFrames.samples * 100).toFixed(0) + ' %').join('; ') || 'none'};`
      + ` (${idleFrames.iframes} iframes, ${idleFrames.frameDocs} readable);`
      + ` frames with a change ${(idleFrames.changedFrames / idleFrames.spanMs * 1000).toFixed(1)} per second`);
    console.log(`large surfaces with their own effects at rest: ${idleFrames.big.join('; ') || 'none'}`);
    console.log(`frames asked by script over the idle seconds (per second, by caller): ${Object.entries(idleFrames.raf).sort((a, b) => b[1] - a[1]).slice(0, 6).map(([k, n]) => k.slice(0, 120) + ' ' + (n / idleFrames.spanMs * 1000).toFixed(1)).join('; ') || 'none'}`);
    console.log(`frames asked by script in flight (per second, by caller): ${Object.entries(frames.raf).sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, n]) => k.slice(0, 120) + ' ' + (n / frames.spanMs * 1000).toFixed(1)).join('; ') || 'none'}`);
    console.log(`frames with a change to the page's tree: ${(frames.changedFrames / frames.spanMs * 1000).toFixed(1)} per second; changes to the task cards in flight (per second):`);
    figures.changed_frames_per_s = frames.changedFrames / frames.spanMs * 1000;
    for (const [k, n] of Object.entries(frames.mutations).sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${k.slice(0, 70).padEnd(70)} ${(n / frames.spanMs * 1000).toFixed(1).padStart(7)}`);
  }
  if (process.argv.includes('--log')) for (const l of many.logs) console.log(`  ${String(l.at).padStart(7)} ms  page log: ${l.message.slice(0, 90)}`);
  console.log(`the program's own parts done the fast way, on the run's own ${drawn.width}×${drawn.height}×${drawn.channels} images (${floor.deflate}):`);
  console.log(`  capture's ${drawn.bytes} raw bytes over loopback ${ms(loopCapture)}`);
  console.log(`  service's PNG decoded (libspng)        ${ms(floor.png_decode_ms)}   (${floor.result_png_bytes} bytes)`);
  console.log(`  capture encoded for the service        ${ms(floor.png_encode_capture_ms)}   (${floor.capture_png_bytes} bytes)`);
  console.log(`  the run's colour job (global + mesh)   ${ms(floor.color_match_ms)}`);
  console.log(`  layer encoded for Photoshop            ${ms(floor.png_encode_layer_ms)}   (${floor.layer_png_bytes} bytes)`);
  console.log(`  layer's PNG over loopback              ${ms(loopResult)}`);
  console.log(`  one binary copy of the capture into the web view ${ms(viewFloor)}`);
  console.log(`  sum                                    ${ms(unavoidable)}`);
  console.log(`  (beside it, the program's own color_match file form on the same two files: ${floor.program_files_job_first_ms.toFixed(0)} ms the first time, ${floor.program_files_job_best_ms.toFixed(0)} ms at best)`);
  console.log(`the doubles' own work (Photoshop and the service): capture ${drawn.ms.toFixed(0)} ms, service ${(mid.service || 0).toFixed(0)} ms, placing ${median(runs.map((r) => r.placing)).toFixed(0)} ms`);
  console.log(`ratios: single / floor ${figures.single_over_floor.toFixed(2)} (goal ≤ 1.5); program / its parts ${figures.program_over_parts.toFixed(2)} (goal ≤ 3);`
    + ` ${PARALLEL} in flight ${many.total.toFixed(0)} ms against 7 × cycle + 1.2 × single = ${figures.inflight8_goal_ms.toFixed(0)} ms;`
    + ` capture cycle ${cycle.toFixed(0)} ms against the plug-in's capture + 50 = ${(drawn.ms + 50).toFixed(0)} ms`);
  const share = (v) => (v == null ? '?' : (v * 100).toFixed(0) + ' %');
  console.log(`the page's thread during the ${PARALLEL}: ${share(figures.page_busy)} busy by ${figures.page_busy_by} (goal ≤ 40 %; ${share(figures.page_busy_idle)} over the idle seconds);`
    + ` its thread ran on a CPU ${share(cpuShare)} of the span and waited for one ${share(waitShare)}; a 10 ms timer ran late ${share(figures.page_busy_timer)} of the span (${share(figures.page_busy_timer_idle)} idle);`
    + ` long-task records: ${busy.longTaskMs == null ? 'none kept by this web view (its entry types: ' + (busy.entryTypes.join(', ') || 'none') + ')' : busy.longTasks + ' tasks, ' + share(figures.page_long_tasks) + ' of the span'}`);
  console.log(`the hover: answered in ${(figures.hover_median_ms ?? NaN).toFixed(0)} ms`
    + ` (median of ${hovers.length}), ${(figures.hover_p95_ms ?? NaN).toFixed(0)} ms at the 95th percentile, ${(figures.hover_max_ms ?? NaN).toFixed(0)} ms at most (goal ≤ 100);`
    + ` its handlers began after ${(figures.hover_handled_median_ms ?? NaN).toFixed(0)} ms (median), ${(figures.hover_handled_p95_ms ?? NaN).toFixed(0)} ms (95th)`);
  if (memory) {
    console.log(`memory of the program's tree (PSS): idle ${memory.idle.toFixed(0)} MiB, highest during the first single run ${memory.peak.toFixed(0)} MiB:`
      + ` ${memory.added.toFixed(0)} MiB added for ${memory.imageMib.toFixed(1)} MiB of images, ${(memory.added / memory.imageMib).toFixed(1)}× (goal ≤ 20)`);
    Object.assign(figures, { run_added_mib: memory.added, run_images_mib: memory.imageMib, run_added_over_images: memory.added / memory.imageMib, idle_tree_pss_mib: memory.idle });
  }
  console.log(JSON.stringify(figures));
} finally {
  if (plugin) await plugin.stop();
  await driver.stop();
  if (svc) await svc.stop();
  rmSync(placedDir, { recursive: true, force: true });
}
