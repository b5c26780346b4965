'use strict';

// How the calls start the relauncher, with spawn() stood in for where the
// fault cannot be had here: Electron's processes, and the older Node.js
// versions inside Electron that never emit 'spawn'.
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const { EventEmitter } = require('node:events');
const { test } = require('node:test');

const relauncher = require('..');

const relauncherExe = 'C:\\App\\relauncher.exe';
const calls = [
  () => relauncher.replaceAndRestart({ newFile: 'C:\\App\\app.exe.new', target: 'C:\\App\\app.exe', relauncher: relauncherExe }),
  () => relauncher.restart({ program: 'C:\\App\\app.exe', relauncher: relauncherExe }),
];

// A child process as spawn() returns it: with a pid once the process exists.
class Child extends EventEmitter {
  constructor(pid) {
    super();
    this.pid = pid;
    this.unrefed = false;
  }

  unref() {
    this.unrefed = true;
  }
}

// Makes the calls see Windows, and Electron's process.type as `type`.
function onWindows(t, type) {
  const platform = Object.getOwnPropertyDescriptor(process, 'platform');
  Object.defineProperty(process, 'platform', { ...platform, value: 'win32' });
  t.after(() => {
    Object.defineProperty(process, 'platform', platform);
    delete process.type;
  });
  setProcessType(type);
}

function setProcessType(type) {
  if (type === undefined) delete process.type;
  else process.type = type;
}

test("only Electron's main process may replace and restart", async (t) => {
  const spawn = t.mock.method(childProcess, 'spawn', () => {
    const child = new Child(4242);
    setImmediate(() => child.emit('exit', 0, null));
    return child;
  });
  onWindows(t, undefined);
  for (const type of ['renderer', 'worker', 'utility', 'service-worker']) {
    setProcessType(type);
    for (const call of calls) {
      await assert.rejects(call(), { name: 'RelauncherError', code: 'ERR_RELAUNCHER_NOT_MAIN_PROCESS', processType: type });
    }
  }
  assert.equal(spawn.mock.callCount(), 0, 'a relauncher was started');
  for (const type of ['browser', undefined]) {
    setProcessType(type);
    for (const call of calls) await call();
  }
  assert.equal(spawn.mock.callCount(), 4);
});

test("the wait starts once spawn() has returned a pid, with or without a 'spawn' event", async (t) => {
  onWindows(t, undefined);
  let child;
  t.mock.method(childProcess, 'spawn', () => {
    child = new Child(4242);
    return child;
  });
  const began = performance.now();
  await calls[1]();
  const took = performance.now() - began;
  assert.ok(took >= 900 && took < 3000, `settled after ${Math.round(took)} ms`);
  assert.equal(child.unrefed, true, 'the settled call still holds the event loop');
});

test("without a pid the 'error' that follows rejects the call", async (t) => {
  onWindows(t, undefined);
  const cause = Object.assign(new Error('spawn C:\\App\\relauncher.exe ENOENT'), { code: 'ENOENT' });
  t.mock.method(childProcess, 'spawn', () => {
    const child = new Child(undefined);
    process.nextTick(() => child.emit('error', cause));
    return child;
  });
  await assert.rejects(calls[0](), { code: 'ERR_RELAUNCHER_START', cause });
});
