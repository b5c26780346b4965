// The feed client of the shared Wine tests: checks a feed with the
// relauncher package as installed from its tarball, and downloads what it
// offers. Run with node.exe copied as the application's app.exe, so that
// process.execPath, the default target, is the application:
//
//   app.exe feed-client.js feed LOG MODE URL KEYFILE PRODUCT VERSION [STALL_MS]
//
// MODE: check, update (check, and download what is offered), or
// update-and-wait (as update, then "waiting" while it holds the staged file
// for 60 s). KEYFILE holds the public key text. It appends to LOG:
//
//   check: none | check: update VERSION SIZE | check: error NAME: message
//   download: progress CALLS LAST_RECEIVED TOTAL MONOTONIC(yes|no)
//   download: staged PATH | download: error NAME: message
//   waiting
//
// NAME is the error's code without ERR_RELAUNCHER_, or OTHER. The exit code
// is 0 whatever happened: the log is the result.
//
//   app.exe feed-client.js plain LOG URL FILE
//
// copies URL to FILE through node:http with none of the package's checks,
// and flushes it, as the benchmark's measure of what the download's own
// work costs (bench/download_bench.py). It appends "plain: copied BYTES" or
// "plain: error MESSAGE" to LOG.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const { pipeline } = require('node:stream/promises');
const { checkForUpdate, downloadUpdate } = require('relauncher');

const NAMES = [
  'FEED_INSECURE',
  'FEED_SIGNATURE',
  'FEED_PRODUCT',
  'FEED_EXPIRED',
  'FEED_MALFORMED',
  'FEED_TRANSPORT',
  'DOWNLOAD_MISMATCH',
  'DOWNLOAD_FILE',
  'PUBLIC_KEY',
  'INVALID_FEED',
  'UPDATE_MISLABELLED',
  'UPDATE_DID_NOT_TAKE',
  'UPDATE_BUSY',
];

const [command, logFile, mode, feed, keyFile, product, version, stallMs] = process.argv.slice(2);

function log(line) {
  fs.appendFileSync(logFile, `${line}\n`, 'utf8');
}

function describe(error) {
  const code = error && typeof error.code === 'string' ? error.code.replace(/^ERR_RELAUNCHER_/, '') : '';
  const name = NAMES.includes(code) ? code : 'OTHER';
  const message = String(error && error.message !== undefined ? error.message : error).replace(/\r?\n/g, ' ');
  return `${name}: ${message}`;
}

async function run() {
  const stallTimeout = stallMs === undefined ? undefined : Number(stallMs);
  let update;
  try {
    const publicKey = fs.readFileSync(keyFile, 'utf8');
    update = await checkForUpdate({ feed, publicKey, product, version, stallTimeout });
  } catch (error) {
    log(`check: error ${describe(error)}`);
    return;
  }
  if (update === null) {
    log('check: none');
    return;
  }
  log(`check: update ${update.version} ${update.size}`);
  if (mode === 'check') return;

  let calls = 0;
  let last = 0;
  let total = update.size;
  let monotonic = true;
  let staged;
  let failure;
  try {
    staged = await downloadUpdate(update, {
      stallTimeout,
      onProgress: (received, size) => {
        if (received <= last) monotonic = false;
        calls += 1;
        last = received;
        total = size;
      },
    });
  } catch (error) {
    failure = error;
  }
  log(`download: progress ${calls} ${last} ${total} ${monotonic ? 'yes' : 'no'}`);
  if (failure !== undefined) {
    log(`download: error ${describe(failure)}`);
    return;
  }
  log(`download: staged ${staged}`);
  if (mode === 'update-and-wait') {
    log('waiting');
    await new Promise((resolve) => setTimeout(resolve, 60000));
  }
}

async function plain(url, file) {
  const response = await new Promise((resolve, reject) => {
    http.get(url, { agent: false }, resolve).on('error', reject);
  });
  if (response.statusCode !== 200) {
    response.resume();
    throw new Error(`${url} answered ${response.statusCode}`);
  }
  // A descriptor rather than a FileHandle, whose close would wait for the
  // stream that is not to close it.
  const fd = fs.openSync(file, 'w');
  try {
    await pipeline(response, fs.createWriteStream(null, { fd, autoClose: false }));
    fs.fsyncSync(fd);
    return fs.fstatSync(fd).size;
  } finally {
    fs.closeSync(fd);
  }
}

if (command === 'plain' && process.argv.length === 6) {
  const [url, file] = process.argv.slice(4);
  plain(url, file).then(
    (copied) => log(`plain: copied ${copied}`),
    (error) => log(`plain: error ${String(error && error.message).replace(/\r?\n/g, ' ')}`),
  );
} else if (command !== 'feed' || !['check', 'update', 'update-and-wait'].includes(mode) || version === undefined) {
  process.stderr.write('usage: feed-client.js feed LOG MODE URL KEYFILE PRODUCT VERSION [STALL_MS]\n' +
    '       feed-client.js plain LOG URL FILE\n');
} else {
  run().catch((error) => log(`check: error ${describe(error)}`));
}
