'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');

// The SHA-256 of the file at `path`, in lower-case hex, and its size.
function hashFile(path) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    let size = 0;
    // A megabyte at a time, not the stream's 64 KiB: the file is often the
    // running node.exe, some 70 MB, and in pieces of 64 KiB reading it took
    // more than twice as long under Wine (390 ms against 165 ms).
    fs.createReadStream(path, { highWaterMark: 1 << 20 })
      .on('data', (chunk) => {
        size += chunk.length;
        hash.update(chunk);
      })
      .on('error', reject)
      .on('end', () => resolve({ sha256: hash.digest('hex'), size }));
  });
}

module.exports = { hashFile };
