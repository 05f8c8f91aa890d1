// The course card's state and pages in jsdom: the field checks, the time, rate and minute
// texts, the chart scale and marks, and the card on a scripted course service (repaints by
// signature, the thread's reply box kept through polls, e-mail reveal, service text as text,
// the class form's ranges, the face by role). Timers are the test's: nothing fires by itself.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { closeAllPages, makePage, TEACH_SCRIPTS } from './lib/page.mjs';

afterEach(() => closeAllPages());
const plain = (v) => JSON.parse(JSON.stringify(v));

// A page with the card on a scripted service; `answer(path, options)` gives each reply.
function card({ role = 'student', answer = () => ({}), signedIn = true } = {}) {
  const timers = [];
  const p = makePage({
    html: '<!doctype html><html><body><div data-teach-face></div><div id="body"></div></body></html>',
    scripts: TEACH_SCRIPTS,
    before: (w) => {
      w.setTimeout = (fn, ms) => { timers.push({ fn, ms }); return timers.length; };
      w.clearTimeout = (id) => { if (timers[id - 1]) timers[id - 1].fn = null; };
    },
  });
  const K = p.window.K4Teach;
  const asked = [];
  const listeners = [];
  const session = { signedIn, account: signedIn ? { id: 'acc-' + role } : null };
  const me = { isTeacher: role === 'teacher', isStudent: role === 'student', courses: [{ id: 'c1', name: '人像', lessons: [{ id: 'l1', label: '第 1 课' }] }],
    template: { common: [], categories: [] }, dailyLimit: 5, todayUsed: 0 };
  const backend = {
    state: () => ({ ...session }),
    onChange: (fn) => listeners.push(fn),
    teach: async (path, o) => {
      asked.push(path);
      if (path === 'me') return me;
      const r = await answer(path, o);
      if (r instanceof Error) throw r;
      return r === undefined ? {} : r;
    },
    teachImage: async () => 'data:image/png;base64,AA==',
  };
  const seen = { visibility: [], toasts: [], notify: [], reports: [] };
  K.configure({
    backend, isOpen: () => true,
    onVisibility: (v, r) => seen.visibility.push([v, r]),
    toast: (t, k) => seen.toasts.push([t, k]), notify: (a, b) => seen.notify.push([a, b]), report: (e) => seen.reports.push(String(e && e.message)),
  });
  const settle = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };
  // Runs every timer due so far (not those the run sets), as the page clock would.
  const fire = async (ms) => { for (const t of timers.splice(0)) if (t.fn && (ms === undefined || t.ms <= ms)) t.fn(); else if (t.fn) timers.push(t); await settle(); };
  const body = p.document.getElementById('body');
  return { ...p, K, asked, seen, me, body, settle, fire, timers, session, listeners };
}

test('field checks: visible characters, ranges, choices, picks and lessons', () => {
  const { K } = card();
  const cases = [
    [{ type: 'text' }, '', '还差 1 个字（至少 1 个）'],
    [{ type: 'text', min: 5 }, '  a b c d  ', '还差 1 个字（至少 5 个）'],
    [{ type: 'textarea', min: 5 }, 'ab\ncd\te', ''],
    [{ type: 'text', min: 1, max: 4 }, 'abcde', '超出了（最多 4 个字）'],
    [{ type: 'text', min: 2, max: 4 }, '液 化', ''],
    [{ type: 'choice', options: ['a', 'b'] }, 'c', '要选一项'],
    [{ type: 'choice', options: [{ value: 'x', label: 'X' }] }, 'x', ''],
    [{ type: 'choice', options: ['a'] }, '', '要选一项'],
    [{ type: 'multi', options: ['a', 'b'] }, [], '至少选一项'],
    [{ type: 'multi', min: 2, options: ['a', 'b'] }, ['a'], '至少选一项'],
    [{ type: 'multi', min: 2, options: ['a', 'b'] }, ['a', 'b'], ''],
    [{ type: 'lesson' }, '', '要选一项'],
    [{ type: 'lesson' }, 'none', ''],
  ];
  for (const [f, v, want] of cases) assert.equal(K.fieldProblem(f, v), want, JSON.stringify([f, v]));
});

