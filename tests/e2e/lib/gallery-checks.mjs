// The layout checks of the gallery: run inside a shown screen of a page, they list what a
// user would see broken there. Each finding names the check and the element (tag, classes,
// the start of its text), so a failure reads "设置 · 购买与渠道: 窄栏折行 div.pc-row「重新读取」".
//
// `defaults` are the computed styles of bare controls in a blank page of the same browser
// (readControlDefaults): a control that still has them was left to the browser's own look.
// `allow` is the list of Latin words a Chinese interface may show (product and model names,
// units, the product's own English texts).

// Runs in a blank page: the browser's own look of each control, in the dark and the light
// colour scheme (the pages are dark; a light theme flips them).
export const readControlDefaults = () => {
  const out = {};
  for (const scheme of ['dark', 'light']) {
    const box = document.createElement('div');
    box.style.colorScheme = scheme;
    box.innerHTML = '<button>b</button><select><option>s</option></select><input type="text"><textarea></textarea><details><summary>d</summary></details>';
    document.body.appendChild(box);
    const read = (el) => { const s = getComputedStyle(el); return { bg: s.backgroundColor, border: s.borderTopStyle + ' ' + s.borderTopWidth + ' ' + s.borderTopColor, appearance: s.appearance }; };
    out[scheme] = {
      button: read(box.querySelector('button')), select: read(box.querySelector('select')),
      input: read(box.querySelector('input')), textarea: read(box.querySelector('textarea')),
      summary: { display: getComputedStyle(box.querySelector('summary')).display, list: getComputedStyle(box.querySelector('summary')).listStyleType },
    };
    box.remove();
  }
  return out;
};

