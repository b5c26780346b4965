'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');

const relauncher = require('..');
const { checkPath, replaceArguments, restartArguments } = require('../lib/command-line');

test('each path is quoted whole, as it is, with nothing escaped', () => {
  const exe = 'C:\\Program Files\\App\\relauncher.exe';
  const quotedExe = '"C:\\Program Files\\App\\relauncher.exe"';
  const cases = [
    [['C:\\App\\app.exe', 'C:\\App\\app.exe.new'], '"C:\\App\\app.exe" "C:\\App\\app.exe.new"'],
    [
      ['C:\\Program Files\\App\\app.exe', 'D:\\Temp dir\\app new.exe'],
      '"C:\\Program Files\\App\\app.exe" "D:\\Temp dir\\app new.exe"',
    ],
    // A backslash before the closing quote stays single: no C run-time rule.
    [['C:\\My Dir\\', 'C:\\x\\\\y'], '"C:\\My Dir\\" "C:\\x\\\\y"'],
    [
      ['\\\\server\\share\\app.exe', '\\\\?\\C:\\Дмитрий\\app.new'],
      '"\\\\server\\share\\app.exe" "\\\\?\\C:\\Дмитрий\\app.new"',
    ],
    [['C:/App/RESTART', 'C:/App/a\tb'], '"C:/App/RESTART" "C:/App/a\tb"'],
  ];
  for (const [[target, newFile], expected] of cases) {
    assert.equal(replaceArguments(exe, target, newFile).join(' '), `${quotedExe} ${expected}`);
  }
  assert.equal(
    restartArguments(exe, 'C:\\Program Files\\App\\app.exe').join(' '),
    `${quotedExe} RESTART "C:\\Program Files\\App\\app.exe"`,
  );
});

test('a path must be absolute, not empty, and hold no double quote', () => {
  const cases = [
    ['C:\\App\\app.exe', null],
    ['c:/App/app.exe', null],
    ['Z:\\', null],
    ['\\\\server\\share\\app.exe', null],
    ['//server/share/app.exe', null],
    ['\\\\?\\C:\\App\\app.exe', null],
    ['\\\\?\\UNC\\server\\share\\app.exe', null],
    ['\\\\.\\C:\\App\\app.exe', null],
    ['C:\\Users\\Дмитрий\\app.exe', null],
    [undefined, 'ERR_RELAUNCHER_PATH_EMPTY'],
    [null, 'ERR_RELAUNCHER_PATH_EMPTY'],
    ['', 'ERR_RELAUNCHER_PATH_EMPTY'],
    ['app.exe', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    ['.\\app.exe', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    ['..\\App\\app.exe', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    ['C:app.exe', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    ['C:', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    ['\\App\\app.exe', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    ['/opt/app', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    ['\\\\', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    ['\\\\\\server\\share', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    [' C:\\App\\app.exe', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    ['1:\\App\\app.exe', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    ['RESTART', 'ERR_RELAUNCHER_PATH_RELATIVE'],
    ['C:\\My "App"\\app.exe', 'ERR_RELAUNCHER_PATH_QUOTE'],
    ['C:\\App\\app.exe"', 'ERR_RELAUNCHER_PATH_QUOTE'],
    ['"C:\\App\\app.exe"', 'ERR_RELAUNCHER_PATH_QUOTE'],
  ];
  for (const [value, code] of cases) {
    const check = () => checkPath('target', value);
    if (code === null) {
      assert.doesNotThrow(check, String(value));
    } else {
      assert.throws(check, { name: 'RelauncherError', code, option: 'target', path: value }, String(value));
    }
  }
});

test('off Windows every call is refused with its own error, as a rejection', async (t) => {
  if (process.platform === 'win32') {
    t.skip('runs on Windows');
    return;
  }
  const calls = [
    () => relauncher.replaceAndRestart({ newFile: 'C:\\App\\app.exe.new' }),
    () => relauncher.restart({ program: 'C:\\App\\app.exe' }),
    () => relauncher.restart(),
    () => relauncher.replaceAndRestart({ newFile: '' }),
  ];
  for (const call of calls) {
    let promise;
    assert.doesNotThrow(() => {
      promise = call();
    });
    await assert.rejects(promise, (error) => {
      assert.ok(error instanceof relauncher.RelauncherError);
      assert.equal(error.code, 'ERR_RELAUNCHER_PLATFORM');
      return true;
    });
  }
});

test('an ES module imports the same named exports', async () => {
  const imported = await import('../index.js');
  const names = ['canReplace', 'checkForUpdate', 'downloadUpdate', 'relauncherPath', 'replaceAndRestart', 'restart'];
  for (const name of [...names, 'RelauncherError']) {
    assert.equal(typeof imported[name], 'function', name);
    assert.equal(imported[name], relauncher[name], name);
  }
});
