/* K4ProviderCatalog — the recommended image providers the online service publishes (AJI and
 * MOMO: description, contact, reference price, purchase link, API address). The user opens the
 * purchase page or adopts the address into the connection settings after a confirmation.
 * Nothing here changes a connection without that confirmation, and a price that is not
 * published reads as not published, never as free.
 *
 * create(host) → {state, html, mount(element), refresh, adopt(id), invalidate, ensure}. */
(function (root) {
  'use strict';

  const SLOTS = ['aji', 'momo'];
  const TITLE = '推荐的生图渠道商（用自己的 Key 出图，钱付给渠道商）';
  const NOTE = '打开设置时自动读取后台公开的推荐信息（不用登录）。采用地址前会确认变更；API Key 由你自行填写。';
  const PLACEHOLDER = '这家的联系方式、价格和购买链接还在整理，上架后这里会自动显示。';
  const COMPACT_TAIL = '用自己的 Key 出图，钱付给渠道商。「采用地址」= 把这家的 API 地址填进「用哪家生图」，Key 自己填。';

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const conn = () => root.K4ProviderConnections;

  function fail(message, code) {
    const e = new Error(message);
    e.code = code || 'PROVIDER_CATALOG_INVALID';
    return e;
  }

  const { el } = globalThis.K4Dom || require('../kit/dom.js');
  function button(parent, label, attrs, disabled, title) {
    const b = el('button', 'settings-btn', parent, label);
    b.type = 'button';
    for (const [k, v] of Object.entries(attrs || {})) b.setAttribute(k, v);
    if (disabled) b.disabled = true;
    if (title) b.title = title;
    return b;
  }

  function priceText(p) {
    return p && typeof p.amount === 'number' ? p.amount + ' ' + p.currency + ' / ' + p.unit : '';
  }

  function create(host) {
    const h = host || {};
    const ctx = () => text(typeof h.context === 'function' ? h.context() : '');
    const st = { entries: [], status: '尚未刷新推荐信息', busy: false, revision: 0, context: null, loaded: false, failed: false };
    const mounts = new Set();

    function state() {
      return { entries: st.entries.slice(), status: st.status, busy: st.busy, revision: st.revision, loaded: st.loaded, failed: st.failed, stale: st.context !== null && st.context !== ctx() };
    }
    function changed() {
      repaint();
      if (typeof h.changed === 'function') { try { h.changed(state()); } catch (_) {} }
    }

    async function refresh() {
      if (st.busy) throw fail('推荐信息正在处理');
      const revision = ++st.revision;
      const context = ctx();
      st.busy = true;
      st.status = '正在读取后台推荐信息…';
      changed();
      try {
        const answer = await h.fetch();
        if (revision !== st.revision || context !== ctx()) throw fail('账号或后台地址已变化，请刷新推荐信息后重试');
        const entries = conn().catalog(answer);
        st.entries = entries;
        st.context = context;
        st.loaded = true;
        st.failed = false;
        st.status = entries.length ? '已刷新推荐信息；现有连接未自动更改' : '后台尚未发布推荐信息';
        return state();
      } catch (e) {
        if (revision === st.revision) {
          st.entries = [];
          st.loaded = false;
          st.failed = true;
          st.context = null;
          st.status = '推荐信息读取失败，请检查后台连接后重试';
        }
        throw e;
      } finally {
        if (revision === st.revision) st.busy = false;
        changed();
      }
    }

    // The fold opening reads once; its failures stay in the status line with a retry button.
    function ensure() {
      if (st.busy || (st.loaded && !state().stale)) return Promise.resolve(state());
      return refresh().catch(() => state());
    }

    function invalidate() {
      st.revision++;
      st.entries = [];
      st.busy = false;
      st.loaded = false;
      st.failed = false;
      st.context = null;
      st.status = '连接环境已变化，请刷新推荐信息';
      changed();
    }

    function snapshot(settings, slot) {
      const s = settings || {};
      return JSON.stringify([s.provider, s.otherConnection, s[slot + 'Url'], s[slot + 'Key'], s[slot + 'Protocol'], s[slot + 'AuthMode']].map(text));
    }

    async function adopt(id) {
      if (st.busy) throw fail('推荐信息正在处理');
      if (state().stale) throw fail('请先刷新当前后台的推荐信息');
      const entry = st.entries.find((x) => x.id === id);
      if (!entry) throw fail('推荐信息已变化，请重新刷新');
      const settings = h.settings();
      const plan = conn().adoption(settings, entry);
      const before = snapshot(settings, entry.id);
      const revision = st.revision;
      const ok = await h.confirm({
        title: '采用 ' + entry.name + ' 的推荐地址',
        body: '当前地址：' + (plan.previousUrl || '未设置') + '\n新地址：' + plan.nextUrl,
        detail: plan.clearsKey ? '更改地址会清除此连接已有的 Key，请填写新服务对应的 Key。' : '确认后切换到此连接。价格是后台参考信息，实际费用以服务商为准。',
        confirmText: '采用地址',
        cancelText: '取消',
      });
      if (!ok) return false;
      if (snapshot(h.settings(), entry.id) !== before || revision !== st.revision) throw fail('确认期间连接已改变，请重新采用以核对最新配置');
      await h.apply(plan.patch);
      st.status = '已采用 ' + entry.name + ' 的地址；请填写 Key 并测试连接';
      changed();
      return true;
    }

    async function purchase(id) {
      const entry = st.entries.find((x) => x.id === id);
      if (!entry || !entry.buyUrl) return false;
      let opened = false;
      try { opened = typeof h.openExternal === 'function' && (await h.openExternal(entry.buyUrl)) === true; } catch (_) { opened = false; }
      if (!opened) report(fail('没能打开浏览器，请手动打开：' + entry.buyUrl, 'PURCHASE_LINK_OPEN_FAILED'));
      return opened;
    }

    function report(e) { if (typeof h.report === 'function') { try { h.report(e); } catch (_) {} } }

    function drawFull(box) {
      const s = state();
      el('h4', 'provider-catalog-title', box, TITLE);
      el('p', 'settings-note', box, NOTE);
      const bar = el('div', 'settings-actions', box);
      el('p', 'settings-status provider-catalog-status', bar, s.stale && s.entries.length ? '后台地址或账号已变化，请重新刷新' : s.status);
      if (s.failed) button(bar, '重新读取', { 'data-provider-catalog-retry': '' });
      const grid = el('div', 'provider-catalog-grid', box);
      for (const slot of SLOTS) {
        const e = s.entries.find((x) => x.id === slot);
        if (!e) {
          if (s.busy || s.failed) continue;
          const card = el('div', 'provider-catalog-card is-placeholder', grid);
          el('strong', '', card, conn().TITLES[slot]);
          el('p', '', card, PLACEHOLDER);
          button(card, '还没上架', {}, true);
          continue;
        }
        const card = el('div', 'provider-catalog-card', grid);
        card.setAttribute('data-provider-catalog-entry', slot);
        el('strong', '', card, e.name);
        el('p', '', card, e.description || '后台尚未发布推荐说明');
        el('p', '', card, 'API 地址：' + (e.apiUrl || '尚未发布'));
        el('p', '', card, '联系方式：' + (e.contact || '尚未发布'));
        if (typeof e.price.amount === 'number') {
          el('p', '', card, '参考价格：' + priceText(e.price));
          el('p', 'settings-note', card, '来源：' + e.price.source);
          el('p', 'settings-note', card, '价格更新：' + e.price.updatedAt);
        } else el('p', '', card, '参考价格：未公布，请向服务商确认');
        if (e.priceNotes) el('p', 'settings-note', card, e.priceNotes);
        el('p', 'settings-note', card, '资料更新：' + (e.updatedAt || '未知'));
        const actions = el('div', 'settings-actions', card);
        if (e.buyUrl) button(actions, '去购买 ' + e.name + ' 的 Key', { 'data-provider-catalog-buy': slot });
        else button(actions, '购买链接还没上架', {}, true, '后台还没填这家的购买链接');
        button(actions, '采用此地址', { 'data-provider-catalog-adopt': slot }, !e.apiUrl || s.stale || s.busy);
      }
    }

    function drawCompact(box) {
      const s = state();
      const list = el('div', 'provider-catalog-compact', box);
      for (const slot of SLOTS) {
        const e = s.entries.find((x) => x.id === slot);
        const row = el('div', 'provider-catalog-row', list);
        el('span', 'provider-catalog-name', row, (e ? e.name : conn().TITLES[slot]) + ' Key');
        const help = [];
        if (e) {
          if (e.description) help.push(e.description);
          help.push('联系方式：' + (e.contact || '还没公布'));
          help.push('参考价：' + (typeof e.price.amount === 'number' ? priceText(e.price) + '（' + e.price.source + '，' + e.price.updatedAt + '）' : '没公布，以渠道商为准'));
          if (e.priceNotes) help.push(e.priceNotes);
          help.push(COMPACT_TAIL);
        } else help.push(PLACEHOLDER);
        // The page's own help mark (its ring, and its tip on hover or focus), as the rows above it
        // have, not a square button with the browser's tooltip.
        const q = el('button', 'k4-help', row, '?');
        q.type = 'button';
        q.setAttribute('data-provider-catalog-help', slot);
        q.dataset.helpText = help.join('\n');
        q.setAttribute('aria-label', '说明：' + help.join('\n'));
        const actions = el('span', 'provider-catalog-actions', row);
        if (s.failed) {
          el('span', 'settings-status', actions, s.status);
          button(actions, '重新读取', { 'data-provider-catalog-retry': '' });
          continue;
        }
        if (e && e.buyUrl) button(actions, '去买', { 'data-provider-catalog-buy': slot });
        else button(actions, '还没上架', {}, true);
        button(actions, '采用地址', { 'data-provider-catalog-adopt': slot }, !(e && e.apiUrl) || s.stale || s.busy);
      }
    }

    function draw(box) {
      box.textContent = '';
      if (box.getAttribute('data-compact') === '1') drawCompact(box); else drawFull(box);
    }
    function html(compact) {
      const box = el('div');
      if (compact) box.setAttribute('data-compact', '1');
      draw(box);
      return box.innerHTML;
    }
    function repaint() {
      for (const box of Array.from(mounts)) {
        if (!box.isConnected) { mounts.delete(box); continue; }
        draw(box);
      }
    }

    function onClick(ev) {
      const t = ev.target && ev.target.closest ? ev.target.closest('button') : null;
      if (!t || t.disabled) return;
      if (t.hasAttribute('data-provider-catalog-retry')) refresh().catch(report);
      else if (t.hasAttribute('data-provider-catalog-buy')) purchase(t.getAttribute('data-provider-catalog-buy'));
      else if (t.hasAttribute('data-provider-catalog-adopt')) adopt(t.getAttribute('data-provider-catalog-adopt')).catch(report);
    }

    function mount(box) {
      if (!box || mounts.has(box)) return;
      mounts.add(box);
      box.classList.add('provider-catalog');
      box.addEventListener('click', onClick);
      draw(box);
    }

    return { state, html, mount, refresh, adopt, purchase, invalidate, ensure };
  }

  const K4ProviderCatalog = Object.freeze({ create });
  root.K4ProviderCatalog = K4ProviderCatalog;
  if (typeof module === 'object' && module.exports) module.exports = K4ProviderCatalog;
})(typeof window !== 'undefined' ? window : globalThis);
