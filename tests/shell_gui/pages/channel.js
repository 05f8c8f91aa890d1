// Exercises the command channel from a real page and reports what it saw.
(async function () {
  var api = window.__K4__;
  var r = {};
  function same(a, b) {
    if (a.byteLength !== b.byteLength) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }
  try {
    var big = new Uint8Array(4 * 1024 * 1024 + 3);
    for (var i = 0; i < big.length; i++) big[i] = (i * 131 + 7) & 255;
    var back = new Uint8Array(await api.invoke('test_echo_bytes', big, { headers: { name: 'big.bin', token: '42' } }));
    r.bytesIntact = same(big, back);

    var whole = new Uint8Array(64);
    for (var j = 0; j < 64; j++) whole[j] = j;
    var part = new Uint8Array(whole.buffer, 10, 20);
    var partBack = new Uint8Array(await api.invoke('test_echo_bytes', part));
    r.rangeExact = partBack.length === 20 && partBack[0] === 10 && partBack[19] === 29;

    var blob = new Blob([new Uint8Array([1, 2, 3, 250])]);
    var blobBack = new Uint8Array(await api.invoke('test_echo_bytes', blob));
    r.blobAsBytes = blobBack.length === 4 && blobBack[3] === 250;

    r.headers = await api.invoke('test_headers', new Uint8Array([1]), { headers: { name: 'a.png', token: '+17', meta: '{"w":1}' } });

    r.worker = await api.invoke('test_worker', { value: 'from-worker' });

    try { await api.invoke('test_reject', {}); r.rejected = null; } catch (e) { r.rejected = e; }
    try { await api.invoke('no_such_command', {}); r.unknown = null; } catch (e) { r.unknown = e; }
    try { await api.invoke('debug_log', { message: 5 }); r.badArg = null; } catch (e) { r.badArg = e; }
    r.jsonBack = await api.invoke('test_echo_json', { b: [1, 2, { c: '晴岚' }], a: null });

    try { await api.platform('window|hide', {}); r.hideRefused = false; } catch (e) { r.hideRefused = e; }
    r.scale = await api.window.scaleFactor();
    r.label = api.window.label;
  } catch (e) {
    r.error = String(e && e.message || e);
  }
  await api.invoke('test_report', r);
})();
