'use strict';

// Feeds over https, from a server whose certificate for localhost comes from
// a test authority made for this run. Node.js reads NODE_EXTRA_CA_CERTS only
// when it starts, so each check runs in a node process of its own.
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const { test } = require('node:test');

const support = require('../test-support/feed');

const { PRODUCT, feedRoutes, manifestFor, serve, sha256, tempFolder, testCertificates } = support;
const { key } = support.keysForFile();
const file = crypto.randomBytes(100000);

// Checks `feed` and downloads what it offers, in a child process, and
// gives what it printed: { update, staged, progress } or { error }.
const child = `
const [packagePath, options] = process.argv.slice(1);
const { checkForUpdate, downloadUpdate } = require(packagePath);
const { target, ...feed } = JSON.parse(options);
(async () => {
  let last = null;
  try {
    const update = await checkForUpdate({ ...feed, target });
    const staged = update && (await downloadUpdate(update, { target, onProgress: (r, t) => (last = [r, t]) }));
    console.log(JSON.stringify({ update, staged, progress: last }));
  } catch (error) {
    const cause = error.cause && error.cause.code;
    console.log(JSON.stringify({ error: { code: error.code, message: error.message, cause } }));
  }
})();
`;

async function checkInChild(t, feed, env) {
  const target = path.join(tempFolder(t), 'app.exe');
  const options = JSON.stringify({ feed, publicKey: key.publicKey, product: PRODUCT, version: '1.0.0', target });
  const { stdout } = await promisify(execFile)(process.execPath, ['-e', child, path.join(__dirname, '..'), options], {
    env: { ...process.env, NODE_EXTRA_CA_CERTS: '', ...env },
  });
  return { ...JSON.parse(stdout), target };
}

test('an https feed with a trusted certificate is checked and downloaded; any other is refused', async (t) => {
  const { caFile, tls } = testCertificates(tempFolder(t));
  const trusted = { NODE_EXTRA_CA_CERTS: caFile };
  const plain = await serve(t, feedRoutes(key, manifestFor(file), file));
  const routes = feedRoutes(key, manifestFor(file), file);
  const secure = await serve(t, routes, { tls });
  routes['/to-http'] = { status: 302, headers: { location: `${plain.origin}/feed/latest.json` } };

  const good = await checkInChild(t, `${secure.origin}/feed/latest.json`, trusted);
  assert.equal(good.error, undefined, JSON.stringify(good.error));
  assert.equal(good.update.url, `${secure.origin}/feed/app-2.0.0.exe`);
  assert.equal(good.staged, `${good.target}.new`);
  assert.equal(sha256(fs.readFileSync(good.staged)), sha256(file));
  assert.deepEqual(good.progress, [file.length, file.length]);

  const cases = [
    // Not trusted without the test authority.
    [`${secure.origin}/feed/latest.json`, {}, 'ERR_RELAUNCHER_FEED_TRANSPORT', 'UNABLE_TO_VERIFY_LEAF_SIGNATURE'],
    // The certificate names localhost, not the address.
    [
      `https://127.0.0.1:${secure.port}/feed/latest.json`,
      trusted,
      'ERR_RELAUNCHER_FEED_TRANSPORT',
      'ERR_TLS_CERT_ALTNAME_INVALID',
    ],
    // Down to http, even to the feed on this computer.
    [`${secure.origin}/to-http`, trusted, 'ERR_RELAUNCHER_FEED_INSECURE', undefined],
  ];
  for (const [feed, env, code, cause] of cases) {
    const { error } = await checkInChild(t, feed, env);
    assert.deepEqual(error && [error.code, error.cause], [code, cause], `${feed}: ${JSON.stringify(error)}`);
  }
  assert.deepEqual(plain.requests, []);
});
