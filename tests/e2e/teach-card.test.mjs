// The course card end to end: the real main page in Chromium on k4-page-host with its link
// bridge and the program's own plug-in (in the UXP harness), the online service double's course routes behind the real
// relay, and the intake storage double the page uploads to and downloads from. One page runs
// the whole file, signing in as a plain user, a student and a teacher in turn; its clock is
// the test's, so polls, back-off waits and the archive schedule pass without waiting.
// The bridge port is fixed: run in a network of its own (scripts/with-test-env, as scripts/run-e2e does).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { pageApiScript } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fileFixture, pageSkip as skip } from './lib/fixture.mjs';
import { startOnlineService, startIntakeStorage } from './lib/online-doubles.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const CHUNK = 8388608;
const GIB = 1073741824;
const DEVICE = 'dev-teach';
const PASSWORD = 'pw-123456';
// What Photoshop saves of 婚纱.psd each time in turn: a send, a send the storage refuses, a copy
// above 1 GiB.
const EXPORTS = [{ size: 2 * CHUNK + 100 }, { size: 5000 }, { size: GIB + 1, sparse: true }];
const DOCS = [{ id: 101, name: '婚纱.psd', width: 400, height: 300, export: EXPORTS }, { id: 102, name: 'b.psd', width: 200, height: 200 }];
let host, browser, online, intake, plugin, page, clock;

