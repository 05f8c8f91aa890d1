// Posts one picture's bytes to the engine on 127.0.0.1 in each body form a page module might
// use, one form at a time, and reports each form after its request settled: if a form takes
// the process down, the reports before it still say which forms went through.
(async function () {
  var api = window.__K4__;
  var port = Number(new URLSearchParams(location.search).get('port'));
  var bytes = new Uint8Array(256 * 1024 + 7);
  for (var i = 0; i < bytes.length; i++) bytes[i] = (i * 37 + 11) & 255;
  var forms = [
    ['uint8array', function () { return bytes; }],
    ['arraybuffer', function () { return bytes.slice().buffer; }],
    ['blob', function () { return new Blob([bytes], { type: 'image/png' }); }],
    ['formdata', function () { var f = new FormData(); f.append('image', new Blob([bytes], { type: 'image/png' }), 'a.png'); return f; }],
  ];
  for (var k = 0; k < forms.length; k++) {
    var r = { form: forms[k][0] };
    try {
      var res = await fetch('http://127.0.0.1:' + port + '/matting?form=' + forms[k][0], { method: 'POST', body: forms[k][1]() });
      r.status = res.status;
      await res.arrayBuffer();
    } catch (e) {
      r.error = String(e && e.message || e);
    }
    await api.invoke('test_report', r);
  }
})();
