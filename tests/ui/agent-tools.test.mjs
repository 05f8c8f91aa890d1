// The assistant's Photoshop, engine and web tools: page text, search parsing, layer rows, and the
// refusals that must never reach the plug-in or the network.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { K4AgentToolsCore: C } = require('../../ui-pure/agent/agent-tools.js');

const b64url = (s) => Buffer.from(s, 'utf8').toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

async function serve(handler) {
  const server = http.createServer(handler);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = 'http://127.0.0.1:' + server.address().port;
  return { base, close: () => new Promise((r) => server.close(r)) };
}

// The relay's reply shape ({ok, status, body}) over a real socket.
const relay = (seen) => async (o) => {
  seen.push(o);
  const r = await fetch(o.url, { headers: o.headers });
  return { ok: r.ok, status: r.status, body: await r.text() };
};

function toolsWith(host) {
  const calls = [];
  const tools = C.createTools(Object.assign({ ps: async (a, p, t) => { calls.push([a, p, t]); return host.reply ? host.reply(a, p) : {}; } }, host));
  const run = (name, args) => tools.find((t) => t.name === name).run(args || {});
  return { tools, calls, run };
}

test('action lists: 79 names, five blocked, 74 offered', () => {
  assert.equal(C.PS_ACTIONS.length, 79);
  assert.equal(new Set(C.PS_ACTIONS).size, 79);
  assert.deepEqual(C.AGENT_PS_BLOCKED, ['ps.mask.applyStamp', 'ps.mask.applyGroup', 'ps.matting.applyMask', 'ps.layer.applyMask', 'ps.layer.putPixels']);
  assert.equal(C.AGENT_PS_ACTIONS.length, 74);
  assert.ok(C.AGENT_PS_BLOCKED.every((a) => C.PS_ACTIONS.includes(a) && !C.AGENT_PS_ACTIONS.includes(a)));
  const { tools } = toolsWith({});
  assert.equal(tools.length, 21);
  assert.deepEqual(tools.filter((t) => t.parallel).map((t) => t.name), ['task_plan', 'engine_check', 'web_fetch', 'web_search', 'wait_seconds']);
  assert.deepEqual(tools.find((t) => t.name === 'ps_action').parameters.properties.action.enum, C.AGENT_PS_ACTIONS);
});

test('htmlToText', () => {
  const cases = [
    ['<html><head><title> 标题 &amp; 副题 </title><style>p{}</style></head><body>正文</body></html>', '标题 & 副题', '正文'],
    ['<p>一</p><p>二</p><div>三<br>四</div>', '', '一\n二\n三\n四'],
    ['<ul><li>甲</li><li>乙</li></ul>', '', '· 甲\n\n· 乙'],
    ['前<script>var a="<p>x</p>";</script><!-- <p>注释</p> --><noscript>无</noscript><svg><text>图</text></svg>后', '', '前 后'],
    ['<p>&#20013;&#x6587;&nbsp;&lt;b&gt;&quot;q&quot;&#39;&apos;</p>', '', '中文 <b>"q"\'\''],
    // "&amp;" goes last: an escaped entity stays visible; out-of-range code points vanish.
    ['<p>&amp;lt; &#0;&#x110000;x</p>', '', '&lt; x'],
    ['<p>a</p>\n\n\n<p>\t b  c </p><hr><h2>d</h2>', '', 'a\n\nb c\n\nd'],
  ];
  for (const [html, title, body] of cases) assert.deepEqual(C.htmlToText(html), { title, text: body }, html);
});

test('bingTarget decodes the redirect form and keeps anything else', () => {
  const target = 'https://例子.cn/路径?a=1&b=2';
  const cases = [
    ['https://cn.bing.com/ck/a?!&amp;&amp;p=abc&amp;u=a1' + b64url(target) + '&amp;ntb=1', new URL(target).href],
    ['/ck/a?u=a1' + b64url('http://example.org/x'), 'http://example.org/x'],
    ['https://cn.bing.com/ck/a?u=a1' + b64url('javascript:alert(1)'), 'https://cn.bing.com/ck/a?u=a1' + b64url('javascript:alert(1)')],
    ['https://cn.bing.com/ck/a?u=a1%%%', 'https://cn.bing.com/ck/a?u=a1%%%'],
    ['https://example.org/plain?u=b1x', 'https://example.org/plain?u=b1x'],
  ];
  for (const [href, want] of cases) assert.equal(C.bingTarget(href), want, href);
});

