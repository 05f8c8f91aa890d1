// route-registry — stable route ids ("settings/storage", "records/recent") for buttons, quick
// actions, reminder bars, error cards and the agent, so none of them hard-codes a card and a
// zone number. A route says what the user wants; which card, zone, section and surface show
// it today is this table's business. Under it lies the card navigation (`K4CardRoutes.open`
// of the main script); a route with a `module` also opens that tool once the card is shown.
(function () {
  'use strict';

  function deepFreeze(value) {
    if (value && typeof value === 'object' && !Object.isFrozen(value)) {
      Object.freeze(value);
      for (const key of Object.keys(value)) deepFreeze(value[key]);
    }
    return value;
  }

  // [id, card, zone, options, lands on, category, surface, module]
  const ROUTE_ROWS = [
    ['settings/account', 'settings', 0, { section: 'account' }, 'account', 'settings', 'card'],
    ['settings/compute', 'settings', 0, { section: 'platform' }, 'imagecompute', 'settings', 'card'],
    ['settings/providers', 'settings', 0, { section: 'own' }, 'provider', 'settings', 'card'],
    ['settings/local', 'settings', 0, { section: 'local' }, 'comfy', 'settings', 'card'],
    ['settings/photoshop', 'settings', 0, { section: 'photoshop' }, 'photoshop', 'settings', 'card'],
    ['settings/generation', 'settings', 0, { section: 'output' }, 'output', 'settings', 'card'],
    ['settings/interaction', 'settings', 0, { section: 'interaction' }, 'interaction', 'settings', 'card'],
    ['settings/content', 'settings', 0, { section: 'content' }, 'theme', 'settings', 'card'],
    ['settings/assistant', 'settings', 0, { section: 'assistant' }, 'assistant', 'settings', 'card'],
    ['settings/keys', 'settings', 0, { section: 'keys' }, 'keysync', 'settings', 'card'],
    ['settings/interface', 'settings', 0, { section: 'appearance' }, 'theme', 'settings', 'card'],
    ['settings/advanced', 'settings', 0, { section: 'tools' }, 'checkpoint', 'settings', 'card'],
    ['settings/storage', 'settings', 0, { section: 'storage' }, 'checkpoint', 'settings', 'card'],
    ['settings/backup', 'settings', 0, { section: 'backup-preferences' }, 'autobackup', 'settings', 'card'],
    ['settings/privacy', 'settings', 0, { section: 'privacy' }, 'permissions', 'settings', 'card'],
    ['settings/credits', 'settings', 0, { section: 'credits' }, 'credits', 'settings', 'card'],
    ['settings/service', 'settings', 0, { section: 'service' }, 'notices', 'settings', 'card'],
    ['settings/render', 'settings', 0, { section: 'render' }, 'align', 'settings', 'card'],
    ['settings/layout', 'settings', 2, { section: 'layout' }, 'layout', 'settings', 'card'],
    ['records/recent', 'history', 0, {}, 'records card', 'records', 'card'],
    ['records/generation', 'history', 0, {}, 'records card', 'records', 'card'],
    ['records/prompts', 'history', 0, { section: 'prompts' }, 'records card', 'records', 'card'],
    ['records/recovery', 'history', 0, { section: 'checkpoints' }, 'records card', 'records', 'card'],
    ['records/backup', 'settings', 3, { section: 'account-backup', highlight: '[data-account-backup]' }, 'backup', 'records', 'card'],
    ['records/layout', 'settings', 3, { section: 'layout-restore', highlight: '[data-layout-restore]' }, 'layout', 'records', 'card'],
    ['records/software', 'settings', 3, { section: 'software-recovery', highlight: '[data-software-recovery]' }, 'recovery', 'records', 'card'],
    ['records/billing', 'settings', 0, { section: 'billing', highlight: '[data-account-billing]' }, 'credits', 'records', 'card'],
    ['records/costs', 'settings', 0, { section: 'billing', highlight: '[data-account-billing]' }, 'credits', 'records', 'card'],
    ['projects/progress', 'projects', 0, {}, 'zone 0', 'projects', 'card'],
    ['projects/records', 'projects', 1, {}, 'zone 1', 'projects', 'card'],
    ['projects/schedule', 'projects', 2, {}, 'zone 2', 'projects', 'card'],
    ['projects/eagle', 'projects', 3, {}, 'zone 3', 'projects', 'card'],
    ['engines/overview', 'engines', 0, { zone: 'all' }, 'engines page "all"', 'engines', 'card'],
    ['engines/color', 'engines', 0, { zone: 'color' }, 'engines page "color"', 'engines', 'card'],
    ['engines/align', 'engines', 0, { zone: 'align' }, 'engines page "align"', 'engines', 'card'],
    ['engines/matting', 'engines', 0, { zone: 'matting' }, 'engines page "matting"', 'engines', 'card'],
    ['engines/segment', 'engines', 0, { zone: 'segment' }, 'engines page "segment"', 'engines', 'card'],
    ['engines/sam2', 'engines', 0, { zone: 'sam2' }, 'engines page "sam2"', 'engines', 'card'],
    ['engines/detail', 'engines', 0, { zone: 'detail' }, 'engines page "detail"', 'engines', 'card'],
    ['engines/dlss', 'engines', 0, { zone: 'dlss' }, 'engines page "dlss"', 'engines', 'card'],
    ['tools/network', 'debug', 0, { section: 'network' }, 'K4NetworkDoctor', 'tools', 'workspace', 'K4NetworkDoctor'],
    ['tools/bookmarks', 'debug', 0, { section: 'bookmarks' }, 'K4BrowserBookmarks', 'tools', 'workspace', 'K4BrowserBookmarks'],
    ['tools/scopes', 'debug', 0, { section: 'scopes' }, 'K4ImageScopes', 'tools', 'workspace', 'K4ImageScopes'],
  ];

  const routes = {};
  for (const [id, card, zone, options, landsOn, category, surface, module] of ROUTE_ROWS) {
    routes[id] = { card, zone, options, landsOn, category, surface, module: module || null };
  }

  // A bare name opens its route. "service" is the account page (the notices page has its own
  // route id, "settings/service", which wins over any alias because route ids are looked up first).
  const aliases = {
    account: 'settings/account', service: 'settings/account', provider: 'settings/providers',
    own: 'settings/providers', platform: 'settings/compute', local: 'settings/local',
    photoshop: 'settings/photoshop', output: 'settings/generation', appearance: 'settings/interface',
    tools: 'settings/advanced', layout: 'settings/layout', billing: 'records/billing',
    costs: 'records/billing', backup: 'records/backup', checkpoints: 'records/recovery',
    recovery: 'records/recovery', history: 'records/generation', recent: 'records/recent',
    prompts: 'records/prompts', project: 'projects/progress', projects: 'projects/progress',
    schedule: 'projects/schedule', eagle: 'projects/eagle', engines: 'engines/overview',
    engine: 'engines/overview', matting: 'engines/matting', segment: 'engines/segment',
    sam2: 'engines/sam2', dlss: 'engines/dlss',
  };

  const surfaces = {
    card: { modal: 'none', closePolicy: 'return' },
    workspace: { modal: 'none', closePolicy: 'return' },
    dialog: { modal: 'confirm', closePolicy: 'explicit' },
    childWindow: { modal: 'window', closePolicy: 'window' },
    l4: { modal: 'blocking', closePolicy: 'resolve' },
  };

  deepFreeze(routes);
  deepFreeze(aliases);
  deepFreeze(surfaces);

  const has = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);
  const copy = (o) => JSON.parse(JSON.stringify(o || {}));

  function resolve(routeId) {
    const text = String(routeId == null ? '' : routeId).trim();
    const id = has(routes, text) ? text : (has(aliases, text) ? aliases[text] : text);
    if (!has(routes, id)) throw new Error('未知的 K4 路由：' + text);
    const r = routes[id];
    return { id, card: r.card, zone: r.zone, category: r.category, surface: r.surface, module: r.module, landsOn: r.landsOn, options: copy(r.options) };
  }

  // Only the newest open may open a tool module: two tools that share a card and zone
  // (tools/network and tools/bookmarks) must never both open.
  let openCounter = 0;

  async function open(routeId, extra) {
    const route = resolve(routeId);
    const nav = window.K4CardRoutes && typeof window.K4CardRoutes.open === 'function' ? window.K4CardRoutes.open : null;
    if (!nav) throw new Error('K4 卡片导航尚未就绪：' + route.id);
    const mine = ++openCounter;
    const options = Object.assign(copy(route.options), extra && typeof extra === 'object' ? extra : {});
    const value = await nav.call(window.K4CardRoutes, route.card, route.zone, options);
    const answer = { route, value };
    if (!route.module || !value || value.cancelled || value.ok === false || mine !== openCounter) return answer;
    const mod = window[route.module];
    if (!mod || typeof mod.open !== 'function') throw new Error('K4 工具尚未就绪：' + route.id);
    await mod.open(options);
    return answer;
  }

  const registry = Object.freeze({ routes, aliases, surfaces, resolve, open });
  window.K4RouteRegistry = registry;
  if (window.K4CardRoutes && !Object.isFrozen(window.K4CardRoutes)) {
    try { window.K4CardRoutes.openRoute = open; } catch (_) { /* a foreign frozen object keeps its own */ }
  }
})();
