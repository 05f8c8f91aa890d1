/* PsdVideoBeats — the beat grid of a piece of music, so that a process video can change steps
 * on its drums: an onset envelope in 10 ms frames (the drum band below about 150 Hz weighs
 * more), its tempo by autocorrelation with a preference for about 115 BPM, the phase, and a
 * least-squares refinement on the peaks. One tempo for the whole piece: songs that change
 * tempo are matched only on average. Pure; runs the same in a worker or a test runner. */
(function (root) {
  'use strict';

  const FPS = 100;            // envelope frames per second
  const MIN_FRAMES = 200;     // 2 s of envelope
  const SMOOTH = 50;          // the moving average the envelope is measured against (0.5 s)
  const LAG_MIN = Math.round(FPS * 60 / 180);
  const LAG_MAX = Math.round(FPS * 60 / 70);

  function envelope(pcm, sampleRate) {
    const hop = Math.round(sampleRate / FPS), win = 2 * hop;
    const n = Math.floor((pcm.length - win) / hop);
    if (!(n >= MIN_FRAMES)) return null;
    // One-pole low-pass: the kick and the bass.
    const a = Math.exp(-2 * Math.PI * 150 / sampleRate);
    const low = new Float32Array(pcm.length);
    let y = 0;
    for (let i = 0; i < pcm.length; i++) { y = (1 - a) * pcm[i] + a * y; low[i] = y; }
    const eFull = new Float64Array(n), eLow = new Float64Array(n);
    for (let f = 0; f < n; f++) {
      let sf = 0, sl = 0;
      const s = f * hop;
      for (let i = s; i < s + win; i++) { sf += pcm[i] * pcm[i]; sl += low[i] * low[i]; }
      eFull[f] = Math.log(1e-9 + sf);
      eLow[f] = Math.log(1e-9 + sl);
    }
    const onset = new Float64Array(n);
    for (let f = 1; f < n; f++) onset[f] = 1.5 * Math.max(0, eLow[f] - eLow[f - 1]) + Math.max(0, eFull[f] - eFull[f - 1]);
    // A running mean over the last 50 frames, read 25 frames ahead: centred on the frame.
    const run = new Float64Array(n);
    let sum = 0;
    for (let f = 0; f < n; f++) {
      sum += onset[f];
      if (f >= SMOOTH) sum -= onset[f - SMOOTH];
      run[f] = sum / Math.min(f + 1, SMOOTH);
    }
    const env = new Float64Array(n);
    for (let f = 0; f < n; f++) env[f] = Math.max(0, onset[f] - run[Math.min(f + SMOOTH / 2, n - 1)]);
    return env;
  }

  function lagScore(env, lag) {
    const n = env.length;
    if (lag <= 0 || lag >= n) return 0;
    let s = 0;
    for (let f = lag; f < n; f++) s += env[f] * env[f - lag];
    return s / (n - lag);
  }

  const peakNear = (env, at, reach, lo, hi) => {
    let best = -1, bi = -1;
    for (let f = Math.max(lo, at - reach); f <= Math.min(hi, at + reach); f++) if (env[f] > best) { best = env[f]; bi = f; }
    return { value: best, at: bi };
  };

  function detect(pcm, sampleRate) {
    const sr = Number(sampleRate);
    if (!pcm || !(sr > 0)) return null;
    const env = envelope(pcm, sr);
    if (!env) return null;
    const n = env.length;

    // Tempo: the weighted autocorrelation peak.
    let lag = -1, bestScore = 0;
    for (let l = LAG_MIN; l <= LAG_MAX; l++) {
      const bpm = FPS * 60 / l;
      const prefer = Math.exp(-0.5 * Math.pow(Math.log2(bpm / 115) / 0.6, 2));
      const s = lagScore(env, l) * prefer;
      if (s > bestScore) { bestScore = s; lag = l; }
    }
    if (lag < 0) return null;
    const c0 = lagScore(env, lag - 1), c1 = lagScore(env, lag), c2 = lagScore(env, lag + 1);
    const den = 2 * (c0 - 2 * c1 + c2);
    const offset = (c0 - c2) / (den === 0 ? 1 : den);
    let period = (lag + (Math.abs(offset) < 1 ? offset : 0)) / FPS;

    // Phase: the start whose grid collects the most envelope.
    const starts = Math.round(FPS * period);
    let first = 0, bestSum = -1;
    for (let ph = 0; ph < starts; ph++) {
      let s = 0;
      for (let t = ph / FPS; Math.round(t * FPS) < n; t += period) s += peakNear(env, Math.round(t * FPS), 3, 0, n - 1).value;
      if (s > bestSum) { bestSum = s; first = ph / FPS; }
    }

    // Refinement on the peaks themselves: a least-squares line through them.
    for (let round = 0; round < 2; round++) {
      const ks = [], ts = [];
      for (let k = 0; ; k++) {
        const at = Math.round((first + k * period) * FPS);
        if (at >= n) break;
        if (at < 0) continue;
        const p = peakNear(env, at, 6, 1, n - 2);
        if (p.at < 0 || p.value < 1e-3) continue;
        const a = env[p.at - 1], b = env[p.at], c = env[p.at + 1];
        const d = a - 2 * b + c;
        const shift = d === 0 ? 0 : (a - c) / (2 * d);
        ks.push(k);
        ts.push((p.at + (Math.abs(shift) < 1 ? shift : 0)) / FPS);
      }
      if (ks.length < 8) break;
      const m = ks.length;
      let sk = 0, st = 0, skk = 0, skt = 0;
      for (let i = 0; i < m; i++) { sk += ks[i]; st += ts[i]; skk += ks[i] * ks[i]; skt += ks[i] * ts[i]; }
      const den2 = m * skk - sk * sk;
      if (den2 === 0) break;
      const fitted = (m * skt - sk * st) / den2;
      if (!(fitted >= 0.3 && fitted <= 0.9)) break;
      period = fitted;
      first = (st - fitted * sk) / m;
    }

    while (first - period >= 0) first -= period;
    while (first < 0) first += period;
    const length = pcm.length / sr;
    const beats = [];
    for (let t = first; t <= length; t += period) beats.push(Math.round(t * 1e4) / 1e4);
    return { bpm: Math.round(6000 / period) / 100, period, firstBeat: first, beats };
  }

  const api = Object.freeze({ detect });
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root && !root.PsdVideoBeats) root.PsdVideoBeats = api;
})(typeof self !== 'undefined' ? self : globalThis);
