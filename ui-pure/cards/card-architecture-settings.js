// card-architecture-settings — what `K4CardArchitecture` draws for the settings card: its one
// long column of sections (with the cloud gate, the module slots, the purchase box and the
// notices) and the four zone pages and single tab pages it had before that column. Drawn with
// the card architecture's own building blocks, which card-architecture hands over when it
// loads; this file loads before it.
(function () {
  'use strict';

  const parts = window.K4CardArchitectureParts || (window.K4CardArchitectureParts = {});
  parts.settings = function (arch) {
    const { el, call, reportError, retain, retainCleanup, dispose, reset, section, wireFold,
      routeButton, tabs, helpify, missingNote, fromRest, routeOptions, generation, sectionsFrom, openModule,
      openCommunity, PURCHASE_MISSING, PURCHASE_CARD_HELP, PURCHASE_MJ_HELP, PURCHASE_NODE_HELP,
      purchaseRow } = arch;

    // ── settings page (the settings card's one long column) ─────────────────────────
    // Controls are taken from the host's markup sources with their whole row, never written
    // twice; heavy single-instance modules mount only in the slot that is on screen.
    const CLOUD_SECTIONS = ['credits', 'keysync', 'imagecompute', 'lowbalance', 'backup', 'autobackup', 'support', 'community'];
    const COMFY_ADDRESS_ERROR = '请填写 http:// 或 https:// 开头、不带账号密码的地址';

    function backendSignedIn() {
      try { const b = window.K4Backend; return !!(b && typeof b.state === 'function' && b.state().signedIn); } catch (_) { return false; }
    }
    function tabInfo(id) { const idx = window.SETTINGS_TABS_INDEX; return (idx && idx[id]) || { id, name: id, sub: '' }; }

    function sourcesOf() {
      const holder = document.createElement('div');
      const parts = [];
      const page = (n) => { const m = call('settingsMarkup', n); return typeof m === 'string' ? m : ''; };
      for (let n = 0; n < 4; n++) parts.push('<div data-source-page="' + n + '">' + page(n) + '</div>');
      for (const name of ['generationMarkup', 'alignSettingsMarkup', 'returnSettingsMarkup']) {
        const m = call(name);
        parts.push('<div data-source="' + name + '">' + (typeof m === 'string' ? m : '') + '</div>');
      }
      // Host markup only: every value in it went through the host's escaping.
      holder.innerHTML = parts.join('');
      return holder;
    }

    function moduleSlots(scroller, zone) {
      const keys = new Map();
      let frame = 0;
      let disposed = false;
      const visibleHeight = (elm) => {
        const a = elm.getBoundingClientRect();
        const b = scroller.getBoundingClientRect();
        return Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));
      };
      function add(key, element, mount, keep) {
        if (!keys.has(key)) keys.set(key, { slots: [], owner: null, dispose: null });
        element.classList.add('module-slot', 'idle');
        idleLine(element, key);
        keys.get(key).slots.push({ element, mount, keep: !!keep });
        return element;
      }
      function idleLine(element) {
        element.textContent = '';
        // A status line, not a note: the help pass would make it the section title's "?".
        el('p', 'settings-note module-idle', element, '滚到这里就会显示 …').setAttribute('role', 'status');
        element.classList.add('idle');
      }
      function release(entry) {
        const owner = entry.owner;
        if (!owner) return;
        const fn = entry.dispose;
        entry.owner = null;
        entry.dispose = null;
        if (typeof fn === 'function') { try { fn(); } catch (e) { reportError(e); } }
        owner.element.style.minHeight = owner.element.offsetHeight + 'px';
        idleLine(owner.element);
      }
      function mountInto(entry, slot, navigated) {
        release(entry);
        const elm = slot.element;
        const anchorBelow = !navigated && !scroller.dataset.scHold && (scroller.getBoundingClientRect().bottom - elm.getBoundingClientRect().bottom > 40);
        const before = elm.offsetHeight;
        const top0 = scroller.scrollTop;
        elm.textContent = '';
        elm.classList.remove('idle');
        elm.style.minHeight = '';
        let result;
        try { result = slot.mount(elm); } catch (e) {
          el('p', 'settings-note', elm, '这一块没加载起来：' + (e && e.message ? e.message : e));
          reportError(e);
        }
        entry.owner = slot;
        entry.dispose = typeof result === 'function' ? result : (result && typeof result.dispose === 'function' ? () => result.dispose() : null);
        helpify(elm);
        // Keep what the user is reading in place while a slot above it grows.
        if (anchorBelow) {
          let last = before;
          const fix = () => { const h = elm.offsetHeight; if (h !== last) { if (!scroller.dataset.scHold) scroller.scrollTop += h - last; last = h; } };
          fix();
          if (typeof ResizeObserver === 'function') {
            const ro = new ResizeObserver(fix);
            ro.observe(elm);
            setTimeout(() => ro.disconnect(), 1500);
          }
          void top0;
        }
      }
      function update() {
        frame = 0;
        if (disposed || !scroller.isConnected) return;
        // While a hold is passing over slots on its way to a section, only the target section's
        // slots mount (the hold corrects for their growth); the others wait until it lands.
        const holding = !!scroller.dataset.scHold;
        const current = zone ? zone.dataset.settingsTab : '';
        for (const entry of keys.values()) {
          if (holding && !entry.slots.some((s) => { const sec = s.element.closest('[data-sec-anchor]'); return sec && sec.dataset.secAnchor === current; })) continue;
          let target = null;
          let navigated = false;
          for (const s of entry.slots) {
            const sec = s.element.closest('[data-sec-anchor]');
            if (sec && sec.dataset.secAnchor === current && visibleHeight(s.element) > 0) { target = s; navigated = true; break; }
          }
          if (!target) {
            let best = 0;
            for (const s of entry.slots) { const h = visibleHeight(s.element); if (h > best) { best = h; target = s; } }
          }
          if (!target || target === entry.owner) continue;
          if (entry.owner && entry.owner.keep) continue;
          mountInto(entry, target, navigated);
        }
      }
      const schedule = () => { if (!frame && !disposed) frame = requestAnimationFrame(update); };
      scroller.addEventListener('scroll', schedule, { passive: true });
      let observer = null;
      if (zone && typeof MutationObserver === 'function') {
        observer = new MutationObserver(schedule);
        observer.observe(zone, { attributes: true, attributeFilter: ['data-settings-tab', 'class', 'style'] });
        observer.observe(scroller, { attributes: true, attributeFilter: ['data-sc-hold'] });
      }
      return {
        add,
        start() { requestAnimationFrame(() => requestAnimationFrame(update)); },
        update: schedule,
        dispose() {
          disposed = true;
          scroller.removeEventListener('scroll', schedule);
          if (frame) cancelAnimationFrame(frame);
          if (observer) observer.disconnect();
          for (const entry of keys.values()) release(entry);
        },
      };
    }

    function applyCloudGate(wrap) {
      const on = backendSignedIn();
      wrap.dataset.cloudSignedIn = on ? '1' : '0';
      wrap.querySelectorAll('[data-sec-anchor]').forEach((sec) => {
        const locked = !on && CLOUD_SECTIONS.includes(sec.dataset.secAnchor);
        if (locked) { sec.setAttribute('data-cloud-locked', ''); sec.setAttribute('aria-disabled', 'true'); }
        else { sec.removeAttribute('data-cloud-locked'); sec.removeAttribute('aria-disabled'); }
      });
    }

    function parseComfyAddress(text) {
      let u;
      try { u = new URL(String(text || '').trim()); } catch (_) { return null; }
      if ((u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password) return null;
      return u.origin + u.pathname.replace(/\/+$/, '') + '/system_stats';
    }

    async function comfyCheck(root, button, line) {
      if (button.disabled) return;
      button.disabled = true;
      line.textContent = '正在检查…';
      const field = (k) => root.querySelector('[data-setting="' + k + '"]');
      const finish = (ok, message) => {
        if (!line.isConnected) return;
        line.textContent = message;
        button.disabled = false;
        if (ok) { if (window.ERR && typeof ERR.resolve === 'function') ERR.resolve('comfy-test'); }
        else if (window.ERR && typeof ERR.report === 'function') ERR.report('PROVIDER_TEST_FAILED', { message, resolveKey: 'comfy-test' });
      };
      const url = parseComfyAddress(field('comfyUrl') ? field('comfyUrl').value : '');
      if (!url) { finish(false, COMFY_ADDRESS_ERROR); return; }
      const key = field('comfyKey') ? field('comfyKey').value.trim() : '';
      const headers = key ? { Authorization: 'Bearer ' + key } : {};
      let status = 0;
      let bodyText = '';
      try {
        if (window.uiwin && uiwin.http && typeof uiwin.http.fetch === 'function') {
          const r = await uiwin.http.fetch({ url, method: 'GET', headers, timeoutMs: 10000 });
          status = Number(r && r.status) || 0;
          bodyText = String((r && r.body) || '');
        } else {
          const ctl = typeof AbortController === 'function' ? new AbortController() : null;
          const t = ctl ? setTimeout(() => ctl.abort(), 10000) : null;
          const r = await fetch(url, { headers, signal: ctl ? ctl.signal : undefined });
          if (t) clearTimeout(t);
          status = r.status;
          bodyText = await r.text();
        }
      } catch (e) {
        if (!line.isConnected) return;
        const s = Number(e && e.status) || 0;
        finish(false, '连不上' + (s ? '（HTTP ' + s + '）' : '') + '：确认 ComfyUI 已经启动、地址和 Key 正确');
        return;
      }
      if (!line.isConnected) return;
      if (status < 200 || status >= 300) { finish(false, '连不上' + (status ? '（HTTP ' + status + '）' : '') + '：确认 ComfyUI 已经启动、地址和 Key 正确'); return; }
      let data = null;
      try { data = JSON.parse(bodyText); } catch (_) { data = null; }
      if (!data || typeof data !== 'object' || !data.system || typeof data.system !== 'object' || !Array.isArray(data.devices)) {
        finish(false, '地址能打开，但它不是 ComfyUI');
        return;
      }
      finish(true, '连接正常 · ' + data.devices.length + ' 个计算设备。能不能出图，还要看工作流用到的模型和节点装没装。');
    }

    function communitySlot(target) {
      const row = el('div', 'settings-actions', target);
      const btn = el('button', 'settings-btn primary', row, '打开社区网页');
      btn.type = 'button';
      btn.disabled = true;
      const line = el('p', 'settings-note sc-status', target, '正在读取社区地址…');
      line.setAttribute('role', 'status');
      let address = '';
      const b = window.K4Backend;
      if (!b || typeof b.publicCommunity !== 'function') { line.textContent = '当前版本读不到社区地址。'; return null; }
      Promise.resolve().then(() => b.publicCommunity()).then((r) => {
        if (!line.isConnected) return;
        const a = String((r && (r.url || r.address)) || '').trim();
        if (!/^https?:\/\/[^/\s]/i.test(a)) { line.textContent = '社区网页还没开放。等平台把地址配好，这里就能点了。'; return; }
        address = a;
        btn.disabled = false;
        line.textContent = (r && r.note) || ('会在默认浏览器里打开：' + a);
      }, (e) => { if (line.isConnected) line.textContent = '读社区地址失败：' + String(e && e.message ? e.message : e).slice(0, 60); });
      btn.addEventListener('click', async () => {
        btn.disabled = true;
        const r = await openCommunity(address);
        if (!line.isConnected) return;
        line.textContent = r.message;
        btn.disabled = false;
      });
      return null;
    }

    function userFolderRow(kind) {
      const wrap = el('div', 'settings-row user-folder-row');
      wrap.dataset.userFolder = kind;
      const line = el('p', 'settings-note sc-status', wrap);
      line.setAttribute('role', 'status');
      const btn = el('button', 'settings-btn', wrap, kind === 'sounds' ? '打开音效文件夹' : '打开预设文件夹');
      btn.type = 'button';
      const list = el('ul', 'user-folder-problems', wrap);
      list.hidden = true;
      const uf = window.K4UserFolders;
      if (!uf || typeof uf.state !== 'function') { line.textContent = '这个版本还没有这个功能'; btn.disabled = true; return wrap; }
      const paint = () => {
        const s = uf.state(kind) || {};
        const n = Array.isArray(s.files) ? s.files.length : 0;
        const scanned = Number(s.scannedAt) > 0;
        const bad = Array.isArray(s.problems) ? s.problems : [];
        if (s.error) line.textContent = '文件夹读不了：' + s.error;
        else if (!scanned) line.textContent = '正在看文件夹…';
        else if (kind === 'sounds') line.textContent = n ? '文件夹里 ' + n + ' 个音效，已经加进下面三个下拉框' : '文件夹是空的，放 mp3 / wav / ogg / m4a 进去（每个 ≤ 5MB）';
        else line.textContent = n ? '文件夹里 ' + n + ' 个预设文件' : '文件夹是空的，把预设 .json 放进去';
        if (!s.error && scanned) line.textContent += (bad.length ? ' · ' + bad.length + ' 个没读进来' : '') + (s.path ? '\u3000' + s.path : '');
        list.textContent = '';
        for (const p of bad.slice(0, 10)) el('li', '', list, p.name ? '「' + p.name + '」' + (p.error || '') : (p.error || ''));
        list.hidden = !bad.length;
      };
      paint();
      // Repainted on every scan of this kind while the row is on the page.
      if (typeof uf.onChange === 'function') {
        let shown = false;
        const off = uf.onChange((k) => {
          if (wrap.isConnected) shown = true;
          else if (shown) { off(); return; }
          if (k === kind) paint();
        });
      }
      btn.addEventListener('click', () => Promise.resolve().then(() => uf.open(kind)).catch((e) => { line.textContent = '打不开文件夹：' + (e && e.message ? e.message : e); }));
      return wrap;
    }

    function checkpointPurgeRow() {
      const wrap = el('div', 'settings-row checkpoint-purge-row');
      wrap.setAttribute('data-checkpoint-purge', '');
      const line = el('p', 'settings-note sc-status', wrap);
      line.setAttribute('role', 'status');
      const btn = el('button', 'settings-btn danger', wrap, '删掉全部检查点');
      btn.type = 'button';
      const admin = window.K4CheckpointAdmin;
      if (!admin || typeof admin.summary !== 'function') { line.textContent = '这个版本删不了检查点'; btn.disabled = true; return wrap; }
      btn.disabled = true;
      const count = () => {
        line.textContent = '正在数检查点…';
        Promise.resolve().then(() => admin.summary()).then((r) => {
          if (!line.isConnected) return;
          const n = Number(r && r.count) || 0;
          line.textContent = n ? '现在 ' + n + ' 份检查点 · 占 ' + admin.sizeText(Number(r.bytes) || 0) : '现在没有检查点';
          btn.disabled = n === 0;
        }, (e) => { if (!line.isConnected) return; line.textContent = '检查点数不出来：' + (e && e.message ? e.message : e); btn.disabled = false; });
      };
      // Counting walks the whole cache folder: only once the row is actually seen.
      if (typeof IntersectionObserver === 'function') {
        const io = new IntersectionObserver((entries) => { if (entries.some((e) => e.isIntersecting)) { io.disconnect(); count(); } });
        io.observe(wrap);
      } else count();
      btn.addEventListener('click', () => { btn.disabled = true; Promise.resolve().then(() => admin.purgeAll({ onDone: () => {} })).then(count, count); });
      return wrap;
    }

    function guardReset(body) {
      body.querySelectorAll('[data-settings-reset]').forEach((old) => {
        const clone = old.cloneNode(true);
        old.replaceWith(clone);
        clone.addEventListener('click', () => {
          const ns = () => { try { return window.LUMIVANDER_STORAGE && typeof LUMIVANDER_STORAGE.namespaceId === 'function' ? LUMIVANDER_STORAGE.namespaceId() : ''; } catch (_) { return ''; } };
          const at = ns();
          const ui = window.UI;
          if (!ui || typeof ui.dialog !== 'function') { reportError(new Error('确认框没加载，没有恢复默认')); return; }
          ui.dialog({
            title: '恢复当前账号的默认设置',
            body: '这会重置当前账号的设置和这台电脑的主题外观，并重新加载界面。预设、图片、历史和其他账号的数据继续保留。',
            confirm: '恢复默认并重新加载', cancel: '保留当前设置', danger: true,
            // An account switch while the dialog was open: the reset was meant for the old one.
            onConfirm: () => { if (ns() === at) call('resetSettings'); },
          });
        });
      });
    }

    // ── purchase box and notices of the settings page ────────────────────────────────
    async function openPurchase(address, line) {
      let opened = false;
      try { opened = !!(window.uiwin && typeof uiwin.openExternalUrl === 'function' && (await uiwin.openExternalUrl(address)) !== false); } catch (_) { opened = false; }
      if (!line.isConnected) return;
      if (opened) { line.textContent = '已在浏览器里打开。'; return; }
      line.textContent = '没能打开浏览器，请把这个地址复制到浏览器里：' + address;
      if (window.ERR && typeof ERR.report === 'function') ERR.report('PURCHASE_LINK_OPEN_FAILED', { message: '没能打开浏览器：' + address });
    }
    function purchaseBox(target, catalogHost) {
      const grid = el('div', 'purchase-grid', target);
      const cards = el('div', 'purchase-box', grid);
      cards.dataset.purchaseCards = '';
      const catalog = el('div', 'purchase-box', grid);
      catalog.setAttribute('data-purchase-catalog', '');
      const other = el('div', 'purchase-box', grid);
      other.dataset.purchaseOther = '';
      const line = el('p', 'settings-note sc-status purchase-status', target);
      line.setAttribute('role', 'status');
      if (catalogHost) {
        catalogHost.dataset.compact = '1';
        catalog.appendChild(catalogHost);
        const ps = window.K4ProviderSettings;
        if (ps && typeof ps.ensureCatalog === 'function') Promise.resolve().then(() => ps.ensureCatalog()).catch(reportError);
      }
      const info = window.K4PurchaseInfo;
      const paint = () => {
        cards.textContent = '';
        other.textContent = '';
        if (!info || typeof info.state !== 'function') {
          el('p', 'settings-note k4-card-missing', cards, PURCHASE_MISSING);
          return;
        }
        const st = info.state() || {};
        for (const c of Array.isArray(st.cards) ? st.cards : []) {
          const helpText = [c.note, PURCHASE_CARD_HELP, st.support].filter(Boolean).join('\n');
          purchaseRow(cards, c.label, helpText, '去买', c.url);
        }
        purchaseRow(other, 'Midjourney 订阅', PURCHASE_MJ_HELP, '官网', st.mjUrl);
        const node = st.comfyNode || {};
        purchaseRow(other, 'K4 映射节点', String(node.note || '') || PURCHASE_NODE_HELP, '下载', node.url);
        helpify(grid);
      };
      paint();
      grid.addEventListener('click', (e) => {
        const b = e.target && e.target.closest && e.target.closest('button[data-purchase-open]');
        if (!b || !grid.contains(b)) return;
        // Only addresses the purchase module accepted reach a button; checked again before opening.
        const address = info && typeof info.linkUrl === 'function' ? info.linkUrl(b.getAttribute('data-purchase-open')) : '';
        if (address) openPurchase(address, line);
      });
      let off = null;
      if (info && typeof info.onChange === 'function') off = info.onChange(() => { if (grid.isConnected) paint(); });
      if (info && typeof info.refresh === 'function') Promise.resolve().then(() => info.refresh()).catch(() => {});
      return () => { if (typeof off === 'function') off(); };
    }
    // The panel is drawn under the section's own title, without its 「平台公告」 heading: drawn
    // over the whole section it took the section's place in the rail's words.
    function noticesSection(sec) {
      const ann = window.K4Announce;
      if (!ann || typeof ann.panelNode !== 'function') return null;
      const place = el('div', '', sec);
      const paint = () => {
        try {
          place.replaceChildren(ann.panelNode({ heading: false }));
        } catch (e) {
          if (window.ERR && typeof ERR.report === 'function') ERR.report('SETTINGS_OPERATION_FAILED', { message: '公告区重画：' + (e && e.message ? e.message : e) });
        }
      };
      paint();
      const onUpdate = () => { if (place.isConnected) paint(); };
      window.addEventListener('lumivander:announce-updated', onUpdate);
      if (typeof ann.refreshIfStale === 'function') Promise.resolve().then(() => ann.refreshIfStale(60000)).catch(() => {});
      return () => window.removeEventListener('lumivander:announce-updated', onUpdate);
    }

    // The cache panel's module is of the page's rest: a panel drawn before it ran says it is
    // coming and is drawn once it has.
    const mountCache = (target, options) => (window.K4CacheSettings ? null : fromRest(target, () => call('mountCache', target, options))) || call('mountCache', target, options);

    function settingsPage(body) {
      reset(body);
      const zone = body.closest('.k4-big-zone');
      const wrap = el('div', 'settings-panel sc-flat', body);
      body.dataset.settingsTab = 'all';
      const src = sourcesOf();
      const missing = [];
      const row = (key) => {
        const hit = src.querySelector('[data-setting="' + key + '"]');
        const r = hit ? (hit.closest('.settings-row, .settings-field') || hit) : null;
        if (!r) missing.push(key);
        return r;
      };
      const pick = (sel) => src.querySelector(sel);
      const grid = (n, ...keys) => {
        const g = el('div', 'settings-grid cols-' + n);
        for (const k of keys) { const r = typeof k === 'string' ? row(k) : k; if (r) g.appendChild(r); }
        return g.childElementCount ? g : null;
      };
      const wide = (...keys) => { const g = grid(1, ...keys); if (g) g.querySelectorAll(':scope > *').forEach((c) => c.classList.add('wide')); return g; };
      const note = (text) => { const p = el('p', 'settings-note'); p.textContent = text; return p; };
      const slots = moduleSlots(body, zone);
      const sec = (id, ...content) => {
        const t = tabInfo(id);
        const s = section(t.name, null, id);
        if (t.sub) el('p', 'sec-sub', s, t.sub);
        for (const c of content) if (c) s.appendChild(c);
        wrap.appendChild(s);
        return s;
      };
      const slotEl = (key, mount, keep, attrs) => {
        const d = el('div', '');
        for (const [k, v] of Object.entries(attrs || {})) d.setAttribute(k, v);
        return slots.add(key, d, mount, keep);
      };
      const mod = (name, fn) => (target) => {
        const m = window[name];
        if (!m) {
          const later = fromRest(target, () => mod(name, fn)(target));
          if (later) return later;
          missingNote(target, ({ K4AccountCenter: '账号中心', K4CloudBackup: '云备份', K4AssistantPanel: '助手面板', K4LayoutManager: '布局管理', K4Setup: '安装与修复' }[name] || name) + '还没接入这一版。');
          return null;
        }
        return fn(m, target);
      };

      const buy = sec('buy');
      retainCleanup(body, purchaseBox(buy, pick('[data-provider-catalog-host]')));
      retainCleanup(body, noticesSection(sec('notices')));
      const account = pick('[data-account-status]');
      sec('account', account ? account.closest('.settings-section') : null,
        note('同一账号同一时间只保留一个设备登录。只用自己的第三方 API Key 时，可以不登录。验证码看不清就点一下图片换一张；每张只能用一次。'));
      sec('credits', slotEl('account-center', mod('K4AccountCenter', (m, t) => m.mount(t, 'billing')), false, { 'data-account-billing': '' }));
      const keysFold = el('details', 'settings-fold-lite');
      keysFold.dataset.keysyncFold = '';
      el('summary', '', keysFold, '换电脑时用：把 API Key 加密存到云端（点开设置）');
      keysFold.appendChild(slotEl('cloud-backup', mod('K4CloudBackup', (m, t) => m.open(t, { section: 'keys', showBack: false }))));
      // A closed fold is 0 px high, so its slot would never be the visible one.
      keysFold.addEventListener('toggle', () => requestAnimationFrame(() => slots.update()));
      sec('keysync', keysFold);
      // The old page's provider block, without its own title 「你在用哪家生图」: under the
      // section's 「用哪家生图」 it said the same thing again.
      const providerSource = pick('[data-setting="provider"]');
      const providerBlock = providerSource ? providerSource.closest('.settings-section') : null;
      const providerParts = document.createDocumentFragment();
      if (providerBlock) for (const c of Array.from(providerBlock.childNodes)) if (!(c.nodeType === 1 && c.matches('.settings-section-title'))) providerParts.appendChild(c);
      sec('provider', providerParts);
      sec('imagecompute', wide('imageComputeSource'), note('用自己的 Key 时钱花在你自己的服务商那里；用平台积分要先登录。'));
      sec('lowbalance', grid(1, 'lowBalanceUSD'), note('单位是元；填 0 就不提醒。'));
      sec('engine', wide('workflowSource', 'qwenSource'), note('工作流可以跑在你电脑上的 ComfyUI、自己的在线服务，或者平台云端。'));
      const comfyLine = el('p', 'settings-note sc-status', null, '还没检查过。');
      comfyLine.setAttribute('role', 'status');
      comfyLine.setAttribute('data-comfy-result', '');
      const comfyActs = el('div', 'settings-actions');
      const comfyBtn = el('button', 'settings-btn primary', comfyActs, '检查 ComfyUI 连接');
      comfyBtn.type = 'button';
      comfyBtn.setAttribute('data-service-primary', '');
      comfyBtn.setAttribute('data-comfy-test', '');
      const doctor = el('button', 'settings-btn', comfyActs, '网络体检');
      doctor.type = 'button';
      doctor.addEventListener('click', () => openModule('K4NetworkDoctor', 'open'));
      const forge = pick('[data-forge-comfy-refresh]');
      if (forge) comfyActs.appendChild(forge);
      const comfySec = sec('comfy', wide('comfyUrl', 'comfyKey'), comfyActs, comfyLine, note('本地 ComfyUI 的默认地址是 http://127.0.0.1:8188。'));
      comfySec.dataset.servicePage = 'local';
      comfyBtn.addEventListener('click', () => comfyCheck(body, comfyBtn, comfyLine));
      const rhActs = el('div', 'settings-actions');
      for (const s of ['[data-rh-test]', '[data-rh-import]']) { const b = pick(s); if (b) rhActs.appendChild(b); }
      const imp = rhActs.querySelector('[data-rh-import]');
      if (imp) imp.textContent = '从 RunningHub 导入为预设';
      const rhOff = window.K4_RUNNINGHUB_OFF !== false ? el('p', 'k4-rh-off-line', null, '⚠ RunningHub 还没接通，这一节暂时不能用。工作流请用「平台云算力」或「本地 ComfyUI」。') : null;
      sec('runninghub', rhOff, wide('runninghubUrl', 'runninghubKey'), grid(2, 'rhWorkflowId', 'rhWorkflowName'), rhActs, note('只有工作流要跑在 RunningHub 上才要这一节。'));
      const alignSrc = src.querySelector('[data-source="alignSettingsMarkup"]');
      const tip = alignSrc ? alignSrc.querySelector('[data-align-tip]') : null;
      sec('align', grid(2, 'autoAlign', 'alignMode'), wide('colorMatchMode'), tip);
      sec('output', grid(2, 'captureMaxEdge', 'maxResolution', 'autoFullCanvas', 'refSquarePad'),
        note('抓图长边推荐 2048；4096 多数服务会拒收。没选区时可以直接用整张画布；带参考图时补成正方形更稳。'));
      const retSrc = src.querySelector('[data-source="returnSettingsMarkup"]');
      const layer = retSrc ? retSrc.querySelector('[data-setting="layerType"]') : null;
      const layerRow = layer ? (layer.closest('.settings-row, .settings-field') || layer) : null;
      if (!layerRow) missing.push('layerType');
      sec('return', grid(2, 'autoReturn', layerRow), note('自动传回：出完图直接贴回 Photoshop。智能对象能无损缩放，普通图层直接能画。'));
      sec('group', grid(2, 'autoGroup', 'soloSwitchDocument', 'autoDismissOnStamp', 'returnGroupColor'), note('盖印（Ctrl+Shift+Alt+E）落在传回的组上方时，任务卡自动收起。'));
      sec('feather', grid(2, 'returnFeather', 'returnFeatherShrink', 'returnFeatherBlur'), note('羽化按选区短边的百分比算，消除贴回时的接缝。'));
      sec('sound', grid(3, 'soundEnabled', 'soundOnDone', 'soundVolume'), grid(3, 'soundSuccess', 'soundAllFail', 'soundSingleFail'), userFolderRow('sounds'),
        note('自己的音效放进音效文件夹，会出现在上面三个下拉框里。'));
      // The size block redraws its whole place: its own place under the section's title and
      // line, which it wiped when given the section.
      const scale = sec('scale');
      if (window.K4UiScale && typeof K4UiScale.mountSettings === 'function') { try { retainCleanup(body, K4UiScale.mountSettings(el('div', '', scale))); } catch (e) { reportError(e); } }
      else el('p', 'settings-note k4-card-missing', scale, '这一份软件没有界面缩放。');
      sec('theme', grid(3, 'themeCardBg', 'themeText', 'themeAccent'), grid(1, 'themeAutoContrast'), note('颜色一改，所有卡片一起变；点「默认」恢复。'));
      sec('display', grid(2, 'blur', 'opacity', 'bgQuality'), grid(2, 'reduceMotion', 'smoothMode'), note('流畅模式关掉毛玻璃和所有动画。'));
      const bars = sec('bars');
      if (window.K4FloatingBars && typeof K4FloatingBars.mountSettings === 'function') { try { retainCleanup(body, K4FloatingBars.mountSettings(bars)); } catch (e) { reportError(e); } }
      sec('layout', slotEl('layout-manager', mod('K4LayoutManager', (m, t) => m.mount(t)), false, { 'data-layout-section': '', 'data-layout-restore': '' }));
      sec('freemode', grid(1, 'freeMode'), note('每张卡都能随意拖动摆放。'), note('卡住了想退出：按 Ctrl+Alt+Shift+F12。'));
      // The side screen's block redraws its whole place: its own place under the section's
      // title, which it wiped when given the section.
      const side = sec('sidescreen');
      if (window.K4SideScreen && typeof K4SideScreen.mountSettings === 'function') { try { retainCleanup(body, K4SideScreen.mountSettings(el('div', '', side))); } catch (e) { reportError(e); } }
      else el('p', 'settings-note k4-card-missing', side, '这一份软件没有副屏模式。');
      sec('interaction', grid(2, 'presetFlipNotches', 'hoverOpensPreview'), grid(2, 'topmostFollowPs', 'zonePinEnabled'), note('翻页默认滚 10 格。'));
      sec('shortcuts', grid(2, 'generationShortcut', 'referenceShortcut'), grid(2, 'collapseShortcut', 'providerShortcut'),
        note('点输入框后按下组合键就录上了；单按退格键清除。'));
      sec('checkpoint', grid(2, 'checkpointEnabled', 'checkpointIntervalMin'), note('到了间隔，下一次生成前先把完整画布存成 PNG。'), checkpointPurgeRow(), note('删掉全部检查点只删检查点图片，不动生成记录。'));
      const cacheBlock = pick('[data-cache-settings]') || el('div', '');
      cacheBlock.setAttribute('data-cache-settings', '');
      // The schedule's own entry (local records and reminders) stands with the local storage; its
      // buttons open the projects card at their section. The schedule is of the page's rest: a
      // section drawn before the rest ran holds the entry's place until it has.
      const scheduleEntry = () => {
        const m = window.K4ProjectSchedule && K4ProjectSchedule.markup;
        if (typeof m !== 'string') return null;
        const t = document.createElement('template');
        t.innerHTML = m;
        return t.content.firstElementChild;
      };
      const schedulePlace = () => {
        const entry = scheduleEntry();
        if (entry) return entry;
        const place = el('div', 'project-schedule-place');
        const later = fromRest(place, () => { const e = scheduleEntry(); if (e) place.replaceWith(e); else place.remove(); });
        if (!later) return null;
        retain(body, later);
        return place;
      };
      // The section's 「缓存」 is the panel's title here; its own 「缓存与回收站」 stands where the
      // panel is on its own (the storage page).
      sec('cache', grid(1, 'cacheCapacityGB'), slotEl('cache', (t) => { t.appendChild(cacheBlock); return mountCache(cacheBlock, { heading: false }); }, true), note('容量用满时，先删当前账号最旧的图。'), schedulePlace());
      sec('presetfolder', userFolderRow('presets'), note('预设 .json 放进文件夹就会导入，不用重启。'));
      sec('backup', slotEl('cloud-backup', mod('K4CloudBackup', (m, t) => m.open(t, { section: 'backup', showBack: false })), false, { 'data-account-backup': '' }));
      sec('autobackup', slotEl('cloud-backup', mod('K4CloudBackup', (m, t) => m.open(t, { section: 'preferences', showBack: false }))));
      const resetActs = el('div', 'settings-actions');
      for (const s of ['[data-settings-save]', '[data-settings-reset]']) { const b = pick(s); if (b) resetActs.appendChild(b); }
      const rb = resetActs.querySelector('[data-settings-reset]');
      if (rb) rb.textContent = '恢复默认设置';
      sec('reset', resetActs, note('恢复默认只动当前账号的设置和这台电脑的主题外观；快捷键和自由摆放保留。'));
      sec('assistant', slotEl('assistant-panel', mod('K4AssistantPanel', (m, t) => m.mountSection(t, 'connection'))));
      sec('permissions', slotEl('assistant-panel', mod('K4AssistantPanel', (m, t) => m.mountSection(t, 'permissions'))));
      sec('recovery', slotEl('assistant-panel', mod('K4AssistantPanel', (m, t) => m.mountSection(t, 'recovery')), false, { 'data-software-recovery': '' }));
      const tele = pick('[data-telemetry-toggle]');
      sec('telemetry', tele ? grid(2, tele.closest('.settings-row, .tgl') || tele) : null,
        note('用来找出报错和改进软件，保留 90 天。'), note('从不发送提示词、图片、文件名、Key 和密码。'), note('报错里的中文和路径先在电脑上抹掉。'));
      sec('photoshop', slotEl('setup', mod('K4Setup', (m, t) => m.mount(t, { section: 'photoshop' })), true));
      sec('support', slotEl('account-center', mod('K4AccountCenter', (m, t) => m.mount(t, 'support'))));
      sec('community', slotEl('community', communitySlot, true));
      sec('about', slotEl('about', (t) => call('aboutSection', t), true));
      // The old service entries stay in the page, hidden, so the binder still finds their buttons.
      const legacy = pick('[data-setup-open]');
      const legacyGroup = legacy ? legacy.closest('.settings-actions') : null;
      if (legacyGroup) { legacyGroup.hidden = true; legacyGroup.dataset.legacyServiceEntries = '1'; wrap.appendChild(legacyGroup); }

      if (missing.length) console.warn('[设置卡] 这些控件在标记源里没找到，界面上不会出现：' + missing.join(' '));
      call('bindSettings', body);
      helpify(body);
      guardReset(body);
      slots.start();
      applyCloudGate(wrap);
      const regate = () => { try { applyCloudGate(wrap); } catch (e) { reportError(new Error('云功能闸门：' + (e && e.message ? e.message : e))); } };
      window.addEventListener('lumivander:storage-context', regate);
      let offBackend = null;
      try { if (window.K4Backend && typeof K4Backend.onChange === 'function') offBackend = K4Backend.onChange(regate); } catch (_) { offBackend = null; }
      retain(body, () => {
        window.removeEventListener('lumivander:storage-context', regate);
        if (typeof offBackend === 'function') offBackend();
        slots.dispose();
      });
      return () => dispose(body);
    }

    // ── zone pages (the four pages the settings card had before its one long column) ──
    // Still drawn when the main script fills a level-3 body for the settings card by zone.
    const SERVICE_BLOCKS = [
      ['photoshop', 'Photoshop', (t) => { const m = window.K4Setup; if (!m || typeof m.mount !== 'function') throw new Error('安装与修复模块没加载'); return m.mount(t, { section: 'photoshop' }); }],
      ['assistant', '助手 API', (t) => { const m = window.K4AssistantPanel; if (!m || typeof m.mountSection !== 'function') throw new Error('助手面板没加载'); return m.mountSection(t, 'connection'); }],
      ['keys', 'Key 同步', (t) => { const m = window.K4CloudBackup; if (!m || typeof m.open !== 'function') throw new Error('云备份模块没加载'); return m.open(t, { section: 'keys', showBack: false }); }],
      ['billing', '账单与兑换', (t) => accountCenterPage(t, 'billing')],
      ['support', '客服记录', (t) => accountCenterPage(t, 'support')],
      ['service', '公告与状态', (t) => accountCenterPage(t, 'service')],
      ['backup', '云备份', (t) => { const m = window.K4CloudBackup; if (!m || typeof m.open !== 'function') throw new Error('云备份模块没加载'); return m.open(t, { section: 'backup', showBack: false }); }],
      ['community', '社区', (t) => communityPanel(t)],
    ];
    function accountCenterPage(target, page) {
      const m = window.K4AccountCenter;
      if (!m || typeof m.mount !== 'function') throw new Error('账号中心没加载');
      return m.mount(target, page);
    }
    function requestedSection(body) {
      if (body && body.dataset.requestedSection) return body.dataset.requestedSection;
      const o = routeOptions();
      return o && o.section ? String(o.section) : '';
    }
    function zonePanel(body, zone) {
      const panel = el('div', 'settings-panel architecture-panel', body);
      panel.dataset.settingsZone = String(zone);
      return panel;
    }

    // The same rules as the back end's address test, so a button is never armed for an address
    // the browser opener would refuse.
    function communityAddressOk(address) {
      const a = String(address == null ? '' : address).trim();
      for (let i = 0; i < a.length; i++) { const c = a.charCodeAt(i); if (c < 32 || c === 127) return false; }
      const m = /^(https?):\/\//i.exec(a);
      if (!m) return false;
      const rest = a.slice(m[0].length);
      const hostPart = rest.split(/[/?#]/)[0];
      if (!hostPart) return false;
      const hostName = hostPart.replace(/:\d*$/, '');
      if (!hostName || /\s/.test(hostName)) return false;
      return hostName.includes('.') || hostName.toLowerCase() === 'localhost';
    }

    function communityPanel(target) {
      const panel = el('div', 'settings-panel community-panel', target);
      el('div', 'settings-intro', panel, '社区现在是单独的网页：预设分享、作品和讨论都在那里，用默认浏览器打开。');
      const sec = section('打开社区网页', null, null);
      panel.appendChild(sec);
      const note = el('p', 'settings-note sc-status', sec, '正在读取社区地址…');
      note.setAttribute('data-community-note', '');
      note.setAttribute('role', 'status');
      const row = el('div', 'settings-actions', sec);
      const btn = el('button', 'settings-btn primary', row, '社区');
      btn.type = 'button';
      btn.disabled = true;
      btn.setAttribute('data-community-open', '');
      el('p', 'settings-note', sec, '点了会用这台电脑的默认浏览器打开，登录状态会一起带过去。');
      let address = '';
      let title = '社区';
      // Looked up inside this panel only: another copy of the panel may be in the document.
      const arm = () => {
        const b = note.closest('.community-panel').querySelector('[data-community-open]');
        if (!b) return;
        b.disabled = !address;
        b.textContent = address ? title : '社区（暂未开放）';
      };
      const b = window.K4Backend;
      if (!b || typeof b.publicCommunity !== 'function') { note.textContent = '当前版本读不到社区地址（后台接口未接入）。'; arm(); }
      else {
        Promise.resolve().then(() => b.publicCommunity()).then((r) => {
          if (!note.isConnected) return;
          const a = String((r && (r.url || r.address)) || '').trim();
          if (r && r.title) title = String(r.title);
          if (!a) note.textContent = '社区网页还没配置。等平台把地址填到后台，这里就会出现入口。';
          else if (!communityAddressOk(a)) note.textContent = '后台配的社区地址看起来不完整（要 http:// 或 https:// 开头、带域名），已经先禁用这个按钮。';
          else { address = a; note.textContent = (r && r.note) ? String(r.note) : '地址：' + a; }
          arm();
        }, (e) => {
          if (!note.isConnected) return;
          note.textContent = '读社区地址失败：' + String(e && e.message ? e.message : e).slice(0, 60);
          arm();
        });
      }
      btn.addEventListener('click', async () => {
        if (!address) return;
        btn.disabled = true;
        note.textContent = '正在打开浏览器…';
        const r = await openCommunity(address);
        arm();
        if (note.isConnected) note.textContent = r.message;
      });
      return null;
    }

    function serviceBlock(id, label, mount, shared) {
      const sec = el('section', 'settings-section settings-fold service-block');
      sec.dataset.secAnchor = id;
      sec.id = 'setsec-' + id;
      const head = el('button', 'settings-fold-head service-block-head', sec);
      head.type = 'button';
      head.dataset.serviceTab = id;
      head.setAttribute('aria-expanded', 'false');
      el('span', 'settings-fold-title', head, label);
      el('span', 'fold-x', head);
      const body = el('div', 'settings-fold-body service-block-body', sec);
      body.hidden = true;
      const block = { id, sec, head, body, mounted: false };
      block.collapse = () => {
        if (body.hidden && !block.mounted) return;
        if (shared.open === block) {
          const fn = shared.cleanup;
          shared.cleanup = null;
          shared.open = null;
          if (typeof fn === 'function') { try { fn(); } catch (e) { reportError(e); } }
        }
        body.textContent = '';
        body.hidden = true;
        block.mounted = false;
        head.setAttribute('aria-expanded', 'false');
        sec.classList.remove('open');
      };
      block.expand = () => {
        for (const other of shared.blocks) if (other !== block) other.collapse();
        if (!block.mounted) {
          body.textContent = '';
          block.mounted = true;
          shared.open = block;
          try {
            const r = mount(body);
            shared.cleanup = typeof r === 'function' ? r : (r && typeof r.dispose === 'function' ? () => r.dispose() : null);
          } catch (e) {
            shared.cleanup = null;
            missingNote(body, '这一块没打开：' + (e && e.message ? e.message : e));
          }
        }
        body.hidden = false;
        head.setAttribute('aria-expanded', 'true');
        sec.classList.add('open');
        helpify(body);
        const page = sec.closest('[data-settings-zone]');
        const outer = page && page.parentElement;
        if (outer) outer.dataset.serviceView = id;
        if (typeof sec.scrollIntoView === 'function') sec.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
      };
      head.addEventListener('click', (e) => {
        e.preventDefault();
        if (!body.hidden) block.collapse(); else block.expand();
      });
      shared.blocks.push(block);
      return block;
    }

    function selectedProviderLabel(panel) {
      const s = panel.querySelector('select[data-setting="provider"]');
      const o = s && s.selectedOptions && s.selectedOptions[0];
      return o ? o.textContent : '未选择';
    }

    function servicePage(body) {
      const holder = document.createElement('div');
      // Host markup only: every value in it went through the host's escaping.
      holder.innerHTML = String(call('settingsMarkup', 0) || '');
      const panel = zonePanel(body, 0);
      while (holder.firstChild) panel.appendChild(holder.firstChild);
      call('bindSettings', body);
      const footer = el('div', 'service-inline-footer');
      const state = el('p', 'settings-note sc-status', footer);
      state.setAttribute('role', 'status');
      const ws = window.K4Workspaces;
      const arranged = ws && typeof ws.arrangeServices === 'function' ? ws.arrangeServices({ body, state }) : null;
      const content = body.querySelector('.k4-workspace-content, .k4-service-scroll');
      if (!content) { body.appendChild(footer); helpify(body); return null; }
      const settingValueOf = (k) => { const c = body.querySelector('[data-setting="' + k + '"]'); return c ? c.value : ''; };
      const notes = {
        platform: () => (settingValueOf('imageComputeSource') === 'platform' ? '图像走平台算力' : '图像走自己的服务'),
        own: () => '服务商：' + selectedProviderLabel(body),
        local: () => 'ComfyUI ' + (settingValueOf('comfyUrl').trim() ? '已填写地址' : '未填写地址'),
      };
      for (const sec of Array.from(content.querySelectorAll(':scope > .settings-section, :scope > section'))) {
        const anchor = sec.dataset.secAnchor;
        if (!anchor) continue;
        sec.classList.add('settings-fold');
        const titleEl = sec.querySelector(':scope > h3, :scope > .settings-section-title');
        const head = el('button', 'settings-fold-head');
        head.type = 'button';
        el('span', 'settings-fold-title', head, titleEl ? titleEl.textContent : anchor);
        if (notes[anchor]) el('span', 'settings-fold-note', head, notes[anchor]());
        el('span', 'fold-x', head);
        if (titleEl) titleEl.remove();
        const foldBody = el('div', 'settings-fold-body');
        while (sec.firstChild) foldBody.appendChild(sec.firstChild);
        sec.appendChild(head);
        sec.appendChild(foldBody);
        if (sec.hasAttribute('data-service-tab')) { head.dataset.serviceTab = sec.getAttribute('data-service-tab'); sec.removeAttribute('data-service-tab'); }
        if (anchor === 'account') {
          const legacy = foldBody.querySelector(':scope > .settings-actions');
          if (legacy && legacy.querySelector('[data-setup-open], [data-account-center], [data-account-backup], [data-community-nav]')) { legacy.hidden = true; legacy.dataset.legacyServiceEntries = '1'; }
        }
        helpify(foldBody);
        wireFold(sec, anchor === 'account');
      }
      el('h3', 'settings-section-title service-grid-title', content, '更多服务');
      const grid = el('div', 'service-grid', content);
      grid.dataset.serviceGrid = '';
      const shared = { blocks: [], open: null, cleanup: null };
      for (const [id, label, mount] of SERVICE_BLOCKS) grid.appendChild(serviceBlock(id, label, mount, shared).sec);
      retain(body, () => { for (const b of shared.blocks) b.collapse(); });
      const want = requestedSection(body) || 'account';
      const block = shared.blocks.find((b) => b.id === want);
      if (block) requestAnimationFrame(() => { if (block.sec.isConnected) block.expand(); });
      else if (arranged && typeof arranged.focusSection === 'function') arranged.focusSection(want);
      content.appendChild(footer);
      helpify(body);
      return null;
    }

    function defaultsPage(body) {
      const panel = zonePanel(body, 1);
      const src = sourcesOf();
      const rowOf = (k) => { const hit = src.querySelector('[data-setting="' + k + '"]'); return hit ? (hit.closest('.settings-row, .settings-field') || hit) : null; };
      const build = (title, keys, text) => {
        const rows = keys.map(rowOf).filter(Boolean);
        if (!rows.length) return null;
        const s = section(title, null, null);
        const g = el('div', 'settings-grid', s);
        for (const r of rows) g.appendChild(r);
        el('p', 'settings-note', s, text);
        return s;
      };
      const initial = ['output', 'interaction', 'content'].includes(requestedSection(body)) ? requestedSection(body) : 'output';
      const stop = tabs(panel, [['output', '生成与回图'], ['interaction', '交互与快捷键'], ['content', '内容偏好']], initial, (target, id) => {
        if (id === 'output') generation(target);
        else if (id === 'interaction') {
          for (const s of [
            build('滚动与切换', ['presetFlipNotches'], '预设列表滚动到边缘后，连续滚够设定格数才切换主卡。'),
            build('快捷键', ['generationShortcut', 'referenceShortcut', 'collapseShortcut', 'providerShortcut'], '点击快捷键输入框后按下组合键。'),
            build('Photoshop 交互', ['bridgePollMs'], '轮询越快，图层联动越跟手，也会增加 Photoshop 的处理频率。'),
          ]) if (s) target.appendChild(s);
        } else {
          const [browser] = sectionsFrom(call('debugMarkup'), ['[data-browser-preferences]']);
          if (browser) {
            target.appendChild(browser);
            const b = target.querySelector('[data-browser-preferences]');
            if (b) b.addEventListener('click', () => openModule('K4BrowserBookmarks', 'open'));
          }
          const s = section('预设内容', null, null);
          const acts = el('div', 'settings-actions', s);
          acts.appendChild(routeButton('生成与回图默认值', 'settings/generation'));
          const forge = src.querySelector('[data-forge-comfy-refresh]');
          if (forge) acts.appendChild(forge);
          target.appendChild(s);
        }
        call('bindSettings', target);
        return () => { if (typeof body._settingsAccountCleanup === 'function') { const fn = body._settingsAccountCleanup; body._settingsAccountCleanup = null; fn(); } };
      }, { preservePanels: true });
      retainCleanup(body, stop);
      return null;
    }

    // A lost control must show at once on these pages, not as a quietly missing row.
    function strictRows(src) {
      return (k) => {
        const hit = src.querySelector('[data-setting="' + k + '"]');
        if (!hit) throw new Error('设置入口缺失：' + k);
        return hit.closest('.settings-row, .settings-field') || hit;
      };
    }
    function mountWhenVisible(body, target, mount) {
      let done = false;
      const run = () => { if (done) return; done = true; try { retainCleanup(body, mount(target)); } catch (e) { el('p', 'settings-note', target, '这一块没加载起来：' + (e && e.message ? e.message : e)); reportError(e); } };
      if (typeof IntersectionObserver !== 'function') { run(); return; }
      const io = new IntersectionObserver((entries) => { if (entries.some((e) => e.isIntersecting)) { io.disconnect(); run(); } }, { threshold: 0.01 });
      io.observe(target);
      retain(body, () => io.disconnect());
    }

    function appearancePage(body) {
      const panel = zonePanel(body, 2);
      const src = sourcesOf();
      const row = strictRows(src);
      const help = (name) => src.querySelector('[data-setting-help="' + name + '"]');
      const part = (anchor, title, keys, extra) => {
        const s = section(title, null, anchor);
        const g = el('div', 'settings-grid', s);
        for (const k of keys) g.appendChild(row(k));
        for (const x of extra || []) if (x) s.appendChild(typeof x === 'string' ? el('p', 'settings-note', null, x) : x);
        panel.appendChild(s);
        return s;
      };
      part('theme', '主题', ['themeCardBg', 'themeText', 'themeAccent', 'themeAutoContrast'], [help('theme')]);
      part('display', '显示', ['blur', 'opacity', 'bgQuality', 'reduceMotion', 'smoothMode'], [help('smoothMode'), help('bgQuality')]);
      part('interaction', '交互', ['freeMode', 'presetFlipNotches', 'generationShortcut', 'referenceShortcut', 'collapseShortcut', 'providerShortcut', 'hoverOpensPreview', 'topmostFollowPs', 'zonePinEnabled'],
        [help('freeMode'), '预设列表滚到边缘后要连续滚够设定格数才换主卡。两个快捷键都点输入框后按下组合键录入：「开始计算」＝直接开始生成；「加参考图」＝抓 Photoshop 当前选区加进参考图（先在 PS 里框选一块）。']);
      const layout = section('布局', null, 'layout');
      const stack = el('div', 'settings-fold-stack', layout);
      stack.setAttribute('data-layout-section', '');
      panel.appendChild(layout);
      mountWhenVisible(body, stack, (t) => {
        const out = [];
        if (window.K4FloatingBars && typeof K4FloatingBars.mountSettings === 'function') out.push(K4FloatingBars.mountSettings(t));
        if (window.K4LayoutManager && typeof K4LayoutManager.mount === 'function') out.push(K4LayoutManager.mount(t));
        else missingNote(t, '布局管理还没接入这一版。');
        return () => { for (const r of out) { if (typeof r === 'function') r(); else if (r && typeof r.dispose === 'function') r.dispose(); } };
      });
      call('bindSettings', body);
      guardReset(body);
      helpify(body);
      return null;
    }

    function storagePage(body) {
      const panel = zonePanel(body, 3);
      const src = sourcesOf();
      const row = strictRows(src);
      const store = section('存储与检查点', null, 'storage');
      panel.appendChild(store);
      const cp = section('缓存与检查点', null, null);
      const g = el('div', 'settings-grid', cp);
      for (const k of ['checkpointEnabled', 'checkpointIntervalMin', 'cacheCapacityGB']) g.appendChild(row(k));
      const cpHelp = src.querySelector('[data-setting-help="checkpoint"]');
      if (cpHelp) cp.appendChild(cpHelp);
      cp.appendChild(checkpointPurgeRow());
      store.appendChild(cp);
      const cache = src.querySelector('[data-cache-settings]') || el('div', '');
      cache.setAttribute('data-cache-settings', '');
      store.appendChild(cache);
      const pf = section('预设文件夹', null, null);
      pf.appendChild(userFolderRow('presets'));
      store.appendChild(pf);
      const use = section('使用数据', null, null);
      const tele = src.querySelector('[data-telemetry-toggle]');
      if (!tele) throw new Error('设置入口缺失：telemetry');
      use.appendChild(tele.closest('.settings-row, .tgl, .settings-grid') || tele);
      const teleNote = tele.closest('.settings-section') && tele.closest('.settings-section').querySelector('.settings-note');
      if (teleNote) use.appendChild(teleNote);
      store.appendChild(use);
      const rs = section('设置恢复', null, null);
      el('p', 'settings-note', rs, '恢复默认会清除当前账号的设置和这台电脑的主题外观，并重新加载界面。');
      const acts = el('div', 'settings-actions', rs);
      const save = src.querySelector('[data-settings-save]');
      const rst = src.querySelector('[data-settings-reset]');
      if (!save || !rst) throw new Error('设置入口缺失：' + (save ? 'reset' : 'save'));
      rst.textContent = '恢复默认设置';
      acts.appendChild(save);
      acts.appendChild(rst);
      store.appendChild(rs);
      call('bindSettings', body);
      guardReset(body);
      retainCleanup(body, mountCache(cache));
      const lazy = (anchor, title, attr, mount) => {
        const s = section(title, null, anchor);
        const t = el('div', '', s);
        if (attr) t.setAttribute(attr, '');
        panel.appendChild(s);
        mountWhenVisible(body, t, (x) => {
          try { return mount(x); } catch (e) {
            const later = fromRest(x, () => mount(x));
            if (later) return later;
            throw e;
          }
        });
      };
      const need = (name, what) => { const m = window[name]; if (!m) throw new Error(what + '还没接入这一版。'); return m; };
      lazy('account-backup', '账号备份', 'data-account-backup', (t) => need('K4CloudBackup', '云备份').open(t, { section: 'backup', showBack: false }));
      lazy('layout-restore', '布局恢复', 'data-layout-restore', (t) => need('K4LayoutManager', '布局管理').mount(t));
      lazy('software-recovery', '助手修改回滚', 'data-software-recovery', (t) => need('K4AssistantPanel', '助手面板').mountSection(t, 'recovery'));
      lazy('backup-preferences', '自动备份', null, (t) => need('K4CloudBackup', '云备份').open(t, { section: 'preferences', showBack: false }));
      lazy('privacy', 'Agent 权限', null, (t) => need('K4AssistantPanel', '助手面板').mountSection(t, 'permissions'));
      helpify(body);
      return null;
    }

    function generationOutputPage(body) {
      const panel = zonePanel(body, 'render');
      const src = sourcesOf();
      const gen = src.querySelector('[data-source="generationMarkup"]');
      const ret = src.querySelector('[data-source="returnSettingsMarkup"]');
      const ali = src.querySelector('[data-source="alignSettingsMarkup"]');
      const from = (scope, k) => { const hit = scope && scope.querySelector('[data-setting="' + k + '"]'); return hit ? (hit.closest('.settings-row, .settings-field') || hit) : null; };
      const notes = gen ? Array.from(gen.querySelectorAll('.settings-note')) : [];
      const take = (re) => { const out = []; for (let i = notes.length - 1; i >= 0; i--) if (re.test(notes[i].textContent)) out.unshift(notes.splice(i, 1)[0]); return out; };
      const grouped = { sound: take(/音效/), feather: take(/羽化|接缝/), group: take(/编组|盖印|标注色/) };
      const part = (anchor, title, rows, extra) => {
        const s = section(title, null, anchor);
        const g = el('div', 'settings-grid', s);
        for (const r of rows) if (r) g.appendChild(r);
        for (const x of extra || []) if (x) s.appendChild(x);
        panel.appendChild(s);
      };
      const alignRows = ['autoAlign', 'alignMode', 'colorMatchMode'].map((k) => from(ali, k));
      part('align', '对齐与校色', alignRows, ali ? Array.from(ali.querySelectorAll('[data-align-tip], .settings-note')) : []);
      const forge = gen && gen.querySelector('[data-forge-comfy-refresh]');
      part('output', '输出行为', ['captureMaxEdge', 'maxResolution', 'autoReturn', 'autoFullCanvas', 'refSquarePad'].map((k) => from(gen, k)),
        [...notes, forge ? forge.closest('.settings-actions') || forge : null]);
      part('return', '传回图层', [from(ret, 'layerType')], ret ? Array.from(ret.querySelectorAll('.settings-note')) : []);
      part('group', '编组', ['autoGroup', 'returnGroupColor', 'soloSwitchDocument', 'autoDismissOnStamp'].map((k) => from(gen, k)), grouped.group);
      part('feather', '羽化', ['returnFeather', 'returnFeatherShrink', 'returnFeatherBlur'].map((k) => from(gen, k)), grouped.feather);
      part('sound', '完成音效', ['soundEnabled', 'soundOnDone', 'soundSuccess', 'soundAllFail', 'soundSingleFail', 'soundVolume'].map((k) => from(gen, k)),
        [...grouped.sound, userFolderRow('sounds')]);
      call('bindSettings', body);
      call('alignSettingsBind', body);
      helpify(body);
      return null;
    }

    function settings(body, zone) {
      reset(body);
      const z = Number(zone) || 0;
      if (z === 1) return defaultsPage(body);
      if (z === 2) return appearancePage(body);
      if (z === 3) return storagePage(body);
      return servicePage(body);
    }

    // One page by tab id; the account centre's own pages mount straight into the body.
    function settingsTab(body, tab, section) {
      if (!body) return null;
      if (section) body.dataset.requestedSection = String(section);
      else delete body.dataset.requestedSection;
      const t = String(tab || '');
      if (t === 'credits' || t === 'service') {
        reset(body);
        body.dataset.settingsTab = t;
        const r = accountCenterPage(body, t === 'credits' ? 'billing' : 'service');
        const fn = typeof r === 'function' ? r : (r && typeof r.dispose === 'function' ? () => r.dispose() : null);
        if (fn) retain(body, fn);
        return () => dispose(body);
      }
      if (t === 'render') { reset(body); body.dataset.settingsTab = t; generationOutputPage(body); return () => dispose(body); }
      const zones = { account: 0, appear: 2, tools: 3 };
      if (!(t in zones)) return null;
      settings(body, zones[t]);
      body.dataset.settingsTab = t;
      return () => dispose(body);
    }

    return { CLOUD_SECTIONS, parseComfyAddress, userFolderRow, checkpointPurgeRow, guardReset,
      settingsPage, communityAddressOk, settings, settingsTab };
  };
})();
