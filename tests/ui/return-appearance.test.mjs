// Return appearance: the label colours, which sound each outcome plays at which volume, the
// throttle of single failures, user sounds over built-in ones, and playback that is refused.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, closeAllPages, tick } from './lib/page.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));

afterEach(closeAllPages);

// An Audio stand-in that records what would play; `refuse` makes play() reject as a browser
// does before any user interaction.
function page({ refuse = null, userSounds = null } = {}) {
  const played = [];
  const p = makePage({
    before: (w) => {
      w.Audio = class {
        constructor(src) { this.src = src; this.volume = 1; this.paused = true; played.push(this); }
        play() { this.paused = false; if (refuse) { const e = new Error(refuse); e.name = refuse; return Promise.reject(e); } return Promise.resolve(); }
        pause() { this.paused = true; }
      };
      if (userSounds) w.K4UserFolders = { soundNames: () => Object.keys(userSounds), soundUrl: (n) => userSounds[n] || '' };
    },
    scripts: ['records/return-appearance.js'],
  });
  return { ...p, A: p.window.K4ReturnAppearance, played };
}

test('colours are Photoshop\'s nine label values; anything else is no colour', () => {
  const { A } = page();
  assert.deepEqual(plain(A.groupColorChoices().map((c) => c.value)), ['none', 'red', 'orange', 'yellowColor', 'green', 'blue', 'violet', 'gray', 'black']);
  assert.equal(A.groupColorChoices()[3].label, '黄');
  for (const [v, want] of [['yellow', 'none'], ['yellowColor', 'yellowColor'], [undefined, 'none'], ['green', 'green']]) assert.equal(A.normalizeGroupColor(v), want);
  assert.equal(A.builtinSounds().length, 12);
  assert.equal(A.builtinSounds()[0], '青禾唐笑');
});

test('each outcome picks its slot; an empty choice plays the default and "none" plays nothing', () => {
  const { A, played } = page();
  const on = { soundEnabled: true, soundVolume: '80' };
  const rows = [
    // [result, settings, slot returned, file that plays or null]
    [{ total: 3, ok: 3 }, on, 'success', 'assets/sfx-k3/' + encodeURIComponent('青禾唐笑') + '.mp3'],
    [{ total: 3, ok: 3 }, { ...on, soundSuccess: 'none' }, 'success', null],
    [{ total: 3, ok: 3 }, { ...on, soundSuccess: ' 曼波 ' }, 'success', 'assets/sfx-k3/' + encodeURIComponent('曼波') + '.mp3'],
    [{ total: 2, ok: 0 }, on, 'allFail', null],
    [{ total: 2, ok: 0 }, { ...on, soundAllFail: '卧槽的' }, 'allFail', 'assets/sfx-k3/' + encodeURIComponent('卧槽的') + '.mp3'],
    [{ total: 0, ok: 0 }, on, null, null],
    [{ total: 3, ok: 3 }, { soundVolume: '100' }, null, null],
  ];
  for (const [result, settings, slot, file] of rows) {
    const before = played.length;
    assert.equal(A.playForResult(result, settings, {}), slot, JSON.stringify([result, settings]));
    assert.equal(played.length - before, file ? 1 : 0, 'sounds for ' + JSON.stringify(settings));
    if (file) { assert.equal(played.at(-1).src, file); assert.equal(played.at(-1).volume, 0.8); }
  }
  assert.equal(A.isSilent('"none"'), true);
});

test('a single failure plays at most once every 2 s', async () => {
  const { A, played, window } = page();
  let now = 1_000_000;
  window.Date.now = () => now;
  const s = { soundEnabled: true, soundSingleFail: '嘻嘻嘻' };
  assert.equal(A.playForResult({ total: 3, ok: 1 }, s, {}), 'singleFail');
  now += 1000;
  assert.equal(A.playForResult({ total: 3, ok: 1 }, s, {}), 'singleFail');
  assert.equal(played.length, 1, 'the second failure within 2 s stays quiet');
  now += 1001;
  A.playForResult({ total: 3, ok: 2 }, s, {});
  assert.equal(played.length, 2);
});

test('volume: "0" creates no audio element, "abc" and "150" play at full volume', () => {
  const { A, played } = page();
  for (const [v, want] of [['0', 0], ['abc', 1], ['150', 1], ['', 1], [undefined, 1], ['35', 0.35]]) assert.equal(A.volumeOf(v), want, String(v));
  assert.equal(A.playForResult({ total: 1, ok: 1 }, { soundEnabled: true, soundVolume: '0' }, {}), 'success');
  assert.equal(played.length, 0);
  A.playForResult({ total: 1, ok: 1 }, { soundEnabled: true, soundVolume: 'abc' }, {});
  assert.equal(played[0].volume, 1);
});

test('the preview ignores the master switch and stops the sound it previewed before', () => {
  const { A, played } = page();
  assert.equal(A.previewByName('曼波wow', {}, 0.5), true);
  assert.equal(A.previewByName('曼波欧耶', {}, 0.5), true);
  assert.deepEqual(played.map((a) => a.paused), [true, false]);
  assert.equal(A.previewByName('none', {}, 1), false);
  assert.equal(played[1].paused, true, 'a silent preview still stops the previous one');
});

test('a user sound named like a built-in one plays the user\'s file; user names sort by Chinese collation', () => {
  const { A, played } = page({ userSounds: { '曼波': 'blob:mine', '啊': 'blob:a', '青禾唐笑': 'blob:q' } });
  A.playByName('曼波', {}, 1);
  assert.equal(played[0].src, 'blob:mine');
  A.playByName('卧槽的', {}, 1);
  assert.equal(played[1].src, 'assets/sfx-k3/' + encodeURIComponent('卧槽的') + '.mp3');
  assert.deepEqual(plain(A.userSounds()), ['啊', '曼波', '青禾唐笑']);
});

test('refused playback warns "音效播放被拦"; the preview says "试听"', async () => {
  const { A } = page({ refuse: 'NotAllowedError' });
  const warnings = [];
  const host = { warn: (text) => warnings.push(text) };
  assert.equal(A.playByName('曼波', host, 1), true);
  A.previewByName('嘻嘻嘻', host, 1);
  await tick(0);
  assert.deepEqual(warnings, ['音效播放被拦：曼波', '音效试听被拦：嘻嘻嘻']);
  const broken = page({ refuse: 'NotSupportedError' });
  const w2 = [];
  broken.A.playByName('曼波', { warn: (t) => w2.push(t) }, 1);
  await tick(0);
  assert.deepEqual(w2, ['音效播放失败：曼波']);
});
