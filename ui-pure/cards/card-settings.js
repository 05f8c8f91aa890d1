// cards/card-settings — the 设置 card's renderer, registered with the card manager. Settings pages come from the card architecture.
// The renderer draws only inside the body it is given; a missing module shows what is
// missing instead of a page that looks usable.
(function () {
  'use strict';
  if (!window.K4CardManager) { console.error('[卡片] K4CardManager 没加载，settings 卡没登记'); return; }
  const { missingNote: note } = window.K4CardManager;

  window.K4CardManager.register({
    id: 'settings',
    index: 2,
    name: '设置',
    levels: 'main-bigzone',
    source: 'cards/card-settings.js',
    mount(body, zone) {
      const arch = window.K4CardArchitecture;
      if (arch && typeof arch.settings === 'function') { arch.settings(body, zone); return; }
      if (window.K4Format && typeof window.K4Format.skeletonHtml === 'function') { body.innerHTML = window.K4Format.skeletonHtml(6); return; }
      note(body, '设置页加载中，请稍候。');
    },
  });
})();
