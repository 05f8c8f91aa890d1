// The assistant's flight recorder: one JSON line per event of a turn, written in order to the
// day file through the sink, and kept in memory so the panel can say where a turn is stuck.
// It only ever receives values the runtime has already scrubbed.
(function (root) {
  'use strict';

  const MAX = { text: 4000, args: 4000, result: 6000, system: 20000, turns: 30, events: 2000 };

  function cut(value, n) {
    let t;
    if (typeof value === 'string') t = value;
    else {
      try { t = JSON.stringify(value); } catch (_) { t = undefined; }
      if (t === undefined) t = String(value);
    }
    return t.length > n ? t.slice(0, n) + '…（截短，原长 ' + t.length + '）' : t;
  }
  function hash(text) {
    const s = String(text === undefined || text === null ? '' : text);
    let h = 5381;
    for (let i = 0; i < s.length; i += 1) h = (Math.imul(h, 33) + s.charCodeAt(i)) >>> 0;
    return h.toString(36) + '-' + s.length;
  }
  const pad = (n) => String(n).padStart(2, '0');
  function day(t) {
    const d = new Date(t);
    return String(d.getFullYear()).padStart(4, '0') + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  }
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

  function recorder(options) {
    const o = isObject(options) ? options : {};
    const sink = typeof o.sink === 'function' ? o.sink : null;
    const context = typeof o.context === 'function' ? o.context : () => ({});
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    const turns = [];
    const systems = new Set();
    let open = null;
    let seq = 0;
    let chain = Promise.resolve();
    let sinkError = '';

    function write(type, fields, turnId) {
      const t = now();
      const row = Object.assign({ v: 1, t, at: new Date(t).toISOString(), type }, fields || {});
      if (row.turn === undefined && (turnId || open)) row.turn = turnId || open.id;
      const owner = turnId ? turns.find((x) => x.id === turnId) : open;
      if (owner) {
        owner.events.push(row);
        if (owner.events.length > MAX.events) owner.events.splice(0, owner.events.length - MAX.events);
      }
      if (!sink) return;
      let line;
      try { line = JSON.stringify(row); } catch (_) { return; }
      chain = chain.then(() => sink(day(t), line)).then((r) => {
        if (r && r.ok === false) sinkError = String(r.error || '写不进去');
        else sinkError = '';
      }, (e) => { sinkError = String((e && e.message) || e || '写不进去'); });
    }
    function setState(state, detail) {
      if (!open) return;
      open.state = state;
      open.detail = detail || '';
      open.since = now();
    }
    function ctx() {
      try { const c = context(); return isObject(c) ? c : {}; } catch (_) { return {}; }
    }
    function finish(info) {
      const i = isObject(info) ? info : {};
      const turn = open;
      if (!turn) return;
      const fields = { reason: i.reason || 'done', ms: now() - turn.startedAt, rounds: turn.rounds, tools: turn.tools };
      if (i.error) { fields.error = cut(i.error, 600); fields.code = i.code ? String(i.code) : ''; }
      write('turn-end', fields);
      turn.ended = now();
      turn.state = 'idle';
      turn.running = {};
      open = null;
    }
    const guarded = (fn) => (...args) => { try { return fn(...args); } catch (_) { return undefined; } };

    const api = {
      begin: guarded((info) => {
        const i = isObject(info) ? info : {};
        if (open && !open.ended) finish({ reason: 'superseded' });
        const t = now();
        seq += 1;
        open = { id: 'T' + t.toString(36) + '-' + seq, startedAt: t, events: [], rounds: 0, tools: 0, state: 'starting', since: t, detail: '', ended: 0, running: {} };
        turns.push(open);
        if (turns.length > MAX.turns) turns.splice(0, turns.length - MAX.turns);
        const system = String(i.system || '');
        const systemHash = hash(system);
        if (system && !systems.has(systemHash)) {
          systems.add(systemHash);
          write('system', { hash: systemHash, chars: system.length, text: cut(system, MAX.system) });
        }
        const c = ctx();
        write('turn-start', {
          user: cut(i.user || '', MAX.text), hasImage: !!i.hasImage, model: i.model || '', protocol: i.protocol || '',
          maxRounds: i.maxRounds, systemHash, tools: Array.isArray(i.tools) ? i.tools.slice() : [],
          context: { mode: c.mode, care: c.care, fallback: c.fallback, conversation: c.conversation, scope: c.scope },
        });
      }),
      round: guarded((info) => {
        const i = isObject(info) ? info : {};
        const r = Number(i.round) || 0;
        if (open) open.rounds = Math.max(open.rounds, r + 1);
        setState('waiting-model', '第 ' + (r + 1) + ' 圈');
        write('round-start', { round: r, messages: i.messages, chars: i.chars });
      }),
      roundEnd: guarded((info) => {
        const i = isObject(info) ? info : {};
        const fields = { round: i.round, ms: i.ms };
        if (i.error !== undefined) { fields.error = cut(i.error, 600); fields.code = i.code ? String(i.code) : ''; }
        else {
          fields.text = cut(i.text || '', MAX.text);
          fields.calls = (Array.isArray(i.calls) ? i.calls : []).map((c) => ({ name: c && c.name, args: cut(c && c.arguments !== undefined ? c.arguments : {}, MAX.args) }));
          if (i.usage !== undefined) fields.usage = i.usage;
        }
        setState('thinking', '');
        write('round-end', fields);
      }),
      toolStart: guarded((info) => {
        const i = isObject(info) ? info : {};
        if (open) { open.tools += 1; open.running[i.id] = { name: i.name, since: now() }; }
        setState('running-tool', i.name || '');
        write('tool-start', { id: i.id, name: i.name, parallel: !!i.parallel, args: cut(i.args !== undefined ? i.args : {}, MAX.args) });
      }),
      toolEnd: guarded((info) => {
        const i = isObject(info) ? info : {};
        const r = isObject(i.result) ? i.result : {};
        const fields = { id: i.id, name: i.name, ms: i.ms, ok: r.ok !== false };
        if (r.ok === false) { fields.code = r.code ? String(r.code) : ''; fields.message = cut(r.message || '', 600); }
        fields.result = cut(i.result !== undefined ? i.result : null, MAX.result);
        if (open) {
          delete open.running[i.id];
          if (!Object.keys(open.running).length) setState('thinking', '');
        }
        write('tool-end', fields);
      }),
      note: guarded((t, extra) => {
        write('note', Object.assign({}, isObject(extra) ? extra : {}, { text: cut(t === undefined ? '' : t, 1000) }));
      }),
      end: guarded((info) => finish(info)),
      live() {
        if (!open) return { state: 'idle', sinkError };
        const t = now();
        return {
          turn: open.id, state: open.state, detail: open.detail,
          seconds: Math.round((t - open.since) / 1000), turnSeconds: Math.round((t - open.startedAt) / 1000),
          rounds: open.rounds, tools: open.tools,
          running: Object.values(open.running).map((r) => ({ tool: r.name, seconds: Math.round((t - r.since) / 1000) })),
          sinkError,
        };
      },
      recent(n) {
        const k = Number(n) > 0 ? Math.floor(Number(n)) : 5;
        return turns.slice(-k).map((x) => ({ id: x.id, startedAt: x.startedAt, ended: x.ended, rounds: x.rounds, tools: x.tools, events: x.events.slice() }));
      },
      flush: () => chain.then(() => undefined),
      sinkError: () => sinkError,
    };
    return api;
  }

  const K4AgentTrace = { recorder, hash, day, cut, MAX };
  root.K4AgentTrace = K4AgentTrace;
  if (typeof module === 'object' && module.exports) module.exports = K4AgentTrace;
})(typeof window !== 'undefined' ? window : globalThis);
