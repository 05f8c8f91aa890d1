// Leaves a slow command in flight, then says so.
window.__K4__.invoke('test_slow', {}).catch(function () {});
window.__K4__.invoke('test_ready', {});
