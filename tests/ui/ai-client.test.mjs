// The page's image-service client (`uiwin.ai`) on a jsdom page with a stand-in relay: how a
// payload becomes a request, how replies become images and failures, and the pacing,
// retries, polling and cancelling, all on a fake clock.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, fakeShell, closeAllPages } from './lib/page.mjs';
afterEach(closeAllPages);

const plain = (o) => JSON.parse(JSON.stringify(o));
const flush = async () => { for (let i = 0; i < 6; i++) await new Promise((r) => setImmediate(r)); };

// Timers, Date.now and performance.now of the page on one clock; `advance` fires due timers in
// time order and lets the page's promise chains run between them. Date.now counts whole
// milliseconds, as a browser's does, of a clock that may stand between two.
function installClock(w, start = 1_700_000_000_000) {
  let now = start, seq = 0;
  const timers = new Map();
  w.Date.now = () => Math.floor(now);
  Object.defineProperty(w.performance, 'now', { configurable: true, value: () => now - start });
  w.setTimeout = (fn, ms = 0, ...args) => { const id = ++seq; timers.set(id, { at: now + Math.max(0, Number(ms) || 0), fn, args }); return id; };
  w.clearTimeout = (id) => { timers.delete(id); };
  return {
    now: () => now,
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        await flush();
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next.t.at || (t.at === next.t.at && id < next.id))) next = { id, t };
        if (!next) break;
        now = Math.max(now, next.t.at);
        timers.delete(next.id);
        next.t.fn(...next.t.args);
      }
      now = end;
      await flush();
    },
  };
}

// The byte form of a relayed request read as the relay reads it: each file's Base64 written
// where its mark stands, a whole body given back as Base64; `files` keeps the sizes that went
// as bytes.
function unframe(buffer) {
  const bytes = Buffer.from(buffer);
  const len = bytes.readUInt32LE(0);
  const head = JSON.parse(bytes.subarray(4, 4 + len).toString('utf8'));
  let at = 4 + len;
  const args = head.args;
  args.files = [];
  for (const part of head.binary) {
    const file = bytes.subarray(at, at + part.bytes);
    at += part.bytes;
    if (part.body) { args.body = file.toString('base64'); args.bodyEncoding = 'base64'; args.files.push(part.bytes); continue; }
    const text = file.toString('base64');
    assert.equal(args.body.split(part.placeholder).length, 2, 'each mark stands once in the body');
    args.body = args.body.replace(part.placeholder, text);
    args.files.push(part.bytes);
  }
  assert.equal(at, bytes.length);
  return args;
}

// The relay as the page sees it: every http_fetch is held until the test's responder (or
// the test itself) settles it; http_cancel rejects the request in flight with "已取消".
function aiPage({ random = 0.5, extra = [], start, handlers = {} } = {}) {
  const relay = { requests: [], cancels: [], respond: null, inFlight: 0, maxInFlight: 0 };
  let clock;
  const page = makePage({
    before: (w) => {
      clock = installClock(w, start);
      w.Math.random = () => random;
      const shell = fakeShell(w, {
        handlers: {
          http_fetch: (sent) => new Promise((resolve, reject) => {
            const framed = Object.prototype.toString.call(sent) === '[object ArrayBuffer]';
            const r = { args: plain(framed ? unframe(sent) : sent.args), framed, at: clock.now(), settled: false };
            const settle = (fn) => (v) => { if (r.settled) return; r.settled = true; r.value = v; relay.inFlight--; fn(v); };
            r.resolve = settle(resolve);
            r.reject = settle(reject);
            relay.inFlight++;
            relay.maxInFlight = Math.max(relay.maxInFlight, relay.inFlight);
            relay.requests.push(r);
            if (relay.respond) relay.respond(r, relay.requests.length);
          }),
          http_cancel: ({ requestId }) => {
            relay.cancels.push(requestId);
            for (const r of relay.requests) if (r.args.requestId === requestId) r.reject('已取消');
            return { ok: true, requestId };
          },
          ...handlers,
        },
      });
      w.__K4__ = shell.api;
    },
    scripts: ['frame/ai-client.js', 'frame/bridge-adapter.js', ...extra],
  });
  const w = page.window;
  const events = [];
  w.uiwin.ai.onProgress((d) => events.push(plain(d)));
  const later = (ms, fn) => w.setTimeout(fn, ms);
  return { ...page, uiwin: w.uiwin, ai: w.uiwin.ai, internals: w.uiwin.ai.__internals, relay, clock, events, later };
}

const reply = (body, status = 200, headers = { 'content-type': 'application/json' }) => ({
  ok: status >= 200 && status < 300, status, body: typeof body === 'string' ? body : JSON.stringify(body), bodyEncoding: 'text', headers, elapsedMs: 3, url: '',
});
const gemini = (...datas) => reply({ candidates: [{ content: { parts: datas.map((data) => ({ inlineData: { mimeType: 'image/png', data } })) } }] });
const BASE = { taskId: 'task', batch: 1, prompt: '一只猫', model: 'nano-banana', baseUrl: 'https://img.example', apiKey: 'sk-1' };
const GPT = { ...BASE, model: 'gpt-image-1', protocol: 'openai', size: '1K' };

async function generate(t, payload, ms = 60_000) {
  const done = t.ai.generate(payload);
  await t.clock.advance(ms);
  return plain(await done);
}

test('the batch is clamped to 1..18 and a missing one is 1', async () => {
  for (const [batch, want] of [[0, 1], ['abc', 1], [undefined, 1], [30, 18], [3, 3], ['2', 2]]) {
    const t = aiPage();
    t.relay.respond = (r, n) => r.resolve(gemini('QUFB' + n));
    const r = await generate(t, { ...BASE, batch });
    assert.equal(t.relay.requests.length, want, 'batch ' + batch);
    assert.equal(r.stats.requested, want);
  }
});

