'use strict';

// Every error that the package rejects with, but for the TypeError of an
// argument of the wrong type, is a RelauncherError; its `code` says which.
class RelauncherError extends Error {
  constructor(code, message, details) {
    super(message);
    this.name = 'RelauncherError';
    this.code = code;
    Object.assign(this, details);
  }
}

// A RelauncherError with the error that it comes from, if any, as its cause.
function relauncherError(code, message, details, cause) {
  const error = new RelauncherError(code, message, details);
  if (cause !== undefined) error.cause = cause;
  return error;
}

function invalidType(name, expected, value) {
  const error = new TypeError(`${name} must be ${expected}, not ${value === null ? 'null' : typeof value}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

module.exports = { RelauncherError, invalidType, relauncherError };
