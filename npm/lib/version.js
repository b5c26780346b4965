'use strict';

// One to four decimal numbers, as Windows' file versions have.
const VERSION = /^[0-9]+(\.[0-9]+){0,3}$/;

function isVersion(value) {
  return typeof value === 'string' && VERSION.test(value);
}

// Number by number, a missing one counting as 0. Numbers of any length:
// without their leading zeros, the longer is the larger, then the digits
// decide.
function compareVersions(a, b) {
  const left = a.split('.');
  const right = b.split('.');
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const x = (left[i] || '0').replace(/^0+/, '');
    const y = (right[i] || '0').replace(/^0+/, '');
    if (x.length !== y.length) return x.length < y.length ? -1 : 1;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

module.exports = { compareVersions, isVersion };
