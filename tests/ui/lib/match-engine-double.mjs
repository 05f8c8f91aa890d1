// The match-engine double of tests/doubles on a free loopback port (or the engine's fixed
// port when a real page must reach it), with a behaviour file a test rewrites while it runs.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { chunk, ihdr, decode } from './png.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DOUBLE = path.resolve(here, '../../doubles/match_engine_double.py');
const PYTHON = process.env.K4_TEST_PYTHON || '/usr/bin/python3';

export async function startMatchEngineDouble(behaviour = {}, { port = 0 } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'k4-match-double-'));
  const file = path.join(dir, 'behaviour.json'), record = path.join(dir, 'record.jsonl');
  const write = (b) => writeFileSync(file, JSON.stringify(b));
  write(behaviour);
  const proc = spawn(PYTHON, [DOUBLE, '--port', String(port), '--behaviour', file, '--record', record], { stdio: ['ignore', 'pipe', 'pipe'] });
  const bound = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('match-engine double did not listen: ' + out)), 15000);
    proc.stdout.on('data', (c) => { out += c; const m = /MATCH_ENGINE_DOUBLE (\d+)/.exec(out); if (m) { clearTimeout(timer); resolve(Number(m[1])); } });
    proc.stderr.on('data', (c) => { out += c; });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error('match-engine double ended ' + code + ': ' + out)); });
  });
  proc.removeAllListeners('exit');
  const records = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
  return {
    port: bound, setBehaviour: write, records,
    processed: () => records().filter((r) => r.path === '/process'),
    // Stopping twice (the test, then its fixture) waits for nothing the second time.
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) { proc.kill('SIGTERM'); await new Promise((r) => proc.once('exit', r)); }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// RGBA PNG encoding and decoding for the dispatcher's `toBlob` / `fromBlob` in Node.
export function rgbaPng(img) {
  const { width: w, height: h, data } = img, raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) Buffer.from(data.buffer, data.byteOffset + y * w * 4, w * 4).copy(raw, y * (w * 4 + 1) + 1);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), ihdr(w, h, { colourType: 6 }), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND')]);
}
export const toBlob = async (img) => new Blob([rgbaPng(img)], { type: 'image/png' });
export async function fromBlob(blob) {
  const d = decode(Buffer.from(await blob.arrayBuffer()));
  if (d.channels !== 4) throw new Error('not RGBA');
  return { data: new Uint8ClampedArray(d.pixels), width: d.width, height: d.height };
}
