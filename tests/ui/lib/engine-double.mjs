// The engine double of tests/doubles on a free loopback port, with its behaviour file in a
// temporary folder that a test rewrites while it runs. The page code addresses the engine's
// fixed port; `routeFetch` sends those requests to the double's real socket instead, so the
// client code runs unchanged without taking the fixed port from other test runs.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const DOUBLE = path.resolve(here, '../../doubles/engine_double.py');
const PYTHON = process.env.K4_TEST_PYTHON || '/usr/bin/python3';

export async function startEngineDouble(behaviour = {}, { engine = 'matting', port: fixedPort = 0 } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'k4-engine-double-'));
  const script = path.join(dir, engine === 'match' ? 'match_server.py' : 'multi_engine_server.py');
  const recordFile = path.join(dir, 'record.jsonl');
  const write = (b) => writeFileSync(script + '.behaviour.json', JSON.stringify(Object.assign({ record: recordFile }, b)));
  write(behaviour);
  const proc = spawn(PYTHON, [DOUBLE, '--engine', engine, '--port', String(fixedPort), '--script', script, '--models', path.join(dir, 'models')], { stdio: ['ignore', 'pipe', 'pipe'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('engine double did not listen: ' + out)), 10000);
    proc.stdout.on('data', (c) => {
      out += c;
      const m = /ENGINE_DOUBLE (\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error('engine double ended ' + code + ': ' + out)); });
  });
  proc.removeAllListeners('exit');
  const records = () => (existsSync(recordFile) ? readFileSync(recordFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
  return {
    port, dir, proc,
    setBehaviour: write,
    records,
    count: (event) => records().filter((r) => r.event === event).length,
    // Stopping twice (the test, then its fixture) waits for nothing the second time.
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) { proc.kill('SIGTERM'); await new Promise((r) => proc.once('exit', r)); }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A fetch that sends requests for 127.0.0.1:<from> to 127.0.0.1:<to>; everything else to `base`.
export function routeFetch(base, from, to) {
  const prefix = 'http://127.0.0.1:' + from;
  const routed = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (url.startsWith(prefix)) return base('http://127.0.0.1:' + to + url.slice(prefix.length), init);
    return base(input, init);
  };
  routed.calls = 0;
  return routed;
}
