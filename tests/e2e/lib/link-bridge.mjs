// The Photoshop link end to end: k4-page-host with its link bridge on the program's fixed port
// (127.0.0.1:37889) and the plug-in double long-polling it. The port is the plug-in's, not
// ours to choose, so each file runs in a network of its own (scripts/run-e2e).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, readLines, repoRoot, tempHome } from './page-host.mjs';
import { patience } from './patience.mjs';

export const BRIDGE_PORT = 37889;
export const PLUGIN_DOUBLE = path.join(repoRoot, 'tests', 'doubles', 'uxp_plugin_double.py');
const PYTHON = process.env.K4_TEST_PYTHON || '/usr/bin/python3';

async function startOnce(home, extra = []) {
  const proc = spawn(path.join(buildDir, 'k4-page-host'), ['--port', '0', '--link-bridge', ...extra], { env: home.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let base = '', token = '', bridge = null;
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('k4-page-host 一直没有报到')), patience());
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`k4-page-host 提前退出 (${code})\n${lines.join('\n')}`)); });
    const seen = (line) => {
      lines.push(line);
      const m = /^K4_PAGE_HOST (\S+) (\S+)$/.exec(line);
      if (m) { base = m[1]; token = m[2]; }
      if (line.startsWith('[link] K4 链路桥运行在 127.0.0.1:')) bridge = true;
      else if (/^\[link\] \d+ 启动失败/.test(line)) bridge = false;
      // The bridge reports before the host does, so the host line ends the wait.
      if (base && bridge !== null) { clearTimeout(timer); resolve(); }
    };
    readLines(proc.stdout, seen);
    readLines(proc.stderr, seen);
  });
  // A host that never reported is taken down: left running, it kept the test file's process
  // alive until the runner stopped the file at its limit (canvas-workbench, loaded).
  await ready.catch((e) => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    throw e;
  });
  proc.removeAllListeners('exit');
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    return exited;
  };
  return { base, token, proc, lines, bridge, stop };
}

// Starts the host with its bridge. Another test or program may hold the fixed port for a
// moment: the start is retried for up to 15 s before that counts as a failure.
// `env` adds variables (a resource folder, scripted dialogs) to the host's environment; `args`
// adds host switches (such as "--relay-public-port").
export async function startLinkPageHost({ env, args = [] } = {}) {
  const home = tempHome('k4-link-e2e-');
  if (env) Object.assign(home.env, typeof env === 'function' ? env(home.home) : env);
  const end = Date.now() + 15000;
  for (;;) {
    const host = await startOnce(home, args).catch((e) => { home.remove(); throw e; });
    if (host.bridge) {
      async function invoke(command, args = {}) {
        const res = await fetch(`${host.base}ipc/${encodeURIComponent(command)}`, {
          method: 'POST',
          headers: { 'X-K4-Token': host.token, 'X-K4-Label': 'main', 'X-K4-Page': '/ui.html', 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        });
        const kind = res.headers.get('x-k4-reply');
        if (kind === 'bytes') return { ok: res.status === 200, status: res.status, kind, value: Buffer.from(await res.arrayBuffer()) };
        const text = await res.text();
        return { ok: res.status === 200, status: res.status, kind, value: text ? JSON.parse(text) : null };
      }
      const stop = async () => { const r = await host.stop(); home.remove(); return r; };
      return { ...host, invoke, stop, home: home.home };
    }
    await host.stop();
    if (Date.now() > end) { home.remove(); throw new Error(`链路桥端口 ${BRIDGE_PORT} 一直被占用：\n${host.lines.join('\n')}`); }
    await new Promise((r) => setTimeout(r, 500));
  }
}

// Runs the plug-in double ("run" mode) against the bridge; `events` collects its JSON lines.
// `docs` turns on the double's Photoshop model; `send` then activates, closes or reselects a
// document ("activate 102", "close 101"); `announce` is the action list it announces when ready.
// `layerDoc` (a JSON file) gives it a layered document of the process-video tool; `noPause`
// drops its pause between polls.
export function startPluginDouble({ script = {}, maxCommands = 1, deadline = 20, wait = 5000, lack = [], version = null, docs = null, placedDir = null, announce = null, layerDoc = null, noPause = false } = {}) {
  const args = [PLUGIN_DOUBLE, 'run', '--port', String(BRIDGE_PORT), '--script', JSON.stringify(script),
    '--max-commands', String(maxCommands), '--deadline', String(deadline), '--wait', String(wait)];
  if (version) args.push('--bridge-version', version);
  for (const action of lack) args.push('--lack', action);
  if (docs) args.push('--docs', JSON.stringify(docs));
  // What the double places is written somewhere of the test's, never into the work tree.
  const ownPlaced = placedDir ? null : mkdtempSync(path.join(os.tmpdir(), 'k4-placed-'));
  args.push('--placed-dir', placedDir || ownPlaced);
  if (announce) args.push('--announce', JSON.stringify(announce));
  if (layerDoc) args.push('--layer-doc', layerDoc);
  if (noPause) args.push('--no-pause');
  const proc = spawn(PYTHON, args, { stdio: [docs || layerDoc ? 'pipe' : 'ignore', 'pipe', 'pipe'] });
  const events = [];
  const errors = [];
  readLines(proc.stdout, (line) => { try { events.push(JSON.parse(line)); } catch (_) { errors.push(line); } });
  readLines(proc.stderr, (line) => errors.push(line));
  const exited = new Promise((resolve) => proc.on('exit', (code) => {
    if (ownPlaced) rmSync(ownPlaced, { recursive: true, force: true });
    resolve(code);
  }));
  return {
    proc, events, errors, exited,
    send(line) { proc.stdin.write(line + '\n'); },
    stop() { if (proc.exitCode === null) proc.kill('SIGTERM'); return exited; },
  };
}

// Waits until `fn` gives something and returns it. `ms` is how long that takes on a quiet
// machine: the wait itself goes on to the file's limit (patience.mjs) and only then fails, and
// a wait that took more than ten times `ms` says so on the file's output.
export async function until(what, fn, ms = 15000) {
  const start = Date.now();
  const v = await within(what, fn, patience());
  const took = Date.now() - start;
  if (took > 10 * ms) process.stderr.write(`[e2e] ${what}: ${took} ms (usually within ${ms} ms)\n`);
  return v;
}

// The same with a bound that is the caller's own: a step that is tried for a while and then
// given up (the caller catches the error), or a protocol's own time-out.
// A try that itself never ends (an answer that never comes) fails the wait at its end too,
// under the wait's name.
export async function within(what, fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    let timer = null;
    const cut = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`等了 ${ms} ms：${what}（最后一次查看一直没有回音）`)), Math.max(1, end - Date.now()) + 1000);
    });
    let v;
    try {
      v = await Promise.race([fn(), cut]);
    } finally {
      clearTimeout(timer);
    }
    if (v) return v;
    if (Date.now() > end) throw new Error(`等了 ${ms} ms：${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
