// The pointer geometry of the main window as pure rules: hits with padding, pile and buried
// bands, push bands and edge hints, movement tracks, push-timed animation lengths, the shorter
// way round the pile, the records card's push gate and wheel delta units.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const H = require('../../ui-pure/kit/hover-intent.js');

test('an element with an empty box never hits, even with padding', () => {
  assert.equal(H.hit(10, 10, [10, 10, 10, 200], 20, 20), false);
  assert.equal(H.hit(10, 10, [0, 10, 300, 10], 20, 20), false);
  assert.equal(H.hit(10, 10, null, 20, 20), false);
  assert.equal(H.dist(0, 0, [5, 5, 5, 5]), Infinity);
});

test('hit bounds are inclusive and padding widens them', () => {
  const card = { left: 60, top: 100, right: 360, bottom: 500 };
  for (const [x, y, px, py, want] of [
    [60, 100, 0, 0, true], [360, 500, 0, 0, true], [361, 300, 0, 0, false],
    [200, 80, 0, 20, true], [200, 79, 0, 20, false], [200, 520, 0, 20, true], [200, 521, 0, 20, false],
    [58, 300, 2, 0, true], [57, 300, 2, 0, false],
  ]) assert.equal(H.hit(x, y, card, px, py), want, `${x},${y} pad ${px},${py}`);
  assert.equal(H.dist(370, 300, card), 10);
  assert.equal(H.dist(200, 300, card), 0);
});

test('the pile band reaches 34 px per exposed card plus 20, at most three cards deep', () => {
  const stack = [60, 100, 360, 500];
  assert.deepEqual(H.pileBand(stack, 1), [60, 80, 360, 520]);
  assert.deepEqual(H.pileBand(stack, 3), [60, 80, 360, 500 + 68 + 20]);
  assert.deepEqual(H.pileBand(stack, 12), [60, 80, 360, 500 + 102 + 20]);
  assert.equal(H.stackVisibleDepth(0), 0);
});

test('a point on a buried band answers the card whose uncovered band holds it', () => {
  const current = [60, 100, 360, 500];
  const buried = [[60, 134, 360, 534], [60, 168, 360, 568], [60, 202, 360, 602]];
  assert.equal(H.buriedBand(200, 520, current, buried), 0);
  assert.equal(H.buriedBand(200, 550, current, buried), 1);
  assert.equal(H.buriedBand(200, 600, current, buried), 2);
  assert.equal(H.buriedBand(200, 450, current, buried), -1, 'covered by the current card');
  assert.equal(H.buriedBand(400, 520, current, buried), -1, 'beside the pile');
  // A band covered by a nearer card never counts: two cards at the same height.
  assert.equal(H.buriedBand(200, 530, current, [[60, 134, 360, 534], [60, 134, 360, 534]]), 0);
});

test('a jump takes the shorter way round the pile, forward on a tie', () => {
  assert.deepEqual(H.jumpPlan(0, 3, 8), { dir: 1, steps: 3 });
  assert.deepEqual(H.jumpPlan(0, 3, 4), { dir: -1, steps: 1 });
  assert.deepEqual(H.jumpPlan(1, 3, 4), { dir: 1, steps: 2 });
  assert.deepEqual(H.jumpPlan(2, 2, 4), { dir: 0, steps: 0 });
  assert.deepEqual(H.jumpPlan(7, 1, 8), { dir: 1, steps: 2 });
});

test('push duration: slow pushes 0.9 s, fast ones 0.4 s, clamped outside', () => {
  assert.equal(H.pushDuration(0.15), 0.9);
  assert.equal(H.pushDuration(0), 0.9);
  assert.ok(Math.abs(H.pushDuration(2) - 0.4) < 1e-9);
  assert.ok(Math.abs(H.pushDuration(9) - 0.4) < 1e-9);
  const mid = H.pushDuration(1);
  assert.ok(mid < 0.9 && mid > 0.4);
});

test('trigger band: 80 px past the edge opens, 110 keeps, 20 px above and below', () => {
  const card = [60, 100, 360, 500];
  for (const [x, y, inBand, inOuter] of [
    [356, 300, true, true], [436, 300, true, true], [437, 300, false, true], [466, 300, false, true], [467, 300, false, false],
    [400, 80, true, true], [400, 79, false, false], [355, 300, false, false],
  ]) {
    const b = H.band(x, y, card, 1);
    assert.equal(b.inBand, inBand, `band ${x},${y}`);
    assert.equal(b.inOuter, inOuter, `outer ${x},${y}`);
  }
  // Mirrored in free placement: the band lies left of the card.
  assert.equal(H.band(0, 300, card, -1).inBand, true);
  assert.equal(H.band(400, 300, card, -1).inBand, false);
  // Zones' band is scaled to their width.
  assert.equal(H.C.ZONE_BAND, 53);
});

