'use strict';

// Electron serves files inside app.asar from the archive, but a program
// cannot be started from there: the packager's asarUnpack option puts the
// real files in app.asar.unpacked beside it, under the same inner path.
// Only a path component that is exactly "app.asar" names the archive.
function unpackedPath(file) {
  return file.replace(/(^|[\\/])app\.asar(?=[\\/]|$)/, '$1app.asar.unpacked');
}

module.exports = { unpackedPath };
