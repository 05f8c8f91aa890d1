// The creative tools hand the assistant blobs; the main page's host turns them into the type and
// base64 text the isolated analysis takes, and passes text, picture and options in their places.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mainPage, closeAllPages, until } from './lib/page.mjs';

afterEach(closeAllPages);

test('the creative host calls analyzeImage (text, image, options) and analyzeText (text, options)', async () => {
  const { window: w } = mainPage();
  await until(() => typeof w.creativeToolsHost === 'function' && w.K4AssistantPanel);
  const calls = [];
  w.K4AssistantPanel.analyzeImage = async (...a) => { calls.push(['image', ...a]); return { ok: true, text: '看过了' }; };
  w.K4AssistantPanel.analyzeText = async (...a) => { calls.push(['text', ...a]); return { ok: true, text: '整理好了' }; };
  const host = w.creativeToolsHost();
  const blob = new w.Blob([new Uint8Array([137, 80, 78, 71])], { type: 'image/png' });
  assert.equal((await host.analyze({ text: '看图', image: blob, system: '只看光' })).text, '看过了');
  assert.equal((await host.analyze({ text: '填表' })).text, '整理好了');
  assert.deepEqual(JSON.parse(JSON.stringify(calls)), [
    ['image', '看图', { mime: 'image/png', base64: 'iVBORw==' }, { system: '只看光' }],
    ['text', '填表', {}],
  ]);
});