test('time, waiting, minute and rate texts', () => {
  const { K } = card();
  const at = new Date(2026, 9, 31, 15, 4).getTime();
  assert.equal(K.timeText(new Date(2026, 9, 31, 9, 5).toISOString(), at), '今天 09:05');
  assert.equal(K.timeText(new Date(2026, 8, 3, 23, 59).getTime(), at), '9月3日 23:59');
  assert.equal(K.timeText('', at), '');
  for (const [minutes, text] of [[0.5, '刚刚'], [1, '1 分钟'], [59.9, '59 分钟'], [60, '1 小时'], [1439, '23 小时'], [1440, '1 天'], [4000, '2 天']]) {
    assert.equal(K.waitText(at - minutes * 60000, at), text, String(minutes));
  }
  for (const [m, text] of [[null, '—'], [0.2, '1 分钟'], [42.4, '42 分钟'], [59.6, '60 分钟'], [60, '1.0 小时'], [90, '1.5 小时'], [599, '10.0 小时'], [600, '10 小时'], [1000, '17 小时']]) {
    assert.equal(K.minutesText(m), text, String(m));
  }
  for (const [r, text] of [[null, '—'], [undefined, '—'], [0, '0%'], [0.904, '90%'], [1, '100%']]) assert.equal(K.rateText(r), text, String(r));
});

test('charts: the nice scale, bars with rounded tops, a line broken at empty days', () => {
  const { K } = card();
  for (const [v, max] of [[0, 1], [-3, 1], [1, 1], [1.2, 2], [3, 5], [5, 5], [7, 10], [10, 10], [11, 20], [0.03, 0.05], [1000, 1000], [1001, 2000], [420, 500]]) {
    assert.equal(K.niceMax(v), max, String(v));
  }
  const days = [{ date: '2026-10-29', replies: 3, avgMinutes: 50 }, { date: '2026-10-30', replies: 0, avgMinutes: null }, { date: '2026-10-31', replies: 5, avgMinutes: 130 }];
  const bars = K.chartModel(days, 'replies', 'bar');
  // 270 units across three days: bands of 90, bars 88 wide one unit in; the plot is 62 high.
  assert.equal(bars.max, 5);
  assert.deepEqual(plain(bars.grid.map((g) => [g.y, g.label])), [[68, '0'], [37, '3'], [6, '5']]);
  assert.deepEqual(plain(bars.bars), [{ x: 27, y: 68 - 3 / 5 * 62, w: 88, h: 3 / 5 * 62, r: 4 }, { x: 207, y: 6, w: 88, h: 62, r: 4 }]);
  assert.deepEqual(plain(bars.labels), [{ x: 26, text: '10-29', anchor: 'start' }, { x: 296, text: '10-31', anchor: 'end' }]);
  const line = K.chartModel(days, 'avgMinutes', 'line');
  assert.equal(line.max, 200);
  assert.deepEqual(plain(line.grid.map((g) => g.label)), ['0m', '2h', '3h']);
  assert.deepEqual(plain(line.segments.map((s) => s.map((p) => p.x))), [[71], [251]]);
  assert.equal(line.dots.length, 2);
  // A thin bar keeps its corners inside itself.
  const thin = K.chartModel(Array.from({ length: 300 }, (_, i) => ({ date: 'd', replies: i === 0 ? 1 : 0 })), 'replies', 'bar');
  assert.deepEqual(plain(thin.bars[0]), { x: 27, y: 6, w: 1, h: 62, r: 0.5 });
  assert.match(K.barPath({ x: 0, y: 0, w: 10, h: 2, r: 2 }), /^M0 2V2Q0 0 2 0H8Q10 0 10 2V2Z$/);
});

