'use strict';

const crypto = require('node:crypto');

const { relauncherError } = require('./errors');

const MAX_SIGNATURE_BYTES = 1024;
const PUBLIC_KEY_BLOCK = /-----BEGIN PUBLIC KEY-----[\s\S]*?-----END PUBLIC KEY-----/g;

// Every key of the key text: each of its PUBLIC KEY blocks must be an EC
// P-256 key, which is what a feed is signed with; anything around the
// blocks is left alone. Throws PUBLIC_KEY.
function publicKeys(text) {
  const blocks = text.match(PUBLIC_KEY_BLOCK) || [];
  if (blocks.length === 0) {
    throw relauncherError('ERR_RELAUNCHER_PUBLIC_KEY', 'the public key text holds no -----BEGIN PUBLIC KEY----- block');
  }
  return blocks.map((block, index) => {
    const which = blocks.length === 1 ? 'the public key' : `public key ${index + 1} of ${blocks.length}`;
    let key;
    try {
      key = crypto.createPublicKey({ key: block, format: 'pem' });
    } catch (cause) {
      throw relauncherError('ERR_RELAUNCHER_PUBLIC_KEY', `${which} cannot be read: ${cause.message}`, {}, cause);
    }
    const curve = key.asymmetricKeyDetails && key.asymmetricKeyDetails.namedCurve;
    if (key.asymmetricKeyType !== 'ec' || curve !== 'prime256v1') {
      const kind = key.asymmetricKeyType === 'ec' ? `an EC key on ${curve}` : `a ${key.asymmetricKeyType} key`;
      throw relauncherError('ERR_RELAUNCHER_PUBLIC_KEY', `${which} is ${kind}, not an EC P-256 key`);
    }
    if (!isUncompressedPoint(block)) {
      throw relauncherError(
        'ERR_RELAUNCHER_PUBLIC_KEY',
        `${which} holds its point compressed, as the other platforms do not take it: write it as openssl ec -pubout does`,
      );
    }
    return key;
  });
}

// Whether the PEM block holds the 91 bytes of a P-256 key whose point is
// written whole (04, x, y), as openssl ec -pubout writes it: Node.js takes a
// compressed point too, which Windows' CNG and Go's crypto do not.
function isUncompressedPoint(block) {
  const der = Buffer.from(block.replace(/-----[A-Z ]+-----/g, ''), 'base64');
  return der.length === 91 && der[26] === 0x04;
}

// Whether any of `keys` signed `data`: an ECDSA signature over its SHA-256,
// in DER, as `openssl dgst -sha256 -sign` writes it. Node.js's crypto takes
// strict DER only: two minimal positive integers, nothing after them.
function signedByAny(keys, data, signature) {
  return keys.some((key) => {
    try {
      return crypto.verify('sha256', data, { key, dsaEncoding: 'der' }, signature);
    } catch {
      return false;
    }
  });
}

module.exports = { MAX_SIGNATURE_BYTES, publicKeys, signedByAny };
