// The poster builder's sanitiser: markup from the poster file, an imported copy, the autosave
// and history must lose everything that could run, load or call, while the builder's own
// markup passes through unchanged.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, makePage } from './lib/page.mjs';
import { builderPage } from './lib/poster-page.mjs';

afterEach(closeAllPages);

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const S = () => makePage({ scripts: ['poster-board/sanitize.js'] }).window.K4PosterSanitize;

// [name, markup, what the result must equal]
const HOSTILE = [
  ['an image that runs a handler on error', '<img src="x" onerror="parent.__pwned=1">', ''],
  ['a data image keeps its picture, not its handler', `<img class="sl-img" src="${PNG}" onload="parent.__pwned=1">`, `<img class="sl-img" src="${PNG}">`],
  ['an SVG picture address', '<img src="data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=">', ''],
  ['a script and its text', '<div class="cap">hi<script>parent.__pwned=1</script></div>', '<div class="cap">hi</div>'],
  ['frames, objects and embeds', '<iframe src="javascript:parent.__pwned=1"></iframe><object data="x"></object><embed src="x"><div>ok</div>', '<div>ok</div>'],
  ['links, metas, bases and forms', '<link rel="stylesheet" href="//evil/x.css"><meta http-equiv="refresh" content="0;url=//evil"><base href="//evil/"><form action="//evil"><input name="a"></form>', ''],
  ['a button naming a function the builder does not have', '<button class="cb" data-pb-call="eval" data-pb-args=\'["parent.__pwned=1"]\'>x</button>', '<button class="cb">x</button>'],
  ['a button naming a page operation no page control has', '<button data-pb-call="exportAll">x</button>', '<button>x</button>'],
  ['arguments that are not a small list', '<button data-pb-call="slotScale" data-pb-args=\'{"a":1}\'>x</button>', '<button data-pb-call="slotScale">x</button>'],
  ['an address in a style', '<div class="feat" style="background: url(http://evil/beacon.png); color: red">a</div>', '<div class="feat" style="color: red;">a</div>'],
  ['an image set and an escape in styles', '<div style="background-image: image-set(&quot;x.png&quot; 1x); color: r\\65 d; width: 10px">a</div>', '<div style="width: 10px;">a</div>'],
  ['styles the builder never writes', '<div style="position: fixed; inset: 0; z-index: 99; left: 4px">a</div>', '<div style="left: 4px;">a</div>'],
  ['a javascript link keeps only its text', '<a href="javascript:parent.__pwned=1">link</a>', 'link'],
  ['a foreign object, uses, images, links and animations inside an SVG',
    '<svg class="art" viewBox="0 0 10 10"><foreignObject><iframe></iframe></foreignObject><use href="#x"></use><image href="http://evil/x"></image><a href="javascript:1"><text>t</text></a><animate attributeName="href" to="javascript:1"></animate><set attributeName="onload" to="x"></set><style>@import url(x)</style><rect width="10" onload="parent.__pwned=1"></rect></svg>',
    '<svg class="art" viewBox="0 0 10 10"><rect width="10"></rect></svg>'],
  ['an SVG fill that names an address', '<svg><rect fill="url(#x)" stroke="#111" width="2"></rect></svg>', '<svg><rect stroke="#111" width="2"></rect></svg>'],
  ['MathML', '<math><mi>x</mi></math><b>y</b>', '<b>y</b>'],
  ['foreign classes, the picked mark and ids', '<section class="blk b-sh k4-picked evil" id="stage" name="x"><div class="sht" contenteditable="plaintext-only">t</div></section>', '<section class="blk b-sh"><div class="sht">t</div></section>'],
  ['a template and noscript content', '<template><img src="x" onerror="parent.__pwned=1"></template><noscript><p title="</noscript><img src=x onerror=parent.__pwned=1>"></p></noscript>',
    (out) => !/<img|onerror|<template|<noscript/i.test(out)],
  ['comments and processing leftovers', '<!-- <img src=x onerror=1> --><div>a</div>', '<div>a</div>'],
];

