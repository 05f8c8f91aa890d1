// The overview sheet: thumbnails of all open documents tiled into one numbered picture, so that a
// search across many documents needs no document switching.
(function (root) {
  'use strict';

  const TILE = 360;
  const LABEL = 34;
  const GAP = 8;
  const MAX_DOCS = 24;
  const MAX_COLUMNS = 6;

  // Grid for `count` items (at most MAX_DOCS): sheet size and each tile's top-left corner.
  function layout(count) {
    const n = Math.max(0, Math.min(MAX_DOCS, Math.floor(Number(count) || 0)));
    if (!n) return { count: 0, columns: 0, rows: 0, width: 0, height: 0, tiles: [] };
    const columns = Math.min(MAX_COLUMNS, Math.ceil(Math.sqrt(n)));
    const rows = Math.ceil(n / columns);
    const tiles = Array.from({ length: n }, (_, i) => ({ index: i + 1, x: GAP + (i % columns) * (TILE + GAP), y: GAP + Math.floor(i / columns) * (TILE + LABEL + GAP) }));
    return { count: n, columns, rows, width: columns * TILE + (columns + 1) * GAP, height: rows * (TILE + LABEL) + (rows + 1) * GAP, tiles };
  }

  const K4AgentSheet = { layout, TILE, MAX_DOCS };

  root.K4AgentSheet = K4AgentSheet;
  if (typeof module === 'object' && module.exports) module.exports = { K4AgentSheet };
})(typeof window !== 'undefined' ? window : globalThis);
