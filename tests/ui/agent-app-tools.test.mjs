// What the assistant may change in the settings, and the measured picture summary it reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { K4AgentAppToolsCore: C } = require('../../ui-pure/agent/agent-app-tools.js');

const META = [
  { key: 'autoReturn', label: '自动传回', type: 'checkbox' },
  { key: 'imageProvider', label: '用哪家生图', type: 'select', options: [['aji', 'AJI'], ['grs', 'GRS'], [3, '三']] },
  { key: 'maxEdge', label: '最长边', type: 'number', range: { min: 256, max: 4096, step: 1 } },
  { key: 'retries', label: '重试', type: 'number' },
  { key: 'accent', label: '强调色', type: 'color' },
  { key: 'nickname', label: '昵称', type: 'text' },
  { key: 'agentSearchHost', label: '搜索网址', type: 'url' },
  { key: 'comfyUrl', label: 'Comfy 地址', type: 'text' },
  { key: 'otherUrl', label: '其他地址', type: 'text' },
  { key: 'grsEndpoint', label: 'GRS 接口', type: 'text' },
  { key: 'ajiKey', label: 'AJI Key', type: 'password' },
  { key: 'lockedThing', label: '锁着的', type: 'text' },
];

test('checkSetting', () => {
  const blocked = ['lockedThing', 'backendUrl'];
  const cases = [
    ['autoReturn', 'true', { ok: true, value: true }],
    ['autoReturn', false, { ok: true, value: false }],
    ['autoReturn', 1, 'SETTING_VALUE_INVALID', 'autoReturn（自动传回）是开关，只能填 true / false'],
    ['imageProvider', 'grs', { ok: true, value: 'grs' }],
    ['imageProvider', '3', { ok: true, value: 3 }],
    ['imageProvider', 'x', 'SETTING_VALUE_INVALID', 'imageProvider（用哪家生图）只能选这几个：aji / grs / 3'],
    ['maxEdge', ' 2048 ', { ok: true, value: '2048' }],
    ['maxEdge', 5000, 'SETTING_VALUE_INVALID', 'maxEdge（最长边）只能在 256～4096 之间'],
    ['maxEdge', '', 'SETTING_VALUE_INVALID', 'maxEdge（最长边）要填数字'],
    ['retries', 'Infinity', 'SETTING_VALUE_INVALID', 'retries（重试）要填数字'],
    ['retries', -3, { ok: true, value: '-3' }],
    ['accent', '#A0B1C2', { ok: true, value: '#a0b1c2' }],
    ['accent', '', { ok: true, value: '' }],
    ['accent', 'red', 'SETTING_VALUE_INVALID', 'accent（强调色）要填 #rrggbb 这种颜色，空着 = 用默认'],
    ['nickname', '  小柳 ', { ok: true, value: '小柳' }],
    ['nickname', 'x'.repeat(501), 'SETTING_VALUE_INVALID', 'nickname：太长了'],
    // Addresses a stored key is sent to are never the model's to change, listed as blocked or not.
    ['agentSearchHost', 'https://example.org', 'SETTING_BLOCKED', 'agentSearchHost：这一项不让柳青苗改（Key、密码、后端地址这类）'],
    ['comfyUrl', 'http://127.0.0.1:8188', 'SETTING_BLOCKED'],
    ['otherUrl', 'https://evil.example', 'SETTING_BLOCKED'],
    ['grsEndpoint', 'https://evil.example', 'SETTING_BLOCKED'],
    ['backendUrl', 'https://evil.example', 'SETTING_BLOCKED'],
    ['runninghubUrl', 'https://evil.example', 'SETTING_BLOCKED'],
    ['lockedThing', 'a', 'SETTING_BLOCKED'],
    ['ajiKey', 'sk-1', 'SETTING_BLOCKED', 'ajiKey：Key / 密码类不让柳青苗碰'],
    ['nothing', 'a', 'SETTING_UNKNOWN', 'nothing：设置里没有这一项（只认 settings_read 列出来的 key）'],
  ];
  for (const [key, value, want, message] of cases) {
    const got = C.checkSetting(key, value, META, blocked);
    if (typeof want === 'string') {
      assert.equal(got.ok, false, key);
      assert.equal(got.code, want, key);
      if (message) assert.equal(got.message, message, key);
    } else assert.deepEqual(got, want, key + ' ' + JSON.stringify(value));
  }
});

