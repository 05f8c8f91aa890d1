// The course file commands through k4-page-host's command channel in a temporary HOME: chunks
// as raw bodies with their header arguments, the send copy read back as raw bytes, the caller
// test on the label the page would have, and the folder handed to the (recording) desktop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { existsSync, readFileSync, writeFileSync, statSync } from 'node:fs';
import { fileFixture } from './lib/fixture.mjs';

const CHUNK = 8 * 1024 * 1024;
let host;
let home;
let desktopLog;
const k4 = fileFixture({}, async () => {
  home = k4.tempHome('k4-teach-');
  delete home.env.XDG_DOCUMENTS_DIR;
  desktopLog = path.join(home.home, 'desktop.log');
  host = await k4.startHost({ env: { ...home.env, K4_FAKE_DESKTOP_LOG: desktopLog } });
});

const root = () => path.join(home.home, 'Documents', '晴岚画匣授课');
const write = (token, name, offset, bytes) =>
  host.invoke('teach_save_write', {}, { raw: bytes, headers: { token: String(token), name, offset: String(offset) } });
const pattern = (n, seed) => { const b = Buffer.alloc(n); for (let i = 0; i < n; i++) b[i] = (seed + i * 7) & 255; return b; };

test('a download lands chunk by chunk in the lesson folder and refusals leave the part file alone', async () => {
  const begin = await host.invoke('teach_save_begin', { root: '', folder: '' });
  assert.deepEqual(begin.value, { ok: true, token: begin.value.token, dir: root() });
  const t = begin.value.token;
  const names = [['a.PSD', true], ['a.b.jpg', true], ['.psd', false], ['a.', false], ['a.txt', false], ['a b.jpg', false], ['n'.repeat(77) + '.psd', false]];
  for (const [name, ok] of names) {
    const r = await write(t, name, 0, Buffer.from('x'));
    assert.deepEqual(r.value, ok ? { ok: true, got: 1 } : { ok: false, error: '文件名不合规' }, name);
  }
  const first = pattern(CHUNK, 3);
  const tail = pattern(100, 9);
  assert.deepEqual((await write(t, 'lesson.psd', 0, first)).value, { ok: true, got: CHUNK });
  assert.deepEqual((await write(t, 'lesson.psd', CHUNK + 1, tail)).value, { ok: false, error: '写文件失败：位置对不上' });
  assert.deepEqual((await write(t, 'lesson.psd', CHUNK, Buffer.alloc(CHUNK + 1))).value, { ok: false, error: '一次最多写 8MB' });
  assert.equal(statSync(path.join(root(), 'lesson.psd.part')).size, CHUNK);
  assert.deepEqual((await write(t, 'lesson.psd', CHUNK, tail)).value, { ok: true, got: CHUNK + 100 });
  const fin = await host.invoke('teach_save_finish', { token: t, name: 'lesson.psd' });
  assert.deepEqual(fin.value, { ok: true, path: path.join(root(), 'lesson.psd') });
  assert.ok(readFileSync(path.join(root(), 'lesson.psd')).equals(Buffer.concat([first, tail])));
  assert.ok(!existsSync(path.join(root(), 'lesson.psd.part')));

  const other = await host.invoke('teach_save_begin', { root: root(), folder: ' . ' });
  assert.equal(other.value.dir, path.join(root(), '未分类'));
  assert.deepEqual((await host.invoke('teach_open_folder', { token: other.value.token })).value, { ok: true, path: other.value.dir });
  assert.deepEqual(readFileSync(desktopLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)), [{ folder: other.value.dir }]);
});

test('the send copy is read back as raw bytes and its folder goes with the clean', async () => {
  const begin = await host.invoke('teach_send_begin', { ext: 'PSD' });
  const t = begin.value.token;
  const copy = path.join(home.env.XDG_DATA_HOME, 'com.lumivander.qinglan.k4', 'teach-send', `s${t}`, `ps-${t}.psd`);
  assert.deepEqual(begin.value, { ok: true, token: t, path: copy });
  const bytes = pattern(4096, 1);
  writeFileSync(copy, bytes);
  assert.deepEqual((await host.invoke('teach_send_stat', { token: t })).value, { ok: true, size: 4096, path: copy });
  const end = await host.invoke('teach_send_read', { token: t, offset: 4086, length: CHUNK });
  assert.equal(end.kind, 'bytes');
  assert.ok(end.value.equals(bytes.subarray(4086)));
  const past = await host.invoke('teach_send_read', { token: t, offset: 4096, length: 1 });
  assert.deepEqual([past.ok, past.value], [false, '读的位置超过文件大小了']);
  for (let i = 0; i < 2; i++) assert.deepEqual((await host.invoke('teach_send_clean', { token: t })).value, { ok: true });
  assert.ok(!existsSync(path.dirname(copy)));
});

test('other windows are refused, except for the default location', async () => {
  const opts = { label: 'snip-0', page: '/snip-window.html' };
  const guard = { ok: false, error: '只能从软件主窗口操作授课文件' };
  assert.deepEqual((await host.invoke('teach_save_begin', { root: '', folder: 'x' }, opts)).value, guard);
  assert.deepEqual((await host.invoke('teach_send_begin', { ext: 'psd' }, opts)).value, guard);
  const read = await host.invoke('teach_send_read', { token: 1, offset: 0, length: 1 }, opts);
  assert.deepEqual([read.ok, read.value], [false, '只能从软件主窗口读授课文件']);
  assert.deepEqual((await host.invoke('teach_default_root', {}, opts)).value, { ok: true, path: root() });
  assert.ok(!existsSync(path.join(root(), 'x')));
});
