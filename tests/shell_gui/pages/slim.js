// Capture slimming in the real web view: the page's slimmer with its worker, without a
// worker and without a deflate stream in the worker. Reports what each gave back.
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
  // The plug-in's kind of PNG: 8-bit RGB, unfiltered lines in stored deflate blocks.
  function storePng(w, h, seed) {
    var raw = new Uint8Array((1 + 3 * w) * h);
    for (var y = 0; y < h; y++) for (var x = 0; x < w; x++) {
      var o = y * (1 + 3 * w) + 1 + 3 * x;
      raw[o] = (x * 4 + seed) & 255; raw[o + 1] = (y * 5) & 255; raw[o + 2] = ((x + y) * 2) & 255;
    }
    var a = 1, b = 0;
    for (var i = 0; i < raw.length; i++) { a = (a + raw[i]) % 65521; b = (b + a) % 65521; }
    var z = new Uint8Array(2 + 5 + raw.length + 4);
    z[0] = 0x78; z[1] = 0x01; z[2] = 1; z[3] = raw.length & 255; z[4] = raw.length >> 8; z[5] = ~raw.length & 255; z[6] = (~raw.length >> 8) & 255;
    z.set(raw, 7);
    new DataView(z.buffer).setUint32(7 + raw.length, ((b << 16) | a) >>> 0);
    function chunk(type, data) {
      var c = new Uint8Array(12 + data.length), v = new DataView(c.buffer);
      v.setUint32(0, data.length);
      for (var k = 0; k < 4; k++) c[4 + k] = type.charCodeAt(k);
      c.set(data, 8);
      v.setUint32(8 + data.length, K4PngSlim.crc32(c, 4, 8 + data.length));
      return c;
    }
    var head = new Uint8Array(13), hv = new DataView(head.buffer);
    hv.setUint32(0, w); hv.setUint32(4, h); head[8] = 8; head[9] = 2;
    var parts = [new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head), chunk('sRGB', new Uint8Array([0])), chunk('IDAT', z), chunk('IEND', new Uint8Array(0))];
    var all = new Uint8Array(parts.reduce(function (n, p) { return n + p.length; }, 0)), at = 0;
    parts.forEach(function (p) { all.set(p, at); at += p.length; });
    return K4PngSlim.bytesToB64(all);
  }
  async function pixels(b64) {
    var bmp = await createImageBitmap(new Blob([K4PngSlim.b64ToBytes(b64)], { type: 'image/png' }));
    var c = document.createElement('canvas');
    c.width = bmp.width; c.height = bmp.height;
    var x = c.getContext('2d');
    x.drawImage(bmp, 0, 0);
    return Array.from(x.getImageData(0, 0, bmp.width, bmp.height).data);
  }
  var report = function (text, out) {
    var r = { changed: out.changed, reason: out.reason, sameText: out.imageBase64 === text, smaller: out.outBytes < out.inBytes };
    if (out.error) r.error = out.error;
    return r;
  };
  try {
    await load('generation/png-slim.js');
    var one = storePng(64, 48, 1), two = storePng(64, 48, 2), three = storePng(64, 48, 3);
    var Real = window.Worker;
    delete window.Worker;
    window.Worker = undefined;
    r.noWorker = report(one, await K4PngSlim.slimInWorker(one));
    window.Worker = Real;
    K4PngSlim.configure({ workerUrl: 'slim-no-deflate-worker.js' });
    r.noDeflate = report(two, await K4PngSlim.slimInWorker(two));
    K4PngSlim.configure({ workerUrl: '' });
    var slim = await K4PngSlim.slimInWorker(three);
    r.worker = report(three, slim);
    r.samePixels = JSON.stringify(await pixels(three)) === JSON.stringify(await pixels(slim.imageBase64));
  } catch (e) {
    r.error = String(e && e.message || e);
  }
  api.invoke('test_report', r);
})();
