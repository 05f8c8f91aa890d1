// cards/card-generation — the 生成 card's renderer, registered with the card manager. Its big level-2 page is the generation panel; the legacy L3 zones go to the panel or the card architecture.
// The renderer draws only inside the body it is given; a missing module shows what is
// missing instead of a page that looks usable.
(function () {
  'use strict';
  if (!window.K4CardManager) { console.error('[卡片] K4CardManager 没加载，generation 卡没登记'); return; }
  const { missingNote: note, zoneNumber } = window.K4CardManager;

  window.K4CardManager.register({
    id: 'generation',
    index: 0,
    name: '生成',
    levels: 'main-bigzone',
    source: 'cards/card-generation.js',
    mount(body, zone) {
      const panel = window.K4GenerationPanel;
      if (body.closest && body.closest('#generationZone')) {
        if (panel && typeof panel.renderPage === 'function') { panel.renderPage(body); return; }
        note(body, '生成卡的大二级没接线（renderGenerationPage）。');
        return;
      }
      const z = zoneNumber(zone);
      const arch = window.K4CardArchitecture;
      if (z === 3 && arch && typeof arch.generation === 'function') { arch.generation(body); return; }
      if (panel && typeof panel.render === 'function') { panel.render(body, z); return; }
      note(body, '生成卡的分区内容没接线（档位 ' + z + '）。');
    },
  });
})();
