// The poster builder: long course posters, 1080 px wide, stacked from blocks over several
// pages. Texts are edited in place, pictures go into slots, each page exports as a PNG. The
// builder keeps its own autosave; the poster panel around it adds Photoshop placement and the
// sync with the poster file through the operations on the page's global scope below.

// Shared with the panel that hosts this page: it reads and sets them on this window.
var saveKey = 'posterAutoSave_posterboard_v1';
var dirty = false;
var cur = 0;
var _justDragged = false;
// The poster panel chooses between the autosave and the poster file itself: it clears this
// when it hosts the page.
var resumeOffer = true;

(function () {
  'use strict';

  // The maker's web address, as the application configuration names the product site.
  const SITE = 'www.lumivander.com';
  const STRIP = ['#ff2d55', '#ff9500', '#ffcc00', '#00b86b', '#00b8f0', '#2d5bff', '#a44fd4', '#ff5ac8', '#f3f3f3', '#a0a0a0', '#555', '#111'];
  const ACCENTS = [['红', '#ff2d55'], ['橙', '#ff9500'], ['黄', '#e0a800'], ['绿', '#00b86b'], ['青', '#00b8f0'], ['蓝', '#2d5bff'], ['紫', '#a44fd4'], ['粉', '#ff5ac8']];
  const CARD_COLOURS = ACCENTS.map((a) => a[1]);
  const STAT_COLOURS = ['#ffcc00', '#00b8f0', '#ff5ac8', '#00b86b'];
  const DEFAULT_ACC = '#a44fd4';
  const SCENES = ['trial', 'standard', 'pro', 'charge'];
  const MAX_EDGE = 2000;
  // The five tier columns of the comparison table.
  const TIER_HEADS = [
    { c: '#00b86b', n: '体验课', p: '0', u: '元', x: '先来看看' },
    { c: '#00b8f0', n: '标准班', p: '699', u: '元', x: '八周入门' },
    { c: '#2d5bff', n: '进阶班', p: '1599', u: '元', x: '十二周' },
    { c: '#a44fd4', n: '专业班', p: '2999', u: '元', x: '带作品集' },
    { c: '#ff2d55', n: '陪跑营', p: '5999', u: '元', x: '一年答疑' },
  ];

  const stage = document.getElementById('stage');
  const zoomInput = document.getElementById('zoom');
  const pageButtons = document.getElementById('pageBtns');
  const fileInput = document.getElementById('pbFile');
  const backupInput = document.getElementById('pbBackupFile');
  let building = false;
  let pendingSlot = null;

  // ---- small helpers
  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  // An editable text of a block.
  function ed(tag, cls, parent, text) {
    const n = el(tag, cls, parent, text);
    n.setAttribute('contenteditable', 'true');
    n.setAttribute('spellcheck', 'false');
    return n;
  }
  const pages = () => Array.from(stage.querySelectorAll(':scope > .pwrap > .poster'));
  const currentPage = () => pages()[cur] || null;
  const zoom = () => (Number(zoomInput && zoomInput.value) || 42) / 100;
  const round1 = (v) => Math.round(v * 10) / 10;
  function markDirty() { dirty = true; }

  // ---- the builder's own dialogs: the shell answers the page's built-in ones as dismissed
  const dialogBox = document.getElementById('pbDialog');
  let dialogQueue = Promise.resolve();
  function ask(text, withCancel) {
    const run = () => new Promise((resolve) => {
      if (!dialogBox) { resolve(!withCancel); return; }
      dialogBox.querySelector('.pb-dtext').textContent = String(text);
      const cancel = dialogBox.querySelector('[data-pb-dlg="cancel"]');
      const ok = dialogBox.querySelector('[data-pb-dlg="ok"]');
      cancel.hidden = !withCancel;
      dialogBox.hidden = false;
      const done = (v) => {
        dialogBox.hidden = true;
        ok.removeEventListener('click', yes);
        cancel.removeEventListener('click', no);
        resolve(v);
      };
      const yes = () => done(true);
      const no = () => done(false);
      ok.addEventListener('click', yes);
      cancel.addEventListener('click', no);
      ok.focus();
    });
    const p = dialogQueue.then(run);
    dialogQueue = p.catch(() => {});
    return p;
  }
  const tell = (text) => ask(text, false);
  const confirmAsk = (text) => ask(text, true);

  // ---- pixel animations
  function pxCanvas(scene, split) {
    const c = el('canvas', 'px');
    c.setAttribute('data-scene', SCENES.includes(scene) ? scene : 'trial');
    if (split) c.setAttribute('data-split', '1');
    return c;
  }
  function pxBox(scene, cls, parent) {
    const box = el('div', 'pxbox' + (cls ? ' ' + cls : ''), parent);
    box.appendChild(pxCanvas(scene));
    el('div', 'pop', box);
    return box;
  }
  function mountAnimations(root) {
    if (!window.ClassIcons) return;
    for (const c of root.querySelectorAll('canvas[data-scene]')) ClassIcons.mount(c);
  }
  // Stored canvases and captured frames become fresh animations of their scene.
  function refreshAnimations(root) {
    for (const fg of root.querySelectorAll('canvas.fg')) fg.remove();
    for (const old of root.querySelectorAll('canvas.px, img.pxshot')) {
      const scene = old.getAttribute('data-scene');
      old.replaceWith(pxCanvas(SCENES.includes(scene) ? scene : 'trial', old.hasAttribute('data-split')));
    }
    mountAnimations(root);
  }

  // ---- block controls
  const CYCLES = new Set(['hero', 'pixel', 'feats', 'photo', 'compare', 'grid', 'mod', 'alert']);
  const LISTS = new Set(['feats', 'checks', 'price', 'tiers', 'stats']);
  function controlButton(parent, label, title, call, args) {
    const b = el('button', 'cb', parent, label);
    b.type = 'button';
    b.title = title;
    b.setAttribute('data-pb-call', call);
    if (args) b.setAttribute('data-pb-args', JSON.stringify(args));
    return b;
  }
  function addControls(blk, type) {
    const ctl = el('div', 'ctl', blk);
    ctl.setAttribute('contenteditable', 'false');
    if (CYCLES.has(type)) controlButton(ctl, '⇄', '换样式', 'blkCycle');
    if (LISTS.has(type)) {
      controlButton(ctl, '➕', '加一条', 'blkAdd');
      controlButton(ctl, '－', '删最后一条', 'blkDrop');
    }
    controlButton(ctl, '↑', '上移', 'blkUp');
    controlButton(ctl, '↓', '下移', 'blkDown');
    controlButton(ctl, '✕', '删除', 'blkDel');
    return ctl;
  }
  const typeOf = (blk) => {
    const c = Array.from(blk.classList).find((k) => k.startsWith('b-'));
    return c ? c.slice(2) : '';
  };

  // ---- picture slots
  function slot(parent, hint) {
    const s = el('div', 'imgslot', parent);
    el('span', 'hint', s, hint);
    return s;
  }
  function slotControls(s) {
    if (s.querySelector(':scope > .img-ctrl')) return;
    const c = el('div', 'img-ctrl', s);
    c.setAttribute('contenteditable', 'false');
    controlButton(c, '−', '缩小图', 'slotScale', [-0.1]);
    controlButton(c, '+', '放大图', 'slotScale', [0.1]);
    controlButton(c, '↕−', '框变矮', 'slotH', [-30]);
    controlButton(c, '↕+', '框变高', 'slotH', [30]);
    controlButton(c, '↔−', '框变窄', 'slotW', [-30]);
    controlButton(c, '↔+', '框变宽', 'slotW', [30]);
    controlButton(c, '✕', '清掉这张图', 'slotClear');
  }
  function pair(parent, first, second) {
    const p = el('div', 'pair', parent);
    for (const [caption, cls] of [[first, 'cap1'], [second, 'cap2']]) {
      const half = el('figure', 'half', p);
      slot(half, '传' + caption);
      ed('figcaption', cls, half, caption);
    }
    return p;
  }

  // ---- the blocks
  function heroTitleSize(chars) {
    if (chars >= 13) return 86;
    if (chars >= 10) return 100;
    if (chars >= 8) return 118;
    if (chars >= 6) return 132;
    return 150;
  }
  function feat(list, item, index) {
    const f = el('div', 'feat', list);
    f.style.setProperty('--c', CARD_COLOURS[index % CARD_COLOURS.length]);
    el('span', 'fn', f);
    ed('div', 'ft', f, item.t);
    ed('div', 'fx', f, item.x);
    return f;
  }
  function check(list, item) {
    const c = el('div', 'chk', list);
    el('span', 'tick', c, '✓');
    ed('div', 'ct', c, item.t);
    ed('div', 'cx', c, item.x);
    return c;
  }
  function priceRow(list, item) {
    const r = el('div', 'prow', list);
    ed('div', 'pname', r, item.n);
    const p = el('div', 'pprice', r);
    ed('span', 'pnum', p, item.p);
    ed('span', 'punit', p, item.u);
    ed('div', 'pdesc', r, item.x);
    return r;
  }
  function setMark(td, mark) {
    const m = mark === 'y' || mark === 'n' ? mark : 't';
    td.setAttribute('data-mk', m);
    if (m === 't') {
      td.textContent = String(mark);
      td.setAttribute('contenteditable', 'true');
      td.setAttribute('spellcheck', 'false');
    } else {
      td.textContent = m === 'y' ? '✓' : '—';
      td.removeAttribute('contenteditable');
      td.removeAttribute('spellcheck');
    }
  }
  function tierRow(body, item) {
    const tr = el('tr', '', body);
    const td = el('td', 'rc', tr);
    ed('div', 'rt', td, item.t);
    ed('div', 'rs', td, item.s || '');
    for (const m of item.m) setMark(el('td', 'mk', tr), m);
    return tr;
  }
  function stat(list, item, index) {
    const s = el('div', 'st', list);
    s.style.setProperty('--c', STAT_COLOURS[index % STAT_COLOURS.length]);
    const n = el('div', 'stn', s);
    ed('span', 'stv', n, item.v);
    ed('span', 'stu', n, item.u);
    ed('div', 'stm', s, item.n);
    ed('div', 'stx', s, item.x);
    return s;
  }
  function tcard(list, item) {
    const c = el('div', 'tcard', list);
    c.style.setProperty('--c', item.c || DEFAULT_ACC);
    c.setAttribute('data-side', item.side === 'r' ? 'r' : 'l');
    c.setAttribute('data-fpos', item.fpos === 'price' ? 'price' : 'top');
    const head = el('div', 'tc-head' + (item.scene ? ' pxbox split' : ' plain'), c);
    if (item.scene) head.appendChild(pxCanvas(item.scene, true));
    else el('div', 'tc-bar', head);
    const over = el('div', 'tc-over', head);
    ed('div', 'tcn', over, item.n);
    ed('div', 'tct opt', over, item.tag || '');
    const price = el('div', 'tcp', over);
    ed('span', 'tcpn', price, item.p);
    ed('span', 'tcpu', price, item.u || '');
    if (item.scene) el('div', 'pop', head);
    const was = el('div', 'tcwas', c);
    ed('s', 'tcf opt', was, item.was || '');
    ed('span', 'tcwhen opt', was, item.when || '');
    const ul = el('ul', 'tci', c);
    for (const it of item.items || []) {
      ed('li', it.inc ? 'inc' : '', ul, it.t);
    }
    const who = el('div', 'tcw', c);
    el('b', '', who, '适合：');
    ed('span', 'opt', who, item.who || '');
    return c;
  }

  const ARTS = {
    layers: (svg) => {
      svg.setAttribute('viewBox', '0 0 1000 420');
      for (let i = 0; i < 4; i++) {
        shape(svg, 'rect', { x: 140 + i * 70, y: 60 + i * 50, width: 520, height: 230, rx: 22 }, i === 3 ? 'f-acc s-ink' : 'f-sheet s-ink');
      }
      shape(svg, 'circle', { cx: 600, cy: 330, r: 46 }, 'f-paper s-ink');
      shape(svg, 'path', { d: 'M380 360 L460 280 L520 330 L580 270 L650 360 Z' }, 'f-ink2 s-ink');
      shape(svg, 'text', { x: 820, y: 120, 'font-size': 44, 'font-weight': 700 }, 'f-ink', '图层');
      shape(svg, 'line', { x1: 720, y1: 110, x2: 800, y2: 110, 'stroke-width': 6 }, 's-acc');
    },
    light: (svg) => {
      svg.setAttribute('viewBox', '0 0 1000 480');
      shape(svg, 'ellipse', { cx: 500, cy: 420, rx: 300, ry: 36 }, 'f-line');
      shape(svg, 'circle', { cx: 500, cy: 250, r: 120 }, 'f-sheet s-ink');
      shape(svg, 'path', { d: 'M500 130 A120 120 0 0 1 500 370 Z' }, 'f-ink3');
      shape(svg, 'polygon', { points: '120,80 240,130 200,180 90,140' }, 'f-acc s-ink');
      for (let i = 0; i < 4; i++) shape(svg, 'line', { x1: 230, y1: 150 + i * 12, x2: 390, y2: 200 + i * 26, 'stroke-width': 4, 'stroke-dasharray': '12 10' }, 's-acc');
      shape(svg, 'text', { x: 700, y: 110, 'font-size': 44, 'font-weight': 700 }, 'f-ink', '主光 45°');
    },
    brush: (svg) => {
      svg.setAttribute('viewBox', '0 0 1000 400');
      shape(svg, 'rect', { x: 80, y: 50, width: 380, height: 300, rx: 20 }, 'f-ink3 s-ink');
      shape(svg, 'rect', { x: 540, y: 50, width: 380, height: 300, rx: 20 }, 'f-sheet s-ink');
      for (const [x, y] of [[180, 150], [300, 220], [240, 280], [360, 130]]) shape(svg, 'circle', { cx: x, cy: y, r: 14 }, 'f-ink2');
      shape(svg, 'path', { d: 'M600 300 C680 160 780 320 860 120', 'stroke-width': 14, 'stroke-linecap': 'round', fill: 'none' }, 's-acc');
      shape(svg, 'text', { x: 500, y: 210, 'font-size': 60, 'font-weight': 700, 'text-anchor': 'middle' }, 'f-acc', '→');
    },
    flow: (svg) => {
      svg.setAttribute('viewBox', '0 0 1000 360');
      const names = ['看图', '定方案', '动手', '复查'];
      names.forEach((n, i) => {
        shape(svg, 'rect', { x: 40 + i * 245, y: 120, width: 190, height: 120, rx: 24 }, i === 2 ? 'f-acc s-ink' : 'f-sheet s-ink');
        shape(svg, 'text', { x: 135 + i * 245, y: 192, 'font-size': 36, 'font-weight': 700, 'text-anchor': 'middle' }, i === 2 ? 'f-sheet' : 'f-ink', n);
        if (i < 3) shape(svg, 'line', { x1: 235 + i * 245, y1: 180, x2: 280 + i * 245, y2: 180, 'stroke-width': 8, 'stroke-linecap': 'round' }, 's-ink');
      });
    },
  };
  function shape(svg, tag, attrs, cls, text) {
    const n = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
    if (cls) n.setAttribute('class', cls);
    if (text) n.textContent = text;
    svg.appendChild(n);
    return n;
  }

  const BLOCKS = {
    hero: ['大标题头', (b, d) => {
      const brand = el('div', 'brand', b);
      el('span', 'mark', brand, 'LQH');
      el('span', 'bname', brand, '柳青禾');
      el('span', 'bsmall', brand, 'QINGHE STUDIO');
      ed('div', 'meta', b, d.meta || '星澜研修班 · 点这里写这张是哪一档');
      const title = d.title === undefined ? '大' : d.title;
      const outlined = d.title === undefined ? '标题' : d.ol || '';
      const h = ed('h1', 'title', b, title);
      if (outlined) el('span', 'ol', h, outlined);
      h.style.fontSize = heroTitleSize((title + outlined).length) + 'px';
      ed('p', 'lead', b, d.lead || '点这里写开头一段：这是什么、适合谁、学完能得到什么。');
      if (d.scene) pxBox(d.scene, 'hero-px', b);
    }],
    pixel: ['像素动画', (b, d) => {
      pxBox(d.scene || 'trial', '', b);
      ed('div', 'cap', b, d.cap || '点这里写一句说明');
    }],
    sh: ['分区标题', (b, d) => {
      el('span', 'shn', b);
      ed('h2', 'sht', b, d.title || '分区标题');
      ed('span', 'shr opt', b, d.right || '');
    }],
    feats: ['卖点卡片', (b, d) => {
      b.setAttribute('data-v', '2');
      const list = el('div', 'fgrid', b);
      (d.items || [{ t: '卖点一', x: '一句说明' }, { t: '卖点二', x: '一句说明' }]).forEach((it, i) => feat(list, it, i));
    }],
    checks: ['勾选清单', (b, d) => {
      const list = el('div', 'clist', b);
      for (const it of d.items || [{ t: '第一条', x: '一句说明' }, { t: '第二条', x: '一句说明' }]) check(list, it);
    }],
    photo: ['大图', (b, d) => {
      b.setAttribute('data-v', '620');
      slot(b, '点我传图（或把图拖进来）');
      ed('div', 'tag opt', b, d.tag || '');
    }],
    compare: ['修前修后', (b, d) => {
      b.setAttribute('data-v', 'row');
      ed('h3', 'ctitle opt', b, d.title || '');
      pair(b, d.a || '修前', d.b || '修后');
    }],
    grid: ['多图拼贴', (b) => {
      b.setAttribute('data-v', '4');
      const g = el('div', 'g4', b);
      for (let i = 1; i <= 4; i++) slot(g, '传图 ' + i);
    }],
    price: ['价目表', (b, d) => {
      const list = el('div', 'plist', b);
      for (const it of d.items || [{ n: '名字', p: '0', u: '', x: '一句说明' }]) priceRow(list, it);
    }],
    tiers: ['档位对比表', (b, d) => {
      const t = el('table', 'ttable', b);
      const head = el('tr', '', el('thead', '', t));
      ed('th', 'corner', head, d.corner || '学什么');
      for (const h of TIER_HEADS) {
        const th = el('th', 'th', head);
        th.style.setProperty('--c', h.c);
        ed('div', 'thn', th, h.n);
        const p = el('div', 'thp', th);
        ed('span', 'thpn', p, h.p);
        ed('span', 'thpu', p, h.u);
        ed('div', 'thx', th, h.x);
      }
      const body = el('tbody', '', t);
      for (const r of d.rows || [{ t: '新的一行', m: ['y', 'y', 'y', 'y', 'n'] }]) tierRow(body, r);
    }],
    tcards: ['四档卡片', (b, d) => {
      const list = el('div', 'tcs', b);
      for (const c of d.cards || [{ c: DEFAULT_ACC, n: '档位', p: '0', items: [{ t: '一条内容' }] }]) tcard(list, c);
    }],
    mod: ['模块+两张图', (b, d) => {
      b.setAttribute('data-v', 'row');
      const bar = el('div', 'mbar', b);
      bar.style.setProperty('--c', d.c || '#ff2d55');
      el('span', 'mn', bar);
      ed('div', 'mt', bar, d.title || '模块名');
      ed('div', 'md', bar, d.desc || '一句说明');
      pair(b, d.a || '修前', d.b || '修后');
    }],
    art: ['整幅插图', (b, d) => {
      const box = el('div', 'artbox', b);
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      svg.setAttribute('class', 'art');
      (ARTS[d.svg] || ARTS.layers)(svg);
      box.appendChild(svg);
      if (d.steps && d.steps.length) {
        const teach = el('div', 'teach', b);
        el('div', 'teach-h', teach, '课上怎么教');
        const ol = el('ol', 'steps', teach);
        for (const s of d.steps) ed('li', '', ol, s);
      }
      ed('div', 'cap opt', b, d.cap || '');
    }],
    state: ['大字宣言', (b, d) => {
      const box = el('div', 'sbox', b);
      ed('div', 'sl opt', box, d.lead || '');
      ed('div', 'sbig', box, d.big || '一句话写这儿');
      ed('div', 'ssub opt', box, d.sub || '');
    }],
    stats: ['数字条', (b, d) => {
      const list = el('div', 'stats', b);
      (d.items || [{ v: '0', u: '', n: '名字', x: '一句说明' }]).forEach((it, i) => stat(list, it, i));
    }],
    alert: ['提醒条', (b, d) => {
      b.setAttribute('data-v', 'dark');
      el('span', 'abadge', b, '!');
      const body = el('div', 'abody', b);
      ed('div', 'at', body, d.title || '提醒的标题');
      ed('div', 'ax', body, d.text || '提醒的内容');
    }],
    note: ['虚线小字', (b, d) => {
      const box = ed('div', 'nbox', b);
      el('b', '', box, d.label || '小字：');
      box.appendChild(document.createTextNode(d.text || '点这里写'));
    }],
    site: ['去官网', (b, d) => {
      el('span', 'arrow', b, '→');
      ed('div', 's1', b, d.first || '详情去官网看看呗');
      el('div', 'surl', b, SITE);
      ed('div', 's3', b, d.third || '四档详情、作品、报名咨询都在上面');
    }],
    footer: ['底栏署名', (b) => {
      const name = el('div', 'fname', b, '柳青禾');
      el('span', 'ol', name, 'LQH');
      const right = el('div', 'fright', b);
      el('div', 'fline', right, '先学会走，再坐回画匣');
      el('b', 'fsite', right, SITE);
    }],
  };

  function makeBlock(type, data) {
    const def = BLOCKS[type];
    if (!def) return null;
    const b = el('section', 'blk b-' + type);
    def[1](b, data || {});
    addControls(b, type);
    return b;
  }

  // Blocks that came from outside (an edited file) get back what the builder gives its own.
  function repairPage(poster) {
    if (!poster.firstElementChild || !poster.firstElementChild.classList.contains('strip')) poster.insertBefore(makeStrip(), poster.firstChild);
    for (const b of poster.querySelectorAll(':scope > .blk')) {
      const type = typeOf(b);
      if (BLOCKS[type] && !b.querySelector(':scope > .ctl')) addControls(b, type);
    }
    for (const s of poster.querySelectorAll('.imgslot.filled')) slotControls(s);
  }

  // ---- pages
  function makeStrip() {
    const s = el('div', 'strip');
    for (const c of STRIP) el('i', '', s).style.background = c;
    return s;
  }
  function newPage(meta, index) {
    const wrap = el('div', 'pwrap');
    const p = el('div', 'poster', wrap);
    p.style.setProperty('--acc', meta.acc || DEFAULT_ACC);
    p.setAttribute('data-name', meta.name || '');
    if (meta.dark) p.classList.add('dark');
    const list = stage.querySelectorAll(':scope > .pwrap');
    if (index === undefined || index >= list.length) stage.appendChild(wrap);
    else stage.insertBefore(wrap, list[index]);
    watchSize(p);
    return p;
  }

  const sizeWatch = typeof ResizeObserver === 'function' ? new ResizeObserver(() => sync()) : null;
  function watchSize(p) { if (sizeWatch) sizeWatch.observe(p); }

  function accentOf(p) { return (p.style.getPropertyValue('--acc') || '').trim() || DEFAULT_ACC; }

  function showPage(index) {
    const list = pages();
    if (!list.length) return;
    cur = Math.max(0, Math.min(list.length - 1, Math.floor(Number(index) || 0)));
    list.forEach((p, i) => { p.parentNode.hidden = i !== cur; });
    redrawChrome();
    sync();
    stage.scrollTop = 0;
  }

  function redrawChrome() {
    const list = pages();
    const p = list[cur];
    if (pageButtons) {
      pageButtons.replaceChildren();
      list.forEach((pg, i) => {
        const name = pg.getAttribute('data-name') || '';
        const b = el('button', 'pb-page' + (i === cur ? ' on' : ''), pageButtons, String(i + 1) + (name ? ' ' + name : ''));
        b.type = 'button';
        b.setAttribute('data-pb-call', 'showPage');
        b.setAttribute('data-pb-args', JSON.stringify([i]));
      });
    }
    if (!p) return;
    const acc = accentOf(p).toLowerCase();
    for (const sw of document.querySelectorAll('[data-pb-call="setAccent"]')) {
      const args = JSON.parse(sw.getAttribute('data-pb-args') || '[]');
      sw.classList.toggle('on', String(args[0]).toLowerCase() === acc);
    }
    const dark = p.classList.contains('dark');
    for (const m of document.querySelectorAll('[data-pb-call="setDark"]')) {
      const args = JSON.parse(m.getAttribute('data-pb-args') || '[]');
      m.classList.toggle('on', args[0] === dark);
    }
  }

  // The slider's track is filled up to its value (builder.css draws it).
  function fillZoom() {
    if (!zoomInput) return;
    const min = Number(zoomInput.min) || 0, max = Number(zoomInput.max) || 100;
    const share = max > min ? (Number(zoomInput.value) - min) / (max - min) : 0;
    zoomInput.style.setProperty('--fill', (Math.round(Math.min(1, Math.max(0, share)) * 1000) / 10) + '%');
  }

  // The current page scaled to the preview size; its wrapper takes the scaled size.
  function sync() {
    fillZoom();
    const z = zoom();
    const p = currentPage();
    if (!p) return;
    p.style.transform = 'scale(' + z + ')';
    const wrap = p.parentNode;
    wrap.style.width = Math.round(1080 * z) + 'px';
    wrap.style.height = Math.round(p.offsetHeight * z) + 'px';
  }

  function addPage() {
    const p = currentPage();
    const page = newPage({ acc: p ? accentOf(p) : DEFAULT_ACC, name: '' }, cur + 1);
    page.appendChild(makeStrip());
    markDirty();
    showPage(pages().indexOf(page));
    return page;
  }

  function dupPage() {
    const p = currentPage();
    if (!p) return null;
    const page = newPage({ acc: accentOf(p), name: (p.getAttribute('data-name') || '') + '副本', dark: p.classList.contains('dark') }, cur + 1);
    for (const n of p.childNodes) page.appendChild(n.cloneNode(true));
    refreshAnimations(page);
    markDirty();
    showPage(pages().indexOf(page));
    return page;
  }

  async function delPage() {
    const list = pages();
    if (list.length <= 1) { await tell('就剩这一张了，不能删。'); return false; }
    if (!(await confirmAsk('删掉第 ' + (cur + 1) + ' 张？（删了没法撤销，可以先导出副本）'))) return false;
    const p = pages()[cur];
    if (sizeWatch) sizeWatch.unobserve(p);
    p.parentNode.remove();
    markDirty();
    showPage(Math.min(cur, pages().length - 1));
    return true;
  }

  function setAccent(colour) {
    const p = currentPage();
    if (!p) return;
    p.style.setProperty('--acc', String(colour));
    markDirty();
    redrawChrome();
  }
  function setDark(on) {
    const p = currentPage();
    if (!p) return;
    p.classList.toggle('dark', on === true);
    markDirty();
    redrawChrome();
    sync();
  }
  async function darkAll() {
    const p = currentPage();
    if (!p) return;
    const dark = p.classList.contains('dark');
    const list = pages();
    for (const pg of list) pg.classList.toggle('dark', dark);
    markDirty();
    sync();
    await tell('好了，' + list.length + ' 张现在都是' + (dark ? '暗色' : '浅色') + '。');
  }

  function addBlock(type, data) {
    const p = currentPage();
    const b = makeBlock(type, data);
    if (!p || !b) return null;
    p.appendChild(b);
    mountAnimations(b);
    markDirty();
    sync();
    if (!building && typeof b.scrollIntoView === 'function') b.scrollIntoView({ block: 'nearest' });
    return b;
  }

  // ---- block buttons (called with the button as `this`)
  function blockOf(node) { return node && node.closest ? node.closest('.blk') : null; }
  function changed() { markDirty(); sync(); }

  function blkUp() {
    const b = blockOf(this);
    const prev = b && b.previousElementSibling;
    if (!prev || !prev.classList.contains('blk')) return;
    b.parentNode.insertBefore(b, prev);
    changed();
  }
  function blkDown() {
    const b = blockOf(this);
    const next = b && b.nextElementSibling;
    if (!next) return;
    b.parentNode.insertBefore(next, b);
    changed();
  }
  async function blkDel() {
    const b = blockOf(this);
    if (!b || !(await confirmAsk('删掉这一块？'))) return;
    b.remove();
    changed();
  }
  function nextOf(list, v) { const i = list.indexOf(v); return list[(i + 1) % list.length]; }
  function blkCycle() {
    const b = blockOf(this);
    if (!b) return;
    const type = typeOf(b);
    const v = b.getAttribute('data-v');
    switch (type) {
      case 'hero': {
        const box = b.querySelector(':scope > .hero-px');
        const canvas = box && box.querySelector('canvas.px');
        const scene = canvas ? canvas.getAttribute('data-scene') : '';
        if (!box) b.insertBefore(pxBox('trial', 'hero-px'), b.querySelector(':scope > .ctl'));
        else if (scene === 'charge') box.remove();
        else canvas.replaceWith(pxCanvas(nextOf(SCENES, scene)));
        mountAnimations(b);
        break;
      }
      case 'pixel': {
        const canvas = b.querySelector('.pxbox > canvas.px');
        if (canvas) canvas.replaceWith(pxCanvas(nextOf(SCENES, canvas.getAttribute('data-scene'))));
        mountAnimations(b);
        break;
      }
      case 'feats': b.setAttribute('data-v', v === '1' ? '2' : '1'); break;
      case 'photo': {
        b.setAttribute('data-v', nextOf(['620', '860', '440'], v || '620'));
        const s = b.querySelector('.imgslot');
        if (s) s.style.removeProperty('height');
        break;
      }
      case 'compare': case 'mod': b.setAttribute('data-v', v === 'col' ? 'row' : 'col'); break;
      case 'grid': b.setAttribute('data-v', nextOf(['4', '3', '2'], v || '4')); break;
      case 'alert': b.setAttribute('data-v', v === 'light' ? 'dark' : 'light'); break;
      default: return;
    }
    changed();
  }
  function blkAdd() {
    const b = blockOf(this);
    if (!b) return;
    switch (typeOf(b)) {
      case 'feats': { const l = b.querySelector('.fgrid'); feat(l, { t: '新的一条', x: '一句说明' }, l.children.length); break; }
      case 'checks': check(b.querySelector('.clist'), { t: '新的一条', x: '一句说明' }); break;
      case 'price': priceRow(b.querySelector('.plist'), { n: '名字', p: '0', u: '', x: '一句说明' }); break;
      case 'tiers': tierRow(b.querySelector('tbody'), { t: '新的一行', m: ['y', 'y', 'y', 'y', 'n'] }); break;
      case 'stats': { const l = b.querySelector('.stats'); stat(l, { v: '0', u: '', n: '名字', x: '一句说明' }, l.children.length); break; }
      default: return;
    }
    changed();
  }
  // The last item goes; the one left (and the table's header row) stays.
  function blkDrop() {
    const b = blockOf(this);
    if (!b) return;
    const list = {
      feats: '.fgrid > .feat', checks: '.clist > .chk', price: '.plist > .prow', tiers: 'tbody > tr', stats: '.stats > .st',
    }[typeOf(b)];
    if (!list) return;
    const items = b.querySelectorAll(list);
    if (items.length <= 1) return;
    items[items.length - 1].remove();
    changed();
  }

  // ---- pictures
  function loadImage(src) {
    return new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error('图片读不出来'));
      img.src = src;
    });
  }
  function slotPicture(s) { return s.querySelector(':scope > img.sl-img'); }
  function pictureScale(img) {
    const m = /scale\(([\d.]+)\)/.exec(img.style.transform || '');
    return m ? Number(m[1]) : 1;
  }
  function fitPicture(s, img, w, h) {
    const sw = s.clientWidth || 1, sh = s.clientHeight || 1;
    const k = 1.1 * Math.max(sw / w, sh / h);
    const pw = w * k, ph = h * k;
    img.style.left = round1((sw - pw) / 2) + 'px';
    img.style.top = round1((sh - ph) / 2) + 'px';
    img.style.width = round1(pw) + 'px';
    img.style.height = round1(ph) + 'px';
    img.style.transform = 'scale(1)';
  }
  // A picture into a slot: at most 2,000 px on its longer side, stored as a JPEG.
  async function loadIntoSlot(file, target) {
    if (!file || !target || !target.classList || !target.classList.contains('imgslot')) return false;
    const url = URL.createObjectURL(file);
    let data, w, h;
    try {
      const src = await loadImage(url);
      const k = Math.min(1, MAX_EDGE / Math.max(src.naturalWidth, src.naturalHeight));
      w = Math.max(1, Math.round(src.naturalWidth * k));
      h = Math.max(1, Math.round(src.naturalHeight * k));
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d');
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, w, h);
      ctx.drawImage(src, 0, 0, w, h);
      data = c.toDataURL('image/jpeg', 0.9);
    } finally {
      URL.revokeObjectURL(url);
    }
    let img = slotPicture(target);
    if (!img) {
      img = document.createElement('img');
      img.className = 'sl-img';
      img.setAttribute('draggable', 'false');
      target.insertBefore(img, target.querySelector(':scope > .img-ctrl'));
    }
    await new Promise((resolve) => {
      img.onload = resolve;
      img.onerror = resolve;
      img.src = data;
    });
    img.onload = null;
    img.onerror = null;
    fitPicture(target, img, w, h);
    target.classList.add('filled');
    slotControls(target);
    changed();
    return true;
  }
  function slotOf(node) { return node && node.closest ? node.closest('.imgslot') : null; }
  function slotScale(d) {
    const s = slotOf(this);
    const img = s && slotPicture(s);
    if (!img) return;
    const v = Math.max(0.3, Math.min(3, Math.round((pictureScale(img) + Number(d)) * 100) / 100));
    img.style.transform = 'scale(' + v + ')';
    changed();
  }
  function slotH(d) {
    const s = slotOf(this);
    if (!s) return;
    s.style.height = Math.max(160, s.offsetHeight + Number(d)) + 'px';
    changed();
  }
  function slotW(d) {
    const s = slotOf(this);
    if (!s) return;
    s.style.width = Math.max(200, s.offsetWidth + Number(d)) + 'px';
    changed();
  }
  function slotClear() {
    const s = slotOf(this);
    if (!s) return;
    const img = slotPicture(s);
    if (img) img.remove();
    const c = s.querySelector(':scope > .img-ctrl');
    if (c) c.remove();
    s.classList.remove('filled');
    s.style.removeProperty('width');
    s.style.removeProperty('height');
    if (!s.getAttribute('style')) s.removeAttribute('style');
    changed();
  }

  // Dragging a picture moves it by the mouse movement over the preview's zoom.
  let drag = null;
  stage.addEventListener('pointerdown', (e) => {
    const img = e.target.closest && e.target.closest('img.sl-img');
    if (!img || e.button !== 0) return;
    e.preventDefault();
    drag = { img, x: e.clientX, y: e.clientY, left: parseFloat(img.style.left) || 0, top: parseFloat(img.style.top) || 0, moved: false };
    try { img.setPointerCapture(e.pointerId); } catch (_) { /* synthetic */ }
  });
  stage.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
    if (!drag.moved && Math.abs(dx) + Math.abs(dy) <= 2) return;
    drag.moved = true;
    const z = zoom();
    drag.img.style.left = round1(drag.left + dx / z) + 'px';
    drag.img.style.top = round1(drag.top + dy / z) + 'px';
  });
  const endDrag = () => {
    if (!drag) return;
    if (drag.moved) {
      _justDragged = true;
      setTimeout(() => { _justDragged = false; }, 300);
      markDirty();
    }
    drag = null;
  };
  stage.addEventListener('pointerup', endDrag);
  stage.addEventListener('pointercancel', endDrag);

  // A click on a slot (not on its buttons, not right after a drag) chooses a picture for it;
  // a click on a tick or dash of the comparison table flips it.
  stage.addEventListener('click', (e) => {
    const t = e.target;
    const mk = t.closest && t.closest('td.mk');
    if (mk && (mk.getAttribute('data-mk') === 'y' || mk.getAttribute('data-mk') === 'n')) {
      setMark(mk, mk.getAttribute('data-mk') === 'y' ? 'n' : 'y');
      markDirty();
      return;
    }
    const s = slotOf(t);
    if (!s || (t.closest && t.closest('.img-ctrl')) || _justDragged) return;
    pendingSlot = s;
    if (fileInput) { fileInput.value = ''; fileInput.click(); }
  });
  if (fileInput) {
    fileInput.addEventListener('change', () => {
      const f = fileInput.files && fileInput.files[0];
      const s = pendingSlot;
      pendingSlot = null;
      if (f && s) loadIntoSlot(f, s).catch((err) => tell('图片没放进去：' + (err && err.message ? err.message : err)));
    });
  }
  stage.addEventListener('dragover', (e) => {
    if (e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files')) e.preventDefault();
  });
  stage.addEventListener('drop', (e) => {
    const files = Array.from((e.dataTransfer && e.dataTransfer.files) || []).filter((f) => /^image\//.test(f.type));
    if (!files.length) return;
    e.preventDefault();
    let s = slotOf(e.target);
    if (!s) {
      const b = blockOf(e.target);
      s = b && (b.querySelector('.imgslot:not(.filled)') || b.querySelector('.imgslot'));
    }
    if (s) loadIntoSlot(files[0], s).catch((err) => tell('图片没放进去：' + (err && err.message ? err.message : err)));
  });
  stage.addEventListener('input', markDirty);

  // ---- the builder's document
  function snapshot() {
    return {
      pages: pages().map((p) => ({ html: p.innerHTML, acc: accentOf(p), name: p.getAttribute('data-name') || '', dark: p.classList.contains('dark') })),
      cur,
      time: Date.now(),
      version: 1,
    };
  }

  // Every page is re-made from markup that has passed the sanitiser, whoever wrote it.
  function loadSnapshot(doc) {
    const d = doc && typeof doc === 'object' ? doc : null;
    if (!d || !Array.isArray(d.pages) || !d.pages.length) throw new Error('这不是海报的内容');
    const S = window.K4PosterSanitize;
    if (!S) throw new Error('海报的安全检查没加载');
    for (const p of pages()) if (sizeWatch) sizeWatch.unobserve(p);
    stage.replaceChildren();
    for (const raw of d.pages) {
      const src = raw && typeof raw === 'object' ? raw : {};
      const meta = S.page({ acc: src.acc, name: src.name, dark: src.dark });
      const p = newPage({ acc: meta.acc || DEFAULT_ACC, name: meta.name, dark: meta.dark });
      p.appendChild(document.importNode(S.fragment(typeof src.html === 'string' ? src.html : ''), true));
      repairPage(p);
      refreshAnimations(p);
    }
    showPage(Math.min(Math.max(0, Math.floor(Number(d.cur) || 0)), pages().length - 1));
  }

  let storageWarned = false;
  function autoSave() {
    if (!dirty) return false;
    try {
      localStorage.setItem(saveKey, JSON.stringify(window.snapshot()));
      dirty = false;
      storageWarned = false;
      return true;
    } catch (_) {
      if (!storageWarned) {
        storageWarned = true;
        tell('图太多太大，浏览器自动保存存不下了。记得手动「导出副本」。');
      }
      return false;
    }
  }

  // ---- export
  function pageCss() {
    const out = [];
    for (const sheet of Array.from(document.styleSheets)) {
      let list;
      try { list = sheet.cssRules; } catch (_) { continue; }
      for (const r of Array.from(list || [])) out.push(r.cssText);
    }
    return out.join('\n');
  }
  const xmlText = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  function toBlob(canvas) {
    return new Promise((resolve) => {
      try { canvas.toBlob((b) => resolve(b), 'image/png'); } catch (_) { resolve(null); }
    });
  }
  function download(blob, name) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 20000);
  }
  function dayText(d) { return (d.getMonth() + 1) + '月' + d.getDate() + '日'; }

  async function exportPage(scale, index) {
    const p = pages()[index];
    if (!p) return { ok: false, reason: '没有这一张' };
    const wrap = p.parentNode;
    const wasHidden = wrap.hidden;
    wrap.hidden = false;
    try {
      const canvases = Array.from(p.querySelectorAll('canvas'));
      for (const c of canvases) if (c.hasAttribute('data-scene') && window.ClassIcons) ClassIcons.paintNow(c);
      const shots = canvases.map((c) => { try { return c.toDataURL('image/png'); } catch (_) { return ''; } });
      const height = Math.max(1, Math.ceil(p.offsetHeight));
      const clone = p.cloneNode(true);
      clone.style.transform = 'none';
      clone.style.boxShadow = 'none';
      clone.style.display = 'block';
      clone.classList.remove('k4-picked');
      for (const n of clone.querySelectorAll('.ctl, .img-ctrl, .pop')) n.remove();
      for (const n of clone.querySelectorAll('[contenteditable]')) n.removeAttribute('contenteditable');
      for (const n of clone.querySelectorAll('.k4-picked')) n.classList.remove('k4-picked');
      for (const n of clone.querySelectorAll('.opt')) if (!n.textContent.trim()) n.remove();
      Array.from(clone.querySelectorAll('canvas')).forEach((c, i) => {
        const img = document.createElement('img');
        img.className = (c.className ? c.className + ' ' : '') + 'pxshot';
        if (shots[i]) img.src = shots[i];
        c.replaceWith(img);
      });
      const body = new XMLSerializer().serializeToString(clone);
      const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="1080" height="' + height + '">'
        + '<foreignObject x="0" y="0" width="1080" height="' + height + '">'
        + '<div xmlns="http://www.w3.org/1999/xhtml" class="pb-export"><style>' + xmlText(pageCss()) + '</style>' + body + '</div>'
        + '</foreignObject></svg>';
      let picture;
      // From a data address: a picture with a foreign object drawn from a blob address
      // would mark the canvas as unreadable.
      try {
        picture = await loadImage('data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg));
      } catch (_) {
        return { ok: false, reason: '浏览器没画出来，用 Chrome 或 Edge 再试' };
      }
      const out = document.createElement('canvas');
      out.width = Math.round(1080 * scale);
      out.height = Math.round(height * scale);
      const ctx = out.getContext('2d');
      if (!ctx) return { ok: false, reason: '这张图太大，导出失败' };
      ctx.scale(scale, scale);
      try { ctx.drawImage(picture, 0, 0); } catch (_) { return { ok: false, reason: '浏览器没画出来，用 Chrome 或 Edge 再试' }; }
      const blob = await toBlob(out);
      if (!blob) return { ok: false, reason: '这张图太大，导出失败' };
      const name = p.getAttribute('data-name') || '';
      const file = '星澜研修班_' + dayText(new Date()) + '_第' + (index + 1) + '张' + (name ? '_' + name : '') + '.png';
      download(blob, file);
      return { ok: true, name: file };
    } finally {
      wrap.hidden = wasHidden;
    }
  }

  async function exportPNG(scale) {
    const r = await exportPage(Number(scale) || 2, cur);
    if (!r.ok) await tell('导出失败：' + r.reason);
    return r;
  }

  async function exportAll() {
    const failed = [];
    const n = pages().length;
    for (let i = 0; i < n; i++) {
      if (i) await new Promise((r) => setTimeout(r, 600));
      let r;
      try { r = await exportPage(2, i); } catch (e) { r = { ok: false, reason: e && e.message }; }
      if (!r.ok) failed.push(i + 1);
    }
    await tell(failed.length ? '第 ' + failed.join('、') + ' 张没导出来，其他都好了。' : n + ' 张全部导出完成，去浏览器的下载文件夹里找。');
    return failed;
  }

  // ---- backups
  function saveBackup() {
    const d = new Date();
    const name = '星澜研修班海报副本_' + dayText(d) + '_' + d.getHours() + '时' + d.getMinutes() + '分.json';
    download(new Blob([JSON.stringify(window.snapshot())], { type: 'application/json' }), name);
    return name;
  }
  function loadBackup() {
    if (!backupInput) return;
    backupInput.value = '';
    backupInput.click();
  }
  async function importBackup(text) {
    let d;
    try { d = JSON.parse(text); } catch (e) { await tell('导入失败：' + (e && e.message ? e.message : e)); return false; }
    const first = d && Array.isArray(d.pages) && d.pages.length ? d.pages[0] : null;
    if (!first || typeof first !== 'object' || Array.isArray(first)) { await tell('这个文件不是这个搭建台的副本。'); return false; }
    if (!(await confirmAsk('导入这个副本（' + d.pages.length + ' 张）？当前的会被覆盖，建议先导出一份。'))) return false;
    try {
      window.loadSnapshot(d);
    } catch (e) {
      await tell('导入失败：' + (e && e.message ? e.message : e));
      return false;
    }
    markDirty();
    await tell('导入好了。');
    return true;
  }
  if (backupInput) {
    backupInput.addEventListener('change', () => {
      const f = backupInput.files && backupInput.files[0];
      if (f) f.text().then(importBackup);
    });
  }

  // ---- the default poster set: three pages showing every block type
  const DEFAULT_SET = [
    { acc: '#a44fd4', name: '总览', blocks: [
      ['hero', { meta: '星澜研修班 · 修图课总览', title: '把修图', ol: '学明白', lead: '从看懂一张图开始，到能交出一组让客户点头的作品。适合刚入门、想系统学修图的你。', scene: 'trial' }],
      ['sh', { title: '你会学到', right: '四个方向' }],
      ['feats', { items: [{ t: '看懂光影', x: '先会看，才知道往哪修' }, { t: '干净皮肤', x: '保留质感，不糊不假' }, { t: '调色有谱', x: '一套思路管所有片子' }, { t: '交付不慌', x: '从修图到出片的流程' }] }],
      ['checks', { items: [{ t: '每周直播', x: '课上演示，课后回放' }, { t: '作业点评', x: '每份作业都有人看' }, { t: '素材包', x: '课上用的原图都能下' }, { t: '答疑群', x: '卡住了随时问' }] }],
      ['pixel', { scene: 'standard', cap: '修前修后：拖中间那条线看看' }],
      ['state', { lead: '我们的想法', big: '先学会看，再学会修', sub: '工具会变，眼光不会' }],
      ['stats', { items: [{ v: '12', u: '周', n: '课程长度', x: '每周一次直播' }, { v: '40', u: '+', n: '练习原图', x: '人像、产品、风景' }, { v: '1', u: '年', n: '答疑', x: '结课后照样能问' }] }],
      ['site', {}],
      ['footer', {}],
    ] },
    { acc: '#2d5bff', name: '档位', blocks: [
      ['hero', { meta: '星澜研修班 · 档位怎么选', title: '五个档位', ol: '怎么选', lead: '从体验课到陪跑营，按你现在的水平和想要的结果挑一档。', scene: 'pro' }],
      ['sh', { title: '档位对比', right: '✓ 有　— 没有' }],
      ['tiers', { rows: [
        { t: '基础工具', s: '图层、蒙版、选区', m: ['y', 'y', 'y', 'y', 'y'] },
        { t: '人像精修', s: '皮肤、五官、形体', m: ['n', 'y', 'y', 'y', 'y'] },
        { t: '商业调色', s: '一套片子的统一色调', m: ['n', 'n', 'y', 'y', 'y'] },
        { t: '作品集指导', s: '一对一', m: ['n', 'n', 'n', 'y', '每月两次'] },
      ] }],
      ['tcards', { cards: [
        { c: '#00b8f0', n: '标准班', tag: '最多人选', p: '699', u: '元', scene: 'standard', items: [{ t: '八周直播课' }, { t: '作业点评', inc: true }], who: '刚入门、想打好底子' },
        { c: '#a44fd4', n: '专业班', tag: '带作品集', p: '2999', u: '元', scene: 'charge', side: 'r', was: '3599 元', when: '早鸟到月底', items: [{ t: '全部课程' }, { t: '作品集指导', inc: true }], who: '想接商单的人' },
        { c: '#ff2d55', n: '陪跑营', p: '5999', u: '元', items: [{ t: '一年答疑' }, { t: '线下工作坊', inc: true }], who: '想一直有人带着' },
      ] }],
      ['price', { items: [{ n: '体验课', p: '0', u: '元', x: '一节直播，先看看' }, { n: '标准班', p: '699', u: '元', x: '八周' }, { n: '专业班', p: '2999', u: '元', x: '十二周 + 作品集' }] }],
      ['alert', { title: '报名前先试一节', text: '体验课不要钱，听完觉得合适再报。' }],
      ['note', { label: '小字：', text: '价格以报名页为准，分期另议。' }],
      ['footer', {}],
    ] },
    { acc: '#ff2d55', name: '作品', dark: true, blocks: [
      ['hero', { meta: '星澜研修班 · 学员作品', title: '学员作品', ol: '', lead: '下面这些都是学员结课时交的作业。' }],
      ['sh', { title: '作业展示' }],
      ['photo', { tag: '结课作业' }],
      ['compare', { title: '一张图的前后' }],
      ['grid', {}],
      ['mod', { title: '人像精修', desc: '皮肤、五官和形体，一节一节来' }],
      ['art', { svg: 'layers', steps: ['先看整张图的光', '再分层处理', '最后统一调色'], cap: '课上用这张图讲分层' }],
      ['pixel', { scene: 'charge', cap: '按住给自己充充电' }],
      ['footer', {}],
    ] },
  ];

  function buildDefaults() {
    building = true;
    try {
      stage.replaceChildren();
      for (const spec of DEFAULT_SET) {
        const p = newPage(spec);
        p.appendChild(makeStrip());
        cur = pages().length - 1;
        for (const [type, data] of spec.blocks) addBlock(type, data);
      }
    } finally {
      building = false;
    }
    showPage(0);
    dirty = false;
  }

  // ---- start: the built-in pages, then an offer to resume the autosave
  function offerResume() {
    if (!resumeOffer) return;
    let raw;
    try { raw = localStorage.getItem(saveKey); } catch (_) { return; }
    if (!raw) return;
    let saved = null;
    try { saved = JSON.parse(raw); } catch (_) { saved = null; }
    if (!saved || !Array.isArray(saved.pages) || !saved.pages.length) {
      try { localStorage.removeItem(saveKey); } catch (_) { /* nothing to keep */ }
      return;
    }
    const minutes = Math.max(0, Math.round((Date.now() - (Number(saved.time) || Date.now())) / 60000));
    const text = '有 ' + minutes + ' 分钟前自动保存的（' + saved.pages.length + ' 张），要接着上次的改吗？\n\n点「取消」= 用预先排好的 ' + DEFAULT_SET.length + ' 张重新开始（会清掉那份自动保存）';
    confirmAsk(text).then((yes) => {
      if (yes) {
        try { window.loadSnapshot(saved); } catch (e) { tell('自动保存的读不出来：' + (e && e.message ? e.message : e)); }
      } else {
        try { localStorage.removeItem(saveKey); } catch (_) { /* gone already */ }
      }
    });
  }

  if (zoomInput) { zoomInput.addEventListener('input', sync); fillZoom(); }
  setInterval(autoSave, 60000);
  window.addEventListener('pagehide', autoSave);
  window.addEventListener('beforeunload', autoSave);
  window.addEventListener('load', () => setTimeout(offerResume, 400));

  Object.assign(window, {
    loadIntoSlot, snapshot, loadSnapshot, autoSave, sync, addPage, dupPage, delPage, addBlock, exportPNG, exportAll,
    saveBackup, loadBackup, showPage,
  });
  // What a button of the page may call, by name: nothing else is reachable from markup.
  window.K4PosterOps = Object.freeze({
    addPage, dupPage, delPage, addBlock, exportPNG, exportAll, saveBackup, loadBackup, showPage, setAccent, setDark, darkAll,
    blkUp, blkDown, blkDel, blkCycle, blkAdd, blkDrop, slotScale, slotW, slotH, slotClear,
  });
  window.K4PosterBuilder = Object.freeze({ blockTypes: Object.keys(BLOCKS), blockLabels: Object.fromEntries(Object.entries(BLOCKS).map(([k, v]) => [k, v[0]])), ask: confirmAsk, tell, importBackup, exportPage, defaultPages: DEFAULT_SET.length, site: SITE });

  buildDefaults();
})();
