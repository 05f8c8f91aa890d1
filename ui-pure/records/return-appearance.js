/* K4ReturnAppearance — how a finished return shows itself: the Photoshop label colour of the
 * group that receives the results, and the completion sound of each outcome. It decides and
 * plays; when a return counts as finished belongs to the grouping. The settings controls, the
 * onboarding and the settings preview take their lists and defaults from here, so that what a
 * control shows is what will play. Playback problems never throw: they go to host.warn. */
(function (root) {
  'use strict';

  // Photoshop's own fixed label colours; yellow is "yellowColor" in its vocabulary.
  const GROUP_COLORS = Object.freeze([
    ['none', '不给颜色'], ['red', '红'], ['orange', '橙'], ['yellowColor', '黄'], ['green', '绿'],
    ['blue', '蓝'], ['violet', '紫'], ['gray', '灰'], ['black', '黑'],
  ]);
  const GROUP_COLOR_VALUES = Object.freeze(GROUP_COLORS.map((c) => c[0]));
  const DEFAULT_GROUP_COLOR = 'none';
  const SOUND_SLOTS = Object.freeze(['success', 'allFail', 'singleFail']);
  const SOUND_SLOT_LABELS = Object.freeze({ success: '任务成功', allFail: '全部失败', singleFail: '单个失败' });
  const SOUND_NONE = 'none';
  const DEFAULT_SOUNDS = Object.freeze({ success: '青禾唐笑', allFail: SOUND_NONE, singleFail: SOUND_NONE });
  const SINGLE_FAIL_THROTTLE_MS = 2000;
  const BUILTIN_SOUNDS = Object.freeze(['青禾唐笑', '卧槽的', '嘻嘻嘻', '曼波', '曼波duang', '曼波wow', '曼波傻笑', '曼波哈基米', '曼波啊米诺斯', '曼波我嘞个豆', '曼波普通人', '曼波欧耶']);
  const SFX_DIR = 'assets/sfx-k3/';

  const builtinUrls = new Map();
  let lastSingleFail = -Infinity;
  let previewing = null;

  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const folders = () => (root && root.K4UserFolders && typeof root.K4UserFolders === 'object' ? root.K4UserFolders : null);

  function groupColorChoices() { return GROUP_COLORS.map(([value, label]) => ({ value, label })); }
  function normalizeGroupColor(value) { const v = str(value); return GROUP_COLOR_VALUES.includes(v) ? v : DEFAULT_GROUP_COLOR; }
  function builtinSounds() { return BUILTIN_SOUNDS.slice(); }
  function userSounds() {
    const f = folders();
    if (!f || typeof f.soundNames !== 'function') return [];
    let names;
    try { names = f.soundNames(); } catch (_) { return []; }
    if (!Array.isArray(names)) return [];
    const list = names.map(str).filter(Boolean);
    try { return list.sort(new Intl.Collator('zh').compare); } catch (_) { return list.sort(); }
  }
  const normalizeSoundName = (value) => str(value).trim();
  function soundFor(settings, slot) {
    const s = settings && typeof settings === 'object' ? settings : {};
    const key = 'sound' + str(slot).charAt(0).toUpperCase() + str(slot).slice(1);
    const chosen = normalizeSoundName(s[key]);
    if (chosen) return chosen;
    return Object.prototype.hasOwnProperty.call(DEFAULT_SOUNDS, slot) ? DEFAULT_SOUNDS[slot] : '';
  }
  function isSilent(name) {
    const n = normalizeSoundName(name);
    return n === '' || n === SOUND_NONE || n === '"' + SOUND_NONE + '"';
  }
  function audioUrl(name) {
    const n = normalizeSoundName(name);
    const f = folders();
    // The user's file may change between plays: its address is never remembered.
    if (f && typeof f.soundUrl === 'function') {
      let url = '';
      try { url = str(f.soundUrl(n)); } catch (_) { url = ''; }
      if (url) return url;
    }
    if (!builtinUrls.has(n)) builtinUrls.set(n, SFX_DIR + encodeURIComponent(n) + '.mp3');
    return builtinUrls.get(n);
  }
  function volumeOf(value) {
    if (value === undefined || value === null || value === '') return 1;
    const n = Number(value);
    if (!Number.isFinite(n)) return 1;
    return Math.min(100, Math.max(0, n)) / 100;
  }
  // A number is already a 0-1 volume; anything else is read as the setting text.
  const volumeArg = (v) => (typeof v === 'number' ? (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 1) : volumeOf(v));

  function warn(host, text, error) {
    if (host && typeof host.warn === 'function') { try { host.warn(text, error); } catch (_) { /* the warning sink must not break playback */ } }
  }

  function start(name, host, volume, verb) {
    const n = normalizeSoundName(name);
    const vol = volumeArg(volume);
    if (isSilent(n) || vol <= 0) return null;
    const Audio = root && root.Audio;
    if (typeof Audio !== 'function') { warn(host, '音效' + verb + '失败：' + n); return null; }
    let audio;
    try {
      audio = new Audio(audioUrl(n));
      audio.volume = vol;
      const p = audio.play();
      if (p && typeof p.catch === 'function') {
        p.catch((e) => {
          // A preview stopped by the next one aborts its own start: nothing went wrong.
          if (e && e.name === 'AbortError') return;
          warn(host, '音效' + verb + (e && e.name === 'NotAllowedError' ? '被拦：' : '失败：') + n, e);
        });
      }
    } catch (e) {
      warn(host, '音效' + verb + '失败：' + n, e);
      return null;
    }
    return audio;
  }

  function playByName(name, host, volume) { return !!start(name, host, volume, '播放'); }

  function stopPreview() {
    const a = previewing;
    previewing = null;
    if (!a) return;
    try { a.pause(); } catch (_) {}
  }
  function previewByName(name, host, volume) {
    stopPreview();
    const audio = start(name, host, volume, '试听');
    if (audio) previewing = audio;
    return !!audio;
  }

  function playForResult(result, settings, host) {
    const s = settings && typeof settings === 'object' ? settings : {};
    if (s.soundEnabled !== true) return null;
    const r = result && typeof result === 'object' ? result : {};
    const total = Number(r.total);
    if (!(total > 0)) return null;
    const ok = Number(r.ok) || 0;
    const slot = ok >= total ? 'success' : ok <= 0 ? 'allFail' : 'singleFail';
    if (slot === 'singleFail') {
      const now = Date.now();
      if (now - lastSingleFail < SINGLE_FAIL_THROTTLE_MS) return slot;
      lastSingleFail = now;
    }
    playByName(soundFor(s, slot), host, volumeOf(s.soundVolume));
    return slot;
  }

  const K4ReturnAppearance = Object.freeze({
    GROUP_COLOR_VALUES, DEFAULT_GROUP_COLOR, SOUND_SLOTS, SOUND_SLOT_LABELS, SOUND_NONE, DEFAULT_SOUNDS, SINGLE_FAIL_THROTTLE_MS,
    groupColorChoices, normalizeGroupColor, builtinSounds, userSounds, normalizeSoundName, soundFor, isSilent, audioUrl, volumeOf,
    playByName, previewByName, playForResult,
  });
  if (root) root.K4ReturnAppearance = K4ReturnAppearance;
})(typeof window !== 'undefined' ? window : null);
