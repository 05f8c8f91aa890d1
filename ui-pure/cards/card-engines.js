// cards/card-engines — the 外挂能力 card's renderer, registered with the card manager. The card has no L3: its level 3 is closed and emptied; the engines card draws its big zone.
// The renderer draws only inside the body it is given; a missing module shows what is
// missing instead of a page that looks usable.
(function () {
  'use strict';
  if (!window.K4CardManager) { console.error('[卡片] K4CardManager 没加载，engines 卡没登记'); return; }
  const { missingNote: note } = window.K4CardManager;

  window.K4CardManager.register({
    id: 'engines',
    index: 3,
    name: '外挂能力',
    levels: 'main-bigzone',
    source: 'cards/card-engines.js',
    mount(body) {
      if (typeof window.closeEnginesDetail === 'function') { window.closeEnginesDetail(); return; }
      const card = window.K4EnginesCard;
      if (card && typeof card.mount === 'function') { card.mount(body, 'all'); return; }
      note(body, '外挂能力卡没加载起来（engines-card）。');
    },
  });
})();
