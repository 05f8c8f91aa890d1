// The online service and relay-line doubles of tests/doubles as child processes: each prints
// its ports on its first line and ends when its standard input closes.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { repoRoot } from './page-host.mjs';
import { patience } from './patience.mjs';

const PYTHON = process.env.K4_TEST_PYTHON || '/usr/bin/python3';
const DOUBLES = path.join(repoRoot, 'tests', 'doubles');

function startDouble(script, args, prefix) {
  const proc = spawn(PYTHON, [path.join(DOUBLES, script), ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  const errors = [];
  proc.stderr.on('data', (c) => errors.push(c.toString('utf8')));
  return new Promise((resolve, reject) => {
    let buffered = '';
    // A double that never reported is taken down: left running, it kept the test file's process
    // alive after its set-up had failed, until the runner stopped the file at its limit.
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error(script + ' 一直没有报到：' + errors.join(''))); }, patience());
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(script + ' 提前退出 (' + code + ')：' + errors.join(''))); });
    proc.stdout.on('data', (chunk) => {
      buffered += chunk.toString('utf8');
      const nl = buffered.indexOf('\n');
      if (nl < 0) return;
      const words = buffered.slice(0, nl).trim().split(/\s+/);
      if (words[0] !== prefix) return;
      clearTimeout(timer);
      proc.removeAllListeners('exit');
      const exited = new Promise((r) => proc.on('exit', r));
      resolve({
        proc,
        ports: words.slice(1).map(Number),
        stop: () => { if (proc.exitCode === null) proc.stdin.end(); return exited; },
      });
    });
  });
}

// The online service: `base` is its address; `control(path, body)` drives its /__double/ routes.
// `args`: ['--dev'] answers as a development service (verification codes in the reply).
export async function startOnlineService(args = []) {
  const d = await startDouble('online_service_double.py', args, 'ONLINE_SERVICE');
  const base = 'http://127.0.0.1:' + d.ports[0];
  async function control(route, body) {
    const res = await fetch(base + '/__double/' + route, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
    return res.json();
  }
  return { ...d, base, control };
}

// Relay lines over TLS; `lines` as ['300:0', '500:12', ...] (delay in ms : balance).
export async function startRelayLines(tlsDir, lines) {
  const d = await startDouble('relay_line_double.py', ['--tls-dir', tlsDir, ...lines.flatMap((l) => ['--line', l])], 'RELAY_LINES');
  return { ...d, urls: d.ports.map((p) => 'https://127.0.0.1:' + p) };
}

// ComfyUI's /system_stats: `base` + "/ok", "/html" or "/locked" is one kind of server each.
export async function startComfyDouble() {
  const d = await startDouble('comfy_double.py', [], 'COMFY_DOUBLE');
  const base = 'http://127.0.0.1:' + d.ports[0];
  const requests = async () => (await fetch(base + '/__double/requests')).json();
  return { base, requests, stop: d.stop };
}

// A double's /__double/ control routes: GET without a body, POST with one.
function controller(base) {
  return async (route, body) => {
    const res = await fetch(base + '/__double/' + route, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
    return res.json();
  };
}

// ComfyUI's server API at `base` (switches, release, prompts through `control`).
export async function startComfyServer() {
  const d = await startDouble('comfy_double.py', [], 'COMFY_DOUBLE');
  const base = 'http://127.0.0.1:' + d.ports[0];
  return { ...d, base, control: controller(base) };
}

// RunningHub's OpenAPI and bridge routes at `base`.
export async function startRunningHub() {
  const d = await startDouble('runninghub_double.py', [], 'RUNNINGHUB_DOUBLE');
  const base = 'http://127.0.0.1:' + d.ports[0];
  return { ...d, base, control: controller(base) };
}

// A model download server over TLS serving the files under `filesDir`; DIR/ca.pem is its authority.
export async function startModelDownloads(tlsDir, filesDir) {
  const d = await startDouble('model_download_double.py', ['--tls-dir', tlsDir, '--files', filesDir], 'MODEL_DOWNLOADS');
  const base = 'https://127.0.0.1:' + d.ports[0];
  return { ...d, base };
}

// The DLSS worker of the online service: `base` is its address; `control(path, body)` drives its
// /__double/ routes (switches, requests, jobs).
export async function startDlssWorker(args = []) {
  const d = await startDouble('dlss_worker_double.py', args, 'DLSS_WORKER');
  const base = 'http://127.0.0.1:' + d.ports[0];
  async function control(route, body) {
    const res = await fetch(base + '/__double/' + route, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
    return res.json();
  }
  return { ...d, base, control };
}

// A chat-model provider (OpenAI-compatible, Anthropic, Gemini): `base(host)` is its address on
// one of the listening hosts; `control(path, body)` drives its /__double/ routes.
// `args`: ['--host', '127.0.0.2', '--key', K, '--port', '11434'].
export async function startChatModel(args = []) {
  const d = await startDouble('chat_model_double.py', args, 'CHAT_MODEL_DOUBLE');
  const port = d.ports[0];
  const base = (hostName = '127.0.0.1') => 'http://' + hostName + ':' + port;
  const first = args.indexOf('--host');
  const control = controller(base(first >= 0 ? args[first + 1] : '127.0.0.1'));
  const requests = async () => (await control('requests')).requests;
  return { ...d, port, base, control, requests };
}

// The course card's intake storage: uploads by ticket and download bodies (see its docstring).
export async function startIntakeStorage() {
  const d = await startDouble('intake_storage_double.py', [], 'INTAKE_STORAGE');
  const base = 'http://127.0.0.1:' + d.ports[0];
  async function control(route, body) {
    const res = await fetch(base + '/__double/' + route, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
    return res.json();
  }
  return { ...d, base, control };
}

// The relay's web server (tests/doubles/http_peer.py): `base` is its address on 127.0.0.1.
export async function startHttpPeer() {
  const d = await startDouble('http_peer.py', [], 'HTTP_PEER');
  return { ...d, port: d.ports[0], base: 'http://127.0.0.1:' + d.ports[0] };
}
