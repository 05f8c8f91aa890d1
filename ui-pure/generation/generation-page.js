/* K4GenerationPage — the generation card's single large second-level page: one column of four
 * sections (start a run and watch it, the references of this run, the results, links to the
 * related settings) with a navigation at the right, like the settings card. It draws the
 * generation panel's own hooks once each, so the panel's binding and the main script's
 * in-place refresh drive it; it holds no setting controls. The main script's functions (its
 * shared scope's global functions) are called by their names; its runtime record and texts
 * come through `configure`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let aiRuntime, aiStr, aiErrText, ANTI_MODE_TIP;
  let wiring = null;
  function configure(services) { wiring = services; ({ aiRuntime, aiStr, aiErrText, ANTI_MODE_TIP } = services); }

  // The big second level: one column of four sections with a navigation at the right, like the
  // settings card. It reuses the panel's hooks, so the shared binding and the in-place refresh
  // drive it; the options themselves live on the settings card and are reached by links.
  const GENERATION_TABS = Object.freeze([
    Object.freeze({ id: 'run', name: '开始生成', sub: '抓选区、开始生成、看进度', group: '本次生成' }),
    Object.freeze({ id: 'refs', name: '参考图', sub: '这次会带几张参考图；加图、删图、排序都在参考图卡上', group: '本次生成' }),
    Object.freeze({ id: 'results', name: '生成结果', sub: '看这次出的图，传回到 Photoshop', group: '本次生成' }),
    Object.freeze({ id: 'where', name: '相关设置', sub: '出图尺寸、传回、编组、羽化、校色在设置卡里调', group: '去设置' }),
  ]);
  const GENERATION_ZONE_SECTION = Object.freeze(['run', 'refs', 'results', 'where']);
  const GENERATION_GOTO = Object.freeze([['抓图与出图', 'output'], ['传回到 PS', 'return'], ['编组与联动', 'group'], ['边缘羽化', 'feather'], ['对齐与校色', 'align'], ['完成音效', 'sound'], ['快捷键', 'shortcuts']]);
  function generationSectionForZone(zone) { const z = Number(zone); return Number.isInteger(z) && z >= 0 && z < 4 ? GENERATION_ZONE_SECTION[z] : 'run'; }
  function gpMarked(tag, cls, parent, attr, text) { const n = el(tag, cls, parent, text); n.setAttribute(attr, ''); return n; }
  function renderGenerationPage(body) {
    if (!body) return null;
    body.textContent = '';
    const page = el('div', 'settings-panel sc-flat generation-page', body);
    page.setAttribute('data-generation-page', '');
    const column = el('div', 'gp-column', page);
    const nav = el('nav', 'gp-nav', page);
    nav.setAttribute('aria-label', '生成卡分区');
    let group = '';
    for (const tab of GENERATION_TABS) {
      if (tab.group !== group) { group = tab.group; el('div', 'gp-nav-group', nav, group); }
      const link = el('button', 'gp-nav-item', nav, tab.name);
      link.type = 'button';
      link.setAttribute('data-gp-nav', tab.id);
      const sec = el('section', 'gp-section', column);
      sec.setAttribute('data-sec-anchor', tab.id);
      sec.id = 'gensec-' + tab.id;
      el('h3', 'gp-title', sec, tab.name);
      el('p', 'gp-sub', sec, tab.sub);
      if (tab.id === 'run') {
        root.K4GenerationPanelView.generationRunButton(sec);
        gpMarked('div', 'ai-status', sec, 'data-ai-status', aiStr(aiRuntime.status));
        gpMarked('span', 'ai-pct', sec, 'data-ai-progress-text', '0%');
        const bar = el('div', 'ai-bar', sec);
        gpMarked('i', '', bar, 'data-ai-progress');
        const src = el('div', 'ai-plan', sec, '输入图：');
        gpMarked('span', '', src, 'data-ai-source');
        const tgt = el('div', 'ai-plan', sec, '目标尺寸：');
        gpMarked('span', '', tgt, 'data-ai-target');
        el('p', 'ai-note', sec, '模型、分辨率、张数在生成卡正面调；提示词在预设卡右滑的提示词框里写。每次点「开始生成」都会新建一个任务，锁定当时的文档和选区，生成期间可以切换文档。');
      } else if (tab.id === 'refs') {
        const map = gpMarked('button', 'ai-btn', sec, 'data-reference-map', '图片节点');
        map.type = 'button';
        gpMarked('div', 'ai-ref-preview', sec, 'data-generation-ref');
        referenceControlsMarkup(sec);
        const mode = gpMarked('div', 'ai-plan', sec, 'data-ai-mode');
        mode.title = ANTI_MODE_TIP;
      } else if (tab.id === 'results') {
        const place = el('button', 'ai-btn primary', sec, '传回到 Photoshop');
        place.type = 'button';
        place.setAttribute('data-ai-action', 'place');
        place.setAttribute('data-ai-place', '');
        // Marked so the card's help conversion leaves the count line as text.
        const line = gpMarked('div', 'ai-count-line', sec, 'data-ai-count-line', '共 ');
        gpMarked('span', '', line, 'data-ai-count', '0 张');
        gpMarked('div', 'ai-output-area', sec, 'data-ai-output-area');
      } else {
        const row = el('div', 'gp-goto', sec);
        for (const [label, section] of GENERATION_GOTO) {
          const b = el('button', 'ai-btn', row, label);
          b.type = 'button';
          b.setAttribute('data-gen-goto', section);
        }
      }
    }
    page.addEventListener('click', (e) => {
      const t = e.target && e.target.closest ? e.target : null;
      if (!t) return;
      const go = t.closest('[data-gen-goto]');
      if (go) {
        Promise.resolve().then(() => navigateCard('settings', 0, { section: go.getAttribute('data-gen-goto') })).catch((err) => aiReport('UI_ACTION_FAILED', { message: '跳到设置：' + aiErrText(err) }));
        return;
      }
      const link = t.closest('[data-gp-nav]');
      if (link) {
        const sec = page.querySelector('#gensec-' + link.getAttribute('data-gp-nav'));
        if (sec && typeof sec.scrollIntoView === 'function') sec.scrollIntoView({ block: 'start', behavior: 'smooth' });
      }
    });
    bindGenerationDetail(page);
    bindAiDetail(page);
    bindReferenceControls(page);
    aiRefreshInPlace();
    const arch = window.K4CardArchitecture;
    if (arch && typeof arch.helpify === 'function') { try { arch.helpify(page); } catch (_) {} }
    return null;
  }
  // The big zone's component: the card manager's renderer of the generation card when it is
  // registered, else the page renderer; a section is scrolled to, never re-rendered.
  function generationRenderZone(zone) {
    const manager = window.K4CardManager;
    const card = manager && typeof manager.list === 'function' ? manager.list().find((c) => c && c.id === 'generation') : null;
    try {
      if (card && typeof card.mount === 'function') card.mount(zone, 'run');
      else renderGenerationPage(zone);
    } catch (e) {
      aiReport('UI_ACTION_FAILED', { message: '生成卡：' + aiErrText(e) });
    }
  }

  root.K4GenerationPage = Object.freeze({
    configure, renderGenerationPage, generationRenderZone, GENERATION_TABS, GENERATION_ZONE_SECTION,
  });
})(window);