// Runs in the page under test. Returns [{check, element, detail}].
export const runLayoutChecks = ({ defaults, allow, hitShape }) => {
  const findings = [];
  const seen = new Set();
  const W = innerWidth, H = innerHeight;
  const describe = (el) => {
    if (!el || el.nodeType !== 1) return String(el);
    const cls = typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).slice(0, 3).join('.') : '';
    const id = el.id ? '#' + el.id : '';
    const text = (el.innerText || el.value || el.getAttribute('aria-label') || '').replace(/\s+/g, ' ').trim().slice(0, 24);
    return el.tagName.toLowerCase() + id + cls + (text ? '「' + text + '」' : '');
  };
  const add = (check, el, detail = '') => {
    const key = check + '|' + describe(el);
    if (seen.has(key)) return;
    seen.add(key);
    findings.push({ check, element: describe(el), detail });
  };

  // Shown to the user: laid out, not hidden by visibility or opacity on the way up, not inert.
  const styleOf = new Map();
  const cs = (el) => { let s = styleOf.get(el); if (!s) { s = getComputedStyle(el); styleOf.set(el, s); } return s; };
  // Whether nothing from `n` up hides what it holds. Every element of the page asks this of its
  // ancestors, so each node's answer is kept: the page does not change while the checks run.
  const chainShown = new Map();
  const nothingHides = (n) => {
    if (!n || n.nodeType !== 1) return true;
    let ok = chainShown.get(n);
    if (ok === undefined) {
      const s = cs(n);
      // Text for screen readers only (a 1 px box or clipped to nothing) is not drawn.
      ok = !(s.visibility === 'hidden' || Number(s.opacity) < 0.05 || n.inert)
        && !(s.clipPath.startsWith('inset(50%') || (n.offsetWidth <= 1 && n.offsetHeight <= 1 && s.overflow !== 'visible'))
        && nothingHides(n.parentElement);
      chainShown.set(n, ok);
    }
    return ok;
  };
  const shown = (el) => {
    if (!el.getClientRects().length) return false;
    // The content of a closed <details> keeps its boxes but is never painted.
    if (typeof el.checkVisibility === 'function' && !el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) return false;
    return nothingHides(el);
  };
  // The part of the element's box its scrolling and clipping ancestors let through.
  const visibleRect = (el) => {
    const r = el.getBoundingClientRect();
    const c = ancestorClip(el);
    const l = Math.max(r.left, c.left), t = Math.max(r.top, c.top), rt = Math.min(r.right, c.right), b = Math.min(r.bottom, c.bottom);
    return rt - l >= 1 && b - t >= 1 ? { left: l, top: t, right: rt, bottom: b } : null;
  };
  // What the scrolling and clipping ancestors let through (text may overflow its own box).
  // Kept per node as `shown` is: siblings share every ancestor's clip.
  const NO_CLIP = { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
  const clipFrom = new Map();
  const clipOf = (n) => {
    // The body clips to the window: what it cuts off is "outside the window", not scrolled away.
    if (!n || n === document.body || n === document.documentElement) return NO_CLIP;
    let c = clipFrom.get(n);
    if (c) return c;
    const s = cs(n);
    // Nothing above a fixed box clips it.
    const above = s.position === 'fixed' ? NO_CLIP : clipOf(n.parentElement);
    let { left: l, top: t, right: rt, bottom: b } = above;
    if (s.overflowX !== 'visible' || s.overflowY !== 'visible' || s.contain.includes('paint')) {
      const p = n.getBoundingClientRect();
      if (s.overflowX !== 'visible') { l = Math.max(l, p.left); rt = Math.min(rt, p.right); }
      if (s.overflowY !== 'visible') { t = Math.max(t, p.top); b = Math.min(b, p.bottom); }
    }
    c = { left: l, top: t, right: rt, bottom: b };
    clipFrom.set(n, c);
    return c;
  };
  const ancestorClip = (el) => clipOf(el.parentElement);
  const alphaOf = (c) => { const m = /rgba?\(([^)]+)\)/.exec(c || ''); if (!m) return 0; const p = m[1].split(/[ ,/]+/).filter(Boolean); return p.length > 3 ? Number(p[3]) : 1; };
  const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;
  const textNodesOf = (el) => [...el.childNodes].filter((n) => n.nodeType === 3 && n.nodeValue.trim());
  const rangeRects = (node) => { const r = document.createRange(); r.selectNodeContents(node); return [...r.getClientRects()].filter((x) => x.width > 0.5 && x.height > 0.5); };

  // A box painted over `el` on the way up from `top` to their common ancestor (its own
  // background or a painted ::before, as the level-3 card's surface is) hides `el` there.
  // Asked of the same ancestors for text after text: each node's answer is kept, as `shown`'s is.
  const paintsOf = new Map();
  const paints = (n) => {
    let p = paintsOf.get(n);
    if (p === undefined) {
      if (alphaOf(cs(n).backgroundColor) >= 0.6 || (cs(n).backgroundImage || 'none') !== 'none') p = true;
      else {
        const b = getComputedStyle(n, '::before');
        p = b.content !== 'none' && b.content !== 'normal' && (b.position === 'absolute' || b.position === 'fixed') && (alphaOf(b.backgroundColor) >= 0.6 || b.backgroundImage !== 'none') && Number(b.opacity) >= 0.6;
      }
      paintsOf.set(n, p);
    }
    return p;
  };
  // How much of what lies beneath a node and its painted pseudo-elements still shows through
  // them (1: all of it). Text after text asks it of the same ancestors, and the pseudo-elements'
  // styles are dear to compute: each node's answer is kept.
  const bareOf = new Map();
  const bareUnder = (n) => {
    let bare = bareOf.get(n);
    if (bare !== undefined) return bare;
    bare = 1;
    for (const pseudo of [null, '::before', '::after']) {
      const ps = pseudo ? getComputedStyle(n, pseudo) : cs(n);
      if (pseudo && (ps.content === 'none' || ps.content === 'normal')) continue;
      if (pseudo && ps.position !== 'absolute' && ps.position !== 'fixed') continue;
      let a = alphaOf(ps.backgroundColor);
      // A gradient covers as much as its most transparent stop; a picture covers all.
      const img = ps.backgroundImage;
      if (img && img !== 'none') {
        if (img.includes('url(')) a = 1;
        else { const stops = img.match(/rgba?\([^)]+\)/g) || []; if (stops.length) a = 1 - (1 - a) * (1 - Math.min(...stops.map(alphaOf))); }
      }
      if (ps.backdropFilter && ps.backdropFilter !== 'none') a = Math.max(a, 0.4);
      a *= Number(ps.opacity);
      bare *= 1 - Math.min(1, a);
    }
    bareOf.set(n, bare);
    return bare;
  };
  const coveredBy = (top, el) => { for (let n = top; n && !n.contains(el); n = n.parentElement) if (paints(n)) return true; return false; };
  const textAt = (n, x, y) => textNodesOf(n).some((t) => rangeRects(t).some((q) => x >= q.left && x <= q.right && y >= q.top && y <= q.bottom));

  const dock = document.getElementById('k4AgentDock');
  const dockRect = dock && !dock.hidden && shown(dock) ? dock.getBoundingClientRect() : null;
  const all = [...document.body.querySelectorAll('*')].filter((el) => !['SCRIPT', 'STYLE', 'LINK', 'TEMPLATE', 'svg', 'path', 'OPTION'].includes(el.tagName) && !el.closest('svg'));
  const visible = all.filter(shown);

  // A part its script has hidden and the page still draws: any display a rule gives its kind
  // (every button of the main page is inline-flex) beats the browser's own rule for [hidden].
  for (const el of visible) if (el.hidden) add('藏起来的还显示着', el);

  // A page that no sheet draws: its module's classes share a prefix (the part before the first
  // "-", two parts for the shared "k4-"), and not one class of that prefix is named by any rule
  // of the page. The controls' fallback sheet gives such a page the palette, so none of the
  // checks below sees it; it reads as labels and fields run together in one line flow. A few
  // classes of one prefix are what a module's markup is; one or two may be hooks for its script.
  const named = new Set();
  const walkRules = (rules) => {
    for (const r of rules) {
      if (r.selectorText) for (const m of r.selectorText.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) named.add(m[1]);
      if (r.cssRules) walkRules(r.cssRules);
    }
  };
  for (const sheet of document.styleSheets) { try { walkRules(sheet.cssRules); } catch (_) { /* another origin's sheet */ } }
  const prefixOf = (c) => { const p = c.split('-'); return p.length < 2 ? '' : p[0] === 'k4' ? (p.length < 3 ? '' : p[0] + '-' + p[1]) : p[0]; };
  const families = new Map();
  for (const el of visible) {
    for (const c of el.classList) {
      const p = prefixOf(c);
      if (!p) continue;
      let f = families.get(p);
      if (!f) families.set(p, f = { classes: new Set(), first: el, styled: false });
      f.classes.add(c);
    }
  }
  for (const c of named) { const f = families.get(prefixOf(c)); if (f) f.styled = true; }
  for (const [p, f] of families) if (!f.styled && f.classes.size >= 3) add('没有样式表画的一组类', f.first, p + '-*：' + [...f.classes].slice(0, 5).join(' '));
  // Text drawn, and the layer it is drawn in (the nearest positioned ancestor with a z-index):
  // text under another layer is hidden by it, text in the same layer is seen together.
  const drawn = [];
  const layers = new Map();
  const layerOf = (el) => {
    if (layers.has(el)) return layers.get(el);
    let n = el;
    while (n && n !== document.body) { const st = cs(n); if (st.position !== 'static' && st.position !== 'relative' && st.zIndex !== 'auto') break; n = n.parentElement; }
    layers.set(el, n || document.body);
    return n || document.body;
  };

  for (const el of visible) {
    const s = cs(el);
    const texts = textNodesOf(el);
    const vr = visibleRect(el);
    if (texts.length && vr) {
      const lines = [];
      for (const t of texts) lines.push(...rangeRects(t));
      // The part of each line the user sees: cut by the scrollers around it and by the element's
      // own clipping (an ellipsis hides the rest of a long label).
      const own = s.overflowX !== 'visible' || s.overflowY !== 'visible' ? el.getBoundingClientRect() : null;
      const clip = ancestorClip(el);
      const seenLines = [];
      for (const q of lines) {
        const l = Math.max(q.left, clip.left, own ? own.left : -Infinity), t = Math.max(q.top, clip.top, own ? own.top : -Infinity);
        const rr = Math.min(q.right, clip.right, own ? own.right : Infinity), b = Math.min(q.bottom, clip.bottom, own ? own.bottom : Infinity);
        if (rr - l > 1 && b - t > 1) seenLines.push({ left: l, top: t, right: rr, bottom: b, width: rr - l, height: b - t });
      }
      for (const r of seenLines) {
        const cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
        const top = cx >= 0 && cy >= 0 && cx < W && cy < H ? document.elementFromPoint(cx, cy) : null;
        // Seen: the text itself is on top there, or other text of its layer lies over it (the
        // overlap below). A panel of the same layer painted over it hides it.
        if (top && layerOf(top) === layerOf(el) && (el.contains(top) || top.contains(el) || (textAt(top, cx, cy) && !coveredBy(top, el)))) drawn.push({ el, r });
      }
      const box = el.getBoundingClientRect();
      // Text drawn past its own box (a second line across a pill's border).
      if (s.overflowX === 'visible' && s.overflowY === 'visible' && s.display !== 'inline' && s.display !== 'contents') {
        // A tight line height lets the glyphs' own ascent and descent stand a little outside.
        const slack = Math.max(3, 0.4 * (parseFloat(s.fontSize) || 13));
        const past = lines.some((r) => r.bottom > box.bottom + slack || r.right > box.right + 3 || r.top < box.top - slack || r.left < box.left - 3);
        if (past) add('文字超出自己的框', el);
      }
      // Text cut by its box without an ellipsis.
      if ((s.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 2 && s.textOverflow !== 'ellipsis' && s.whiteSpace.startsWith('nowrap'))
        || (s.overflowY === 'hidden' && el.scrollHeight > el.clientHeight + 3 && !s.webkitLineClamp.match(/^\d/) && el.clientHeight > 0 && s.display !== 'inline')) {
        if (!el.closest('[data-selectable], .link-log, pre')) add('文字被框截掉', el, `${el.scrollWidth}×${el.scrollHeight} 放在 ${el.clientWidth}×${el.clientHeight}`);
      }
      // A name cut by its ellipsis to a character or two ("图像…"): something beside it took
      // the room the name needed.
      if (s.textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth + 2 && el.clientWidth > 0 && el.clientWidth < 3.5 * (parseFloat(s.fontSize) || 13)
        && texts.some((t) => CJK.test(t.nodeValue))) add('省略得只剩一两个字', el, `宽 ${el.clientWidth} px，要 ${el.scrollWidth} px`);
      // Text beyond the window's edges (where no scroller clips it).
      if (lines.some((r) => r.right > W + 1 || r.bottom > H + 1 || r.left < -1 || r.top < -1) && (vr.right > W + 1 || vr.bottom > H + 1 || vr.left < -1 || vr.top < -1)) add('文字在窗口外', el);
      // A column too narrow for Chinese: fewer than 4 characters a line, and it wraps.
      const chinese = texts.some((t) => CJK.test(t.nodeValue));
      const fs = parseFloat(s.fontSize) || 13;
      if (chinese && s.display !== 'inline') {
        const tops = new Set(lines.map((r) => Math.round(r.top)));
        const width = el.clientWidth || box.width;
        if (tops.size > 1 && width < 4 * fs - 1) add('窄栏把中文折成竖排', el, `宽 ${Math.round(width)} px，${tops.size} 行`);
        // A short Chinese name broken before its last character ("细节还" over "原"): the box
        // is a little too narrow for the word, wider than the column check's limit.
        const word = texts.map((t) => t.nodeValue).join('').trim();
        if (tops.size > 1 && /^[\u3400-\u9fff]{2,6}$/.test(word)) {
          const last = lines.reduce((a, b) => (b.top > a.top + 1 ? b : a), lines[0]);
          if (last && last.width < 1.5 * fs) add('中文短词被折断', el, `「${word}」最后一行只剩一个字`);
        }
      }
      // Latin words a Chinese interface does not show.
      if (!el.closest('input, textarea, code, pre, kbd, [data-selectable], [data-user-text], .link-log, [contenteditable="true"]')) {
        for (const t of texts) {
          const v = t.nodeValue;
          if (CJK.test(v)) continue;
          // Numbers with their units ("35mm", "3D") and single letters (a tool's letter, "×")
          // are not words.
          const words = v.match(/[A-Za-z0-9][A-Za-z0-9.+\-_']*/g) || [];
          const bad = words.filter((w) => /[A-Za-z]{2}/.test(w) && !/^\d/.test(w) && !allow.has(w) && !allow.has(w.toLowerCase()));
          if (bad.length) add('非中文文字', el, bad.slice(0, 4).join(' '));
        }
      }
      // Text on no painted surface: with the window's opacity at 100 % it would stand on
      // whatever lies behind the transparent window.
      // What lies under the text: its ancestors (with their painted pseudo-elements) and,
      // for a layer over a separate backdrop, whatever the hit test finds beneath the point.
      let cover = 0;
      const under = [];
      for (let n = el; n && n !== document.documentElement; n = n.parentElement) under.push(n);
      const coverBy = (n) => { cover = 1 - (1 - cover) * bareUnder(n); };
      for (const n of under) { if (cover >= 0.6) break; coverBy(n); }
      // The hit test beneath the point is asked only where the ancestors leave the text bare:
      // it is the dearest call of the checks, and most text stands on its own card.
      const mid = lines[0] ? [(lines[0].left + lines[0].right) / 2, (lines[0].top + lines[0].bottom) / 2] : null;
      if (cover < 0.6 && mid && mid[0] >= 0 && mid[1] >= 0 && mid[0] < W && mid[1] < H) {
        const stack = document.elementsFromPoint(mid[0], mid[1]);
        const at = stack.indexOf(el);
        for (const n of stack.slice(at >= 0 ? at + 1 : 0)) {
          if (cover >= 0.6) break;
          if (!under.includes(n) && n !== document.documentElement && n !== document.body) { under.push(n); coverBy(n); }
        }
      }
      if (cover < 0.6) add('透明底上的文字', el, `底色覆盖 ${Math.round(cover * 100)}%`);
    }
    if (!vr) continue;
    // Under the agent dock: the user cannot reach it.
    if (dockRect && !dock.contains(el) && !el.contains(dock) && (texts.length || el.matches('button, a[href], input, select, textarea'))) {
      const l = Math.max(vr.left, dockRect.left), r = Math.min(vr.right, dockRect.right), t = Math.max(vr.top, dockRect.top), b = Math.min(vr.bottom, dockRect.bottom);
      if (r - l > 2 && b - t > 2) {
        const hit = document.elementFromPoint((l + r) / 2, (t + b) / 2);
        if (hit && dock.contains(hit)) add('在悬浮框下面', el);
      }
    }
    // Past the window's edges, where no scroller lets the user bring it in.
    if ((vr.right > W + 1 || vr.bottom > H + 1) && el.matches('button, a[href], input, select, textarea, summary, [role="button"]')) add('在窗口外', el, `${Math.round(vr.left)},${Math.round(vr.top)}–${Math.round(vr.right)},${Math.round(vr.bottom)}`);
  }

  // Text drawn over other text: a box that grew out of its row lies on the next one. Only text
  // that is the topmost thing at its own middle counts (a layer over the cards hides them).
  for (let i = 0; i < drawn.length; i++) {
    for (let j = i + 1; j < drawn.length; j++) {
      const a = drawn[i], b = drawn[j];
      if (a.el === b.el || a.el.contains(b.el) || b.el.contains(a.el)) continue;
      // A line's box runs from the font's ascent to its descent; the ink of the characters
      // keeps to the middle of it, so a tight line height (a poster's big title) is no overlap.
      const ink = (r) => ({ top: r.top + 0.2 * r.height, bottom: r.bottom - 0.2 * r.height });
      const ia = ink(a.r), ib = ink(b.r);
      const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const h = Math.min(ia.bottom, ib.bottom) - Math.max(ia.top, ib.top);
      if (w <= 2 || h <= 2) continue;
      const small = Math.min(a.r.width * a.r.height, b.r.width * b.r.height);
      if (w * h > 0.25 * small) add('文字压着文字', a.el, '压着 ' + describe(b.el));
    }
  }

  // A control drawn over a line of text (a round icon button on a card's first line): the
  // characters under it are lost, and a click meant for the line's link lands on the button.
  const controls = visible.filter((el) => el.matches('button, a[href], select, input:not([type="hidden"]), [role="button"]'));
  for (const c of controls) {
    const cr = visibleRect(c);
    if (!cr) continue;
    for (const d of drawn) {
      if (c.contains(d.el) || d.el.contains(c)) continue;
      const l = Math.max(cr.left, d.r.left), rt = Math.min(cr.right, d.r.right);
      const t = Math.max(cr.top, d.r.top + 0.2 * d.r.height), b = Math.min(cr.bottom, d.r.bottom - 0.2 * d.r.height);
      if (rt - l <= 3 || b - t <= 2) continue;
      const hit = document.elementFromPoint((l + rt) / 2, (t + b) / 2);
      if (hit && c.contains(hit)) add('控件压着文字', c, '压着 ' + describe(d.el));
    }
  }

  // Controls left to the browser's own look.
  const scheme = (el) => (cs(el).colorScheme.includes('light') && !cs(el).colorScheme.includes('dark') ? 'light' : 'dark');
  const same = (el, d) => { const s = cs(el); return s.backgroundColor === d.bg && (s.borderTopStyle + ' ' + s.borderTopWidth + ' ' + s.borderTopColor) === d.border; };
  for (const el of visible) {
    const d = defaults[scheme(el)];
    const tag = el.tagName;
    if ((tag === 'BUTTON' || (tag === 'INPUT' && ['button', 'submit', 'reset'].includes(el.type))) && same(el, d.button)) add('浏览器默认样式的按钮', el);
    else if (tag === 'SELECT' && (cs(el).appearance !== 'none' || same(el, d.select))) add('浏览器默认样式的下拉框', el);
    else if (tag === 'INPUT' && ['text', 'search', 'number', 'email', 'password', 'url', 'tel', ''].includes(el.type) && same(el, d.input) && el.type !== 'hidden') add('浏览器默认样式的输入框', el);
    else if (tag === 'TEXTAREA' && same(el, d.textarea)) add('浏览器默认样式的输入框', el);
    else if (tag === 'SUMMARY' && cs(el).display === 'list-item' && cs(el).listStyleType === d.summary.list) add('浏览器默认的展开三角', el);
  }

  // Clickable but outside the shape the page hands the shell for click-through: there a click
  // falls through the window to whatever lies below it.
  if (hitShape) {
    const shape = typeof window.__uiHitShape === 'function' ? window.__uiHitShape() : null;
    const test = typeof window.__uiHitTest === 'function' ? window.__uiHitTest : null;
    const inShape = (x, y) => !!shape && (shape.all === true || (shape.rects || []).some(([l, t, r, b]) => x >= l && x <= r && y >= t && y <= b));
    const clickable = visible.filter((el) => el.matches('button, a[href], input:not([type="hidden"]), select, textarea, summary, label, [role="button"], [tabindex]:not([tabindex="-1"])'));
    for (const el of clickable) {
      const vr = visibleRect(el);
      if (!vr) continue;
      const x = (vr.left + vr.right) / 2, y = (vr.top + vr.bottom) / 2;
      if (x < 0 || y < 0 || x > W || y > H) continue;
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(hit === el || el.contains(hit) || hit.contains(el))) continue;
      if (hit.closest('[inert]') || cs(hit).pointerEvents === 'none') continue;
      if (!inShape(x, y)) add('点得到却在穿透形状外', el, `${Math.round(x)},${Math.round(y)}`);
      else if (test && !test(x, y)) add('点得到却被判成穿透', el, `${Math.round(x)},${Math.round(y)}`);
    }
  }
  return findings;
};
