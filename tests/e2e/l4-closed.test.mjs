// The blocking-error window's close seen from the main page: `l4_close` of the shown message
// answers closed and "l4:closed" {"id"} reaches main's events, once per message. Through
// k4-page-host (its window fake, main's Server-Sent Events) and in the real program under the
// test display (a real window, the page's own listener), for two messages in a row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { subscribeEvents } from './lib/page-host.mjs';
import { until } from './lib/link-bridge.mjs';
import { fixture, programSkip } from './lib/fixture.mjs';
import { testLimit } from './lib/patience.mjs';

const message = (id) => ({ payload: { id, title: '配置文件坏了', body: '需要处理' } });
const closedOf = (events, id) => events.filter((e) => e && e.id === id);

test('through k4-page-host: every shown message closed by l4_close reaches main\'s event stream as "l4:closed"', { timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t);
  const host = await k4.startHost();
  const stream = subscribeEvents(host, 'main');
  // Watching the blocking window's own events from before it is opened, as its page would.
  const l4 = subscribeEvents(host, 'l4');
  try {
    await Promise.all([stream.ready, l4.ready]);
    for (const id of ['e1', 'e2']) {
      assert.deepEqual((await host.invoke('l4_open', message(id))).value, { ok: true });
      await until(`the blocking window gets ${id}`, () => l4.events.some((e) => e.event === 'l4:data' && e.payload.id === id), 10000);
      assert.deepEqual((await host.invoke('l4_close', { id })).value, { ok: true, closed: true, id });
      const closed = () => closedOf(stream.events.filter((e) => e.event === 'l4:closed').map((e) => e.payload), id);
      await until(`"l4:closed" for ${id} on main's stream`, () => closed().length > 0, 10000);
      assert.equal(closed().length, 1);
    }
  } finally {
    await stream.close();
    await l4.close();
    await host.stop();
  }
});

test('in the real program: the blocking window goes and "l4:closed" reaches the main page', { skip: programSkip, timeout: testLimit() }, async (t) => {
  const k4 = await fixture(t, { home: 'k4-l4-closed-', program: true });
  const { program: app, steer } = k4;
  await steer.ask({ do: 'listen', name: 'l4:closed' });
  for (const id of ['e1', 'e2']) {
    assert.deepEqual(await steer.ask({ do: 'invoke', command: 'l4_open', args: message(id) }), { ok: true });
    assert.deepEqual(await steer.ask({ do: 'invoke', command: 'l4_close', args: { id } }), { ok: true, closed: true, id });
    const seen = await until(`"l4:closed" for ${id} reaches the main page`, async () => {
      const events = await steer.ask({ do: 'events', name: 'l4:closed' });
      return closedOf(events, id).length > 0 && events;
    }, 15000).catch((e) => { throw new Error(e.message + '\n' + app.lines.slice(-30).join('\n')); });
    assert.equal(closedOf(seen, id).length, 1, JSON.stringify(seen));
  }
  app.proc.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});
