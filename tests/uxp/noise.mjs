// Bytes that repeat no short pattern, so a byte or a pixel out of place changes a comparison
// or a sum: the plug-in's codec and mask checks and their benchmark fill their inputs from it.
/** @param {number} n @param {number} seed */
export function noise(n, seed) {
  const out = new Uint8Array(n);
  let s = seed >>> 0;
  for (let i = 0; i < n; i++) { s = (Math.imul(s, 1103515245) + 12345) >>> 0; out[i] = s >>> 24; }
  return out;
}
