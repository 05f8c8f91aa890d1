// The tool workbench on jsdom: control binding to the tool's preset, saving and telemetry, the
// main button's and the aux buttons' routing, the editors' close chain, the preset picker's
// rules, and the main page's strip host (the page's inline navigation shell) on a fake clock:
// its phases, the move duration, a close during the opening motion and a switch of tools.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, readUi, tick } from './lib/page.mjs';
import { kitPage, setRect } from './lib/kit-page.mjs';

afterEach(closeAllPages);

// A preset store that keeps records in memory and can be told to fail.
function presetStore(w, records) {
  const mem = new Map(records.map((r) => [r.id, JSON.parse(JSON.stringify(r))]));
  const saved = [];
  const store = {
    fail: null,
    presetById: (id) => mem.get(id) || null,
    async savePreset(p) { if (store.fail) throw new Error(store.fail); saved.push(JSON.parse(JSON.stringify(p))); mem.set(p.id, p); return p; },
    saved, mem,
  };
  w.PRESETS = store;
  return store;
}
function stubs(w) {
  const reports = [];
  const counted = [];
  w.ERR = { report: (code, o) => { reports.push({ code, message: o && o.message }); return {}; } };
  w.K4Telemetry = { action: (...a) => counted.push(a) };
  return { reports, counted };
}
function benchPage(before) {
  const p = makePage({ before, scripts: ['kit/motion-tokens.js', 'color/tool-workbench.js'] });
  return { ...p, TW: p.window.K4ToolWorkbench };
}
const settle = () => tick(5);

// ── control binding ────────────────────────────────────────────────────────────────
const BIND_CASES = [
  { name: 'a switch shows the stored value and stores 1 or 0',
    markup: '<button class="k4tw-sw" data-twp="skin"></button>', stored: { skin: 1 },
    shown: (d) => d.querySelector('.k4tw-sw').classList.contains('on'), expectShown: true,
    act: (d) => d.querySelector('.k4tw-sw').click(), after: { skin: 0 } },
  { name: 'a switch without a stored value lights from its default and stores nothing until clicked',
    markup: '<button class="k4tw-sw" data-twp="skin" data-twdefault="1"></button>', stored: {},
    shown: (d) => d.querySelector('.k4tw-sw').getAttribute('aria-checked'), expectShown: 'true',
    act: (d) => d.querySelector('.k4tw-sw').click(), after: { skin: 0 } },
  { name: 'a range mirrors into its value element and stores a number on every input',
    markup: '<input type="range" min="0" max="100" data-twp="amount"><span data-twpval="amount"></span>', stored: { amount: 30 },
    shown: (d) => d.querySelector('[data-twpval]').textContent, expectShown: '30',
    act: (d, w) => { const r = d.querySelector('input'); r.value = '64'; r.dispatchEvent(new w.Event('input', { bubbles: true })); },
    after: { amount: 64 }, check: (d) => assert.equal(d.querySelector('[data-twpval]').textContent, '64') },
  { name: 'a text field stores its raw text',
    markup: '<input type="text" data-twp="label">', stored: { label: 'a' },
    shown: (d) => d.querySelector('input').value, expectShown: 'a',
    act: (d, w) => { const r = d.querySelector('input'); r.value = '  x 1 '; r.dispatchEvent(new w.Event('input', { bubbles: true })); }, after: { label: '  x 1 ' } },
  { name: 'a select stores on change too',
    markup: '<select data-twp="quality"><option value="512">512</option><option value="1024">1024</option></select>', stored: {},
    shown: (d) => d.querySelector('select').value, expectShown: '512',
    act: (d, w) => { const s = d.querySelector('select'); s.value = '1024'; s.dispatchEvent(new w.Event('change', { bubbles: true })); }, after: { quality: '1024' } },
  { name: 'chips light exactly one per group and store the chosen value',
    markup: '<button data-twpg="gain" data-twpv="1">1</button><button data-twpg="gain" data-twpv="2">2</button><button data-twpg="gain" data-twpv="4">4</button>', stored: { gain: '2' },
    shown: (d) => [...d.querySelectorAll('.on')].map((c) => c.dataset.twpv).join(), expectShown: '2',
    act: (d) => d.querySelectorAll('[data-twpg]')[2].click(), after: { gain: '4' },
    check: (d) => assert.deepEqual([...d.querySelectorAll('.on')].map((c) => c.dataset.twpv), ['4']) },
  { name: 'a chip group without a stored value lights its default chip without storing it',
    markup: '<button data-twpg="pollMs" data-twpv="500">a</button><button data-twpg="pollMs" data-twpv="1000" data-twdefault>b</button>', stored: {},
    shown: (d) => d.querySelector('.on').dataset.twpv, expectShown: '1000', act: null, after: {} },
  { name: 'a stored value no chip carries lights the default',
    markup: '<button data-twpg="range" data-twpv="16-235">a</button><button data-twpg="range" data-twpv="0-255" data-twdefault>b</button>', stored: { range: 'bogus' },
    shown: (d) => d.querySelector('.on').dataset.twpv, expectShown: '0-255', act: null, after: { range: 'bogus' } },
];

