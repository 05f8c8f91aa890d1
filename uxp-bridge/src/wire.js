'use strict';
// The bodies the plug-in posts. A capture's pixels travel as Base64 of many megabytes: made as
// character codes and put into the request body as they are, they never become one JavaScript
// string, which took the plug-in longer to build and serialise than the bytes take to arrive.
const { asciiText, utf8Encode } = require('./codec.js');

/** Base64 (or other ASCII) text held as its character codes. */
class AsciiText {
  /** @param {Uint8Array} codes */
  constructor(codes) { this.codes = codes; }
  // Anywhere else it is serialised (a test printing a result), it is the text it stands for.
  toJSON() { return asciiText(this.codes); }
}

/**
 * The JSON text of `value` as a request body: a string, or UTF-8 bytes with the codes of
 * every AsciiText inside put in place unchanged.
 * @param {unknown} value
 * @returns {string | Uint8Array}
 */
function jsonBody(value) {
  /** @type {Uint8Array[]} */
  const raw = [];
  const mark = 'k4raw' + Date.now().toString(36) + Math.floor(Math.random() * 1e9).toString(36) + '_';
  /** @param {unknown} v @returns {unknown} */
  const swap = (v) => {
    if (v instanceof AsciiText) { raw.push(v.codes); return mark + (raw.length - 1); }
    if (Array.isArray(v)) return v.map(swap);
    if (v && typeof v === 'object') {
      /** @type {Record<string, unknown>} */
      const out = {};
      for (const [k, x] of Object.entries(v)) out[k] = swap(x);
      return out;
    }
    return v;
  };
  const text = JSON.stringify(swap(value));
  if (!raw.length) return text;
  // Each mark stands quoted in the text: the codes take its place between the quotes.
  const pieces = text.split(new RegExp(mark + '(\\d+)'));
  /** @type {Uint8Array[]} */
  const parts = [];
  for (let i = 0; i < pieces.length; i++) parts.push(i % 2 ? raw[Number(pieces[i])] : utf8Encode(pieces[i]));
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
}

module.exports = { AsciiText, jsonBody };
