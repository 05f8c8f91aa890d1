// Says what the shell told it about its first frame: that the window draws, and when it drew
// (after the load event, once per load). Answers "test:ping" with test_ready.
var told = { draws: window.__K4_WINDOW_DRAWS__ === true, loaded: false, drew: 0, drewAfterLoad: false };
window.__K4__.listen('test:ping', function () { window.__K4__.invoke('test_ready', {}); });
window.addEventListener('load', function () { told.loaded = true; });
window.K4LateScripts = {
  windowDrew: function () {
    told.drew += 1;
    told.drewAfterLoad = told.loaded;
    window.__K4__.invoke('test_report', told);
  },
};