for (const c of BIND_CASES) {
  test('binding: ' + c.name, async () => {
    const { window: w, TW } = benchPage();
    const box = w.document.createElement('div');
    box.innerHTML = c.markup;
    w.document.body.appendChild(box);
    const record = { vals: JSON.parse(JSON.stringify(c.stored)), saves: 0, save() { this.saves++; } };
    const events = [];
    box.addEventListener('lumivander:tool-param', (e) => events.push(e.detail));
    TW.bindControls(box, record);
    assert.equal(c.shown(box), c.expectShown);
    assert.equal(record.saves, 0, 'showing a value stores nothing');
    if (c.act) {
      c.act(box, w);
      assert.ok(record.saves >= 1, 'a change stores the value set');
      assert.equal(events.length >= 1, true, 'the panel hears the change');
    }
    assert.deepEqual(record.vals, c.after);
    if (c.check) c.check(box);
  });
}

// ── the active record, save and telemetry ─────────────────────────────────────────
// A host that mounts at once into a given body, as the page's host does.
function instantHost(w, body) {
  const host = { opened: [], disposed: 0, dispose: null, open(spec) { host.opened.push(spec.id); host.dispose = spec.mount(body); return { close() {} }; },
    close() { if (host.dispose) { host.dispose(); host.dispose = null; host.disposed++; } }, isOpen: () => !!host.dispose, ownsGeometry: true };
  return host;
}

test('bound controls store the whole value set into the preset content; a failed save reports PRESET_SAVE_FAILED; telemetry counts only the tool, key and step', async () => {
  let store, seen;
  const { window: w, TW } = benchPage((win) => {
    store = presetStore(win, [{ id: 'p1', title: '示波器', content: JSON.stringify({ quality: '1024', keep: 'old' }) }]);
    seen = stubs(win);
  });
  TW.definePanel('dlss', () => ({ body: '<select data-twp="quality"><option>512</option><option>1024</option></select><button class="k4tw-sw" data-twp="skin"></button>'
    + '<button data-twpg="gain" data-twpv="1">1</button><button data-twpg="gain" data-twpv="2">2</button><button type="button" class="k4tw-main" data-twrun>go</button>'
    + '<button type="button" data-cl="stop">停</button><button type="button" data-dlss-action="transfer">传回</button>' }));
  const body = w.document.createElement('div');
  w.document.body.appendChild(body);
  TW.configure(instantHost(w, body));
  // The record is looked up again in the store, not taken from the caller's copy.
  assert.ok(TW.open('dlss', { id: 'p1', content: '{"quality":"512"}' }));
  assert.equal(body.querySelector('select').value, '1024');
  body.querySelector('.k4tw-sw').click();
  body.querySelectorAll('[data-twpg]')[1].click();
  await settle();
  const last = JSON.parse(store.saved.at(-1).content);
  assert.deepEqual(last, { quality: '1024', keep: 'old', skin: 1, gain: '2' });
  assert.equal(store.saved.at(-1).title, '示波器', 'the live record is merged, not replaced');

  store.fail = '磁盘满了';
  body.querySelector('.k4tw-sw').click();
  await settle();
  assert.deepEqual(seen.reports.filter((r) => r.code === 'PRESET_SAVE_FAILED').map((r) => r.message), ['磁盘满了']);

  w.K4DLSS = { open: () => {} };
  body.querySelector('[data-twrun]').click();
  body.querySelector('[data-cl="stop"]').click();
  body.querySelector('[data-dlss-action]').click();
  await settle();
  assert.deepEqual(seen.counted, [['tool', 'dlss', 'open'], ['tool', 'dlss', 'start'], ['tool', 'dlss', 'stop'], ['tool', 'dlss', 'transfer']]);
});

