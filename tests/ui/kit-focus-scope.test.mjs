// The focus scope's view of which overlays are on the page, however an overlay comes and goes:
// made by markup, marked on an element already there, moved, hidden, removed. jsdom lays
// nothing out, so an element counts as shown unless it or an ancestor is hidden; nor has it
// `inert`, which the scope sets as a property all the same.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';

afterEach(closeAllPages);

function page() {
  const p = makePage({
    html: '<!doctype html><html><head></head><body><main id="app"><button id="opener">打开</button><div id="side"></div><div id="later"><button>好</button></div></main></body></html>',
    before: (w) => { w.Element.prototype.getClientRects = function () { return this.closest('[hidden]') ? [] : [{}]; }; },
    scripts: ['kit/focus-scope.js'],
  });
  const { document } = p;
  const app = document.getElementById('app');
  // After the page's mutations have been seen: the scope is open exactly while `el` is on top.
  const scoped = async () => { await tick(0); return p.window.K4FocusScope.isOpen(); };
  return { ...p, app, side: document.getElementById('side'), later: document.getElementById('later'), scoped };
}

test('an overlay opens the scope and closing it frees the page, whichever way it comes and goes', async () => {
  const cases = [
    ['markup with an overlay deep inside', (s) => { s.side.innerHTML = '<section><div><div data-ui-overlay><button>好</button></div></div></section>'; },
      (s) => { s.side.replaceChildren(); }],
    ['a class given to an element already there', (s) => { s.later.classList.add('k4-manual-overlay'); },
      (s) => { s.later.classList.remove('k4-manual-overlay'); }],
    ['an attribute set on an element already there, then hidden', (s) => { s.later.setAttribute('data-ui-overlay', ''); },
      (s) => { s.later.hidden = true; }],
    ['a dialog opened, then closed', (s) => { s.side.innerHTML = '<dialog><button>好</button></dialog>'; s.side.firstChild.setAttribute('open', ''); },
      (s) => { s.side.firstChild.removeAttribute('open'); }],
    ['one of many parts added at once, then an overlay put into one of them', (s) => {
      for (let i = 0; i < 12; i++) s.side.appendChild(s.document.createElement('div')).className = 'part';
      s.side.children[7].appendChild(s.document.createElement('div')).className = 'ps-dlg-ov';
    }, (s) => { s.side.children[7].replaceChildren(); }],
    ['marked while out of the page, then inserted; its holder removed', (s) => { const d = s.document.createElement('div'); d.innerHTML = '<div class="rw-preview"></div>'; s.side.appendChild(d); },
      (s) => { s.side.firstChild.remove(); }],
  ];
  for (const [name, open, close] of cases) {
    const s = page();
    assert.equal(await s.scoped(), false, name + ': nothing open at first');
    open(s);
    assert.equal(await s.scoped(), true, name + ': the overlay is not taken as open');
    assert.equal(s.document.getElementById('opener').inert === true, true, name + ': the page behind stays reachable');
    close(s);
    assert.equal(await s.scoped(), false, name + ': the closed overlay still holds the page');
    assert.equal(s.document.getElementById('opener').inert === true, false, name + ': the page is left inert');
    closeAllPages();
  }
});

test('an overlay moved elsewhere stays the scope, and an unmarked copy of it is not one', async () => {
  const s = page();
  s.side.innerHTML = '<div id="ov" data-ui-overlay><button id="ok">好</button></div>';
  assert.equal(await s.scoped(), true);
  const ov = s.document.getElementById('ov');
  s.document.body.appendChild(ov);
  assert.equal(await s.scoped(), true, 'the moved overlay was dropped');
  assert.equal(s.app.inert === true, true, 'the page beside the moved overlay is reachable');
  const copy = ov.cloneNode(true);
  copy.id = 'copy';
  copy.removeAttribute('data-ui-overlay');
  s.side.appendChild(copy);
  ov.remove();
  assert.equal(await s.scoped(), false, 'an element that is no overlay opened the scope');
});

test('of two overlays the later one is on top; closing it hands the scope back to the first', async () => {
  const s = page();
  s.side.innerHTML = '<div id="a" data-ui-overlay><button id="a1">甲</button></div>';
  await s.scoped();
  assert.equal(s.document.activeElement.id, 'a1');
  const b = s.document.createElement('div');
  b.setAttribute('aria-modal', 'true');
  b.innerHTML = '<button id="b1">乙</button>';
  s.document.body.appendChild(b);
  // aria-modal is no change the scope waits for: the next change of the page shows it.
  s.side.classList.add('poke');
  await s.scoped();
  assert.equal(s.document.activeElement.id, 'b1', 'focus did not move into the overlay on top');
  assert.equal(s.app.inert === true, true);
  b.remove();
  await s.scoped();
  assert.equal(s.document.getElementById('a').inert === true, false, 'the first overlay stayed inert');
  assert.equal(s.app.inert === true, false, 'the first overlay\'s own page is inert while it is the scope');
});
