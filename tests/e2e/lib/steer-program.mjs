// The real program (lumivander-k4) steered from a test. Its own main page is changed through the
// software workspace (the changed copy is served instead of the built-in page): a few lines added
// to it ask the test for the next step over loopback HTTP and answer with what the page holds.
// Everything else is the program's.
//
//   const k4 = await fixture(t, { program: { steps } });   // fixture.mjs: started, and ended after the test
//   const { program: app, steer } = k4;                    // app: {proc, lines, out, err, exited, ended}
//   const state = await look(steer);                       // {ready, keyed, connected, tasks}
//   await steer.ask({ do: 'invoke', command: 'l4_open', args: {...} });
//
// K4_STEER_DEBUG=1 prints every exchange and the web view's console.
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import http from 'node:http';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir, seedAcceptedUser } from './page-host.mjs';
import { until, within } from './link-bridge.mjs';
import { patience } from './patience.mjs';

export const programExe = path.join(buildDir, 'lumivander-k4');
// Why a test of the real program cannot run here, or false: the program needs the display
// scripts/with-test-env starts for each file (Xvfb with its window manager and compositor).
export const programSkip = !process.env.DISPLAY ? 'no display' : !existsSync(programExe) ? 'lumivander-k4 is not built' : false;

// The program's main window title, as its tests look it up.
export const MAIN_TITLE = '柳青禾的晴岚画匣';

// The mapped top-level window of the process whose title is exactly `title`, or null while there
// is none. (xdotool's name search does not compare UTF-8 titles reliably, so the titles are read
// back.) A window of the process that goes away while the list is read (a tooltip, a popup) is
// passed over: it failed the whole lookup before, and a window still open read as closed. A
// search that such a window ended with an X error is made again; only one that found nothing
// says there is none. A search that meets an X error every time is not a window passing by:
// after a few it fails the lookup with the error.
const X_ERROR_SEARCHES = 20;
export function viewableWindow(pid, title) {
  const x = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', env: process.env, timeout: 10000, stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  let ids = null;
  for (let tries = 1; ids === null; tries++) {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '.*'], { encoding: 'utf8', env: process.env, timeout: 10000 });
    if (r.status === 0) ids = r.stdout.trim().split('\n').filter(Boolean);
    else if (!/X Error/.test(r.stderr || '')) return null; // none there (yet)
    else if (tries >= X_ERROR_SEARCHES) throw new Error(`the window search met an X error ${tries} times in a row: ${r.stderr.trim()}`);
  }
  for (const id of ids) {
    try {
      if (x('xdotool', ['getwindowname', id]) !== title) continue;
      if (/Map State: IsViewable/.test(x('xwininfo', ['-id', id]))) return id;
    } catch { /* gone since the list was read */ }
  }
  return null;
}

