/* The last file of the main page's rest (kit/late-scripts.js): every one before it has run. */
(function (root) {
  'use strict';
  if (root && root.K4LateScripts && typeof root.K4LateScripts.restRan === 'function') root.K4LateScripts.restRan();
})(typeof window !== 'undefined' ? window : globalThis);
