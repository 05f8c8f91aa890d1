/* K4Telemetry — coarse usage and error events for the maker's online service ("/v1/telemetry"
 * through K4Backend). Numbers leave only as buckets, names only as code words, free text only
 * after scrubText; switched off, nothing at all is sent. The service filters again, but private
 * data must never leave this machine in the first place.
 *
 * K4UsageLocal — local counts of how often and how long cards and panels are used, decaying
 * with a 30-day half-life, for the side screen's layout. Never sent, independent of the switch.
 *
 * configure({backend, profile, settings, genSettings, version, now, storage}) replaces what the
 * modules would otherwise find on the page (K4Backend, uiwin.perf.profile, localStorage). */
(function (root) {
  'use strict';

  const ENABLED_KEY = 'k4.telemetry.enabled.v1';
  const DEVICE_KEY = 'k4.telemetry.device.v1';
  const FUNNEL_KEY = 'k4.telemetry.funnel.v1';
  const QUEUE_MAX = 200;
  const BATCH_MAX = 100;
  const FLUSH_AT = 30;
  const RECENT_MAX = 30;
  const HEAL_WINDOW_MS = 30 * 60 * 1000;
  const TYPES = new Set(['boot', 'task', 'error', 'usage', 'prefs', 'funnel', 'heal', 'device', 'notice', 'display', 'action', 'perf', 'agent', 'onboarding']);
  const AREAS = new Set(['card', 'zone', 'detail', 'tool', 'task', 'tutorial', 'update', 'agent', 'setting', 'preset', 'privacy']);
  const FUNNEL_STEPS = ['installed', 'photoshop_connected', 'first_generate', 'first_return'];
  // The two host words: the desktop program, and the page host the tests and developers use.
  const SHELL_DESKTOP = 'k4-desktop';
  const SHELL_DEV = 'k4-dev';

  const BUCKETS = {
    task: [[5, 15, 40, 80, 180], ['0-5s', '5-15s', '15-40s', '40-80s', '80-180s', '180s+']],
    short: [[500, 1000, 2000, 5000, 10000, 30000], ['<0.5s', '0.5-1s', '1-2s', '2-5s', '5-10s', '10-30s', '30s+']],
    heap: [[256, 512, 1024, 2048, 4096], ['<256M', '256-512M', '512M-1G', '1-2G', '2-4G', '4G+']],
    memory: [[6000, 12000, 24000, 48000, 96000], ['4G', '8G', '16G', '32G', '64G', '128G+']],
    vram: [[3000, 6000, 10000, 14000, 20000], ['2G', '4G', '8G', '12G', '16G', '24G+']],
    cores: [[5, 9, 13, 17, 25], ['4', '8', '12', '16', '24', '32+']],
    disk: [[10240, 51200, 204800], ['<10G', '10-50G', '50-200G', '200G+']],
    tokens: [[1, 5000, 20000, 50000, 200000], ['0', '<5k', '5-20k', '20-50k', '50-200k', '200k+']],
    session: [[5, 30, 120], ['<5min', '5-30min', '30-120min', '120min+']],
    recovery: [[1, 5, 15], ['<1min', '1-5min', '5-15min', '15-30min']],
  };

  let services = {};
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const now = () => (typeof services.now === 'function' ? services.now() : Date.now());
  const iso = () => new Date(now()).toISOString();
  const safely = (fn) => { try { return fn(); } catch (_) { return undefined; } };

  function store() {
    if (services.storage) return services.storage;
    try { return root.localStorage || null; } catch (_) { return null; }
  }
  const readItem = (k) => safely(() => { const s = store(); return s ? s.getItem(k) : null; }) ?? null;
  const writeItem = (k, v) => safely(() => { const s = store(); if (s) s.setItem(k, v); });
  const removeItem = (k) => safely(() => { const s = store(); if (s) s.removeItem(k); });

  function backend() {
    if (services.backend !== undefined) return services.backend;
    return root.K4Backend || null;
  }

  // ── Pure helpers ─────────────────────────────────────────────────────────────────
  function TOKEN(value, max) {
    const limit = Math.min(64, Number(max) > 0 ? Number(max) : 64);
    const t = text(value).slice(0, limit);
    return /^[A-Za-z0-9_.:-]{1,64}$/.test(t) ? t : '';
  }

  function bucket(kind, value) {
    const b = BUCKETS[kind];
    const n = Number(value);
    if (!b || !Number.isFinite(n)) return 'unknown';
    const [edges, labels] = b;
    for (let i = 0; i < edges.length; i++) if (n < edges[i]) return labels[i];
    return labels[labels.length - 1];
  }

  const CHINESE_RUN = /[\u2e80-\u2fdf\u3000-\u303f\u3040-\u30ff\u3100-\u312f\u3200-\u32ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef]+/g;
  function scrubText(value, limit) {
    const max = Number(limit) > 0 ? Math.floor(Number(limit)) : 200;
    let t = text(value);
    t = t.replace(/https?:\/\/[^\s"'<>]+/gi, '<url>');
    t = t.replace(/[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}/g, '<email>');
    t = t.replace(/\b[A-Za-z]:\\[^\s"'<>|]*/g, '<path>');
    t = t.replace(/\\\\[^\s"'<>|\\]+(?:\\[^\s"'<>|]*)?/g, '<unc>');
    t = t.replace(/\/(?:Users|home|mnt|opt|var|tmp|media)(?:\/[^\s"'<>]*)?/g, '<path>');
    t = t.replace(/\bsk-[A-Za-z0-9_-]{16,}/g, '<key>');
    t = t.replace(/\bBearer\s+[A-Za-z0-9._~+/=-]{16,}/g, 'Bearer <token>');
    t = t.replace(/\b(?=[0-9a-fA-F]*\d)[0-9a-fA-F]{32,}\b/g, '<hex>');
    t = t.replace(/(?<!\d)1[3-9]\d{9}(?!\d)/g, '<phone>');
    t = t.replace(/\d{8,}/g, '<num>');
    t = t.replace(CHINESE_RUN, '<中文>');
    t = t.replace(/\s+/g, ' ').trim();
    return t.length > max ? t.slice(0, max - 1) + '…' : t;
  }

  function gpuModel(name) {
    let t = text(name);
    t = t.replace(/\((?:R|TM|C)\)/gi, ' ').replace(/[®™]/g, ' ');
    t = t.replace(/\b(?:NVIDIA|AMD|ATI|Intel|Apple|GeForce|Corporation|Graphics|Series|GPU)\b/gi, ' ');
    t = t.replace(/\s+/g, ' ').trim();
    t = t.replace(/^Radeon (?=RX|R\d|Pro|VII)/i, '');
    if (/^Radeon$/i.test(t)) t = 'Radeon iGPU';
    t = t.replace(/[^A-Za-z0-9 .+-]/g, '').replace(/\s+/g, ' ').trim().slice(0, 40).trim();
    // A serial number or a name made of nothing but symbols could identify one machine.
    if (!/^[A-Za-z0-9]/.test(t) || /\d{8,}/.test(t)) return '';
    return t;
  }

  function gpuVendor(id) {
    const n = typeof id === 'string' ? parseInt(id, id.startsWith('0x') ? 16 : 10) : Number(id);
    switch (n) {
      case 0x10de: return 'nvidia';
      case 0x1002: case 0x1022: return 'amd';
      case 0x8086: return 'intel';
      case 0x106b: return 'apple';
      case 0x1414: return 'microsoft';
      default: return 'other';
    }
  }

  function cpuVendor(v) {
    const t = text(v).toLowerCase();
    if (t.includes('intel')) return 'intel';
    if (t.includes('amd')) return 'amd';
    if (t.includes('apple')) return 'apple';
    if (t.includes('arm')) return 'arm';
    return 'other';
  }

  function browserMemory() {
    const gb = Number(root.navigator && root.navigator.deviceMemory);
    if (!Number.isFinite(gb) || gb <= 0) return 'unknown';
    return gb >= 32 ? '32G+' : gb + 'G';
  }

  function deviceFields(profile) {
    if (!isObject(profile) || profile.ok === false) {
      return { ram_bucket: browserMemory(), gpu_vendor: 'unknown', vram_bucket: 'unknown', gpu_tier: 'unknown', cpu_cores_bucket: 'unknown', cpu_vendor: 'unknown', disk_free_bucket: 'unknown', ps_version_major: 'unknown', gpus: [] };
    }
    const seen = new Set();
    const gpus = [];
    for (const g of Array.isArray(profile.gpus) ? profile.gpus : []) {
      if (!isObject(g)) continue;
      const mb = Number(g.dedicatedMB) || 0;
      // One card shows up once per output it drives.
      const sig = text(g.name) + '|' + Math.round(mb / 256);
      if (seen.has(sig)) continue;
      seen.add(sig);
      const vendor = gpuVendor(g.vendorId);
      const model = gpuModel(g.name);
      const discrete = vendor === 'nvidia' || (vendor === 'amd' && mb >= 2048) || (vendor === 'intel' && /\barc\b/i.test(text(g.name)) && mb >= 2048);
      const row = { vendor, vram: mb >= 512 ? bucket('vram', mb) : 'shared', discrete, mb };
      if (model) row.model = model;
      if (vendor === 'nvidia' && Number.isFinite(Number(profile.nvidiaDriverMajor))) row.driver_major = Number(profile.nvidiaDriverMajor);
      gpus.push(row);
      if (gpus.length >= 8) break;
    }
    const main = gpus.find((g) => g.discrete) || gpus[0] || null;
    const mainMb = main ? main.mb : 0;
    const tier = mainMb >= 20000 ? 'high' : mainMb >= 10000 ? 'mid' : mainMb >= 6000 ? 'low' : mainMb > 0 ? 'minimal' : 'shared';
    const cpu = isObject(profile.cpu) ? profile.cpu : {};
    const year = Number(profile.photoshopYear);
    return {
      gpus: gpus.map(({ mb, ...rest }) => rest),
      gpu_vendor: main ? main.vendor : 'unknown',
      vram_bucket: main ? main.vram : 'shared',
      gpu_tier: tier,
      ram_bucket: Number(cpu.ramMB) > 0 ? bucket('memory', cpu.ramMB) : 'unknown',
      cpu_cores_bucket: Number(cpu.logicalCores) > 0 ? bucket('cores', cpu.logicalCores) : 'unknown',
      cpu_vendor: cpu.cpuVendor ? cpuVendor(cpu.cpuVendor) : 'unknown',
      disk_free_bucket: Number.isFinite(Number(profile.diskFreeMB)) && profile.diskFreeMB !== null ? bucket('disk', profile.diskFreeMB) : 'unknown',
      ps_version_major: Number.isInteger(year) && year > 0 ? year : 'unknown',
    };
  }

  function displayFields(monitors) {
    const list = (Array.isArray(monitors) ? monitors : []).filter((m) => isObject(m) && Number(m.w) > 0 && Number(m.h) > 0).slice(0, 8);
    if (!list.length) return null;
    const minH = Math.min(...list.map((m) => Number(m.h)));
    const minW = Math.min(...list.map((m) => Number(m.w)));
    const tops = list.map((m) => Number(m.y) || 0);
    const lefts = list.map((m) => Number(m.x) || 0);
    const spread = (v) => Math.max(...v) - Math.min(...v);
    const layout = list.length === 1 ? 'single' : spread(tops) <= minH / 2 ? 'side' : spread(lefts) <= minW / 2 ? 'stacked' : 'mixed';
    const left = Math.min(...lefts);
    const top = Math.min(...tops);
    const right = Math.max(...list.map((m) => (Number(m.x) || 0) + Number(m.w)));
    const bottom = Math.max(...list.map((m) => (Number(m.y) || 0) + Number(m.h)));
    return {
      layout,
      monitor_count: list.length,
      virtual_w: right - left,
      virtual_h: bottom - top,
      monitors: list.map((m) => ({
        w: Number(m.w), h: Number(m.h),
        scale: Number(m.scale) > 0 ? Number(m.scale) : 100,
        primary: !!m.primary,
        orient: Number(m.w) > Number(m.h) ? 'landscape' : Number(m.w) < Number(m.h) ? 'portrait' : 'square',
        app: !!m.app,
      })),
    };
  }

  function osLabel(ua) {
    const t = text(ua);
    if (/Windows NT 1[01]\b/.test(t)) return 'win10_or_11';
    if (/Windows NT 6\.1\b/.test(t)) return 'win7';
    if (/Mac OS X/.test(t)) return 'macos';
    return 'other';
  }

  // The build comes from the first five-digit number of the kernel or version text. Without
  // one the build says "windows" only for a Windows machine: every other system would
  // otherwise be counted as Windows.
  function osBuild(label, os) {
    const o = isObject(os) ? os : {};
    const source = text(o.kernel) + ' ' + text(o.version);
    if (label === 'macos') {
      const m = /(\d+)[._]\d+/.exec(text(o.version) || text(root.navigator && root.navigator.userAgent).replace(/.*Mac OS X /, ''));
      return m ? 'macos-' + m[1] : 'macos';
    }
    const isWindows = label === 'win10_or_11' || label === 'win7';
    const m = /(?<!\d)(\d{5})(?!\d)/.exec(source);
    if (isWindows && m) return (Number(m[1]) >= 22000 ? 'win11-' : 'win10-') + m[1];
    return isWindows ? 'windows' : 'other';
  }

  function screenClass(width) {
    const w = Number(width) || 0;
    return w >= 3000 ? '4k' : w >= 2200 ? 'qhd' : w >= 1600 ? 'fhd' : 'small';
  }

  const SECRETISH_NAME = /key|token|secret|pass|cookie|auth|url|uri|host|endpoint|address|name|path|dir|folder|file|prompt|text|email|phone|account|user/i;
  function prefsValue(v) {
    if (typeof v === 'boolean') return v;
    if (typeof v === 'number') return Number.isFinite(v) && Math.abs(v) <= 1000000 ? v : undefined;
    if (typeof v !== 'string') return undefined;
    const t = TOKEN(v, 24);
    if (!t || t !== v) return undefined;
    // Something that looks like an API key or a serial is never a setting's position.
    if (/^[A-Za-z]{2}[-_]/.test(t) || /[A-Za-z0-9]{16,}/.test(t)) return undefined;
    return t;
  }
  function prefsValues(settings, gen) {
    const out = {};
    const keys = isObject(settings) ? Object.keys(settings).slice(0, 120) : [];
    for (const k of keys) {
      if (!/^[A-Za-z][A-Za-z0-9_]{0,39}$/.test(k) || SECRETISH_NAME.test(k) || /id$/i.test(k)) continue;
      const v = prefsValue(settings[k]);
      if (v !== undefined) out[k] = v;
    }
    if (isObject(gen)) {
      for (const k of ['provider', 'size', 'aspectRatio', 'batch', 'autoReturn', 'antiMode', 'autoFullCanvas', 'colorMode', 'captureSize']) {
        const v = prefsValue(gen[k]);
        if (v !== undefined) out['gen_' + k] = v;
      }
    }
    return out;
  }

  const ONBOARDING = {
    phase: ['start', 'step', 'survey', 'finish', 'quit'],
    step: ['welcome', 'terms', 'survey', 'account', 'compute', 'buy', 'photoshop', 'habits', 'cards', 'tutorial', 'done'],
    user_kind: ['new', 'returning'],
    mj: ['subscribed', 'want', 'no'],
    banana: ['have_key', 'buy_key', 'platform', 'no'],
    comfy_cloud: ['yes', 'no', 'unsure'],
    comfy_local: ['yes', 'no'],
    route: ['platform', 'own', 'both', 'none'],
  };
  function onboardingFields(info) {
    const i = isObject(info) ? info : {};
    if (!ONBOARDING.phase.includes(i.phase)) return null;
    const out = {};
    for (const [k, allowed] of Object.entries(ONBOARDING)) if (allowed.includes(i[k])) out[k] = i[k];
    const pick = (list, allowed, max) => Array.from(new Set((Array.isArray(list) ? list : []).filter((x) => allowed.includes(x)))).slice(0, max);
    if (Array.isArray(i.own_slots)) out.own_slots = pick(i.own_slots, ['aji', 'momo', 'grs', 'other'], 4);
    if (Array.isArray(i.cards_off)) out.cards_off = pick(i.cards_off, ['midjourney', 'assistant', 'community', 'projects', 'history', 'engines', 'feedback'], 7);
    for (const k of ['logged_in', 'node_installed']) if (typeof i[k] === 'boolean') out[k] = i[k];
    if (typeof i.dur_bucket === 'string' && /^[A-Za-z0-9_.:+<>-]{1,24}$/.test(i.dur_bucket)) out.dur_bucket = i.dur_bucket;
    return out;
  }

  // ── State ────────────────────────────────────────────────────────────────────────
  const t = {
    started: false,
    runId: '',
    queue: [],
    queueCtx: null,
    carried: [],
    carriedCtx: null,
    dropped: 0,
    sending: false,
    delivery: 0,
    recent: [],
    counters: new Map(),
    pendingHeal: null,
    timers: [],
    lastPrefs: null,
    prefsTimer: null,
    lastHeartbeat: 0,
    lastSentAt: 0,
    needYearDevice: false,
    startedAt: 0,
    perf: { windowStart: 0, longTasks: 0, longest: 0, drops: 0, firstBridgeMs: null, bridgeReported: false, startupSent: false, first: true },
    bridgeOnline: false,
    onHidden: null,
    observer: null,
  };

  function enabled() { return readItem(ENABLED_KEY) !== '0'; }

  function deviceId() {
    const stored = text(readItem(DEVICE_KEY));
    if (/^[A-Za-z0-9_-]{8,64}$/.test(stored)) return stored;
    const bytes = new Uint8Array(16);
    const c = root.crypto;
    if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes);
    else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
    const id = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    writeItem(DEVICE_KEY, id);
    return id;
  }

  function context() {
    const b = backend();
    const st = safely(() => (b && typeof b.state === 'function' ? b.state() : null)) || {};
    const account = isObject(st.account) ? st.account : {};
    return JSON.stringify([text(st.baseUrl), text(account.id), Number(st.sessionVersion) || 0, t.delivery]);
  }

  function appVersion() {
    if (services.version) return text(services.version);
    const v = root.K4_VERSION;
    return text(v && v.app);
  }

  // Events never move to another account or service. Those recorded while signed out are kept
  // through a sign-in on the same service and sent without the account, as they were made:
  // dropping them lost everything from before the sign-in (the first-run guide's steps among
  // them), and sending them with the new session would tie them to that account.
  function signedOutOn(ctx) {
    try { const c = JSON.parse(ctx); return c[1] === '' ? JSON.stringify([c[0], c[3]]) : null; } catch (_) { return null; }
  }
  function sameService(ctx, other) {
    try { const a = JSON.parse(ctx), b = JSON.parse(other); return a[0] === b[0] && a[3] === b[3]; } catch (_) { return false; }
  }
  function carry(events, ctx) {
    const from = signedOutOn(ctx);
    if (t.carriedCtx !== from) { t.dropped += t.carried.length; t.carried = []; t.carriedCtx = from; }
    t.carried = t.carried.concat(events);
    if (t.carried.length > QUEUE_MAX) { t.dropped += t.carried.length - QUEUE_MAX; t.carried = t.carried.slice(-QUEUE_MAX); }
  }
  function adopt(ctx) {
    if (t.queueCtx === ctx) return;
    if (t.queue.length && t.queueCtx !== null && signedOutOn(t.queueCtx) && sameService(t.queueCtx, ctx)) carry(t.queue, t.queueCtx);
    else t.dropped += t.queue.length;
    t.queue = [];
    t.queueCtx = ctx;
  }
  // The kept events are sent only while the service and the delivery version are theirs.
  function carriedValid(ctx) {
    if (!t.carried.length) return false;
    try { const c = JSON.parse(ctx); if (t.carriedCtx === JSON.stringify([c[0], c[3]])) return true; } catch (_) { /* dropped below */ }
    t.dropped += t.carried.length;
    t.carried = [];
    t.carriedCtx = null;
    return false;
  }

  function enqueue(type, fields) {
    if (!enabled() || !TYPES.has(type)) return;
    const ctx = context();
    adopt(ctx);
    const ev = Object.assign({ type, ts: iso() }, t.runId ? { run_id: t.runId } : {}, isObject(fields) ? fields : {});
    t.queue.push(ev);
    if (t.queue.length > QUEUE_MAX) { t.queue.shift(); t.dropped += 1; }
    if (t.queue.length >= FLUSH_AT) flush(false);
  }

  function foldCounters() {
    const folded = [];
    for (const [k, n] of t.counters) {
      const [area, name, step] = JSON.parse(k);
      const ev = { type: 'action', ts: iso(), area, name, n };
      if (t.runId) ev.run_id = t.runId;
      if (step) ev.step = step;
      folded.push(ev);
    }
    t.counters.clear();
    return folded;
  }

  async function flush(withActions) {
    if (!enabled()) return false;
    if (withActions && t.counters.size) {
      adopt(context());
      for (const ev of foldCounters()) {
        t.queue.push(ev);
        if (t.queue.length > QUEUE_MAX) { t.queue.shift(); t.dropped += 1; }
      }
    }
    const b = backend();
    if (t.sending || !b || typeof b.sendTelemetry !== 'function') return false;
    const ctx = context();
    adopt(ctx);
    // What was kept from before a sign-in goes first, without the account.
    const anonymous = carriedValid(ctx);
    if (!anonymous && !t.queue.length) return false;
    const from = t.carriedCtx;
    const batch = anonymous ? t.carried.splice(0, BATCH_MAX) : t.queue.splice(0, BATCH_MAX);
    t.sending = true;
    let ok = false;
    try {
      const payload = { deviceId: deviceId(), appVersion: appVersion(), events: batch };
      await (anonymous ? b.sendTelemetry(payload, { anonymous: true }) : b.sendTelemetry(payload));
      t.lastSentAt = now();
      t.recent = t.recent.concat(batch).slice(-RECENT_MAX);
      ok = true;
    } catch (_) {
      if (anonymous && enabled() && t.carriedCtx === from && sameService(context(), ctx)) {
        t.carried = batch.concat(t.carried);
        if (t.carried.length > QUEUE_MAX) { t.dropped += t.carried.length - QUEUE_MAX; t.carried = t.carried.slice(-QUEUE_MAX); }
      } else if (!anonymous && enabled() && context() === ctx && t.queueCtx === ctx) {
        t.queue = batch.concat(t.queue);
        if (t.queue.length > QUEUE_MAX) { t.dropped += t.queue.length - QUEUE_MAX; t.queue = t.queue.slice(-QUEUE_MAX); }
      } else {
        t.dropped += batch.length;
      }
    } finally {
      t.sending = false;
    }
    // What was kept went first; the flush asked for still sends what is queued now.
    if (ok && anonymous && t.queue.length) return flush(false);
    return ok;
  }

  // ── Events ───────────────────────────────────────────────────────────────────────
  function uiwinProfile() {
    if (typeof services.profile === 'function') return services.profile();
    const ui = root.uiwin;
    if (ui && ui.perf && typeof ui.perf.profile === 'function') return ui.perf.profile();
    return null;
  }

  function screenDisplay() {
    const sc = root.screen || {};
    const ratio = Number(root.devicePixelRatio) || 1;
    return displayFields([{ w: Math.round((Number(sc.width) || 0) * ratio), h: Math.round((Number(sc.height) || 0) * ratio), x: 0, y: 0, scale: Math.round(ratio * 100), primary: true, app: true }]);
  }

  function shellWord() {
    const ui = root.uiwin;
    if (!ui) return 'web';
    return root.location && /^http:\/\/127\.0\.0\.1/.test(text(root.location.href)) ? SHELL_DEV : SHELL_DESKTOP;
  }

  function device(profile) {
    const fields = deviceFields(profile);
    enqueue('device', fields);
    return fields;
  }

  function boot(extra, profile) {
    const ua = text(root.navigator && root.navigator.userAgent);
    const label = osLabel(ua);
    const sc = root.screen || {};
    const width = Math.round((Number(sc.width) || 0) * (Number(root.devicePixelRatio) || 1));
    const p = isObject(profile) ? profile : {};
    const year = Number(p.photoshopYear);
    const fields = {
      plugin_version: appVersion(),
      ps_version_major: Number.isInteger(year) && year > 0 ? year : 'unknown',
      os_label: label,
      os_build: osBuild(label, p.os),
      screen_class: screenClass(width),
      language: TOKEN(root.navigator && root.navigator.language, 16) || 'unknown',
      session_start_hour: new Date(now()).getHours(),
      shell: shellWord(),
      free_mode: !!(root.document && root.document.body && root.document.body.classList.contains('free-mode')),
    };
    if (isObject(extra)) for (const [k, v] of Object.entries(extra)) if (/^[a-z_]{1,32}$/.test(k) && (typeof v === 'boolean' || typeof v === 'number' || TOKEN(v, 32))) fields[k] = typeof v === 'string' ? TOKEN(v, 32) : v;
    enqueue('boot', fields);
  }

  function task(info) {
    const i = isObject(info) ? info : {};
    const tok = (v, max) => TOKEN(v, max) || null;
    const ev = {
      feature: tok(i.feature, 48), provider: tok(i.provider, 48), model_type: tok(i.model_type || i.modelType, 48),
      size: tok(i.size, 24), aspect_ratio: tok(i.aspect_ratio || i.aspectRatio, 24),
      batch_size: Number.isFinite(Number(i.batch_size ?? i.batchSize)) ? Number(i.batch_size ?? i.batchSize) : null,
      result: tok(i.result, 24),
      elapsed_bucket: Number.isFinite(Number(i.elapsedMs)) ? bucket('task', Number(i.elapsedMs) / 1000) : (Number.isFinite(Number(i.elapsedS)) ? bucket('task', i.elapsedS) : null),
      error_category: tok(i.error_category || i.errorCategory, 48),
    };
    if ('presetId' in i || 'preset' in i) {
      const id = text(i.presetId ?? i.preset);
      if (!id) ev.preset_kind = 'none';
      else if (i.presetFactory || i.factory) { ev.preset_kind = 'official'; ev.preset_id = TOKEN(id, 56) || null; }
      else if (i.cloudId) { ev.preset_kind = 'official'; ev.preset_id = ('cloud:' + text(i.cloudId)).slice(0, 56); }
      else ev.preset_kind = 'custom';
    }
    if (i.return_mode || i.returnMode) ev.return_mode = tok(i.return_mode || i.returnMode, 24);
    if (i.tool) ev.tool = tok(i.tool, 32);
    enqueue('task', ev);
  }

  function error(code, info) {
    const i = isObject(info) ? info : {};
    const c = TOKEN(code, 64) || 'UNKNOWN';
    const notice = i.level === 'info';
    enqueue(notice ? 'notice' : 'error', {
      code: c,
      step: TOKEN(i.step || i.stage, 48) || null,
      category: TOKEN(i.category, 48) || null,
      message: scrubText(i.message, 200),
    });
    if (!notice && enabled()) t.pendingHeal = { code: c, at: now() };
  }

  function heal(feature) {
    const p = t.pendingHeal;
    t.pendingHeal = null;
    if (!p) return;
    const elapsed = now() - p.at;
    if (elapsed < 0 || elapsed > HEAL_WINDOW_MS) return;
    enqueue('heal', { code: p.code, feature: TOKEN(feature, 48) || null, minutes_bucket: bucket('recovery', elapsed / 60000), recovered: true });
  }

  function funnelDone() {
    const raw = safely(() => JSON.parse(readItem(FUNNEL_KEY) || '[]'));
    return new Set(Array.isArray(raw) ? raw : []);
  }
  function funnel(step) {
    if (!enabled() || !FUNNEL_STEPS.includes(step)) return;
    const done = funnelDone();
    if (step === 'photoshop_connected' && t.needYearDevice) {
      t.needYearDevice = false;
      Promise.resolve(safely(uiwinProfile)).then((p) => { if (isObject(p) && Number(p.photoshopYear) > 0) device(p); }, () => {});
    }
    if (done.has(step)) return;
    done.add(step);
    writeItem(FUNNEL_KEY, JSON.stringify(Array.from(done)));
    enqueue('funnel', { step });
  }

  function usage(extra) { enqueue('usage', isObject(extra) ? extra : {}); }

  function action(area, name, step, n) {
    if (!enabled() || !AREAS.has(area)) return;
    const nm = TOKEN(name, 48);
    if (!nm) return;
    const st = step === undefined || step === null || step === '' ? '' : TOKEN(step, 24);
    if (step && !st) return;
    const k = JSON.stringify([area, nm, st]);
    const add = Number.isFinite(Number(n)) && Number(n) > 0 ? Number(n) : 1;
    t.counters.set(k, (t.counters.get(k) || 0) + add);
  }

  function agent(info) {
    const i = isObject(info) ? info : {};
    const ev = {
      mode: ['own', 'platform', 'free'].includes(i.mode) ? i.mode : 'unknown',
      rounds: Number(i.rounds) || 0,
      tool_calls: Number(i.tool_calls ?? i.toolCalls) || 0,
      tools: Array.from(new Set((Array.isArray(i.tools) ? i.tools : []).map((x) => TOKEN(x, 40)).filter(Boolean))).slice(0, 40),
      ok: !!i.ok,
      tokens_bucket: bucket('tokens', Number(i.tokens) || 0),
      interjects: Number(i.interjects) || 0,
    };
    const code = TOKEN(i.error_code ?? i.errorCode, 64);
    if (code) ev.error_code = code;
    enqueue('agent', ev);
  }

  function onboarding(info) {
    const fields = onboardingFields(info);
    if (fields) enqueue('onboarding', fields);
  }

  function bridge(online) {
    const on = !!online;
    if (on && t.perf.firstBridgeMs === null && t.startedAt) t.perf.firstBridgeMs = now() - t.startedAt;
    if (!on && t.bridgeOnline) t.perf.drops += 1;
    t.bridgeOnline = on;
  }

  function settingsSnapshot(reason) {
    const settings = safely(() => (typeof services.settings === 'function' ? services.settings() : null));
    const gen = safely(() => (typeof services.genSettings === 'function' ? services.genSettings() : null));
    const values = prefsValues(settings, gen);
    const sig = JSON.stringify(values);
    if (!Object.keys(values).length || sig === t.lastPrefs) return;
    t.lastPrefs = sig;
    enqueue('prefs', { reason, values });
  }
  function prefsChanged() {
    if (!enabled()) return;
    clearTimeout(t.prefsTimer);
    t.prefsTimer = setTimeout(() => safely(() => settingsSnapshot('change')), 5000);
  }

  function perfSummary() {
    const p = t.perf;
    const minutes = Math.min(1440, Math.floor((now() - p.windowStart) / 60000));
    if (minutes < 1 && !p.first) return;
    const ev = { window_minutes: minutes, long_tasks: p.longTasks, bridge_drops: p.drops };
    if (p.longest > 0) ev.long_task_max_bucket = bucket('short', p.longest);
    if (!p.startupSent && Number.isFinite(p.startupMs)) { ev.startup_bucket = bucket('short', p.startupMs); p.startupSent = true; }
    const heap = root.performance && root.performance.memory && Number(root.performance.memory.usedJSHeapSize);
    if (heap > 0) ev.heap_bucket = bucket('heap', heap / 1048576);
    if (p.firstBridgeMs !== null && !p.bridgeReported) { ev.bridge_connect_bucket = bucket('short', p.firstBridgeMs); p.bridgeReported = true; }
    enqueue('perf', ev);
    p.first = false;
    p.windowStart = now();
    p.longTasks = 0;
    p.longest = 0;
    p.drops = 0;
  }

  function heartbeat() {
    const minutes = (now() - t.lastHeartbeat) / 60000;
    if (minutes < 1) return;
    t.lastHeartbeat = now();
    enqueue('usage', { session_minutes_bucket: bucket('session', minutes), kind: 'heartbeat' });
    flush(false);
  }

  // ── Life cycle ───────────────────────────────────────────────────────────────────
  async function start() {
    if (t.started || !enabled()) return false;
    t.started = true;
    const bytes = new Uint8Array(8);
    safely(() => root.crypto.getRandomValues(bytes));
    if (!bytes.some(Boolean)) for (let i = 0; i < 8; i++) bytes[i] = Math.floor(Math.random() * 256);
    t.runId = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    t.startedAt = now();
    t.lastHeartbeat = now();
    t.perf.windowStart = now();
    t.perf.startupMs = safely(() => root.performance.now());
    safely(() => {
      if (typeof root.PerformanceObserver !== 'function') return;
      t.observer = new root.PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (e.duration >= 200) { t.perf.longTasks += 1; t.perf.longest = Math.max(t.perf.longest, e.duration); }
      });
      t.observer.observe({ entryTypes: ['longtask'] });
    });
    const every = (ms, fn) => t.timers.push(setInterval(() => safely(fn), ms));
    t.timers.push(setTimeout(() => safely(() => settingsSnapshot('boot')), 10000));
    every(60000, () => flush(true));
    every(30 * 60000, perfSummary);
    every(12 * 60000, heartbeat);
    t.onHidden = () => {
      if (!root.document || root.document.visibilityState !== 'hidden') return;
      safely(() => { usage({ kind: 'hidden' }); perfSummary(); flush(true); });
    };
    safely(() => root.document.addEventListener('visibilitychange', t.onHidden));
    let profile = null;
    try { profile = await uiwinProfile(); } catch (_) { profile = null; }
    if (!t.started || !enabled()) return false;
    // The page may be gone by the time the profile answers; nothing here may throw into it.
    try {
      const dev = device(profile);
      const shown = isObject(profile) && Array.isArray(profile.monitors) ? displayFields(profile.monitors) : null;
      enqueue('display', shown || screenDisplay() || { layout: 'single', monitor_count: 0, monitors: [] });
      boot(null, profile);
      t.needYearDevice = dev.ps_version_major === 'unknown' && isObject(profile);
      funnel('installed');
    } catch (_) { return false; }
    return true;
  }

  function stop() {
    t.started = false;
    for (const id of t.timers) { clearInterval(id); clearTimeout(id); }
    t.timers = [];
    clearTimeout(t.prefsTimer);
    if (t.onHidden) safely(() => root.document.removeEventListener('visibilitychange', t.onHidden));
    t.onHidden = null;
    if (t.observer) safely(() => t.observer.disconnect());
    t.observer = null;
  }

  function dropEverything() {
    // Batches in flight see the new delivery version and are not put back.
    t.delivery += 1;
    t.dropped += t.queue.length + t.carried.length;
    t.queue = [];
    t.queueCtx = null;
    t.carried = [];
    t.carriedCtx = null;
    t.counters.clear();
    t.pendingHeal = null;
  }

  function setEnabled(on) {
    writeItem(ENABLED_KEY, on ? '1' : '0');
    if (!on) { dropEverything(); stop(); t.runId = ''; return; }
    start();
  }

  async function forget() {
    const b = backend();
    if (!b || typeof b.forgetTelemetry !== 'function') {
      const e = new Error('连不上服务器，稍后再试');
      e.code = 'TELEMETRY_FORGET_UNAVAILABLE';
      throw e;
    }
    const reply = await b.forgetTelemetry({ deviceId: deviceId() });
    dropEverything();
    t.recent = [];
    removeItem(DEVICE_KEY);
    removeItem(FUNNEL_KEY);
    const r = isObject(reply) ? reply : {};
    return { ok: r.ok !== false, deleted: Number(r.deleted) || 0, account: !!r.account };
  }

  function catalog() {
    return {
      promise: '我们不记录、不留存、不查看你的图和你输入的文字（提示词、自建预设的名字和内容、和柳青苗的对话），也不记录你用了哪个自建预设。',
      recorded: [
        ['设备与屏幕', '几块屏、每块分辨率和缩放、横竖、怎么摆；显卡系列和型号、显存档；CPU 核数档、内存档；系统版本；正在用的 PS 是哪年的版本；磁盘剩余档', '按大家的配置优化界面和速度，排查「某种显卡 / 多屏才有的问题」', '每次打开软件'],
        ['设置开关', '各个开关开没开、档位选的哪个（比如自由摆放、主题、自动传回、出图尺寸）。输入框里的字一律不收', '知道哪些设置有用、默认值怎么定', '打开软件 + 改设置时'],
        ['功能使用', '打开了哪些卡片和工具、点了几次、走到哪一步；任务卡上点了哪种按钮；新手教程看完 / 跳过；更新提示点没点', '知道哪些功能好用、哪一步把人卡住', '每分钟攒一批'],
        ['生成结果', '用的功能、服务商类型、模型名、尺寸、张数、成功 / 失败、耗时档；用的是官方预设的话记它的编号，自建预设只记「自建」两个字', '知道哪家服务稳、哪种失败最多', '每单结束'],
        ['报错', '错误码、出错的步骤、去掉中文和隐私片段后的短消息', '修 bug', '出错时'],
        ['性能', '启动用了几秒（档）、界面卡住的次数、内存档、PS 插件连上用时、掉线次数', '治卡顿、治掉线', '每半小时 + 关软件时'],
        ['柳青苗使用', '一轮对话转了几圈、调用了哪些工具（只有工具名）、成功没有、用量档、插话几次。对话内容不收', '改进助手', '每轮结束'],
        ['首次引导', '走到了哪一步、问卷里选了哪一项（会不会用 MJ / Banana 打算怎么用 / 云端和自己电脑的 ComfyUI 用不用）、藏掉了哪几张卡、自己配好了哪几家渠道（只有渠道名）、登没登录、映射节点装没装、花了多久（档）。Key、邮箱、地址一律不收', '知道新用户卡在哪一步、大家都怎么出图，好决定先做什么', '走引导时'],
      ].map(([item, what, why, when]) => ({ item, what, why, when })),
      passing: [
        ['生成本身', '你框的图和提示词会发给你选的出图服务（阿吉 / 开源模型云端 / 你自己配的服务商）', '不发就没法生成', '只在你点生成时'],
        ['平台柳青苗', '你和它的对话、它看画布时的截图，经我们服务器转给 DeepSeek', '不发它就答不了', '只在用平台柳青苗时；配了自己的模型就不经过我们'],
        ['你主动反馈', '在「反馈这个问题」里附的图和描述', '排查你报的问题', '只在你点提交时'],
        ['账号云备份（你打开才有）', '设置、预设（包括你自建的）、布局存一份到你的账号下；你同意同步 Key 时，Key 加密后存一份', '换电脑能一键恢复', '只在你点备份 / 打开自动备份后；在「账号云备份」里能删'],
        ['「正在陪你修图」人数（默认打开）', '你在用软件时报一声「在用」，只用来数人数，不带图、提示词、项目名，别人看不到是谁', '社区卡显示有多少人在一起修图', '用软件时；在社区卡能关（关掉后云端预设不再同步）'],
        ['授课卡（在读学员 / 老师才有）', '你发给老师的图（存在我们的云端机器，30 天自动删，老师存档的除外）；提问的文字和附图（长期存档，老师答疑、总结经验用）', '上课讲图、平时答疑', '只在你点发送 / 提交时'],
      ].map(([item, what, why, when]) => ({ item, what, why, when })),
      never: '（除了你自己打开的云备份）提示词和任何输入框里的字、自建预设、你用了哪个自建预设、图片（原图 / 结果 / 截图）、PS 文档名 / 图层名 / 文件路径、Key 和登录凭证、和柳青苗的对话、键盘输入和鼠标轨迹、电脑上装了别的什么软件、电脑名 / 用户名 / MAC / 序列号、精确位置。',
      account: '登录后，上报会跟你的账号关联，方便客服快速查到你遇到的问题；没登录时只按本机随机生成的设备编号统计。',
      retention: '服务器上的明细保留 90 天，过期自动删除。可以随时在下面关掉上报，或者点「删除我的数据」立刻删掉。',
    };
  }

  function configure(next) { services = Object.assign({}, services, next || {}); }

  root.K4Telemetry = {
    configure, start, stop, flush, enabled, setEnabled, deviceId,
    boot: (extra) => boot(extra, null),
    task, error, heal, funnel, usage, action, agent, onboarding, bridge, prefsChanged, forget, catalog,
    recent: () => t.recent.slice(),
    // Pure helpers, shared with the settings view and the tests.
    TOKEN, bucket, scrubText, gpuModel, gpuVendor, deviceFields, displayFields, osLabel, osBuild, prefsValues,
    _queue: () => ({ length: t.queue.length, carried: t.carried.length, dropped: t.dropped, sending: t.sending, types: t.queue.map((e) => e.type), counters: t.counters.size }),
  };

  // ── Local usage ──────────────────────────────────────────────────────────────────
  const USAGE_KEY = 'k4.usage-local.v1';
  const HALF_LIFE_MS = 30 * 24 * 3600 * 1000;
  const FIELDS = ['opens', 'seconds', 'clicks'];
  const u = { record: null, saveTimer: null, unloadBound: false };

  function usageKey() {
    const namer = services.namer || root.LUMIVANDER_STORAGE;
    const named = namer && typeof namer.localKey === 'function' ? safely(() => namer.localKey(USAGE_KEY)) : null;
    return named || USAGE_KEY;
  }
  function validUsageId(id) { return /^card:[a-z0-9-]{1,40}$/.test(id) || ['tasks', 'errors', 'monitor', 'board'].includes(id); }
  function loadUsage() {
    if (u.record) return u.record;
    const raw = safely(() => JSON.parse(readItem(usageKey()) || 'null'));
    u.record = isObject(raw) && raw.v === 1 && isObject(raw.rows) ? { v: 1, at: Number(raw.at) || now(), rows: raw.rows } : { v: 1, at: now(), rows: {} };
    return u.record;
  }
  function decay(rec) {
    const elapsed = now() - rec.at;
    if (elapsed < 60000) return;
    const f = Math.pow(0.5, elapsed / HALF_LIFE_MS);
    for (const [id, row] of Object.entries(rec.rows)) {
      for (const k of FIELDS) row[k] = (Number(row[k]) || 0) * f;
      if (FIELDS.every((k) => row[k] <= 0.01)) delete rec.rows[id];
    }
    rec.at = now();
  }
  function saveUsage() {
    clearTimeout(u.saveTimer);
    u.saveTimer = null;
    if (u.record) writeItem(usageKey(), JSON.stringify(u.record));
  }
  function bump(id, field, n) {
    if (!validUsageId(id) || !FIELDS.includes(field)) return false;
    const rec = loadUsage();
    decay(rec);
    const row = rec.rows[id] || (rec.rows[id] = { opens: 0, seconds: 0, clicks: 0 });
    row[field] += Number.isFinite(Number(n)) ? Number(n) : 1;
    if (!u.saveTimer) u.saveTimer = setTimeout(saveUsage, 30000);
    if (!u.unloadBound) { u.unloadBound = true; safely(() => root.addEventListener('pagehide', saveUsage)); }
    return true;
  }
  function snapshot() {
    const rec = loadUsage();
    const elapsed = Math.max(0, now() - rec.at);
    const f = Math.pow(0.5, elapsed / HALF_LIFE_MS);
    const out = {};
    for (const [id, row] of Object.entries(rec.rows)) {
      const r = {};
      for (const k of FIELDS) r[k] = (Number(row[k]) || 0) * f;
      if (!FIELDS.every((k) => r[k] <= 0.01)) out[id] = r;
    }
    return out;
  }
  function clearUsage() { u.record = { v: 1, at: now(), rows: {} }; saveUsage(); }

  root.K4UsageLocal = { configure, bump, snapshot, clear: clearUsage, flush: saveUsage };
})(typeof window !== 'undefined' ? window : globalThis);
