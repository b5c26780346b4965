'use strict';

const { relauncherError } = require('./errors');
const { isVersion } = require('./version');

const MAX_MANIFEST_BYTES = 65536;
const SHA256 = /^[0-9A-Fa-f]{64}$/;
const EXPIRES = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?[Zz]$/;

// The time that `text` names, in milliseconds since 1970, or null unless it
// is YYYY-MM-DDTHH:MM:SS[.fraction]Z and a real date and time.
function expiryTime(text) {
  const match = typeof text === 'string' ? EXPIRES.exec(text) : null;
  if (!match) return null;
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number);
  const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
  const daysInMonth = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
  if (!daysInMonth || day < 1 || day > daysInMonth || hour > 23 || minute > 59 || second > 59) return null;
  // setUTCFullYear, unlike Date.UTC, takes the years 0 to 99 as they are.
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(hour, minute, second, 0);
  return date.getTime() + (match[7] ? Number(`0${match[7]}`) * 1000 : 0);
}

// The manifest's fields, checked, from its exact bytes, and its `file`
// resolved against `manifestUrl`, where the manifest was got from in the end.
// Throws FEED_MALFORMED, naming the manifest and what is wrong with it.
function parseManifest(bytes, manifestUrl) {
  const malformed = (why, cause) =>
    relauncherError('ERR_RELAUNCHER_FEED_MALFORMED', `the manifest ${manifestUrl} ${why}`, { url: manifestUrl }, cause);

  if (bytes.length > MAX_MANIFEST_BYTES) throw malformed('is larger than 64 KiB');
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) throw malformed('begins with a byte order mark');
  let value;
  try {
    value = JSON.parse(new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes));
  } catch (cause) {
    throw malformed(cause instanceof SyntaxError ? `is not JSON: ${cause.message}` : 'is not UTF-8', cause);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw malformed('is not a JSON object');

  const { product, version, file, size, sha256 } = value;
  if (typeof product !== 'string') throw malformed('has no "product" string');
  if (!isVersion(version)) throw malformed('has no "version" string of 1 to 4 numbers, such as "1.2.3"');
  if (typeof file !== 'string' || file === '') throw malformed('has no "file" URL');
  if (typeof size !== 'number' || !Number.isSafeInteger(size) || size < 1) {
    throw malformed('has no "size" number of bytes, a whole number from 1 to 2^53-1');
  }
  if (typeof sha256 !== 'string' || !SHA256.test(sha256)) throw malformed('has no "sha256" of 64 hex digits');
  let expires = null;
  let expiresAt = null;
  if (Object.prototype.hasOwnProperty.call(value, 'expires')) {
    expires = value.expires;
    expiresAt = expiryTime(expires);
    if (expiresAt === null) throw malformed('has an "expires" other than a UTC time such as "2030-01-31T12:00:00Z"');
  }
  let url;
  try {
    url = new URL(file, manifestUrl).href;
  } catch (cause) {
    throw malformed(`has a "file" that is not a URL: ${file}`, cause);
  }
  return { product, version, file, url, size, sha256: sha256.toLowerCase(), expires, expiresAt };
}

module.exports = { MAX_MANIFEST_BYTES, expiryTime, parseManifest };
