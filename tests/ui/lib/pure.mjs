// Loads page scripts that need no document (pure modules, workers) into a fresh context, the
// way a worker's importScripts would, and hands back the context.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

export const UI_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui-pure');

export function loadScripts(files, extra = {}) {
  const ctx = vm.createContext(Object.assign({ console, setTimeout, clearTimeout, Date, Math, Promise }, extra));
  ctx.self = ctx;
  ctx.globalThis = ctx;
  const dirOf = (f) => path.dirname(path.join(UI_ROOT, f));
  const run = (file) => vm.runInContext(fs.readFileSync(path.join(UI_ROOT, file), 'utf8'), ctx, { filename: file });
  for (const f of files) {
    ctx.importScripts = (...names) => { for (const n of names) run(path.relative(UI_ROOT, path.join(dirOf(f), n))); };
    run(f);
  }
  return ctx;
}

// Seeded pseudo-random numbers (mulberry32): fixtures that are the same on every run.
export function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
