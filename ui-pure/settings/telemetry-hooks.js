/* K4TelemetryHooks — counts which card, zone page and detail page the user has open and which
 * task buttons they click, without a line of code in those paths: it looks once a second at
 * what is showing and listens to clicks in the capture phase. The same look feeds the local,
 * never-uploaded usage counts (K4UsageLocal). Telemetry counts only while telemetry is on and
 * the page is visible; nothing here may disturb the page, so every step catches its own errors. */
(function (root) {
  'use strict';

  const DEFAULTS = {
    tickMs: 1000,
    tutorialFirstMs: 15000,
    tutorialEveryMs: 60000,
    updateWrapMs: 5000,
    updateEveryMs: 60000,
    tutorialKey: 'lumivander.k4.tutorial.progress.v1',
  };
  const NAME_SKIP = /^(tip|title|icon|ui|tip-?marker|tooltip)(-|$)/;

  let services = {};
  const s = { timers: [], card: '', zone: false, detail: false, started: false, onClick: null, tutorialSeen: new Set(), tutorialAt: '', offered: new Set(), wrapped: false };
  const safely = (fn) => { try { return fn(); } catch (_) { return undefined; } };
  const doc = () => root.document;
  const tele = () => services.telemetry || root.K4Telemetry || null;
  const usage = () => services.usage || root.K4UsageLocal || null;
  const telemetryOn = () => { const t = tele(); return !!(t && typeof t.enabled === 'function' && t.enabled() === true); };
  const visible = () => { const d = doc(); return !d || d.visibilityState !== 'hidden'; };
  const count = (area, name, step) => { if (!telemetryOn() || !visible()) return; const t = tele(); if (t && typeof t.action === 'function') safely(() => t.action(area, name, step)); };
  const local = (id, field, n) => { const u = usage(); if (u && typeof u.bump === 'function') safely(() => u.bump(id, field, n)); };
  const sideScreen = () => !!safely(() => root.K4SideScreen && typeof root.K4SideScreen.isActive === 'function' && root.K4SideScreen.isActive());
  const toolCovers = () => !!safely(() => {
    const w = root.K4Workspaces;
    if (!w) return false;
    if (typeof w.hasVisibleEmbedded === 'function') return w.hasVisibleEmbedded();
    return typeof w.hasEmbedded === 'function' ? w.hasEmbedded() : false;
  });
  const shown = (id) => { const n = doc() && doc().getElementById(id); return !!(n && n.classList.contains('show') && !n.hidden); };

  function currentCard() {
    const n = doc() && doc().querySelector('.block-card.is-current[data-card]');
    return n ? String(n.dataset.card || '') : '';
  }

  function tick() {
    if (!visible()) return;
    const card = currentCard();
    // A frame between cards (an animation) has none: not a change.
    if (!card) return;
    const covered = toolCovers();
    const zone = shown('zones') && !covered;
    const detail = shown('detail') && !covered;
    const changed = card !== s.card;
    if (changed) count('card', card, 'open');
    if (zone && (!s.zone || changed)) count('zone', card || 'unknown', 'open');
    if (detail && (!s.detail || changed)) count('detail', card || 'unknown', 'open');
    if (!covered) {
      count('card', card, 'seconds');
      if (zone) count('zone', card, 'seconds');
      if (detail) count('detail', card, 'seconds');
    }
    if (!sideScreen()) {
      const id = 'card:' + card;
      if (changed) local(id, 'opens', 1);
      if (zone) local(id, 'seconds', 1);
    }
    s.card = card;
    s.zone = zone;
    s.detail = detail;
  }

  function buttonName(button) {
    for (const a of Array.from(button.attributes || [])) {
      if (!a.name.startsWith('data-')) continue;
      const name = a.name.slice(5);
      if (NAME_SKIP.test(name)) continue;
      return /^[a-z0-9-]{2,40}$/.test(name) ? name : '';
    }
    return '';
  }

  function click(e) {
    safely(() => {
      const t = e.target;
      if (!t || typeof t.closest !== 'function') return;
      const inTasks = t.closest('#tasks');
      const inErrors = t.closest('#errors');
      if (!sideScreen()) {
        if (inTasks) local('tasks', 'clicks', 1);
        else if (inErrors) local('errors', 'clicks', 1);
      }
      const button = t.closest('button, [role="button"]');
      if (!button) return;
      const name = buttonName(button);
      if (!name) return;
      if (button.closest('.task-preview, .t-preview, .task-error-tip, .t-error-tip')) count('task', 'preview-' + name, 'click');
      else if (inTasks) count('task', name, 'click');
    });
  }

  function readTutorial() {
    const raw = safely(() => root.localStorage.getItem(DEFAULTS.tutorialKey));
    const p = safely(() => JSON.parse(raw || 'null'));
    if (!p || typeof p !== 'object') return;
    for (const kind of ['done', 'skipped']) {
      const map = p[kind] && typeof p[kind] === 'object' ? p[kind] : {};
      for (const [id, version] of Object.entries(map)) {
        const mark = kind + '|' + id + '|' + version;
        if (s.tutorialSeen.has(mark)) continue;
        s.tutorialSeen.add(mark);
        count('tutorial', id, kind);
      }
    }
    const c = p.current && typeof p.current === 'object' ? p.current : null;
    if (c && c.ch) {
      const at = String(c.ch) + '|' + String(c.step);
      if (at !== s.tutorialAt) { s.tutorialAt = at; count('tutorial', String(c.ch), 's' + String(c.step)); }
    }
  }

  function wrapUpdater() {
    const u = root.K4AppUpdate;
    if (s.wrapped || !u || typeof u.install !== 'function') return;
    s.wrapped = true;
    const install = u.install;
    safely(() => {
      u.install = function (...args) {
        const st = safely(() => (typeof u.status === 'function' ? u.status() : null));
        count('update', (st && st.version) || 'unknown', 'install');
        return install.apply(this, args);
      };
    });
  }
  function offeredUpdate() {
    const u = root.K4AppUpdate;
    const st = u && typeof u.status === 'function' ? safely(() => u.status()) : null;
    if (!st || st.state !== 'ready' || !st.version || s.offered.has(st.version)) return;
    s.offered.add(st.version);
    count('update', st.version, 'offered');
  }

  function start() {
    if (s.started) return;
    s.started = true;
    const every = (fn, ms) => { const id = setInterval(() => safely(fn), ms); s.timers.push(() => clearInterval(id)); };
    const once = (fn, ms) => { const id = setTimeout(() => safely(fn), ms); s.timers.push(() => clearTimeout(id)); };
    every(tick, DEFAULTS.tickMs);
    once(() => { readTutorial(); every(readTutorial, DEFAULTS.tutorialEveryMs); }, DEFAULTS.tutorialFirstMs);
    once(wrapUpdater, DEFAULTS.updateWrapMs);
    every(offeredUpdate, DEFAULTS.updateEveryMs);
    s.onClick = click;
    safely(() => doc().addEventListener('click', s.onClick, true));
  }
  function stop() {
    for (const fn of s.timers.splice(0)) safely(fn);
    if (s.onClick) safely(() => doc().removeEventListener('click', s.onClick, true));
    s.onClick = null;
    s.started = false;
  }
  function configure(next) { services = Object.assign({}, services, next || {}); }

  root.K4TelemetryHooks = { configure, start, stop, DEFAULTS, _tick: tick, _buttonName: buttonName };
  if (root.document) start();
})(typeof window !== 'undefined' ? window : globalThis);
