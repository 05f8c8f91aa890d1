// Listens late, so events sent before it listened are handed over too. Reports the order in
// which the small and large events came and the large one's payload as the page holds it.
(function () {
  var api = window.__K4__;
  var order = [];
  var large = null;
  setTimeout(function () {
    api.listen('test:mix', function (ev) {
      order.push(ev.payload.n);
      if ('data' in ev.payload) large = ev.payload;
      if (order.length === 3) api.invoke('test_report', { order: order, large: JSON.stringify(large) });
    });
  }, 200);
})();