test('hostile page markup loses what could run, load or call', () => {
  const s = S();
  for (const [name, input, want] of HOSTILE) {
    const out = s.html(input);
    if (typeof want === 'function') assert.ok(want(out), name + ': ' + out);
    else assert.equal(out, want, name);
  }
});

test('what typing adds to a text stays: line breaks, bold, plain styled spans', () => {
  const s = S();
  const typed = '<div class="ft" contenteditable="true" spellcheck="false">卖点<br><b>加粗</b><span style="font-size: 30px; color: rgb(255, 45, 85);">红</span><div>第二行</div></div>';
  assert.equal(s.html(typed), typed);
  assert.equal(s.html('<font color="red">旧</font>'), '旧');
});

test('an extra style sheet loses imports, font faces and every address, and keeps its rules', () => {
  const s = S();
  const cases = [
    ['@import url("//evil/x.css"); .a { color: red; }', '.a { color: red; }'],
    ['@IMPORT "x.css"; .a { color: red }', '.a { color: red; }'],
    ['.a { background: url(http://evil/x.png); color: blue; cursor: URL(x), auto }', '.a { color: blue; }'],
    ['.a { background: u\\72l(x); width: 2px }', '.a { width: 2px; }'],
    ['.a { background: image-set("x.png" 1x); content: "{}"; }', '.a { content: "{}"; }'],
    ['@font-face { font-family: x; src: url(x.woff) } .b { margin: 0 }', '.b { margin: 0; }'],
    ['@namespace svg url(http://www.w3.org/2000/svg); .c > .d { padding: 1px !important }', '.c > .d { padding: 1px !important; }'],
    ['@media (min-width: 1px) { .e { top: 0 } @import "x"; }', '@media (min-width: 1px) { .e { top: 0; } }'],
    ['@keyframes spin { from { opacity: 0 } to { opacity: 1; background: url(x) } }', '@keyframes spin { from { opacity: 0; }\nto { opacity: 1; } }'],
    ['/* @import "x"; */ .f { color: red } /* unclosed', '.f { color: red; }'],
    ['.g { color: red', '.g { color: red; }'],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(s.css(input), want, input);
});

test("the builder's own markup of every block type passes unchanged", () => {
  const { window: w, pageErrors } = builderPage();
  w.eval(`
    addPage();
    for (const t of K4PosterBuilder.blockTypes) addBlock(t);
    const p = document.querySelectorAll('.poster')[cur];
    // What using the blocks adds: a picture in a slot with its buttons, a flipped mark, a
    // popped label, a hero animation, a split tier card, a dark page, typed text.
    const slot = p.querySelector('.b-photo .imgslot');
    const img = document.createElement('img');
    img.className = 'sl-img'; img.setAttribute('draggable', 'false');
    img.src = ${JSON.stringify(PNG)};
    img.style.cssText = 'left: -4.5px; top: 0px; width: 900px; height: 620px; transform: scale(1.3);';
    slot.appendChild(img); slot.classList.add('filled');
    slot.style.height = '650px';
    K4PosterOps.blkCycle.call(p.querySelector('.b-hero .ctl .cb'));
    p.querySelector('.b-tiers td.mk').click();
    p.querySelector('.pop').classList.add('go');
    p.querySelector('.b-feats .ft').innerHTML = '卖点<br><b>粗</b>';
    K4PosterOps.setDark(true);
  `);
  // The picture's buttons are the builder's: made as a load would make them.
  w.eval(`loadSnapshot(snapshot())`);
  const snap = w.snapshot();
  assert.ok(snap.pages.length >= 4);
  const mine = snap.pages.map((p) => p.html).join('');
  for (const cls of ['b-hero', 'hero-px', 'b-tcards', 'data-split', 'img-ctrl', 'data-pb-args', 'f-acc', 'viewBox']) assert.ok(mine.includes(cls), cls);
  for (const [i, p] of snap.pages.entries()) assert.equal(w.K4PosterSanitize.html(p.html), p.html, 'page ' + (i + 1));
  assert.deepEqual(pageErrors.map(String), []);
});
