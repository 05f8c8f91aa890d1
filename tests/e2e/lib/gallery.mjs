// The gallery: every screen of the main page and its child windows as a user sees it, one PNG
// each, an index page that shows them side by side with their names, and the layout checks
// (lib/gallery-checks.mjs) over the same screens. One page host and one main page serve all
// screens of a configuration; they are visited one after the other.
//
//   const run = await galleryRun({ outDir, configs: [{ name, double, scale }] });
//   // run.screens: [{config, name, file, findings}]
import { mkdirSync, writeFileSync, rmSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { mainPageContext, openPage } from './page-host.mjs';
import { until } from './link-bridge.mjs';
import { Fixture, quickMotion } from './fixture.mjs';
import { readControlDefaults, runLayoutChecks } from './gallery-checks.mjs';
import { patience } from './patience.mjs';

// Latin words the interface may show: product and service names, model names, units, and the
// product's own English labels.
export const LATIN_ALLOWED = new Set(`
  K4 K3 PS Photoshop UXP AJI MOMO GRS Midjourney MJ ComfyUI RunningHub Eagle DLSS Qwen API Key URL
  GPT gpt Gemini Banana banana AJbanana3 Nano Flux FLUX SDXL SD Kontext Seedream Ollama OpenAI Claude DeepSeek
  GPU CPU NVIDIA CUDA ONNX DirectML DML torch Torch Python SAM SAM2 BiRefNet RMBG MODNet LaMa ISNet
  PNG JPG JPEG PSD WebP TIFF MP4 MP3 WAV HDR RAW EXIF ICC RGB CMYK sRGB LUT
  px K M G GB MB KB TB ms s fps dpi DPI x Auto auto AI HTTP HTTPS Wi-Fi IP DNS VPN ID OK
  Agent agent Cosplay ACGN Lumivander Lumivander-k4 Windows Linux macOS Chrome WebView2
  L1 L2 L3 L4 Tab Esc Enter Ctrl Shift Alt Space Del F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12
  UI Image mm LOG LIN Ins Ps LQH QINGHE STUDIO
`.split(/\s+/).filter(Boolean));

// What a screen still has under way, kept by the page itself from its first line: every
// one-shot timer due within a second (a panel's close that takes its classes off once its
// transition ended, a route's highlight, a card's recoil, a toast's step), every request to the
// back end not yet answered, and work handed to a worker or to the image decoder (the scopes
// count a sample in a worker) not yet back. Longer timers and intervals are the page's polls and
// idle time-outs, which never end; they are not what a screen waits for.
const STILL = '界面一直没静下来';
export const QUIET_SCRIPT = `(() => {
  if (window.__k4Quiet) return;
  const SHORT_MS = 1000;
  const STILL = ${JSON.stringify(STILL)};
  const timers = new Map();
  let fetches = 0;
  const ownSet = window.setTimeout, ownClear = window.clearTimeout, ownFetch = window.fetch;
  window.setTimeout = function (fn, ms, ...rest) {
    const short = !(Number(ms) >= SHORT_MS);
    let id;
    const run = typeof fn !== 'function' || !short ? fn : function (...a) { timers.delete(id); return fn.apply(this, a); };
    id = ownSet.call(this, run, ms, ...rest);
    if (short && typeof fn === 'function') timers.set(id, { ms: Number(ms) || 0, from: String(new Error().stack || '').split('\\n').slice(2, 4).join(' / ').trim() });
    return id;
  };
  window.clearTimeout = function (id) { timers.delete(id); return ownClear.call(this, id); };
  if (ownFetch) window.fetch = function (...a) { fetches++; return ownFetch.apply(this, a).finally(() => { fetches--; }); };
  // A reply is answered once its body is read, not when its headers came: the page API reads
  // every reply whole and acts on it (the link registers a Photoshop request) only then, so
  // between the two the page looked calm while the scopes were in the middle of a reading.
  const body = window.Response && Response.prototype;
  if (body) {
    for (const name of ['text', 'json', 'arrayBuffer', 'blob', 'formData']) {
      const own = body[name];
      if (typeof own === 'function') body[name] = function (...a) { fetches++; return own.apply(this, a).finally(() => { fetches--; }); };
    }
  }
  const ownBitmap = window.createImageBitmap;
  if (ownBitmap) window.createImageBitmap = function (...a) { fetches++; return ownBitmap.apply(this, a).finally(() => { fetches--; }); };
  // A worker answers each message it is given; one that is ended owes nothing more. Its scripts
  // are its own: their loads are not waited for from outside (see settle).
  const owed = new Map();
  const workerScripts = new Set();
  const OwnWorker = window.Worker;
  if (OwnWorker) {
    window.Worker = class extends OwnWorker {
      constructor(...a) {
        super(...a);
        try { workerScripts.add(new URL(String(a[0]), location.href).href); } catch (_) { /* the constructor threw already */ }
        owed.set(this, 0);
        const paid = () => { const n = owed.get(this); if (n) owed.set(this, n - 1); };
        this.addEventListener('message', paid);
        this.addEventListener('error', () => owed.set(this, 0));
      }
      postMessage(...a) { if (owed.has(this)) owed.set(this, owed.get(this) + 1); return super.postMessage(...a); }
      terminate() { owed.delete(this); return super.terminate(); }
    };
  }
  const working = () => [...owed.values()].some((n) => n > 0);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  // Between two looks at what is under way, a frame's time on the page's own timer: a look on
  // each animation frame had the compositor make a frame 60 times a second all through a wait
  // (a tool's open and close run their motion's timers out, most of a second each), which is
  // what waitForFunction's polling was moved off too (lib/page-host.mjs).
  const FRAME_MS = 16;
  const look = () => new Promise((r) => ownSet.call(window, r, FRAME_MS));
  // A finite animation still running (the card stack's moves take 340 ms); an endless one
  // (a spinner, a breathing dot) never ends and is part of the screen.
  const animating = () => document.getAnimations().some((a) => a.playState === 'running' && Number.isFinite(a.effect && a.effect.getComputedTiming().endTime));
  // A request to Photoshop under way (a tool reading the document, the scopes sampling it).
  const linking = () => typeof linkRuntime !== 'undefined' && Object.keys(linkRuntime.pending || {}).length > 0;
  const busy = () => timers.size > 0 || fetches > 0 || working() || linking() || animating();
  const pending = () => ({ fetches, working: working(), linking: linking(), link: typeof linkRuntime !== 'undefined' ? Object.values(linkRuntime.pending || {}).map((r) => r && r.action) : [], animations: document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName || a.transitionProperty || a.id || 'animation'), timers: [...timers.values()] });
  window.__k4Quiet = {
    // Resolves once nothing of the above is under way at two looks a frame's time apart, and two
    // frames more have been drawn, with the addresses of the workers' scripts; fails after ms milliseconds
    // (when given) naming what was still under way.
    async settled(ms) {
      const end = Number(ms) > 0 ? Date.now() + Number(ms) : Infinity;
      for (let calm = 0; calm < 2;) {
        await look();
        if (Date.now() > end) throw new Error(STILL + '（' + Math.round(ms / 1000) + ' 秒）：' + JSON.stringify(pending()));
        calm = busy() ? 0 : calm + 1;
      }
      await frame(); await frame();
      return [...workerScripts];
    },
    workerScripts: () => [...workerScripts],
    pending,
  };
})();`;

// What the page loads (a module it imports when a workspace opens, a script, an image), seen
// from outside: a load is no timer, request or worker of the page's own until it has arrived.
// The event stream stays open for good and is no load.
export function watchLoads(page) {
  const loads = new Set();
  page.on('request', (r) => { if (r.resourceType() !== 'eventsource') loads.add(r); });
  for (const end of ['requestfinished', 'requestfailed']) page.on(end, (r) => loads.delete(r));
  page.k4Loads = loads;
  return page;
}

// How long one screen may take to come to rest: longer than the longest the page itself waits
// for an answer (a link request Photoshop never answers is given up after 180 s), so a screen
// waiting that out still settles, and far inside the file's limit, so that a screen that never
// settles fails under its own name with what it still had under way, instead of using up the
// file's time and every later screen with it.
export const SETTLE_BOUND_MS = 200000;
const settleBound = () => Math.min(patience(), SETTLE_BOUND_MS);
const unsettled = (e) => typeof (e && e.message) === 'string' && e.message.includes(STILL);
// A step that brings a screen on (a close the page may delay, a route) with the same bound.
const STUCK = '界面一直没打开';
const stuck = (e) => typeof (e && e.message) === 'string' && e.message.startsWith(STUCK);
function bounded(work, ms, what) {
  let late;
  const timeout = new Promise((_, reject) => { late = setTimeout(() => reject(new Error(`${what}（${Math.round(ms / 1000)} 秒）`)), ms); });
  return Promise.race([work, timeout]).finally(() => clearTimeout(late));
}

// Until the page has nothing under way (QUIET_SCRIPT) and nothing left to load; what a load
// brings may start more, so the two are asked again until both hold at once.
// A worker's scripts are not waited for here: the page counts the worker itself, from the
// first message it is given until it answers or is ended; and Chromium never reports the end
// of a worker's script that was still loading when the worker was ended (the scopes end theirs
// when their workspace closes), so such a load stayed "under way" for ever.
export const settle = async (page, bound = settleBound()) => {
  const loads = page.k4Loads || new Set();
  const end = Date.now() + bound;
  let late;
  const still = new Promise((_, reject) => { late = setTimeout(() => reject(new Error('late')), bound); });
  let workers = [];
  const waiting = () => [...loads].filter((r) => !workers.includes(r.url()) && !workers.includes(r.headers().referer));
  try {
    for (;;) {
      workers = await Promise.race([page.evaluate((ms) => window.__k4Quiet.settled(ms), Math.max(1, end - Date.now())), still]);
      if (!waiting().length) break;
      while (waiting().length) {
        await Promise.race([new Promise((r) => setTimeout(r, 20)), still]);
        workers = await Promise.race([page.evaluate(() => window.__k4Quiet.workerScripts()), still]);
      }
    }
  } catch (e) {
    const left = await page.evaluate(() => window.__k4Quiet.pending()).catch(() => null);
    throw new Error(`${STILL}（${Math.round(bound / 1000)} 秒）：` + JSON.stringify({ ...left, loads: waiting().map((r) => r.url()) }) + (unsettled(e) || (e && e.message) === 'late' ? '' : '\n' + (e && e.message)));
  } finally {
    clearTimeout(late);
  }
};

// In-page steps, by name: each brings one screen on.
const STEPS = {
  face: async (id) => {
    if (typeof closeAll === 'function') closeAll();
    if (window.K4ToolWorkbench && K4ToolWorkbench.isOpen()) K4ToolWorkbench.close();
    const i = dzIndexOfCard(id);
    if (i < 0) throw new Error('没有这张卡：' + id);
    // Shown as the layout settings' 「显示」 does (the debug card is hidden by default).
    if (typeof layoutHidden !== 'undefined') layoutHidden.delete(i);
    cur = i;
    setStack();
  },
  route: async (id, zone, options) => {
    if (window.K4ToolWorkbench && K4ToolWorkbench.isOpen()) K4ToolWorkbench.close();
    const r = await K4CardRoutes.open(id, zone, options || {});
    if (r && r.cancelled) throw new Error('导航被取消：' + id + ' ' + zone);
  },
  sections: () => [...document.querySelectorAll('#settingsZone [data-sec-anchor]')].map((n) => [n.dataset.secAnchor, (n.querySelector('h2,h3,.sc-title,.k4-sc-title') || n).textContent.trim().slice(0, 16)]),
  zones: (id) => { const e = K4CardRegistry.byId()[id]; return e ? e.zones.map((z) => [z.i, z.name]) : [[0, '']]; },
  tool: async (key, ms) => {
    // As a user waits for a tool to finish what it reads from Photoshop before taking the next
    // (a region tool still planning refuses the switch, by design): no link request in flight.
    const quiet = Date.now() + 20000;
    while (Object.keys(linkRuntime.pending || {}).length && Date.now() < quiet) await new Promise((r) => setTimeout(r, 50));
    // The one before is closed all the way, its panel gone, before the next opens.
    const end = Date.now() + ms;
    if (K4ToolWorkbench.isOpen()) { K4ToolWorkbench.close(); await __k4Quiet.settled(Math.max(1, end - Date.now())); }
    K4ToolWorkbench.open(key);
    await __k4Quiet.settled(Math.max(1, end - Date.now()));
    const now = K4ToolWorkbench.current();
    if (!now || (now.key || now) !== key) throw new Error('工具没打开：' + key + '（现在 ' + JSON.stringify(now) + '）');
  },
  toolsClose: () => { if (K4ToolWorkbench.isOpen()) K4ToolWorkbench.close(); },
  assistantWorkbench: () => K4AssistantPanel.openWorkspace(),
  assistantWorkbenchClose: () => K4AssistantPanel.close(),
  manual: () => K4Manual.open(),
  manualClose: () => K4Manual.close(),
  openRoute: async (routeId) => { await K4RouteRegistry.open(routeId); },
  // A generation task card in one state, alone on the task stack (the one of the screen
  // before is taken off): as the run leaves it, with the card's own renderer.
  task: async (state) => {
    if (typeof closeAll === 'function') closeAll();
    for (const t of taskList.filter((x) => String(x.taskId).startsWith('gallery-'))) removeTask(t.id);
    if (state === 'none') return;
    const t = makeGenerationTask({ taskId: 'gallery-' + state, batch: 2, presetTitle: '换背景', provider: 'AJI', model: 'AJbanana3', size: '2K', aspectRatio: 'Auto', captureSnapshot: { docId: 101, docName: '样片.psd' } });
    addTask(t);
    const patch = {
      // As the run writes it once the service took the request (result-intake's 'started'): the
      // card's head row says the size, service and model, the top line only how far it got.
      running: { status: 'running', pct: 0, sub: '请求已提交 · 0/2 张' },
      done: { status: 'done', pct: 100, sub: '完成 · 2 张', shots: [{ done: true }, { done: true }] },
      failed: { status: 'failed', error: '服务返回 502：上游网关出错', stage: 'submit' },
      cancelled: { status: 'cancelled', sub: '已取消' },
    }[state];
    updateGenerationTask(t.taskId, patch);
  },
  closeWorkspaces: async () => { await K4Workspaces.requestCloseAll(); },
};
const step = (page, name, ...args) => page.evaluate(([fn, a]) => eval('(' + fn + ')')(...a), [STEPS[name].toString(), args]);

// The screens of the main page, in the order they are visited.
async function mainScreens(page, subset) {
  const list = [];
  // Every card the user can show: the layout's own hiding (the debug card's by default) is read
  // from the back end after boot, so a list of the unhidden cards had the debug card's four
  // screens or not by how soon it was taken. Only a card the role hides (teach) stays out.
  const cards = await page.evaluate(() => dzCardEls().filter((c, i) => !(typeof roleHidden !== 'undefined' && roleHidden.has(i))).map((c) => [c.dataset.card, c.dataset.bglabel || c.dataset.card]));
  for (const [id, label] of cards) list.push({ name: `${label} · 卡面`, part: 'cards', open: () => step(page, 'face', id) });
  for (const [id, label] of cards) {
    const zones = await step(page, 'zones', id);
    for (const [z, zname] of zones) {
      list.push({ name: `${label} · ${zone3(zname, label)}`, part: 'cards', open: () => step(page, 'route', id, z, {}) });
    }
  }
  if (subset === 'cards') return list;
  // The settings sections, read from the settings card once it is open.
  list.push({
    name: '设置 · 各节', expand: async () => {
      await step(page, 'route', 'settings', 0, {});
      const secs = await step(page, 'sections');
      return secs.map(([sec, title]) => ({ name: `设置 · ${title || sec}`, open: () => step(page, 'route', 'settings', 0, { section: sec }) }));
    },
  });
  const tools = await page.evaluate(() => K4ToolWorkbench.ROWS.map((r) => [r[0], r[1]]));
  await step(page, 'face', 'presets');
  for (const [key, title] of tools) list.push({ name: `工具 · ${title}`, open: () => step(page, 'tool', key, settleBound()) });
  list.push({ name: '工具 · 关上', open: () => step(page, 'toolsClose'), skip: true });
  for (const [route, title] of [['tools/network', '网络体检'], ['tools/bookmarks', '书签'], ['tools/scopes', '图像示波器']]) {
    list.push({ name: `工作面 · ${title}`, open: () => step(page, 'openRoute', route) });
    list.push({ name: `工作面 · ${title} 关上`, open: () => step(page, 'closeWorkspaces'), skip: true });
  }
  list.push({ name: '弹窗 · 修图助手全文', open: () => step(page, 'assistantWorkbench') });
  list.push({ name: '弹窗 · 修图助手全文 关上', open: () => step(page, 'assistantWorkbenchClose'), skip: true });
  list.push({ name: '弹窗 · 使用说明', open: () => step(page, 'manual') });
  list.push({ name: '弹窗 · 使用说明 关上', open: () => step(page, 'manualClose'), skip: true });
  for (const [state, title] of [['running', '进行中'], ['done', '完成'], ['failed', '失败'], ['cancelled', '已取消']]) {
    // A failed run says so on the error stack as well.
    list.push({ name: `任务卡 · ${title}`, open: () => step(page, 'task', state), cards: state === 'failed' ? ['生成任务失败了'] : [] });
  }
  list.push({ name: '任务卡 · 收走', open: () => step(page, 'task', 'none'), skip: true });
  return list;
}
const zone3 = (zname, label) => (zname && zname !== label ? zname : '二级');

// The child windows, each its own page with its window label.
const CHILD_PAGES = [
  ['/viewer-window.html', 'viewer', '看大图窗口'],
  ['/silhouette-editor.html', 'silhouette-editor', '剪影编辑窗口'],
  ['/frame/l4-window.html', 'l4', '阻断报错窗口'],
  ['/setup/setup-window.html', 'setup', '设置向导窗口'],
  ['/setup/tutorial.html', 'tutorial', '教程窗口'],
  ['/capture/snip-window.html', 'snip', '截图窗口'],
  ['/poster-board/index.html', 'poster-board', '海报拼版窗口'],
];

// A screen made broken on purpose, one fault of each kind the checks are for, so that a check
// that stopped seeing anything fails the run instead of passing it. Each element names the
// check that must catch it.
export const PROBE_SCREEN = '自检 · 故意做坏的界面';
export const PROBE_EXPECTED = [
  ['点得到却在穿透形状外', 'probe-shape'],
  ['浏览器默认样式的按钮', 'probe-button'],
  ['浏览器默认样式的下拉框', 'probe-select'],
  ['浏览器默认样式的输入框', 'probe-input'],
  ['浏览器默认的展开三角', 'probe-summary'],
  ['窄栏把中文折成竖排', 'probe-narrow'],
  ['透明底上的文字', 'probe-clear'],
  ['非中文文字', 'probe-latin'],
  ['文字超出自己的框', 'probe-pill'],
  ['在悬浮框下面', 'probe-under-dock'],
  ['在窗口外', 'probe-outside'],
  ['文字压着文字', 'probe-overlap'],
  ['控件压着文字', 'probe-cover'],
  ['中文短词被折断', 'probe-orphan'],
  ['省略得只剩一两个字', 'probe-ellipsis'],
  // No sheet names a probe-* class: the probe itself is a page that no sheet draws.
  ['没有样式表画的一组类', 'probe-shape'],
  ['藏起来的还显示着', 'probe-hidden'],
];
const PROBE = () => {
  if (typeof closeAll === 'function') closeAll();
  const host = document.createElement('div');
  host.id = 'gallery-probe';
  host.style.cssText = 'position:absolute;left:900px;top:80px;width:380px;z-index:9500;background:rgb(30 34 44);padding:8px;display:flex;flex-direction:column;gap:6px;';
  host.innerHTML = '<button class="probe-shape">确定</button>'
    // Hidden, and given a display that beats even the main page's important rule for [hidden]
    // (another page has no such rule, and there any display a sheet gives the class does this).
    + '<button class="probe-hidden" hidden style="display:inline-flex !important">重新发送</button>'
    + '<button class="probe-button" style="all:revert">重新读取</button>'
    + '<select class="probe-select" multiple size="1" style="all:revert"><option>二选一</option></select>'
    + '<input class="probe-input" style="all:revert" value="文字">'
    + '<details><summary class="probe-summary" style="all:revert">展开看看</summary></details>'
    + '<div class="probe-narrow" style="width:20px">画面预览</div>'
    + '<div style="display:flex;width:200px;font-size:13px"><span class="probe-ellipsis" style="min-width:0;white-space:nowrap;overflow:hidden;text-overflow:ellipsis">图像示波器</span><span style="flex:none;width:170px;overflow:hidden">实时 · 样片.psd</span></div>'
    + '<div class="probe-orphan" style="width:40px;font-size:12px;line-height:14px">细节还原</div>'
    + '<div class="probe-pill" style="height:14px;width:60px;overflow:visible;line-height:14px">账号 未登录 积分 未登录</div>'
    + '<div style="background:rgb(30 34 44)"><span class="probe-latin">Loading preview</span></div>'
    + '<div style="position:relative;height:20px;line-height:20px"><div>失败 · 提交（详情看报错卡）</div><button class="probe-cover" aria-label="清掉" style="position:absolute;left:0;top:0;width:22px;height:20px"></button></div>'
    + '<div style="display:grid;grid-template-rows:16px 16px"><div class="probe-overlap" style="max-height:16px;line-height:16px;width:60px">要下 6.7G + N 卡</div><div>已内置</div></div>';
  document.body.appendChild(host);
  const clear = document.createElement('div');
  clear.className = 'probe-clear';
  clear.style.cssText = 'position:absolute;left:900px;top:600px;z-index:9500;';
  clear.textContent = '底色透明的说明文字';
  document.body.appendChild(clear);
  const dock = document.getElementById('k4AgentDock').getBoundingClientRect();
  const under = document.createElement('button');
  under.className = 'probe-under-dock';
  under.textContent = '被挡住';
  under.style.cssText = `position:absolute;left:${dock.left + 40}px;top:${dock.top + 4}px;z-index:1;`;
  document.body.appendChild(under);
  const out = document.createElement('button');
  out.className = 'probe-outside';
  out.textContent = '够不着';
  out.style.cssText = `position:absolute;left:1300px;top:${innerHeight - 10}px;z-index:9500;`;
  document.body.appendChild(out);
};

const fileName = (i, config, name) => `${config}-${String(i).padStart(3, '0')}-${name.replace(/[^\p{L}\p{N}]+/gu, '-').replace(/^-|-$/g, '')}.png`;

export async function galleryRun({ outDir, configs, only = null, log = () => {} }) {
  // Only this run's own pictures go: the real program's screenshot (gallery-program) may be
  // written beside them at the same time.
  mkdirSync(outDir, { recursive: true });
  for (const f of readdirSync(outDir)) if (f === 'index.html' || configs.some((c) => f.startsWith(c.name + '-'))) rmSync(path.join(outDir, f), { force: true });
  // The browser for the whole run, a host (and the plug-in double) for each configuration.
  const run = new Fixture();
  const screens = [];
  try {
    const browser = await run.launchBrowser();
    const blank = await browser.newPage();
    const defaults = await blank.evaluate(readControlDefaults);
    await blank.close();
    for (const config of configs) {
      const one = new Fixture();
      try {
        const host = await one.startHost({ link: !!config.double });
        if (config.double) one.plugin({ maxCommands: 100000, deadline: 3600, docs: [{ id: 101, name: '样片.psd', width: 1200, height: 900 }] });
        await visitConfig({ browser, host, config, defaults, outDir, screens, only, log });
      } finally {
        await one.stop();
      }
    }
  } catch (e) {
    // A run that breaks off (a page that no longer loads once a wait has used up the file's
    // time) says what the screens before it found: the first screen that could not settle is
    // where the time went.
    const found = screens.filter((sc) => sc.findings.length).slice(0, 12)
      .map((sc) => `${sc.config} · ${sc.name}: ` + sc.findings.map((f) => `${f.check} ${f.element} ${f.detail}`.trim()).join('；').slice(0, 600));
    if (found.length && e && typeof e === 'object' && typeof e.message === 'string') e.message += '\n此前画过的界面里有问题的（前 12 个）：\n' + found.join('\n');
    throw e;
  } finally {
    await run.stop();
  }
  writeIndex(outDir, screens);
  return { screens };
}

// The screen as it is drawn, straight from the compositor: Playwright's own screenshot puts a
// style into every frame to hide the caret and takes it out again (two style passes of the whole
// page) and encodes the PNG for size; here it is encoded for speed. Each picture is about half
// as large again, at under half the processor time (about 70 ms instead of 150 a screen). The
// pictures are for people: no check reads them.
async function shoot(page, file) {
  // At a screen scale below 1 (the smallest interface size) the compositor's own picture comes
  // at the page's size, not the screen's, and a picture asked for at the screen's scale resets
  // the page's scale to 1 for every screen after it. Playwright's own picture keeps both.
  const scale = await page.evaluate(() => devicePixelRatio);
  if (Math.abs(scale - 1) > 0.01) { await page.screenshot({ path: file, scale: 'device', caret: 'initial', animations: 'allow' }); return; }
  if (!page.k4Cdp) page.k4Cdp = await page.context().newCDPSession(page);
  const { data } = await page.k4Cdp.send('Page.captureScreenshot', { format: 'png', optimizeForSpeed: true });
  writeFileSync(file, Buffer.from(data, 'base64'));
}

async function check(page, defaults, hitShape) {
  return page.evaluate(runLayoutChecksCall, { defaults, allow: [...LATIN_ALLOWED], hitShape, fn: runLayoutChecks.toString() });
}
const runLayoutChecksCall = ({ defaults, allow, hitShape, fn }) => eval('(' + fn + ')')({ defaults, allow: new Set(allow), hitShape });

async function visitConfig({ browser, host, config, defaults, outDir, screens, only, log }) {
  const viewport = { width: 1360, height: 1100 };
  const context = await mainPageContext(browser, host, { viewport });
  if (config.scale && config.scale !== 1) {
    // The program zooms the web view and shrinks the window by the same factor: the page keeps
    // its 1360×1100 layout on fewer screen pixels.
    await context.close();
  }
  const ctx = config.scale && config.scale !== 1
    ? await browser.newContext({ viewport, deviceScaleFactor: config.scale })
    : context;
  if (ctx !== context) {
    const { pageApiScript } = await import('./page-host.mjs');
    await ctx.addInitScript({ content: await pageApiScript(host, { label: 'main', page: '/ui.html' }) });
  }
  await ctx.addInitScript({ content: QUIET_SCRIPT });
  const page = watchLoads(await ctx.newPage());
  // A screen is drawn and checked once its motion has ended: the frames of a slide or a fade
  // on the way there are looked at by no one, so they play ten times as fast.
  page.k4Cdp = await quickMotion(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${host.base}ui.html?token=${host.token}&label=main`);
  await page.waitForFunction(() => document.documentElement.dataset.k4Boot === 'ok' && window.K4CardRoutes && window.K4ToolWorkbench, null, { timeout: patience() });
  if (config.scale && config.scale !== 1) {
    // The page learns the size as it does in the program: chosen in 界面大小, the shell zooms the
    // web view (the context's scale stands for that here) and answers the page with the size.
    await page.waitForFunction(() => window.K4UiScale, null, { timeout: patience() });
    const set = await page.evaluate((p) => K4UiScale.set(p), Math.round(config.scale * 100));
    if (!set || !set.ok) throw new Error(`${config.name} · 界面大小没调成：` + JSON.stringify(set));
  }
  if (config.double) await until('主页面连上 Photoshop 插件替身', () => page.evaluate(() => typeof linkRuntime !== 'undefined' && linkRuntime.connected === true), 30000);
  // The start-up's own check of the online service (a second and a half after boot) has
  // answered, so its card (here: the service cannot be reached) is there from the first screen
  // on instead of fading in over whichever screen it lands on.
  await page.waitForFunction(() => { const a = window.__announceBoot; return !a || !a.hasModule || !!a.skipped || a.fetchDone; }, null, { timeout: patience() });
  await settle(page).catch((e) => { throw new Error(`${config.name} · 主页面开机后：${e.message}`); });
  let i = 0;
  const seenCards = new Set();
  // Error cards a screen puts up on purpose (a failed task's), from that screen on.
  const expectedCards = new Set();
  const visit = async (s) => {
    const shot = { config: config.name, name: s.name, part: s.part || '', file: '', findings: [] };
    // A run for a few screens (`only`, while mending them) passes the others by; the steps
    // that close a tool or a window still run.
    if (only && !s.skip && !only.test(s.name)) return;
    for (const c of s.cards || []) expectedCards.add(c);
    try {
      await bounded(s.open(), settleBound(), STUCK);
      await settle(page);
      if (s.skip) return;
      shot.file = fileName(++i, config.name, s.name);
      await shoot(page, path.join(outDir, shot.file));
      shot.findings = await check(page, defaults, true);
      // An error card the page put up on its own is a fault of this screen too.
      // Each card is named on the screen where it first appeared. "连不上 K4 服务器" is the
      // test machine's: the online service is not reachable from it.
      const cards = await page.evaluate(() => [...document.querySelectorAll('#errors .error-card')].map((c) => [(c.querySelector('.ec-title') || c).textContent.trim(), (c.querySelector('.ec-desc') || c).textContent.trim().slice(0, 120)]));
      for (const [title, desc] of cards) {
        if (title === '连不上 K4 服务器' || expectedCards.has(title) || seenCards.has(title + desc)) continue;
        seenCards.add(title + desc);
        shot.findings.push({ check: '报错卡', element: title, detail: desc });
      }
    } catch (e) {
      shot.findings.push({ check: '打不开', element: '', detail: String(e && e.message ? e.message : e).split('\n')[0] });
      // A page that cannot come to rest stays so: every later screen would only wait out its
      // bound again, until the file's time is gone and this message with it.
      if (unsettled(e) || stuck(e)) { screens.push(shot); throw new Error(`${config.name} · ${s.name}：${e.message}\n（后面的界面没有再画）`); }
    }
    screens.push(shot);
    log(`${config.name} ${s.name}: ${shot.findings.length}`);
  };
  for (const s of await mainScreens(page, config.subset)) {
    if (s.expand) { for (const sub of await s.expand()) await visit(sub); continue; }
    await visit(s);
  }
  if (config.probe && (!only || only.test(PROBE_SCREEN))) await visit({ name: PROBE_SCREEN, open: () => page.evaluate(PROBE) });
  if (errors.length) screens.push({ config: config.name, name: '主页面', file: '', findings: errors.map((m) => ({ check: '页面抛错', element: m.slice(0, 200), detail: '' })) });
  await ctx.close();
  if (config.children) {
    for (const [pagePath, label, title] of CHILD_PAGES) {
      if (only && !only.test(`子窗口 · ${title}`)) continue;
      const child = watchLoads(await openPage(browser, host, pagePath, { label, init: QUIET_SCRIPT }));
      await child.setViewportSize({ width: 1100, height: 800 });
      child.k4Cdp = await quickMotion(child);
      await child.waitForLoadState('load');
      await settle(child).catch((e) => { throw new Error(`${config.name} · 子窗口 · ${title}：${e.message}`); });
      const shot = { config: config.name, name: `子窗口 · ${title}`, file: fileName(++i, config.name, `子窗口-${title}`), findings: [] };
      await shoot(child, path.join(outDir, shot.file));
      shot.findings = await check(child, defaults, false);
      screens.push(shot);
      await child.context().close();
    }
  }
}

function writeIndex(outDir, screens) {
  const esc = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
  const groups = [...new Set(screens.map((s) => s.config))];
  // Screens written by the real program's part of the gallery, when it has run.
  const own = new Set(screens.map((s) => s.file));
  const program = readdirSync(outDir).filter((f) => f.endsWith('.png') && !own.has(f) && !groups.some((g) => f.startsWith(g + '-')));
  const programPart = program.length ? '<h2>真程序</h2><div class="grid">' + program.map((f) => `<figure><a href="${esc(f)}"><img src="${esc(f)}" loading="lazy" alt=""></a><figcaption>${esc(f.replace(/\.png$/, ''))}</figcaption></figure>`).join('') + '</div>' : '';
  const body = programPart + groups.map((g) => `<h2>${esc(g)}</h2><div class="grid">` + screens.filter((s) => s.config === g && s.file).map((s) => `
<figure${s.findings.length ? ' class="bad"' : ''}><a href="${esc(s.file)}"><img src="${esc(s.file)}" loading="lazy" alt=""></a>
<figcaption>${esc(s.name)}${s.findings.length ? `<ul>${s.findings.map((f) => `<li>${esc(f.check)} ${esc(f.element)} ${esc(f.detail)}</li>`).join('')}</ul>` : ''}</figcaption></figure>`).join('') + '</div>').join('');
  writeFileSync(path.join(outDir, 'index.html'), `<!doctype html><meta charset="utf-8"><title>晴岚画匣 K4 · 全部界面</title>
<style>body{font:13px sans-serif;background:#222;color:#eee;margin:16px}.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(340px,1fr));gap:12px}
figure{margin:0;background:#333;padding:6px;border-radius:6px}figure.bad{outline:2px solid #e55}img{width:100%;display:block}figcaption{padding:4px 2px}ul{margin:4px 0;padding-left:16px;color:#f99;font-size:11px}</style>
<h1>晴岚画匣 K4 · 全部界面（${screens.filter((s) => s.file).length} 个）</h1>${body}`);
}