test('the main button falls back to the module, reports a missing module by key, and an unknown aux name by name', async () => {
  let seen;
  const { window: w, TW } = benchPage((win) => { seen = stubs(win); });
  const body = w.document.createElement('div');
  w.document.body.appendChild(body);
  TW.configure(instantHost(w, body));
  TW.open('dlss', null);
  body.querySelector('[data-twrun]').click();
  await settle();
  assert.deepEqual(seen.reports.pop(), { code: 'TOOL_OPEN_FAILED', message: '这个工具的工作面还没接上（dlss）。功能模块可能没加载，重新打开软件再试。' });
  assert.match(body.textContent, /DLSS 模块没有加载，请重新打开软件。/, 'the panel shows its hint');

  const calls = [];
  w.K4RegionWorkbench = { open: (k) => calls.push(k) };
  TW.open('tiles', null);
  body.querySelector('[data-twrun]').click();
  await settle();
  assert.deepEqual(calls, ['tiles']);

  TW.definePanel('seam-review', () => ({ body: '<button type="button" data-twaux="nope">x</button><button type="button" data-twaux="snap">y</button><button data-twrun>go</button>',
    onMount(el) { el._twAux = { snap: () => calls.push('snap') }; el._twRun = () => { throw new Error('坏了'); }; } }));
  TW.open('seam-review', null);
  body.querySelector('[data-twaux="nope"]').click();
  body.querySelector('[data-twaux="snap"]').click();
  body.querySelector('[data-twrun]').click();
  await settle();
  assert.deepEqual(calls, ['tiles', 'snap']);
  assert.deepEqual(seen.reports.map((r) => r.message), ['这个按钮还没接上（nope）。先用工具主页面的对应功能。', '坏了']);

  TW.open('psd-video', null);
  assert.match(body.textContent, /修图过程视频模块没加载，重新打开软件再试。/);
  assert.equal(body.querySelector('.k4tw-title').textContent, '修图过程视频');
  assert.equal(body.querySelector('.k4tw-tag').textContent, '本机计算');
  assert.equal(TW.renderInto('no-such-tool', body, null), false);
  assert.throws(() => TW.definePanel('colour-match', () => ({})), /没有这个工具/);
});

test('an editor never opens while the same module is still closing its previous project', async () => {
  const { window: w, TW } = benchPage((win) => stubs(win));
  const body = w.document.createElement('div');
  w.document.body.appendChild(body);
  TW.configure(instantHost(w, body));
  const log = [];
  let finishClose;
  w.K4CreativeTools = {
    async openInto(box, mode, { onClose }) {
      log.push('open ' + mode);
      box.textContent = mode;
      return { close: () => { log.push('close ' + mode); return new Promise((r) => { finishClose = () => { log.push('closed ' + mode); r(); }; }); }, onClose };
    },
  };
  TW.open('scene', null);
  await settle();
  TW.open('kao', null);
  await settle();
  assert.deepEqual(log, ['open scene', 'close scene'], 'the next editor waits for the save');
  finishClose();
  await settle();
  assert.deepEqual(log, ['open scene', 'close scene', 'closed scene', 'open kao']);
});