const item = (title, href, snippet) => '<li class="b_algo" data-x="1"><div class="b_tpcn">站点</div><h2><a href="' + href + '" h="ID=1"><strong>' + title + '</strong></a></h2><div class="b_caption"><p class="b_lineclamp2">' + snippet + '</p></div></li>';

test('parseBing reads items, honours count and invents nothing', () => {
  const page = '<html><body><ol id="b_results">'
    + item('第一 &amp; 条', 'https://cn.bing.com/ck/a?u=a1' + b64url('https://one.example/页'), '摘要<b>一</b>')
    + '<li class="b_algo"><p>没有标题的条目</p></li>'
    + item('第二', 'https://two.example/', '长'.repeat(400))
    + item('第三', 'http://three.example/', '')
    + '<li class="b_ad b_algoAd">广告</li></ol></body></html>';
  const all = C.parseBing(page, 10);
  assert.deepEqual(all.map((r) => r.title), ['第一 & 条', '第二', '第三']);
  assert.equal(all[0].url, new URL('https://one.example/页').href);
  assert.equal(all[0].snippet, '摘要 一');
  assert.equal(Array.from(all[1].snippet).length, 300);
  assert.deepEqual(C.parseBing(page, 2).map((r) => r.url), [all[0].url, 'https://two.example/']);
  assert.equal(C.parseBing(page).length, 3);
  for (const junk of ['', '<html><body>验证你是人类</body></html>', '<div class="b_algo">无链接</div>']) assert.deepEqual(C.parseBing(junk, 6), []);
});

test('flattenLayers: depth-first rows, groups, 150 at most', () => {
  const tree = { docId: 101, layers: [
    { id: 1, name: '组', kind: 'group', visible: true, opacity: 100, children: [
      { id: 2, name: '子', kind: 'pixel', visible: false, opacity: 50 },
      { id: 3, name: '子组', kind: 'group', children: [{ id: 4, name: '孙', kind: 'text' }] },
    ] },
    { id: 5, name: '背景', kind: 'pixel', visible: true, opacity: 100 },
  ] };
  assert.deepEqual(C.flattenLayers(tree).map((r) => [r.id, r.depth, r.group, r.visible]), [[1, 0, true, true], [2, 1, false, false], [3, 1, true, true], [4, 2, false, true], [5, 0, false, true]]);
  assert.deepEqual(C.flattenLayers(tree.layers), C.flattenLayers(tree));
  const many = Array.from({ length: 200 }, (_, i) => ({ id: i, name: 'L' + i, kind: 'pixel' }));
  assert.equal(C.flattenLayers(many).length, 150);
  assert.deepEqual(C.flattenLayers(null), []);
});

test('refusals reach neither the plug-in nor the network', async () => {
  const seen = [];
  const { calls, run } = toolsWith({ http: async (o) => { seen.push(o); return { ok: true, status: 200, body: '' }; } });
  const cases = [
    ['ps_action', { action: 'ps.layer.putPixels' }, 'PS_ACTION_AGENT_BLOCKED'],
    ['ps_action', { action: 'ps.mask.applyStamp', params: {} }, 'PS_ACTION_AGENT_BLOCKED'],
    ['ps_action', { action: 'ps.nothing' }, 'PS_ACTION_UNKNOWN'],
    ['ps_layer', { op: 'rename', name: '  ' }, 'LAYER_NAME_REQUIRED'],
    ['ps_layer', { op: 'opacity', opacity: '50' }, 'LAYER_OPACITY_REQUIRED'],
    ['ps_layer', { op: 'merge' }, 'LAYER_OP_INVALID'],
    ['task_plan', { steps: [{ text: '  ', status: 'done' }, 'x'] }, 'PLAN_EMPTY'],
    ['ask_user', { question: ' ' }, 'ASK_EMPTY'],
    ['web_fetch', { url: 'ftp://example.org/' }, 'WEB_URL_INVALID'],
    ['web_fetch', { url: 'https://user:pw@example.org/' }, 'WEB_URL_INVALID'],
    ['web_fetch', { url: 'example.org' }, 'WEB_URL_INVALID'],
    ['web_search', { query: '   ' }, 'WEB_QUERY_EMPTY'],
    ['mask_paint', { shapes: [] }, 'MASK_PAINT_UNAVAILABLE'],
  ];
  for (const [name, args, code] of cases) await assert.rejects(run(name, args), (e) => e.code === code, name + ' ' + JSON.stringify(args));
  assert.deepEqual(calls, []);
  assert.deepEqual(seen, []);
  await assert.rejects(run('ps_action', { action: 'ps.nothing' }), { message: '没有这个 PS 动作：ps.nothing' });
});

