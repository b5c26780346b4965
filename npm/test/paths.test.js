'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { unpackedPath } = require('../lib/asar');

test('a path inside app.asar is mapped to app.asar.unpacked, and nothing else is', () => {
  const inside = [
    'C:\\Program Files\\App\\resources\\app.asar\\node_modules\\relauncher\\relauncher.exe',
    'C:/App/resources/app.asar/node_modules/relauncher/relauncher.exe',
    'C:/App/resources\\app.asar/relauncher.exe',
    '\\\\server\\share\\App\\resources\\app.asar\\relauncher.exe',
    '/opt/App/resources/app.asar/node_modules/relauncher/relauncher.exe',
    'app.asar\\relauncher.exe',
    'C:\\App\\resources\\app.asar',
  ];
  const cases = inside.map((given) => [given, given.replace('app.asar', 'app.asar.unpacked')]);
  cases.push(
    // Only the archive, the outermost one.
    ['C:\\App\\app.asar\\x\\app.asar\\relauncher.exe', 'C:\\App\\app.asar.unpacked\\x\\app.asar\\relauncher.exe'],
    // Already unpacked, or names that merely look like the archive's.
    ['C:\\App\\resources\\app.asar.unpacked\\node_modules\\relauncher\\relauncher.exe', null],
    ['C:\\App\\app.asar.bak\\relauncher.exe', null],
    ['C:\\App\\my.app.asar\\relauncher.exe', null],
    ['C:\\App\\myapp.asar\\relauncher.exe', null],
    ['C:\\App\\app.asar-old\\relauncher.exe', null],
    ['C:\\App\\app.asarx\\relauncher.exe', null],
    ['C:\\App\\app_asar\\relauncher.exe', null],
    ['C:\\App\\node_modules\\relauncher\\relauncher.exe', null],
  );
  for (const [given, expected] of cases) {
    assert.equal(unpackedPath(given), expected ?? given, given);
  }
});

test('relauncherPath() names the exe beside the package, unpacked when the package sits in app.asar', (t) => {
  const source = path.join(__dirname, '..');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'relauncher-asar-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  for (const archive of ['app.asar', 'my.app.asar']) {
    const installed = path.join(work, 'resources', archive, 'node_modules', 'relauncher');
    fs.mkdirSync(installed, { recursive: true });
    for (const name of ['index.js', 'lib']) {
      fs.cpSync(path.join(source, name), path.join(installed, name), { recursive: true });
    }
    const { relauncherPath } = require(installed);
    const unpacked = archive === 'app.asar' ? 'app.asar.unpacked' : archive;
    const expected = path.join(work, 'resources', unpacked, 'node_modules', 'relauncher', 'relauncher.exe');
    assert.equal(relauncherPath(), expected);
  }
});
