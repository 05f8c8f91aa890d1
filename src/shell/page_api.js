// The shell's page API: injected at document start into every app page (never into remote
// pages), before any page script runs. `uiwin` and the child bridges are built on it.
//
// window.__K4__ (frozen):
//   invoke(command, args?, options?) → Promise
//       args: a plain object or array, sent as JSON; or bytes (ArrayBuffer, a typed array, a
//       DataView, or a Blob/File), sent as the raw body — a copy of exactly the view's range.
//       options.headers: {name: ASCII text} — the raw-body commands' other arguments.
//       Resolves the JSON reply, or an ArrayBuffer when the command answers with bytes.
//       Rejects with the rejection value (a JSON value; mostly a string).
//   listen(event, handler) → Promise<unlisten()>
//       handler({event, payload, windowLabel}). Events that arrived before the first listener
//       of their name are kept (in order, at most 2048) and handed to it.
//   once(event, handler) → Promise<unlisten()>
//   emit(event, payload) → Promise        to every app page (the shell relays it)
//   emitTo(label, event, payload) → Promise
//   platform(command, args?) → Promise     a shell platform command "<area>|<operation>"
//   encoders: {video, audio}, each "web" where the view's own WebCodecs encoder (H.264, AAC)
//       works, or "native" where the shell's encoder commands stand in for it
//   window: the current window
//       label
//       cursorPosition(), outerPosition(), innerPosition() → Promise<{x, y}> (physical pixels)
//       innerSize(), outerSize() → Promise<{width, height}> (physical pixels)
//       scaleFactor() → Promise<number>
//       isVisible() → Promise<boolean>
//       startDragging(), close(), center(), setAlwaysOnTop(on), setFocusable(on),
//       setIgnoreCursorEvents(ignore) → Promise
//   "k4://window-moved" ({x, y}: the window's new outer position, physical pixels) after each
//   move of the window.
//   The shell's file-drag events of a window: "k4://drag-over", "k4://drag-drop" (payload
//   {paths, position: {x, y}}) and "k4://drag-leave" (null).
//
// window.alert, confirm and prompt return a refused promise and show nothing.
//
// Nothing but invoke posts to the channel, and invoke never sends a Blob, File or FormData:
// such a body crashes the web view's process, so Blobs are read into an ArrayBuffer first.
(function () {
  'use strict';
  if (window.__K4__) return;
  var transport = window.__K4_TRANSPORT__ || { kind: 'ipc' };
  try { delete window.__K4_TRANSPORT__; } catch (e) { window.__K4_TRANSPORT__ = undefined; }

  var label = String(transport.label || 'main');
  // "native" (both), "audio" (only AAC), anything else the view's own.
  var encoderKind = String(transport.encoders || window.__K4_ENCODERS__ || 'web');
  var encoders = Object.freeze({
    video: encoderKind === 'native' ? 'native' : 'web',
    audio: encoderKind === 'native' || encoderKind === 'audio' ? 'native' : 'web',
  });
  try { delete window.__K4_ENCODERS__; } catch (e) { window.__K4_ENCODERS__ = undefined; }
  var http = transport.kind === 'http';
  // A test browser runs init scripts in the blank document before the page too; that one has
  // no origin of its own and gets nothing.
  if (http && location.origin === 'null') return;

  function endpoint(path) {
    return http ? transport.base + 'ipc/' + path : 'ipc://localhost/' + path;
  }

  function baseHeaders() {
    var h = {};
    if (http) {
      h['X-K4-Token'] = transport.token;
      h['X-K4-Label'] = label;
      h['X-K4-Page'] = transport.page || location.pathname;
    }
    return h;
  }

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v) || (typeof Blob !== 'undefined' && v instanceof Blob);
  }

  async function toBody(args) {
    if (typeof Blob !== 'undefined' && args instanceof Blob) return await args.arrayBuffer();
    if (args instanceof ArrayBuffer) return args.slice(0);
    if (ArrayBuffer.isView(args)) {
      return new Uint8Array(args.buffer, args.byteOffset, args.byteLength).slice().buffer;
    }
    return null;
  }

  function parseText(text) {
    if (text === '') return null;
    try { return JSON.parse(text); } catch (e) { return text; }
  }

  async function post(path, args, options) {
    if (typeof FormData !== 'undefined' && args instanceof FormData) {
      throw 'FormData 不能发给外壳，请先转成字节';
    }
    var headers = baseHeaders();
    var extra = (options && options.headers) || {};
    Object.keys(extra).forEach(function (k) { headers[k] = String(extra[k]); });
    var body;
    if (isBytes(args)) {
      body = await toBody(args);
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['Content-Type'] = 'application/json';
    }
    var res;
    try {
      res = await fetch(endpoint(path), { method: 'POST', headers: headers, body: body, cache: 'no-store' });
    } catch (e) {
      throw '外壳通道不可用: ' + (e && e.message ? e.message : String(e));
    }
    var kind = res.headers.get('X-K4-Reply');
    if (res.status === 200) {
      if (kind === 'bytes') return await res.arrayBuffer();
      return parseText(await res.text());
    }
    throw parseText(await res.text());
  }

  function invoke(command, args, options) {
    return post(encodeURIComponent(String(command)), args, options);
  }

  function platform(command, args) {
    var parts = String(command).split('|');
    return post('__k4/' + parts.map(encodeURIComponent).join('/'), args === undefined ? {} : args);
  }

  // ---- events

  var listeners = new Map();  // name → Set of handlers
  var early = [];             // [name, payload] that came before any listener of the name
  var EARLY_MAX = 2048;

  function deliverOne(name, payload) {
    var set = listeners.get(name);
    if (!set || set.size === 0) {
      early.push([name, payload]);
      if (early.length > EARLY_MAX) early.shift();
      return;
    }
    Array.from(set).forEach(function (h) {
      try { h({ event: name, payload: payload, windowLabel: label }); } catch (e) { console.error(e); }
    });
  }

  function deliver(list) {
    for (var i = 0; i < list.length; i++) deliverOne(list[i][0], list[i][1]);
  }

  function listen(name, handler) {
    name = String(name);
    if (typeof handler !== 'function') return Promise.reject('listen 需要一个函数');
    var set = listeners.get(name);
    var first = !set || set.size === 0;
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(handler);
    if (first) {
      var mine = [];
      early = early.filter(function (e) { if (e[0] === name) { mine.push(e); return false; } return true; });
      if (mine.length) {
        queueMicrotask(function () {
          mine.forEach(function (e) {
            if (set.has(handler)) {
              try { handler({ event: name, payload: e[1], windowLabel: label }); } catch (err) { console.error(err); }
            }
          });
        });
      }
    }
    var unlisten = function () { set.delete(handler); };
    return Promise.resolve(unlisten);
  }

  function once(name, handler) {
    var off = null;
    var p = listen(name, function (ev) { if (off) off(); else done = true; handler(ev); });
    var done = false;
    return p.then(function (u) { off = u; if (done) u(); return u; });
  }

  // Listeners see every event in the order it was sent; a large one may come in one of two
  // ways, and what comes after it waits until it is in.
  var held = [];  // {list, ready} in arrival order, from the first large event not yet in
  function deliverInOrder(list) {
    if (held.length) held.push({ list: list, ready: true });
    else deliver(list);
  }
  function releaseHeld() {
    while (held.length && held[0].ready) deliver(held.shift().list);
  }

  // In pieces of its JSON text, each from its own evaluation; the last call puts them together
  // (the program's shell: its custom-scheme replies reach the page a few kilobytes at a time).
  // A missing piece (a new document began between them) answers false, and the shell sends the
  // whole event again.
  var pieces = { id: -1, parts: [] };
  function piece(id, index, text) {
    if (pieces.id !== id) pieces = { id: id, parts: [] };
    pieces.parts[index] = text;
    return true;
  }
  // With `starts` the pieces hold several texts: the envelope first, then its long strings,
  // each standing in it as `mark` and its number (they are taken as they are, not parsed).
  function deliverPieces(id, count, starts, mark) {
    var parts = pieces.parts;
    if (pieces.id !== id || parts.length !== count) return false;
    for (var i = 0; i < count; i++) if (typeof parts[i] !== 'string') return false;
    pieces = { id: -1, parts: [] };
    var envelope;
    // Text that is not JSON would fail each time it came again, so it is dropped at once.
    try {
      if (!starts) envelope = JSON.parse(parts.join(''));
      else {
        var texts = starts.map(function (s, k) { return parts.slice(s, k + 1 < starts.length ? starts[k + 1] : count).join(''); });
        envelope = JSON.parse(texts[0], function (key, value) {
          if (typeof value !== 'string' || value.length <= mark.length || value.lastIndexOf(mark, 0) !== 0) return value;
          var n = Number(value.slice(mark.length));
          return Number.isInteger(n) && n >= 1 && n < texts.length ? texts[n] : value;
        });
      }
    } catch (e) { console.error(e); return true; }
    deliverInOrder([envelope]);
    return true;
  }

  // Or, from the test host's event stream, as a handle: the text waits in the host and the page
  // reads it as the reply to one channel request (Chromium reads a stream event of tens of
  // megabytes on the page's one thread, a reply of that size mostly off it). A handle the host
  // no longer holds answers an error, and that event is dropped.
  function deliverHandle(id) {
    var slot = { list: [], ready: false };
    held.push(slot);
    post('__k4/event/take/' + encodeURIComponent(String(id)), {}).then(function (envelope) {
      if (envelope && typeof envelope === 'object' && typeof envelope.event === 'string') slot.list = [[envelope.event, envelope.payload]];
      else console.error('事件内容无效');
    }, function (e) {
      console.error('事件没取到: ' + (e && e.message ? e.message : String(e)));
    }).then(function () {
      slot.ready = true;
      releaseHeld();
    });
    return true;
  }

  Object.defineProperty(window, '__k4_deliver', { value: deliverInOrder, writable: false, configurable: false });
  Object.defineProperty(window, '__k4_piece', { value: piece, writable: false, configurable: false });
  Object.defineProperty(window, '__k4_deliver_pieces', { value: deliverPieces, writable: false, configurable: false });

  // The built-in dialogs go to the shell's dialog commands, which no page may call: each
  // answers a refused promise and shows nothing, so no flow can take a promise for a yes.
  // Every question goes through the program's own in-page cards.
  ['alert', 'confirm', 'prompt'].forEach(function (name) {
    var command = name === 'alert' ? 'dialog|message' : name === 'confirm' ? 'dialog|ask' : 'dialog|prompt';
    window[name] = function () { return Promise.reject(command + ' not allowed by ACL'); };
  });

  if (http) {
    var es = new EventSource(transport.base + 'events?envelope=1&label=' + encodeURIComponent(label) +
      '&token=' + encodeURIComponent(transport.token));
    es.onmessage = function (m) {
      try {
        var env = JSON.parse(m.data);
        if (env.handle !== undefined) deliverHandle(env.handle);
        else deliverInOrder([[env.event, env.payload]]);
      } catch (e) { console.error(e); }
    };
  }

  function win(op) {
    return function (arg) {
      var args = {};
      if (arg !== undefined) args.value = arg;
      return platform('window|' + op, args);
    };
  }

  var api = {
    invoke: invoke,
    listen: listen,
    once: once,
    emit: function (event, payload) {
      return platform('event|emit', { event: String(event), payload: payload === undefined ? null : payload });
    },
    emitTo: function (target, event, payload) {
      return platform('event|emit_to', { target: String(target), event: String(event), payload: payload === undefined ? null : payload });
    },
    platform: platform,
    encoders: encoders,
    window: Object.freeze({
      label: label,
      cursorPosition: win('cursor_position'),
      outerPosition: win('outer_position'),
      innerPosition: win('inner_position'),
      innerSize: win('inner_size'),
      outerSize: win('outer_size'),
      scaleFactor: win('scale_factor'),
      isVisible: win('is_visible'),
      startDragging: win('start_dragging'),
      close: win('close'),
      center: win('center'),
      setAlwaysOnTop: win('set_always_on_top'),
      setFocusable: win('set_focusable'),
      setIgnoreCursorEvents: win('set_ignore_cursor_events'),
    }),
  };
  Object.defineProperty(window, '__K4__', { value: Object.freeze(api), writable: false, configurable: false, enumerable: false });
})();