test('identity and polls: first poll quiet, a rise told once, a 404 hides, a late reply after a switch dropped', async () => {
  let unread = 2;
  let hold = null;
  const c = card({ answer: (path) => (path.startsWith('updates') ? (hold || { cursor: 'c' + unread, unread, changed: [] }) : {}) });
  c.K.renderFace(c.document.querySelector('[data-teach-face]'));
  await c.settle();
  assert.deepEqual(c.seen.visibility.at(-1), [true, 'student']);
  await c.fire(0);
  assert.deepEqual(c.seen.toasts, [], 'the first poll raises nothing');
  assert.equal(c.K.state().lastUnread, 2);
  assert.deepEqual(c.timers.filter((t) => t.fn).map((t) => t.ms), [60000], 'closed page: a minute');
  unread = 3;
  await c.fire();
  assert.deepEqual(c.seen.toasts, [['老师回复了你的问题，去「我的提问」看看', 'ok']]);
  assert.ok(c.asked.includes('updates?since=c2'));
  await c.fire();
  assert.equal(c.seen.toasts.length, 1, 'the same count is not told again');

  // A poll still out when another account signs in: its answer changes nothing.
  let release;
  hold = new Promise((r) => { release = r; });
  c.K.poke();
  await c.fire(0);
  c.session.account = { id: 'acc-other' };
  for (const fn of c.listeners) fn();
  release({ cursor: 'x', unread: 9, changed: [] });
  await c.settle();
  assert.deepEqual([c.K.state().unread, c.K.state().lastUnread], [0, -1]);
  assert.equal(c.seen.toasts.length, 1);

  const gone = card({ answer: () => ({}) });
  const e404 = Object.assign(new Error('没有这个接口'), { status: 404 });
  gone.K.configure({ backend: { state: () => ({ signedIn: true, account: { id: 'a' } }), onChange() {}, teach: async () => { throw e404; } } });
  await gone.K.refresh();
  assert.deepEqual(gone.seen.visibility.at(-1), [false, 'none']);
  assert.equal(gone.K.state().error, '授课卡没连上：没有这个接口');
});

