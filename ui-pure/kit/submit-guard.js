/* K4SubmitGuard — the second click of a system double-click on a submit control is
 * swallowed, so one accidental double-click never queues two paid runs. Separate clicks at
 * a normal pace each go through. New submit controls opt in with data-submit-once. */
(function (root) {
  'use strict';
  const ATTRS = ['data-generation-run', 'data-run', 'data-node-run', 'data-color-run', 'data-batch-run', 'data-return-run', 'data-af-start',
    'data-transfer', 'data-twtransfer', 'data-node-transfer', 'data-ct-transfer', 'data-color-transfer', 'data-ct-upload', 'data-support-submit',
    'data-community-submit', 'data-recovery-submit', 'data-recovery-resend', 'data-assistant-send', 'data-retry', 'data-ct-retry',
    'data-batch-retry', 'data-eagle-retry', 'data-submit-once'];
  const selector = ['[data-ai-action="generate"]', '[data-ai-action="full"]'].concat(ATTRS.map((a) => '[' + a + ']'), ['button[type="submit"]', 'input[type="submit"]']).join(',');
  let blocked = 0;
  root.document.addEventListener('click', (e) => {
    if (!(e.detail >= 2)) return;
    const target = e.target && e.target.closest ? e.target.closest(selector) : null;
    if (!target) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    blocked++;
  }, true);
  root.K4SubmitGuard = { selector, get blockedCount() { return blocked; } };
})(window);
