#!/usr/bin/env node
// The plug-in's own code, run in the UXP harness over the Photoshop model, as a process of its
// own beside the program (as Photoshop is). Every step is one JSON line on standard output:
// what the plug-in said to the bridge ("paired", "ready", "poll", "result", "event") and what
// happened in Photoshop (the model's records: "placed", "layerProps", "group", ...).
// Lines on standard input are what the user does in Photoshop meanwhile ("activate 102",
// "close 101", "select 101 0 0 64 48", "edit 101", ...: see PhotoshopModel.command), and
// "hold <action> on|off" keeps commands of one action back (a Photoshop busy with them).
//
//   run-plugin.mjs [--plugin-dir DIR] [--docs JSON] [--layer-doc FILE] [--placed-dir DIR]
//                  [--deadline S] [--max-commands N] [--pick-file FILE]
import path from 'node:path';
import { loadPlugin, SOURCE_PLUGIN } from './harness.mjs';

const args = process.argv.slice(2);
const opt = (name, fallback = null) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
const out = (record, at = Date.now()) => process.stdout.write(JSON.stringify({ ...record, at }) + '\n');

const docs = JSON.parse(opt('--docs', '[]'));
const deadline = Number(opt('--deadline', '0'));
const maxCommands = Number(opt('--max-commands', '0'));
const commands = new Map();
let answered = 0;

