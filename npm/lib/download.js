'use strict';

const crypto = require('node:crypto');

const { invalidType, relauncherError } = require('./errors');
const { discardStaged, keepStaged, openStaged, stagedPath, writeAt } = require('./staged-file');
const { targetOption } = require('./target');
const { checkTransport, chunks, close, get, stallTimeoutOption } = require('./transport');

// Downloads the update's file to `target + '.new'`, checks its size and
// SHA-256, flushes it and keeps it open until this process ends. Resolves to
// its path; on any failure nothing is left of it.
async function downloadUpdate(update, options = {}) {
  const { url, size, sha256 } = updateObject(update);
  if (options === null || typeof options !== 'object') throw invalidType('options', 'an object', options);
  const target = targetOption(options.target);
  const { onProgress } = options;
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw invalidType('onProgress', 'a function', onProgress);
  }
  const stallTimeout = stallTimeoutOption(options.stallTimeout);
  let fileUrl;
  try {
    fileUrl = new URL(url);
  } catch (cause) {
    const message = `the update's url is not an absolute URL: ${url}`;
    throw relauncherError('ERR_RELAUNCHER_INVALID_FEED', message, { url }, cause);
  }
  // Refused before the staged file is touched.
  checkTransport(fileUrl, 'the update', url);

  const staged = stagedPath(target);
  const fd = await openStaged(staged);
  try {
    await receive(fileUrl, { size, sha256: sha256.toLowerCase() }, fd, staged, onProgress, stallTimeout);
    await keepStaged(fd, staged);
  } catch (error) {
    await discardStaged(fd, staged);
    throw error;
  }
  return staged;
}

async function receive(fileUrl, expected, fd, staged, onProgress, stallTimeout) {
  const exchange = await get(fileUrl, { what: 'the update', stallTimeout });
  const { url } = exchange;
  const mismatch = (why) => relauncherError('ERR_RELAUNCHER_DOWNLOAD_MISMATCH', `${url} ${why}`, { url });
  const declared = exchange.response.headers['content-length'];
  if (declared !== undefined && Number(declared) !== expected.size) {
    close(exchange);
    throw mismatch(`is ${declared} bytes long by its Content-Length, not the feed's ${expected.size}`);
  }
  const hash = crypto.createHash('sha256');
  let received = 0;
  for await (const chunk of chunks(exchange)) {
    if (received + chunk.length > expected.size) throw mismatch(`is longer than the feed's ${expected.size} bytes`);
    await writeAt(fd, staged, chunk, received);
    hash.update(chunk);
    received += chunk.length;
    if (onProgress) onProgress(received, expected.size);
  }
  if (received !== expected.size) throw mismatch(`is ${received} bytes long, not the feed's ${expected.size}`);
  const got = hash.digest('hex');
  if (got !== expected.sha256) throw mismatch(`has the SHA-256 ${got}, not the feed's ${expected.sha256}`);
}

// What checkForUpdate() resolved to, or an object of the same form.
function updateObject(update) {
  if (update === null || typeof update !== 'object') throw invalidType('update', 'an object', update);
  const { url, size, sha256 } = update;
  if (typeof url !== 'string') throw invalidType('update.url', 'a string', url);
  if (typeof size !== 'number') throw invalidType('update.size', 'a number', size);
  if (!Number.isSafeInteger(size) || size < 1) throw invalidValue('update.size', 'a whole number from 1 on', size);
  if (typeof sha256 !== 'string') throw invalidType('update.sha256', 'a string', sha256);
  if (!/^[0-9A-Fa-f]{64}$/.test(sha256)) throw invalidValue('update.sha256', '64 hex digits', sha256);
  return { url, size, sha256 };
}

function invalidValue(name, expected, value) {
  const error = new TypeError(`${name} must be ${expected}, not ${JSON.stringify(value)}`);
  error.code = 'ERR_INVALID_ARG_VALUE';
  return error;
}

module.exports = { downloadUpdate };