test('protocol and address of each kind of payload', () => {
  const { aiBuild } = aiPage().internals;
  const rows = [
    // GPT Image ignores the payload's protocol and the slot's Gemini rule: an OpenAI edit.
    [{ model: 'gpt-image-2', connectionSlot: 'aji', protocol: 'gemini', baseUrl: 'https://h.example' }, 'openai', 'https://h.example/v1/images/edits'],
    [{ model: 'gpt-image-1', baseUrl: 'https://h.example/api/v1beta' }, 'openai', 'https://h.example/api/v1/images/edits'],
    // GPT Image models on the platform slot are ordinary models.
    [{ model: 'gpt-image-1', connectionSlot: 'grs', protocol: 'gemini', baseUrl: 'https://h' }, 'gemini', 'https://h/v1beta/models/gpt-image-1:generateContent'],
    [{ model: 'gpt-image-1', provider: 'GRS', protocol: 'openai', baseUrl: 'https://h' }, 'openai', 'https://h/v1/images/generations'],
    // The aji and momo slots speak Gemini for Gemini models whatever the payload says.
    [{ model: 'nano-banana-2', connectionSlot: 'momo', protocol: 'openai', baseUrl: 'https://h/v1' }, 'gemini', 'https://h/v1beta/models/nano-banana-2:generateContent'],
    [{ model: 'nano-banana-2', connectionSlot: 'momo', protocol: 'gemini', baseUrl: 'https://h/v1' }, 'gemini', 'https://h/v1beta/models/nano-banana-2:generateContent'],
    [{ model: 'Gemini-3-Pro', provider: 'aji', protocol: 'openai', baseUrl: 'https://h' }, 'gemini', 'https://h/v1beta/models/Gemini-3-Pro:generateContent'],
    [{ model: 'flux', connectionSlot: 'momo', protocol: 'OpenAI', baseUrl: 'https://h/' }, 'openai', 'https://h/v1/images/generations'],
    [{ model: 'models/nano-banana', baseUrl: 'https://h' }, 'gemini', 'https://h/v1beta/models/nano-banana:generateContent'],
    [{ model: 'nano banana', baseUrl: 'https://h/x/v1beta/' }, 'gemini', 'https://h/x/v1beta/models/nano%20banana:generateContent'],
    [{ model: 'nb', baseUrl: 'https://h/v1beta/models/nb:generateContent?alt=json' }, 'gemini', 'https://h/v1beta/models/nb:generateContent?alt=json'],
    [{ model: 'nb', baseUrl: ' ', url: 'https://fallback.example' }, 'gemini', 'https://fallback.example/v1beta/models/nb:generateContent'],
    [{ model: 'flux', protocol: 'openai', baseUrl: 'https://h/api/v1/' }, 'openai', 'https://h/api/v1/images/generations'],
    [{ model: 'flux', protocol: 'openai', baseUrl: 'https://h/v1/images/edits/', inputImageBase64: 'QUFB' }, 'openai', 'https://h/v1/images/edits'],
    [{ model: 'flux', protocol: 'openai', baseUrl: 'https://h', refImages: [{ base64: 'QUFB' }] }, 'openai', 'https://h/v1/images/edits'],
    [{ model: 'flux', protocol: 'openai', baseUrl: 'https://h', endpoint: '/draw/images/generations' }, 'openai', 'https://h/draw/images/generations'],
    [{ model: 'nb', baseUrl: 'https://h', endpoint: ' https://other.example/g?x=1 ' }, 'gemini', 'https://other.example/g?x=1'],
  ];
  for (const [over, protocol, url] of rows) {
    const req = aiBuild({ ...BASE, apiKey: '', ...over });
    assert.deepEqual([req.protocol, req.url], [protocol, url], JSON.stringify(over));
  }
});

test('an address that passes the connection check is the address the run calls', () => {
  const t = aiPage({ extra: ['settings/provider-probe.js'] });
  const probe = t.window.K4ProviderProbe;
  const bases = ['https://r.test', 'https://r.test/', 'https://r.test/v1', 'https://r.test/V1/', 'https://r.test/v1beta', 'https://r.test/api/v1',
    'https://r.test/api/v2beta3', 'https://r.test/v1/images/generations'];
  const seen = [];
  for (const protocol of ['gemini', 'openai']) {
    for (const baseUrl of bases) {
      const check = probe.request({ baseUrl, protocol, apiKey: 'sk-1' }).url;
      const run = t.internals.aiBuild({ ...BASE, model: 'nano-banana', connectionSlot: 'other', provider: 'other', protocol, baseUrl }).url;
      const root = check.replace(/\/models$/, '');
      const want = protocol === 'gemini' ? root + '/models/nano-banana:generateContent' : root + '/images/generations';
      assert.equal(run, want, protocol + ' ' + baseUrl + ': the check asked ' + check);
      seen.push([protocol, baseUrl, run]);
    }
  }
  // The guide's custom channel with "/v1" and the default Gemini Image protocol.
  assert.deepEqual(seen.find(([p, b]) => p === 'gemini' && b === 'https://r.test/v1')[2], 'https://r.test/v1beta/models/nano-banana:generateContent');
});

test('the blank PNG and the GPT size go into a GPT Image edit without an input image', () => {
  const t = aiPage();
  const req = t.internals.aiBuild({ ...BASE, model: 'gpt-image-2', connectionSlot: 'aji', protocol: 'gemini', baseUrl: 'https://h.example', size: '2K', aspectRatio: 'Auto' });
  assert.deepEqual([req.body, req.bodyEncoding], [null, null], 'the form goes as its bytes, not as text');
  const form = Buffer.from(req.bodyBytes);
  const boundary = /boundary=(.+)$/.exec(req.headers['Content-Type'])[1];
  const parts = form.toString('latin1').split('--' + boundary).slice(1, -1);
  const names = parts.map((p) => /name="([^"]+)"/.exec(p)[1]);
  assert.deepEqual(names, ['model', 'prompt', 'n', 'size', 'response_format', 'image']);
  assert.match(parts[3], /\r\n\r\n2048x2048\r\n$/);
  assert.match(parts[5], /filename="image_0\.png"\r\nContent-Type: image\/png\r\n\r\n/);
  const file = Buffer.from(parts[5].split('\r\n\r\n')[1].slice(0, -2), 'latin1');
  assert.deepEqual(file, Buffer.from(t.internals.AI_GPT_BLANK_PNG, 'base64'), 'the file is the blank PNG, byte for byte');
  assert.equal(Buffer.from(t.internals.AI_GPT_BLANK_PNG, 'base64').readUInt32BE(16), 1, 'a 1-pixel wide image');
});

test('multipart forms: several images of a non-GPT model go as "image[]", with their types and names', () => {
  const { aiBuild } = aiPage().internals;
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2]).toString('base64');
  const req = aiBuild({ ...BASE, model: 'flux', protocol: 'openai', endpoint: '/v1/images/edits', inputImageBase64: 'data:image/jpeg;base64,' + jpeg,
    refImages: ['QUJD\nREVG', { imageBase64: 'AAEC', mime: 'image/webp' }, { base64: 'AAEC', mime: 'evil\r\nX-Injected: 1' }, '', null, { imageBase64: ' ' }] });
  const form = Buffer.from(req.bodyBytes).toString('latin1');
  const files = [...form.matchAll(/name="([^"]+)"; filename="([^"]+)"\r\nContent-Type: ([^\r]+)/g)].map((m) => m.slice(1));
  assert.deepEqual(files, [['image[]', 'image_0.jpg', 'image/jpeg'], ['image[]', 'image_1.png', 'image/png'], ['image[]', 'image_2.webp', 'image/webp'], ['image[]', 'image_3.png', 'image/png']]);
  assert.ok(form.includes('\r\n\r\nABCDEF\r\n'), 'white space inside Base64 is dropped and the bytes sent raw');
  assert.ok(!form.includes('X-Injected'), 'a type with a line break never reaches the form');
  const gpt = aiBuild({ ...GPT, refImages: ['QUJD', 'REVG'] });
  assert.deepEqual([...Buffer.from(gpt.bodyBytes).toString('latin1').matchAll(/form-data; name="(image[^"]*)"/g)].map((m) => m[1]), ['image', 'image']);
});

