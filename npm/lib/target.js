'use strict';

const { RelauncherError, invalidType } = require('./errors');

// The executable that an update replaces: the running one unless the
// caller names another.
function targetOption(value) {
  if (value === undefined) return process.execPath;
  if (value === null || value === '') {
    const details = { option: 'target', path: value };
    throw new RelauncherError('ERR_RELAUNCHER_PATH_EMPTY', 'target is null or empty', details);
  }
  if (typeof value !== 'string') throw invalidType('target', 'a string', value);
  return value;
}

module.exports = { targetOption };
