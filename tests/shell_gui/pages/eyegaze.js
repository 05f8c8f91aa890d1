// The eye-gaze worker in the real web view: started from the asset scheme, it loads OpenCV's
// web build and the face-landmark models from vendor/, decodes a capture and runs the
// landmarks on it (a flat grey picture has no face), and refuses an unknown command.
// Reports every progress text and reply.
(async function () {
  var api = window.__K4__;
  var r = { progress: [] };
  try {
    var w = new Worker('color/eyegaze-worker.js');
    var ask = function (m, transfer) {
      return new Promise(function (resolve) {
        w.onmessage = function (e) { if (e.data.progress !== undefined) { r.progress.push(e.data.progress); return; } resolve(e.data); };
        w.onerror = function (e) { e.preventDefault(); resolve({ crashed: String(e.message || 'error') }); };
        w.postMessage(m, transfer || []);
      });
    };
    r.warm = await ask({ id: 1, cmd: 'warm' });
    var c = document.createElement('canvas');
    c.width = 320; c.height = 240;
    var x = c.getContext('2d');
    x.fillStyle = '#808080';
    x.fillRect(0, 0, 320, 240);
    var blob = await new Promise(function (resolve) { c.toBlob(resolve, 'image/png'); });
    var bytes = await blob.arrayBuffer();
    r.grey = await ask({ id: 2, cmd: 'prepare', bytes: bytes, mime: 'image/png', up: 1, key: 'grey' }, [bytes]);
    r.unknown = await ask({ id: 3, cmd: 'nope' });
  } catch (e) { r.error = String(e && e.message ? e.message : e); }
  api.invoke('test_report', r);
})();
