// The plug-in package as the build leaves it beside the program (build/uxp-bridge): the
// installer's folder rules, the manifest Photoshop and the program read, exactly the tree's
// files, a digest that two builds agree on, and the plug-in's own code type-checked against
// the published declarations of Photoshop's UXP interfaces.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync, utimesSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { REPO_ROOT, SOURCE_PLUGIN } from './harness.mjs';

const BUILD = process.env.K4_BUILD_DIR || path.join(REPO_ROOT, 'build');
const BUILT = path.join(BUILD, 'uxp-bridge');
const skip = existsSync(path.join(BUILT, 'manifest.json')) ? false : 'the package is not built (build/uxp-bridge)';

// The folder read of the installer: names sorted by their bytes, folders depth first; a link
// anywhere fails it.
function files(root) {
  const out = [];
  const walk = (dir, rel) => {
    const names = readdirSync(dir).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    for (const n of names) {
      const p = path.join(dir, n), r = rel ? rel + '/' + n : n;
      const st = lstatSync(p);
      if (st.isSymbolicLink()) throw new Error('a link in the package: ' + r);
      if (st.isDirectory()) walk(p, r); else out.push({ rel: r, size: st.size, bytes: readFileSync(p) });
    }
  };
  walk(root, '');
  return out;
}
const sha = (b) => createHash('sha256').update(b).digest('hex');
const digest = (root) => sha(Buffer.from(JSON.stringify(files(root).map((f) => [f.rel, sha(f.bytes)])), 'utf8'));
const programVersion = () => /std::string version = "([^"]+)"/.exec(readFileSync(path.join(REPO_ROOT, 'src', 'core', 'app.h'), 'utf8'))[1];
const numbers = (v) => v.split('.').slice(0, 3).map(Number);
const notBelow = (a, b) => { for (let i = 0; i < 3; i++) if (numbers(a)[i] !== numbers(b)[i]) return numbers(a)[i] > numbers(b)[i]; return true; };

test('the built package keeps the installer\'s folder rules and holds exactly the tree\'s plug-in', { skip }, () => {
  const list = files(BUILT);
  assert.ok(list.length <= 400, list.length + ' files: the installer reads at most 400');
  const total = list.reduce((s, f) => s + f.size, 0);
  assert.ok(total <= 20 * 1024 * 1024, total + ' bytes: the installer reads at most 20 MiB');
  const tree = files(SOURCE_PLUGIN);
  assert.deepEqual(list.map((f) => f.rel), tree.map((f) => f.rel), 'the build added or dropped files');
  for (let i = 0; i < list.length; i++) assert.ok(list[i].bytes.equals(tree[i].bytes), list[i].rel + ' differs from the tree\'s');
});

test('the manifest is what Photoshop and the installer read, at the program\'s own version', { skip }, () => {
  const m = JSON.parse(readFileSync(path.join(BUILT, 'manifest.json'), 'utf8'));
  assert.equal(m.manifestVersion, 5);
  assert.equal(typeof m.id, 'string');
  assert.ok(m.id.length > 0);
  assert.equal(path.basename(m.main), m.main, 'main names a file in a subfolder');
  assert.ok(lstatSync(path.join(BUILT, m.main)).isFile());
  assert.deepEqual([typeof m.host, Array.isArray(m.host), m.host.app], ['object', false, 'PS']);
  assert.match(m.host.minVersion, /^\d+\.\d+\.\d+$/);
  assert.equal(m.version, programVersion(), 'the page would offer an update to a plug-in older than the program, or never offer one');
  assert.ok(notBelow(m.version, '1.9.4'), 'older than the oldest plug-in the program works with');
  assert.deepEqual([...m.requiredPermissions.network.domains].sort(), ['http://127.0.0.1:37889', 'http://localhost:37889'], 'network access beyond the bridge\'s two origins');
  const panels = m.entrypoints.filter((e) => e.type === 'panel');
  assert.equal(panels.length, 1);
  assert.equal(panels[0].label.default, '晴岚画匣 K4 连接 PS 插件工具', 'the menu entry the program tells users to open has another name');
});

test('two builds of the package have one digest, whatever the file dates', { skip }, () => {
  const work = mkdtempSync(path.join(os.tmpdir(), 'k4-uxp-builds-'));
  try {
    const copies = ['one', 'two'].map((n) => path.join(work, n));
    for (const [i, dst] of copies.entries()) {
      execFileSync('cmake', ['-D', 'SRC=' + SOURCE_PLUGIN, '-D', 'DST=' + dst, '-P', path.join(REPO_ROOT, 'cmake', 'k4_copy_uxp_bridge.cmake')]);
      for (const f of files(dst)) utimesSync(path.join(dst, f.rel), 1e9 + i * 1e6, 1e9 + i * 1e6);
    }
    const [a, b] = copies.map(digest);
    assert.match(a, /^[0-9a-f]{64}$/);
    assert.equal(a, b);
    assert.equal(digest(BUILT), a, 'the package beside the program is not what the build step makes');
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test('the plug-in type-checks against @types/photoshop and @adobe/cc-ext-uxp-types', () => {
  const tsc = path.join(REPO_ROOT, 'node_modules', 'typescript', 'bin', 'tsc');
  const r = spawnSync(process.execPath, [tsc, '-p', path.join(REPO_ROOT, 'tests', 'uxp', 'jsconfig.json')], { encoding: 'utf8' });
  assert.equal(r.status, 0, 'tsc --checkJs found calls Photoshop does not have:\n' + r.stdout + r.stderr);
  // No cast to any may hide such a call.
  for (const f of files(SOURCE_PLUGIN).filter((x) => x.rel.endsWith('.js'))) {
    assert.doesNotMatch(f.bytes.toString('utf8'), /@type \{any\}|\bas any\b|@ts-ignore|@ts-nocheck|@ts-expect-error/, f.rel);
  }
});
