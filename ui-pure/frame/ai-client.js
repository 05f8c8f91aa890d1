/* K4AiClient — the image-service client behind uiwin.ai: one generation payload → a batch of
 * relayed image requests (with retries, the GPT task polls, the progress events and cancel),
 * sent through the page's relay (uiwin.http). The bridge adapter makes one with its http. */
(function (root) {
  'use strict';

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const obj = (v) => (v && typeof v === 'object' ? v : {});
  const noop = () => {};

  // `http()` gives the relay's calls (fetch, cancel) when a request goes out.
  function create(http) {
    // Requests go through the relay with `direct` true, so the service's own answer reaches
    // the caller whatever its status; the limits below are what the services and the page's
    // generation code are tuned against.
    const AI_BATCH_MAX = 18;
    const AI_BYTES_FROM = 32768;
    const AI_LAUNCH_GAP_MS = 120;
    const AI_RETRY_MAX = 2;
    const AI_CONNECT_GUARD_MS = 3000;
    const AI_WORKERS = 4;
    const AI_POLL_STEP_MS = 1000;
    const AI_POLL_STEPS = 3;
    const AI_POLL_LIMIT_MS = 3600000;
    const AI_POLL_ERRORS_MAX = 5;
    const AI_POLL_UNKNOWN_MAX = 20;
    // A 1×1 transparent PNG: GPT Image edits need an image even when the user gave none.
    const AI_GPT_BLANK_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR42mNgAAIAAAUAAen63NgAAAAASUVORK5CYII=';
    const AI_CANCELLED = '已取消';
    const AI_B64 = /^[A-Za-z0-9+/]*={0,2}$/;
    const AI_MIME = /^[a-z0-9][a-z0-9.+-]*\/[a-z0-9][a-z0-9.+-]*$/;

    // Task id → the calls running under it. A task may run several calls at once (the groups
    // of a shared region card); each keeps its own controllers, and a cancel reaches them all.
    const aiControllers = new Map();
    let aiSequence = 0;
    let aiLastLaunchAt = -Infinity;
    // The gap between starts is measured on the page's monotonic clock, to its fraction of a
    // millisecond: Date.now() counts whole milliseconds (two starts 120 of them apart may be
    // 119.1 ms apart) and moves with the system's time.
    const aiLaunchClock = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());

    const aiSleep = (ms) => new Promise((resolve) => root.setTimeout(resolve, Math.max(0, ms)));
    const aiLower = (v) => str(v).trim().toLowerCase();
    function aiError(message, code, extra) {
      const e = new Error(message);
      if (code) e.code = code;
      if (extra) Object.assign(e, extra);
      return e;
    }
    function aiAbortError() {
      const e = aiError(AI_CANCELLED, 'AI_CANCELLED');
      e.name = 'AbortError';
      return e;
    }
    // Relay rejections are plain texts; anything else is read for a message.
    function aiErrText(e) {
      if (typeof e === 'string') return e;
      if (e && typeof e === 'object') {
        if (typeof e.message === 'string') return e.message;
        if (typeof e.error === 'string') return e.error;
      }
      try { return JSON.stringify(e); } catch (_) { return String(e); }
    }

    function aiSlotOf(p) { return aiLower(p.connectionSlot) || aiLower(p.provider); }
    function aiIsGptImage(p) {
      return /gpt-image/i.test(str(p.model)) && aiLower(p.connectionSlot) !== 'grs' && aiLower(p.provider) !== 'grs';
    }
    function aiProtocolOf(p) {
      if (aiIsGptImage(p)) return 'openai';
      const slot = aiSlotOf(p);
      if ((slot === 'aji' || slot === 'momo') && /banana|gemini/i.test(str(p.model))) return 'gemini';
      return aiLower(p.protocol) === 'openai' ? 'openai' : 'gemini';
    }

    function aiUrl(value, label = 'API URL') {
      const text = str(value).trim();
      if (!text) throw aiError(label + '不能为空');
      let u;
      try { u = new URL(text); } catch (_) { throw aiError(label + '格式无效'); }
      if (u.protocol !== 'http:' && u.protocol !== 'https:') throw aiError(label + '只允许 http/https');
      return text.replace(/\/+$/, '');
    }

    function aiEndpoint(p, protocol, gpt, hasImages) {
      const endpoint = str(p.endpoint).trim();
      if (/^https?:\/\//i.test(endpoint)) return aiUrl(endpoint, 'Endpoint');
      const base = aiUrl(str(p.baseUrl).trim() ? p.baseUrl : p.url);
      if (endpoint) {
        if (!endpoint.startsWith('/')) throw aiError('Endpoint 路径必须以 / 开头，或填写完整 http/https URL');
        return base + endpoint;
      }
      const u = new URL(base);
      u.hash = '';
      let path = u.pathname.replace(/\/+$/, '');
      if (protocol === 'openai') {
        if (/\/images\/(generations|edits)$/i.test(path)) return u.href;
        if (gpt) path = path.replace(/\/v1beta$/i, '');
        const action = gpt || hasImages ? 'edits' : 'generations';
        path += (/\/v\d+(beta\d*)?$/i.test(path) ? '' : '/v1') + '/images/' + action;
      } else {
        const model = encodeURIComponent(str(p.model).trim().replace(/^models\//i, '').trim());
        if (!model) throw aiError('模型不能为空');
        const action = '/models/' + model + ':generateContent';
        if (path.endsWith('/v1beta' + action)) return u.href;
        // An address's own version is kept, except an OpenAI-style "/v1", which Gemini replaces by
        // its "/v1beta" (it was doubled as "/v1/v1beta"); the connection check follows the same
        // rule, so the address it passed is the one called here.
        path = path.replace(/\/images\/(generations|edits)$/i, '').replace(/\/v1$/i, '');
        path += (/\/v\d+(beta\d*)?$/i.test(path) ? '' : '/v1beta') + action;
      }
      u.pathname = path;
      return u.href;
    }

    function aiAuth(p, protocol, gpt, url, headers) {
      let mode = aiLower(p.authMode) || 'bearer';
      if (gpt && mode === 'x-goog-api-key') mode = 'bearer';
      if (!['bearer', 'query', 'x-goog-api-key'].includes(mode) || (mode === 'x-goog-api-key' && protocol === 'openai')) {
        throw aiError('请核对当前协议的鉴权方式');
      }
      const key = str(p.apiKey).trim();
      if (key) {
        if (mode === 'query') url += (url.includes('?') ? '&' : '?') + 'key=' + encodeURIComponent(key);
        else if (mode === 'x-goog-api-key') headers['x-goog-api-key'] = key;
        else headers.Authorization = 'Bearer ' + key;
      }
      return { url, mode, key };
    }

    // A data-URL prefix (up to the first comma) split off: {data, mime}.
    function aiDataUrlParts(value) {
      const t = str(value);
      const m = /^\s*data:([^;,]*)[^,]*,/i.exec(t);
      return m ? { data: t.slice(m[0].length), mime: m[1].trim().toLowerCase() } : { data: t, mime: '' };
    }
    // The main image, then each reference image, as given: [{raw, mime}].
    function aiImageList(p) {
      const out = [];
      const main = typeof p.inputImageBase64 === 'string' && p.inputImageBase64.trim() ? p.inputImageBase64 : p.inputBase64;
      if (typeof main === 'string' && main.trim()) out.push({ raw: main, mime: aiLower(p.inputMime) });
      for (const r of Array.isArray(p.refImages) ? p.refImages : []) {
        if (typeof r === 'string') {
          if (r.trim()) out.push({ raw: r, mime: '' });
        } else if (r && typeof r === 'object') {
          const t = typeof r.imageBase64 === 'string' && r.imageBase64.trim() ? r.imageBase64 : r.base64;
          if (typeof t === 'string' && t.trim()) out.push({ raw: t, mime: aiLower(r.mime) });
        }
      }
      return out;
    }
    // A type only goes into a form part's header as a plain type/subtype token.
    const aiMimeOf = (given, prefix) => [given, prefix].find((m) => m && AI_MIME.test(m)) || 'image/png';
    function aiInputImages(p) {
      return aiImageList(p).map(({ raw, mime }) => {
        const parts = aiDataUrlParts(raw);
        const data = parts.data.replace(/\s+/g, '');
        if (!data || !AI_B64.test(data) || data.length % 4 === 1 || (data.includes('=') && data.length % 4 !== 0)) {
          throw aiError('图片数据无效，请重新选择参考图或重新抓图');
        }
        return { data, mime: aiMimeOf(mime, parts.mime) };
      });
    }

    function aiRatio(v) {
      const m = /^\s*(\d+(?:\.\d+)?)\s*:\s*(\d+(?:\.\d+)?)\s*$/.exec(str(v));
      if (!m) return null;
      const w = Number(m[1]), h = Number(m[2]);
      return w > 0 && h > 0 ? w / h : null;
    }
    const aiTier = (size) => str(size).trim().toUpperCase() || '1K';
    function aiGptSize(size, aspect) {
      const tier = aiTier(size), r = aiRatio(aspect);
      const row = tier === '4K' ? ['2160x3840', '3840x2160', '3840x2160']
        : tier === '2K' ? ['1152x2048', '2048x1152', '2048x2048'] : ['1024x1536', '1536x1024', '1024x1024'];
      if (r !== null && r < 1) return row[0];
      return r !== null && r > 1 ? row[1] : row[2];
    }
    function aiOpenAiSize(size, aspect) {
      const tier = aiTier(size);
      const side = tier === '2K' ? 2048 : tier === '4K' ? 4096 : 1024;
      const r = aiRatio(aspect);
      if (r === null) return side + 'x' + side;
      return r >= 1 ? side + 'x' + Math.max(1, Math.round(side / r)) : Math.max(1, Math.round(side * r)) + 'x' + side;
    }

    function aiB64ToBytes(b64) {
      const bin = root.atob(b64);
      const out = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out;
    }
    // The whole form serialised once; the relay sends its bytes unchanged from the Base64.
    function aiMultipart(fields, images, fileField) {
      let boundary = '----K4ImageForm';
      for (let i = 0; i < 24; i++) boundary += Math.floor(Math.random() * 16).toString(16);
      const enc = new root.TextEncoder();
      const chunks = [];
      const text = (s) => chunks.push(enc.encode(s));
      for (const [name, value] of Object.entries(fields)) {
        text('--' + boundary + '\r\nContent-Disposition: form-data; name="' + name + '"\r\n\r\n' + String(value) + '\r\n');
      }
      images.forEach((img, i) => {
        const ext = img.mime === 'image/jpeg' ? 'jpg' : img.mime === 'image/webp' ? 'webp' : 'png';
        text('--' + boundary + '\r\nContent-Disposition: form-data; name="' + fileField + '"; filename="image_' + i + '.' + ext + '"\r\nContent-Type: ' + img.mime + '\r\n\r\n');
        // A capture's own bytes where the page holds them: its text is not decoded again.
        const link = root.uiwin && root.uiwin.link;
        const held = link && typeof link.captureBytes === 'function' ? link.captureBytes(img.data) : null;
        chunks.push(held || aiB64ToBytes(img.data));
        text('\r\n');
      });
      text('--' + boundary + '--\r\n');
      const all = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
      let at = 0;
      for (const c of chunks) { all.set(c, at); at += c.length; }
      return { contentType: 'multipart/form-data; boundary=' + boundary, bytes: all };
    }

    // The request of one payload: {url, headers, body, bodyEncoding, protocol, gpt, edits,
    // mode, key}; throws the user-facing text of what is wrong with the payload.
    function aiBuild(p) {
      const prompt = str(p.prompt).trim();
      if (!prompt) throw aiError('提示词不能为空');
      const gpt = aiIsGptImage(p), protocol = aiProtocolOf(p);
      const headers = { 'Content-Type': 'application/json' };
      const model = str(p.model).trim();
      const given = aiImageList(p);
      const endpoint = aiEndpoint(p, protocol, gpt, given.length > 0);
      const { url, mode, key } = aiAuth(p, protocol, gpt, endpoint, headers);
      const out = { url, headers, body: '', bodyEncoding: null, protocol, gpt, edits: false, mode, key };
      if (protocol === 'openai') {
        const images = aiInputImages(p);
        const fields = { model, prompt, n: 1, size: gpt ? aiGptSize(p.size, p.aspectRatio) : aiOpenAiSize(p.size, p.aspectRatio), response_format: 'b64_json' };
        out.edits = /\/edits$/i.test(new URL(endpoint).pathname.replace(/\/+$/, ''));
        if (out.edits) {
          let list = images;
          if (!list.length) {
            if (!gpt) throw aiError('图片编辑接口需要主图或参考图，请添加图片或改用 generations 接口');
            list = [{ data: AI_GPT_BLANK_PNG, mime: 'image/png' }];
          }
          const form = aiMultipart(fields, list, list.length > 1 && !gpt ? 'image[]' : 'image');
          headers['Content-Type'] = form.contentType;
          // The form goes to the relay as its bytes, never as Base64 text inside JSON.
          out.body = null;
          out.bodyBytes = form.bytes;
          return out;
        }
        if (images.length) throw aiError('当前 Endpoint 不支持图片输入，请改用 /images/edits；主图和参考图不会被忽略后继续生成');
        out.body = JSON.stringify(fields);
        return out;
      }
      const parts = [{ text: prompt }];
      const images = [];
      const tag = Math.random().toString(16).slice(2, 14).padEnd(12, '0');
      for (const img of given) {
        const d = aiDataUrlParts(img.raw);
        let data = d.data;
        // A capture's megabytes go to the relay as bytes, which writes their text where the mark
        // stands; an image of a few kilobytes stays in the text, where framing would save nothing.
        if (data.length >= AI_BYTES_FROM) {
          const placeholder = 'k4-image-' + tag + '-' + images.length;
          images.push({ placeholder, text: data });
          data = placeholder;
        }
        parts.push({ inlineData: { mimeType: aiMimeOf(img.mime, d.mime), data } });
      }
      if (images.length) out.images = images;
      const generationConfig = { responseModalities: ['IMAGE', 'TEXT'], temperature: 0.8, topP: 0.95, maxOutputTokens: 8192 };
      const imageConfig = {};
      const size = str(p.size).trim(), aspect = str(p.aspectRatio).trim();
      if (size && size.toLowerCase() !== 'auto') imageConfig.imageSize = size;
      if (aspect && aspect.toLowerCase() !== 'auto') imageConfig.aspectRatio = aspect;
      if (Object.keys(imageConfig).length) generationConfig.imageConfig = imageConfig;
      out.body = JSON.stringify({ contents: [{ role: 'user', parts }], generationConfig });
      return out;
    }

    // Images and result addresses of a reply, depth-first in document order. Images are told
    // apart by their whole text: equal length and an equal PNG header are no proof of equality.
    // `kept`: the images the relay kept of this reply, by the placeholder that stands for each
    // in the text (see aiKeptImages); such an image comes as {imageBase64: '', kept}.
    function aiCollect(json, kept) {
      const images = [], urls = [];
      const seenImages = new Set(), seenUrls = new Set();
      const addImage = (data, mime) => {
        const d = aiDataUrlParts(data).data;
        if (!d || seenImages.has(d)) return;
        seenImages.add(d);
        const k = kept instanceof Map ? kept.get(d) : null;
        images.push(k ? { imageBase64: '', kept: k, mime: str(mime).trim() || 'image/png' } : { imageBase64: d, mime: str(mime).trim() || 'image/png' });
      };
      const walk = (v, depth) => {
        if (!v || typeof v !== 'object' || depth > 64) return;
        if (Array.isArray(v)) { for (const x of v) walk(x, depth + 1); return; }
        const inline = v.inlineData;
        if (inline && typeof inline === 'object' && typeof inline.data === 'string' && inline.data) addImage(inline.data, inline.mimeType);
        if (typeof v.b64_json === 'string' && v.b64_json) addImage(v.b64_json, v.mime);
        else if (typeof v.image_base64 === 'string' && v.image_base64) addImage(v.image_base64, v.mime);
        if (typeof v.url === 'string' && /^https?:\/\//i.test(v.url) && !seenUrls.has(v.url)) { seenUrls.add(v.url); urls.push(v.url); }
        for (const k of Object.keys(v)) walk(v[k], depth + 1);
      };
      walk(json, 0);
      return { images, urls };
    }

    // The images the relay kept of a reply (`keepImages`): placeholder → {id, bytes, png}.
    function aiKeptImages(reply) {
      const out = new Map();
      for (const k of reply && Array.isArray(reply.keptImages) ? reply.keptImages : []) {
        if (k && typeof k.placeholder === 'string' && k.placeholder && typeof k.id === 'string' && k.id) {
          out.set(k.placeholder, { id: k.id, bytes: Math.max(0, Math.trunc(Number(k.bytes) || 0)), png: k.png === true });
        }
      }
      return out;
    }
    function aiReleaseKept(ids) {
      const link = root.uiwin && root.uiwin.link;
      if (ids.length && link && typeof link.releaseKept === 'function') { try { link.releaseKept(ids); } catch (_) {} }
    }

    function aiParse(body) {
      if (typeof body !== 'string') return null;
      try { return JSON.parse(body); } catch (_) { return null; }
    }
    const aiWord = (v) => ((typeof v === 'string' || typeof v === 'number') && String(v).trim() ? String(v) : '');
    function aiHttpFailure(reply, json) {
      const raw = typeof reply.body === 'string' ? reply.body : '';
      const j = json && typeof json === 'object' ? json : {};
      const err = j.error && typeof j.error === 'object' ? j.error : {};
      const words = aiWord(err.message) || aiWord(err.type) || aiWord(j.message) || raw.slice(0, 300);
      const status = typeof reply.status === 'number' ? reply.status : null;
      const upstream = (v) => [502, 503, 504].includes(Number(v));
      const code = /model_not_found|no available channel/i.test(raw) ? 'AI_MODEL_NO_CHANNEL'
        : (upstream(status) || upstream(err.code) ? 'AI_UPSTREAM_TIMEOUT' : 'AI_HTTP_ERROR');
      return aiError('HTTP ' + (status === null ? '?' : status) + (words.trim() ? '：' + words : ''), code, { httpStatus: status, serverBody: raw });
    }
    function aiFailureEntry(e, index) {
      const message = aiErrText(e);
      const cancelled = (e && e.name === 'AbortError') || message.includes(AI_CANCELLED);
      return {
        index,
        message: cancelled ? AI_CANCELLED : message,
        code: cancelled ? 'AI_CANCELLED' : (e && typeof e === 'object' && typeof e.code === 'string' && e.code) || 'AI_REQUEST_FAILED',
        httpStatus: e && typeof e === 'object' && typeof e.httpStatus === 'number' ? e.httpStatus : null,
        serverBody: e && typeof e === 'object' && typeof e.serverBody === 'string' ? e.serverBody : '',
      };
    }

    const aiCancelRequest = (id) => { try { Promise.resolve(http().cancel(id)).catch(noop); } catch (_) {} };
    function aiController(requestId, call) {
      const ctl = {
        aborted: call.cancelled,
        pollId: '',
        done: false,
        abort() {
          ctl.aborted = true;
          // A finished request has nothing in flight; a cancel mark for it would only linger.
          if (ctl.done) return;
          aiCancelRequest(requestId);
          if (ctl.pollId) aiCancelRequest(ctl.pollId);
        },
      };
      call.controllers.push(ctl);
      return ctl;
    }

    // Starts of image requests and downloads, across all calls, at least the gap apart. The
    // starts queue behind each other and each counts from the previous one's real start, so a
    // timer that fires late never squeezes the next start closer. The slot answers with `go`,
    // which its caller runs once its request has been handed on (go(true)) or when it gives the
    // slot up (go(false)); the next slot waits for it. The time is taken there, not when the slot
    // opens: whatever the page ran between the two once put two real starts 117 ms apart on a
    // loaded machine. A timer may end a little before the clock shows the whole gap: the wait
    // ends only once it does.
    let aiLaunchQueue = Promise.resolve();
    function aiLaunchSlot() {
      let release;
      const released = new Promise((resolve) => { release = resolve; });
      const slot = aiLaunchQueue.then(async () => {
        for (let wait; (wait = aiLastLaunchAt + AI_LAUNCH_GAP_MS - aiLaunchClock()) > 0;) await aiSleep(Math.ceil(wait));
      });
      aiLaunchQueue = slot.then(() => released, noop);
      return slot.then(() => (started) => {
        if (started) aiLastLaunchAt = aiLaunchClock();
        release();
      });
    }
    // Only failures that never reached the service are retried: a refused connection, or a
    // network error that came back at once. A time-out may have been billed; an HTTP error
    // reply is a resolved answer and never comes here.
    function aiRetryable(message, elapsed) {
      if (/已取消|AbortError|超时/.test(message)) return false;
      return message.startsWith('连不上服务器') || (message.startsWith('网络错误') && elapsed <= AI_CONNECT_GUARD_MS);
    }
    async function aiFetchWithRetry(args, ctl, label) {
      for (let attempt = 1; ; attempt++) {
        if (ctl.aborted) throw aiAbortError();
        const go = await aiLaunchSlot();
        if (ctl.aborted) { go(false); throw aiAbortError(); }
        const started = Date.now();
        try {
          let request;
          try { request = http().fetch(args); } finally { go(true); }
          return await request;
        } catch (e) {
          const message = aiErrText(e);
          const elapsed = Date.now() - started;
          if (!ctl.aborted && attempt <= AI_RETRY_MAX && aiRetryable(message, elapsed)) {
            const wait = 400 * attempt + Math.floor(Math.random() * 200);
            console.warn('[出图] ' + label + ' 第 ' + attempt + ' 次网络失败（' + elapsed + 'ms）：' + message + ' → ' + wait + 'ms 后重试');
            await aiSleep(wait);
            continue;
          }
          if (attempt > 1) throw aiError(message + '（已自动重试 ' + (attempt - 1) + ' 次）');
          throw e;
        }
      }
    }

    function aiGptTaskId(json) {
      if (!json || typeof json !== 'object') return '';
      const inner = json.data && typeof json.data === 'object' && !Array.isArray(json.data) ? json.data : null;
      return aiWord(json.task_id).trim() || (inner ? aiWord(inner.task_id).trim() : '');
    }
    // The status address of a task. With "query" authentication the key goes along: the
    // status route is billed to the same account and refuses a query without it.
    function aiGptStatusUrl(req, taskId) {
      const u = new URL(req.url);
      u.search = '';
      u.hash = '';
      const at = u.pathname.toLowerCase().lastIndexOf('/images/');
      u.pathname = (at >= 0 ? u.pathname.slice(0, at) : '/v1') + '/images/tasks/' + encodeURIComponent(taskId);
      return req.mode === 'query' && req.key ? u.href + '?key=' + encodeURIComponent(req.key) : u.href;
    }
    function aiGptTaskState(body) {
      const rec = body && typeof body === 'object' && body.data && typeof body.data === 'object' && !Array.isArray(body.data) ? body.data : body;
      const status = rec && typeof rec === 'object' ? aiLower(rec.status) : '';
      if (['failure', 'failed', 'error'].includes(status)) {
        const why = [rec.fail_reason, rec.error, rec.message].find((v) => v !== undefined && v !== null && v !== '');
        const text = why === undefined ? '未知错误' : typeof why === 'string' ? why : String(JSON.stringify(why)).slice(0, 200);
        throw aiError('GPT Image 任务失败：' + text);
      }
      if (['success', 'succeeded', 'completed', 'done', 'finished'].includes(status)) return 'done';
      return status ? 'pending' : 'unknown';
    }
    // `keep`: the caller reads the answer's images by id (see aiGenerate); the final poll's
    // images are then the relay's files, added to `kept` for the caller to hand on or let go.
    // A poll that is not the final one lets its files go at once: an hour of polls with
    // previews would otherwise fill the program's room for files.
    async function aiPollGpt(req, taskId, requestId, ctl, keep, kept) {
      const url = aiGptStatusUrl(req, taskId);
      const headers = req.headers.Authorization ? { Authorization: req.headers.Authorization } : {};
      const began = Date.now();
      let errorsInRow = 0, unknownInRow = 0;
      for (let n = 1; ; n++) {
        for (let s = 0; s < AI_POLL_STEPS; s++) {
          if (ctl.aborted) throw aiAbortError();
          await aiSleep(AI_POLL_STEP_MS);
        }
        if (ctl.aborted) throw aiAbortError();
        if (Date.now() - began >= AI_POLL_LIMIT_MS) throw aiError('GPT Image 等结果超时（1 小时）', 'AI_UPSTREAM_TIMEOUT');
        ctl.pollId = requestId + '-poll-' + n;
        let reply;
        try {
          reply = await http().fetch(Object.assign({ url, method: 'GET', headers, requestId: ctl.pollId, direct: true }, keep ? { keepImages: true } : {}));
        } catch (e) {
          const message = aiErrText(e);
          if (ctl.aborted || message.includes(AI_CANCELLED)) throw aiAbortError();
          if (++errorsInRow >= AI_POLL_ERRORS_MAX) throw aiError('GPT Image 查询结果连续失败：' + message);
          continue;
        } finally {
          ctl.pollId = '';
        }
        const held = aiKeptImages(reply);
        try {
          if (!reply || reply.ok !== true) {
            if (++errorsInRow >= AI_POLL_ERRORS_MAX) throw aiError('GPT Image 查询结果连续报错 HTTP ' + (reply && reply.status !== undefined ? reply.status : '?'));
            continue;
          }
          errorsInRow = 0;
          const body = aiParse(reply.body);
          if (body === null) continue;
          const state = aiGptTaskState(body);
          if (state === 'pending') { unknownInRow = 0; continue; }
          const got = aiCollect(body, held);
          if (got.images.length || got.urls.length) {
            for (const [placeholder, k] of held) kept.set(placeholder, k);
            held.clear();
            return got;
          }
          if (state === 'done') throw aiError('GPT Image 任务完成但没有返回图片', 'AI_NO_IMAGE_RETURNED');
          if (++unknownInRow >= AI_POLL_UNKNOWN_MAX) {
            throw aiError('GPT Image 查询结果的格式认不出来（连续 20 次没有状态也没有图）：' + str(reply.body).slice(0, 200), 'AI_NO_IMAGE_RETURNED');
          }
        } finally {
          aiReleaseKept([...held.values()].map((k) => k.id));
        }
      }
    }

    const aiMimeOfReply = (headers) => str(headers && headers['content-type']).split(';')[0].trim() || 'image/png';

    async function aiGenerate(payload) {
      const p = Object.assign({}, obj(payload));
      const taskId = str(p.taskId).trim() || 'ai-' + Date.now().toString(36) + '-' + (++aiSequence);
      const batchNum = Math.floor(Number(p.batch));
      const batch = Number.isFinite(batchNum) ? Math.min(AI_BATCH_MAX, Math.max(1, batchNum)) : 1;
      const offsetNum = Math.floor(Number(p.indexOffset));
      const offset = Number.isFinite(offsetNum) && offsetNum > 0 ? offsetNum : 0;
      const call = { slot: ++aiSequence, controllers: [], cancelled: false };
      let calls = aiControllers.get(taskId);
      if (!calls) aiControllers.set(taskId, (calls = new Set()));
      calls.add(call);

      const results = [], errors = [];
      let completed = 0, nextIndex = 0, extraIndex = batch, built = null;
      const emit = (detail) => root.dispatchEvent(new root.CustomEvent('k4-ai-progress', { detail }));
      // One payload gives one request for every image, so it is built (and a multipart form
      // serialised) once per call.
      const build = () => {
        if (!built) { try { built = { req: aiBuild(p) }; } catch (e) { built = { error: e }; } }
        if (built.error) throw built.error;
        return built.req;
      };

      const one = async (i) => {
        const requestId = taskId + '-s' + call.slot + '#' + i;
        const ctl = aiController(requestId, call);
        const label = '第 ' + (i + offset + 1) + ' 张';
        // The files the relay kept for this image's replies, by placeholder; those no result
        // took are let go at the end.
        const kept = new Map();
        const handed = new Set();
        const keep = p.keepImages === true;
        const take = (reply) => {
          const held = aiKeptImages(reply);
          for (const [placeholder, k] of held) kept.set(placeholder, k);
          return held;
        };
        try {
          const req = build();
          if (ctl.aborted) throw aiAbortError();
          // A caller that reads an image's file by id (`keepImages`) gets the answer's images so:
          // megabytes of Base64 then never come into the page inside the reply's text, nor
          // inside a downloaded image's or the final poll's.
          const reply = await aiFetchWithRetry({ url: req.url, method: 'POST', headers: req.headers, body: req.body, bodyEncoding: req.bodyEncoding, images: req.images, bodyBytes: req.bodyBytes, requestId, direct: true, keepImages: keep }, ctl, label);
          if (!reply || typeof reply !== 'object') throw aiError('HTTP ?');
          take(reply);
          if (typeof reply.status !== 'number' && reply.error) throw aiError(str(reply.error));
          const json = aiParse(reply.body);
          if (!reply.ok) throw aiHttpFailure(reply, json);
          let got = aiCollect(json, kept);
          if (!got.images.length && !got.urls.length && req.gpt && req.edits) {
            const gptTask = aiGptTaskId(json);
            if (gptTask) got = await aiPollGpt(req, gptTask, requestId, ctl, keep, kept);
          }
          const images = got.images.slice();
          for (const url of got.urls) {
            try {
              const r = await aiFetchWithRetry(Object.assign({ url, method: 'GET', requestId: requestId + '-img', responseType: 'base64', direct: true }, keep ? { keepImages: true } : {}), ctl, label + '结果图下载');
              // A kept image comes as its placeholder in place of the Base64 body.
              const k = r && typeof r === 'object' ? take(r).get(str(r.body)) : null;
              if (r && r.ok === true && r.body) images.push(k ? { imageBase64: '', kept: k, mime: aiMimeOfReply(r.headers) } : { imageBase64: str(r.body), mime: aiMimeOfReply(r.headers) });
            } catch (e) {
              if (ctl.aborted) throw aiAbortError();
              errors.push(aiFailureEntry(e, i + offset));
            }
          }
          if (ctl.aborted) throw aiAbortError();
          if (!images.length) throw aiError('API 未返回图片', 'AI_NO_IMAGE_RETURNED');
          images.forEach((img, k) => {
            const result = { imageBase64: img.imageBase64, mime: img.mime, index: k === 0 ? i : extraIndex++, taskId };
            // The caller lets the file go once it has the image.
            if (img.kept) { result.keptImage = img.kept; handed.add(img.kept.id); }
            results.push(result);
            emit({ taskId, phase: 'progress', completed: completed + 1, total: batch, index: result.index + offset, image: result });
          });
          completed += 1;
        } catch (e) {
          const entry = aiFailureEntry(e, i + offset);
          errors.push(entry);
          completed += 1;
          emit({ taskId, phase: 'progress', completed, total: batch, index: entry.index, error: entry.message, code: entry.code });
        } finally {
          ctl.done = true;
          // Kept files no result took (a reply that failed, an image the reply held twice, a
          // download or a final poll that came after a cancel).
          aiReleaseKept([...kept.values()].map((k) => k.id).filter((id) => !handed.has(id)));
        }
      };

      emit({ taskId, phase: 'started', completed: 0, total: batch });
      try {
        const worker = async () => { while (nextIndex < batch) await one(nextIndex++); };
        await Promise.all(Array.from({ length: Math.min(AI_WORKERS, batch) }, worker));
      } finally {
        calls.delete(call);
        if (!calls.size && aiControllers.get(taskId) === calls) aiControllers.delete(taskId);
      }
      results.sort((a, b) => a.index - b.index);
      if (!results.length) return { ok: false, taskId, error: errors.length ? errors[0].message : 'AI 未返回任何图片', errors };
      const result = { ok: true, taskId, results, errors, stats: { requested: batch, succeeded: results.length, failed: errors.length } };
      emit(Object.assign({ phase: 'complete' }, result));
      return result;
    }

    // Marks every call of the task cancelled (its requests not yet started stop before
    // sending) and cancels what is in flight.
    function aiCancel(taskId) {
      const calls = aiControllers.get(str(taskId));
      let any = false;
      for (const call of calls || []) {
        any = true;
        call.cancelled = true;
        for (const ctl of call.controllers) ctl.abort();
      }
      return Promise.resolve({ ok: true, cancelled: any });
    }

    return {
      generate: (payload) => aiGenerate(payload),
      cancel: (taskId) => aiCancel(taskId),
      // For tests only: the request builder's pieces.
      internals: Object.freeze({
        AI_BATCH_MAX, AI_GPT_BLANK_PNG, aiProtocolOf, aiIsGptImage, aiUrl, aiEndpoint, aiAuth, aiInputImages, aiBuild, aiCollect, aiKeptImages,
        aiGptSize, aiOpenAiSize, aiGptTaskState, aiGptStatusUrl, aiRetryable,
      }),
    };
  }

  root.K4AiClient = Object.freeze({ create });
})(window);
