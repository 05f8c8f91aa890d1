// For a shell whose page API comes late (the test's own start script holds it back): waits for
// it, then listens, and from `want` events on reports everything that came, in arrival order,
// with the document that got it.
(function () {
  var seen = [];
  var want = Number(new URLSearchParams(location.search).get('want') || '0');
  (function wait() {
    var api = window.__K4__;
    if (!api) { setTimeout(wait, 20); return; }
    api.listen('test:seq', function (ev) {
      seen.push(ev.payload.n);
      if (seen.length >= want) api.invoke('test_report', { seen: seen, page: location.pathname + location.search });
    });
  })();
})();
