// The page's contract on a preset an agent wrote: the envelope's keys, its size, identity and
// time, the preset's kind and content, and no secret and no inline picture anywhere in it.
// Pure: it never touches storage or the page; a refusal is an error whose code names it.
(function (root) {
  'use strict';

  const MAX_BYTES = 524288;
  const CATEGORY = '__agent_inbox__';
  const SCHEMA = 'lumivander-agent-preset';
  const MAX_DEPTH = 32;
  const ENVELOPE_KEYS = ['schema', 'version', 'name', 'createdAt', 'author', 'preset'];
  const KINDS = ['prompt', 'matting', 'segment', 'sam2', 'glow'];
  const PROVIDERS = ['comfyui', 'runninghub', 'openai', 'gemini', 'aji', 'momo', 'grs', 'others'];
  const RECEIVER_KEYS = ['id', 'title', 'author', 'createdAt', 'updatedAt', 'importedAt', 'category', 'source', '_isFactory', 'agentReceipt'];
  const BAD_KEYS = ['__proto__', 'prototype', 'constructor'];

  // Secrets in values: a bearer token, an OpenAI-style key, an assignment of a key, token or
  // password, and an address that carries a user name and password.
  const SECRET_TEXT = [
    /\bBearer\s+\S{8,}/i,
    /\bsk-[A-Za-z0-9_-]{16,}/,
    /\b(?:api[\s_-]?key|access[\s_-]?token|authorization|password)["']?\s*[=:]\s*["']?[^\s"',;}]+/i,
    /\bhttps?:\/\/[^\s/@:]+:[^\s/@]*@/i,
  ];
  // Keys that name a secret, with at most one character between the words.
  const SECRET_KEY = /(?:api.?key|access.?token|refresh.?token|password|secret|authori[sz]ation|cookie|credential|private.?key)/i;
  const TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,3})?(?:Z|[+-]\d{2}:\d{2})$/;

  // Plain objects of any realm (a tool's arguments may come from another one): their prototype
  // is an Object.prototype, or none.
  const isPlain = (v) => {
    if (!v || typeof v !== 'object' || Array.isArray(v)) return false;
    const proto = Object.getPrototypeOf(v);
    return proto === null || Object.getPrototypeOf(proto) === null;
  };
  function refuse(code) { const e = new Error(code); e.code = code; return e; }

  function utf8Length(s) {
    let n = 0;
    for (let i = 0; i < s.length; i += 1) {
      const c = s.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) { n += 4; i += 1; } else n += 3;
    }
    return n;
  }

  function scan(value, depth) {
    if (depth > MAX_DEPTH) throw refuse('AGENT_PRESET_TOO_DEEP');
    if (value === null || typeof value === 'boolean') return;
    if (typeof value === 'number') { if (!Number.isFinite(value)) throw refuse('AGENT_PRESET_INVALID_VALUE'); return; }
    if (typeof value === 'string') {
      if (SECRET_TEXT.some((re) => re.test(value))) throw refuse('AGENT_PRESET_CREDENTIALS');
      if (/^\s*data:image\//i.test(value)) throw refuse('AGENT_PRESET_INLINE_IMAGE');
      if (/^\s*[[{]/.test(value)) {
        let inner;
        try { inner = JSON.parse(value); } catch (_) { inner = undefined; }
        if (inner !== undefined) scan(inner, depth + 1);
      }
      return;
    }
    if (Array.isArray(value)) { for (const v of value) scan(v, depth + 1); return; }
    if (!isPlain(value)) throw refuse('AGENT_PRESET_INVALID_VALUE');
    for (const k of Object.keys(value)) {
      if (BAD_KEYS.includes(k)) throw refuse('AGENT_PRESET_INVALID_KEY');
      if (SECRET_KEY.test(k)) throw refuse('AGENT_PRESET_CREDENTIALS');
      scan(value[k], depth + 1);
    }
  }

  const cleanName = (v) => (typeof v === 'string' ? v.trim() : '');
  const nameOk = (s) => s.length >= 1 && Array.from(s).length <= 120 && !/[\u0000-\u001f\u007f]/.test(s);

  function validate(input) {
    if (!isPlain(input)) throw refuse('AGENT_PRESET_INVALID_ENVELOPE');
    let json;
    try { json = JSON.stringify(input); } catch (_) { throw refuse('AGENT_PRESET_INVALID_VALUE'); }
    if (typeof json !== 'string') throw refuse('AGENT_PRESET_INVALID_VALUE');
    if (utf8Length(json) > MAX_BYTES) throw refuse('AGENT_PRESET_TOO_LARGE');
    scan(input, 0);
    for (const k of Object.keys(input)) if (!ENVELOPE_KEYS.includes(k)) throw refuse('AGENT_PRESET_INVALID_ENVELOPE');
    if ('schema' in input && input.schema !== SCHEMA) throw refuse('AGENT_PRESET_SCHEMA');
    if ('version' in input && input.version !== 1) throw refuse('AGENT_PRESET_SCHEMA');
    const name = cleanName(input.name);
    const author = cleanName(input.author);
    if (!nameOk(name) || !nameOk(author)) throw refuse('AGENT_PRESET_IDENTITY_REQUIRED');
    const at = typeof input.createdAt === 'string' ? input.createdAt.trim() : '';
    const ms = TIME.test(at) ? Date.parse(at) : NaN;
    if (!Number.isFinite(ms)) throw refuse('AGENT_PRESET_TIME_REQUIRED');
    const p = input.preset;
    if (!isPlain(p)) throw refuse('AGENT_PRESET_INVALID_PRESET');
    const kind = p.kind === undefined || p.kind === null || p.kind === '' ? 'prompt' : p.kind;
    if (!KINDS.includes(kind)) throw refuse('AGENT_PRESET_KIND_UNSUPPORTED');
    if (typeof p.content !== 'string') throw refuse('AGENT_PRESET_CONTENT_REQUIRED');
    if (kind !== 'prompt') {
      let params;
      try { params = JSON.parse(p.content); } catch (_) { params = null; }
      if (!isPlain(params)) throw refuse('AGENT_PRESET_PARAMS_INVALID');
    }
    if (p.provider !== undefined && !PROVIDERS.includes(p.provider)) throw refuse('AGENT_PRESET_PROVIDER_UNSUPPORTED');
    if (Array.isArray(p.refImages) && p.refImages.length) throw refuse('AGENT_PRESET_RESOURCE_IMPORT_REQUIRED');
    const preset = {};
    for (const k of Object.keys(p)) if (!RECEIVER_KEYS.includes(k)) preset[k] = JSON.parse(JSON.stringify(p[k]));
    preset.kind = kind;
    return { schema: SCHEMA, version: 1, name, author, createdAt: new Date(ms).toISOString(), preset };
  }

  // Keys sorted at every level, so the same content always gives the same text and hash.
  function stable(value) {
    if (Array.isArray(value)) return '[' + value.map((v) => (v === undefined ? 'null' : stable(v))).join(',') + ']';
    if (isPlain(value)) {
      return '{' + Object.keys(value).filter((k) => value[k] !== undefined).sort().map((k) => JSON.stringify(k) + ':' + stable(value[k])).join(',') + '}';
    }
    const t = JSON.stringify(value);
    return t === undefined ? 'null' : t;
  }

  const K4AgentPresetContract = Object.freeze({ MAX_BYTES, CATEGORY, SCHEMA, validate, stable });
  root.K4AgentPresetContract = K4AgentPresetContract;
  if (typeof module === 'object' && module.exports) module.exports = K4AgentPresetContract;
})(typeof window !== 'undefined' ? window : globalThis);