test('input image texts are checked before they are sent to an OpenAI-style service', () => {
  const { aiBuild } = aiPage().internals;
  const bad = '图片数据无效，请重新选择参考图或重新抓图';
  const rows = [['QUFB', null], ['QUE=', null], ['QQ==', null], ['QUE', null], ['QQ', null], ['Q', bad], ['QU=B', bad], ['QUFBQ=', bad], ['QUFB!', bad], ['QQ===', bad], ['data:image/png;base64,QUFB', null], ['data:image/png;base64,', bad]];
  for (const [text, want] of rows) {
    let got = null;
    try { aiBuild({ ...GPT, refImages: [text] }); } catch (e) { got = e.message; }
    assert.equal(got, want, JSON.stringify(text));
  }
});

test('authentication: bearer, query key and x-goog-api-key, and the unusable modes', () => {
  const { aiBuild } = aiPage().internals;
  const rows = [
    [{}, 'https://img.example/v1beta/models/nano-banana:generateContent', { Authorization: 'Bearer sk-1' }],
    [{ authMode: 'QUERY', apiKey: ' k+1/2 ' }, 'https://img.example/v1beta/models/nano-banana:generateContent?key=k%2B1%2F2', {}],
    [{ authMode: 'query', baseUrl: 'https://img.example/v1beta/models/nano-banana:generateContent?alt=sse' }, 'https://img.example/v1beta/models/nano-banana:generateContent?alt=sse&key=sk-1', {}],
    [{ authMode: 'x-goog-api-key' }, 'https://img.example/v1beta/models/nano-banana:generateContent', { 'x-goog-api-key': 'sk-1' }],
    [{ ...GPT, authMode: 'X-Goog-Api-Key' }, 'https://img.example/v1/images/edits', { Authorization: 'Bearer sk-1' }],
    [{ apiKey: '  ' }, 'https://img.example/v1beta/models/nano-banana:generateContent', {}],
    [{ authMode: 'basic' }, '请核对当前协议的鉴权方式'],
    [{ model: 'flux', protocol: 'openai', authMode: 'x-goog-api-key' }, '请核对当前协议的鉴权方式'],
  ];
  for (const [over, url, headers] of rows) {
    let got;
    try {
      const req = aiBuild({ ...BASE, ...over });
      const creds = Object.fromEntries(Object.entries(req.headers).filter(([k]) => k !== 'Content-Type'));
      got = [req.url, creds];
    } catch (e) { got = e.message; }
    assert.deepEqual(got, headers ? [url, headers] : url, JSON.stringify(over));
  }
});

test('sizes of GPT Image and of other OpenAI-style models', () => {
  const { aiGptSize, aiOpenAiSize } = aiPage().internals;
  const gpt = [['4K', '9:16', '2160x3840'], ['4K', '16:9', '3840x2160'], ['4K', '1:1', '3840x2160'], ['2K', 'Auto', '2048x2048'], ['2k', '3:4', '1152x2048'],
    ['2K', '1.5:1', '2048x1152'], ['1K', '2:3', '1024x1536'], [undefined, '21:9', '1536x1024'], ['Auto', undefined, '1024x1024'], ['2K', '0:1', '2048x2048']];
  for (const [size, ratio, want] of gpt) assert.equal(aiGptSize(size, ratio), want, `GPT ${size} ${ratio}`);
  const other = [['2K', '16:9', '2048x1152'], ['2K', '9:16', '1152x2048'], ['2K', 'Auto', '2048x2048'], ['1K', '3:2', '1024x683'], ['4K', '1:1', '4096x4096'],
    ['4K', '2.39:1', '4096x1714'], [undefined, undefined, '1024x1024'], ['8K', '1:1000', '1x1024']];
  for (const [size, ratio, want] of other) assert.equal(aiOpenAiSize(size, ratio), want, `${size} ${ratio}`);
});

test('a capture\'s megabytes go to the relay as bytes after the request, the same body once the relay writes them in', async () => {
  const png = Buffer.alloc(60000, 7);
  png.write('\x89PNG', 0, 'latin1');
  const cases = [
    ['a capture', png.toString('base64'), [60000]],
    ['text that is no Base64 goes as it is', '#'.repeat(40000), []],
    ['a small image stays in the text', 'QUFB', undefined],
  ];
  for (const [what, image, files] of cases) {
    const t = aiPage();
    t.relay.respond = (r) => r.resolve(gemini('QUFB'));
    const r = await generate(t, { ...BASE, inputImageBase64: image, refImages: ['QkJC'] });
    assert.equal(r.stats.requested, 1, what);
    const sent = t.relay.requests[0];
    assert.equal(sent.framed, files !== undefined, what);
    assert.deepEqual(sent.args.files, files, what);
    const parts = JSON.parse(sent.args.body).contents[0].parts;
    assert.deepEqual(parts.slice(1).map((x) => x.inlineData.data), [image, 'QkJC'], what);
    assert.deepEqual([sent.args.method, sent.args.direct, sent.args.bodyEncoding], ['POST', true, null], what);
  }
});

test('a Gemini request carries the prompt, the images and only the image settings that are set', () => {
  const { aiBuild } = aiPage().internals;
  const body = JSON.parse(aiBuild({ ...BASE, prompt: '  山  ', inputImageBase64: 'data:image/jpeg;base64,/9j/', refImages: ['QUFB', { imageBase64: 'QkJC', mime: 'image/webp' }], size: '2K', aspectRatio: 'Auto' }).body);
  assert.deepEqual(body.contents, [{ role: 'user', parts: [{ text: '山' }, { inlineData: { mimeType: 'image/jpeg', data: '/9j/' } }, { inlineData: { mimeType: 'image/png', data: 'QUFB' } }, { inlineData: { mimeType: 'image/webp', data: 'QkJC' } }] }]);
  assert.deepEqual(body.generationConfig, { responseModalities: ['IMAGE', 'TEXT'], temperature: 0.8, topP: 0.95, maxOutputTokens: 8192, imageConfig: { imageSize: '2K' } });
  assert.equal(JSON.parse(aiBuild({ ...BASE, size: 'Auto' }).body).generationConfig.imageConfig, undefined);
  assert.deepEqual(JSON.parse(aiBuild({ ...BASE, aspectRatio: '16:9' }).body).generationConfig.imageConfig, { aspectRatio: '16:9' });
  const openai = JSON.parse(aiBuild({ ...BASE, model: ' flux ', protocol: 'openai', size: '2K', aspectRatio: '16:9' }).body);
  assert.deepEqual(openai, { model: 'flux', prompt: '一只猫', n: 1, size: '2048x1152', response_format: 'b64_json' });
});

