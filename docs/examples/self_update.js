// A Node.js application that updates itself with relauncher.exe, as
// self_update.c does. The relauncher starts the updated program with no
// arguments, so the application here is a single executable: Node.js with
// the script built in, or, as the tests run it, node.exe copied as app.exe:
//
//   app.exe self_update.js          exits at once after starting the relauncher
//   app.exe self_update.js stay     keeps running until the relauncher ends it
//
// It updates its own executable (process.execPath) with the new version
// staged beside it as "<that path>.new", and writes what it does to
// "<that path>.log".
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const version = 1;
const self = process.execPath;
const staged = `${self}.new`;
const tried = `${self}.new.tried`;
const relauncher = path.join(path.dirname(self), 'relauncher.exe');
const stay = process.argv[2] === 'stay';

function log(what) {
  fs.appendFileSync(`${self}.log`, `${Date.now()} version ${version}: ${what}\n`);
}

// Starts the relauncher to replace `target` by `newFile` and calls back
// with null once it runs, or with the error when it could not be started.
function startRelauncher(relauncher, target, newFile, done) {
  // Verbatim arguments: Node.js would otherwise quote them by the C run-time
  // rule. Verbatim means argv0 too, so it is quoted here as well. No shell:
  // the process that starts the relauncher is the one that it ends.
  const child = spawn(relauncher, [`"${target}"`, `"${newFile}"`], {
    argv0: `"${relauncher}"`,
    windowsVerbatimArguments: true,
    detached: true,
    stdio: 'ignore',
  });
  // A start that failed is reported by this event, later: exiting before it
  // would swallow the failure. Without a pid the process never started.
  child.on('error', done);
  if (child.pid !== undefined) {
    child.unref();
    done(null);
  }
}

log('started');
if (!fs.existsSync(staged)) {
  fs.rmSync(tried, { force: true });
  log('no update staged');
} else if (fs.existsSync(tried)) {
  // Tried once already and still here: the swap could not be done.
  fs.rmSync(staged, { force: true });
  fs.rmSync(tried, { force: true });
  log('the staged update did not take; dropped it');
} else {
  log('found a staged update');
  fs.writeFileSync(tried, '');
  startRelauncher(relauncher, self, staged, (error) => {
    if (error) {
      log(`could not start the relauncher: ${error.message}`);
      process.exit(1);
    }
    log('started the relauncher');
    if (!stay) {
      log('exiting so that the update can take');
      process.exit(0);
    }
    log('staying until the relauncher ends this process');
    setInterval(() => {}, 1 << 30);
  });
}