const k4 = fileFixture({ skip }, async () => {
  [online, intake] = await Promise.all([k4.double(startOnlineService), k4.double(startIntakeStorage)]);
  [host, browser] = await Promise.all([
    k4.startHost({ link: true, env: (home) => ({ K4_FAKE_DESKTOP_LOG: path.join(home, 'desktop.log'), XDG_DOCUMENTS_DIR: path.join(home, 'Documents') }) }),
    k4.launchBrowser(),
  ]);
  for (const [email, id] of [['cy@k4.test', 'acc-cy'], ['ana@k4.test', 'acc-ana'], ['bo@k4.test', 'acc-bo']]) {
    await online.control('accounts', { email, password: PASSWORD, id, displayName: email.split('@')[0] });
  }
  await online.control('teach', { intakeUrl: intake.base, roles: { 'acc-ana': 'student', 'acc-bo': 'teacher' } });
  const context = await browser.newContext({ viewport: { width: 1360, height: 1100 } });
  await context.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html', device: DEVICE }) });
  const settings = { connectionsVersion: 1, backendUrl: online.base, backendOnlineMigrated: true, colorDefaultOffV1: true, lineModeV1: true, shortcutsClearedV1: true };
  await context.addInitScript({
    content: `(() => {
      if (!sessionStorage.getItem('k4-seeded')) { sessionStorage.setItem('k4-seeded', '1');
        localStorage.setItem('lumivander.device-id.v1', ${JSON.stringify(DEVICE)});
        localStorage.setItem(${JSON.stringify('lumivander.a-anonymous~d-' + DEVICE + '~p-default.k4.settings.v1')}, ${JSON.stringify(JSON.stringify(settings))}); }
      // Every text the page adds, toasts too, and the tones the page plays.
      window.__seen = [];
      new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes) if (n.textContent) window.__seen.push(n.textContent); })
        .observe(document, { subtree: true, childList: true });
      window.__tones = [];
      const osc = AudioContext.prototype.createOscillator;
      AudioContext.prototype.createOscillator = function () {
        const o = osc.call(this);
        const start = o.start.bind(o);
        o.start = (t) => { window.__tones.push(o.frequency.value); return start(t); };
        return o;
      };
    })();`,
  });
  page = await context.newPage();
  page.k4Console = [];
  page.on('console', (m) => page.k4Console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.k4Console.push(`pageerror: ${e.message}`));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main&ui-test=1`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && window.K4Teach && window.K4Backend, null, { timeout: patience() });
  plugin = k4.uxpPlugin({ docs: DOCS });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => linkRuntime.connected === true, null, { timeout: patience() });
  await page.evaluate(() => {
    window.__reports = [];
    const report = ERR.report.bind(ERR);
    ERR.report = (code, ctx) => { window.__reports.push({ code, message: ctx && ctx.message }); return report(code, ctx); };
    // Every course request the card makes, and when its answer was taken.
    window.__teach = [];
    const be = window.K4Backend;
    const teach = (p, o) => {
      const rec = { path: p, settled: false };
      window.__teach.push(rec);
      const r = be.teach(p, o);
      r.then(() => { rec.settled = true; }, () => { rec.settled = true; });
      return r;
    };
    K4Teach.configure({ backend: Object.create(be, { teach: { value: teach } }) });
  });
  clock = await k4.installClock(page);
  await clock.pauseAt(Date.now() + 1000);
});

// Runs the page clock in small steps until the condition holds in the page.
async function drive(what, fn, arg, { step = 100 } = {}) {
  const start = Date.now();
  const end = start + patience();
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > end) {
      const s = await page.evaluate(() => { const t = K4Teach.state(); return JSON.stringify({ role: t.role, view: t.view, status: t.status, error: t.error, page: (document.getElementById('teachZone').textContent || '').slice(0, 600) }); });
      throw new Error(`等了 ${Date.now() - start} ms：${what}\n${s}\n${page.k4Console.slice(-8).join('\n')}`);
    }
    await clock.runFor(step);
    await new Promise((r) => setTimeout(r, 15));
  }
}
const state = (expr) => page.evaluate((e) => { const S = K4Teach.state(); return JSON.parse(JSON.stringify((0, eval)('(S) => ' + e)(S))); }, expr);
const seen = (t) => page.evaluate((x) => window.__seen.some((s) => s.includes(x)), t);
const settledAll = () => page.evaluate(() => window.__teach.every((r) => r.settled));
const cardHidden = () => page.evaluate(() => cards[CARD_TEACH].hidden);
const act = (name, within = '#teachZone') => page.locator(`${within} [data-tc-act="${name}"]`);
const zoneText = () => page.evaluate(() => document.getElementById('teachZone').textContent);
const onlineRequests = async (prefix) => (await online.control('requests')).filter((r) => r.path.startsWith('/v1/teach/' + prefix));

async function signIn(email) {
  const id = await page.evaluate(async () => (await K4Backend.captchaChallenge()).id);
  const answer = (await online.control('captchas'))[id];
  assert.ok(await page.evaluate(([e, p, i, a]) => K4Backend.login(e, p, i, a, false).then((s) => s.signedIn), [email, PASSWORD, id, answer]));
}
// Signed in with the role known and the first poll answered.
async function signInAs(email, role) {
  await signIn(email);
  await drive(email + ' as ' + role, (r) => K4Teach.roleKey() === r && (r === 'none' || K4Teach.state().cursor !== ''), role);
}
async function openCard(section) {
  await page.evaluate((s) => navigateCard('teach', 0, { section: s }), section);
  await drive('the course card is open on ' + section, (s) => K4Teach.state().view === s && !!document.querySelector('#teachZone [data-teach-page]'), section);
}

test('who sees the card: no role and a 404 hide it, a network failure keeps it and says so', { skip, timeout: testLimit() }, async () => {
  assert.equal(await cardHidden(), true, 'hidden before anyone signs in');
  await signInAs('cy@k4.test', 'none');
  assert.equal(await cardHidden(), true);
  assert.match(await page.evaluate(() => document.querySelector('[data-teach-face]').textContent), /授课卡是给在读学员和老师用的。/);

  await online.control('teach', { questions: [{ id: 'q-old', account: 'acc-ana', title: '旧问题', status: 'replied', unread: true, categoryName: '修图手法', courseName: '人像精修' }] });
  await signInAs('ana@k4.test', 'student');
  assert.equal(await cardHidden(), false);
  // The first poll saw one unread reply and said nothing about it.
  assert.deepEqual(await state('[S.unread, S.lastUnread]'), [1, 1]);
  assert.equal(await seen('老师回复了你的问题'), false);

  await online.control('teach', { missing: true });
  await page.evaluate(() => K4Teach.refresh());
  await drive('a 404 hides the card', () => cards[CARD_TEACH].hidden && K4Teach.roleKey() === 'none');
  await online.control('teach', { missing: false });
  await page.evaluate(() => K4Teach.refresh());
  await drive('the card is back', () => !cards[CARD_TEACH].hidden && K4Teach.roleKey() === 'student');

  await online.control('teach', { down: true });
  await page.evaluate(() => K4Teach.refresh());
  await drive('the failure is shown', () => /^授课卡没连上：./.test(K4Teach.state().error));
  assert.equal(await cardHidden(), false, 'a network failure keeps the card');
  assert.match(await page.evaluate(() => document.querySelector('[data-teach-face]').textContent), /授课卡没连上：/);
  await online.control('teach', { down: false });
  await page.evaluate(() => K4Teach.refresh());
  await drive('connected again', () => K4Teach.state().error === '' && !K4Teach.state().loadingMe);

  // A later rise of the unread count is told once.
  await online.control('teach', { questions: [{ id: 'q-new', account: 'acc-ana', title: '新问题', status: 'replied', unread: true }] });
  await page.evaluate(() => K4Teach.poke());
  await drive('the reply notice', () => window.__seen.some((s) => s.includes('老师回复了你的问题，去「我的提问」看看')));
  assert.deepEqual(await state('[S.unread, S.lastUnread]'), [2, 2]);
});

test('student pages: the tabs, the wizard, typing through polls, the quota, statistics and service text as text', { skip, timeout: testLimit() }, async () => {
  await online.control('teach', { questions: [{ id: 'q-x', account: 'acc-ana', title: '<img src=x onerror=alert(1)>', status: 'submitted', categoryName: '修图手法' }] });
  await openCard('mine');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#teachZone .scn')].map((n) => n.dataset.tab)), ['home', 'ask', 'mine', 'class', 'stats', 'guide']);
  await drive('the list with the new title', () => [...document.querySelectorAll('#teachZone .tc-qtitle')].some((n) => n.textContent === '<img src=x onerror=alert(1)>'));
  assert.equal(await page.locator('#teachZone .tc-qrow img').count(), 0, 'the title is text, not markup');

  await page.click('#teachZone .scn[data-tab="ask"]');
  await drive('the ask page', () => K4Teach.state().view === 'ask' && !!document.querySelector('#teachZone [data-tc-act="category"]'));
  assert.match(await zoneText(), /今天还能提 5 个问题（官网和软件合起来算）。/);
  await act('next').click();
  assert.equal(await state('S.status'), '这一步还没完成：选课程、选分类');
  await act('course').first().click();
  await act('category').first().click();
  await act('next').click();
  await drive('step 2', () => K4Teach.state().wiz.step === 2);
  const title = page.locator('#teachZone .tc-field[data-key="title"] input');
  const detail = page.locator('#teachZone .tc-field[data-key="detail"] textarea');
  // White space does not count: nine visible characters are one short of ten.
  await title.fill('液化变形');
  await detail.fill('第三步 中性灰 时发灰');
  await act('next').click();
  assert.equal(await state('S.status'), '这一步还没完成：具体哪一步、哪节课');
  assert.match(await page.locator('#teachZone .tc-field[data-key="detail"] .tc-check').textContent(), /还差 1 个字（至少 10 个）/);
  // Polls come every 4 s while the page is open; the text being typed stays, caret and all.
  await detail.focus();
  await page.keyboard.type('了');
  const polls = (await onlineRequests('updates')).length;
  // The next poll is timed from the answer to the last one, which comes in real time: the clock
  // runs on in steps until two more have reached the service.
  await until('two more polls', async () => {
    if ((await onlineRequests('updates')).length >= polls + 2) return true;
    await clock.runFor(1000);
    return false;
  });
  await page.keyboard.type('。');
  assert.equal(await detail.inputValue(), '第三步 中性灰 时发灰了。');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.closest('[data-key]').dataset.key), 'detail');
  await act('lesson').first().click();
  await act('next').click();
  await drive('step 3', () => K4Teach.state().wiz.step === 3);
  await act('next').click();
  await drive('step 4', () => K4Teach.state().wiz.step === 4);
  assert.match(await zoneText(), /还差：勾选「说清楚了」/);
  // No quota left: the submit is off and says why.
  await online.control('teach', { todayUsed: { 'acc-ana': 5 } });
  await page.evaluate(() => K4Teach.refresh());
  await drive('the quota is used up', () => K4Teach.state().me && K4Teach.state().me.todayUsed === 5 && document.querySelector('#teachZone [data-tc-act="submit"]').disabled);
  assert.match(await zoneText(), /今天的 5 个提问用完了，明天 0 点后再提；可以在原来的提问下面追问/);
  await online.control('teach', { todayUsed: { 'acc-ana': 0 } });
  await page.evaluate(() => K4Teach.refresh());
  await drive('quota back', () => !document.querySelector('#teachZone [data-tc-act="submit"]').disabled);
  await act('confirm').check();
  await act('submit').click();
  await drive('the question is asked and opened', () => K4Teach.state().view === 'mine' && K4Teach.state().openQ && /^q/.test(K4Teach.state().openQ.id) && K4Teach.state().openQ.title === '液化变形');
  const asked = (await online.control('requests')).filter((r) => r.path === '/v1/teach/questions/ask').at(-1).body;
  assert.deepEqual(asked, { courseId: 'c1', category: 'technique', fields: { title: '液化变形', detail: '第三步 中性灰 时发灰了。', lesson: 'none' }, confirm: true, auto: {}, images: [] });

  await page.click('#teachZone .scn[data-tab="stats"]');
  await drive('the statistics', () => !!document.querySelector('#teachZone .tc-tiles'));
  const tiles = await page.evaluate(() => [...document.querySelectorAll('#teachZone .tc-tile')].map((t) => [t.querySelector('b').textContent, t.title]));
  assert.deepEqual(tiles, [['90%', '30 天里该回的 20 条，回了 18 条'], ['42 分钟', '中位数 30 分钟（只算答疑时间）'], ['—', '数据还少（满 10 条后显示）']]);
  assert.match(await zoneText(), /「—」= 数据还少（满 10 条后显示），免得一两条就显示 100%。/);
  // A day without replies leaves a gap in the line.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#teachZone .tc-chart[data-kind="line"] path.tc-line').length), 2);
});

test('class send of the open document: the copy, 8 MiB chunks by ticket, the send folder always removed', { skip, timeout: testLimit() }, async () => {
  await online.control('teach', { session: { id: 's-1', courseId: 'c1', courseName: '人像精修', perPerson: 3 }, sessions: [{ id: 's-1', courseName: '人像精修' }] });
  await page.evaluate(() => K4Teach.poke());
  await drive('the class opens', () => !!(K4Teach.state().cls && K4Teach.state().cls.open));
  await openCard('class');
  assert.match(await zoneText(), /正在收：人像精修 · 你已发 0 \/ 3 个/);
  const exports = () => plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.doc.export');
  const sendFolders = () => { const d = path.join(host.home, 'data', 'com.lumivander.qinglan.k4', 'teach-send'); return existsSync(d) ? readdirSync(d) : []; };

  await act('class-doc').click();
  await drive('sent', () => K4Teach.state().uploads[0] && K4Teach.state().uploads[0].state === 'done');
  assert.ok(await seen('「婚纱.psd」发给老师了'));
  await plugin.sync();
  const [info, exp] = plugin.events.filter((e) => e.ev === 'result' && /^ps\.doc\.(info|export)$/.test(e.action)).slice(-2);
  assert.equal(info.action, 'ps.doc.info');
  assert.match(exp.params.path, /\/teach-send\/s(\d+)\/ps-\1\.psd$/);
  // The copy was there for the upload and goes with its end.
  await until('the send folder is gone', () => !existsSync(path.dirname(exp.params.path)));
  const { uploads } = await online.control('teach');
  const uid = Object.values(uploads).at(-1);
  const stored = await intake.control('uploads/' + uid);
  assert.equal(stored.got, 2 * CHUNK + 100);
  const puts = (await intake.control('log')).filter((r) => r.method === 'PUT' && r.path.startsWith('/upload/' + uid + '?'));
  assert.deepEqual(puts.map((r) => [r.path.split('=')[1], r.length, r.authorization]),
    [['0', CHUNK, 'Bearer ' + stored.ticket], [String(CHUNK), CHUNK, 'Bearer ' + stored.ticket], [String(2 * CHUNK), 100, 'Bearer ' + stored.ticket]]);

  // The storage refuses the next one: the row says so and the copy is removed all the same.
  await online.control('teach', { nextUpload: { fail: 413 } });
  await act('class-doc').click();
  await drive('refused', () => K4Teach.state().uploads[0].state === 'error');
  assert.equal(await state('S.uploads[0].error'), '存储拒收（413）');
  await until('the refused copy is gone', () => !existsSync(path.dirname(exports().at(-1).params.path)));

  // A copy above 1 GiB is refused before any upload.
  const before = (await online.control('requests')).filter((r) => r.path === '/v1/teach/class/submit').length;
  await act('class-doc').click();
  await drive('too big', () => /^这个文件存成 PSD 有 1\.00 GB，超过 1GB 了。/.test(K4Teach.state().status));
  assert.ok(!existsSync(path.dirname(exports().at(-1).params.path)));
  assert.equal((await online.control('requests')).filter((r) => r.path === '/v1/teach/class/submit').length, before);

  // No document open: said before any temporary file is made.
  plugin.send('close 101');
  plugin.send('close 102');
  await until('the documents are closed', () => plugin.events.filter((e) => e.ev === 'model').length >= 2);
  const folders = sendFolders();
  const exported = exports().length;
  await act('class-doc').click();
  await drive('no document', () => K4Teach.state().status === 'Photoshop 里没有打开的文件');
  assert.deepEqual(sendFolders(), folders);
  assert.equal(exports().length, exported);
});

test('uploads from the page: a renewed ticket through class/retry, transient back-off, cancel', { skip, timeout: testLimit() }, async () => {
  const pick = async (name, size) => {
    await page.locator('#teachZone input[type=file]').setInputFiles({ name, mimeType: 'image/jpeg', buffer: Buffer.alloc(size, 7) });
  };
  await online.control('teach', { nextUpload: { expireOnce: true } });
  await pick('renew.jpg', 3000);
  await drive('renewed and sent', () => K4Teach.state().uploads[0].name === 'renew.jpg' && K4Teach.state().uploads[0].state === 'done');
  assert.equal((await onlineRequests('class/retry')).length, 1);

  // Two transient failures: the send waits 800 and then 3,200 ms of page time before it goes on.
  await online.control('teach', { nextUpload: { transient: 2 } });
  await pick('slow.jpg', 3000);
  const started = await page.evaluate(() => Date.now());
  await drive('sent after the waits', () => K4Teach.state().uploads[0].name === 'slow.jpg' && K4Teach.state().uploads[0].state === 'done', undefined, { step: 200 });
  assert.ok((await page.evaluate(() => Date.now())) - started >= 4000, 'the back-off waits ran in page time');

  // Cancelled while it waits to retry: it ends as cancelled.
  await online.control('teach', { nextUpload: { transient: 5 } });
  const puts = async () => (await intake.control('log')).filter((r) => r.method === 'PUT').length;
  const before = await puts();
  await pick('cancel.jpg', 3000);
  await until('the storage failed the first chunk', async () => (await puts()) > before);
  await drive('waiting to retry', () => K4Teach.state().uploads[0].name === 'cancel.jpg' && !!document.querySelector('#teachZone [data-tc-act="upload-cancel"]'));
  await act('upload-cancel').click();
  await drive('cancelled', () => K4Teach.state().uploads[0].state === 'cancelled');
  await drive('the row says so', () => document.querySelector('#teachZone .tc-upload-cancelled').textContent.includes('已取消'));
});

test('teacher: new questions alert with the chime, a reply after an account switch is dropped, the card rebuilds on answer', { skip, timeout: testLimit() }, async () => {
  await online.control('teach', { session: null });
  await signInAs('bo@k4.test', 'teacher');
  await drive('the card is rebuilt for the teacher', () => K4Teach.state().view === 'answer' && [...document.querySelectorAll('#teachZone .scn')].map((n) => n.dataset.tab).join() === 'answer,collect,stats,status,guide');
  assert.deepEqual(await page.evaluate(() => window.__reports.filter((r) => r.code === 'TEACH_NEW_QUESTION')), [], 'the first poll alerts nobody');
  await online.control('teach', { questions: [{ id: 'q-t1', account: 'acc-cy', title: '液化后脸歪了', categoryName: '修图手法', status: 'submitted' }] });
  await page.evaluate(() => K4Teach.poke());
  await drive('the alert', () => window.__reports.some((r) => r.code === 'TEACH_NEW_QUESTION'));
  assert.deepEqual(await page.evaluate(() => window.__reports.filter((r) => r.code === 'TEACH_NEW_QUESTION').map((r) => r.message)), ['学生来新问题了：修图手法：液化后脸歪了']);
  assert.deepEqual(await page.evaluate(() => window.__tones), [880, 1320]);
  assert.ok((await online.control('teach')).heartbeats >= 1);

  // The teacher's poll is held; meanwhile the student signs in. Its late answer changes nothing.
  await online.control('teach', { hold: ['updates'], questions: [{ id: 'q-t2', account: 'acc-cy', title: '又一个', categoryName: '软件问题', status: 'submitted' }] });
  const before = await page.evaluate(() => window.__teach.length);
  await page.evaluate(() => K4Teach.poke());
  await drive('the poll is out', (n) => window.__teach.slice(n).some((r) => r.path.startsWith('updates')), before);
  await signIn('ana@k4.test');
  await online.control('teach/release', {});
  await drive('everything answered', () => window.__teach.every((r) => r.settled) && K4Teach.roleKey() === 'student' && K4Teach.state().cursor !== '');
  assert.ok((await online.control('teach')).heldAnswered >= 1);
  assert.deepEqual(await state('[S.role, S.pending, S.lastPending]'), ['student', 0, -1]);
  assert.equal(await page.evaluate(() => window.__reports.filter((r) => r.code === 'TEACH_NEW_QUESTION').length), 1, 'no alert from the old account');
});

test('teacher files: open in Photoshop into lesson folders, cached, short downloads; the archive on disk; the local folder and its location', { skip, timeout: testLimit() }, async () => {
  const made = async (name, size, extra = {}) => ({ name, downloadName: name, size, ext: 'psd', status: 'ok', sessionId: 's-0', courseName: '人像精修',
    createdAt: '2026-10-31T12:00:00.000Z', student: { id: 'acc-ana', name: 'ana', email: 'ana@k4.test', emailMasked: 'a***a@k4.test' },
    download: (await intake.control('files', { name, size, ...extra })).url });
  const files = [
    { id: 'f-a', ...(await made('a.psd', 3000)) },
    { id: 'f-b', archived: true, ...(await made('b.psd', 2000)) },
    { id: 'f-c', ...(await made('c.psd', 3000, { short: 1000 })) },
  ];
  await online.control('teach', { files, sessions: [{ id: 's-0', courseName: '人像精修' }] });
  const docs = path.join(host.home, 'Documents', '晴岚画匣授课');
  const fetches = async (name) => (await intake.control('requests')).filter((r) => r === 'GET /files/' + name).length;
  // The archive listings of this case's sign-in. The case before signed the same teacher in, and
  // its steps may well reach the 5 s of page time at which that sign-in's own run lists.
  const archiveListings = async () => (await online.control('requests')).filter((r) => r.path === '/v1/teach/class/teacher/files' && r.query.filter === 'archived').length;
  const earlier = await archiveListings();
  const listings = async () => (await archiveListings()) - earlier;

  await signInAs('bo@k4.test', 'teacher');
  // The archive sync runs 5 s after the role and fetches the archived file that is missing.
  await clock.runFor(5000);
  await drive('the archive is on disk', () => K4Teach.state().archive.at > 0 && !K4Teach.state().archive.running);
  assert.equal(statSync(path.join(docs, '存档_2026-10-31_人像精修', 'b.psd')).size, 2000);
  assert.equal(await listings(), 1);
  // Again every 10 minutes, and nothing is fetched twice.
  await clock.fastForward(600000);
  await until('the second run', async () => (await listings()) === 2);
  await drive('second run over', () => !K4Teach.state().archive.running);
  assert.equal(await fetches('b.psd'), 1);

  await openCard('collect');
  await act('file-filter').nth(3).click();
  await drive('the files of the session listed', () => ['f-a', 'f-b', 'f-c'].every((id) => document.querySelector(`#teachZone .tc-file[data-id="${id}"]`)));
  const open = (id) => page.locator(`#teachZone .tc-file[data-id="${id}"] [data-tc-act="file-open"]`).click();
  await open('f-a');
  await drive('opened', () => K4Teach.state().downloads['f-a'] && K4Teach.state().downloads['f-a'].state === 'done');
  await plugin.sync();
  const opened = plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.doc.open').at(-1);
  assert.equal(opened.params.path, path.join(docs, '2026-10-31_人像精修', 'a.psd'));
  assert.equal(statSync(opened.params.path).size, 3000);
  await open('f-a');
  await drive('opened again', () => window.__seen.some((s) => s.includes('已在 Photoshop 打开（本地已经有了，没重下）')));
  assert.equal(await fetches('a.psd'), 1, 'no request to the storage the second time');
  await open('f-b');
  await drive('archived file opened', () => K4Teach.state().downloads['f-b'] && K4Teach.state().downloads['f-b'].state === 'done');
  assert.equal(plugin.events.filter((e) => e.ev === 'result' && e.action === 'ps.doc.open').at(-1).params.path, path.join(docs, '存档_2026-10-31_人像精修', 'b.psd'));
  await open('f-c');
  await drive('short download', () => K4Teach.state().downloads['f-c'] && K4Teach.state().downloads['f-c'].state === 'error');
  assert.equal(await state("S.downloads['f-c'].error"), '下载不完整（2 KB / 3 KB），再点一次');
  assert.ok(existsSync(path.join(docs, '2026-10-31_人像精修', 'c.psd.part')));
  assert.ok(!existsSync(path.join(docs, '2026-10-31_人像精修', 'c.psd')));

  // "现在全部下载" runs at once and fetches a newly archived file.
  await online.control('teach', { files: [{ id: 'f-d', archived: true, ...(await made('d.psd', 1000)) }] });
  await page.click('#teachZone .scn[data-tab="status"]');
  await drive('the status page', () => !!document.querySelector('#teachZone [data-tc-act="archive-now"]'));
  await act('archive-now').click();
  await until('the third run', async () => (await listings()) === 3);
  await drive('third run over', () => !K4Teach.state().archive.running && K4Teach.state().archive.done === 1);
  assert.equal(statSync(path.join(docs, '存档_2026-10-31_人像精修', 'd.psd')).size, 1000);
  assert.match(await zoneText(), /存档已经全部下载到本地了/);

  // The local folder with a blank location is the default root itself.
  await act('open-folder').click();
  await until('the folder is shown', () => existsSync(path.join(host.home, 'desktop.log')));
  assert.deepEqual(readFileSync(path.join(host.home, 'desktop.log'), 'utf8').trim().split('\n').map((l) => JSON.parse(l)), [{ folder: docs }]);
  // The location takes only a full path; a refused one keeps the stored value.
  const field = page.locator('#teachZone [data-tc-field="downloadRoot"]');
  await field.fill('/tmp/k4-teach-root');
  await field.press('Enter');
  await field.blur();
  await drive('stored', () => localStorage.getItem('k4.teach.downloadRoot') === '/tmp/k4-teach-root');
  await field.fill('授课');
  await field.blur();
  await drive('refused', () => K4Teach.state().status === '要填完整路径，比如 D:\\授课（没改，还是原来的位置）');
  assert.equal(await field.inputValue(), '/tmp/k4-teach-root');
  assert.equal(await page.evaluate(() => localStorage.getItem('k4.teach.downloadRoot')), '/tmp/k4-teach-root');
  await field.fill('');
  await field.blur();
  await drive('back to the default', () => localStorage.getItem('k4.teach.downloadRoot') === null);
  assert.deepEqual(page.k4Console.filter((l) => l.startsWith('pageerror')), []);
});
