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
  // Common first, so a character's first reading is its most common one whatever the
  // alphabetical order of its alternatives.
  addTable(data && data.common);
  addTable(data && data.alt);
  if (!data) console.error('[拼音] 全拼表没加载（settings/pinyin-full-data.js），搜设置只能用首字母和原文');

  window.PYFULL = Object.freeze({
    of(ch) { const list = map.get(String(ch || '')); return list ? list[0] : ''; },
    all(ch) { const list = map.get(String(ch || '')); return list ? list.slice() : []; },
    ok: map.size > 6000,
    size: map.size,
  });
})();
