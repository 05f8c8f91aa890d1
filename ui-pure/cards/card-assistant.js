// cards/card-assistant — the 助手 card's renderer, registered with the card manager. Only a fallback: the card's big zone is drawn by the agent zone.
// The renderer draws only inside the body it is given; a missing module shows what is
// missing instead of a page that looks usable.
(function () {
  'use strict';
  if (!window.K4CardManager) { console.error('[卡片] K4CardManager 没加载，assistant 卡没登记'); return; }
  const { missingNote: note, zoneNumber } = window.K4CardManager;

  window.K4CardManager.register({
    id: 'assistant',
    index: 6,
    name: '助手',
    levels: 'main-bigzone',
    source: 'cards/card-assistant.js',
    mount(body, zone) {
      const arch = window.K4CardArchitecture;
      if (arch && typeof arch.assistant === 'function') { arch.assistant(body, zoneNumber(zone)); return; }
      note(body, '助手卡没加载起来。');
    },
  });
})();
