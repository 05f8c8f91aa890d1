// The colour tier's page parts in the real web view: the match worker started from the asset
// scheme with its buffers transferred, the dispatcher's worker pool, and its request to the
// match-engine double (multipart with PNG blobs over HTTP, the reply's "X-Match-Meta" read
// across origins). Reports what each gave back.
(async function () {
  var api = window.__K4__;
  var r = {};
  function load(src) {
    return new Promise(function (resolve, reject) {
      var s = document.createElement('script');
      s.src = src;
      s.onload = resolve;
      s.onerror = function () { reject(new Error('could not load ' + src)); };
      document.head.appendChild(s);
    });
  }
  function tex(w, h, ox, oy, off) {
    var d = new Uint8ClampedArray(w * h * 4);
    for (var y = 0; y < h; y++) for (var x = 0; x < w; x++) {
      var X = x - (ox || 0), Y = y - (oy || 0), v = 128 + 60 * Math.sin(X * 0.21 + Math.cos(Y * 0.13) * 2) + 40 * Math.cos(Y * 0.17 - X * 0.05);
      d.set([v + (off || 0), 255 - v, (v * 0.5 + X + Y) % 256, 255], (y * w + x) * 4);
    }
    return { data: d, width: w, height: h };
  }
  function canvas(w, h) { var c = document.createElement('canvas'); c.width = w; c.height = h; return c; }
  function toBlob(img) {
    var c = canvas(img.width, img.height);
    c.getContext('2d').putImageData(new ImageData(img.data, img.width, img.height), 0, 0);
    return new Promise(function (resolve, reject) { c.toBlob(function (b) { if (b) resolve(b); else reject(new Error('encode')); }, 'image/png'); });
  }
  async function fromBlob(blob) {
    var bmp = await createImageBitmap(blob);
    var c = canvas(bmp.width, bmp.height), x = c.getContext('2d');
    x.drawImage(bmp, 0, 0);
    return { data: x.getImageData(0, 0, bmp.width, bmp.height).data, width: bmp.width, height: bmp.height };
  }
  function replies(w, n) {
    return new Promise(function (resolve) {
      var got = [];
      w.onmessage = function (e) { got.push(e.data); if (got.length === n) resolve(got); };
      w.onerror = function (e) { got.push({ crashed: String(e && e.message || e) }); if (got.length === n) resolve(got); };
    });
  }
  try {
    await load('color/color-match.js');
    await load('color/match-engine.js');

    var w = new Worker('color/match-worker.js');
    var done = replies(w, 2);
    var a = tex(64, 48), b = tex(64, 48, 2, -1);
    var src = a.data.buffer, ref = b.data.buffer;
    w.postMessage({ id: 1, src: src, ref: ref, w: 64, h: 48, opts: { method: 'global' } }, [src, ref]);
    r.sentLength = src.byteLength + ref.byteLength;
    var bad = new ArrayBuffer(10);
    w.postMessage({ id: 2, src: bad, ref: new ArrayBuffer(10), w: 64, h: 48, opts: {} });
    var got = await done;
    w.terminate();
    r.worker = got.map(function (x) {
      return { id: x.id, ok: x.ok, error: x.error || '', isBuffer: x.data instanceof ArrayBuffer, bytes: x.data ? x.data.byteLength : 0, crashed: x.crashed || '' };
    });

    var pooled = await MATCHENGINE.process(tex(160, 120), tex(160, 120, 3, -2), { tier: 1 });
    r.pool = { size: MATCHENGINE._pool.workers.length, ok: MATCHENGINE._pool.ok, tier: pooled.tier, notes: pooled.notes, width: pooled.img.width };

    var st = await MATCHENGINE.probe(true);
    r.probe = { available: st.available, tier: st.tier, device: st.device, lastError: st.lastError };
    var eng = await MATCHENGINE.process(tex(96, 64), tex(96, 64, 1, 1, 10), { detailBoost: true, toBlob: toBlob, fromBlob: fromBlob });
    r.engine = { tier: eng.tier, notes: eng.notes, base: !!eng.base, width: eng.img.width };
  } catch (e) {
    r.error = String(e && e.message || e);
  }
  api.invoke('test_report', r);
})();
