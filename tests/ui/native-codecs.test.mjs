// The shell's encoders as the video writer sees them: a writer keeps its queue short by waiting
// for the encoder's "dequeue" event, so every input that leaves the queue, answered or failed,
// must say so, or the export waits for ever.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { loadScripts } from './lib/pure.mjs';

// The answer body of one encode: a big-endian length, that much JSON, the chunk's bytes.
function answer(timestamp) {
  const bytes = Buffer.from([1, 2, 3]);
  const head = Buffer.from(JSON.stringify({ chunks: [{ type: 'key', timestamp, duration: 10, size: bytes.length }] }));
  const len = Buffer.alloc(4);
  len.writeUInt32BE(head.length);
  return new Uint8Array(Buffer.concat([len, head, bytes]));
}

// A shell whose encode answers wait until the test lets them go, one by one, or fails them.
function shellWithHeldAnswers() {
  const held = [];
  const shell = {
    encoders: { video: 'native', audio: 'native' },
    invoke(command, args, opts) {
      if (command === 'native_encoder_open') return Promise.resolve({ ok: true, session: 7 });
      if (command === 'native_encoder_encode') {
        return new Promise((resolve, reject) => held.push({ timestamp: Number(opts.headers.timestamp), resolve, reject }));
      }
      return Promise.resolve({ ok: true });
    },
  };
  return { shell, held };
}

const until = async (ok) => { while (!ok()) await new Promise((r) => setImmediate(r)); };

function audioEncoder(shell, log) {
  const ctx = loadScripts(['media/native-codecs.js'], { __K4__: shell, EventTarget, Event, TextDecoder, atob });
  const N = ctx.K4NativeCodecs;
  const enc = new N.AudioEncoder({ output: (c) => log.push(`out ${c.timestamp}`), error: (e) => log.push(`error ${e.message}`) });
  enc.configure({ codec: 'mp4a.40.2', sampleRate: 48000, numberOfChannels: 2, bitrate: 192000 });
  const send = (timestamp) => enc.encode(new N.AudioData({ format: 'f32-planar', sampleRate: 48000, numberOfFrames: 4, numberOfChannels: 2, timestamp, data: new Float32Array(8) }));
  return { enc, send, PageError: vm.runInContext('Error', ctx) };
}

test('each input that leaves the queue says so after its chunks are out, to listeners and to ondequeue alike', async () => {
  const { shell, held } = shellWithHeldAnswers();
  const log = [];
  const { enc, send } = audioEncoder(shell, log);
  enc.addEventListener('dequeue', () => log.push(`dequeue ${enc.encodeQueueSize}`));
  enc.ondequeue = (e) => log.push(`ondequeue ${e.type}`);
  for (const ts of [0, 10, 20]) send(ts);
  assert.equal(enc.encodeQueueSize, 3);
  for (let i = 0; i < 3; i++) {
    await until(() => held.length > i);
    held[i].resolve(answer(held[i].timestamp));
    await until(() => enc.encodeQueueSize === 2 - i);
  }
  assert.deepEqual(log, [
    'out 0', 'ondequeue dequeue', 'dequeue 2',
    'out 10', 'ondequeue dequeue', 'dequeue 1',
    'out 20', 'ondequeue dequeue', 'dequeue 0',
  ]);
});

test('a failed encode empties the queue with a dequeue for each input, so a writer waiting for room wakes to see the error', async () => {
  const { shell, held } = shellWithHeldAnswers();
  const log = [];
  const { enc, send, PageError } = audioEncoder(shell, log);
  const sizes = [];
  enc.addEventListener('dequeue', () => sizes.push(enc.encodeQueueSize));
  for (const ts of [0, 10, 20]) send(ts);
  await until(() => held.length === 1);
  held[0].reject(new PageError('编码器坏了'));
  await until(() => enc.encodeQueueSize === 0);
  assert.deepEqual(sizes, [2, 1, 0]);
  assert.deepEqual(log, ['error 编码器坏了']);
  assert.equal(held.length, 1, 'nothing is sent to the shell after a failure');
});
