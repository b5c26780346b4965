'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');

// The SHA-256 of the file at `path`, in lower-case hex, and its size.
function hashFile(path) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    let size = 0;
    fs.createReadStream(path)
      .on('data', (chunk) => {
        size += chunk.length;
        hash.update(chunk);
      })
      .on('error', reject)
      .on('end', () => resolve({ sha256: hash.digest('hex'), size }));
  });
}

module.exports = { hashFile };