test('images and addresses are collected depth-first, each image once by its whole text', () => {
  const { aiCollect } = aiPage().internals;
  const a = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB' + 'AAAA', b = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB' + 'BBBB';
  const rows = [
    [{ data: [{ b64_json: a }], candidates: [{ content: { parts: [{ inlineData: { data: a, mimeType: 'image/png' } }] } }] }, [a], []],
    // Equal length and an equal PNG header are two different images.
    [{ data: [{ b64_json: a }, { b64_json: b }] }, [a, b], []],
    [{ data: [{ url: 'https://x/1.png' }, { url: 'HTTPS://x/2.png' }, { url: 'https://x/1.png' }, { url: 'ftp://x/3.png' }, { url: '/rel.png' }] }, [], ['https://x/1.png', 'HTTPS://x/2.png']],
    [{ parts: [{ inlineData: { data: 'data:image/webp;base64,' + a, mimeType: 'image/webp' } }, { image_base64: b, mime: 'image/jpeg' }, { image_base64: 5 }] }, [a, b], []],
    [{ deep: { er: [{ x: [{ b64_json: b }] }] }, first: { b64_json: a } }, [b, a], []],
    [null, [], []], ['text', [], []], [{ b64_json: '' }, [], []],
  ];
  for (const [json, images, urls] of rows) {
    const got = plain(aiCollect(json));
    assert.deepEqual([got.images.map((i) => i.imageBase64), got.urls], [images, urls], JSON.stringify(json));
  }
  assert.deepEqual(plain(aiCollect({ parts: [{ image_base64: b, mime: 'image/jpeg' }, { inlineData: { data: a } }] }).images.map((i) => i.mime)), ['image/jpeg', 'image/png']);
});

test('every failure of the table reaches the caller with its text and code, and no image is no failure of the call', async () => {
  const big = 'x'.repeat(400);
  const rows = [
    [{ prompt: '   ' }, null, '提示词不能为空', 'AI_REQUEST_FAILED'],
    [{ baseUrl: '' }, null, 'API URL不能为空', 'AI_REQUEST_FAILED'],
    [{ baseUrl: 'img.example' }, null, 'API URL格式无效', 'AI_REQUEST_FAILED'],
    [{ baseUrl: 'ftp://img.example' }, null, 'API URL只允许 http/https', 'AI_REQUEST_FAILED'],
    [{ endpoint: 'v1/go' }, null, 'Endpoint 路径必须以 / 开头，或填写完整 http/https URL', 'AI_REQUEST_FAILED'],
    [{ endpoint: 'https://' }, null, 'Endpoint格式无效', 'AI_REQUEST_FAILED'],
    [{ model: ' models/ ' }, null, '模型不能为空', 'AI_REQUEST_FAILED'],
    [{ authMode: 'cookie' }, null, '请核对当前协议的鉴权方式', 'AI_REQUEST_FAILED'],
    [{ model: 'flux', protocol: 'openai', inputImageBase64: '@@@@' }, null, '图片数据无效，请重新选择参考图或重新抓图', 'AI_REQUEST_FAILED'],
    [{ model: 'flux', protocol: 'openai', endpoint: '/v1/images/edits' }, null, '图片编辑接口需要主图或参考图，请添加图片或改用 generations 接口', 'AI_REQUEST_FAILED'],
    [{ model: 'flux', protocol: 'openai', endpoint: '/v1/images/generations', refImages: ['QUFB'] }, null, '当前 Endpoint 不支持图片输入，请改用 /images/edits；主图和参考图不会被忽略后继续生成', 'AI_REQUEST_FAILED'],
    [{}, (r) => r.reject('请求本身有问题: bad header'), '请求本身有问题: bad header', 'AI_REQUEST_FAILED'],
    [{}, (r) => r.resolve(reply({ error: { message: 'bad size', type: 'invalid' } }, 400)), 'HTTP 400：bad size', 'AI_HTTP_ERROR', 400],
    [{}, (r) => r.resolve(reply({ error: { type: 'quota' } }, 429)), 'HTTP 429：quota', 'AI_HTTP_ERROR', 429],
    [{}, (r) => r.resolve(reply({ message: 'slow down' }, 429)), 'HTTP 429：slow down', 'AI_HTTP_ERROR', 429],
    [{}, (r) => r.resolve(reply('', 503)), 'HTTP 503', 'AI_UPSTREAM_TIMEOUT', 503],
    [{}, (r) => r.resolve(reply({ error: { code: '504', message: 'gateway' } }, 500)), 'HTTP 500：gateway', 'AI_UPSTREAM_TIMEOUT', 500],
    [{}, (r) => r.resolve(reply({ error: { code: 'model_not_found', message: 'no such model' } }, 503)), 'HTTP 503：no such model', 'AI_MODEL_NO_CHANNEL', 503],
    [{}, (r) => r.resolve(reply('No Available Channel for model x', 500, {})), 'HTTP 500：No Available Channel for model x', 'AI_MODEL_NO_CHANNEL', 500],
    [{}, (r) => r.resolve(reply(big, 500, {})), 'HTTP 500：' + 'x'.repeat(300), 'AI_HTTP_ERROR', 500],
    [{}, (r) => r.resolve(reply({ candidates: [{ content: { parts: [{ text: '我画不了' }] } }] })), 'API 未返回图片', 'AI_NO_IMAGE_RETURNED'],
  ];
  for (const [over, respond, message, code, httpStatus = null] of rows) {
    const t = aiPage();
    t.relay.respond = respond;
    const r = await generate(t, { ...BASE, ...over });
    const what = JSON.stringify(over) + ' → ' + message;
    assert.equal(r.ok, false, what);
    assert.equal(r.error, message, what);
    assert.deepEqual([r.errors[0].message, r.errors[0].code, r.errors[0].httpStatus, r.errors[0].index], [message, code, httpStatus, 0], what);
    if (httpStatus) assert.equal(r.errors[0].serverBody, t.relay.requests[0].value.body, what);
    const ev = t.events.find((e) => e.phase === 'progress');
    assert.deepEqual([ev.error, ev.code, ev.index, ev.completed, ev.total], [message, code, 0, 1, 1], what);
    assert.ok(!t.events.some((e) => e.phase === 'complete'), 'no complete event without an image');
  }
});

