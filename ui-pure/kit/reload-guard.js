/* K4ReloadGuard — a reload key never reloads a page of the program (it would drop every
 * running task). Only the default is prevented, never the propagation, so a user shortcut
 * on the same keys still reaches the program. */
(function (root) {
  'use strict';
  function isReloadKey(e) {
    if (!e) return false;
    if (e.key === 'F5') return true;
    // Alt never counts: AltGr letters arrive with Control and Alt held.
    return (e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'r' || e.key === 'R' || e.code === 'KeyR');
  }
  function onKeyDown(e) { if (isReloadKey(e)) e.preventDefault(); }
  root.addEventListener('keydown', onKeyDown, true);
  root.K4ReloadGuard = Object.freeze({ isReloadKey, onKeyDown });
})(window);
