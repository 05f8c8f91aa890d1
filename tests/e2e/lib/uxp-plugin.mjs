// The program's own Photoshop plug-in (uxp-bridge) for the end-to-end tests: its files run
// unchanged in the UXP harness (tests/uxp/run-plugin.mjs) over the Photoshop model, as a
// child process that pairs with the bridge on the program's fixed port and long-polls it.
// It takes the place of the Python plug-in double wherever a test needs "the plug-in"; the
// double stays for plug-ins that misbehave.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { readLines, repoRoot } from './page-host.mjs';

export const PLUGIN_RUNNER = path.join(repoRoot, 'tests', 'uxp', 'run-plugin.mjs');

// `docs`: the open documents ([{id, name, width, height, pattern, selection, layers, ...}],
// the first in front); `layerDoc`: a layered document file instead; `placedDir`: where what
// the plug-in places is kept (a temporary folder of its own otherwise); `pluginDir`: another
// copy of the package (an installed one); `deadline`: seconds until the plug-in's panel closes.
// Returns {proc, events, errors, exited, send(line), stop(), refusals()} like the double's
// starter: `events` are the JSON lines, `send` a line of what the user does in Photoshop.
export function startUxpPlugin({ docs = [], layerDoc = null, placedDir = null, pluginDir = null, deadline = 0, maxCommands = 0, pickFile = null } = {}) {
  const own = placedDir ? null : mkdtempSync(path.join(os.tmpdir(), 'k4-uxp-placed-'));
  const args = [PLUGIN_RUNNER, '--docs', JSON.stringify(docs), '--placed-dir', placedDir || own];
  if (layerDoc) args.push('--layer-doc', layerDoc);
  if (pluginDir) args.push('--plugin-dir', pluginDir);
  if (deadline) args.push('--deadline', String(deadline));
  if (maxCommands) args.push('--max-commands', String(maxCommands));
  if (pickFile) args.push('--pick-file', pickFile);
  const proc = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const events = [];
  const errors = [];
  readLines(proc.stdout, (line) => { try { events.push(JSON.parse(line)); } catch (_) { errors.push(line); } });
  readLines(proc.stderr, (line) => errors.push(line));
  const exited = new Promise((resolve) => proc.on('exit', (code) => {
    if (own) rmSync(own, { recursive: true, force: true });
    resolve(code);
  }));
  let syncs = 0;
  return {
    proc, events, errors, exited,
    send(line) { proc.stdin.write(line + '\n'); },
    // Resolves once every record the plug-in's side wrote before now has been read here: what
    // the page already shows has then reached `events` too.
    sync() {
      const n = ++syncs;
      proc.stdin.write(`sync ${n}\n`);
      return new Promise((resolve, reject) => {
        const check = () => {
          if (events.some((e) => e.ev === 'synced' && e.n === n)) resolve();
          else if (proc.exitCode !== null || proc.signalCode !== null) reject(new Error('the plug-in\'s process ended'));
          else setTimeout(check, 5);
        };
        check();
      });
    },
    stop() { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM'); return exited; },
    // What Photoshop refused of the plug-in (a change outside a modal scope, a malformed
    // descriptor, a buffer that does not fit): a test that ends with any has found a fault.
    refusals: () => events.filter((e) => e.ev === 'refused'),
  };
}
