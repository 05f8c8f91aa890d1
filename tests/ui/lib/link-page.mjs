// A jsdom main page with the link client and the error stack (the base, state, link/collapse
// and error parts of the main script) on a controllable clock, and a stand-in for the page
// bridge's `uiwin.link` that answers `link_enqueue` the way the back end does.
import { makePage, joinMain } from './page.mjs';
import { skeleton } from './kit-page.mjs';

// A clock the page's timers, Date.now and animation frames all run on. `advance` fires every
// timer that falls due, in time order, with Date.now at its due time.
export function installClock(window, start = 1_700_000_000_000) {
  let now = start;
  let seq = 0;
  const timers = new Map();
  window.Date.now = () => now;
  window.setTimeout = (fn, ms = 0, ...args) => { const id = ++seq; timers.set(id, { at: now + Math.max(0, Number(ms) || 0), fn, args, every: 0 }); return id; };
  window.setInterval = (fn, ms = 0, ...args) => { const id = ++seq; const every = Math.max(1, Number(ms) || 0); timers.set(id, { at: now + every, fn, args, every }); return id; };
  window.clearTimeout = (id) => { timers.delete(id); };
  window.clearInterval = (id) => { timers.delete(id); };
  window.requestAnimationFrame = (fn) => window.setTimeout(() => fn(now), 16);
  window.cancelAnimationFrame = (id) => { timers.delete(id); };
  return {
    now: () => now,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next.t.at || (t.at === next.t.at && id < next.id))) next = { id, t };
        if (!next) break;
        now = next.t.at;
        if (next.t.every) next.t.at += next.t.every; else timers.delete(next.id);
        next.t.fn(...next.t.args);
      }
      now = end;
    },
  };
}

// Lets the page's promise continuations run.
export const flush = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r)); };

// The back end's `link_enqueue` as the page sees it: a whitelisted action gets the next
// "link-<ms>-<n>" id. `deliverEarly` posts the result before the reply, as a fast plug-in can.
export function fakeLink(window, clock) {
  let n = 0;
  const handlers = { result: [], event: [] };
  const calls = [];
  const link = {
    refuse: null,          // an error text to answer instead of queueing
    throws: null,          // an error to throw from enqueue
    deliverEarly: null,    // (requestId, action) → result record posted before the reply
    answer: undefined,     // a reply to give as it is
    enqueue(action, params) {
      calls.push({ action, params });
      if (link.throws) return Promise.reject(link.throws);
      if (link.refuse) return Promise.resolve({ ok: false, error: link.refuse });
      if (link.answer !== undefined) return Promise.resolve(link.answer);
      const requestId = 'link-' + clock.now() + '-' + (++n);
      if (link.deliverEarly) {
        const r = link.deliverEarly(requestId, action);
        if (r) link.result(r);
      }
      return Promise.resolve({ ok: true, requestId, command: { requestId, action, createdAt: new Date(clock.now()).toISOString() } });
    },
    onResult(cb) { handlers.result.push(cb); return Promise.resolve(() => {}); },
    onEvent(cb) { handlers.event.push(cb); return Promise.resolve(() => {}); },
    onQueued() { return Promise.resolve(() => {}); },
    result(record) { for (const cb of handlers.result) cb(record); },
    event(record) { for (const cb of handlers.event) cb(record); },
    status: () => Promise.resolve({ ok: true, queuedIds: [] }),
    calls,
  };
  return link;
}

// `exposed` names the lexical globals of the main script that a test reads (jsdom's eval does
// not share them between evaluations).
export function linkPage({ uiwin = true, extra = [], before } = {}) {
  let clock = null;
  let link = null;
  const page = makePage({
    html: skeleton(),
    before(window) {
      clock = installClock(window);
      if (uiwin) {
        link = fakeLink(window, clock);
        window.uiwin = { link, debugLog: () => Promise.resolve() };
      }
      if (before) before(window);
    },
    scripts: ['kit/hover-intent.js', ...extra, joinMain((f) => /^(01|02|03|05)-/.test(f)) + '\n' +
      'window.__link = { linkRuntime, LINK_TESTS, LINK_DEFAULT_ACTIONS, LINK_ACTION_META, LINK_FAST_ACTIONS };'],
  });
  const rt = page.window.__link.linkRuntime;
  return { ...page, clock, link, rt, k: page.window.__link };
}
