// Text as it is laid out, read in the page under test (pass the function to page.evaluate).

// The labels and notes under `selector`, shown, whose last line holds a single character (its
// punctuation aside), by the rectangles of their characters: each as 「its text」.
export const loneLines = (selector) => {
  const out = [];
  for (const el of document.querySelectorAll(selector)) {
    if (!el.checkVisibility()) continue;
    const tops = [];
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      for (let i = 0; i < t.nodeValue.length; i++) {
        if (/[\p{P}\s]/u.test(t.nodeValue[i])) continue;
        const r = document.createRange();
        r.setStart(t, i); r.setEnd(t, i + 1);
        const box = r.getClientRects()[0];
        if (box && box.width > 0) tops.push(Math.round(box.top));
      }
    }
    const last = Math.max(...tops);
    if (new Set(tops).size > 1 && tops.filter((y) => y === last).length === 1) out.push('「' + el.textContent.trim() + '」');
  }
  return out;
};
