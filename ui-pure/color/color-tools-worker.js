/* Colour-tools worker: one greyscale or one match per request, pixels in and out by transfer.
 * Every request gets exactly one reply, also when the work throws. */
'use strict';
importScripts('color-match.js', 'color-tools-core.js');

const image = (m) => (m && m.data ? { data: new Uint8ClampedArray(m.data), width: m.width, height: m.height } : null);

self.onmessage = (ev) => {
  const m = ev && ev.data ? ev.data : {};
  try {
    const C = self.K4ColorCore;
    const out = m.operation === 'grayscale' ? C.grayscale(image(m.target)) : C.match(image(m.target), image(m.reference), m.method, m.amount);
    const buf = out.data.buffer;
    self.postMessage({ ok: true, result: { data: buf, width: out.width, height: out.height } }, [buf]);
  } catch (e) {
    self.postMessage({ ok: false, error: e && e.message ? String(e.message) : String(e) });
  }
};