test('requests go POST, direct, with unique ids per call; results, events and stats follow the batch', async () => {
  const t = aiPage();
  t.relay.respond = (r, n) => (n === 2 ? r.resolve(reply({ error: { message: 'busy' } }, 500)) : r.resolve(gemini('QUFB' + n)));
  const r = await generate(t, { ...BASE, batch: 3 });
  const ids = t.relay.requests.map((q) => q.args.requestId);
  assert.equal(new Set(ids).size, 3);
  for (const [i, id] of ids.entries()) assert.match(id, new RegExp('^task-s\\d+#' + i + '$'));
  assert.deepEqual(t.relay.requests.map((q) => [q.args.method, q.args.direct, q.args.bodyEncoding, q.args.timeoutMs]), Array(3).fill(['POST', true, null, 3600000]));
  assert.deepEqual(r.results.map((x) => [x.index, x.imageBase64, x.mime, x.taskId]), [[0, 'QUFB1', 'image/png', 'task'], [2, 'QUFB3', 'image/png', 'task']]);
  assert.deepEqual(r.stats, { requested: 3, succeeded: 2, failed: 1 });
  assert.deepEqual(t.events.map((e) => e.phase), ['started', 'progress', 'progress', 'progress', 'complete']);
  assert.deepEqual(t.events[0], { taskId: 'task', phase: 'started', completed: 0, total: 3 });
  assert.deepEqual(t.events.at(-1), { phase: 'complete', ...r });
  // A second call under the same task id never shares a request id with the first.
  const again = aiPage();
  again.relay.respond = (q) => q.resolve(gemini('QUFB'));
  const first = again.ai.generate({ ...BASE, batch: 2 }), second = again.ai.generate({ ...BASE, batch: 2 });
  await again.clock.advance(5000);
  await Promise.all([first, second]);
  assert.equal(new Set(again.relay.requests.map((q) => q.args.requestId)).size, 4);
  const auto = aiPage();
  auto.relay.respond = (q) => q.resolve(gemini('QUFB'));
  const a = await generate(auto, { ...BASE, taskId: undefined });
  assert.match(a.taskId, /^ai-[0-9a-z]+-\d+$/);
});

// The relay keeps the answer's images where the caller reads them by id: the reply's text names
// each by a placeholder, the result carries the file's id in place of the text, and files that
// no result took go at once.
test('a caller that reads the answer\'s images by id gets each as the file the relay kept, and files no result took are let go', async () => {
  const released = [];
  const t = aiPage({ handlers: { link_status: (a) => { if (a && a.release) released.push(...a.release); return { ok: true }; } } });
  const kept = (id, n, png = true) => ({ placeholder: 'k4-kept:' + id, id, bytes: n, png });
  t.relay.respond = (r, n) => {
    if (n === 1) return r.resolve({ ...gemini('k4-kept:result-1/answer', 'QUFB'), keptImages: [kept('result-1/answer', 900)] });
    // A file under a name the page does not read images at, and a reply that took nothing.
    if (n === 2) return r.resolve({ ...reply({ text: 'k4-kept:result-2/answer', candidates: [{ content: { parts: [{ inlineData: { data: 'k4-kept:result-3/answer', mimeType: 'image/jpeg' } }] } }] }), keptImages: [kept('result-2/answer', 5), kept('result-3/answer', 7, false)] });
    return r.resolve({ ...reply({ nothing: true }), keptImages: [kept('result-4/answer', 3)] });
  };
  const r = await generate(t, { ...BASE, batch: 3, keepImages: true });
  await t.clock.advance(10);
  assert.deepEqual(t.relay.requests.map((q) => q.args.keepImages), [true, true, true], 'the relay was not asked to keep the images');
  assert.deepEqual(r.results.map((x) => [x.index, x.imageBase64, x.keptImage || null, x.mime]), [
    [0, '', { id: 'result-1/answer', bytes: 900, png: true }, 'image/png'],
    [3, 'QUFB', null, 'image/png'],
    [1, '', { id: 'result-3/answer', bytes: 7, png: false }, 'image/jpeg'],
  ].sort((a, b) => a[0] - b[0]));
  assert.deepEqual(released.sort(), ['result-2/answer', 'result-4/answer']);
  // Not asked for: the relay is not asked either, and the text comes as it is.
  const plainRun = aiPage();
  plainRun.relay.respond = (q) => q.resolve(gemini('QUFB'));
  const p = await generate(plainRun, { ...BASE });
  assert.deepEqual([plainRun.relay.requests[0].args.keepImages, p.results[0].imageBase64, 'keptImage' in p.results[0]], [undefined, 'QUFB', false]);
});

// An answer that names its images by address, and a GPT task's final poll: asked to, the relay
// keeps the downloaded image and the poll's image as files too, and the page takes them by id.
test('downloaded images and a final poll\'s images come as the relay\'s files when asked, and files no result took are let go', async () => {
  const released = [];
  const handlers = { link_status: (a) => { if (a && a.release) released.push(...a.release); return { ok: true }; } };
  const kept = (id, n, png = true) => ({ placeholder: 'k4-kept:' + id, id, bytes: n, png });
  const download = (id, type, png) => ({ ...reply('k4-kept:' + id, 200, { 'content-type': type }), bodyEncoding: 'base64', keptImages: [kept(id, 40, png)] });
  const t = aiPage({ handlers });
  t.relay.respond = (r) => {
    if (r.args.method === 'POST') return r.resolve(reply({ data: [{ url: 'https://cdn.example/a.png' }, { url: 'https://cdn.example/b.jpg' }, { url: 'https://cdn.example/page' }, { url: 'https://cdn.example/gone' }] }));
    const name = r.args.url.split('/').pop();
    if (name === 'a.png') return r.resolve(download('result-1/answer', 'image/png', true));
    if (name === 'b.jpg') return r.resolve(download('result-2/answer', 'image/jpeg; q=1', false));
    // What is no image comes as Base64 as before; a failed download gives no image.
    if (name === 'page') return r.resolve({ ...reply('PGh0bWw+', 200, { 'content-type': 'image/png' }), bodyEncoding: 'base64' });
    return r.resolve({ ...reply('bm8=', 404, { 'content-type': 'text/plain' }), bodyEncoding: 'base64' });
  };
  const r = await generate(t, { ...BASE, keepImages: true });
  assert.deepEqual(t.relay.requests.filter((q) => q.args.method === 'GET').map((q) => [q.args.responseType, q.args.keepImages]), Array(4).fill(['base64', true]), 'the downloads did not ask the relay to keep their images');
  assert.deepEqual(r.results.map((x) => [x.imageBase64, x.keptImage || null, x.mime]), [
    ['', { id: 'result-1/answer', bytes: 40, png: true }, 'image/png'],
    ['', { id: 'result-2/answer', bytes: 40, png: false }, 'image/jpeg'],
    ['PGh0bWw+', null, 'image/png'],
  ]);
  assert.deepEqual(released, [], 'a file the results carry was let go before the caller read it');

  // A download the relay finished as the user cancelled: its file is let go, no result takes it.
  const c = aiPage({ handlers });
  let hold;
  c.relay.respond = (q) => { if (q.args.method === 'POST') q.resolve(reply({ data: [{ url: 'https://cdn.example/late.png' }] })); else hold = q; };
  const cancelled = c.ai.generate({ ...BASE, taskId: 'late', keepImages: true });
  await c.clock.advance(1000);
  assert.ok(hold, 'the download was not sent');
  hold.resolve(download('result-9/answer', 'image/png', true));
  c.ai.cancel('late');
  await c.clock.advance(10);
  const late = plain(await cancelled);
  assert.deepEqual([late.ok, late.errors.map((e) => e.code)], [false, ['AI_CANCELLED']]);
  assert.deepEqual(released, ['result-9/answer'], 'the cancelled download\'s file was not let go');

  // A polled task: a preview kept while the task is pending goes at once, the final poll's image
  // is the caller's, and polls of a caller that did not ask never ask the relay.
  const g = aiPage({ handlers });
  let polls = 0;
  g.relay.respond = (q) => {
    if (q.args.method === 'POST') return q.resolve(reply({ task_id: 't1' }));
    polls++;
    if (polls === 1) return q.resolve({ ...reply({ status: 'processing', preview: { b64_json: 'k4-kept:result-7/answer' } }), keptImages: [kept('result-7/answer', 9)] });
    return q.resolve({ ...reply({ status: 'success', data: [{ b64_json: 'k4-kept:result-8/answer' }] }), keptImages: [kept('result-8/answer', 90)] });
  };
  released.length = 0;
  const gr = await generate(g, { ...GPT, keepImages: true }, 20_000);
  assert.deepEqual(g.relay.requests.slice(1).map((q) => q.args.keepImages), [true, true], 'the polls did not ask the relay to keep the images');
  assert.deepEqual(gr.results.map((x) => [x.imageBase64, x.keptImage || null]), [['', { id: 'result-8/answer', bytes: 90, png: true }]]);
  assert.deepEqual(released, ['result-7/answer'], 'the pending poll\'s file was not let go, or the final one was');
  const plainPolls = gptPage([{ status: 'success', data: [{ b64_json: 'R1BU' }] }]);
  const pr = await generate(plainPolls, { ...GPT }, 20_000);
  assert.deepEqual([plainPolls.relay.requests[1].args.keepImages, pr.results[0].imageBase64], [undefined, 'R1BU']);
});

