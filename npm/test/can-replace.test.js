'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { canReplace } = require('..');
const { insideArchive, probeFolder, probeName, probeTarget } = require('../lib/can-replace');

// Runs `body` as though on Windows. Only for calls that are refused before
// they touch a file: here a Windows path names one in the working directory.
function asOnWindows(t, body) {
  const platform = Object.getOwnPropertyDescriptor(process, 'platform');
  Object.defineProperty(process, 'platform', { ...platform, value: 'win32' });
  t.after(() => Object.defineProperty(process, 'platform', platform));
  body();
}

test('a target inside an archive is one with a name before the last that ends in .asar', () => {
  const inside = [
    'C:\\x\\app.asar\\y',
    'C:\\App\\resources\\Other.ASAR\\bin\\app.exe',
    'C:/App/resources/app.asar/app.exe',
    '\\\\server\\share\\x.asar\\app.exe',
    'C:\\x\\.asar\\app.exe',
    'C:\\x\\app.asar\\',
  ];
  const outside = [
    'C:\\App\\app.asar',
    'C:\\App\\app.asar.unpacked\\app.exe',
    'C:\\App\\app.asarx\\app.exe',
    'C:\\App\\app_asar\\app.exe',
    'C:\\App\\asar\\app.exe',
    // A long s, which upper-cases to S: no letter but the ASCII ones counts.
    'C:\\App\\app.aſar\\app.exe',
  ];
  for (const target of inside) assert.equal(insideArchive(target), true, target);
  for (const target of outside) assert.equal(insideArchive(target), false, target);
});

test('canReplace refuses a bad path or a target inside an archive before it touches a file', (t) => {
  asOnWindows(t, () => {
    const cases = [
      ['', 'ERR_RELAUNCHER_PATH_EMPTY'],
      [null, 'ERR_RELAUNCHER_PATH_EMPTY'],
      ['app.exe', 'ERR_RELAUNCHER_PATH_RELATIVE'],
      ['C:app.exe', 'ERR_RELAUNCHER_PATH_RELATIVE'],
      ['"C:\\App\\app.exe"', 'ERR_RELAUNCHER_PATH_QUOTE'],
      ['C:\\x\\app.asar\\y', 'ERR_RELAUNCHER_INSIDE_ASAR'],
    ];
    for (const [target, code] of cases) {
      const result = canReplace(target);
      assert.equal(result.ok, false, String(target));
      assert.equal(result.error.code, code, String(target));
      assert.equal(result.error.option, 'target');
      assert.equal(result.error.path, target);
    }
    assert.throws(() => canReplace(42), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  });
});

test('off Windows canReplace says no, for any target', (t) => {
  if (process.platform === 'win32') {
    t.skip('runs on Windows');
    return;
  }
  for (const target of [undefined, 'C:\\App\\app.exe']) {
    const result = canReplace(target);
    assert.equal(result.ok, false);
    assert.equal(result.error.code, 'ERR_RELAUNCHER_PLATFORM');
  }
});

test('a probe is named after the target, within the length of a file name', () => {
  const unique = '1234-0123456789abcdef';
  assert.equal(probeName('C:\\App\\app.exe', unique), `C:\\App\\app.exe.${unique}.relauncher-probe`);
  assert.equal(probeName('C:/App/app.exe', unique), `C:/App/app.exe.${unique}.relauncher-probe`);
  // Cut before a pair of surrogates that it would split.
  const long = `a${'\u{1F600}'.repeat(150)}`;
  const name = probeName(`C:\\App\\${long}`, unique).slice('C:\\App\\'.length);
  assert.ok(name.length <= 255, `${name.length} UTF-16 units`);
  const kept = name.slice(0, -`.${unique}.relauncher-probe`.length);
  assert.ok(long.startsWith(kept) && kept.length > 200 && !/[\uD800-\uDBFF]$/.test(kept), kept);
});

test('a probe leaves nothing behind, and says why it failed', (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'relauncher-probe-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  assert.equal(probeFolder(path.join(folder, 'app.exe')), null);
  assert.deepEqual(fs.readdirSync(folder), []);

  const missing = path.join(folder, 'missing', 'app.exe');
  const error = probeFolder(missing);
  assert.equal(error.code, 'ERR_RELAUNCHER_FOLDER_NOT_WRITABLE');
  assert.equal(error.path, missing);
  assert.equal(error.cause.code, 'ENOENT');
  assert.match(error.cause.path, /app\.exe\.\d+-[0-9a-f]{16}\.relauncher-probe$/);
});

test('the target is left as it was, a missing one is no obstacle, and a failure says why', (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'relauncher-target-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const target = path.join(folder, 'app.exe');
  fs.writeFileSync(target, 'version 1');
  const before = fs.statSync(target);
  assert.equal(probeTarget(target), null);
  assert.equal(fs.readFileSync(target, 'utf8'), 'version 1');
  assert.equal(fs.statSync(target).ino, before.ino);
  assert.deepEqual(fs.readdirSync(folder), ['app.exe']);
  assert.equal(probeTarget(path.join(folder, 'missing.exe')), null);

  // A file in the place of its folder: the file system's error, not ENOENT.
  const error = probeTarget(path.join(target, 'app.exe'));
  assert.equal(error.code, 'ERR_RELAUNCHER_TARGET_NOT_DELETABLE');
  assert.equal(error.path, path.join(target, 'app.exe'));
  assert.equal(error.cause.code, 'ENOTDIR');
});
