// Listens late on purpose: events sent before the page committed and before it listened
// must still arrive, in order. Reports the sequence once `want` events came.
(function () {
  var api = window.__K4__;
  var seen = [];
  var want = Number(new URLSearchParams(location.search).get('want') || '0');
  setTimeout(function () {
    api.listen('test:seq', function (ev) {
      seen.push(ev.payload.n);
      if (seen.length === want) api.invoke('test_report', { seen: seen, label: api.window.label });
    });
    api.listen('test:other', function () { api.invoke('test_report', { wrongWindow: true }); });
    api.invoke('test_ready', { label: api.window.label });
  }, 200);
})();