test('extra images of a reply and downloaded result addresses get indexes from the batch upwards', async () => {
  const t = aiPage();
  t.relay.respond = (r) => {
    if (r.args.method === 'GET') return r.args.url.endsWith('/bad.png') ? r.reject('连不上服务器: refused') : r.resolve({ ...reply('SU1H', 200, { 'content-type': 'image/webp; q=1' }), bodyEncoding: 'base64' });
    if (r.args.requestId.endsWith('#0')) return r.resolve(reply({ data: [{ b64_json: 'QUFB' }, { url: 'https://cdn.example/x.png' }, { inlineData: { data: 'QUFB' } }] }));
    return r.resolve(reply({ data: [{ b64_json: 'QkJC' }, { b64_json: 'Q0ND' }, { url: 'https://cdn.example/bad.png' }] }));
  };
  const r = await generate(t, { ...BASE, batch: 2, indexOffset: 4 });
  assert.deepEqual(r.results.map((x) => [x.index, x.imageBase64, x.mime]), [[0, 'QUFB', 'image/png'], [1, 'QkJC', 'image/png'], [2, 'SU1H', 'image/webp'], [3, 'Q0ND', 'image/png']]);
  const downloads = t.relay.requests.filter((q) => q.args.method === 'GET');
  assert.deepEqual(downloads.map((q) => [q.args.responseType, q.args.direct, q.args.requestId.endsWith('-img')]).slice(0, 2), [['base64', true, true], ['base64', true, true]]);
  assert.equal(downloads.length, 1 + 3, 'the failing download is retried twice');
  assert.deepEqual(r.errors.map((e) => [e.index, e.message]), [[5, '连不上服务器: refused（已自动重试 2 次）']]);
  assert.deepEqual(t.events.filter((e) => e.phase === 'progress').map((e) => [e.index, e.image.index]).sort(), [[4, 0], [5, 1], [6, 2], [7, 3]]);
});

test('with indexOffset 4 and batch 2 the events and failures carry 4 and 5, the results 0 and 1', async () => {
  const t = aiPage();
  t.relay.respond = (r, n) => r.resolve(gemini('QUFB' + n));
  const ok = await generate(t, { ...BASE, batch: 2, indexOffset: 4 });
  assert.deepEqual(ok.results.map((x) => x.index), [0, 1]);
  assert.deepEqual(t.events.filter((e) => e.phase === 'progress').map((e) => e.index).sort(), [4, 5]);
  const f = aiPage();
  f.relay.respond = (r) => r.resolve(reply('', 500));
  const bad = await generate(f, { ...BASE, batch: 2, indexOffset: '4' });
  assert.deepEqual(bad.errors.map((e) => e.index).sort(), [4, 5]);
  assert.deepEqual(f.events.filter((e) => e.phase === 'progress').map((e) => e.index).sort(), [4, 5]);
  const neg = aiPage();
  neg.relay.respond = (r) => r.resolve(reply('', 500));
  assert.equal((await generate(neg, { ...BASE, indexOffset: -3 })).errors[0].index, 0);
});

test('a batch of 10 keeps at most 4 requests in flight, their starts 120 ms apart, also across two tasks', async () => {
  const t = aiPage();
  t.relay.respond = (r, n) => t.later(300 + (n % 3) * 250, () => r.resolve(gemini('QUFB' + n)));
  const one = t.ai.generate({ ...BASE, taskId: 'a', batch: 10 });
  await t.clock.advance(20_000);
  const r = plain(await one);
  assert.equal(r.results.length, 10);
  assert.equal(t.relay.requests.length, 10);
  assert.ok(t.relay.maxInFlight <= 4, 'in flight at once: ' + t.relay.maxInFlight);
  assert.equal(t.relay.maxInFlight, 4);
  const gaps = (reqs) => reqs.slice(1).map((q, i) => q.at - reqs[i].at);
  assert.ok(gaps(t.relay.requests).every((g) => g >= 120), 'gaps ' + gaps(t.relay.requests));

  const two = aiPage();
  two.relay.respond = (q) => two.later(200, () => q.resolve(gemini('QUFB')));
  const both = [two.ai.generate({ ...BASE, taskId: 'a', batch: 4 }), two.ai.generate({ ...BASE, taskId: 'b', batch: 4 })];
  await two.clock.advance(20_000);
  await Promise.all(both);
  assert.equal(two.relay.requests.length, 8);
  const g = gaps(two.relay.requests);
  assert.ok(g.every((x) => x >= 120), 'two tasks started together: gaps ' + g);

  // Starts between two whole milliseconds: the fifth start waits on a place that frees 40.6 ms
  // after the fourth start, and whole milliseconds would lose the fraction of one.
  const odd = aiPage({ start: 1_700_000_000_000.9 });
  odd.relay.respond = (q, n) => odd.later(n === 1 ? 400.6 : 300, () => q.resolve(gemini('QUFB')));
  const five = odd.ai.generate({ ...BASE, taskId: 'c', batch: 5 });
  await odd.clock.advance(20_000);
  await five;
  assert.equal(odd.relay.requests.length, 5);
  assert.ok(gaps(odd.relay.requests).every((x) => x >= 120), 'starts between whole milliseconds: gaps ' + gaps(odd.relay.requests));
});