test('edge hint grows from the card centre toward the edge and is full in the band', () => {
  const card = [60, 100, 360, 500];
  assert.deepEqual(H.edgeHint(400, card, 1, true), { opacity: 1, width: 44 });
  assert.deepEqual(H.edgeHint(150, card, 1, false), { opacity: 0, width: 0 });
  const half = H.edgeHint(285, card, 1, false);
  assert.ok(Math.abs(half.opacity - (0.15 + 0.75 * Math.pow(0.5, 1.3))) < 1e-9);
  assert.ok(Math.abs(half.width - 40 * Math.pow(0.5, 1.3)) < 1e-9);
  assert.equal(H.edgeHint(60, card, -1, false).opacity, 0.9);
  assert.deepEqual(H.edgeHint(400, card, 1, true, 29, 26), { opacity: 1, width: 29 });
});

test('movement track: direction threshold, fling filter and the 200 ms gap', () => {
  const tr = H.createTrack();
  assert.equal(tr.step(300, 300, 0).dx, 0, 'the first event only starts a track');
  assert.equal(tr.step(302, 300, 10).right, false, '2 px is not a push');
  assert.equal(tr.step(305, 300, 20).right, true, '3 px is');
  const fling = tr.step(325, 306, 30);
  assert.equal(fling.speed, 26);
  assert.equal(fling.tooFast, true);
  const stale = tr.step(400, 300, 250);
  assert.equal(stale.stale, true);
  assert.equal(stale.dx, 0, 'a jump after a pause counts as no movement');
  // Push speed: distance over time since the push started.
  const t2 = H.createTrack();
  t2.step(100, 0, 0); t2.step(110, 0, 10); t2.step(120, 0, 20);
  assert.equal(t2.state.pushSpeed, 1);
});

test('records push gate: 1,000 px within 450 ms switch; a pause resets; the freeze swallows', () => {
  const need = H.pushNeed(10);
  assert.equal(need, 1000);
  assert.equal(H.pushNeed(0), 1000);
  assert.equal(H.pushNeed(1), 200);
  assert.equal(H.pushNeed(99), 3000);

  const g = H.createPushGate();
  let switched = 0;
  for (let i = 0; i < 10; i++) if (g.push(1, 100, 1000 + i * 40, need)) switched++;
  assert.equal(switched, 1, 'ten notches within 450 ms switch once');

  const g2 = H.createPushGate();
  let any = false;
  for (let i = 0; i < 5; i++) any = g2.push(1, 100, i * 40, need) || any;
  for (let i = 0; i < 5; i++) any = g2.push(1, 100, 660 + i * 40, need) || any;
  assert.equal(any, false, 'five, a 500 ms pause and five more do not');

  // After a switch at t=0: events keep being swallowed until 140 ms of quiet, at least 360 ms.
  const g3 = H.createPushGate();
  for (let i = 0; i < 10; i++) g3.push(1, 100, i, need);
  const t0 = 9;
  assert.equal(g3.frozen(t0 + 300), true);
  assert.equal(g3.frozen(t0 + 361), false, 'quiet: the freeze ends at 360 ms');
  // A continuous stream extends it, but never past 1,200 ms.
  const g4 = H.createPushGate();
  for (let i = 0; i < 10; i++) g4.push(1, 100, i, need);
  for (let t = 50; t < 1500; t += 50) g4.push(1, 100, t, need);
  assert.ok(g4.state.frozenUntil <= 9 + 1200 + 1e-9);
  // A change of direction drops the events.
  const g5 = H.createPushGate();
  for (let i = 0; i < 9; i++) g5.push(1, 100, i, need);
  assert.equal(g5.push(-1, 100, 10, need), false);
  assert.equal(g5.progress(10, need), 0.1);
});

test('wheel deltas: lines count 16 px, pages the view height', () => {
  assert.equal(H.normalizeDelta(3, 1), 48);
  assert.equal(H.normalizeDelta(1, 2, 400), 400);
  assert.equal(H.normalizeDelta(1, 2, 0), 300);
  assert.equal(H.normalizeDelta(-120, 0), -120);
});

test('free placement: side by centre and the corridor between non-overlapping boxes', () => {
  const card = [400, 100, 700, 500];
  const zones = [100, 150, 300, 400];
  assert.equal(H.navigationSide(card, zones, true), -1);
  assert.equal(H.navigationSide(card, zones, false), 1);
  assert.deepEqual(H.gapRect(card, zones), [300, 130, 400, 420]);
  assert.equal(H.gapRect([0, 0, 100, 100], [50, 0, 150, 100]), null, 'overlapping boxes have no corridor');
});
