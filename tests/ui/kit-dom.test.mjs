// The kit's DOM helper in jsdom: text from outside stays text, empty values leave no text, an
// element belongs to its parent's page, and a button keeps its click to itself.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { closeAllPages, makePage } from './lib/page.mjs';

afterEach(closeAllPages);

test('el: what comes from outside is shown as text, never as markup', () => {
  const { window } = makePage();
  const { el } = window.K4Dom;
  const host = el('div', 'host', window.document.body);
  for (const [value, shown] of [
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
    [0, '0'], [false, 'false'], ['', ''], [undefined, ''], [null, ''],
  ]) {
    const n = el('p', '', host, value);
    assert.equal(n.textContent, shown, JSON.stringify(value));
    assert.equal(n.children.length, 0, 'no element was made from the text ' + JSON.stringify(value));
  }
  assert.equal(host.querySelectorAll('img').length, 0);
  assert.equal(el('span', 'a b').className, 'a b');
  assert.equal(el('span').parentNode, null, 'no parent, not attached');
});

test('el: an element drawn into another window\'s page is made by that page', () => {
  const { window } = makePage();
  const other = new JSDOM('<!doctype html><body></body>').window;
  const n = window.K4Dom.el('div', 'x', other.document.body, 'hi');
  assert.equal(n.ownerDocument, other.document);
  assert.equal(other.document.body.lastChild, n);
  other.close();
});

test('button: a click runs once and goes no further; a disabled one does nothing', () => {
  const { window } = makePage();
  const { button } = window.K4Dom;
  const outer = window.document.createElement('div');
  window.document.body.appendChild(outer);
  let bubbled = 0;
  outer.addEventListener('click', () => { bubbled++; });
  let ran = 0;
  const b = button(outer, '安装', () => { ran++; }, { className: 'eenv-btn', primary: true, title: '说明', attrs: { 'data-env-action': 'install', 'data-empty': '' } });
  b.click();
  assert.deepEqual([ran, bubbled, b.type, b.className, b.title, b.getAttribute('data-env-action'), b.hasAttribute('data-empty')], [1, 0, 'button', 'eenv-btn primary', '说明', 'install', false]);
  const off = button(outer, '取消', () => { ran++; }, { disabled: true });
  off.disabled = false;
  off.disabled = true;
  off.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
  assert.equal(ran, 1, 'a disabled button ran its action');
});

test('marked: one walk finds what a query per attribute finds, in page order, root by root', () => {
  const { window } = makePage({ html: `<!doctype html><body>
    <section id="a" data-x="root itself is not within">
      <p id="p1" data-x data-y><b id="b1" data-y="nested"></b></p>
      <p id="p2" data-z><i id="i1" data-x></i></p>
    </section>
    <section id="b"><span id="s1" data-y data-x></span></section>
    <div id="outside" data-x></div></body>` });
  const { document } = window;
  const roots = [document.getElementById('a'), document.getElementById('b')];
  const attrs = ['data-x', 'data-y', 'data-z', 'data-none'];
  const found = window.K4Dom.marked(roots, attrs);
  const ids = (list) => [...list].map((n) => n.id);
  for (const attr of attrs) {
    assert.deepEqual(ids(found.get(attr)), roots.flatMap((r) => ids(r.querySelectorAll('[' + attr + ']'))), attr);
  }
  assert.deepEqual(ids(found.get('data-x')), ['p1', 'i1', 's1'], 'the roots and what lies outside them are not found');
  assert.deepEqual([...found.keys()], attrs);
});