test('a batch is all or nothing; equal values are left alone', () => {
  const values = { maxEdge: '2048', nickname: '小柳', autoReturn: false };
  assert.equal(C.planSettings({}, META, values, []).code, 'SETTING_EMPTY');
  assert.equal(C.planSettings(Object.fromEntries(Array.from({ length: 21 }, (_, i) => ['k' + i, 1])), META, values, []).code, 'SETTING_TOO_MANY');
  const rejected = C.planSettings({ maxEdge: 1024, comfyUrl: 'http://x/' }, META, values, []);
  assert.equal(rejected.code, 'SETTING_REJECTED');
  assert.equal(rejected.message, '一项都没改：\ncomfyUrl：这一项不让柳青苗改（Key、密码、后端地址这类）');
  assert.ok(!('writes' in rejected));
  assert.deepEqual(C.planSettings({ maxEdge: 2048, nickname: '新名字', autoReturn: 'false' }, META, values, []), { ok: true, writes: { nickname: '新名字' }, unchanged: ['maxEdge', 'autoReturn'] });
});

test('settingRows leave password settings out and fill defaults', () => {
  const rows = C.settingRows([{ key: 'a', options: [['x', 'X'], 'y'], range: { min: 0, max: 1 } }, { key: 'ajiKey', type: 'password' }, { label: '无键' }], { a: null }, { a: '常规' });
  assert.deepEqual(rows, [{ key: 'a', label: 'a', type: 'text', value: '', options: [{ value: 'x', label: 'X' }, { value: 'y', label: 'y' }], range: { min: 0, max: 1, step: undefined, suffix: '' }, section: '常规' }]);
  assert.equal(C.HOW_TO.length, 20);
  assert.deepEqual(C.TOOL_KINDS, ['matting', 'segment']);
});

function hist(fill) { const a = new Array(256).fill(0); for (const [i, n] of Object.entries(fill)) a[i] = n; return a; }

test('scopeStats', () => {
  assert.deepEqual(C.scopeStats({ name: 'a', result: {} }), { ok: false, code: 'SCOPES_EMPTY', message: '示波器没给出数据' });
  assert.equal(C.scopeStats({ result: { histogram: [hist({}), hist({}), hist({}), hist({})] } }).message, '画面里没有可量的像素（全透明？）');
  // 100 pixels: 2 pure black, 90 at 128, 8 pure white; red clipped on the white ones only.
  const L = hist({ 0: 2, 128: 90, 255: 8 });
  const vec = new Array(65536).fill(0);
  vec[(255 - (128 + 20)) * 256 + (128 + 10)] = 100; // cb +10, cr +20 everywhere
  const r = C.scopeStats({ name: '101.psd', result: { width: 10, height: 10, histogram: { r: hist({ 255: 8, 100: 92 }), g: hist({ 50: 100 }), b: hist({ 200: 100 }), l: L }, vectors: vec } });
  assert.deepEqual({ ...r, howToRead: undefined }, {
    ok: true, document: '101.psd', pixels: 100, size: '10×10',
    brightness: { mean: Math.round((128 * 90 + 255 * 8) / 100), median: 128, darkest1pct: 0, brightest1pct: 255 },
    clippedShadowsPercent: 2, clippedHighlightsPercent: 8,
    channelClippedPercent: { r: 8, g: 0, b: 0 }, channelMean: { r: Math.round((255 * 8 + 100 * 92) / 100), g: 50, b: 200 },
    averageSaturation: 22.4, castCb: 10, castCr: 20, cast: '偏品红', howToRead: undefined,
  });
  const cast = (cb, cr) => { const v = new Array(65536).fill(0); v[(255 - (128 + cr)) * 256 + (128 + cb)] = 1; return C.scopeStats({ result: { histogram: [L, L, L, L], vectors: v } }).cast; };
  assert.deepEqual([cast(2, -2), cast(-5, 5), cast(5, -5), cast(-5, -5), cast(5, 5)], ['基本不偏色', '偏暖（偏红黄）', '偏冷（偏蓝）', '偏绿', '偏品红']);
});
