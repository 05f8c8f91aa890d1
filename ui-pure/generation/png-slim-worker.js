/* The background side of K4PngSlim: one job per message {id, b64}, exactly one answer per
 * job, also when it fails, so the page never waits for a job that ended. */
'use strict';
// A host script may have loaded the module already (from another folder).
if (!self.K4PngSlim) importScripts('png-slim.js');

self.onmessage = async (e) => {
  const m = e && e.data ? e.data : {};
  const id = m.id;
  const t0 = Date.now();
  try {
    const r = await self.K4PngSlim.slimBase64(String(m.b64 || ''));
    self.postMessage({
      id, ok: true, ms: Date.now() - t0, imageBase64: r.changed ? r.imageBase64 : '', changed: r.changed,
      reason: r.reason, inBytes: r.inBytes, outBytes: r.outBytes,
    });
  } catch (err) {
    self.postMessage({ id, ok: false, error: String((err && err.message) || err) });
  }
};
