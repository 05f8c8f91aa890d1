// cards/card-history — the 记录与恢复 card's renderer, registered with the card manager. The card has no L3: its level 3 is closed and emptied; the records card draws its big zone.
// The renderer draws only inside the body it is given; a missing module shows what is
// missing instead of a page that looks usable.
(function () {
  'use strict';
  if (!window.K4CardManager) { console.error('[卡片] K4CardManager 没加载，history 卡没登记'); return; }
  const { missingNote: note } = window.K4CardManager;

  window.K4CardManager.register({
    id: 'history',
    index: 4,
    name: '记录与恢复',
    levels: 'main-bigzone',
    source: 'cards/card-history.js',
    mount(body) {
      if (typeof window.closeRecordsDetail === 'function') { window.closeRecordsDetail(); return; }
      const card = window.K4RecordsCard;
      if (card && typeof card.mount === 'function') { card.mount(body); return; }
      note(body, '记录与恢复卡没加载起来（records-card）。');
    },
  });
})();
