// Runs the page and plug-in tests through node's own test runner, as `node --test DIR...` would
// (the same files, each in a process of its own, N at a time), but the files that took longest
// last time start first. Node's command line sorts the files by name, so a file that mostly
// waits (the plug-in's link tests wait out the bridge's long polls, about 35 s of under 3
// CPU-seconds) started last and the phase ended with it alone, the cores idle; started among the
// first it waits while the others run.
//   node scripts/node-tests.mjs --concurrency N --shown tap|spec --tap FILE --times FILE --seed FILE DIR...
// --shown is the reporter on stdout, --tap a file that gets the TAP as well (for the counts).
// --times keeps each file's seconds of this run ("seconds file", the sum of its top-level
// tests' durations), read again for the next run's order; a file it does not list takes its
// time from --seed (kept in the tree, so a fresh build folder starts the slow ones first too),
// and a file timed nowhere counts as longest. Exits 1 when a test or a file failed.
import { run } from 'node:test';
import { spec, tap } from 'node:test/reporters';
import { createWriteStream, existsSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const argv = process.argv.slice(2);
const opts = { concurrency: 4, shown: 'tap', tap: null, times: null, seed: null };
const dirs = [];
for (let i = 0; i < argv.length; i++) {
  const m = /^--(concurrency|shown|tap|times|seed)$/.exec(argv[i]);
  if (m) opts[m[1]] = argv[++i];
  else dirs.push(argv[i]);
}

// The names node's runner takes as test files in a folder it is given.
const TEST_FILE = /(^|[-_.])test\.[cm]?js$|^test-.*\.[cm]?js$/;
function testFiles(dir, underTest = false) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) { if (e.name !== 'node_modules') out.push(...testFiles(p, underTest || e.name === 'test')); }
    else if (/\.[cm]?js$/.test(e.name) && (underTest || TEST_FILE.test(e.name))) out.push(path.resolve(p));
  }
  return out;
}

// "seconds file" lines; a later line of a file wins.
function readTimes(file) {
  const t = new Map();
  if (!file || !existsSync(file)) return t;
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const m = /^(\d+(?:\.\d+)?) (\S+)$/.exec(line.trim());
    if (m) t.set(m[2], Number(m[1]));
  }
  return t;
}
const rel = (f) => path.relative(process.cwd(), f);
const last = readTimes(opts.times), seed = readTimes(opts.seed);
const timeOf = (f) => last.get(rel(f)) ?? seed.get(rel(f)) ?? Infinity;
const files = dirs.flatMap((d) => testFiles(d)).sort((a, b) => timeOf(b) - timeOf(a) || (a < b ? -1 : 1));

const took = new Map();
const stream = run({ files, concurrency: Number(opts.concurrency) });
stream.compose(opts.shown === 'spec' ? spec : tap).pipe(process.stdout);
if (opts.tap) stream.compose(tap).pipe(createWriteStream(opts.tap));
const ended = (d) => {
  if (d.nesting !== 0 || !d.file) return;
  took.set(rel(d.file), (took.get(rel(d.file)) || 0) + (d.details && d.details.duration_ms ? d.details.duration_ms : 0) / 1000);
};
stream.on('test:pass', ended);
stream.on('test:fail', (d) => { process.exitCode = 1; ended(d); });
process.on('exit', () => {
  if (!opts.times) return;
  // The newest time of every file ever run here.
  for (const [f, s] of took) last.set(f, s);
  const part = `${opts.times}.${process.pid}`;
  writeFileSync(part, [...last].map(([f, s]) => `${s.toFixed(1)} ${f}\n`).join(''));
  renameSync(part, opts.times);
});
