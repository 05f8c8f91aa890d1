// What a test finds on disk under a temporary HOME after the program was killed.
import assert from 'node:assert/strict';
import { lstatSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

// Every regular file under dir; a file that vanishes while it is listed is skipped.
export function filesUnder(dir) {
  const out = [];
  let entries = [];
  try { entries = readdirSync(dir); } catch { return out; }
  for (const name of entries) {
    const p = path.join(dir, name);
    let st;
    try { st = lstatSync(p); } catch { continue; }
    if (st.isDirectory()) out.push(...filesUnder(p));
    else if (st.isFile()) out.push(p);
  }
  return out;
}

// Files of an atomic write that never got renamed into place, outside the folders given (the web
// view's cache is its own temporary area).
export const halfWritten = (home, except = []) => filesUnder(home).filter((f) => !except.some((d) => f.startsWith(d + path.sep)) && /^\.lumivander-tmp-|\.tmp$|\.part$/.test(path.basename(f)));

// Where under HOME a secret is written, in clear, Base64 or URL-encoded form: "file as form"
// for each. A file gone between listing and reading (the web view's helpers tidy up for a
// moment after the program ended) holds nothing any more.
export function filesHolding(home, secret) {
  const forms = [secret, Buffer.from(secret).toString('base64'), encodeURIComponent(secret)];
  const found = [];
  for (const f of filesUnder(home)) {
    let text;
    try { text = readFileSync(f).toString('latin1'); } catch (e) { if (e.code === 'ENOENT') continue; throw e; }
    for (const form of forms) if (text.includes(form)) found.push(f + ' as ' + form);
  }
  return found;
}

export const NS = 'a-acc~d-local-device~p-default';

// A run of four shots with two images in the run cache, written through the back end's own
// commands (host: a started k4-page-host); its project name is returned.
export async function seedRun(host, runId) {
  const project = NS + '__kill.psd';
  for (const name of ['output_1.png', 'output_2.png', 'thumb_1.jpg', 'thumb_2.jpg']) {
    const begin = await host.invoke('cache_begin_run', { project, runId });
    assert.equal(begin.value.ok, true, JSON.stringify(begin.value));
    const w = await host.invoke('cache_write_file', {}, { raw: Buffer.from(name + ' of ' + runId), headers: { token: String(begin.value.token), name } });
    assert.equal(w.value.ok, true, JSON.stringify(w.value));
  }
  const meta = { version: 1, repository: 'cache.v1', kind: 'generation', project, runId, namespaceId: NS, status: 'running', inTaskbar: true,
    shots: [0, 1, 2, 3].map((i) => ({ index: i, done: i < 2, hasImage: i < 2, error: '' })) };
  const m = await host.invoke('cache_write_meta', { project, runId, meta });
  assert.equal(m.value.ok, true, JSON.stringify(m.value));
  return project;
}