// ── the preset picker ──────────────────────────────────────────────────────────────
test('picker: filters by title or source tag, keeps the chosen row, Enter takes the first, Escape restores the title; titles stay text', () => {
  const { window: w } = benchPage();
  const PP = w.K4PresetPicker;
  const tags = [[{ provider: 'ComfyUI-local' }, 'ComfyUI'], [{ provider: 'forge' }, 'Forge'], [{ provider: 'rh' }, 'RunningHub'], [{ provider: 'RunningHub' }, 'RunningHub'],
    [{ workflow: { id: 1 } }, '工作流'], [{ forgeWorkflow: {} }, '工作流'], [{ provider: 'aji' }, ''], [{}, '']];
  for (const [p, t] of tags) assert.equal(PP.tagName(p), t, JSON.stringify(p));

  const box = w.document.createElement('div');
  box.innerHTML = PP.html();
  w.document.body.appendChild(box);
  const chosen = [];
  const evil = '<img src=x onerror=alert(1)>';
  const pick = PP.mount(box, { onChoose: (id) => chosen.push(id), extra: [{ id: '', title: '当前主界面配置' }], initial: 'b' });
  pick.setPresets([{ id: 'a', title: '人像精修' }, { id: 'b', title: '夜景' }, { id: 'c', title: '胶片', provider: 'comfyui' }, { id: 'd', title: evil, workflow: {} }]);
  const field = box.querySelector('input');
  const rows = () => [...box.querySelectorAll('.k4tw-pickerrow')].map((r) => r.dataset.id);
  assert.equal(field.placeholder, '点这里选预设，也可以直接打字搜');
  assert.equal(field.value, '夜景');
  field.dispatchEvent(new w.Event('focus'));
  assert.deepEqual(rows(), ['', 'a', 'b', 'c', 'd'], 'the chosen title lists everything');
  assert.equal(box.querySelector('img'), null, 'a preset title never becomes markup');
  assert.ok([...box.querySelectorAll('.k4tw-pickertitle')].some((n) => n.textContent === evil));
  const type = (t) => { field.value = t; field.dispatchEvent(new w.Event('input')); };
  type('COMFY');
  assert.deepEqual(rows(), ['', 'b', 'c'], 'by source tag, any case; the chosen one stays');
  type('工作流');
  assert.deepEqual(rows(), ['', 'b', 'd']);
  type('人像');
  field.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Escape' }));
  assert.equal(field.value, '夜景', 'Escape puts the chosen title back');
  assert.equal(box.querySelector('[data-twpickerlist]').hidden, true);
  assert.deepEqual(chosen, []);
  field.dispatchEvent(new w.Event('focus'));
  type('人像');
  field.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Enter' }));
  assert.deepEqual(chosen, [''], 'Enter takes the first listed row, the fixed one');
  assert.equal(field.value, '当前主界面配置');
  field.dispatchEvent(new w.Event('focus'));
  type('胶');
  box.querySelector('[data-id="c"]').click();
  assert.deepEqual(chosen, ['', 'c']);
  assert.equal(pick.value(), 'c');

  const empty = w.document.createElement('div');
  empty.innerHTML = PP.html('搜');
  w.document.body.appendChild(empty);
  const none = PP.mount(empty, {});
  const f2 = empty.querySelector('input');
  f2.dispatchEvent(new w.Event('focus'));
  assert.equal(empty.textContent, '还没有预设：先去「生成预设」里建一条');
  none.setPresets([{ id: 'x', title: '一' }]);
  f2.value = '二';
  f2.dispatchEvent(new w.Event('input'));
  assert.equal(empty.textContent, '没有匹配的预设');
  assert.equal(PP.mount(w.document.createElement('div'), {}), null, 'a box without field and list');
});

// ── the strip's host on a fake clock ───────────────────────────────────────────────
function fakeClock(w) {
  let now = 0, seq = 0;
  const timers = new Map();
  w.setTimeout = (fn, ms) => { const id = ++seq; timers.set(id, { at: now + Math.max(0, Number(ms) || 0), fn }); return id; };
  w.clearTimeout = (id) => { timers.delete(id); };
  w.requestAnimationFrame = (fn) => w.setTimeout(() => fn(now), 16);
  w.cancelAnimationFrame = (id) => timers.delete(id);
  return {
    now: () => now,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at || (t.at === next[1].at && id < next[0]))) next = [id, t];
        if (!next) break;
        timers.delete(next[0]);
        now = next[1].at;
        next[1].fn();
      }
      now = end;
    },
  };
}
function inlineShell() {
  const m = /<script data-k4-inline="navigation-shell">([\s\S]*?)<\/script>/.exec(readUi('ui.html'));
  return m[1];
}
const SKELETON_NAV = `
(function () {
  const bar = document.createElement('nav');
  bar.className = 'k4-detail-nav';
  bar.innerHTML = '<button data-k4-nav-back disabled></button><span data-k4-nav-crumb></span><button data-k4-nav-expand hidden></button><button data-k4-nav-close></button>';
  document.getElementById('detail').prepend(bar);
})();
function closeAll() { detailEl.classList.remove('show'); zonesEl.classList.remove('show'); }
`;
function hostPage({ reduced = false } = {}) {
  let clock;
  const p = kitPage({
    extra: ['kit/motion-tokens.js', 'color/tool-workbench.js'],
    before: (w) => { clock = fakeClock(w); stubs(w); },
    tail: SKELETON_NAV + inlineShell(),
  });
  const w = p.window;
  if (reduced) w.K4Motion.setReduced(true);
  const zones = w.document.getElementById('zones');
  setRect(zones, 400, 100, 300, 400);
  zones.classList.add('show');
  // Every phase the body shows, in order: the host writes them synchronously from the clock.
  const phases = [];
  const setAttr = w.Element.prototype.setAttribute, removeAttr = w.Element.prototype.removeAttribute;
  w.Element.prototype.setAttribute = function (n, v) { if (this === w.document.body && n === 'data-k4tw-phase') phases.push(String(v)); return setAttr.call(this, n, v); };
  w.Element.prototype.removeAttribute = function (n) { if (this === w.document.body && n === 'data-k4tw-phase') phases.push(''); return removeAttr.call(this, n); };
  const detail = w.document.getElementById('detail');
  const rect = () => ['--workspace-left', '--workspace-top', '--workspace-width', '--workspace-height'].map((n) => parseFloat(detail.style.getPropertyValue(n)));
  return { ...p, w, TW: w.K4ToolWorkbench, clock, phases, detail, rect, flush: () => new Promise((r) => setImmediate(r)) };
}