test('ps_action shortens long texts; layer and plan arguments are cleaned', async () => {
  const big = 'A'.repeat(2 * 1024 * 1024);
  const plans = [];
  const { calls, run } = toolsWith({ setPlan: (s) => plans.push(s), reply: (a) => (a === 'ps.doc.export' ? { data: { imageBase64: big, name: 'x' }, rows: [big] } : {}) });
  const r = await run('ps_action', { action: 'ps.doc.export', params: 'nope' });
  assert.deepEqual(r, { data: { imageBase64: '（2097152 个字的数据，已省略）', name: 'x' }, rows: ['（2097152 个字的数据，已省略）'] });
  assert.deepEqual(calls.pop(), ['ps.doc.export', {}, 120000]);
  assert.deepEqual(await run('ps_action', { action: 'ps.doc.info' }), { ok: true });
  await run('ps_layer', { op: 'create' });
  await run('ps_layer', { op: 'hide', layerId: 7 });
  await run('ps_layer', { op: 'opacity', opacity: 130 });
  await run('ps_selection', { op: 'all' });
  await run('ps_export_all', { dir: 'C:/out', format: 'tiff' });
  assert.deepEqual(calls.slice(-5), [
    ['ps.layer.create', { name: '柳青苗新建图层' }, 60000],
    ['ps.layer.visibility', { layerId: 7, visible: false }, 60000],
    ['ps.layer.opacity', { opacity: 100 }, 60000],
    ['ps.selection.ops', { operation: 'all' }, 60000],
    ['ps.doc.exportAll', { dir: 'C:/out', format: 'png', overwrite: false }, 180000],
  ]);
  const shown = await run('task_plan', { steps: [{ text: ' 先\n看  图 ' + '长'.repeat(100), status: 'doing' }, { text: '再改', status: 'later' }, ...Array.from({ length: 12 }, (_, i) => ({ text: 's' + i, status: 'done' }))] });
  assert.deepEqual(shown, { ok: true, shown: 12 });
  assert.equal(plans[0][0].text, Array.from('先 看 图 ' + '长'.repeat(100)).slice(0, 80).join(''));
  assert.equal(plans[0][1].status, 'todo');
  const ask = await run('ask_user', { question: '选哪个？', options: ['  一  ', '', 'x'.repeat(50), '三', '四', '五', '六', '七'] });
  assert.deepEqual(ask.__endTurn, { question: '选哪个？', options: ['一', 'x'.repeat(40), '三', '四', '五', '六'] });
  assert.equal(ask.waitingForUser, true);
});

test('mask_paint always names the document', async () => {
  const painted = [];
  const maskPaint = () => ({ paint: (o) => { painted.push(o); return { width: 10, height: 8, selection: { left: 1, top: 2, width: 10, height: 8 }, alphaBase64: 'AAAA', maskRle: [1, 2] }; } });
  const { calls, run } = toolsWith({ maskPaint, reply: (a) => (a === 'ps.doc.info' ? { hasDoc: true, id: 103 } : { applied: true }) });
  const stamp = await run('mask_paint', { shapes: [{ type: 'rect', left: 1, top: 2, width: 10, height: 8 }] });
  assert.equal(stamp.mode, 'stamp');
  assert.deepEqual(stamp.mask, { width: 10, height: 8, left: 1, top: 2, shapes: 1, svg: 0 });
  assert.deepEqual(calls.map((c) => c[0]), ['ps.doc.info', 'ps.mask.applyStamp']);
  assert.deepEqual(calls[1][1], { alphaBase64: 'AAAA', selection: { left: 1, top: 2, width: 10, height: 8 }, layerName: '蒙版', docId: 103, strictTarget: true });
  const layer = await run('mask_paint', { docId: 101, layerId: 9, svg: ['M0 0 L5 5 Z'] });
  assert.equal(layer.mode, 'layer');
  assert.deepEqual(calls[2], ['ps.layer.applyMask', { docId: 101, layerId: 9, maskRle: [1, 2], maskWidth: 10, maskHeight: 8, selection: { left: 1, top: 2, width: 10, height: 8 } }, 60000]);
  assert.equal(painted[1].rle, true);
  const none = toolsWith({ maskPaint, reply: () => ({ hasDoc: false }) });
  await assert.rejects(none.run('mask_paint', { shapes: [] }), { code: 'NO_DOCUMENT' });
  assert.deepEqual(none.calls.map((c) => c[0]), ['ps.doc.info']);
});

