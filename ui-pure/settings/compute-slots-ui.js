/* K4ComputeSlotsUi — the settings page's side of the compute slots and the custom-channel
 * profiles: the slot editor (order, display names, which models the generation card offers),
 * the slot labels of the provider menus, the next-provider shortcut, and the profile box of the
 * custom slot. The rules are K4ComputeSlots' and K4OtherProfiles' pure functions; this module
 * draws them and writes their results into the settings record, which the main script hands
 * over with `configure`. Display only: requests, prices, balances and size suffixes keep the
 * real slot and model ids. */
(function (root) {
  'use strict';

  const BASE_LABELS = Object.freeze({ aji: 'AJI · 阿吉', momo: 'MOMO · 墨墨', grs: 'GRS（柳青禾托管 / 自带官方 Key）', other: 'Others · 其他' });
  const DEFAULT_ORDER = Object.freeze(['aji', 'momo', 'grs', 'other']);
  const KEYS_PENDING = 'Key 还在从本机安全存储读取，稍等一下再切换方案';

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const el = (tag, className, parent, content) => root.K4Dom.el(tag, className, parent, content);
  const slots = () => root.K4ComputeSlots || null;
  const profilesMod = () => root.K4OtherProfiles || null;

  // settings() → the settings record; save() → its save; toast(text, level, ms);
  // vault() → the secret vault or null; syncControl(key); rawModelRows(slot) → the generation
  // card's own menu rows when that slot is the card's, else null; menuRows() → the card's menu
  // after the slot preferences; runtime() → the generation runtime; saveRuntime();
  // renderCard() (the generation card's fields); changed() (the provider block).
  let host = null;
  const S = () => host.settings();
  const call = (name, ...args) => { if (host && typeof host[name] === 'function') { try { return host[name](...args); } catch (_) {} } return undefined; };

  let listening = false;
  function configure(services) {
    host = services || null;
    if (listening) return;
    listening = true;
    root.addEventListener('lumivander:settings-changed', () => {
      if (!host) return;
      try { refreshLabels(); paintEditor(); } catch (_) {}
    });
  }

  // ── Slot labels and display names ──
  function label(slot) {
    const base = BASE_LABELS[slot] || text(slot);
    return slots() ? slots().labelWithOrigin(S().computeSlotNames, slot, base) : base;
  }
  function modelDisplay(slot, id) {
    const model = text(id);
    if (!slots() || !model) return model;
    const names = slots().prefsOf(S().computeModelPrefs, slot).names;
    return names[model] || names[model.replace(/-(1k|2k|4k)$/i, '')] || model;
  }
  function taskChannelText(task) {
    const t = task || {};
    const slot = text(t.connectionSlot || t.provider);
    const custom = slots() ? slots().customName(S().computeSlotNames, slot) : '';
    const prefs = slots() ? slots().prefsOf(S().computeModelPrefs, slot) : { names: {} };
    // Without custom names the line stays as it was.
    if (!custom && !Object.keys(prefs.names).length) return '';
    const model = text(t.model);
    return (custom || text(t.provider)) + (model ? ' · ' + modelDisplay(slot, model) : '');
  }
  function order() { return slots() ? slots().order(S().computeSlotOrder) : DEFAULT_ORDER.slice(); }
  function inUse() {
    const s = S();
    return s.provider === 'other' && s.otherConnection === 'grs' ? 'grs' : text(s.provider);
  }
  function refreshLabels() {
    const list = order();
    root.document.querySelectorAll('select[data-setting="provider"]').forEach((sel) => {
      const value = sel.value;
      const opts = Array.from(sel.options);
      for (const o of opts) if (list.includes(o.value)) o.textContent = label(o.value);
      const known = list.map((s) => opts.find((o) => o.value === s)).filter(Boolean);
      const rest = opts.filter((o) => !list.includes(o.value));
      for (const o of known.concat(rest)) sel.appendChild(o);
      sel.value = value;
    });
  }
  function rawRows(slot) {
    const own = call('rawModelRows', slot);
    if (Array.isArray(own)) return own;
    const list = root.K4ProviderSettings ? root.K4ProviderSettings.modelsFor(slot) : [];
    return list.map((id) => [id, id, 'other']);
  }

  // ── The slot editor ──
  function scrollerOf(body) {
    for (let n = body.parentElement; n; n = n.parentElement) if (n.scrollHeight > n.clientHeight && /(auto|scroll)/.test(root.getComputedStyle(n).overflowY)) return n;
    return null;
  }
  function paintOrder(body, slot) {
    const list = order();
    const box = el('div', 'compute-slot-order', body);
    el('h5', '', box, '渠道顺序');
    list.forEach((s, i) => {
      const row = el('div', 'compute-slot-row', box);
      const name = slots().name(S().computeSlotNames, s);
      el('span', '', row, name + (s === slot ? '（在用）' : ''));
      for (const [dir, glyph, verb] of [[-1, '▲', ' 上移'], [1, '▼', ' 下移']]) {
        const b = el('button', 'settings-btn', row, glyph);
        b.type = 'button';
        b.dataset.computeSlotMove = s;
        b.dataset.dir = String(dir);
        b.setAttribute('aria-label', name + verb);
        b.disabled = dir < 0 ? i === 0 : i === list.length - 1;
      }
    });
    el('p', 'settings-note', box, '服务商下拉框、「换下一家渠道」快捷键都按这个顺序。');
  }
  function paintModels(body, slot) {
    const def = slots().DEFAULT_NAMES[slot];
    const nameRow = el('label', 'settings-field', body);
    el('span', '', nameRow, '「' + def + '」显示成');
    const nameInput = el('input', '', nameRow);
    nameInput.type = 'text';
    nameInput.maxLength = 20;
    nameInput.placeholder = def;
    nameInput.dataset.computeSlotName = slot;
    nameInput.value = slots().customName(S().computeSlotNames, slot);
    el('p', 'settings-note', body, '只改显示的名字（设置里、任务卡上），真正连的还是这家。留空 = 用默认名。');
    const rows = rawRows(slot);
    const prefs = slots().prefsOf(S().computeModelPrefs, slot);
    if (!rows.length) el('p', 'settings-note', body, '还没有模型名单 —— 先点上面的「检查连接」拉一次。');
    for (const r of rows) {
      const row = el('div', 'compute-model-row', body);
      // The page's own switch, as every other on/off row of the settings.
      const sw = el('label', 'compute-model-show tgl', row);
      const box = el('input', 'tgl-input', sw);
      box.type = 'checkbox';
      box.dataset.computeModelShow = r[0];
      box.checked = !prefs.hidden.includes(r[0]);
      el('span', 'tgl-track', sw).setAttribute('aria-hidden', 'true');
      el('span', 'tgl-name', sw, '露出');
      const code = el('code', '', row, r[0]);
      code.title = '真实模型名（发给服务商、算钱都用它）';
      const input = el('input', '', row);
      input.type = 'text';
      input.maxLength = 40;
      input.placeholder = text(r[1]) || r[0];
      input.dataset.computeModelName = r[0];
      input.value = prefs.names[r[0]] || '';
    }
    const reset = el('button', 'settings-btn', body, '这个渠道恢复默认');
    reset.type = 'button';
    reset.dataset.computeSlotReset = slot;
    el('p', 'settings-note', body, '勾掉的模型不出现在生成卡的模型下拉框里（正在用的那个除外，老预设照样能用）。改的名字只是显示，发给服务商、算钱用的还是真实模型名。至少要露出一个。');
  }
  function paintEditor() {
    if (!slots() || !host) return;
    const doc = root.document;
    const slot = inUse();
    doc.querySelectorAll('[data-compute-slot-editor]').forEach((fold) => {
      if (fold.tagName === 'DETAILS' && !fold.open) return;
      const body = fold.querySelector('[data-compute-slot-body]');
      if (!body) return;
      // A redraw under the user's typing would drop what they typed.
      const typing = doc.activeElement;
      if (typing && body.contains(typing) && typing.tagName === 'INPUT' && typing.type === 'text') return;
      const scroller = scrollerOf(body);
      const keep = { top: scroller ? scroller.scrollTop : 0, page: root.scrollY, focus: typing && typing.dataset ? typing.dataset.computeModelShow : undefined };
      body.textContent = '';
      paintOrder(body, slot);
      if (!slots().SLOTS.includes(slot)) { el('p', 'settings-note', body, '当前这个渠道不支持改名和挑模型。'); return; }
      paintModels(body, slot);
      if (scroller) scroller.scrollTop = keep.top;
      if (root.scrollY !== keep.page) root.scrollTo(root.scrollX, keep.page);
      if (keep.focus !== undefined) {
        const again = Array.from(body.querySelectorAll('[data-compute-model-show]')).find((n) => n.dataset.computeModelShow === keep.focus);
        if (again) again.focus({ preventScroll: true });
      }
    });
  }
  function accepted() {
    host.save();
    refreshLabels();
    call('renderCard');
    paintEditor();
  }
  function editorChange(event) {
    const t = event && event.target;
    if (!t || !t.dataset || !slots() || !host) return;
    const s = S();
    const slot = inUse();
    if (t.dataset.computeSlotName !== undefined) {
      s.computeSlotNames = slots().setSlotName(s.computeSlotNames, t.dataset.computeSlotName, t.value);
    } else if (t.dataset.computeModelShow !== undefined) {
      try {
        const ids = rawRows(slot).map((r) => r[0]);
        s.computeModelPrefs = slots().setHidden(s.computeModelPrefs, slot, t.dataset.computeModelShow, !t.checked, ids);
      } catch (e) {
        t.checked = true;
        host.toast(text(e && e.message), 'warn', 2600);
        return;
      }
    } else if (t.dataset.computeModelName !== undefined) {
      s.computeModelPrefs = slots().setModelName(s.computeModelPrefs, slot, t.dataset.computeModelName, t.value);
    } else return;
    if (root.document.activeElement === t && t.type === 'text') t.blur();
    accepted();
  }
  function editorClick(event) {
    const b = event && event.target && event.target.closest ? event.target.closest('button') : null;
    if (!b || b.disabled || !slots() || !host) return;
    const s = S();
    if (b.dataset.computeSlotMove) {
      s.computeSlotOrder = slots().move(s.computeSlotOrder, b.dataset.computeSlotMove, Number(b.dataset.dir));
    } else if (b.dataset.computeSlotReset) {
      const r = slots().reset(s.computeModelPrefs, s.computeSlotNames, b.dataset.computeSlotReset);
      s.computeModelPrefs = r.prefs;
      s.computeSlotNames = r.names;
    } else return;
    accepted();
  }
  // Binds every slot editor of a freshly drawn settings page once.
  function bind(container) {
    container.querySelectorAll('[data-compute-slot-editor]').forEach((fold) => {
      if (fold._k4Bound) return;
      fold._k4Bound = true;
      fold.addEventListener('change', editorChange);
      fold.addEventListener('click', editorClick);
      fold.addEventListener('toggle', paintEditor);
    });
    refreshLabels();
    paintProfiles();
  }

  // ── The next-provider shortcut ──
  function cycle() {
    if (!slots() || !host) return false;
    const s = S();
    const current = inUse();
    const next = slots().next(s.computeSlotOrder, current);
    if (!next || next === current) return false;
    if (next === 'other' && current === 'grs') s.otherConnection = 'custom';
    s.provider = next;
    root.document.querySelectorAll('select[data-setting="provider"]').forEach((sel) => { sel.value = next; });
    host.save();
    const runtime = host.runtime();
    const rows = call('menuRows') || [];
    if (rows.length && !rows.some((r) => r[0] === runtime.model)) {
      runtime.model = rows[0][0];
      call('saveRuntime');
    }
    call('changed');
    call('renderCard');
    const name = slots().name(s.computeSlotNames, next);
    const model = runtime.model ? ' · ' + modelDisplay(next, runtime.model) : '';
    console.info('[渠道] 快捷键切到 ' + next);
    host.toast('已切到「' + name + '」' + model, 'info', 2200);
    return true;
  }

  // ── Custom-channel profiles ──
  // A switch with keys not yet read from the vault would overwrite the stored keys with empty ones.
  function keysReady() {
    const v = host && host.vault();
    if (!v || typeof v.isLoaded !== 'function') return true;
    return v.isLoaded('otherProfileKeys') && v.isLoaded('otherKey');
  }
  function profilesState() {
    const s = S();
    return {
      profiles: Array.isArray(s.otherProfiles) ? s.otherProfiles : [],
      active: text(s.otherProfileActive),
      live: {
        url: text(s.otherUrl), key: text(s.otherKey),
        protocol: text(s.otherProtocol) || 'gemini', authMode: text(s.otherAuthMode) || 'bearer',
        models: root.K4ProviderModels ? root.K4ProviderModels.modelsFor('other') : [],
      },
      keys: profilesMod() ? profilesMod().parseKeys(s.otherProfileKeys) : {},
    };
  }
  function profilesCommit(state) {
    const s = S();
    s.otherProfiles = state.profiles;
    s.otherProfileActive = state.active;
    s.otherUrl = state.live.url;
    s.otherKey = state.live.key;
    s.otherProtocol = state.live.protocol;
    s.otherAuthMode = state.live.authMode;
    s.otherProfileKeys = profilesMod().stringifyKeys(state.keys);
    const v = host.vault();
    if (v && typeof v.markEdited === 'function') { v.markEdited('otherKey'); v.markEdited('otherProfileKeys'); }
    if (root.K4ProviderModels) {
      const before = root.K4ProviderModels.modelsFor('other');
      if (JSON.stringify(before) !== JSON.stringify(state.live.models)) root.K4ProviderModels.save('other', state.live.models);
    }
    for (const k of ['otherUrl', 'otherKey', 'otherProtocol', 'otherAuthMode']) host.syncControl(k);
    const saved = host.save();
    call('changed');
    paintProfiles();
    return saved;
  }
  // One profile step (a K4OtherProfiles function of the state) applied and saved; null when
  // refused.
  function runProfiles(step) {
    if (!profilesMod() || !host) return null;
    if (!keysReady()) { host.toast(KEYS_PENDING, 'info', 3000); return null; }
    try {
      return profilesCommit(step(profilesState()));
    } catch (e) {
      host.toast(text(e && e.message ? e.message : e), 'warn', 3200);
      paintProfiles();
      return null;
    }
  }
  function paintProfiles() {
    if (!profilesMod() || !host) return;
    const doc = root.document;
    doc.querySelectorAll('[data-other-profiles]').forEach((box) => {
      if (box.contains(doc.activeElement) && doc.activeElement.tagName === 'INPUT') return;
      box.textContent = '';
      el('span', 'settings-label', box, '配置方案');
      if (!keysReady()) { el('span', 'settings-note', box, 'Key 读取中…读完就能切换方案'); return; }
      // Drawing computes the state for display only: opening the page never writes the account.
      const s = profilesMod().ensure(profilesState());
      const sel = el('select', '', box);
      sel.dataset.otherProfileSelect = '';
      sel.setAttribute('aria-label', '切换自定义渠道方案');
      for (const p of s.profiles) { const o = el('option', '', sel, p.name); o.value = p.id; }
      sel.value = s.active;
      const name = el('input', '', box);
      name.type = 'text';
      name.maxLength = 40;
      name.dataset.otherProfileName = '';
      name.setAttribute('aria-label', '当前方案的名字');
      name.value = (s.profiles.find((p) => p.id === s.active) || {}).name || '';
      const add = el('button', 'settings-btn', box, '另存为新方案');
      add.type = 'button';
      add.dataset.otherProfileNew = '';
      const del = el('button', 'settings-btn danger', box, '删除这套');
      del.type = 'button';
      del.dataset.otherProfileDelete = '';
      del.disabled = s.profiles.length <= 1;
      el('p', 'settings-note', box, '存好几个中转站来回切：切换时地址、Key、协议、模型名单一起换。名字直接在框里改。');
      bindProfiles(box);
    });
  }
  function bindProfiles(box) {
    if (!box || box._k4ProfilesBound) return;
    box._k4ProfilesBound = true;
    const P = profilesMod;
    box.addEventListener('change', (e) => {
      const t = e.target;
      if (t.dataset.otherProfileSelect !== undefined) { const id = t.value; runProfiles((s) => P().switchTo(s, id)); }
      else if (t.dataset.otherProfileName !== undefined) {
        const value = t.value;
        t.blur();
        runProfiles((s) => { const st = P().ensure(s); return P().rename(st, st.active, value); });
      }
    });
    box.addEventListener('click', (e) => {
      const b = e.target && e.target.closest ? e.target.closest('button') : null;
      if (!b || b.disabled) return;
      if (b.dataset.otherProfileNew !== undefined) runProfiles((s) => P().saveAs(s, ''));
      else if (b.dataset.otherProfileDelete !== undefined) {
        if (!keysReady()) { host.toast(KEYS_PENDING, 'info', 3000); return; }
        const st = P().ensure(profilesState());
        const name = (st.profiles.find((p) => p.id === st.active) || {}).name || '';
        const run = () => runProfiles((s) => { const x = P().ensure(s); return P().remove(x, x.active); });
        if (root.UI && typeof root.UI.dialog === 'function') {
          root.UI.dialog({ level: 'warn', danger: true, title: '删除方案「' + name + '」？', body: '这套的地址、Key、模型名单会从这台电脑上删掉，然后切到剩下的第一套。', confirm: '删除', cancel: '先不删', onConfirm: run });
        } else run();
      }
    });
  }

  root.K4ComputeSlotsUi = Object.freeze({
    configure, label, modelDisplay, taskChannelText, order, inUse, refreshLabels, paintEditor, editorChange, editorClick, bind, cycle,
    keysReady, profilesState, profilesCommit, runProfiles, paintProfiles, bindProfiles, BASE_LABELS,
  });
})(window);
