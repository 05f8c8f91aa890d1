// cards/card-assistant — the 助手 card's renderer, registered with the card manager. Only a fallback: the card's big zone is drawn by the agent zone.
// The renderer draws only inside the body it is given; a missing module shows what is
// missing instead of a page that looks usable.
(function () {
  'use strict';
  if (!window.K4CardManager) { console.error('[卡片] K4CardManager 没加载，assistant 卡没登记'); return; }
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
