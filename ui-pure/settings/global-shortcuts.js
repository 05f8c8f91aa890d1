/* K4GlobalShortcuts — the four shortcuts that drive the main window from anywhere (start a
 * generation, add the Photoshop selection as a reference, collapse or expand the panel, switch
 * to the next provider slot): their text format, how the settings page records them, their
 * registration with the shell (a refusal said aloud, a single key warned about), and what each
 * does when it fires, held back with a hint while a dialog or tool window is open. The main
 * script's functions (its shared scope's global functions) are called by their names; its
 * helpers and the state they read come through `configure`, and the three registration flags
 * stay the main script's, set through `registered`. */
(function (root) {
  'use strict';

  // The main script's own records and helpers, handed over by `configure`.
  let settingsText, SHORTCUT_SETTING_KEYS, errCards, linkRuntime;
  let wiring = null;
  function configure(services) { wiring = services; ({ settingsText, SHORTCUT_SETTING_KEYS, errCards, linkRuntime } = services); }

  // ── Global shortcuts: text, recording and registration ──
  const SHORTCUT_MODS = ['mod', 'alt', 'shift'];
  const SHORTCUT_ALIASES = { control: 'mod', ctrl: 'mod', command: 'mod', cmd: 'mod', meta: 'mod', 'ctrl/cmd': 'mod', return: 'enter' };
  const SHORTCUT_CODES = { backquote: '`', minus: '-', equal: '=', bracketleft: '[', bracketright: ']', backslash: '\\', semicolon: ';', quote: "'", comma: ',', period: '.', slash: '/' };
  const SHORTCUT_OVERLAY_HINT = '有弹窗或工具窗口开着，先关掉它再按';
  let shortcutsAppliedSig = null;
  const shortcutWarned = new Set();
  function normalizeShortcutValue(text) {
    const parts = settingsText(text).toLowerCase().split('+').map((p) => p.trim()).filter(Boolean).map((p) => SHORTCUT_ALIASES[p] || p);
    const mods = SHORTCUT_MODS.filter((m) => parts.includes(m));
    const key = parts.find((p) => !SHORTCUT_MODS.includes(p));
    return mods.concat(key ? [key] : []).join('+');
  }
  function eventShortcutValue(e) {
    const parts = [];
    if (e.ctrlKey || e.metaKey) parts.push('mod');
    if (e.altKey) parts.push('alt');
    if (e.shiftKey) parts.push('shift');
    let key = settingsText(e.key).toLowerCase();
    // An input method (or a full-width symbol) hides the real key: fall back to the physical key.
    if (!key || key === 'unidentified' || key === 'process' || key === 'dead' || /[^\x20-\x7e]/.test(key)) {
      const code = settingsText(e.code).toLowerCase();
      key = SHORTCUT_CODES[code] || code.replace(/^key([a-z])$/, '$1').replace(/^digit(\d)$/, '$1');
    }
    if (key === 'escape') key = 'esc';
    if (['control', 'meta', 'alt', 'shift'].includes(key)) key = '';
    else if (key === ' ') key = 'space';
    else if (key === '+') key = 'plus';
    if (key) parts.push(key);
    return normalizeShortcutValue(parts.join('+'));
  }
  function shortcutMatchesEvent(e, key) {
    const v = normalizeShortcutValue(settingsRuntime[key || 'generationShortcut']);
    return !!v && v === eventShortcutValue(e);
  }
  const SHORTCUT_NAMES = { mod: 'Ctrl/Cmd', alt: 'Alt', shift: 'Shift', enter: 'Enter', space: 'Space' };
  function formatShortcutValue(text) {
    const v = normalizeShortcutValue(text);
    return v ? v.split('+').map((p) => SHORTCUT_NAMES[p] || p.toUpperCase()).join('+') : '';
  }
  function shortcutTitle(name, text) {
    const shown = formatShortcutValue(text);
    return shown ? name + '（' + shown + '）' : name + '（没设快捷键 · 可以在设置卡「快捷键」里设）';
  }
  function ariaShortcutValue(text) {
    const v = normalizeShortcutValue(text);
    if (!v) return '';
    const parts = v.split('+');
    const names = parts.filter((p) => p !== 'mod').map((p) => ({ alt: 'Alt', shift: 'Shift', enter: 'Enter', space: 'Space', esc: 'Escape' }[p]
      || (p.length === 1 ? p.toUpperCase() : p[0].toUpperCase() + p.slice(1))));
    if (!parts.includes('mod')) return names.join('+');
    return ['Control', 'Meta'].map((m) => [m].concat(names).join('+')).join(' ');
  }
  function shortcutSingleKeyWarn(value, label, global) {
    const v = normalizeShortcutValue(value);
    if (!v || v.includes('+') || !/^((key)?[a-z]|(digit)?[0-9]|space)$/.test(v)) return false;
    const mark = label + '|' + v;
    if (shortcutWarned.has(mark)) return false;
    shortcutWarned.add(mark);
    const text = '「' + label + '」设成了单个键 ' + formatShortcutValue(v) + '：'
      + (global ? '这个键在所有软件里都会被画匣占住（聊天、打字都打不出来）' : '在 Photoshop 里打字时这个键会被画匣占住') + '。建议加上 Ctrl 或 Alt。';
    console.warn('[快捷键] ' + text);
    settingsToast(text, 'info', 6000);
    return true;
  }
  function shortcutsSignature() { return JSON.stringify(SHORTCUT_SETTING_KEYS.map((k) => settingsText(settingsRuntime[k]))); }
  function shortcutApi() { return window.uiwin && uiwin.shortcuts && typeof uiwin.shortcuts.setGeneration === 'function' ? uiwin.shortcuts : null; }
  function shortcutApplyIfChanged() {
    if (shortcutsSignature() === shortcutsAppliedSig) return false;
    shortcutApplyToMain();
    return true;
  }
  function shortcutApplyToMain() {
    const api = shortcutApi();
    if (!api) return;
    const v = (k) => normalizeShortcutValue(settingsRuntime[k]);
    shortcutSingleKeyWarn(v('generationShortcut'), '开始生成', false);
    shortcutSingleKeyWarn(v('providerShortcut'), '换渠道', false);
    shortcutSingleKeyWarn(v('referenceShortcut'), '加参考图', true);
    shortcutSingleKeyWarn(v('collapseShortcut'), '一键收起', true);
    shortcutsAppliedSig = shortcutsSignature();
    const plan = [
      ['generationShortcut', 'setGeneration', ' 没注册上：', (ok) => wiring.registered('generationShortcut', ok)],
      ['referenceShortcut', 'setReference', '（加参考图）没注册上：', null],
      ['collapseShortcut', 'setCollapse', '（一键收起 / 展开）没注册上：', (ok) => wiring.registered('collapseShortcut', ok)],
      ['providerShortcut', 'setProvider', '（换下一家渠道）没注册上：', (ok) => wiring.registered('providerShortcut', ok)],
    ];
    for (const [key, method, words, flag] of plan) {
      const value = v(key);
      const fail = (err) => {
        if (flag) flag(false);
        if (!value) return;
        if (window.ERR && typeof ERR.report === 'function') ERR.report('SHORTCUT_REGISTER_FAILED', { message: formatShortcutValue(value) + words + (err || '可能被其他软件占用'), ms: 5000 });
        else console.error('[快捷键] SHORTCUT_REGISTER_FAILED ' + formatShortcutValue(value) + words + (err || '可能被其他软件占用'));
      };
      Promise.resolve().then(() => api[method](value)).then((r) => {
        if (r && r.ok === false) fail(settingsText(r.error));
        else if (flag) flag(true);
      }, (e) => fail(settingsText(e && e.message ? e.message : (e && e.error) || e)));
    }
  }
  // ── Global shortcuts: what each does when it fires ──
  let shortcutHintAt = 0;
  let shortcutHandlersBound = false;
  const SHORTCUT_HINT_GAP_MS = 3000;
  function shortcutBlockedHint(text) {
    const now = Date.now();
    if (now - shortcutHintAt < SHORTCUT_HINT_GAP_MS) return false;
    shortcutHintAt = now;
    settingsToast('快捷键这次没执行：' + text, 'info', 3200);
    return true;
  }
  function shortcutOverlayBlocks() {
    if (typeof k4OverlayOpen === 'function' && k4OverlayOpen()) { shortcutBlockedHint(SHORTCUT_OVERLAY_HINT); return true; }
    return false;
  }
  function toggleCollapseByShortcut() {
    // Recording Ctrl+Alt+Enter into a shortcut field must not also collapse the panel.
    const a = document.activeElement;
    if (a && a.matches && a.matches('input[data-shortcut-input]')) return false;
    const free = window.K4FreeMode;
    if (free && typeof free.isActive === 'function' && free.isActive() && typeof free.toggleCompact === 'function') {
      const r = free.toggleCompact();
      if (r === null) { shortcutBlockedHint('自由摆放正在切换，等动画放完再按一次'); return false; }
      return true;
    }
    if (typeof setCollapsed !== 'function') return false;
    setCollapsed(!(typeof clpCollapsed === 'function' ? clpCollapsed() : !!wiring.isCollapsed()));
    return true;
  }
  function shortcutOnGeneration() {
    if (shortcutOverlayBlocks()) return;
    if (typeof runNow === 'function') runNow();
  }
  function shortcutOnReference() {
    if (shortcutOverlayBlocks()) return;
    if (typeof window.K4RefUpdateGate === 'function' && window.K4RefUpdateGate()) return;
    const capture = typeof referenceHotkey === 'function' ? referenceHotkey : (typeof referenceCaptureSelection === 'function' ? referenceCaptureSelection : null);
    if (!capture) { shortcutBlockedHint('这一版还不能用快捷键加参考图'); return; }
    if (typeof gateFirstRun === 'function' && gateFirstRun(shortcutOnReference)) return;
    Promise.resolve().then(() => capture()).catch((err) => {
      if (window.K4PresetReferences && typeof K4PresetReferences.report === 'function') K4PresetReferences.report(err);
      else settingsReport('SETTINGS_OPERATION_FAILED', '加参考图：' + (err && err.message ? err.message : err));
    });
  }
  function shortcutOnCollapse() {
    if (shortcutOverlayBlocks()) return;
    toggleCollapseByShortcut();
  }
  function shortcutOnProvider() {
    if (shortcutOverlayBlocks()) return;
    if (typeof providerCycleByShortcut === 'function') providerCycleByShortcut();
  }
  function shortcutBindHandlers() {
    const api = shortcutApi();
    if (!api || shortcutHandlersBound) return false;
    shortcutHandlersBound = true;
    const on = (name, fn) => { if (typeof api[name] === 'function') api[name](fn); };
    on('onGeneration', shortcutOnGeneration);
    on('onReference', shortcutOnReference);
    on('onCollapse', shortcutOnCollapse);
    on('onProvider', shortcutOnProvider);
    if (window.uiwin && uiwin.snip && typeof uiwin.snip.onDone === 'function' && typeof referenceSnipDone === 'function') uiwin.snip.onDone((r) => referenceSnipDone(r));
    return true;
  }
  // The free-mode compact square asks for these twice a second while it is shown.
  function freeCompactSummary() {
    const tasks = Array.isArray(wiring.taskList()) ? wiring.taskList() : [];
    const running = tasks.filter((t) => !aiTaskIsTerminal(t));
    const pct = running.length ? Math.round(running.reduce((sum, t) => sum + Math.max(0, Math.min(100, Number(t && t.pct) || 0)), 0) / running.length) : 0;
    let doneShots = 0;
    for (const t of tasks) for (const sh of Array.isArray(t && t.shots) ? t.shots : []) if (sh && sh.done && !sh.error) doneShots += 1;
    const errors = Array.isArray(errCards) ? errCards.filter((r) => r && !r.closed && r.severity === 'L2').length : 0;
    let preset = '';
    try { preset = typeof presetTitleNow === 'function' ? settingsText(presetTitleNow()) : ''; } catch (_) { preset = ''; }
    return { running: running.length, pct, doneShots, errors, preset, link: { connected: !!linkRuntime.connected, background: !!linkRuntime.background } };
  }
  function shortcutBindRecording(root, current) {
    root.querySelectorAll('input[data-shortcut-input]').forEach((input) => {
      if (input._k4Shortcut) return;
      input._k4Shortcut = true;
      input.addEventListener('keydown', (e) => {
        if (['Control', 'Meta', 'Alt', 'Shift'].includes(e.key)) return;
        const key = input.dataset.setting;
        const mod = e.ctrlKey || e.metaKey || e.altKey;
        if (!mod && (e.key === 'Backspace' || e.key === 'Delete')) {
          e.preventDefault();
          if (!current()) return;
          input.value = '';
          settingsRuntime[key] = '';
          syncSettingControl(key);
          settingsSave();
          return;
        }
        // Plain keys are typing; the field's text is normalised when it commits.
        if (!mod && !e.shiftKey) return;
        e.preventDefault();
        e.stopPropagation();
        if (!current()) return;
        const value = eventShortcutValue(e);
        input.value = formatShortcutValue(value);
        settingsRuntime[key] = value;
        syncSettingControl(key);
        settingsSave();
      });
    });
  }

  // Listeners and watchers, attached where the main script used to attach them.
  let installed = false;
  function install() {
    if (installed) return;
    installed = true;
    // Registered at start from here, below the shortcut state it uses: run any earlier, the first
    // registration hit that state before its declaration and failed without a word.
    if (window.uiwin && uiwin.shortcuts) {
      try { shortcutApplyToMain(); } catch (e) { settingsReport('SETTINGS_OPERATION_FAILED', '快捷键：' + (e && e.message ? e.message : e)); }
      // Handlers only after the first registration, so the flags the in-page fallback reads are set.
      try { shortcutBindHandlers(); } catch (e) { settingsReport('SETTINGS_OPERATION_FAILED', '快捷键：' + (e && e.message ? e.message : e)); }
    }
  }

  root.K4GlobalShortcuts = Object.freeze({
    configure, install, normalizeShortcutValue, eventShortcutValue, shortcutMatchesEvent, formatShortcutValue, shortcutTitle, ariaShortcutValue, shortcutApplyIfChanged, shortcutApplyToMain, toggleCollapseByShortcut, shortcutOnGeneration, shortcutOnReference, shortcutOnCollapse, shortcutOnProvider, freeCompactSummary, shortcutBindRecording,
  });
})(window);