test('a refused connection is tried three times with growing waits, then reported with the retry count', async () => {
  const t = aiPage({ random: 0.999 });
  t.relay.respond = (r) => r.reject('连不上服务器: Failed to connect to 127.0.0.1 port 9');
  const r = await generate(t, { ...BASE });
  const at = t.relay.requests.map((q) => q.at - t.relay.requests[0].at);
  assert.deepEqual(at, [0, 400 + 199, 400 + 199 + 800 + 199]);
  assert.equal(r.errors[0].message, '连不上服务器: Failed to connect to 127.0.0.1 port 9（已自动重试 2 次）');
  assert.equal(r.errors[0].code, 'AI_REQUEST_FAILED');
  const warns = t.logs.filter((l) => l.level === 'warn').map((l) => l.text);
  assert.deepEqual(warns, [
    '[出图] 第 1 张 第 1 次网络失败（0ms）：连不上服务器: Failed to connect to 127.0.0.1 port 9 → 599ms 后重试',
    '[出图] 第 1 张 第 2 次网络失败（0ms）：连不上服务器: Failed to connect to 127.0.0.1 port 9 → 999ms 后重试',
  ]);
  // Recovers when a retry gets through.
  const ok = aiPage();
  ok.relay.respond = (q, n) => (n < 3 ? q.reject('网络错误: reset') : q.resolve(gemini('QUFB')));
  const good = await generate(ok, { ...BASE });
  assert.deepEqual([good.ok, ok.relay.requests.length, good.errors.length], [true, 3, 0]);
});

test('time-outs, late network errors, cancels and HTTP error replies are never retried', async () => {
  const rows = [
    [(t, r) => r.reject('超时: 3600000 ms'), '超时: 3600000 ms'],
    [(t, r) => t.later(5000, () => r.reject('网络错误: Recv failure')), '网络错误: Recv failure'],
    [(t, r) => r.reject('网络错误: 连不上服务器之后超时'), '网络错误: 连不上服务器之后超时'],
    [(t, r) => r.reject('读取响应失败: aborted'), '读取响应失败: aborted'],
    [(t, r) => r.resolve(reply({ error: { message: 'boom' } }, 500)), 'HTTP 500：boom'],
  ];
  for (const [respond, message] of rows) {
    const t = aiPage();
    t.relay.respond = (r) => respond(t, r);
    const r = await generate(t, { ...BASE });
    assert.equal(t.relay.requests.length, 1, message);
    assert.equal(r.errors[0].message, message);
  }
  const { aiRetryable } = aiPage().internals;
  assert.deepEqual([aiRetryable('网络错误: x', 3000), aiRetryable('网络错误: x', 3001), aiRetryable('连不上服务器: x', 9000), aiRetryable('连不上服务器: AbortError', 0)], [true, false, true, false]);
});

// A GPT Image task: the edit answers only a task id, the status route is polled.
function gptPage(polls, { first } = {}) {
  const t = aiPage();
  let n = 0;
  t.relay.respond = (r) => {
    if (r.args.method === 'POST') return r.resolve(first ? first(r) : reply({ task_id: 't1' }));
    const step = polls[Math.min(n++, polls.length - 1)];
    if (typeof step === 'function') return step(r);
    return r.resolve(reply(step));
  };
  return t;
}

test('a GPT Image task is polled every 3 s at its status address until it succeeds', async () => {
  const t = gptPage([{ status: 'processing' }, { data: { status: 'IN_PROGRESS' } }, { status: 'success', data: [{ b64_json: 'R1BU' }] }]);
  const r = await generate(t, { ...GPT, baseUrl: 'https://h.example', apiKey: 'sk-9', size: '2K' }, 30_000);
  assert.deepEqual(r.results.map((x) => x.imageBase64), ['R1BU']);
  const [post, ...polls] = t.relay.requests;
  assert.equal(post.args.url, 'https://h.example/v1/images/edits');
  assert.ok(post.framed && post.args.files.length === 1, 'the edit\'s form went to the relay as its bytes');
  assert.match(Buffer.from(post.args.body, 'base64').toString('latin1'), /name="image"; filename="image_0\.png"/);
  assert.deepEqual(polls.map((q) => [q.args.method, q.args.url, q.args.direct]), Array(3).fill(['GET', 'https://h.example/v1/images/tasks/t1', true]));
  assert.deepEqual(polls.map((q) => q.at - post.at), [3000, 6000, 9000]);
  assert.deepEqual(polls.map((q) => q.args.headers), Array(3).fill({ Authorization: 'Bearer sk-9' }));
  assert.deepEqual(polls.map((q) => q.args.requestId), [1, 2, 3].map((n) => post.args.requestId + '-poll-' + n));
  // The status address: query dropped, cut at the last "/images/"; with query keys the key goes along.
  const { aiGptStatusUrl } = t.internals;
  assert.equal(aiGptStatusUrl({ url: 'https://h/api/v1/Images/edits?x=1', mode: 'bearer' }, 't 2'), 'https://h/api/v1/images/tasks/t%202');
  assert.equal(aiGptStatusUrl({ url: 'https://h/custom/edit?key=k', mode: 'query', key: 'k+' }, 't'), 'https://h/v1/images/tasks/t?key=k%2B');
});

test('GPT Image polling carries the key parameter with query authentication', async () => {
  const t = gptPage([{ data: { task_id: 't1', status: 'done', result: { url: 'https://cdn/x.png' } } }, 'unused'], { first: () => reply({ data: { task_id: 't1' } }) });
  const inner = t.relay.respond;
  t.relay.respond = (r) => (r.args.url === 'https://cdn/x.png' ? r.resolve({ ...reply('SU1H', 200, { 'content-type': 'image/png' }), bodyEncoding: 'base64' }) : inner(r));
  const r = await generate(t, { ...GPT, authMode: 'query', apiKey: 'q1' }, 20_000);
  assert.deepEqual(r.results.map((x) => x.imageBase64), ['SU1H']);
  assert.equal(t.relay.requests[0].args.url, 'https://img.example/v1/images/edits?key=q1');
  assert.equal(t.relay.requests[1].args.url, 'https://img.example/v1/images/tasks/t1?key=q1');
  assert.deepEqual(t.relay.requests[1].args.headers, {});
});

