// An application's update step, using the relauncher package as installed
// from its tarball. The tests run it with node.exe copied as the
// application's app.exe, so process.execPath is the application:
//
//   app.exe update.js LOG replace NEWFILE AFTER
//   app.exe update.js LOG replace-using RELAUNCHER NEWFILE AFTER
//   app.exe update.js LOG restart PROGRAM AFTER
//   app.exe update.js LOG invalid
//   app.exe update.js LOG can-replace FOLDER
//   app.exe update.js LOG why-not TARGET...
//
// can-replace asks canReplace about targets in the application's folder,
// in FOLDER, which it cannot write to, and elsewhere; why-not about each
// TARGET.
//
// AFTER is what it does once the promise has resolved: "exit" at once,
// "return" and let the event loop run dry (exit code 5), or "stay" until it
// is ended. What happens goes to the file LOG, one line at a time.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { canReplace, relauncherPath, replaceAndRestart, restart, RelauncherError } = require('relauncher');

const [logFile, mode, ...rest] = process.argv.slice(2);

function log(line) {
  fs.appendFileSync(logFile, `${line}\n`);
}

async function update(call, after) {
  log(`relauncherPath: ${relauncherPath()}`);
  const before = performance.now();
  try {
    await call();
  } catch (error) {
    log(`rejected ${error.code} ${error.cause ? error.cause.code : '-'}: ${error.message}`);
    process.exitCode = 1;
    return;
  }
  log(`settled after ${Math.round(performance.now() - before)} ms`);
  if (after === 'exit') {
    process.exit(0);
  } else if (after === 'return') {
    process.exitCode = 5;
  } else {
    setInterval(() => {}, 1 << 30);
  }
}

// Each call with bad input, and what it must reject with.
async function rejectsBadInput() {
  const good = 'C:\\App\\app.exe';
  const [empty, relative, quote] = ['EMPTY', 'RELATIVE', 'QUOTE'].map(
    (what) => `RelauncherError ERR_RELAUNCHER_PATH_${what}`,
  );
  const wrongType = 'TypeError ERR_INVALID_ARG_TYPE undefined';
  const cases = [
    [() => replaceAndRestart({}), `${empty} newFile`],
    [() => replaceAndRestart({ newFile: 'app.exe.new' }), `${relative} newFile`],
    [() => replaceAndRestart({ newFile: 'C:\\App\\"new".exe' }), `${quote} newFile`],
    [() => replaceAndRestart({ newFile: good, target: '' }), `${empty} target`],
    [() => replaceAndRestart({ newFile: good, target: 'C:app.exe' }), `${relative} target`],
    [() => replaceAndRestart({ newFile: good, target: '"C:\\App\\app.exe"' }), `${quote} target`],
    [() => restart({ program: null }), `${empty} program`],
    [() => restart({ program: '\\App\\app.exe' }), `${relative} program`],
    [() => restart({ program: 'C:\\My "App"\\app.exe' }), `${quote} program`],
    [() => restart({ relauncher: 'relauncher.exe' }), `${relative} relauncher`],
    [() => replaceAndRestart(), wrongType],
    [() => restart({ program: 42 }), wrongType],
  ];
  let wrong = 0;
  for (const [call, expected] of cases) {
    let promise;
    let got;
    try {
      promise = call();
      await promise;
      got = 'resolved';
    } catch (error) {
      const kind = error instanceof RelauncherError ? error.name : error.constructor.name;
      got = promise ? `${kind} ${error.code} ${error.option}` : `thrown ${error.code}`;
    }
    if (got !== expected) {
      wrong += 1;
      log(`${call}: ${got}, not ${expected}`);
    }
  }
  log(wrong === 0 ? `${cases.length} bad inputs rejected as documented` : `${wrong} not rejected as documented`);
  process.exitCode = wrong === 0 ? 0 : 1;
}

function checkCanReplace(readOnlyFolder) {
  const folder = path.dirname(process.execPath);
  // Longer than MAX_PATH, which Node.js takes care of.
  const deep = path.join(folder, 'd'.repeat(150), 'e'.repeat(150));
  fs.mkdirSync(deep, { recursive: true });
  const cases = [
    ['this program', undefined],
    ['deeper than MAX_PATH', path.join(deep, 'app.exe')],
    ['a folder that cannot be written', path.join(readOnlyFolder, 'app.exe')],
    ['a folder that does not exist', path.join(folder, 'missing', 'app.exe')],
    ['inside app.asar', path.join(folder, 'x', 'app.asar', 'y')],
    ['relative', 'app.exe'],
  ];
  for (const [name, target] of cases) {
    log(`can-replace: ${name}: ${whyNot(target)}`);
  }
}

function whyNot(target) {
  const result = canReplace(target);
  const { error } = result;
  return result.ok ? 'yes' : `${error.code} ${error.cause ? error.cause.code : '-'}`;
}

if (mode === 'replace') {
  const [newFile, after] = rest;
  update(() => replaceAndRestart({ newFile }), after);
} else if (mode === 'replace-using') {
  const [relauncher, newFile, after] = rest;
  update(() => replaceAndRestart({ newFile, relauncher }), after);
} else if (mode === 'restart') {
  const [program, after] = rest;
  update(() => restart({ program }), after);
} else if (mode === 'invalid') {
  rejectsBadInput();
} else if (mode === 'can-replace') {
  checkCanReplace(rest[0]);
} else if (mode === 'why-not') {
  for (const target of rest) log(`why-not: ${target}: ${whyNot(target)}`);
} else {
  log(`unknown mode ${mode}`);
  process.exitCode = 2;
}