test('ps_overview with a silent plug-in: hint and engine state, no Photoshop actions', async () => {
  const engine = await serve((req, res) => { res.setHeader('content-type', 'application/json'); res.end(JSON.stringify({ ok: true, version: '2.1', models: { birefnet: { kind: 'matting', state: 'ready' }, sam3: { kind: 'segment', state: 'missing', enabled: false } } })); });
  try {
    const t0 = Date.UTC(2026, 0, 1, 8);
    const { calls, run } = toolsWith({ now: () => t0, fetch, engineBase: () => engine.base, mode: () => 'auto', status: () => ({ provider: 'p' }), linkStatus: async () => ({ bridge: { lastPollAt: new Date(t0 - 20000).toISOString(), version: '1.4' } }) });
    const r = await run('ps_overview');
    assert.deepEqual(calls, []);
    assert.deepEqual(r.photoshop, { connected: false, lastSeenSecondsAgo: 20, bridgeVersion: '1.4' });
    assert.match(r.photoshopHint, /^Photoshop 联动插件没连上/);
    assert.ok(!('documents' in r) && !('layers' in r) && !('current' in r));
    assert.deepEqual(r.engine, { running: true, ok: true, version: '2.1', models: [{ key: 'birefnet', kind: 'matting', state: 'ready', enabled: true }, { key: 'sam3', kind: 'segment', state: 'missing', enabled: false }] });
    assert.equal(r.mode, 'auto');
    assert.deepEqual(r.generation, { provider: 'p' });
  } finally { await engine.close(); }
  const down = await serve(() => {});
  const base = down.base;
  await down.close();
  const { run } = toolsWith({ fetch, engineBase: () => base, linkStatus: async () => ({ bridge: { lastPollAt: new Date().toISOString() } }), reply: (a) => (a === 'ps.layer.list' ? { docId: 1, layers: Array.from({ length: 70 }, (_, i) => ({ id: i })) } : a === 'ps.selection.rect' ? { hasSelection: true, selLeft: 10, selTop: 20, selWidth: 100, selHeight: 40 } : { documents: [] }) });
  const r = await run('ps_overview');
  assert.equal(r.photoshop.connected, true);
  assert.deepEqual(r.selection, { left: 10, top: 20, right: 110, bottom: 60 });
  assert.equal(r.layers.rows.length, 60);
  assert.equal(r.layers.count, 70);
  assert.match(r.layers.more, /前 60 个/);
  assert.equal(r.engine.running, false);
  assert.match(r.engine.detail, /^本机图像引擎没响应/);
});

