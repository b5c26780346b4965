'use strict';

const { invalidType, relauncherError } = require('./errors');
const { hashFile } = require('./file-hash');
const { MAX_MANIFEST_BYTES, parseManifest } = require('./manifest');
const { MAX_SIGNATURE_BYTES, publicKeys, signedByAny } = require('./signature');
const { removeLeftover, stagedPath } = require('./staged-file');
const { targetOption } = require('./target');
const { checkTransport, get, readBody, stallTimeoutOption } = require('./transport');
const { compareVersions, isVersion } = require('./version');

// Asks the feed whether there is a version newer than `version`: resolves to
// the update, checked, or null.
async function checkForUpdate(options) {
  const { feedUrl, keys, product, version, target, stallTimeout } = feedOptions(options);
  await removeLeftover(stagedPath(target));

  const feed = await get(feedUrl, { what: 'the feed', stallTimeout });
  const manifestUrl = feed.url;
  const bytes = await readBody(feed, MAX_MANIFEST_BYTES, () =>
    relauncherError('ERR_RELAUNCHER_FEED_MALFORMED', `the manifest ${manifestUrl} is larger than 64 KiB`, {
      url: manifestUrl,
    }),
  );
  const signatureUrl = signatureUrlOf(manifestUrl);
  const signature = await fetchSignature(signatureUrl, stallTimeout);
  // Before anything of the manifest is believed, its form included.
  if (!signedByAny(keys, bytes, signature)) {
    throw relauncherError(
      'ERR_RELAUNCHER_FEED_SIGNATURE',
      `the manifest ${manifestUrl} is not signed by the public key: ${signatureUrl.href} does not verify it`,
      { url: manifestUrl },
    );
  }

  const manifest = parseManifest(bytes, manifestUrl);
  if (manifest.product !== product) {
    throw relauncherError(
      'ERR_RELAUNCHER_FEED_PRODUCT',
      `the manifest ${manifestUrl} is for ${JSON.stringify(manifest.product)}, not ${JSON.stringify(product)}`,
      { url: manifestUrl },
    );
  }
  if (manifest.expiresAt !== null && manifest.expiresAt <= Date.now()) {
    throw relauncherError('ERR_RELAUNCHER_FEED_EXPIRED', `the manifest ${manifestUrl} expired at ${manifest.expires}`, {
      url: manifestUrl,
    });
  }
  checkTransport(new URL(manifest.url), 'the update', manifest.file);
  if (compareVersions(manifest.version, version) <= 0) return null;

  const update = {
    version: manifest.version,
    product: manifest.product,
    url: manifest.url,
    size: manifest.size,
    sha256: manifest.sha256,
    expires: manifest.expires,
  };
  await checkNotMislabelled(update, target, version);
  return update;
}

// The manifest's URL with ".sig" at the end of its path; the query stays.
function signatureUrlOf(manifestUrl) {
  const url = new URL(manifestUrl);
  url.pathname += '.sig';
  return url;
}

async function fetchSignature(url, stallTimeout) {
  const tooLarge = () =>
    relauncherError(
      'ERR_RELAUNCHER_FEED_SIGNATURE',
      `the signature ${url.href} is larger than ${MAX_SIGNATURE_BYTES} bytes`,
      { url: url.href },
    );
  try {
    return await readBody(await get(url, { what: 'the signature', stallTimeout }), MAX_SIGNATURE_BYTES, tooLarge);
  } catch (error) {
    // A feed that is not signed: the server says so.
    if (error.code === 'ERR_RELAUNCHER_FEED_TRANSPORT' && (error.status === 404 || error.status === 410)) {
      throw relauncherError(
        'ERR_RELAUNCHER_FEED_SIGNATURE',
        `there is no signature at ${error.url} (${error.status})`,
        { url: error.url, status: error.status },
        error,
      );
    }
    throw error;
  }
}

// A newer version whose file is the one running now was given the wrong
// version when it was released: installing it would offer it again at each
// start. A target that cannot be read tells nothing.
async function checkNotMislabelled(update, target, version) {
  let sha256;
  try {
    ({ sha256 } = await hashFile(target));
  } catch {
    return;
  }
  if (sha256 === update.sha256) {
    throw relauncherError(
      'ERR_RELAUNCHER_UPDATE_MISLABELLED',
      `the feed offers ${update.version}, but its file is this executable, ${target}, which reports ${version}`,
      { url: update.url, path: target },
    );
  }
}

// The options, checked before anything is asked of the feed.
function feedOptions(options) {
  if (options === null || typeof options !== 'object') throw invalidType('options', 'an object', options);
  const { feed, publicKey, product, version } = options;
  for (const [name, value] of Object.entries({ feed, publicKey, product, version })) {
    if (typeof value !== 'string') throw invalidType(name, 'a string', value);
  }
  let feedUrl;
  try {
    feedUrl = new URL(feed);
  } catch (cause) {
    throw invalidFeed(`the feed is not an absolute URL: ${feed}`, cause);
  }
  if (product === '') throw invalidFeed('the product is empty');
  if (!isVersion(version)) throw invalidFeed(`the version is not 1 to 4 numbers, such as 1.2.3: ${version}`);
  const target = targetOption(options.target);
  const stallTimeout = stallTimeoutOption(options.stallTimeout);
  const keys = publicKeys(publicKey);
  // Before the leftover staged file is looked at, as every check of what
  // the caller gave.
  checkTransport(feedUrl, 'the feed', feed);
  return { feedUrl, keys, product, version, target, stallTimeout };
}

function invalidFeed(message, cause) {
  return relauncherError('ERR_RELAUNCHER_INVALID_FEED', message, {}, cause);
}

module.exports = { checkForUpdate };
