// The image store in the real web view: the same images stored with its workers and without a
// worker (the page then encodes them itself). Reports what the two stores hold, decoded.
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
  // An odd size with a gradient, and one with every alpha level, and a single pixel.
  function canvasOf(w, h, alpha) {
    var c = new OffscreenCanvas(w, h), x = c.getContext('2d');
    var img = x.createImageData(w, h);
    for (var i = 0; i < w * h; i++) {
      img.data[4 * i] = (i * 7) & 255; img.data[4 * i + 1] = (i * 13 + 5) & 255; img.data[4 * i + 2] = (i >> 3) & 255;
      img.data[4 * i + 3] = alpha ? i & 255 : 255;
    }
    x.putImageData(img, 0, 0);
    return c;
  }
  async function pixels(blob) {
    var bmp = await createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
    var c = new OffscreenCanvas(bmp.width, bmp.height), x = c.getContext('2d');
    x.drawImage(bmp, 0, 0);
    return { w: bmp.width, h: bmp.height, data: Array.from(x.getImageData(0, 0, bmp.width, bmp.height).data) };
  }
  async function held(store, id) {
    var full = new Blob([await store.fullBytes(id)], { type: 'image/png' });
    var thumb = await pixels(new Blob([await store.thumbBytes(id)], { type: 'image/jpeg' }));
    var p = await pixels(full);
    return { size: store.size(id), pixels: p, thumb: [thumb.w, thumb.h], bytes: new Uint8Array(await full.arrayBuffer()) };
  }
  function b64(bytes) { var s = ''; for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]); return btoa(s); }
  try {
    var Real = window.Worker;
    window.Worker = undefined;
    await load('kit/image-store.js');
    var plain = window.IMG;
    window.Worker = Real;
    await load('kit/image-store.js');
    var worked = window.IMG;
    var cases = { opaque: [127, 61, false], alpha: [64, 40, true], wide: [1600, 3, false], one: [1, 1, true] };
    for (var name in cases) {
      var a = await held(plain, await plain.putFromCanvas(canvasOf.apply(null, cases[name])));
      var b = await held(worked, await worked.putFromCanvas(canvasOf.apply(null, cases[name])));
      r[name] = { samePixels: JSON.stringify(a.pixels) === JSON.stringify(b.pixels), size: b.size, thumb: b.thumb, sameThumb: JSON.stringify(a.thumb) === JSON.stringify(b.thumb) };
      // The bytes of an encoded image are kept as they are, read from Base64 or a blob.
      var fromText = await held(worked, await worked.putFromBase64(b64(a.bytes), 'image/png'));
      var fromBlob = await held(worked, await worked.putFromBlob(new Blob([a.bytes], { type: 'image/png' })));
      r[name].sameBytes = b64(fromText.bytes) === b64(a.bytes) && b64(fromBlob.bytes) === b64(a.bytes);
      r[name].measured = JSON.stringify([fromText.size, fromText.thumb, fromBlob.size, fromBlob.thumb]) === JSON.stringify([a.size, a.thumb, a.size, a.thumb]);
    }
    r.workers = worked.stats().workers;
    r.plainWorkers = plain.stats().workers;
    // What no engine decodes is kept without size or thumbnail, as the page keeps it.
    var junk = await worked.putFromBlob(new Blob([new Uint8Array([1, 2, 3])], { type: 'image/png' }));
    r.junk = { size: worked.size(junk), thumb: await worked.thumbBytes(junk).then(function () { return true; }, function () { return false; }) };
  } catch (e) {
    r.error = String(e && e.message || e);
  }
  api.invoke('test_report', r);
})();