test('a teacher alert names the first changed question and sounds two tones', async () => {
  let pending = 1;
  const tones = [];
  const c = card({ role: 'teacher', answer: (path) => (path.startsWith('updates') ? { cursor: 'p' + pending, pending, changed: pending > 1 ? [{ id: 'q2', categoryName: '软件问题', title: '装不上' }] : [] } : {}) });
  c.window.AudioContext = class {
    constructor() { this.currentTime = 0; this.destination = {}; this.state = 'running'; }
    createOscillator() { return { frequency: {}, connect() {}, start() { tones.push(this.frequency.value); }, stop() {} }; }
    createGain() { return { gain: { setValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect() {} }; }
  };
  await c.K.refresh();
  await c.fire(0);
  assert.deepEqual(c.seen.notify, []);
  pending = 2;
  c.K.poke();
  await c.fire(0);
  assert.deepEqual(c.seen.notify, [['学生来新问题了', '软件问题：装不上']]);
  assert.deepEqual(tones, [880, 1320]);
  assert.ok(c.asked.filter((p) => p === 'teacher/heartbeat').length >= 1);
});

test('repaints by signature: the list stays as it is, the thread keeps its reply box, service text stays text', async () => {
  const q = { id: 'q1', title: '<img src=x onerror=alert(1)>', status: 'replied', categoryName: '修图手法', messages: [{ id: 'm1', role: 'teacher', author: '柳青禾老师', content: '<b>先看</b>' }], fields: { detail: '<script>x()</script>' } };
  let messages = q.messages;
  const c = card({ answer: (path) => {
    if (path === 'questions') return { questions: [q] };
    if (path.startsWith('questions/one')) return { question: { ...q, messages } };
    if (path.startsWith('updates')) return { cursor: String(messages.length), unread: 0, changed: [{ id: 'q1' }] };
    return {};
  } });
  await c.K.refresh();
  c.K.renderPage(c.body, 'mine');
  await c.fire(0);
  const row = c.body.querySelector('.tc-qrow');
  assert.equal(row.querySelector('.tc-qtitle').textContent, '<img src=x onerror=alert(1)>');
  await c.fire(0);
  assert.equal(c.body.querySelector('.tc-qrow'), row, 'unchanged data: the list was not redrawn');
  row.click();
  await c.settle();
  const ta = c.body.querySelector('[data-tc-reply]');
  ta.value = '还是不行，我试了';
  ta.dispatchEvent(new c.window.Event('input'));
  messages = [...q.messages, { id: 'm2', role: 'teacher', author: '柳青禾老师', content: '再试试' }];
  c.K.poke();
  await c.fire(0);
  assert.equal(c.body.querySelectorAll('.tc-msg').length, 3, 'the new message is shown');
  assert.equal(c.body.querySelector('[data-tc-reply]'), ta, 'the reply box was not redrawn');
  assert.equal(ta.value, '还是不行，我试了');
  assert.equal(c.body.querySelectorAll('img, script').length, 0, 'no markup from the service');
  assert.ok(![...c.body.querySelectorAll('b')].some((b) => b.textContent === '先看'));
  assert.ok(c.body.textContent.includes('<b>先看</b>') && c.body.textContent.includes('<script>x()</script>'));
  // The "解决了" button follows the status even though the box stays.
  assert.ok(c.body.querySelector('[data-tc-act="solved"]'));
});

test('teacher rows: e-mail masked, one row flipped, the switch shows all and forgets the flips', async () => {
  const student = { id: 's1', name: '小林', email: 'lin@k4.test', emailMasked: 'l***n@k4.test' };
  const files = [{ id: 'f1', name: 'a.psd', size: 10, status: 'ok', student }, { id: 'f2', name: 'b.psd', size: 10, status: 'ok', student }];
  const c = card({ role: 'teacher', answer: (path) => {
    if (path.startsWith('class/teacher/files')) return { items: files, sessions: [] };
    if (path === 'class/teacher/state') return { storage: { fresh: false }, intakeUrl: '', courses: [], defaults: { perPerson: 3, maxPerPerson: 10, capGb: 20, maxCapGb: 100 } };
    return {};
  } });
  await c.K.refresh();
  c.K.renderPage(c.body, 'collect');
  await c.settle();
  const mails = () => [...c.body.querySelectorAll('.tc-file')].map((r) => (r.textContent.includes('lin@k4.test') ? 'whole' : 'masked'));
  assert.deepEqual(mails(), ['masked', 'masked']);
  c.body.querySelector('.tc-file[data-id="f1"] [data-tc-act="reveal"]').click();
  assert.deepEqual(mails(), ['whole', 'masked']);
  c.body.querySelector('[data-tc-act="reveal-all"]').click();
  assert.deepEqual(mails(), ['whole', 'whole']);
  c.body.querySelector('.tc-file[data-id="f2"] [data-tc-act="reveal"]').click();
  assert.deepEqual(mails(), ['whole', 'masked']);
  assert.match(c.body.textContent, /仙宫云收图服务最近没报到，剩余空间未知/);
  assert.match(c.body.textContent, /现在连不上仙宫云收图服务（或者正在走阿里云中转），学生发不了图。/);
  // The class form clamps to its ranges; an unreadable entry takes the default.
  const per = c.body.querySelector('[data-tc-field="perPerson"]');
  for (const [typed, kept] of [['40', '10'], ['0', '1'], ['abc', '3'], ['7', '7']]) {
    per.value = typed;
    per.dispatchEvent(new c.window.Event('change'));
    assert.equal(per.value, kept, typed);
  }
  assert.match(c.body.textContent, /每人每场最多几个文件（1~10）/);
});

test('faces by role and state', async () => {
  const out = card({ signedIn: false });
  const node = out.document.querySelector('[data-teach-face]');
  out.K.renderFace(node);
  assert.match(node.textContent, /^登录后才能用授课卡。/);
  const t = card({ role: 'teacher', answer: (path) => (path === 'class/teacher/state' ? { session: { courseName: '人像', files: 4 }, storage: { fresh: true, free: 5 * 1073741824, level: 'stop' } } : path.startsWith('updates') ? { cursor: '1', pending: 3, classOpen: true } : {}) });
  const face = t.document.querySelector('[data-teach-face]');
  t.K.renderFace(face);
  await t.settle();
  await t.fire(0);
  assert.match(face.textContent, /3条待回复/);
  assert.match(face.textContent, /正在收图：人像 · 4 个文件/);
  assert.match(face.textContent, /仙宫云只剩 5\.00 GB，已经停收，赶紧清理/);
  assert.deepEqual([...face.querySelectorAll('[data-tc-act]')].map((b) => b.textContent), ['去回复', '上课收图']);
});

test('teacher answers: the list by mode, course and search; a reply moves to the next pending question; canned replies', async () => {
  const pending = [{ id: 'q2', title: '二', status: 'submitted', lastActivityAt: '2026-10-31T09:00:00Z' }, { id: 'q1', title: '一', status: 'read', lastActivityAt: '2026-10-30T09:00:00Z' }];
  const replies = [];
  const c = card({ role: 'teacher', answer: (path, o) => {
    if (path === 'teacher/questions?status=pending') return { questions: pending, courses: [{ id: 'c1', name: '人像' }, { id: 'c2', name: '调色' }] };
    if (path.startsWith('teacher/questions?')) return { questions: [] };
    if (path.startsWith('teacher/question?id=')) return { question: pending.find((q) => 'teacher/question?id=' + q.id === path) };
    if (path === 'teacher/reply') { replies.push(o.body); pending.splice(pending.findIndex((q) => q.id === o.body.id), 1); return { ok: true }; }
    return {};
  } });
  await c.K.refresh();
  c.K.renderPage(c.body, 'answer');
  await c.settle();
  // The pending list is oldest first.
  assert.deepEqual([...c.body.querySelectorAll('.tc-qrow')].map((r) => r.dataset.id), ['q1', 'q2']);
  c.body.querySelector('[data-tc-act="mode-solved"]').click();
  await c.settle();
  c.body.querySelectorAll('[data-tc-act="filter-course"]')[1].click();
  await c.settle();
  const search = c.body.querySelector('.tc-search');
  search.value = ' 液化 & 脸 ';
  search.dispatchEvent(new c.window.KeyboardEvent('keydown', { key: 'Enter' }));
  await c.settle();
  assert.deepEqual(c.asked.filter((p) => p.startsWith('teacher/questions?status=s')),
    ['teacher/questions?status=solved', 'teacher/questions?status=solved&courseId=c1', 'teacher/questions?status=solved&courseId=c1&q=%E6%B6%B2%E5%8C%96%20%26%20%E8%84%B8']);
  assert.match(c.body.textContent, /没有符合条件的提问。/);

  c.body.querySelector('[data-tc-act="mode-pending"]').click();
  await c.settle();
  c.body.querySelector('.tc-qrow[data-id="q1"]').click();
  await c.settle();
  assert.match(c.body.textContent, /1 \/ 2/);
  const ta = c.body.querySelector('[data-tc-reply]');
  c.body.querySelector('[data-tc-act="send-reply"]').click();
  assert.equal(c.K.state().status, '回复不能是空的');
  ta.value = '先把中性灰图层的不透明度降到百分之三十再看';
  ta.dispatchEvent(new c.window.Event('input'));
  c.body.querySelector('[data-tc-act="canned-save"]').click();
  assert.equal(c.K.state().status, '存好了，在回复框上面一点就插进去');
  assert.deepEqual(JSON.parse(c.window.localStorage.getItem('k4.teach.canned.acc-teacher')), ['先把中性灰图层的不透明度降到百分之三十再看']);
  const chip = c.body.querySelector('[data-tc-act="canned-use"]');
  assert.deepEqual([chip.textContent, chip.title], ['先把中性灰图层的不透明度降到百分之三…', '先把中性灰图层的不透明度降到百分之三十再看']);
  ta.dispatchEvent(new c.window.KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true }));
  await c.settle();
  assert.deepEqual(plain(replies), [{ id: 'q1', content: '先把中性灰图层的不透明度降到百分之三十再看', images: [] }]);
  assert.equal(c.K.state().status, '回复发出去了 · 已跳到下一条待回复');
  assert.equal(c.K.state().tq.id, 'q2');
  assert.equal(c.body.querySelector('[data-tc-reply]').value, '', 'the next question has its own empty box');
  // The list keeps at most 30 texts, newest first, each at most 500 characters.
  for (let i = 0; i < 31; i++) {
    c.body.querySelector('[data-tc-reply]').value = i + 'x'.repeat(600);
    c.body.querySelector('[data-tc-reply]').dispatchEvent(new c.window.Event('input'));
    c.body.querySelector('[data-tc-act="canned-save"]').click();
  }
  const canned = JSON.parse(c.window.localStorage.getItem('k4.teach.canned.acc-teacher'));
  assert.equal(canned.length, 30);
  assert.ok(canned.every((t) => t.length === 500));
  assert.ok(canned[0].startsWith('30x'));
});