test('GPT Image task failures end with their texts', async () => {
  const failing = (r) => r.reject('网络错误: down');
  const rows = [
    [[{ status: 'processing' }, { status: 'failed', fail_reason: 'bad' }], 'GPT Image 任务失败：bad', 'AI_REQUEST_FAILED', 2],
    [[{ data: { status: 'FAILURE', error: { why: 'x'.repeat(300) } } }], 'GPT Image 任务失败：' + JSON.stringify({ why: 'x'.repeat(300) }).slice(0, 200), 'AI_REQUEST_FAILED', 1],
    [[{ status: 'error' }], 'GPT Image 任务失败：未知错误', 'AI_REQUEST_FAILED', 1],
    [[{ status: 'completed' }], 'GPT Image 任务完成但没有返回图片', 'AI_NO_IMAGE_RETURNED', 1],
    [[failing, failing, { status: 'processing' }, failing, failing, failing, failing, failing], 'GPT Image 查询结果连续失败：网络错误: down', 'AI_REQUEST_FAILED', 8],
    [[(r) => r.resolve(reply('', 502))], 'GPT Image 查询结果连续报错 HTTP 502', 'AI_REQUEST_FAILED', 5],
    [['not json', { progress: 1 }], 'GPT Image 查询结果的格式认不出来（连续 20 次没有状态也没有图）：{"progress":1}', 'AI_NO_IMAGE_RETURNED', 21],
  ];
  for (const [polls, message, code, count] of rows) {
    const t = gptPage(polls.map((p) => (typeof p === 'string' ? (r) => r.resolve(reply(p)) : p)));
    const r = await generate(t, { ...GPT }, 200_000);
    assert.deepEqual([r.errors[0].message, r.errors[0].code], [message, code]);
    assert.equal(t.relay.requests.length - 1, count, message + ': status queries');
  }
  // Answers with a status reset the count of unrecognised ones.
  const mixed = Array.from({ length: 19 }, () => ({ progress: 1 })).concat([{ status: 'queued' }], Array.from({ length: 19 }, () => ({ progress: 1 })), [{ status: 'success', data: [{ b64_json: 'R1BU' }] }]);
  const t = gptPage(mixed);
  assert.equal((await generate(t, { ...GPT }, 200_000)).ok, true);
});

test('a GPT Image task still pending after an hour ends as an upstream time-out', async () => {
  const t = gptPage([{ status: 'processing' }]);
  const done = t.ai.generate({ ...GPT });
  for (let i = 0; i < 13; i++) await t.clock.advance(300_000);
  const r = plain(await done);
  assert.deepEqual([r.errors[0].message, r.errors[0].code], ['GPT Image 等结果超时（1 小时）', 'AI_UPSTREAM_TIMEOUT']);
  assert.equal(t.relay.requests.length - 1, 1199, 'polled every 3 s for an hour');
});

test('a cancel mid-batch ends every unfinished image as cancelled and sends nothing more', async () => {
  const t = aiPage();
  t.relay.respond = (r, n) => { if (n === 1) r.resolve(gemini('QUFB')); };
  const done = t.ai.generate({ ...BASE, taskId: 'c', batch: 8 });
  await t.clock.advance(1000);
  assert.equal(t.relay.inFlight, 4);
  const sent = t.relay.requests.length;
  assert.deepEqual(plain(await t.ai.cancel('c')), { ok: true, cancelled: true });
  await t.clock.advance(5000);
  const r = plain(await done);
  assert.equal(t.relay.requests.length, sent, 'no request started after the cancel');
  assert.deepEqual(r.results.map((x) => x.index), [0]);
  assert.equal(r.errors.length, 7);
  assert.ok(r.errors.every((e) => e.message === '已取消' && e.code === 'AI_CANCELLED'), JSON.stringify(r.errors));
  assert.deepEqual(t.relay.cancels.sort(), t.relay.requests.slice(1).map((q) => q.args.requestId).sort(), 'exactly the requests in flight are cancelled');
  assert.deepEqual(plain(await t.ai.cancel('c')), { ok: true, cancelled: false }, 'the task is gone once its call ended');
  assert.deepEqual(plain(await t.ai.cancel('nobody')), { ok: true, cancelled: false });
});

test('a cancel reaches every call of a task, also after another call of it ended', async () => {
  const t = aiPage();
  t.relay.respond = (r) => { if (r.args.requestId.includes('#0') && t.relay.requests.indexOf(r) === 0) r.resolve(gemini('QUFB')); };
  const first = t.ai.generate({ ...BASE, taskId: 'region' });
  const second = t.ai.generate({ ...BASE, taskId: 'region', batch: 2 });
  await t.clock.advance(1000);
  assert.equal((await first).ok, true);
  assert.equal(t.relay.inFlight, 2);
  assert.deepEqual(plain(await t.ai.cancel('region')), { ok: true, cancelled: true });
  await t.clock.advance(1000);
  const r = plain(await second);
  assert.deepEqual(r.errors.map((e) => e.code), ['AI_CANCELLED', 'AI_CANCELLED']);
  assert.equal(t.relay.inFlight, 0, 'nothing of the task is left running (and billed)');
});

test('a cancel during a retry wait, a poll or before the first start stops the request', async () => {
  const wait = aiPage();
  wait.relay.respond = (r) => r.reject('连不上服务器: refused');
  const w1 = wait.ai.generate({ ...BASE, taskId: 'w' });
  await wait.clock.advance(100);
  await wait.ai.cancel('w');
  await wait.clock.advance(5000);
  assert.deepEqual([(await w1).errors[0].code, wait.relay.requests.length], ['AI_CANCELLED', 1]);

  const poll = gptPage([(r) => {}]);
  const p1 = poll.ai.generate({ ...GPT, taskId: 'p' });
  await poll.clock.advance(3500);
  assert.equal(poll.relay.inFlight, 1);
  await poll.ai.cancel('p');
  await poll.clock.advance(5000);
  assert.equal((await p1).errors[0].code, 'AI_CANCELLED');
  assert.ok(poll.relay.cancels.some((id) => /-poll-1$/.test(id)), 'the status query in flight is cancelled');

  const early = aiPage();
  early.relay.respond = (r) => r.resolve(gemini('QUFB'));
  const e1 = early.ai.generate({ ...BASE, taskId: 'e', batch: 3 });
  assert.deepEqual(plain(await early.ai.cancel('e')), { ok: true, cancelled: true });
  await early.clock.advance(5000);
  const r = plain(await e1);
  assert.deepEqual([r.ok, r.errors.map((x) => x.code), early.relay.requests.length], [false, ['AI_CANCELLED', 'AI_CANCELLED', 'AI_CANCELLED'], 0]);
  assert.equal(r.error, '已取消');
});

test('onProgress hands over the event record and stops on its returned function', () => {
  const t = aiPage();
  const seen = [];
  const off = t.ai.onProgress((d) => seen.push(d.phase));
  t.window.dispatchEvent(new t.window.CustomEvent('k4-ai-progress', { detail: { phase: 'x' } }));
  off();
  t.window.dispatchEvent(new t.window.CustomEvent('k4-ai-progress', { detail: { phase: 'y' } }));
  assert.deepEqual(seen, ['x']);
  assert.equal(typeof t.ai.onProgress('nope'), 'function');
});

test('a capture whose bytes the page holds goes into a form as those bytes, not decoded again from its text', () => {
  const t = aiPage();
  const text = Buffer.from('the capture').toString('base64');
  const held = new Uint8Array([7, 8, 9]);
  const asked = [];
  t.uiwin.link.captureBytes = (s) => { asked.push(s); return s === text ? held : null; };
  const form = Buffer.from(t.internals.aiBuild({ ...GPT, refImages: [text, 'QUJD'] }).bodyBytes).toString('latin1');
  assert.deepEqual(asked, [text, 'QUJD']);
  assert.ok(form.includes('\r\n\r\n\x07\x08\x09\r\n'), 'the held bytes');
  assert.ok(form.includes('\r\n\r\nABC\r\n'), 'a text the page holds no bytes for is decoded as before');
});
