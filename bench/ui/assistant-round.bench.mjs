// One round's preparation by the assistant runtime before a request goes out: scrubbing the new
// tool results, image retention, compaction and the request body for each protocol, over a
// conversation of 200 messages with six 256 KiB images and ten 100,000-character tool results;
// against a plain JSON.stringify of the same messages in the same run. Reported as ratios.
//   node bench/ui/assistant-round.bench.mjs
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const R = require('../../ui-pure/agent/assistant-runtime.js');
const KEY = 'sk-bench-0123456789abcdefghij';

function conversation() {
  const image = () => ({ mime: 'image/png', base64: 'A'.repeat(256 * 1024) });
  const messages = [];
  let images = 0;
  let big = 0;
  for (let i = 0; i < 200; i += 1) {
    if (i % 3 === 0) messages.push({ role: 'user', text: '第 ' + i + ' 句：把背景调亮一点，保留皮肤质感。' });
    else if (i % 3 === 1) messages.push({ role: 'assistant', text: '好的', calls: [{ id: 'c' + i, name: 'canvas_look', arguments: { region: [0, 0, 512, 512] } }] });
    else {
      const m = { role: 'tool', callId: 'c' + (i - 1), name: 'canvas_look', text: big < 10 ? JSON.stringify({ ok: true, text: 'x'.repeat(100000 - 30) }) : '{"ok":true}', compacted: false };
      if (big < 10) big += 1;
      if (images < 6) { m.image = image(); images += 1; }
      messages.push(m);
    }
  }
  return messages;
}

const time = (fn, rounds) => { fn(); const t0 = performance.now(); for (let r = 0; r < rounds; r += 1) fn(); return (performance.now() - t0) / rounds; };
const rounds = 20;
const base = conversation();
const plain = time(() => JSON.stringify(base), rounds);
console.log('assistant round preparation, 200 messages, 6 × 256 KiB images, 10 × 100,000-character results');
console.log(`  JSON.stringify of the messages   ${plain.toFixed(2)} ms`);
for (const protocol of ['openai', 'anthropic', 'gemini']) {
  const prepare = () => {
    const a = new R.Assistant({ http: { fetch: async () => ({}) } });
    a.configure({ baseUrl: 'https://relay.test/v1', apiKey: KEY, protocol, model: 'gpt-4o' });
    // The ten newest tool results are scrubbed as they arrive; the rest is what a round holds.
    a.messages = base.map((m) => (m.role === 'tool' ? Object.assign({}, m, { text: a.safe(m.text) }) : Object.assign({}, m)));
    a.retain();
    return JSON.stringify(R.requestBody(protocol, a.config, [{ role: 'system', text: a.system }, ...a.messages], [], false));
  };
  const ms = time(prepare, rounds);
  console.log(`  ${protocol.padEnd(9)} scrub + retention + compaction + body   ${ms.toFixed(2)} ms   ratio ${(ms / plain).toFixed(2)}`);
}
