// cards/card-presets — the 预设 card's renderer, registered with the card manager. The preset interface knows its own body; the first frame is filled directly.
// The renderer draws only inside the body it is given; a missing module shows what is
// missing instead of a page that looks usable.
(function () {
  'use strict';
  if (!window.K4CardManager) { console.error('[卡片] K4CardManager 没加载，presets 卡没登记'); return; }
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
