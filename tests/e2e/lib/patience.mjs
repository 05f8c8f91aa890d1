// How long these tests wait for something to happen. Whether a page loads, a host reports or a
// layer lands in 2 s or in 40 s is a matter of the machine's speed, not of the program's order:
// only a wait that never ends is a fault. So a wait for something to happen runs on to the
// file's own limit (K4_E2E_FILE_LIMIT, which scripts/run-e2e sets and enforces), less a
// margin that leaves room for the failure's own message, instead of each wait carrying its own
// guess of how slow a machine may be. Bounds that are about the program's behaviour (a time a
// Part names, "nothing happens within…") are written as such where they are checked.
const limitS = Number(process.env.K4_E2E_FILE_LIMIT) || 1200;
const MARGIN_MS = 60000;
const loaded = Date.now();
const deadline = loaded + Math.max(limitS * 1000 - MARGIN_MS, limitS * 500);
// A test's own time-out ends halfway between its waits' deadline and the file's limit: a wait
// that never ends then fails under its own name, not as a test that timed out without saying where.
// node counts a test's `timeout` from that test's start, so past a file's first test it would lie
// beyond the limit: the fixture (fixture.mjs) ends the file's browsers and hosts at this point.
const testDeadline = (deadline + loaded + limitS * 1000) / 2;

// Milliseconds left for a wait that started now (never below one second, so a file whose
// time is spent still fails at once with the wait's own message).
export function patience() {
  return Math.max(1000, deadline - Date.now());
}

// The time-out for a test itself (node's `timeout` option): later than any wait inside it.
export function testLimit() {
  return Math.max(2000, testDeadline - Date.now());
}
