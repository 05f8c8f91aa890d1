// cards/card-presets — the 预设 card's renderer, registered with the card manager. The preset interface knows its own body; the first frame is filled directly.
// The renderer draws only inside the body it is given; a missing module shows what is
// missing instead of a page that looks usable.
(function () {
  'use strict';
  if (!window.K4CardManager) { console.error('[卡片] K4CardManager 没加载，presets 卡没登记'); return; }
  const { missingNote: note } = window.K4CardManager;

  window.K4CardManager.register({
    id: 'presets',
    index: 1,
    name: '预设',
    levels: 'main-zone',
    source: 'cards/card-presets.js',
    mount(body) {
      const ui = window.PRESETUI;
      if (ui && typeof ui.fillDetail === 'function') { ui.fillDetail(false, 0); return; }
      note(body, '预设系统没加载起来（preset-ui）。看一眼控制台。');
    },
  });
})();
