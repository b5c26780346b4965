'use strict';

const { RelauncherError, invalidType } = require('./errors');

// A drive letter with its separator, or two separators: \\server\share,
// \\?\C:\..., \\.\... Not C:app.exe nor \app.exe: those depend on the
// current drive and folder, which the relauncher does not share.
const absolute = /^(?:[A-Za-z]:[\\/]|[\\/]{2}[^\\/])/;

// Throws the documented error unless `value` is a path that the relauncher
// gets back exactly from its command line.
function checkPath(option, value) {
  if (value === undefined || value === null || value === '') {
    throw new RelauncherError('ERR_RELAUNCHER_PATH_EMPTY', `${option} is missing or empty`, { option, path: value });
  }
  if (typeof value !== 'string') {
    throw invalidType(option, 'a string', value);
  }
  // The relauncher knows no escape character, so a quote cannot be passed.
  if (value.includes('"')) {
    throw new RelauncherError('ERR_RELAUNCHER_PATH_QUOTE', `${option} holds a double quote: ${value}`, {
      option,
      path: value,
    });
  }
  if (!absolute.test(value)) {
    throw new RelauncherError(
      'ERR_RELAUNCHER_PATH_RELATIVE',
      `${option} is not an absolute Windows path (C:\\... or \\\\server\\share\\...): ${value}`,
      { option, path: value },
    );
  }
}

// The relauncher splits its command line at blanks, a double quote opens
// and closes a stretch, and a backslash is an ordinary character: a path
// in quotes, as it is, comes back whole. These go to Node.js as verbatim
// arguments, argv0 first, joined by spaces.
function quote(path) {
  return `"${path}"`;
}

function replaceArguments(relauncher, target, newFile) {
  return [quote(relauncher), quote(target), quote(newFile)];
}

function restartArguments(relauncher, program) {
  return [quote(relauncher), 'RESTART', quote(program)];
}

module.exports = { checkPath, replaceArguments, restartArguments };