test('web_fetch and web_search through the relay', async () => {
  const page = '<html><head><title>说明页</title></head><body><p>' + '字'.repeat(1200) + '</p></body></html>';
  const bing = '<ol>' + item('结果', '/ck/a?u=a1' + b64url('https://target.example/a'), '摘要') + '</ol>';
  const site = await serve((req, res) => {
    if (req.url === '/doc') { res.setHeader('content-type', 'text/html'); res.end(page); } else if (req.url === '/plain') res.end('  纯文本  ');
    else if (req.url.startsWith('/search?q=' + encodeURIComponent('柳 青') + '&count=10')) res.end(req.headers['accept-language'] === 'zh-CN,zh;q=0.9,en;q=0.6' ? bing : '');
    else if (req.url.startsWith('/search')) res.end('<html><body>没有结果</body></html>');
    else { res.statusCode = 404; res.end('<p>找不到</p>'); }
  });
  try {
    const seen = [];
    const { run } = toolsWith({ http: relay(seen), publicOnlyRelay: () => true, searchHost: () => site.base + '/' });
    const r = await run('web_fetch', { url: site.base + '/doc', maxChars: 100 });
    assert.deepEqual([r.ok, r.title, r.text.length, r.truncated, r.totalChars], [true, '说明页', 500, true, 1200]);
    assert.equal(seen[0].publicOnly, true);
    assert.match(seen[0].requestId, /^agent-web-\d+-[0-9a-z]{6}$/);
    assert.equal(seen[0].headers['User-Agent'], C.USER_AGENT);
    assert.deepEqual(await run('web_fetch', { url: site.base + '/plain' }), { ok: true, url: site.base + '/plain', status: 200, title: '', text: '纯文本' });
    const miss = await run('web_fetch', { url: site.base + '/gone' });
    assert.deepEqual(miss, { ok: false, code: 'WEB_FETCH_FAILED', status: 404, message: '网页打不开（状态 404）', excerpt: '找不到' });
    const found = await run('web_search', { query: ' 柳 青 ' });
    assert.deepEqual(found, { ok: true, query: '柳 青', results: [{ title: '结果', url: 'https://target.example/a', snippet: '摘要' }] });
    assert.match(seen.at(-1).requestId, /^agent-search-\d+-[0-9a-z]{6}$/);
    const empty = await run('web_search', { query: '别的' });
    assert.equal(empty.code, 'WEB_SEARCH_EMPTY');
  } finally { await site.close(); }
  // A relay that cannot refuse local addresses is never handed the model's address.
  const unchecked = [];
  const plainRelay = toolsWith({ http: relay(unchecked) });
  assert.equal((await plainRelay.run('web_fetch', { url: site.base + '/doc' })).code, 'WEB_URL_BLOCKED');
  assert.deepEqual(unchecked, []);
  const refused = toolsWith({ publicOnlyRelay: () => true, http: async () => { throw new Error('对外 HTTP: WEB_URL_BLOCKED: 这个网址指向本机或内网地址，助手不能读'); } });
  assert.deepEqual(await refused.run('web_fetch', { url: 'http://169.254.169.254/' }), { ok: false, code: 'WEB_URL_BLOCKED', message: '这个网址指向本机或内网地址，助手不能读' });
  const none = C.createTools({ publicOnlyRelay: () => true }).find((t) => t.name === 'web_fetch');
  await assert.rejects(none.run({ url: 'https://example.org/' }), { message: '当前版本没有联网通道' });
});

test('wait_seconds wakes early on a finished job or an interjection, not on a reset', async () => {
  const { K4AgentJobsCore } = require('../../ui-pure/agent/agent-jobs.js');
  const registry = K4AgentJobsCore.create({ setTimeout: () => 0, clearTimeout: () => {} });
  let t = 0;
  const sleeps = [];
  const { run } = toolsWith({ jobs: () => registry, now: () => t, sleep: (ms) => new Promise((r) => sleeps.push([ms, r])) });
  const settle = () => new Promise((r) => setImmediate(r));
  registry.register('g1', { kind: 'generation' });
  const p = run('wait_seconds', { seconds: 500 });
  await settle();
  assert.equal(sleeps[0][0], 120000);
  t = 1400;
  registry.settle('g1', 'done', '好了');
  assert.deepEqual(await p, { ok: true, waited: 1, wokeEarly: 'job', hint: '有单结束了，看下一条消息里的【任务通知】' });
  registry.drain();
  const q = run('wait_seconds', { seconds: 30 });
  await settle();
  registry.wake('inject');
  assert.equal((await q).wokeEarly, 'inject');
  // No job runs: it still waits the whole time, and a reset does not cut it short.
  let done = false;
  const w = run('wait_seconds', { seconds: 0 }).then((v) => { done = true; return v; });
  await settle();
  registry.reset();
  await settle();
  assert.equal(done, false);
  sleeps.at(-1)[1]();
  assert.deepEqual(await w, { ok: true, waited: 1 });
});
