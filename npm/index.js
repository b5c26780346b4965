'use strict';

// Called through the module, so that tests can stand in for what Electron's
// older Node.js versions do.
const childProcess = require('node:child_process');
const path = require('node:path');

const { unpackedPath } = require('./lib/asar');
const { insideArchive, probeFolder } = require('./lib/can-replace');
const { checkForUpdate } = require('./lib/check');
const { checkPath, replaceArguments, restartArguments } = require('./lib/command-line');
const { downloadUpdate } = require('./lib/download');
const { RelauncherError, invalidType } = require('./lib/errors');

// A relauncher in a job object hands its run over to a copy outside the job
// and ends within a few tens of milliseconds; outside a job it keeps
// running. Either way, once its first process has ended or has run this
// long, the caller can exit without taking it along.
const HAND_OVER_MS = 1000;

function relauncherPath() {
  return unpackedPath(path.join(__dirname, 'relauncher.exe'));
}

async function replaceAndRestart(options) {
  checkMainProcess();
  checkPlatform();
  const { newFile, target = process.execPath, relauncher = relauncherPath() } = optionsObject(options);
  checkPath('newFile', newFile);
  checkPath('target', target);
  checkPath('relauncher', relauncher);
  return start(relauncher, replaceArguments(relauncher, target, newFile));
}

async function restart(options = {}) {
  checkMainProcess();
  checkPlatform();
  const { program = process.execPath, relauncher = relauncherPath() } = optionsObject(options);
  checkPath('program', program);
  checkPath('relauncher', relauncher);
  return start(relauncher, restartArguments(relauncher, program));
}

// Whether this process can replace `target`, to be asked before an update
// is downloaded: { ok: true }, or { ok: false, error } with the reason.
function canReplace(target = process.execPath) {
  let error = null;
  try {
    checkPlatform();
    checkPath('target', target);
  } catch (thrown) {
    if (!(thrown instanceof RelauncherError)) throw thrown;
    error = thrown;
  }
  if (!error && insideArchive(target)) {
    error = new RelauncherError('ERR_RELAUNCHER_INSIDE_ASAR', `${target} is inside an .asar archive`, {
      option: 'target',
      path: target,
    });
  }
  if (!error) error = probeFolder(target);
  return error ? { ok: false, error } : { ok: true };
}

// The relauncher ends the process that starts it and starts the
// application again: in Electron that has to be the main process
// (process.type 'browser'). A renderer, a utility process or any other
// child would be ended alone, and a second application started beside the
// first.
function checkMainProcess() {
  if (process.type !== undefined && process.type !== 'browser') {
    throw new RelauncherError(
      'ERR_RELAUNCHER_NOT_MAIN_PROCESS',
      `only Electron's main process can be replaced and restarted, not a process of type ${process.type}`,
      { processType: process.type },
    );
  }
}

// Off Windows, even the package's own relauncherPath() is no Windows path.
function checkPlatform() {
  if (process.platform !== 'win32') {
    const message = `relauncher.exe runs on Windows only, not on ${process.platform}`;
    throw new RelauncherError('ERR_RELAUNCHER_PLATFORM', message);
  }
}

function optionsObject(options) {
  if (options === null || typeof options !== 'object') {
    throw invalidType('options', 'an object', options);
  }
  return options;
}

// Starts `relauncher` with the command line `args` (argv0 first) and settles
// once the caller can exit without taking it along.
function start(relauncher, args) {
  return new Promise((resolve, reject) => {
    // Verbatim: Node.js would quote by the C run-time rule, which the
    // relauncher does not follow. No shell: the process that starts the
    // relauncher is the one it ends. Detached: otherwise Node.js puts the
    // child in a job of its own that kills it when Node.js exits.
    let child;
    try {
      child = childProcess.spawn(relauncher, args.slice(1), {
        argv0: args[0],
        windowsVerbatimArguments: true,
        detached: true,
        windowsHide: true,
        stdio: 'ignore',
        shell: false,
      });
    } catch (cause) {
      reject(startError(relauncher, cause));
      return;
    }

    // Until it settles, the child's handle and the timer keep the caller's
    // event loop alive; afterwards nothing of this call does.
    let timer;
    let settled = false;
    function settle(error) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      child.unref();
      if (error) reject(error);
      else resolve();
    }
    child.once('error', (cause) => settle(startError(relauncher, cause)));
    child.once('exit', (exitCode, signal) => {
      // It ends at once with 0 only when it has handed its run over.
      if (exitCode === 0) {
        settle();
        return;
      }
      const how = signal ? `signal ${signal}` : `exit code ${exitCode}`;
      settle(
        new RelauncherError('ERR_RELAUNCHER_EXIT', `${relauncher} ended at once, with ${how}`, {
          path: relauncher,
          exitCode,
          signal,
        }),
      );
    });
    // A pid means that the process exists: the wait starts now, not on the
    // 'spawn' event, which the older Node.js versions inside Electron never
    // emit. Without a pid it did not start, and 'error' follows.
    if (child.pid !== undefined) {
      timer = setTimeout(settle, HAND_OVER_MS);
    }
  });
}

function startError(relauncher, cause) {
  const error = new RelauncherError('ERR_RELAUNCHER_START', `cannot start ${relauncher}: ${cause.message}`, {
    path: relauncher,
  });
  error.cause = cause;
  return error;
}

module.exports = {
  canReplace,
  checkForUpdate,
  downloadUpdate,
  relauncherPath,
  replaceAndRestart,
  restart,
  RelauncherError,
};