// The test's end of the page's steering: the page long-polls GET /next for a step, says at once
// that it got it (POST /got) and posts its answer to /reply. A poll cut off by a reload is
// dropped; a step handed to a poll whose page was already going (no word of it within a few
// seconds) is handed again to the next poll, and a page given a step twice answers it once.
// A page told to reload does so only once its answer is in, and then asks for nothing more: the
// page before a reload keeps running until the new load commits, which on a busy machine is
// seconds later, and a step it took then (the key for the keyring) died with it unanswered.
export function startSteering() {
  const polls = [];
  const waiting = new Map();
  const got = new Set();
  let seq = 0;
  // Closed (at the test's end, or by the fixture at the file's deadline), a step under way
  // fails at once: its waits kept the file's process alive long after its last test.
  let closed = false;
  const CLOSED = 'the steering was closed';
  const server = http.createServer((req, res) => {
    if (process.env.K4_STEER_DEBUG) console.log('[steer]', req.method, req.url);
    res.setHeader('Access-Control-Allow-Origin', '*');
    // A step may carry a key: nothing of this exchange is kept in the web view's cache.
    res.setHeader('Cache-Control', 'no-store');
    if (req.method === 'GET' && req.url.startsWith('/next')) {
      polls.push(res);
      req.on('close', () => { const i = polls.indexOf(res); if (i >= 0) polls.splice(i, 1); });
      return;
    }
    if (req.method === 'POST' && req.url.startsWith('/got?id=')) {
      got.add(Number(req.url.slice('/got?id='.length)));
      res.end('{}');
      return;
    }
    if (req.method === 'POST' && req.url === '/reply') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        res.end('{}');
        const msg = JSON.parse(body);
        const w = waiting.get(msg.id);
        if (w) { waiting.delete(msg.id); w(msg); }
      });
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  const listening = new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
  return {
    listening,
    // One step: sent on the newest open poll, answered with the page's reply, which is waited
    // for up to the file's limit (or `ms`: a look is asked again instead).
    async ask(step, ms = patience()) {
      const id = ++seq;
      let answer = null;
      const answered = new Promise((resolve) => waiting.set(id, (msg) => { answer = msg; resolve(msg); }));
      const end = Date.now() + ms;
      for (;;) {
        const res = await within('the page asks for a step (' + step.do + ')', () => { if (closed) throw new Error(step.do + ': ' + CLOSED); return polls.pop(); }, Math.max(1, end - Date.now()));
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ ...step, id }));
        await within('the page takes the step', () => got.has(id) || answer || closed || Date.now() > end, 5000).catch(() => {});
        if (got.has(id) || answer || closed || Date.now() > end) break;
      }
      // The time-out is cleared once answered: a pending one kept the test file alive up to a
      // minute after its last test.
      let timer = null;
      const timedOut = new Promise((r) => { timer = setTimeout(() => r({ error: 'no answer' }), Math.max(1, end - Date.now())); });
      const msg = await Promise.race([answered, timedOut]);
      clearTimeout(timer);
      if (msg.error) throw new Error(step.do + ': ' + msg.error);
      return msg.value;
    },
    close() {
      closed = true;
      for (const r of polls.splice(0)) r.destroy();
      for (const [id, w] of waiting) { waiting.delete(id); w({ error: CLOSED }); }
      server.close();
    },
  };
}

// The lines added to the workspace copy of the main page (or of another page a test steers).
// They use only what the page has. `extra`: further steps for one test file, as the source
// text of object members.
export const steeringScript = (port, extra = '') => `<script>
(() => {
  const base = 'http://127.0.0.1:${port}';
  const tasks = () => (typeof taskList === 'undefined' ? [] : taskList).filter((t) => t.kind === 'generation').map((t) => {
    const card = typeof taskCardEl === 'function' ? taskCardEl(t.id) : null;
    return {
      id: t.id, taskId: t.taskId, status: t.status, sub: t.sub, runId: t.cacheRunId || '',
      docId: t.captureSnapshot ? t.captureSnapshot.docId : null,
      shots: (t.shots || []).map((s) => ({ done: !!s.done, image: !!s.imgId })),
      buttons: card ? Array.from(card.querySelectorAll('.t-acts button')).map((b) => b.textContent.trim()) : null,
    };
  });
  const steps = {
    state: (step) => ({
      ready: typeof aiBeginImmediate === 'function' && !!window.settingsRuntime && typeof aiRuntime !== 'undefined',
      keyed: typeof aiRuntime !== 'undefined' && !!step.key && aiRuntime.apiKey === step.key,
      connected: typeof linkRuntime !== 'undefined' && linkRuntime.connected === true,
      tasks: tasks(),
    }),
    seed: ({ device, key, record }) => { localStorage.setItem('lumivander.device-id.v1', device); localStorage.setItem(key, record); return true; },
    // The loop below reloads once this answer is in.
    reload: () => true,
    key: async ({ value }) => { settingsRuntime.otherKey = value; await settingsSave(); return true; },
    run: ({ prompt, batch }) => {
      aiRuntime.prompt = prompt; aiRuntime.batch = batch; aiRuntime.antiMode = 0; aiRuntime.currentTaskId = '';
      aiBeginImmediate({});
      return true;
    },
    inspect: ({ taskId }) => {
      const t = taskList.find((x) => x.taskId === taskId);
      return t && { src: t.sourceImgId, held: !!t.sourceImgId && IMG.has(t.sourceImgId), files: Array.from(t._cachedFiles || []), writing: !!t._cacheWriting, dirty: !!t._cacheDirty, pending: !!taskSourceRegistration(t), start: !!t._recordsStartPending };
    },
    listen: async ({ name }) => {
      const seen = (window.__steerEvents = window.__steerEvents || {});
      seen[name] = seen[name] || [];
      await window.__K4__.listen(name, (ev) => seen[name].push(ev && typeof ev === 'object' && 'payload' in ev ? ev.payload : ev));
      return true;
    },
    events: ({ name }) => ((window.__steerEvents || {})[name] || []).slice(),
    invoke: ({ command, args }) => window.__K4__.invoke(command, args),
    // Commands sent without waiting for their answers, so that a kill lands in their middle.
    fire: ({ command, list }) => { for (const args of list) window.__K4__.invoke(command, args).catch(() => {}); return list.length; },
    press: ({ taskId, attr }) => {
      const t = taskList.find((x) => x.taskId === taskId);
      const button = t && taskCardEl(t.id) && taskCardEl(t.id).querySelector('[' + attr + ']');
      if (!button) throw new Error('no ' + attr + ' on ' + taskId);
      button.click();
      return true;
    },
    ${extra}
  };
  (async () => {
    const replies = new Map();
    for (;;) {
      let step;
      try {
        step = await (await fetch(base + '/next')).json();
      } catch (_) { await new Promise((r) => setTimeout(r, 200)); continue; }
      fetch(base + '/got?id=' + step.id, { method: 'POST' }).catch(() => {});
      if (!replies.has(step.id)) {
        replies.set(step.id, (async () => {
          try { return { value: await steps[step.do](step) }; } catch (e) { return { error: String((e && e.stack) || e) }; }
        })());
      }
      const reply = await replies.get(step.id);
      try { await fetch(base + '/reply', { method: 'POST', body: JSON.stringify({ id: step.id, ...reply }) }); } catch (_) {}
      if (step.do === 'reload' && !reply.error) { location.reload(); return; }
    }
  })();
})();
</script>
`;

