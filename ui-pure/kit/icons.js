/* ICON — the program's own vector icons: 74 glyphs on a 24×24 grid drawn as inline SVG in
 * the current text colour, replacing every emoji and text symbol of the interface. Parts are
 * wrapped in groups "ip0", "ip1", … so the motion engine can move each on its own. */
(function (root) {
  'use strict';

  const P = (d) => '<path d="' + d + '"/>';
  const C = (cx, cy, r) => '<circle cx="' + cx + '" cy="' + cy + '" r="' + r + '"/>';
  const R = (x, y, w, h, rx) => '<rect x="' + x + '" y="' + y + '" width="' + w + '" height="' + h + '" rx="' + (rx === undefined ? 3 : rx) + '"/>';
  const L = (x1, y1, x2, y2) => P('M' + x1 + ' ' + y1 + 'L' + x2 + ' ' + y2);
  const S = (inner) => '<g fill="currentColor" stroke="none">' + inner + '</g>';
  const O = (op, inner) => '<g opacity="' + op + '">' + inner + '</g>';
  const HIDDEN = (inner) => '<g opacity="0">' + inner + '</g>';
  const spark4 = (cx, cy, r) => P('M' + cx + ' ' + (cy - r) + 'Q' + cx + ' ' + cy + ' ' + (cx + r) + ' ' + cy + 'Q' + cx + ' ' + cy + ' ' + cx + ' ' + (cy + r) + 'Q' + cx + ' ' + cy + ' ' + (cx - r) + ' ' + cy + 'Q' + cx + ' ' + cy + ' ' + cx + ' ' + (cy - r) + 'Z');
  const star = 'M12 3.5l2.6 5.3 5.8.8-4.2 4.1 1 5.8L12 16.8l-5.2 2.7 1-5.8-4.2-4.1 5.8-.8z';
  const boxDrawing = [P('M3.5 7.5L12 3.5l8.5 4v9L12 20.5l-8.5-4z') + L(3.5, 7.5, 12, 11.5) + L(12, 11.5, 20.5, 7.5) + L(12, 11.5, 12, 20.5)];

  const GLYPHS = {
    // Main-card identity
    wand: [L(4, 20, 14.5, 9.5), L(13, 8, 16, 11), spark4(18, 4.5, 2.2), spark4(20.5, 10, 1.6), spark4(9.5, 4, 1.2)],
    person: [C(12, 5.5, 2.6), P('M9 10h6l1 5H8z'), P('M8 11.5l-3 3.5M16 11.5l3 3.5'), P('M10 15l-1 6M14 15l1 6')],
    gear: [P('M12 2.8l1.6 2.1 2.6-.6.6 2.6 2.4 1.1-1 2.4 1.7 2-1.7 2 1 2.4-2.4 1.1-.6 2.6-2.6-.6L12 21.2l-1.6-2.1-2.6.6-.6-2.6-2.4-1.1 1-2.4L4.1 12l1.7-2-1-2.4 2.4-1.1.6-2.6 2.6.6z'), C(12, 12, 2.4), O(0.55, L(12, 5.8, 12, 8.2))],
    bolt: [O(0.45, L(4, 8, 7, 8) + L(3, 12, 6, 12) + L(4, 16, 7, 16)), R(8, 17, 10, 3, 1.5), S(P('M13.5 3L9.5 11h3.5l-1.5 6 5-8.5h-3.5z')), S(R(10, 15, 6, 2, 1)), O(0.55, L(19, 6, 19, 13))],
    scroll: [O(0.55, R(5, 3, 14, 3, 1.5)), P('M6 6v12a3 3 0 0 0 3 3h9V6'), O(0.7, L(9, 10, 14, 10) + L(9, 13, 12, 13)), C(16.5, 16.5, 3), L(16.5, 16.5, 16.5, 14.8)],
    // Zone tiles
    sparkles: [R(3, 5, 18, 15) + P('M6 17l4-5 3 3 2-2 3 4'), S(spark4(16.5, 9, 2.6)), O(0.55, L(6.5, 7.5, 7.5, 8.5) + L(9, 7, 9, 8))],
    image: [R(4, 6, 14, 13) + P('M7 8V4.5h13v12h-2') + P('M6.5 16l3.5-4 2.5 2.5 1.5-1.5 2.5 3'), P('M20 18v3m-1.5-1.5L20 21l1.5-1.5'), O(0.42, L(5, 11, 17, 11))],
    package: [P('M4 8l8-4 8 4v9l-8 4-8-4z') + L(12, 12, 12, 21), O(0.2, S(P('M12 12l8-4v9l-8 4z'))), S(P('M4 8l8 4 8-4-8-4z')), HIDDEN(L(12, 2, 12, 0.5) + L(5, 3, 4, 2) + L(19, 3, 20, 2))],
    info: [P('M3 5.5c3-1 6-1 9 1 3-2 6-2 9-1v13c-3-1-6-1-9 1-3-2-6-2-9-1z') + L(12, 6.5, 12, 19.5), C(17, 9, 1.6), L(7, 9, 7, 13)],
    keyhole: [L(12, 4, 12, 20), P('M8 6.5a4 4 0 0 1 8 0'), P('M8 17.5a4 4 0 0 0 8 0'), S(C(12, 12, 2.2)), O(0.7, L(4, 12, 6, 12) + L(18, 12, 20, 12))],
    palette: [R(3, 4, 18, 14), P('M6 7h2M6 7v2M18 7h-2M18 7v2'), L(5, 21, 19, 21), P('M15 13.5a3 3 0 1 1-3-3'), S(R(10, 9.5, 3, 3, 0.8))],
    monitor: [O(0.6, R(6, 3, 14, 10, 2)), R(3, 6, 15, 10, 2), L(7, 20, 14, 20), L(10.5, 16, 10.5, 20), O(0.7, P('M20 17v2h-2M3 3h2'))],
    shield: [P('M12 3l7.5 3v5.5c0 4.5-3.2 8-7.5 9.5-4.3-1.5-7.5-5-7.5-9.5V6z'), S(C(12, 10.5, 1.8) + R(11.2, 11.5, 1.6, 4, 0.6)), O(0.35, L(7, 8, 17, 8)), O(0.35, L(7, 15, 17, 15)), HIDDEN(P('M9 12l2 2 4-4')), O(0.6, L(2.5, 11, 4.5, 11) + L(19.5, 11, 21.5, 11))],
    crosshair: [P('M3 8V3h5M16 3h5v5M21 16v5h-5M8 21H3v-5'), '<g fill="currentColor" fill-opacity=".33" stroke="none">' + R(7, 7, 2.5, 10, 1) + '</g>', '<g fill="currentColor" fill-opacity=".67" stroke="none">' + R(10.75, 7, 2.5, 10, 1) + '</g>', S(R(14.5, 7, 2.5, 10, 1)), P('M12 20.5v-2m-1.5 1L12 18l1.5 1.5')],
    target: [C(12, 12, 8.4), C(12, 12, 4.6), C(12, 12, 1.2)],
    // Status
    check: [P('M5 12.5l4.5 4.5L19 7.5')],
    warning: [P('M12 3.5l9 16H3z'), L(12, 9.5, 12, 13.5), S(C(12, 16.5, 1))],
    close: [L(6, 6, 18, 18) + L(18, 6, 6, 18)],
    cross: [L(6, 6, 18, 18) + L(18, 6, 6, 18)],
    hourglass: [P('M7 3h10M7 21h10M8 3c0 5 8 5 8 9s-8 4-8 9M16 3c0 5-8 5-8 9s8 4 8 9')],
    refresh: [P('M20 11a8 8 0 0 0-14.5-4.5M4 13a8 8 0 0 0 14.5 4.5M5 3v4h4M19 21v-4h-4')],
    // Symbol replacements
    arrowLeft: [P('M19 12H5m6-6l-6 6 6 6')],
    arrowRight: [P('M5 12h14m-6-6l6 6-6 6')],
    arrowDown: [P('M12 5v14m-6-6l6 6 6-6')],
    arrowUp: [P('M12 19V5m-6 6l6-6 6 6')],
    revert: [P('M4 12a8 8 0 1 0 2.5-5.8M4 4v4.5h4.5')],
    play: [P('M8 5l11 7-11 7z')],
    stop: [R(6, 6, 12, 12, 2)],
    plus: [L(12, 5, 12, 19) + L(5, 12, 19, 12)],
    wrench: [P('M14.5 4.5a4.5 4.5 0 0 0-5.6 5.6L3.5 15.5l5 5 5.4-5.4a4.5 4.5 0 0 0 5.6-5.6l-2.8 2.8-3.2-.8-.8-3.2z')],
    lock: [R(5, 10.5, 14, 10), P('M8 10.5V7.5a4 4 0 0 1 8 0v3'), L(12, 14.5, 12, 16.5)],
    arrowUpRight: [P('M7 17L17 7M9 7h8v8')],
    chevronDown: [P('M6 9l6 6 6-6')],
    chevronRight: [P('M9 6l6 6-6 6')],
    swap: [P('M4 8h14m-4-4l4 4-4 4M20 16H6m4-4l-4 4 4 4')],
    starOutline: [P(star)],
    starFilled: [S(P(star))],
    // Tools and actions
    scissors: [C(6, 7, 2.5) + C(6, 17, 2.5) + P('M8 8.5L20 18M8 15.5L20 6')],
    broom: [P('M19 3l-7 7M9.5 9.5l5 5-2 6.5c-3-.5-6-2.5-8.5-6z'), O(0.6, L(7, 13, 11, 17))],
    sliders: [L(5, 4, 5, 20) + L(12, 4, 12, 20) + L(19, 4, 19, 20), R(3, 13, 4, 3, 1) + R(10, 7, 4, 3, 1) + R(17, 15, 4, 3, 1)],
    search: [C(10.5, 10.5, 6) + L(15, 15, 20, 20)],
    clock: [C(12, 12, 8.5) + P('M12 7.5V12l3 2')],
    save: [P('M5 4h11l3 3v13H5z') + P('M8 4v5h7V4M8 20v-6h8v6')],
    truck: [P('M3 6h11v10H3zM14 10h4l3 3v3h-7') + C(7, 18, 2) + C(17, 18, 2)],
    pin: [P('M9 4h6l-1 6 3 3H7l3-3zM12 13v7')],
    note: [P('M5 4h14v11l-5 5H5z') + P('M14 20v-5h5') + L(8, 9, 16, 9) + L(8, 12, 13, 12)],
    chart: [P('M4 20h16') + L(7, 16, 7, 11) + L(12, 16, 12, 6) + L(17, 16, 17, 9)],
    download: [P('M12 4v11m-4.5-4.5L12 15l4.5-4.5M5 20h14')],
    upload: [P('M12 16V5m-4.5 4.5L12 5l4.5 4.5M5 20h14')],
    link: [P('M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1')],
    books: [R(4, 4, 4, 16, 1) + R(9, 4, 4, 16, 1) + P('M14.5 5.5l3.8-1 3.3 14.5-3.8 1z')],
    bulb: [P('M9 17h6M10 20.5h4M8.5 14.5a6 6 0 1 1 7 0c-.8.7-1.2 1.5-1.2 2.5H9.7c0-1-.4-1.8-1.2-2.5z')],
    fog: [P('M4 9h12M6 13h14M4 17h11') + O(0.6, P('M18 9h2M17 17h3'))],
    film: [R(3, 5, 18, 14, 2) + L(7, 5, 7, 19) + L(17, 5, 17, 19) + P('M3 9h4M3 15h4M17 9h4M17 15h4')],
    mask: [P('M3 7c3-1.5 6-1.5 9 0 3-1.5 6-1.5 9 0v4c0 4-4 7-9 7s-9-3-9-7z') + P('M7 11.5c1-1 2.5-1 3.5 0M13.5 11.5c1-1 2.5-1 3.5 0')],
    thread: [P('M6 4h12M6 20h12M8 4c0 4 8 4 8 8s-8 4-8 8')],
    puzzle: [P('M5 8h4a2 2 0 1 1 4 0h4v4a2 2 0 1 1 0 4v4h-4a2 2 0 1 0-4 0H5v-4a2 2 0 1 0 0-4z')],
    // Silhouette parts
    head: [C(12, 10, 6) + P('M9 20h6M12 16v4')],
    hair: [P('M5 14c0-6 3-10 7-10s7 4 7 10M8 14c0-4 1.5-6 4-7 2.5 1 4 3 4 7M12 7v9')],
    bone: [P('M8 8l8 8M6.5 9.5a2 2 0 1 1 3-3 2 2 0 1 1-3 3zM14.5 17.5a2 2 0 1 1 3-3 2 2 0 1 1-3 3z')],
    shirt: [P('M8 4l-5 3 2 4 3-1.5V20h8V9.5l3 1.5 2-4-5-3c0 2-1.5 3-4 3s-4-1-4-3z')],
    arm: [P('M6 4c2 4 3 7 3 10l5 6M9 4c1.5 3 3 6 3 9l4.5 5')],
    hand: [P('M8 12V6a1.5 1.5 0 0 1 3 0v5M11 11V4.5a1.5 1.5 0 0 1 3 0V11M14 11V6a1.5 1.5 0 0 1 3 0v7c0 4-2.5 7-6 7-3 0-5-2-6.5-5L3 12a1.5 1.5 0 0 1 2.5-1.5L8 13')],
    leg: [P('M9 3v9l-1 9h3l1.5-8L14 21h3l-1-9V3')],
    foot: [P('M9 3v10c-3 1-5 3-5 5v2h15c0-2-2-3-5-3.5V3')],
    dress: [P('M9 3h6l-1 5 5 12H5l5-12z')],
    ring: [C(12, 14, 6) + P('M9 5l3-2 3 2-3 3z')],
    lighting: [C(12, 10, 4) + P('M12 2.5v1.5M12 16v1.5M4.5 10H6M18 10h1.5M6.7 4.7l1 1M16.3 4.7l-1 1M10 21h4')],
    landscape: [R(3, 5, 18, 14, 2) + P('M3 16l5-5 4 4 3-3 6 5') + C(16, 9, 1.5)],
    sword: [P('M14 4h6v6L9 21l-6 0 0-6z') + L(7, 13, 11, 17)],
    detail: [P('M5 20h14M7 20v-2h10v2'), O(0.7, L(8, 18, 8, 12) + L(16, 18, 16, 12)), P('M6 12h12M9 9h6'), S(R(7, 10, 2, 2, 0.5) + R(11, 7, 2, 2, 0.5) + R(15, 10, 2, 2, 0.5)), O(0.65, P('M4 4h3M4 4v3M20 4h-3M20 4v3'))],
    effects: [P('M10 3l1.6 4.4L16 9l-4.4 1.6L10 15l-1.6-4.4L4 9l4.4-1.6z'), P('M17.5 13l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z'), L(6, 17, 6, 21) + L(4, 19, 8, 19)],
    box: boxDrawing,
    wing: [P('M3 18c4-1 7-4 9-9 2 5 5 8 9 9M12 9c-1-3-3-5-6-6 0 4 2 7 6 8M12 9c1-3 3-5 6-6 0 4-2 7-6 8')],
  };

  const LEGACY = {
    '⚙': 'gear', '⚡': 'bolt', '📜': 'scroll', '✨': 'sparkles', '🖼': 'image', '📦': 'package', 'ℹ': 'info', '🔐': 'keyhole',
    '🎨': 'palette', '🖥': 'monitor', '🛡': 'shield', '⌖': 'crosshair', '◎': 'target', '✓': 'check', '⚠': 'warning', '✕': 'close',
    '✗': 'close', '⏳': 'hourglass', '🔄': 'refresh', '←': 'arrowLeft', '→': 'arrowRight', '↓': 'arrowDown', '↑': 'arrowUp',
    '↺': 'revert', '↻': 'revert', '▶': 'play', '⏹': 'stop', '🔒': 'lock', '↗': 'arrowUpRight', '▾': 'chevronDown', '▸': 'chevronRight',
    '↔': 'swap', '☆': 'starOutline', '★': 'starFilled', '✂': 'scissors', '🧹': 'broom', '🎚': 'sliders', '🎛': 'sliders',
    '🔍': 'search', '💾': 'save', '🚚': 'truck', '📝': 'note', '📊': 'chart', '📥': 'download', '📤': 'upload', '🔗': 'link',
    '📚': 'books', '🌫': 'fog', '🎞': 'film', '🎭': 'mask', '🧵': 'thread', '🧩': 'puzzle',
  };

  // Chosen by part id at drawing time, so changing a default never needs a data migration.
  const PART_ICON_MAP = Object.freeze({
    head: 'head', hair: 'hair', neck: 'bone', torso: 'shirt', arms: 'arm', hands: 'hand', legs: 'leg', feet: 'foot',
    clothing: 'dress', accessory: 'ring', fullbody: 'person', lighting: 'lighting', background: 'landscape', weapon: 'sword',
    cleanup: 'broom', effects: 'effects', other: 'box', __tool__: 'wrench',
  });

  function render(name, size) {
    const parts = Object.prototype.hasOwnProperty.call(GLYPHS, name) ? GLYPHS[name] : null;
    if (!parts) return '';
    const s = Number(size) > 0 ? Number(size) : 24;
    return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="' + s + '" height="' + s +
      '" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" class="ico ico-' + name +
      '" aria-hidden="true" focusable="false">' + parts.map((p, i) => '<g class="ip' + i + '">' + p + '</g>').join('') + '</svg>';
  }

  function nameOf(value) {
    const text = String(value === undefined || value === null ? '' : value).replace(/\uFE0F/g, '');
    return LEGACY[text] || text;
  }

  function set(el, value, size) {
    if (!el) return;
    const name = nameOf(value);
    el.innerHTML = render(name, size);
    el.setAttribute('data-icon', name);
  }

  function iconForPart(id) {
    return Object.prototype.hasOwnProperty.call(PART_ICON_MAP, id) ? PART_ICON_MAP[id] : '';
  }

  function mountStatic(rootEl) {
    const scope = rootEl || root.document;
    if (!scope || typeof scope.querySelectorAll !== 'function') return 0;
    let drawn = 0;
    scope.querySelectorAll('[data-icon-static]').forEach((el) => {
      const size = Number(el.getAttribute('data-icon-size')) || 18;
      const markup = render(nameOf(el.getAttribute('data-icon-static')), size);
      // An unknown glyph keeps the symbol written in the page as its fallback.
      if (!markup) return;
      el.innerHTML = markup;
      drawn++;
    });
    return drawn;
  }

  function selfCheck() {
    const bad = [];
    for (const [name, parts] of Object.entries(GLYPHS)) if (!Array.isArray(parts) || !parts.length || parts.some((p) => !p)) bad.push(name);
    for (const [part, glyph] of Object.entries(PART_ICON_MAP)) if (!GLYPHS[glyph]) bad.push(part + '→' + glyph);
    return { total: Object.keys(GLYPHS).length, bad };
  }

  root.__ICON_GLYPHS__ = GLYPHS;
  root.PART_ICON_MAP = PART_ICON_MAP;
  root.ICON = Object.freeze({ render, set, iconForPart, mountStatic, selfCheck, count: Object.keys(GLYPHS).length, names: () => Object.keys(GLYPHS) });
})(window);
