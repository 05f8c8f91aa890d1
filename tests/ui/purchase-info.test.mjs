import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages } from './lib/page.mjs';
afterEach(closeAllPages);

function setup(backend) {
  const p = makePage({ scripts: ['settings/purchase-info.js'] });
  const P = p.window.K4PurchaseInfo;
  if (backend !== undefined) P.configure({ backend });
  return { w: p.window, P };
}

test('links keep only plain https addresses on a real host', () => {
  const { P } = setup();
  const cases = [
    ['https://shop.example.com/item?id=1', 'https://shop.example.com/item?id=1'],
    ['  https://shop.example.com/a  ', 'https://shop.example.com/a'],
    ['http://shop.example.com/a', ''],
    ['https://localhost/a', ''],
    ['https://user:pw@shop.example.com/', ''],
    ['https://shop.example.com:0/', ''],
    ['https://shop.example.com/a b', ''],
    ['https://shop.example.com\\a', ''],
    ['javascript:alert(1)', ''],
    ['https://shop.example.com/' + 'a'.repeat(2048), ''],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(P.linkUrl(input), want, input);
});

test('a reply with seven cards keeps six valid, unique ones, trimmed and cut', () => {
  const { P } = setup();
  const cards = [
    { id: 'a', label: ' A '.padEnd(60, 'x'), url: 'https://s.example.com/a', note: 'n'.repeat(200) },
    { id: 'a', label: 'dup' },
    { id: 'Bad Id', label: 'x' },
    { id: 'b', url: 'http://s.example.com/b' },
    { id: 'c' }, { id: 'd' }, { id: 'e' }, { id: 'f' }, { id: 'g' },
  ];
  const d = P.normalize({ cards, support: ' QQ 1 ', mjUrl: 'ftp://x', comfyNode: { url: 'https://n.example.com/x', note: 'z'.repeat(700) } });
  assert.deepEqual(Array.from(d.cards, (c) => c.id), ['a', 'b', 'c', 'd', 'e', 'f']);
  assert.equal(d.cards[0].label.length, 40);
  assert.equal(d.cards[0].note.length, 120);
  assert.equal(d.cards[1].label, 'b', 'the label defaults to the id');
  assert.equal(d.cards[1].url, '');
  assert.equal(d.support, 'QQ 1');
  assert.equal(d.mjUrl, '');
  assert.equal(d.comfyNode.note.length, 600);
});

test('cards markup: an http card shows the disabled 还没上架, text never becomes markup', () => {
  const { w, P } = setup();
  const html = P.cardsHtml({ cards: [{ id: 'ok', label: '<b>x</b>', url: 'https://s.example.com/?a=1&b="2"' }, { id: 'plain', label: '普通', url: 'http://s.example.com/' }], support: '客服' }, { attr: 'data-account-buy' });
  const box = w.document.createElement('div');
  box.innerHTML = html;
  const buttons = box.querySelectorAll('button');
  assert.equal(buttons[0].textContent, '去购买卡密');
  assert.equal(buttons[0].getAttribute('data-account-buy'), 'https://s.example.com/?a=1&b="2"');
  assert.equal(buttons[1].textContent, '还没上架');
  assert.equal(buttons[1].disabled, true);
  assert.equal(buttons[1].title, '后台还没填这一项的购买链接');
  assert.equal(box.querySelector('b'), null);
  assert.match(box.textContent, /客服$/);
  const only = w.document.createElement('div');
  only.innerHTML = P.cardsHtml({ cards: [{ id: 'ok', url: 'https://s.example.com/' }, { id: 'plain' }] }, { only: ['plain'] });
  assert.equal(only.querySelectorAll('[data-purchase-card]').length, 1);
});

test('state: defaults first, the service reply cached machine-wide, a failure keeps it', async () => {
  let reply = { cards: [{ id: 'common', label: '通用', url: 'https://s.example.com/c' }], support: 'QQ' };
  const svc = { publicPurchase: () => (reply ? Promise.resolve(reply) : Promise.reject(new Error('连不上服务器'))) };
  const { w, P } = setup(svc);
  assert.equal(P.state().source, 'default');
  assert.equal(P.state().cards.length, 2);
  const seen = [];
  P.onChange((s) => seen.push(s.source));
  await P.refresh();
  assert.equal(P.state().source, 'backend');
  assert.deepEqual([...seen], ['backend']);
  assert.equal(JSON.parse(w.localStorage.getItem(P.CACHE_KEY)).cards[0].label, '通用');
  reply = null;
  await P.refresh();
  assert.equal(P.state().cards[0].label, '通用');
  P.configure({});
  assert.equal(P.state().source, 'cache');
});
