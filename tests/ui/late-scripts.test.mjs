// When the page's rest is added: in the program, once the shell says the window has drawn the
// loaded page's first frame (or after a timer, for a window that draws nothing); elsewhere right
// after the page's frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { readUi } from './lib/page.mjs';

const PAGE = `<!doctype html><html><head></head><body><p>卡面</p>
<noscript id="k4-page-rest"><script src="creative/a.js"></script>
<script src="kit/page-rest-ran.js"></script></noscript></body></html>`;
const REST = ['creative/a.js', 'kit/page-rest-ran.js'];

// A page with the loader (scripting on, so the list is the text of its noscript as in a browser;
// nothing is fetched), in a window of the program's shell or not; the rest's scripts added so
// far, by address.
function page({ shell }) {
  const dom = new JSDOM(PAGE, { runScripts: 'dangerously', pretendToBeVisual: true });
  const w = dom.window;
  if (shell) w.__K4_WINDOW_DRAWS__ = true;
  w.eval(readUi('kit/late-scripts.js'));
  const added = () => [...w.document.body.querySelectorAll(':scope > script[src]')].map((s) => s.getAttribute('src'));
  return { w, added, close: () => w.close() };
}

const frames = (w, n) => new Promise((resolve) => {
  const step = (left) => (left ? w.requestAnimationFrame(() => w.setTimeout(() => step(left - 1), 0)) : resolve());
  step(n);
});
// Until `done()`, looked at every 20 ms, for at most `ms`.
async function until(done, ms) {
  for (const end = Date.now() + ms; !done() && Date.now() < end;) await new Promise((resolve) => setTimeout(resolve, 20));
  return done();
}

test('in the program the rest waits for the window to have drawn the frame, then comes once, in order', async () => {
  const p = page({ shell: true });
  try {
    await frames(p.w, 3);
    assert.deepEqual(p.added(), [], 'the rest came before the window drew the frame');
    p.w.K4LateScripts.windowDrew();
    p.w.K4LateScripts.windowDrew();
    assert.deepEqual(p.added(), REST);
  } finally { p.close(); }
});

test('in a window that never says it drew, the rest still comes', async () => {
  const p = page({ shell: true });
  try {
    await frames(p.w, 3);
    assert.deepEqual(p.added(), [], 'the rest came before its timer');
    assert.ok(await until(() => p.added().length > 0, 10000), 'the rest never came');
    assert.deepEqual(p.added(), REST);
  } finally { p.close(); }
});

test('outside the program the rest follows the frame', async () => {
  const p = page({ shell: false });
  try {
    await frames(p.w, 2);
    assert.deepEqual(p.added(), REST);
  } finally { p.close(); }
});
