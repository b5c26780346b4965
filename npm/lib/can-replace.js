'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { RelauncherError } = require('./errors');

// Electron takes every file whose name ends in ".asar" for an archive and
// serves what lies "inside" it from there: none of it can be replaced. Any
// name on the path but the last counts, in any case (ASCII only: /i without
// /u folds no other letter onto these).
function insideArchive(target) {
  const names = target.split(/[\\/]/);
  names.pop();
  return names.some((name) => /\.asar$/i.test(name));
}

// The longest name that Windows file systems take, in UTF-16 units (which
// is how JavaScript counts a string's length), and the room for the suffix.
const MAX_NAME_LENGTH = 255;
const SUFFIX_LENGTH = 48;

// "<target>.<unique>.relauncher-probe", the target's name cut so that the
// probe's stays within the length of a file name.
function probeName(target, unique) {
  const at = Math.max(target.lastIndexOf('\\'), target.lastIndexOf('/')) + 1;
  let name = target.slice(at);
  if (name.length > MAX_NAME_LENGTH - SUFFIX_LENGTH) {
    name = name.slice(0, MAX_NAME_LENGTH - SUFFIX_LENGTH);
    // Not between the two halves of a surrogate pair.
    if (/[\uD800-\uDBFF]$/.test(name)) name = name.slice(0, -1);
  }
  return `${target.slice(0, at)}${name}.${unique}.relauncher-probe`;
}

// Creates a file beside `target`, exclusively, and deletes it again. Returns
// null, or the error that tells why this process cannot.
function probeFolder(target) {
  const probe = probeName(target, `${process.pid}-${crypto.randomBytes(8).toString('hex')}`);
  try {
    fs.closeSync(fs.openSync(probe, 'wx'));
    fs.unlinkSync(probe);
    return null;
  } catch (cause) {
    const error = new RelauncherError(
      'ERR_RELAUNCHER_FOLDER_NOT_WRITABLE',
      `cannot create and delete a file beside ${target}: ${cause.message}`,
      { option: 'target', path: target },
    );
    error.cause = cause;
    return error;
  }
}

// Whether this process may delete `target`, which renaming the new file over
// it takes: the right to create files in a folder is not the right to delete
// those of others in it (C:\ProgramData lets users do the one, not the
// other), and a file that another process holds open without letting others
// delete it cannot be renamed over either. Node.js opens no file for delete
// access alone, so the target is renamed onto itself: renameSync is libuv's
// uv_fs_rename, a single MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING),
// which opens the file for delete access, as the relauncher's own rename
// does, sharing it with every other open, and renames it to the name that it
// has, which leaves it as it was. A link is renamed itself, as the
// relauncher's rename replaces it. To the name it has on disk: renamed to
// another spelling of it (another case, the short 8.3 name) it would take
// that name. Returns null (also for a target that does not exist: nothing
// to delete), or the error that tells why not.
function probeTarget(target) {
  try {
    let named = target;
    if (!fs.lstatSync(target).isSymbolicLink()) {
      named = path.join(path.dirname(target), path.basename(fs.realpathSync.native(target)));
    }
    fs.renameSync(named, named);
    return null;
  } catch (cause) {
    if (cause.code === 'ENOENT') return null;
    const error = new RelauncherError(
      'ERR_RELAUNCHER_TARGET_NOT_DELETABLE',
      `cannot open ${target} for deleting, which replacing it takes: ${cause.message}`,
      { option: 'target', path: target },
    );
    error.cause = cause;
    return error;
  }
}

module.exports = { insideArchive, probeFolder, probeName, probeTarget };
