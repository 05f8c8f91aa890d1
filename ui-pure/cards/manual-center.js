/* K4Manual — the reader of the offline manual (K4ManualContent): a full-window overlay, or a
 * panel embedded in a card zone, with a search field, a directory and the selected entry.
 * One reader per page: opening or mounting replaces whatever was shown before. The overlay
 * closes only by its "×" or by close(): it is a reading surface, and a stray Escape or click
 * beside it must not throw away what the user searched for.
 *
 * open(id), close(), mount(container, id, searchQuery) → unmount, configure({navigate}) */
(function (root) {
  'use strict';

  const EMPTY_ARTICLE = '没有匹配的说明。换一个关键词。';
  const state = { container: null, form: '', search: '', selected: '', navigate: null };

  const content = () => (root && root.K4ManualContent ? root.K4ManualContent : null);
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function esc(v) { return text(v).replace(/[&<>"']/g, (c) => ESCAPES[c]); }

  function select(id) {
    const c = content();
    if (c && typeof id === 'string' && c.get(id)) { state.search = ''; state.selected = id; } else state.selected = '';
  }

  function articleHtml(entry) {
    if (!entry) return '<p class="k4-manual-empty">' + esc(EMPTY_ARTICLE) + '</p>';
    return '<h3 class="k4-manual-title">' + esc(entry.title) + '</h3>'
      + '<p class="k4-manual-topic">' + [entry.topic, ...entry.tags].map(esc).join(' · ') + '</p>'
      + '<p class="k4-manual-summary">' + esc(entry.summary) + '</p>'
      + '<h4>操作步骤</h4><ol class="k4-manual-steps">' + entry.steps.map((s) => '<li>' + esc(s) + '</li>').join('') + '</ol>'
      + '<h4>注意</h4><ul class="k4-manual-notes">' + entry.notes.map((s) => '<li>' + esc(s) + '</li>').join('') + '</ul>'
      + '<p class="k4-manual-source"><small>说明来源：软件内置操作合同与实现。</small></p>';
  }
  function directoryHtml(results, current) {
    return '<nav class="k4-manual-dir" aria-label="说明目录">' + results.map((e) => {
      const on = current && e.id === current.id;
      return '<button type="button" class="k4-manual-item' + (on ? ' active' : '') + '" data-manual-id="' + esc(e.id) + '"' + (on ? ' aria-current="true"' : '') + '>' + esc(e.title) + '</button>';
    }).join('') + '</nav>';
  }

  function render(focus) {
    const box = state.container;
    const c = content();
    if (!box || !box.isConnected || !c) return;
    const results = c.search(state.search);
    const current = (state.selected && c.get(state.selected)) || results[0] || null;
    const overlay = state.form === 'overlay';
    const search = '<div class="k4-manual-search"><input type="search" class="k4-manual-query" aria-label="搜索使用说明" placeholder="搜索功能、错误或关键词" value="' + esc(state.search) + '">'
      + '<span class="k4-manual-count">' + results.length + ' 条</span></div>';
    const article = '<article class="k4-manual-article">' + articleHtml(current) + '</article>';
    let html;
    if (overlay) {
      html = '<div class="k4-manual-panel" role="dialog" aria-modal="true" aria-label="使用说明">'
        + '<header class="k4-manual-head"><div><h2>使用说明</h2><p>软件操作说明离线可用；作者修图知识按学生资格单独开放。</p></div>'
        + '<button type="button" class="k4-manual-close" aria-label="关闭使用说明">×</button></header>'
        + search + '<div class="k4-manual-body">' + directoryHtml(results, current) + article + '</div></div>';
    } else {
      html = search + '<details class="k4-manual-fold"' + (current ? '' : ' open') + '><summary>章节目录 · ' + results.length + ' 条</summary>'
        + directoryHtml(results, current) + '</details>' + article;
    }
    box.innerHTML = html;
    wire(box, overlay);
    if (focus && focus.field) {
      const field = box.querySelector('.k4-manual-query');
      if (field) {
        field.focus({ preventScroll: true });
        try { field.setSelectionRange(focus.start, focus.end, focus.direction); } catch (_) { /* a type without a caret */ }
      }
    } else if (focus && focus.item) {
      const b = Array.from(box.querySelectorAll('[data-manual-id]')).find((n) => n.dataset.manualId === focus.item);
      if (b) b.focus({ preventScroll: true });
    }
  }

  function wire(box, overlay) {
    const close = box.querySelector('.k4-manual-close');
    if (close) close.addEventListener('click', () => K4Manual.close());
    const field = box.querySelector('.k4-manual-query');
    if (field) {
      const take = () => {
        state.search = field.value;
        state.selected = '';
        render({ field: true, start: field.selectionStart, end: field.selectionEnd, direction: field.selectionDirection || 'none' });
      };
      // An input method's text counts once it is committed; its end is the input.
      field.addEventListener('input', (e) => { if (!e.isComposing) take(); });
      field.addEventListener('compositionend', take);
    }
    box.querySelectorAll('[data-manual-id]').forEach((b) => b.addEventListener('click', () => {
      state.selected = b.dataset.manualId;
      render(overlay ? { item: state.selected } : null);
    }));
  }

  function dropContainer() {
    const box = state.container;
    state.container = null;
    state.form = '';
    if (box && box.parentNode) box.parentNode.removeChild(box);
  }

  // The entries are of the main page's rest (kit/late-scripts.js): a reader asked for before it
  // ran (the set-up window's guide button) opens once they are there.
  const restPending = () => { const L = root && root.K4LateScripts; return !!(L && typeof L.restPending === 'function' && L.restPending()); };

  const K4Manual = {
    open(id) {
      if (typeof state.navigate === 'function') return state.navigate(id);
      if (!content() && restPending()) { root.K4LateScripts.afterRest(() => K4Manual.open(id)); return undefined; }
      if (!content() || !root.document || !root.document.body) return undefined;
      dropContainer();
      const box = root.document.createElement('div');
      box.className = 'k4-manual-overlay';
      box.setAttribute('data-ui-overlay', 'true');
      root.document.body.appendChild(box);
      state.container = box;
      state.form = 'overlay';
      select(id);
      render();
      return undefined;
    },
    close() { dropContainer(); },
    mount(container, id, searchQuery) {
      if (!content() || !container) return () => {};
      dropContainer();
      const section = root.document.createElement('section');
      section.className = 'k4-manual-embedded';
      section.setAttribute('aria-label', '使用说明');
      container.replaceChildren(section);
      state.container = section;
      state.form = 'embedded';
      if (typeof searchQuery === 'string') { state.search = searchQuery; state.selected = ''; } else select(id);
      render();
      return () => {
        if (state.container === section) dropContainer();
        else if (section.parentNode) section.parentNode.removeChild(section);
      };
    },
    configure(options) {
      const o = options || {};
      state.navigate = typeof o.navigate === 'function' ? o.navigate : null;
    },
  };

  if (root) root.K4Manual = K4Manual;
})(typeof window !== 'undefined' ? window : null);
