// The benches are not run by `make test`, yet most of them start the program, its page host or
// its doubles through the tests' own libraries (tests/e2e/lib). A change there that renames or
// moves an export leaves a bench that no longer starts, unnoticed until someone measures: the
// whole-run bench did not start once its program starter had moved into the fixture. So every
// name a bench imports from a module of this tree must be one that module exports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const BENCH = path.join(ROOT, 'bench');

function scripts(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return scripts(p);
    return e.name.endsWith('.mjs') ? [p] : [];
  });
}

// `import { a, b as c } from './x.mjs'` and `import d, { a } from './x.mjs'`: the names asked
// of each module of this tree.
function namedImports(file) {
  const src = readFileSync(file, 'utf8');
  const out = [];
  for (const m of src.matchAll(/^import\s+(?:[\w$]+\s*,\s*)?\{([^}]*)\}\s*from\s*'(\.[^']+)'/gm)) {
    const names = m[1].split(',').map((s) => s.trim().split(/\s+as\s+/)[0]).filter(Boolean);
    out.push({ module: path.resolve(path.dirname(file), m[2]), names });
  }
  return out;
}

test('every name a bench imports from this tree is exported there', async () => {
  const files = scripts(BENCH);
  assert.ok(files.length > 10, 'the benches were found');
  const missing = [];
  let asked = 0;
  for (const file of files) {
    for (const { module, names } of namedImports(file)) {
      const mod = await import(pathToFileURL(module).href);
      for (const name of names) {
        asked++;
        if (!(name in mod)) missing.push(`${path.relative(ROOT, file)}: ${name} from ${path.relative(ROOT, module)}`);
      }
    }
  }
  assert.ok(asked > 20, 'the benches\' imports were read');
  assert.deepEqual(missing, []);
});