// The program on `env` (and `args`), its output kept line by line: `out` and `err` apart, and
// `lines` both in the order they came; `ended` is its exit once it has ended, else null.
export function startProgram(env, args = []) {
  if (process.env.K4_STEER_DEBUG) env = { ...env, K4_WEBVIEW_CONSOLE: '1' };
  const proc = spawn(programExe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const app = { proc, lines: [], out: [], err: [], exited: null, ended: null };
  const keep = (own) => (c) => { const got = c.toString('utf8').split('\n').filter(Boolean); own.push(...got); app.lines.push(...got); };
  proc.stdout.on('data', keep(app.out));
  proc.stderr.on('data', keep(app.err));
  // A program that could not be started at all has no exit to wait for.
  app.exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => resolve({ code, signal }));
    proc.on('error', (error) => { if (proc.pid === undefined) resolve({ code: null, signal: null, error }); });
  });
  app.exited.then((e) => { app.ended = e; });
  return app;
}

// The workspace copy of the main page (made by a first start of the back end on this HOME)
// given the steering lines for the steering on `port` (and a file's own `steps`), with an
// accepted user whose setup is done: a first start's setup window would lock main.
export function steerMainPage(home, port, steps = '') {
  const mainCopy = path.join(home.env.XDG_CONFIG_HOME, 'com.lumivander.qinglan.k4', 'agent-workspace', 'ui-pure', 'ui.html');
  const official = readFileSync(mainCopy, 'utf8');
  assert.ok(official.includes('</body>'), mainCopy);
  writeFileSync(mainCopy, official.replace('</body>', steeringScript(port, steps) + '</body>'));
  seedAcceptedUser(home);
}

// Until the started program's bridge listens and its steered main page answers.
export async function steeredUp(app, steer) {
  await until('the program\'s bridge listens', () => app.lines.some((l) => l.startsWith('[link] K4 链路桥运行在')) || app.proc.exitCode !== null, 60000);
  assert.equal(app.proc.exitCode, null, app.lines.join('\n'));
  await until('the main page is up', async () => (await look(steer)).ready, 60000);
}

// A look is safe to ask again: a poll cut off by a page load is only seen closed later.
export async function look(steer, key) {
  for (let tries = 1; ; tries++) {
    try { return await steer.ask({ do: 'state', key }, 10000); } catch (e) { if (tries >= 6) throw e; }
  }
}
