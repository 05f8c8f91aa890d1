// Reports the shell's file-drag events and whether the page's own drop saw any file.
(function () {
  var api = window.__K4__;
  var seen = [];
  var domFiles = 0;
  document.addEventListener('drop', function (e) { domFiles += e.dataTransfer ? e.dataTransfer.files.length : 0; });
  ['k4://drag-over', 'k4://drag-drop', 'k4://drag-leave'].forEach(function (name) {
    api.listen(name, function (ev) {
      if (seen.length && seen[seen.length - 1].event === name && name === 'k4://drag-over') return;
      seen.push({ event: name, payload: ev.payload });
      if (name === 'k4://drag-drop') setTimeout(function () { api.invoke('test_report', { seen: seen, domFiles: domFiles }); }, 200);
    });
  });
  api.invoke('test_ready', {});
})();
