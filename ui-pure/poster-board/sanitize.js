// The poster builder's one gate for markup it did not make itself: the poster file, an
// imported copy, the autosave and every history step pass through here before they become
// pages. The builder's frame shares the main window's origin, so whatever script a page's
// markup could run would run with every command of the main window: only the elements,
// classes and attributes the builder writes are kept, every address but an image data address
// goes, and a poster's extra style sheet loses its imports and addresses.
(function () {
  'use strict';

  const HTML_NS = 'http://www.w3.org/1999/xhtml';
  const SVG_NS = 'http://www.w3.org/2000/svg';

  // What the builder writes, and what typing into its texts adds (line breaks, bold, italics).
  const HTML_TAGS = new Set(['section', 'div', 'span', 'b', 'strong', 'i', 'em', 'u', 's', 'small', 'br', 'p', 'h1', 'h2', 'h3',
    'figure', 'figcaption', 'ul', 'ol', 'li', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'button', 'img', 'canvas', 'sup', 'sub']);
  const SVG_TAGS = new Set(['svg', 'g', 'path', 'rect', 'circle', 'ellipse', 'line', 'polyline', 'polygon', 'text', 'tspan']);
  // Gone with everything inside them; any other element the builder does not write keeps only
  // its text.
  const DROP_TAGS = new Set(['script', 'style', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'link', 'meta', 'base',
    'form', 'input', 'textarea', 'select', 'option', 'template', 'noscript', 'noembed', 'noframes', 'title', 'audio',
    'video', 'source', 'track', 'picture', 'portal', 'math', 'foreignobject', 'xmp', 'plaintext', 'dialog', 'slot', 'param']);

  // The class vocabulary of the builder's pages and blocks.
  const CLASSES = new Set([
    'strip', 'blk', 'ctl', 'cb', 'opt', 'ce', 'ol', 'pxbox', 'px', 'fg', 'pop', 'pxshot', 'split',
    'b-hero', 'b-pixel', 'b-sh', 'b-feats', 'b-checks', 'b-photo', 'b-compare', 'b-grid', 'b-price', 'b-tiers', 'b-tcards',
    'b-mod', 'b-art', 'b-state', 'b-stats', 'b-alert', 'b-note', 'b-site', 'b-footer',
    'brand', 'mark', 'bname', 'bsmall', 'meta', 'title', 'lead', 'hero-px',
    'cap', 'shn', 'sht', 'shr',
    'fgrid', 'feat', 'fn', 'ft', 'fx',
    'clist', 'chk', 'tick', 'ct', 'cx',
    'imgslot', 'filled', 'hint', 'sl-img', 'img-ctrl', 'tag',
    'ctitle', 'pair', 'half', 'cap1', 'cap2', 'g4',
    'plist', 'prow', 'pname', 'pprice', 'pnum', 'punit', 'pdesc',
    'ttable', 'corner', 'th', 'thn', 'thp', 'thpn', 'thpu', 'thx', 'rc', 'rt', 'rs', 'mk',
    'tcs', 'tcard', 'tc-head', 'plain', 'tc-bar', 'tc-over', 'tcn', 'tct', 'tcp', 'tcpn', 'tcpu', 'tcwas', 'tcf', 'tcwhen', 'tci', 'inc', 'tcw',
    'mbar', 'mn', 'mt', 'md',
    'artbox', 'art', 'teach', 'teach-h', 'steps',
    'sbox', 'sl', 'sbig', 'ssub',
    'stats', 'st', 'stn', 'stv', 'stu', 'stm', 'stx',
    'abadge', 'abody', 'at', 'ax',
    'nbox', 'arrow', 's1', 'surl', 's3',
    'fname', 'fright', 'fline', 'fsite', 'go',
    // The illustrations draw with the page's colours through these.
    'f-acc', 'f-ink', 'f-ink2', 'f-ink3', 'f-paper', 'f-sheet', 'f-line', 'f-none', 's-acc', 's-ink', 's-ink2', 's-ink3', 's-sheet', 's-line',
  ]);

  // The block and picture operations a control inside a page may name.
  const PAGE_CALLS = new Set(['blkUp', 'blkDown', 'blkDel', 'blkCycle', 'blkAdd', 'blkDrop',
    'slotScale', 'slotW', 'slotH', 'slotClear']);

  const STYLE_PROPS = new Set(['--acc', '--c', 'left', 'top', 'width', 'height', 'transform', 'font-size', 'color', 'background',
    'background-color', 'font-weight', 'font-style', 'text-decoration', 'text-align']);
  const STYLE_FUNCTIONS = new Set(['rgb', 'rgba', 'hsl', 'hsla', 'var', 'calc', 'scale', 'translate', 'translatex', 'translatey', 'rotate', 'min', 'max', 'clamp']);
  const SVG_ATTRS = new Set(['viewbox', 'width', 'height', 'd', 'x', 'y', 'x1', 'y1', 'x2', 'y2', 'cx', 'cy', 'r', 'rx', 'ry', 'points',
    'transform', 'font-size', 'font-weight', 'text-anchor', 'stroke-width', 'stroke-linecap', 'stroke-linejoin', 'stroke-dasharray',
    'opacity', 'fill-opacity', 'stroke-opacity', 'fill', 'stroke', 'preserveaspectratio', 'dx', 'dy']);
  const IMAGE_DATA_URL = /^data:image\/(?:png|jpeg|webp|gif);base64,[A-Za-z0-9+/]+={0,2}$/;

  // A declaration value of the page's inline styles: plain words, numbers, colours and a few
  // functions; no address, no escape, no quote.
  function safeStyleValue(v) {
    if (!/^[#%(),.\-+*/\s\w]*$/.test(v) || v.length > 200) return false;
    const fns = v.match(/[a-z-]+\s*\(/gi) || [];
    return fns.every((f) => STYLE_FUNCTIONS.has(f.replace(/[\s(]/g, '').toLowerCase()));
  }

  function cleanStyle(text) {
    const out = [];
    for (const decl of String(text).split(';')) {
      const at = decl.indexOf(':');
      if (at < 0) continue;
      const prop = decl.slice(0, at).trim().toLowerCase();
      const value = decl.slice(at + 1).trim();
      if (!STYLE_PROPS.has(prop) || !value || !safeStyleValue(value)) continue;
      out.push(prop + ': ' + value + ';');
    }
    return out.join(' ');
  }

  function cleanClasses(text) {
    return String(text).split(/\s+/).filter((c) => CLASSES.has(c)).join(' ');
  }

  function cleanArgs(text) {
    let v;
    try { v = JSON.parse(text); } catch (_) { return null; }
    if (!Array.isArray(v) || v.length > 4) return null;
    if (!v.every((a) => (typeof a === 'number' && Number.isFinite(a)) || (typeof a === 'string' && a.length <= 40))) return null;
    return JSON.stringify(v);
  }

  // The value an attribute may keep on an element of the page, or null when it goes.
  function keepHtmlAttr(tag, name, value) {
    switch (name) {
      case 'class': { const c = cleanClasses(value); return c || null; }
      case 'style': { const s = cleanStyle(value); return s || null; }
      case 'contenteditable': return value === 'true' || value === 'false' ? value : null;
      case 'spellcheck': return value === 'false' || value === 'true' ? value : null;
      case 'title': return tag === 'button' && value.length <= 40 ? value : null;
      case 'type': return tag === 'button' && value === 'button' ? value : null;
      case 'draggable': return value === 'false' ? value : null;
      case 'data-pb-call': return PAGE_CALLS.has(value) ? value : null;
      case 'data-pb-args': return cleanArgs(value);
      case 'data-v': return /^[a-z0-9-]{1,12}$/.test(value) ? value : null;
      case 'data-scene': return /^[a-z]{1,12}$/.test(value) ? value : null;
      case 'data-split': return /^1?$/.test(value) ? value : null;
      case 'data-mk': return /^[ynt]$/.test(value) ? value : null;
      case 'data-side': return /^[lr]$/.test(value) ? value : null;
      case 'data-fpos': return /^(top|price)$/.test(value) ? value : null;
      case 'src': return tag === 'img' && IMAGE_DATA_URL.test(value) ? value : null;
      case 'width': case 'height': return tag === 'canvas' && /^\d{1,5}$/.test(value) ? value : null;
      case 'colspan': case 'rowspan': return (tag === 'td' || tag === 'th') && /^\d{1,2}$/.test(value) ? value : null;
      default: return null;
    }
  }

  function keepSvgAttr(name, value) {
    const n = name.toLowerCase();
    if (n === 'class') { const c = cleanClasses(value); return c || null; }
    if (!SVG_ATTRS.has(n)) return null;
    if (value.length > 4000 || /url\s*\(|script|expression|[<>"'`\\&]/i.test(value)) return null;
    if ((n === 'fill' || n === 'stroke') && !/^(none|currentColor|#[0-9a-f]{3,8})$/i.test(value)) return null;
    return value;
  }

  function cleanElement(el) {
    const isSvg = el.namespaceURI === SVG_NS;
    const tag = el.localName.toLowerCase();
    for (const a of Array.from(el.attributes)) {
      const keep = isSvg ? keepSvgAttr(a.name, a.value) : keepHtmlAttr(tag, a.name, a.value);
      if (a.namespaceURI || keep === null) el.removeAttributeNode(a);
      else if (keep !== a.value) el.setAttribute(a.name, keep);
    }
    // Arguments without the operation they were for are nobody's.
    if (el.hasAttribute('data-pb-args') && !el.hasAttribute('data-pb-call')) el.removeAttribute('data-pb-args');
    if (tag === 'img' && !el.hasAttribute('src')) el.remove();
  }

  function walk(parent) {
    for (const node of Array.from(parent.childNodes)) {
      if (node.nodeType === 3) continue;
      if (node.nodeType !== 1) { node.remove(); continue; }
      const ns = node.namespaceURI;
      const tag = node.localName.toLowerCase();
      const known = (ns === HTML_NS && HTML_TAGS.has(tag)) || (ns === SVG_NS && SVG_TAGS.has(tag));
      // An svg element of the page keeps only its own shapes; one inside anything but an svg
      // context of its own is dropped with its contents.
      if (!known) {
        if (DROP_TAGS.has(tag) || ns !== HTML_NS) { node.remove(); continue; }
        walk(node);
        node.replaceWith(...Array.from(node.childNodes));
        continue;
      }
      if (ns === SVG_NS && tag !== 'svg' && node.parentNode.namespaceURI !== SVG_NS) { node.remove(); continue; }
      cleanElement(node);
      if (node.parentNode) walk(node);
    }
  }

  // An inert document: nothing parsed into it loads, runs or fires.
  function inertDocument() {
    return document.implementation.createHTMLDocument('');
  }

  // The page markup as a fragment of an inert document, cleaned.
  function fragment(markup) {
    const doc = inertDocument();
    const t = doc.createElement('template');
    t.innerHTML = String(markup == null ? '' : markup);
    const frag = t.content;
    walk(frag);
    return frag;
  }

  function html(markup) {
    const frag = fragment(markup);
    const box = frag.ownerDocument.createElement('div');
    box.appendChild(frag);
    return box.innerHTML;
  }

  // ---- a poster's extra style sheet
  // Read by a small scanner of its own rather than the browser's parser, so that what is kept
  // does not depend on which engine reads it: style rules, @media, @supports and @keyframes
  // stay; every other at-rule (@import, @font-face, @namespace) goes, and so does any
  // declaration that could name an address. No backslash survives, so no escape can spell
  // one.
  const UNSAFE_VALUE = /\\|url\s*\(|image-set|image\s*\(|cross-fade|element\s*\(|src\s*\(|paint\s*\(|attr\s*\(|expression|javascript:|@import/i;
  function stripComments(text) {
    let out = '';
    let quote = '';
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (quote) {
        out += c;
        if (c === quote) quote = '';
        continue;
      }
      if (c === '"' || c === "'") { quote = c; out += c; continue; }
      if (c === '/' && text[i + 1] === '*') {
        const end = text.indexOf('*/', i + 2);
        i = end < 0 ? text.length : end + 1;
        out += ' ';
        continue;
      }
      out += c;
    }
    return out;
  }
  // From `i`, the index of the first of `stops` outside strings and brackets (or the end).
  function scanTo(text, i, stops) {
    let quote = '', depth = 0;
    for (; i < text.length; i++) {
      const c = text[i];
      if (quote) { if (c === quote) quote = ''; continue; }
      if (c === '"' || c === "'") { quote = c; continue; }
      if (c === '(' || c === '[') { depth++; continue; }
      if ((c === ')' || c === ']') && depth > 0) { depth--; continue; }
      if (depth === 0 && stops.includes(c)) return i;
    }
    return text.length;
  }
  // The end of the block whose "{" is at `open`: the index of its matching "}".
  function blockEnd(text, open) {
    let depth = 0;
    for (let i = open; i < text.length;) {
      const j = scanTo(text, i, '{}');
      if (j >= text.length) return text.length;
      depth += text[j] === '{' ? 1 : -1;
      if (depth === 0) return j;
      i = j + 1;
    }
    return text.length;
  }
  function declarationsOf(body) {
    const out = [];
    for (let i = 0; i < body.length;) {
      const j = scanTo(body, i, ';');
      const decl = body.slice(i, j);
      i = j + 1;
      const at = decl.indexOf(':');
      if (at < 0) continue;
      const prop = decl.slice(0, at).trim().toLowerCase();
      const value = decl.slice(at + 1).trim();
      if (!/^-{0,2}[a-z][a-z0-9-]*$/.test(prop) || !value || UNSAFE_VALUE.test(value)) continue;
      out.push(prop + ': ' + value + ';');
    }
    return out.join(' ');
  }
  function rulesOf(text, depth) {
    const out = [];
    for (let i = 0; i < text.length;) {
      const j = scanTo(text, i, '{;}');
      const head = text.slice(i, j).trim();
      if (j >= text.length || text[j] !== '{') { i = j + 1; continue; } // a statement (@import …;) or stray text
      const end = blockEnd(text, j);
      const body = text.slice(j + 1, end);
      i = end + 1;
      if (!head || UNSAFE_VALUE.test(head)) continue;
      const at = /^@([a-z-]+)\s*(.*)$/is.exec(head);
      if (!at) {
        const kept = declarationsOf(body);
        if (kept) out.push(head + ' { ' + kept + ' }');
        continue;
      }
      const name = at[1].toLowerCase();
      if (depth > 4) continue;
      if (name === 'media' || name === 'supports') out.push('@' + name + ' ' + at[2].trim() + ' { ' + rulesOf(body, depth + 1) + ' }');
      else if ((name === 'keyframes' || name === '-webkit-keyframes') && /^[\w-]+$/.test(at[2].trim())) out.push('@' + name + ' ' + at[2].trim() + ' { ' + rulesOf(body, depth + 1) + ' }');
    }
    return out.join('\n');
  }
  function css(text) {
    const source = stripComments(String(text == null ? '' : text));
    return source.trim() ? rulesOf(source, 0) : '';
  }

  // ---- a whole document: the builder's snapshot shape, every page's markup cleaned
  const COLOUR = /^(#[0-9a-f]{3,8}|rgba?\(\s*[\d.\s,%]+\))$/i;
  function page(p) {
    const src = p && typeof p === 'object' ? p : {};
    return {
      html: html(typeof src.html === 'string' ? src.html : ''),
      acc: typeof src.acc === 'string' && COLOUR.test(src.acc.trim()) ? src.acc.trim() : '',
      name: typeof src.name === 'string' ? src.name.slice(0, 80) : '',
      dark: src.dark === true,
    };
  }

  window.K4PosterSanitize = Object.freeze({ html, fragment, css, page, style: cleanStyle, classes: CLASSES, pageCalls: PAGE_CALLS });
})();
