// The offline manual: its entries and search as a module (the assistant reads them outside a
// page), and the reader in a page: the overlay and its closing, the search field, the
// directory, an unknown entry, the embedded form.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { makePage, closeAllPages, readUi } from './lib/page.mjs';

afterEach(closeAllPages);
const require = createRequire(import.meta.url);
const Content = require('../../ui-pure/cards/manual-content.js');

const textOf = (e) => [e.title, e.topic, e.summary, ...e.tags, ...e.steps, ...e.notes].join(' ').toLowerCase();

test('the manual: 22 frozen entries, a case-blind search of the trimmed query, copies handed out', () => {
  assert.equal(Content.entries.length, 22);
  assert.ok(Object.isFrozen(Content.entries) && Content.entries.every((e) => Object.isFrozen(e) && Object.isFrozen(e.steps)));
  assert.equal(new Set(Content.entries.map((e) => e.id)).size, 22);
  const ids = (q) => Content.search(q).map((e) => e.id);
  const rows = [
    ['', Content.entries.map((e) => e.id)],
    ['   ', Content.entries.map((e) => e.id)],
    [' KEY ', Content.entries.filter((e) => textOf(e).includes('key')).map((e) => e.id)],
    ['没有这种说法zzz', []],
  ];
  for (const [q, want] of rows) assert.deepEqual(ids(q), want, JSON.stringify(q));
  const withKey = ids(' KEY ');
  for (const id of ['service', 'cloud']) assert.ok(withKey.includes(id), id + ' mentions a key');
  assert.ok(withKey.length < 22 && withKey.length > 2);

  const a = Content.get('start');
  a.title = '改过';
  a.steps.push('多出来的一步');
  const b = Content.get('start');
  assert.notEqual(b.title, '改过');
  assert.equal(b.steps.length, Content.entries.find((e) => e.id === 'start').steps.length);
  Content.search('')[0].tags.push('x');
  assert.ok(!Content.search('')[0].tags.includes('x'), 'search hands out copies too');
  assert.equal(Content.get('no-such-entry'), null);
});

// `late`: the main page's rest loader as the reader sees it; `content: false` leaves the entries
// out, as before the rest has run.
function readerPage({ late, content = true } = {}) {
  const p = makePage({ before: (w) => { if (late) w.K4LateScripts = late; }, scripts: [...(content ? ['cards/manual-content.js'] : []), 'cards/manual-center.js'] });
  const { window, document } = p;
  window.K4Manual.configure({});
  const overlay = () => document.querySelector('.k4-manual-overlay');
  const field = () => document.querySelector('.k4-manual-query');
  const type = (value) => { field().value = value; field().dispatchEvent(new window.Event('input', { bubbles: true })); };
  return { ...p, M: window.K4Manual, overlay, field, type };
}

test('the overlay: opens at an entry, searches, keeps the search for an unknown entry, closes only by × or close', () => {
  const r = readerPage();
  r.M.open('start');
  const o = r.overlay();
  assert.equal(o.getAttribute('data-ui-overlay'), 'true');
  assert.equal(o.querySelector('.k4-manual-title').textContent, Content.get('start').title);
  assert.equal(o.querySelector('.k4-manual-item.active').dataset.manualId, 'start');

  r.type(' KEY ');
  assert.equal(r.document.activeElement, r.field(), 'the caret stays in the new field');
  const hits = Content.search(' KEY ');
  assert.equal(r.document.querySelector('.k4-manual-count').textContent, hits.length + ' 条');
  assert.deepEqual([...r.document.querySelectorAll('[data-manual-id]')].map((b) => b.dataset.manualId), hits.map((e) => e.id));

  r.M.open('no-such-entry');
  assert.equal(r.field().value, ' KEY ', 'an unknown entry keeps the search');

  r.type('没有这种说法zzz');
  assert.equal(r.document.querySelector('.k4-manual-count').textContent, '0 条');
  assert.equal(r.document.querySelectorAll('[data-manual-id]').length, 0);
  assert.equal(r.document.querySelector('.k4-manual-article').textContent, '没有匹配的说明。换一个关键词。');

  r.document.dispatchEvent(new r.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  r.overlay().dispatchEvent(new r.window.MouseEvent('click', { bubbles: true }));
  assert.ok(r.overlay(), 'neither Escape nor a click beside the panel closes it');
  r.overlay().querySelector('.k4-manual-close').click();
  assert.equal(r.overlay(), null);
  r.M.open('service');
  r.M.close();
  assert.equal(r.overlay(), null);
});

// The entries come with the main page's rest; the set-up window's guide button may ask for the
// reader before then: it opens at the entry once they are there, not never.
test('asked for before the page\'s rest ran, the overlay opens at its entry once the entries are there', () => {
  let pending = true;
  const waiting = [];
  const r = readerPage({ content: false, late: { restPending: () => pending, afterRest: (fn) => (pending ? waiting.push(fn) : fn()) } });
  r.M.open('start');
  assert.equal(r.overlay(), null);
  r.run(readUi('cards/manual-content.js'));
  pending = false;
  for (const fn of waiting.splice(0)) fn();
  assert.equal(r.overlay().querySelector('.k4-manual-title').textContent, Content.get('start').title, 'the guide button opened no manual');
});

test('the search text goes back into the field as typed: the five characters are escaped', () => {
  const r = readerPage();
  r.M.open();
  for (const q of ['a&amp;b', 'x" onfocus="alert(1)', "it's", '<b>粗</b>', '&<>"\'']) {
    r.type(q);
    assert.equal(r.field().value, q, q);
    assert.equal(r.field().getAttribute('onfocus'), null, q);
    assert.equal(r.document.querySelectorAll('.k4-manual-overlay b').length, 0, q);
  }
});

test('embedded: the directory starts collapsed when an entry shows, open when nothing matches; unmount removes it', () => {
  const r = readerPage();
  const box = r.document.createElement('div');
  r.document.body.appendChild(box);
  const rows = [
    [['photoshop'], false],
    [[undefined, 'KEY'], false],
    [[undefined, '没有这种说法zzz'], true],
  ];
  for (const [[id, query], open] of rows) {
    const off = r.M.mount(box, id, query);
    const fold = box.querySelector('details.k4-manual-fold');
    assert.equal(fold.open, open, JSON.stringify([id, query]));
    assert.equal(box.children.length, 1);
    assert.equal(box.firstElementChild.getAttribute('aria-label'), '使用说明');
    off();
    assert.equal(box.children.length, 0);
  }
});
