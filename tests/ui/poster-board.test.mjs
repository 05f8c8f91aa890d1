// The poster panel's document rules (validity, normalisation, fingerprint, what it writes,
// its size on screen) and the builder's undo history record.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, makePage, until } from './lib/page.mjs';
import { builderPage } from './lib/poster-page.mjs';

afterEach(closeAllPages);
const plain = (o) => JSON.parse(JSON.stringify(o));
const D = () => makePage({ scripts: ['media/poster-board.js'] }).window.K4PosterBoard.doc;

const page = (html, extra) => Object.assign({ html, acc: '#a44fd4', name: '一', dark: false }, extra || {});

test('a poster is pages, each with its markup as text', () => {
  const { isPoster } = D();
  const cases = [
    [{ pages: [page('<div></div>')] }, true],
    [{ pages: [{ html: '' }] }, true],
    [{ pages: [] }, false],
    [{ pages: [page('a'), { name: 'x' }] }, false],
    [{ pages: [{ html: 5 }] }, false],
    [{ pages: ['<div>'] }, false],
    [{ pages: { 0: page('a') } }, false],
    [[page('a')], false],
    [null, false],
  ];
  for (const [doc, want] of cases) assert.equal(isPoster(doc), want, JSON.stringify(doc));
});

test('reading a document fills what is missing, clamps the page and drops the picked mark', () => {
  const { normalize } = D();
  const got = plain(normalize({ cur: 7, time: 5, css: '.a{}', evil: 1, pages: [{ html: '<div class="imgslot k4-picked filled">x</div>', dark: 'yes' }, { html: '<i class="k4-picked"></i>', acc: '#fff', name: 'B' }] }));
  assert.deepEqual(got, {
    version: 1, time: 5, cur: 1, css: '.a{}',
    pages: [{ name: '', acc: '', dark: false, html: '<div class="imgslot filled">x</div>' }, { name: 'B', acc: '#fff', dark: false, html: '<i></i>' }],
  });
  assert.equal(normalize({ cur: -3, pages: [page('a')] }).cur, 0);
  assert.equal(normalize({ cur: 0, pages: [page('a'), page('b')] }, 1).cur, 1, 'a poll keeps the page in view');
  assert.equal(normalize({ pages: [page('a')], css: 4 }).css, '');
});

test('the fingerprint is the content: time, shown page and picked marks do not count', () => {
  const { fingerprint } = D();
  const base = { time: 1, cur: 0, css: '', pages: [page('<p class="x">a</p>'), page('b', { dark: true })] };
  const fp = fingerprint(base);
  assert.equal(fingerprint({ ...base, time: 999, cur: 1 }), fp);
  assert.equal(fingerprint({ ...base, pages: [page('<p class="x k4-picked">a</p>'), base.pages[1]] }), fp);
  for (const [what, doc] of [
    ['markup', { ...base, pages: [page('<p class="x">b</p>'), base.pages[1]] }],
    ['accent', { ...base, pages: [page('<p class="x">a</p>', { acc: '#fff' }), base.pages[1]] }],
    ['name', { ...base, pages: [page('<p class="x">a</p>', { name: '二' }), base.pages[1]] }],
    ['dark', { ...base, pages: [base.pages[0], page('b')] }],
    ['style', { ...base, css: '.a{}' }],
    ['order', { ...base, pages: [base.pages[1], base.pages[0]] }],
  ]) assert.notEqual(fingerprint(doc), fp, what);
});

test('the panel writes version, time, cur, css and pages in that order, one space indented', () => {
  const { serialize } = D();
  const { doc, text } = serialize({ cur: 3, pages: [{ html: '<b class="k4-picked">x</b>', acc: '#111', name: 'n', dark: true, extra: 1 }] }, '.c{}', 42);
  assert.deepEqual(Object.keys(doc), ['version', 'time', 'cur', 'css', 'pages']);
  assert.deepEqual(Object.keys(doc.pages[0]), ['name', 'acc', 'dark', 'html']);
  assert.equal(text, '{\n "version": 1,\n "time": 42,\n "cur": 0,\n "css": ".c{}",\n "pages": [\n  {\n   "name": "n",\n   "acc": "#111",\n   "dark": true,\n   "html": "<b>x</b>"\n  }\n ]\n}');
});