test('opening runs gathering, morphing, expanding, open, growing with the move duration from the tool list to the target', async () => {
  for (const [reduced, ms] of [[false, 353], [true, 340]]) {
    const h = hostPage({ reduced });
    assert.ok(h.TW.canOpen(), 'the page installed its host');
    h.TW.definePanel('image-scopes', () => ({ body: '<p>x</p>' }));
    assert.ok(h.TW.open('image-scopes', null));
    assert.deepEqual(h.rect(), [400, 100, 300, 400], 'the strip starts on the tool list');
    assert.deepEqual(h.phases, ['gathering']);
    h.clock.advance(0);
    assert.deepEqual(h.phases, ['gathering', 'morphing'], 'nothing was gathered: the morph follows at once');
    h.clock.advance(90);
    assert.equal(h.detail.style.getPropertyValue('--k4tw-move'), ms + 'ms');
    // Work area 60..752 of a 1024×768 window: 800 high is clamped to 692 and the top moves up.
    assert.deepEqual(h.rect(), [400, 60, 300, 692]);
    h.clock.advance(ms + 19);
    assert.equal(h.phases.at(-1), 'expanding');
    h.clock.advance(1);
    assert.deepEqual(h.phases, ['gathering', 'morphing', 'expanding', 'open']);
    assert.equal(h.TW.isOpen(), true);
    assert.equal(h.w.document.querySelector('#dcBody > .k4tw').dataset.twKey, 'image-scopes');
    closeAllPages();
  }
});

test('a close during the gathering leaves no active tool; a switch keeps the rectangle and disposes the first panel before mounting the second', async () => {
  const h = hostPage();
  const log = [];
  h.TW.definePanel('dlss', () => ({ body: '<p>a</p>', onMount: () => { log.push('mount dlss'); return () => log.push('dispose dlss'); } }));
  h.TW.definePanel('seam-review', () => ({ body: '<p>b</p>', onMount: () => { log.push('mount seam'); return () => log.push('dispose seam'); } }));
  h.TW.open('dlss', null);
  assert.equal(h.phases.at(-1), 'gathering');
  h.TW.close();
  assert.equal(h.TW.isOpen(), false);
  assert.equal(h.TW.current(), null);
  h.clock.advance(2000);
  assert.equal(h.phases.at(-1), '');
  assert.equal(h.w.document.body.classList.contains('k4tw-covering'), false);
  assert.equal(h.w.document.getElementById('dcBody').childElementCount, 0);
  assert.deepEqual(log, ['mount dlss', 'dispose dlss']);

  h.TW.open('dlss', null);
  h.clock.advance(2000);
  const before = h.rect();
  h.TW.open('seam-review', null);
  h.clock.advance(100);
  assert.deepEqual(h.rect(), before);
  assert.deepEqual(log.slice(2), ['mount dlss', 'dispose dlss', 'mount seam']);
  assert.equal(h.phases.at(-1), 'open');
  assert.equal(h.TW.current().key, 'seam-review');
});
