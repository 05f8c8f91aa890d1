// A message with the Photoshop canvas: the program's own plug-in long-polls the real link bridge, the
// panel captures the whole canvas, asks before sending it, and the picture goes with the text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { startOnlineService, startChatModel } from './lib/online-doubles.mjs';
import { openMain, mountSection, statusUntil } from './lib/assistant-scene.mjs';
import { fileFixture } from './lib/fixture.mjs';
import { patience, testLimit } from './lib/patience.mjs';

const exe = path.join(buildDir, 'k4-page-host');
const skip = existsSync(exe) ? false : 'k4-page-host is not built';
const KEY = 'sk-canvas-abcdefghijklmnop';
const DOCS = [{ id: 101, name: 'first.psd', width: 200, height: 150, pattern: 0, selection: { left: 10, top: 20, right: 74, bottom: 68 } }];

let host, browser, service, chat, plugin;
const k4 = fileFixture({ skip }, async () => { [host, browser, service, chat] = await Promise.all([k4.startHost({ link: true }), k4.launchBrowser(), k4.double(startOnlineService), k4.double(startChatModel, ['--host', '127.0.0.2', '--key', KEY])]); });

test('with the plug-in connected the canvas is asked for first, then goes with the text', { skip, timeout: testLimit() }, async () => {
  const page = await openMain(browser, host, { backendUrl: service.base });
  const conn = await mountSection(page, 'connection', 'conn');
  await page.fill(conn + ' [data-assistant="base"]', chat.base('127.0.0.2') + '/v1');
  await page.fill(conn + ' [data-assistant="key"]', KEY);
  await page.fill(conn + ' [data-assistant="model"]', 'gpt-4o');
  await page.locator(conn + ' button', { hasText: '测试填写的模型' }).click();
  await statusUntil(page, (t) => t === '已连接：gpt-4o');
  // The self-test of a newly connected model goes first.
  await page.waitForFunction(() => !!K4AgentService.snapshot().probe, null, { timeout: patience() });
  await chat.control('reset', {});

  plugin = k4.uxpPlugin({ docs: DOCS });
  await until('the plug-in is paired', () => plugin.events.some((e) => e.ev === 'ready'), 20000);
  await page.waitForFunction(() => K4AssistantPanel && linkRuntime.connected === true, null, { timeout: patience() });

  const chatBox = await mountSection(page, 'chat', 'chat-box');
  await page.fill(chatBox + ' [data-assistant="prompt"]', '看看这张');
  await page.locator(chatBox + ' button', { hasText: '发送' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('#errors .error-card[data-decision]')].some((c) => c.textContent.includes('把这张画布发给助手')), null, { timeout: patience() });
  // The panel copies under test sit over the page's card stack; out of the way, as a user would see it.
  await page.evaluate(() => { for (const id of ['conn', 'chat-box']) document.getElementById(id).style.display = 'none'; });
  assert.equal((await chat.requests()).filter((r) => r.method === 'POST').length, 0, 'nothing is sent before the answer');
  await plugin.sync();
  assert.ok(plugin.events.some((e) => e.ev === 'result' && e.action === 'ps.assistant.capture' && e.params.maxEdge === 1536));
  const preview = await page.evaluate(() => K4AssistantPanel.attachmentPreview());
  assert.deepEqual([preview.name, preview.width, preview.height], ['first.psd', 200, 150]);
  assert.match(preview.src, /^blob:/, 'the preview is the image store thumbnail');
  await page.click('#errors .error-card[data-decision]', { timeout: patience() });
  assert.equal(await page.textContent('#errors .error-detail [data-a="confirm"]'), '同意发送');
  await page.click('#errors .error-detail [data-a="confirm"]', { timeout: patience() });
  await statusUntil(page, (t) => t.startsWith('回答完成'));
  const [sent] = (await chat.requests()).filter((r) => r.method === 'POST');
  const last = sent.body.messages.at(-1);
  assert.equal(last.role, 'user');
  assert.match(last.content[0].text, /^看看这张\n\[附加画布：first\.psd，原始尺寸 200×150，关注范围：.*；坐标以原始画布为准。\]$/);
  assert.match(last.content[1].image_url.url, /^data:image\/png;base64,iVBOR/);
  // The picture is not kept in the conversation store.
  assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage))).includes('iVBOR'));
  await page.context_.close();
});