test('the panel fits one screen of a window that may span several monitors', () => {
  const { panelBox, zoomFit } = D();
  assert.deepEqual(plain(panelBox(0, 0)), { width: 900, height: 620, left: 250, top: 112 });
  assert.deepEqual(plain(panelBox(1360, 1100)), { width: 900, height: 620, left: 230, top: 192 });
  assert.deepEqual(plain(panelBox(5760, 2160)), { width: 1500, height: 1080, left: 2130, top: 432 });
  assert.deepEqual(plain(panelBox(800, 500)), { width: 760, height: 460, left: 20, top: 16 });
  assert.deepEqual(plain(zoomFit(600, 25, 80)), { max: 80, zoom: 52 });
  assert.deepEqual(plain(zoomFit(1400, 25, 80)), { max: 129, zoom: 126 }, 'a wide stage raises the slider');
  assert.deepEqual(plain(zoomFit(100, 25, 80)), { max: 80, zoom: 25 });
  assert.deepEqual(plain(zoomFit(5000, 25, 80)), { max: 300, zoom: 300 });
});

test('the entry shows only in debug mode, and follows the setting without a reload', () => {
  const { window: w } = makePage({ scripts: ['media/poster-board.js'] });
  let debug = false;
  const node = w.document.createElement('section');
  w.document.body.appendChild(node);
  w.K4PosterBoard.configure({ isDebugOn: () => debug });
  const forget = w.K4PosterBoard.mount(node);
  assert.equal(node.hidden, true);
  assert.match(node.textContent, /实验功能 · 海报面板/);
  assert.ok(node.querySelector('button[data-posterboard-open]').textContent === '打开海报面板');
  debug = true;
  w.dispatchEvent(new w.Event('lumivander:settings-changed'));
  assert.equal(node.hidden, false);
  forget();
  debug = false;
  w.dispatchEvent(new w.Event('lumivander:settings-changed'));
  assert.equal(node.hidden, false, 'a forgotten node is left alone');
  assert.equal(node.querySelector('button'), null);
});

test('history: nothing to undo at start, 40 states kept after 41 changes, redo dropped by a change', async () => {
  const { window: w } = builderPage();
  const H = w.K4PosterHistory;
  await until(() => H.size() === 1, 5000);
  assert.equal(H.undo(), false, 'undo right after start does nothing');
  assert.equal(H.canUndo(), false);
  const title = () => w.document.querySelectorAll('.poster')[w.cur].querySelector('.b-hero .meta');
  for (let i = 1; i <= 41; i++) { title().textContent = 'change ' + i; assert.equal(H.push(), true); }
  assert.equal(H.size(), 40);
  const list = plain(H.list());
  assert.equal(list.length, 40);
  assert.deepEqual(Object.keys(list[0]), ['at', 'page', 'name', 'pages', 'i', 'current']);
  assert.match(list[0].at, /^\d\d:\d\d:\d\d$/);
  assert.deepEqual([list[39].current, list[39].page, list[39].name, list[39].pages], [true, 1, '总览', 3]);
  assert.equal(H.push(), false, 'the same state again is not a step');
  w.cur = 1;
  w.document.getElementById('zoom').value = '60';
  assert.equal(H.push(), false, 'the shown page and the zoom are not content');
  w.showPage(0);
  assert.equal(H.undo(), true);
  assert.equal(title().textContent, 'change 40');
  assert.equal(H.undo(), true);
  assert.equal(H.canRedo(), true);
  assert.equal(H.redo(), true);
  assert.equal(title().textContent, 'change 40');
  title().textContent = 'another way';
  assert.equal(H.push(), true);
  assert.equal(H.canRedo(), false, 'a change after an undo drops the redo part');
  assert.equal(plain(H.list()).at(-1).current, true);
  for (let i = 0; i < 60; i++) H.undo();
  assert.equal(title().textContent, 'change 2', 'the start and the first change fell out of the 40');
  assert.equal(H.go(39), true);
  assert.equal(title().textContent, 'another way');
  assert.equal(H.go(39), false);
});

test('history: a picked-slot mark and the panel style are not a step, and restores suspend recording', async () => {
  const { window: w } = builderPage();
  const H = w.K4PosterHistory;
  await until(() => H.size() === 1, 5000);
  const slot = w.document.querySelectorAll('.poster')[w.cur].querySelector('.imgslot') || w.document.querySelector('.imgslot');
  slot.classList.add('k4-picked');
  assert.equal(H.push(), false);
  let events = 0;
  w.addEventListener('k4pb:history', () => { events++; });
  w.document.querySelector('.b-hero .meta').textContent = 'x';
  H.push();
  assert.equal(events, 1);
  H.undo();
  assert.equal(events, 2);
  w.document.querySelector('.b-hero .meta').textContent = 'y';
  assert.equal(H.size(), 2);
});