// A result as the line gives it: images stay out of the line, a long text given by its length,
// and the data's size as JSON text beside it. A capture's body is megabytes of Base64: it is read
// once, its long texts left out as it is read, since every further pass over it (a write and a
// parse more) held up the plug-in's own next poll, in the same process, and the line's stamp.
const LONG_TEXT = 1000, SMALL_DATA = 20000;
const ESCAPED = /[\u0000-\u001f"\\\ud800-\udfff]/;
const textOf = (v) => JSON.stringify(v === undefined ? null : v);
function resultOf(requestBody) {
  if (requestBody.length <= SMALL_DATA) return resultOf.whole(requestBody);
  // A long text stands in the data's JSON as itself between quotes: the data's size is the
  // shortened text's, each placeholder counted at the length of the text it stands for. The
  // placeholders carry that difference until the data's are counted.
  const body = JSON.parse(requestBody, (k, v) => {
    if (typeof v !== 'string' || v.length <= LONG_TEXT) return v;
    const mark = `<${v.length} chars>`;
    // Base64 has nothing to escape: its text is its length and two quotes.
    const written = ESCAPED.test(v) ? JSON.stringify(v).length : v.length + 2;
    return Object.assign(new String(mark), { saved: written - JSON.stringify(mark).length });
  });
  let saved = 0, outside = false;
  const plain = (v, inData) => {
    if (v instanceof String) { if (inData) saved += v.saved; else outside = true; return String(v); }
    if (v && typeof v === 'object') for (const k of Object.keys(v)) v[k] = plain(v[k], inData);
    return v;
  };
  if (!body || typeof body !== 'object' || Array.isArray(body) || body instanceof String) return resultOf.whole(requestBody);
  for (const k of Object.keys(body)) body[k] = plain(body[k], k === 'data');
  const dataBytes = textOf(body.data).length + saved;
  // Small data is given as it came, and a long text beside it (an error's) whole, as the line
  // always gave them.
  if (dataBytes > SMALL_DATA && !outside) return { body, data: body.data, dataBytes };
  const whole = JSON.parse(requestBody);
  return { body: whole, data: dataBytes > SMALL_DATA ? body.data : whole.data, dataBytes };
}
resultOf.whole = (requestBody) => {
  const body = JSON.parse(requestBody);
  return { body, data: body.data, dataBytes: textOf(body.data).length };
};

function exchange({ method, path: target, status, requestBody, reply, error }) {
  const seen = Date.now();
  const at = target.split('?')[0];
  let body = null, result = null;
  try {
    if (at === '/k5/results' && requestBody) ({ body, ...result } = resultOf(requestBody));
    else body = requestBody ? JSON.parse(requestBody) : null;
  } catch (_) { body = null; }
  if (at === '/k5/bootstrap') {
    out({ ev: status === 200 ? 'paired' : 'pair-failed', status, sessionId: reply && reply.sessionId, expiresIn: reply && reply.expiresIn, error: error || (reply && reply.error) || null });
  } else if (at === '/k5/commands') {
    if (status === 200 && reply && Array.isArray(reply.commands)) {
      for (const c of reply.commands) commands.set(c.requestId, c);
      out({ ev: 'poll', count: reply.commands.length, ids: reply.commands.map((c) => c.requestId), longPoll: reply.longPoll, pollMs: reply.pollMs, sessionId: reply.sessionId });
    } else if (status === 401) out({ ev: 'unauthorized', error: reply && reply.error });
    else out({ ev: 'poll-failed', status, error: error || null });
  } else if (at === '/k5/results' && body) {
    const c = commands.get(body.requestId) || {};
    const { data, dataBytes } = result;
    out({
      ev: 'result', requestId: body.requestId, action: body.action, status, success: body.success, error: body.error || null,
      params: c.params === undefined ? null : c.params, data, dataBytes,
    }, seen);
    if (status === 200) {
      answered += 1;
      if (maxCommands && answered >= maxCommands) finish('max-commands');
    }
  } else if (at === '/k5/events' && body) {
    if (body.type === 'ready') out({ ev: 'ready', status, version: body.bridgeVersion, clientId: body.clientId, actions: Array.isArray(body.actions) ? body.actions.length : 0 });
    else out({ ev: 'event', type: body.type, status, body });
  }
}

const plugin = loadPlugin({
  pluginDir: path.resolve(opt('--plugin-dir', SOURCE_PLUGIN)),
  docs,
  placedDir: opt('--placed-dir'),
  pickFile: opt('--pick-file'),
  emit: out,
  onExchange: exchange,
  log: (level, line) => { if (level === 'warn' || level === 'error') process.stderr.write(`[uxp ${level}] ${line}\n`); },
  start: false,
});
if (opt('--layer-doc')) plugin.model.loadLayerDoc(opt('--layer-doc'));
// The panel's own words (「未连接」/「已连接」 and the line under them) as they change.
let shown = '';
new plugin.document.defaultView.MutationObserver(() => {
  const s = plugin.state();
  const now = JSON.stringify(s);
  if (now !== shown) { shown = now; out({ ev: 'panel', ...s }); }
}).observe(plugin.document.body, { subtree: true, childList: true, characterData: true, attributes: true });
plugin.start();

let done = false;
function finish(reason) {
  if (done) return;
  done = true;
  out({ ev: 'done', reason, handled: answered, refusals: plugin.model.refusals.length });
  plugin.dispose();
  process.stdout.write('', () => process.exit(0));
}
if (deadline > 0) setTimeout(() => finish('deadline'), deadline * 1000).unref();
process.on('SIGTERM', () => finish('stopped'));

let buffered = '';
process.stdin.on('data', (chunk) => {
  buffered += chunk.toString('utf8');
  let nl;
  while ((nl = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, nl).trim();
    buffered = buffered.slice(nl + 1);
    if (!line) continue;
    const hold = /^hold (\S+) (on|off)$/.exec(line);
    const sync = /^sync (\d+)$/.exec(line);
    // What the plug-in has sent by now is written before the word that it is: a result the
    // page already shows has then reached the test, with the bridge's answer to it.
    if (sync) { const n = Number(sync[1]); plugin.exchanged().then(() => out({ ev: 'synced', n })); }
    else if (hold) {
      let released = 0;
      if (hold[2] === 'on') plugin.hold(hold[1]); else released = plugin.release(hold[1]);
      out({ ev: 'hold', action: hold[1], on: hold[2] === 'on', released });
    } else {
      try { plugin.model.command(line); } catch (e) { out({ ev: 'model-error', line, error: String(e && e.message) }); }
    }
  }
});
process.stdin.on('end', () => {});
