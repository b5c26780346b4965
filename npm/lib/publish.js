'use strict';

// What the publisher of a feed does: make a key pair, sign a release's
// manifest, and check a signed manifest as the clients will.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const { hashFile } = require('./file-hash');
const { expiryTime, parseManifest } = require('./manifest');
const { MAX_SIGNATURE_BYTES, publicKeys, signedByAny } = require('./signature');
const { checkTransport } = require('./transport');
const { isVersion } = require('./version');

class PublishError extends Error {}

// Writes a new P-256 key pair: the private key as PKCS#8 PEM, readable by
// its owner only, and the public key as SubjectPublicKeyInfo PEM. Neither
// file may exist yet: a key that signed releases is never overwritten.
function writeKeyPair(privateKeyFile, publicKeyFile) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', {
    namedCurve: 'prime256v1',
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
    publicKeyEncoding: { type: 'spki', format: 'pem' },
  });
  if (path.resolve(privateKeyFile) === path.resolve(publicKeyFile)) {
    throw new PublishError('the private and the public key need files of their own');
  }
  const created = [];
  try {
    for (const [file, text, mode] of [
      [privateKeyFile, privateKey, 0o600],
      [publicKeyFile, publicKey, 0o644],
    ]) {
      const fd = openNew(file, mode);
      created.push(file);
      try {
        fs.writeFileSync(fd, text);
        fs.fsyncSync(fd);
      } finally {
        fs.closeSync(fd);
      }
    }
  } catch (error) {
    for (const file of created) fs.rmSync(file, { force: true });
    throw error;
  }
  return { privateKey, publicKey };
}

function openNew(file, mode) {
  try {
    return fs.openSync(file, 'wx', mode);
  } catch (cause) {
    if (cause.code === 'EEXIST') throw new PublishError(`${file} exists already: it is left as it is`);
    throw new PublishError(`cannot create ${file}: ${cause.message}`);
  }
}

function readPrivateKey(file) {
  let key;
  try {
    key = crypto.createPrivateKey(fs.readFileSync(file));
  } catch (cause) {
    throw new PublishError(`cannot read the private key ${file}: ${cause.message}`);
  }
  const curve = key.asymmetricKeyDetails && key.asymmetricKeyDetails.namedCurve;
  if (key.asymmetricKeyType !== 'ec' || curve !== 'prime256v1') {
    throw new PublishError(`${file} is not an EC P-256 private key, which is what the clients verify`);
  }
  return key;
}

function readFile(file, what) {
  try {
    return fs.readFileSync(file);
  } catch (cause) {
    throw new PublishError(`cannot read ${what} ${file}: ${cause.message}`);
  }
}

// Writes the manifest of `executable` as version `version` of `product` to
// `manifestFile`, and its signature by the private key to `<manifestFile>.sig`,
// then checks both as written, as the clients will. `file` is where the
// clients download it from, relative to the manifest's URL or absolute: by
// default the executable's name, beside the manifest. `expires`, if given,
// is a UTC time such as 2030-01-31T12:00:00Z.
async function signRelease({ privateKeyFile, product, version, executable, file, expires, manifestFile }) {
  if (!product) throw new PublishError('the product is empty');
  if (!isVersion(version)) throw new PublishError(`the version is not 1 to 4 numbers, such as 1.2.3: ${version}`);
  if (expires !== undefined) {
    const at = expiryTime(expires);
    if (at === null) throw new PublishError(`expires is not a UTC time such as 2030-01-31T12:00:00Z: ${expires}`);
    if (at <= Date.now()) throw new PublishError(`expires is not in the future: ${expires}`);
  }
  const fileUrl = file === undefined ? encodeURIComponent(path.basename(executable)) : file;
  checkFileUrl(fileUrl);
  const key = readPrivateKey(privateKeyFile);
  let size;
  let sha256;
  try {
    ({ size, sha256 } = await hashFile(executable));
  } catch (cause) {
    throw new PublishError(`cannot read the executable ${executable}: ${cause.message}`);
  }
  if (size === 0) throw new PublishError(`the executable ${executable} is empty`);

  const manifest = { product, version, file: fileUrl, size, sha256 };
  if (expires !== undefined) manifest.expires = expires;
  const bytes = Buffer.from(`${JSON.stringify(manifest, null, 2)}\n`);
  const signature = crypto.sign('sha256', bytes, { key, dsaEncoding: 'der' });
  for (const [target, data] of [
    [manifestFile, bytes],
    [`${manifestFile}.sig`, signature],
  ]) {
    try {
      fs.writeFileSync(target, data);
    } catch (cause) {
      throw new PublishError(`cannot write ${target}: ${cause.message}`);
    }
  }
  const publicKey = crypto.createPublicKey(key).export({ type: 'spki', format: 'pem' });
  return verifyRelease({ publicKeyText: publicKey, manifestFile });
}

// Where the clients take the file from must be a URL that they accept.
function checkFileUrl(fileUrl) {
  let url;
  try {
    url = new URL(fileUrl, 'https://feed.invalid/feed/');
  } catch {
    throw new PublishError(`the file's URL is not a URL: ${fileUrl}`);
  }
  try {
    checkTransport(url, "the file's URL", fileUrl);
  } catch (error) {
    throw new PublishError(`${error.message}: the clients would refuse it`);
  }
}

// Checks `manifestFile` and `<manifestFile>.sig` with the public key text
// as the clients do, but for the expiry, which is checked against now all
// the same, and, if `executable` is given, that the manifest describes it.
// Resolves to the manifest's fields.
async function verifyRelease({ publicKeyText, manifestFile, executable }) {
  let keys;
  try {
    keys = publicKeys(publicKeyText);
  } catch (error) {
    throw new PublishError(error.message);
  }
  const bytes = readFile(manifestFile, 'the manifest');
  const signatureFile = `${manifestFile}.sig`;
  const signature = readFile(signatureFile, 'the signature');
  if (signature.length > MAX_SIGNATURE_BYTES) {
    throw new PublishError(`the signature ${signatureFile} is larger than ${MAX_SIGNATURE_BYTES} bytes`);
  }
  if (!signedByAny(keys, bytes, signature)) {
    throw new PublishError(`${signatureFile} is not a signature of ${manifestFile} by the public key`);
  }
  let manifest;
  try {
    manifest = parseManifest(bytes, pathToFileURL(path.resolve(manifestFile)).href);
  } catch (error) {
    throw new PublishError(error.message);
  }
  checkFileUrl(manifest.file);
  if (manifest.expiresAt !== null && manifest.expiresAt <= Date.now()) {
    throw new PublishError(`${manifestFile} expired at ${manifest.expires}: the clients refuse it`);
  }
  if (executable !== undefined) {
    let got;
    try {
      got = await hashFile(executable);
    } catch (cause) {
      throw new PublishError(`cannot read ${executable}: ${cause.message}`);
    }
    if (got.size !== manifest.size || got.sha256 !== manifest.sha256) {
      throw new PublishError(
        `${executable} (${got.size} bytes, SHA-256 ${got.sha256}) is not the file that ${manifestFile} describes ` +
          `(${manifest.size} bytes, SHA-256 ${manifest.sha256})`,
      );
    }
  }
  const { product, version, file, size, sha256, expires } = manifest;
  return { product, version, file, size, sha256, expires };
}

module.exports = { PublishError, signRelease, verifyRelease, writeKeyPair };
