// The seed of a finished user in the real program's web storage (tests/e2e/lib/page-host.mjs
// seedAcceptedUser), read back by the page's own rules: a seeded HOME must start without the
// set-up window (the terms accepted, the set-up not pending), a HOME the program has run on
// keeps what it stored unless its first start is being finished, and finishing keeps every
// other item the first start stored. The start-up bench's second start and the program tests
// rely on it; a seed the page reads as unfinished reopens the full-screen set-up window on
// every start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { seedAcceptedUser } from '../e2e/lib/page-host.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const PY = process.env.K4_TEST_PYTHON || '/usr/bin/python3';
const SETUP = 'lumivander.k4.setup.local.v1';
const CONSENT = 'lumivander.k4.first-use-consent.v1';
const RECEIPT = 'lumivander.k4.first-use-consent.receipt';

function tempHome() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k4-seed-'));
  return { dir, env: { XDG_DATA_HOME: path.join(dir, '.local/share') } };
}
const storeFile = (home) => path.join(home.env.XDG_DATA_HOME, '晴岚画匣', 'webview', 'data', 'localstorage', 'lumivander_localhost_0.localstorage');

// The file as WebKit leaves it: its own table, values in UTF-16, the last writes still in the
// write-ahead log beside it (WebKit's connection ends without a checkpoint).
function writeStore(home, items) {
  mkdirSync(path.dirname(storeFile(home)), { recursive: true });
  execFileSync(PY, ['-c', `import sqlite3, sys, json, os
c = sqlite3.connect(sys.argv[1])
c.execute("PRAGMA journal_mode=WAL")
c.execute("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)")
for k, v in json.loads(sys.argv[2]).items(): c.execute("INSERT INTO ItemTable VALUES (?, ?)", (k, v.encode("utf-16-le")))
c.commit()
os._exit(0)
`, storeFile(home), JSON.stringify(items)]);
}
function readStore(home) {
  return JSON.parse(execFileSync(PY, ['-c', `import sqlite3, sys, json
c = sqlite3.connect(sys.argv[1])
print(json.dumps({k: bytes(v).decode("utf-16-le") for k, v in c.execute("SELECT key, value FROM ItemTable")}))
`, storeFile(home)], { encoding: 'utf8' }));
}

// What the main page decides from these items: the terms accepted, the set-up still pending.
function pageReads(items) {
  const localStorage = { getItem: (k) => (k in items ? items[k] : null), setItem() {}, removeItem() {} };
  const ctx = vm.createContext({ localStorage, console });
  ctx.globalThis = ctx;
  for (const f of ['ui-pure/setup/first-run-contract.js', 'ui-pure/setup/onboarding-core.js']) {
    vm.runInContext(readFileSync(path.join(ROOT, f), 'utf8'), ctx, { filename: f });
  }
  let record = {};
  try { record = JSON.parse(items[SETUP] || '{}'); } catch { /* read as none */ }
  return { accepted: ctx.K4FirstRun.isComplete(), pending: ctx.K4OnboardingCore.required(record) };
}

// What a first start that the user left at the set-up window stores: its device and settings,
// and a set-up record in the middle of the guide with a Photoshop already found.
const FIRST_START = {
  'lumivander.device-id.v1': '1463552f-f596-400b-a5c1-18f542e7b8ad',
  'lumivander.local~p-default.layout-cards.v1': JSON.stringify({ cards: [{ id: 'generation', name: '生成', hidden: false }] }),
  [SETUP]: JSON.stringify({ photoshopPath: '/opt/ps/Photoshop.exe', autoLaunch: false, guideStep: 'survey', guideFresh: true }),
};

test('a seeded HOME is read by the page as an accepted user whose set-up is done', async (t) => {
  const cases = [
    { name: 'a HOME the program never ran on', stored: null, finishing: false },
    { name: 'a first start the user finished', stored: FIRST_START, finishing: true },
    { name: 'a first start the user finished, with no set-up record', stored: { 'lumivander.device-id.v1': 'd' }, finishing: true },
    { name: 'a first start whose set-up record is unreadable', stored: { [SETUP]: '{half' }, finishing: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const home = tempHome();
      try {
        if (c.stored) writeStore(home, c.stored);
        seedAcceptedUser(home, { finishing: c.finishing });
        const items = readStore(home);
        assert.deepEqual(pageReads(items), { accepted: true, pending: false }, 'the next start would open the set-up window again');
        for (const [k, v] of Object.entries(c.stored || {})) if (k !== SETUP) assert.equal(items[k], v, `${k}: what the first start stored was lost`);
      } finally { rmSync(home.dir, { recursive: true, force: true }); }
    });
  }
});

test('finishing a first start keeps the set-up record\'s own choices and drops the unfinished walk', () => {
  const home = tempHome();
  try {
    writeStore(home, FIRST_START);
    seedAcceptedUser(home, { finishing: true });
    const record = JSON.parse(readStore(home)[SETUP]);
    assert.equal(record.photoshopPath, '/opt/ps/Photoshop.exe');
    assert.equal(record.autoLaunch, false);
    assert.ok(!('guideStep' in record) && !('guideFresh' in record), JSON.stringify(record));
  } finally { rmSync(home.dir, { recursive: true, force: true }); }
});

test('without finishing, a HOME the program has run on keeps what it stored', () => {
  const home = tempHome();
  try {
    writeStore(home, FIRST_START);
    seedAcceptedUser(home);
    assert.deepEqual(readStore(home), FIRST_START);
    assert.equal(pageReads(FIRST_START).pending, true);
  } finally { rmSync(home.dir, { recursive: true, force: true }); }
});
