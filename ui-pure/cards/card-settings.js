// cards/card-settings — the 设置 card's renderer, registered with the card manager. Settings pages come from the card architecture.
// The renderer draws only inside the body it is given; a missing module shows what is
// missing instead of a page that looks usable.
(function () {
  'use strict';
  if (!window.K4CardManager) { console.error('[卡片] K4CardManager 没加载，settings 卡没登记'); return; }
  const zoneNumber = (zone) => { const n = Number(zone); return Number.isFinite(n) ? n : 0; };
  function note(body, text) {
    body.textContent = '';
    const box = document.createElement('div');
    box.className = 'k4-card-missing settings-note';
    box.setAttribute('role', 'status');
    const line = document.createElement('p');
    line.textContent = text;
    const hint = document.createElement('p');
    hint.className = 'k4-card-missing-hint';
    hint.textContent = '卡片模块写法见 cards/_CONTRACT.md。';
    box.append(line, hint);
    body.appendChild(box);
  }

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
