// cards/card-projects — the 项目 card's renderer, registered with the card manager. Its L3 pages come from the card architecture.
// The renderer draws only inside the body it is given; a missing module shows what is
// missing instead of a page that looks usable.
(function () {
  'use strict';
  if (!window.K4CardManager) { console.error('[卡片] K4CardManager 没加载，projects 卡没登记'); return; }
  const { missingNote: note, zoneNumber } = window.K4CardManager;

  window.K4CardManager.register({
    id: 'projects',
    index: 5,
    name: '项目',
    levels: 'main-zone',
    source: 'cards/card-projects.js',
    mount(body, zone) {
      const arch = window.K4CardArchitecture;
      if (arch && typeof arch.projects === 'function') { arch.projects(body, zoneNumber(zone)); return; }
      note(body, '项目卡没加载起来。');
    },
  });
})();
