/* K4NativeCodecs — the VideoEncoder / AudioEncoder / VideoFrame / AudioData calls the video
 * writer uses, on the shell's own encoder commands, for web views whose WebCodecs do not work
 * (WebKitGTK: its VideoEncoder ends the web process, its AudioEncoder knows no AAC). The shell
 * says which its pages use, per kind (`__K4__.encoders`); nothing here asks the web view's own
 * encoders anything, because asking is already what ends the process.
 *
 * Frames go to the shell as raw RGBA bodies, samples as planar 32-bit floats; chunks come back
 * with their decoder description, one request at a time per encoder, in order. Chunks are plain
 * objects ({type, timestamp, duration, byteLength, data, copyTo}), not EncodedVideoChunk: on
 * the same web view even constructing one of those ends the process. */
(function (root) {
  'use strict';

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const shell = () => root.__K4__ || null;
  // Whether the shell's encoder stands in for the view's own: kind "video" or "audio".
  const active = (kind) => {
    const s = shell();
    if (!s || typeof s.invoke !== 'function' || !s.encoders) return false;
    return s.encoders[kind === 'audio' ? 'audio' : 'video'] === 'native';
  };
  const asError = (e) => (e instanceof Error ? e : new Error(str(e) || '本机编码器出错了'));

  function fromBase64(b64) {
    const bin = root.atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // The body of an encode or flush answer: a big-endian length, that much JSON, the chunks'
  // bytes back to back.
  function parseChunks(buffer) {
    // A tag test, not instanceof: the shell's answer may come from another script world.
    const bytes = ArrayBuffer.isView(buffer) ? new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength) : new Uint8Array(buffer);
    if (bytes.length < 4) throw new Error('本机编码器的回包太短');
    const n = ((bytes[0] << 24) >>> 0) + (bytes[1] << 16) + (bytes[2] << 8) + bytes[3];
    if (4 + n > bytes.length) throw new Error('本机编码器的回包不完整');
    const head = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + n)));
    let at = 4 + n;
    const chunks = [];
    for (const c of head.chunks || []) {
      const size = Number(c.size) || 0;
      if (at + size > bytes.length) throw new Error('本机编码器的回包不完整');
      const data = bytes.slice(at, at + size);
      at += size;
      chunks.push({
        type: c.type === 'key' ? 'key' : 'delta', timestamp: Number(c.timestamp) || 0, duration: Number(c.duration) || 0,
        byteLength: size, data, copyTo(dst) { new Uint8Array(dst.buffer || dst, dst.byteOffset || 0, size).set(data); },
      });
    }
    return { chunks, description: head.description ? fromBase64(head.description) : null };
  }

  // One encoder: its requests run one after the other, so chunks come out in input order. As
  // the web view's own, it says with a "dequeue" event (and `ondequeue`) each time its queue
  // got shorter, so a writer that keeps the queue short waits for that instead of looking.
  class Encoder extends root.EventTarget {
    constructor(kind, init) {
      super();
      if (!init || typeof init.output !== 'function' || typeof init.error !== 'function') throw new TypeError('需要 output 和 error 回调');
      this.ondequeue = null;
      // The handler property runs as a listener does: what it throws is reported, not thrown here.
      this.addEventListener('dequeue', (event) => { if (typeof this.ondequeue === 'function') this.ondequeue(event); });
      this._kind = kind;
      this._output = init.output;
      this._error = init.error;
      this._chain = Promise.resolve();
      this._session = 0;
      this._config = null;
      this._described = '';
      this._failed = null;
      this.state = 'unconfigured';
      this.encodeQueueSize = 0;
    }
    _run(step) {
      const next = this._chain.then(() => (this._failed || this.state === 'closed' ? null : step()));
      this._chain = next.catch((e) => this._fail(e));
      return next;
    }
    _fail(e) {
      if (this._failed || this.state === 'closed') return;
      this._failed = asError(e);
      this.state = 'closed';
      this._closeSession();
      try { this._error(this._failed); } catch (_) { /* the writer's own handler */ }
    }
    _closeSession() {
      const id = this._session;
      this._session = 0;
      if (id) Promise.resolve(shell().invoke('native_encoder_close', { session: id })).catch(() => {});
    }
    configure(config) {
      if (this.state === 'closed') throw new Error('编码器已经关了');
      if (!active(this._kind)) throw new Error('这个窗口没有本机编码器');
      this.state = 'configured';
      this._config = Object.assign({}, config);
      this._run(async () => {
        const c = this._config;
        const args = this._kind === 'video'
          ? { kind: 'video', codec: str(c.codec), width: Number(c.width), height: Number(c.height), bitrate: Number(c.bitrate) || 0, framerate: Number(c.framerate) || 30 }
          : { kind: 'audio', codec: str(c.codec), sampleRate: Number(c.sampleRate), numberOfChannels: Number(c.numberOfChannels), bitrate: Number(c.bitrate) || 0 };
        const reply = await shell().invoke('native_encoder_open', args);
        if (!reply || reply.ok !== true) throw new Error(str(reply && reply.error) || '本机编码器打不开');
        this._session = Number(reply.session);
      });
    }
    _deliver(buffer) {
      const { chunks, description } = parseChunks(buffer);
      for (const chunk of chunks) {
        let meta;
        const key = description ? Array.prototype.join.call(description, ',') : '';
        if (description && key !== this._described) {
          this._described = key;
          const c = this._config;
          meta = { decoderConfig: this._kind === 'video'
            ? { codec: str(c.codec), codedWidth: Number(c.width), codedHeight: Number(c.height), description }
            : { codec: str(c.codec), sampleRate: Number(c.sampleRate), numberOfChannels: Number(c.numberOfChannels), description } };
        }
        this._output(chunk, meta);
      }
    }
    _send(body, headers) {
      if (this.state !== 'configured') throw new Error('编码器还没配置好');
      this.encodeQueueSize++;
      this._run(async () => {
        const h = Object.assign({ session: String(this._session) }, headers);
        this._deliver(await shell().invoke('native_encoder_encode', body, { headers: h }));
      }).catch(() => { /* reported through the error callback */ }).then(() => { this.encodeQueueSize--; this._dequeued(); });
    }
    _dequeued() { this.dispatchEvent(new root.Event('dequeue')); }
    flush() {
      if (this.state !== 'configured') return Promise.reject(this._failed || new Error('编码器还没配置好'));
      return this._run(async () => {
        this._deliver(await shell().invoke('native_encoder_flush', { session: this._session }));
      }).then(() => { if (this._failed) throw this._failed; }, (e) => { throw this._failed || asError(e); });
    }
    close() {
      if (this.state === 'closed') return;
      this.state = 'closed';
      // A close after the queued work (a flush awaited first has already drained it).
      this._chain.then(() => this._closeSession(), () => this._closeSession());
    }
  }

  class VideoEncoder extends Encoder {
    constructor(init) { super('video', init); }
    encode(frame, options) {
      if (!frame || !frame.data) throw new TypeError('需要本机编码器的画面（K4NativeCodecs.VideoFrame）');
      this._send(frame.data, {
        timestamp: String(Math.max(0, Math.round(frame.timestamp || 0))),
        duration: String(Math.max(0, Math.round(frame.duration || 0))),
        key: options && options.keyFrame ? '1' : '0',
      });
    }
  }

  class AudioEncoder extends Encoder {
    constructor(init) { super('audio', init); }
    encode(data) {
      if (!data || !data.data) throw new TypeError('需要本机编码器的声音（K4NativeCodecs.AudioData）');
      this._send(data.data, { timestamp: String(Math.max(0, Math.round(data.timestamp || 0))), frames: String(data.numberOfFrames) });
    }
  }

  // A frame as the shell takes it: the canvas's RGBA pixels, read at once.
  class VideoFrame {
    constructor(source, init) {
      const w = source.width, h = source.height;
      let ctx = null;
      // The context the canvas already has (the writer draws with willReadFrequently).
      try { ctx = source.getContext ? source.getContext('2d', { willReadFrequently: true }) : null; } catch (_) { ctx = null; }
      if (!ctx) {
        const c = root.document.createElement('canvas');
        c.width = w; c.height = h;
        ctx = c.getContext('2d');
        ctx.drawImage(source, 0, 0);
      }
      this.data = new Uint8Array(ctx.getImageData(0, 0, w, h).data.buffer);
      this.codedWidth = w;
      this.codedHeight = h;
      this.timestamp = Number(init && init.timestamp) || 0;
      this.duration = Number(init && init.duration) || 0;
    }
    close() { this.data = null; }
  }

  // Planar 32-bit float samples, channel 0's block first.
  class AudioData {
    constructor(init) {
      if (!init || init.format !== 'f32-planar') throw new TypeError('本机编码器只收 f32-planar 的声音');
      const d = init.data;
      this.data = ArrayBuffer.isView(d) ? new Uint8Array(d.buffer, d.byteOffset, d.byteLength) : new Uint8Array(d);
      this.format = 'f32-planar';
      this.sampleRate = init.sampleRate;
      this.numberOfFrames = init.numberOfFrames;
      this.numberOfChannels = init.numberOfChannels;
      this.timestamp = init.timestamp;
    }
    close() { this.data = null; }
  }

  root.K4NativeCodecs = Object.freeze({ active, VideoEncoder, AudioEncoder, VideoFrame, AudioData, parseChunks });
})(typeof self !== 'undefined' ? self : globalThis);
