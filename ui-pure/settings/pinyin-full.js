// settings/pinyin-full — `PYFULL`: toneless full pinyin of the 6,763 common characters, so the
// settings search finds 缩放 by "suofang". The reading strings come from settings/pinyin-full-data.js,
// generated at build time; this file only turns them into a lookup map.
(function () {
  'use strict';
  const data = window.K4_PYFULL_DATA;
  const map = new Map();   // character → readings, most common first, then the alternatives

  function addTable(table) {
    if (!table || typeof table !== 'object') return;
    for (const reading of Object.keys(table).sort()) {
      for (const ch of String(table[reading])) {
        const list = map.get(ch);
        if (!list) map.set(ch, [reading]);
        else if (!list.includes(reading)) list.push(reading);
      }
    }
  }
  // Built on the first look-up, not while the page starts: the map is only for searching.
  // Common first, so a character's first reading is its most common one whatever the
  // alphabetical order of its alternatives.
  let built = false;
  function table() {
    if (!built) {
      built = true;
      addTable(data && data.common);
      addTable(data && data.alt);
    }
    return map;
  }
  if (!data) console.error('[拼音] 全拼表没加载（settings/pinyin-full-data.js），搜设置只能用首字母和原文');

  window.PYFULL = Object.freeze({
    of(ch) { const list = table().get(String(ch || '')); return list ? list[0] : ''; },
    all(ch) { const list = table().get(String(ch || '')); return list ? list.slice() : []; },
    get ok() { return table().size > 6000; },
    get size() { return table().size; },
  });
})();
