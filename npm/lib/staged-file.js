'use strict';

const fs = require('node:fs');
const { promisify } = require('node:util');

const { relauncherError } = require('./errors');

const open = promisify(fs.open);
const ftruncate = promisify(fs.ftruncate);
const fsync = promisify(fs.fsync);
const close = promisify(fs.close);
const write = promisify(fs.write);
const unlink = promisify(fs.unlink);

// libuv's UV_FS_O_EXLOCK: on Windows the file is opened with a share mode of
// 0, so that no other process can open, delete or rename it while it is
// held (they get EBUSY). Elsewhere there is no such lock, and no flag.
const UV_FS_O_EXLOCK = 0x10000000;

// The staged files that this process holds open until it ends, by path.
const held = new Map();

function stagedPath(target) {
  return `${target}.new`;
}

function busy(staged, whose) {
  return relauncherError(
    'ERR_RELAUNCHER_UPDATE_BUSY',
    `${staged} is held open by ${whose}: an update is being downloaded or handed over`,
    { path: staged },
  );
}

// Before a check: a staged file that is still there is what an update that
// did not take left behind, unless a process (this one too) holds it open.
// Resolves when there is none; otherwise removes it and rejects with
// UPDATE_DID_NOT_TAKE, or rejects with UPDATE_BUSY and leaves it.
async function removeLeftover(staged) {
  if (held.has(staged)) throw busy(staged, 'this process');
  try {
    await unlink(staged);
  } catch (cause) {
    if (cause.code === 'ENOENT') return;
    if (cause.code === 'EBUSY') throw busy(staged, 'another process');
    throw relauncherError(
      'ERR_RELAUNCHER_DOWNLOAD_FILE',
      `cannot remove ${staged}, left by an update that did not take: ${cause.message}`,
      { path: staged },
      cause,
    );
  }
  throw relauncherError(
    'ERR_RELAUNCHER_UPDATE_DID_NOT_TAKE',
    `${staged} was left by an update that did not take; removed it, the next start checks again`,
    { path: staged },
  );
}

// Opens `staged` for a download, created or emptied, held as described
// above on Windows. Rejects with UPDATE_BUSY when another process holds it,
// DOWNLOAD_FILE for any other failure.
async function openStaged(staged) {
  const previous = held.get(staged);
  if (previous !== undefined) {
    held.delete(staged);
    await close(previous).catch(() => {});
  }
  const { O_RDWR, O_CREAT } = fs.constants;
  const lock = process.platform === 'win32' ? UV_FS_O_EXLOCK : 0;
  let fd;
  try {
    fd = await open(staged, O_RDWR | O_CREAT | lock, 0o666);
  } catch (cause) {
    if (cause.code === 'EBUSY') throw busy(staged, 'another process');
    throw fileError(`cannot create ${staged}`, staged, cause);
  }
  try {
    await ftruncate(fd, 0);
  } catch (cause) {
    await close(fd).catch(() => {});
    throw fileError(`cannot empty ${staged}`, staged, cause);
  }
  return fd;
}

// Writes all of `chunk` at `position`.
async function writeAt(fd, staged, chunk, position) {
  let written = 0;
  while (written < chunk.length) {
    try {
      const { bytesWritten } = await write(fd, chunk, written, chunk.length - written, position + written);
      written += bytesWritten;
    } catch (cause) {
      throw fileError(`cannot write ${staged}`, staged, cause);
    }
  }
}

// On disk, and held open until this process ends, so that no other
// process can remove or overwrite it before the relauncher, which ends
// this one first, puts it in place.
async function keepStaged(fd, staged) {
  try {
    await fsync(fd);
  } catch (cause) {
    throw fileError(`cannot flush ${staged} to disk`, staged, cause);
  }
  held.set(staged, fd);
}

// After a failure: nothing is left of the download.
async function discardStaged(fd, staged) {
  await close(fd).catch(() => {});
  await unlink(staged).catch(() => {});
}

function fileError(what, staged, cause) {
  return relauncherError('ERR_RELAUNCHER_DOWNLOAD_FILE', `${what}: ${cause.message}`, { path: staged }, cause);
}

module.exports = { discardStaged, keepStaged, openStaged, removeLeftover, stagedPath, writeAt };
