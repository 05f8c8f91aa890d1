/* Image-scopes worker: counts one picture per request with K4ImageScopes.analyze. Every
 * request gets exactly one reply, also when the counting throws; pixels arrive and the count
 * arrays leave by transfer. */
'use strict';
importScripts('image-scopes.js');

self.onmessage = (ev) => {
  const m = ev && ev.data ? ev.data : {};
  try {
    const result = self.K4ImageScopes.analyze(m.width, m.height, new Uint8ClampedArray(m.pixels));
    self.postMessage({ ok: true, result }, self.K4ImageScopes.buffersOf(result));
  } catch (e) {
    self.postMessage({ ok: false, error: e && e.message ? String(e.message) : String(e) });
  }
};
