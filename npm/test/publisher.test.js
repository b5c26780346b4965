'use strict';

// The publisher's command, bin/relauncher.js, run as npx runs it, with
// openssl and checkForUpdate as the judges of what it writes.
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const { describe, test } = require('node:test');

const { checkForUpdate, downloadUpdate } = require('..');
const support = require('../test-support/feed');

const { newKey, openssl, serve, sha256, sign, tempFolder } = support;
const bin = path.join(__dirname, '..', 'bin', 'relauncher.js');

// Runs the command in `cwd`: its exit code, stdout and stderr.
async function relauncher(cwd, ...args) {
  try {
    const { stdout, stderr } = await promisify(execFile)(process.execPath, [bin, ...args], { cwd });
    return { code: 0, stdout, stderr };
  } catch (error) {
    if (typeof error.code !== 'number') throw error;
    return { code: error.code, stdout: error.stdout, stderr: error.stderr };
  }
}

function opensslVerifies(publicKeyFile, manifest) {
  try {
    return openssl(['dgst', '-sha256', '-verify', publicKeyFile, '-signature', `${manifest}.sig`, manifest]).toString();
  } catch (error) {
    return error.stdout.toString() + error.stderr.toString();
  }
}

// A release folder with a new executable, app.exe.
function release(t, bytes = crypto.randomBytes(5000)) {
  const folder = tempFolder(t, 'relauncher-release-');
  fs.writeFileSync(path.join(folder, 'app.exe'), bytes);
  return { folder, bytes, file: (name) => path.join(folder, name) };
}

describe('the publisher', () => {
  test('keygen, sign and verify make a feed that openssl and checkForUpdate accept', async (t) => {
    const dir = release(t);
    const keygen = await relauncher(dir.folder, 'keygen', 'feed-key.pem', 'feed-key.pub');
    assert.equal(keygen.code, 0, keygen.stderr);
    const privateKey = fs.readFileSync(dir.file('feed-key.pem'), 'utf8');
    const publicKey = fs.readFileSync(dir.file('feed-key.pub'), 'utf8');
    assert.match(privateKey, /^-----BEGIN PRIVATE KEY-----\n/);
    if (process.platform !== 'win32') assert.equal(fs.statSync(dir.file('feed-key.pem')).mode & 0o777, 0o600);
    assert.equal(publicKey, openssl(['ec', '-in', dir.file('feed-key.pem'), '-pubout']).toString());
    assert.match(openssl(['ec', '-in', dir.file('feed-key.pem'), '-noout', '-text']).toString(), /prime256v1/);

    const options = ['--key', 'feed-key.pem', '--product', 'Demo App', '--version=2.0.0'];
    const signed = await relauncher(dir.folder, 'sign', ...options, 'app.exe', 'latest.json');
    assert.equal(signed.code, 0, signed.stderr);
    const manifest = JSON.parse(fs.readFileSync(dir.file('latest.json'), 'utf8'));
    assert.deepEqual(manifest, {
      product: 'Demo App',
      version: '2.0.0',
      file: 'app.exe',
      size: dir.bytes.length,
      sha256: sha256(dir.bytes),
    });
    assert.match(opensslVerifies(dir.file('feed-key.pub'), dir.file('latest.json')), /Verified OK/);
    const verify = ['verify', '--key', 'feed-key.pub', '--file', 'app.exe', 'latest.json'];
    const verified = await relauncher(dir.folder, ...verify);
    assert.equal(verified.code, 0, verified.stderr);
    assert.match(verified.stdout, /latest\.json is signed by the public key, and describes app\.exe/);

    const server = await serve(t, {
      '/feed/latest.json': fs.readFileSync(dir.file('latest.json')),
      '/feed/latest.json.sig': fs.readFileSync(dir.file('latest.json.sig')),
      '/feed/app.exe': dir.bytes,
    });
    const target = path.join(tempFolder(t), 'app.exe');
    const feed = { feed: `${server.origin}/feed/latest.json`, publicKey, product: 'Demo App', version: '1.0', target };
    const update = await checkForUpdate(feed);
    assert.equal(update.url, `${server.origin}/feed/app.exe`);
    assert.ok(fs.readFileSync(await downloadUpdate(update, { target })).equals(dir.bytes));
  });

  test('keygen overwrites nothing, and leaves nothing half made', async (t) => {
    const dir = release(t);
    fs.writeFileSync(dir.file('old.pem'), 'the key of every release so far');
    const privateExists = await relauncher(dir.folder, 'keygen', 'old.pem', 'new.pub');
    assert.equal(privateExists.code, 1);
    assert.match(privateExists.stderr, /old\.pem exists already/);
    assert.equal(fs.readFileSync(dir.file('old.pem'), 'utf8'), 'the key of every release so far');

    fs.writeFileSync(dir.file('old.pub'), 'a public key');
    const publicExists = await relauncher(dir.folder, 'keygen', 'new.pem', 'old.pub');
    assert.equal(publicExists.code, 1);
    assert.equal(fs.readFileSync(dir.file('old.pub'), 'utf8'), 'a public key');
    assert.deepEqual(fs.readdirSync(dir.folder).sort(), ['app.exe', 'old.pem', 'old.pub']);
  });

  test("signs with openssl's keys too, with a URL and an expiry of the publisher's", async (t) => {
    const dir = release(t);
    // With its parameters before it, as `openssl ecparam -genkey` writes it.
    fs.writeFileSync(dir.file('key.pem'), openssl(['ecparam', '-name', 'prime256v1', '-genkey']));
    fs.writeFileSync(dir.file('key.pub'), openssl(['ec', '-in', dir.file('key.pem'), '-pubout']));
    const url = 'https://downloads.example.com/app 3.1.exe';
    const options = ['--key', 'key.pem', '--product', 'Demo', '--version', '3.1', '--url', url, '--expires'];
    const signed = await relauncher(dir.folder, 'sign', ...options, '2999-12-31T23:59:59Z', 'app.exe', 'feed.json');
    assert.equal(signed.code, 0, signed.stderr);
    const manifest = JSON.parse(fs.readFileSync(dir.file('feed.json'), 'utf8'));
    assert.equal(manifest.file, 'https://downloads.example.com/app 3.1.exe');
    assert.equal(manifest.expires, '2999-12-31T23:59:59Z');
    assert.match(opensslVerifies(dir.file('key.pub'), dir.file('feed.json')), /Verified OK/);
    assert.equal((await relauncher(dir.folder, 'verify', '--key', 'key.pub', 'feed.json')).code, 0);
  });

  test('sign refuses what the clients would refuse', async (t) => {
    const dir = release(t);
    const { privateKey } = newKey(dir.folder, 'key');
    newKey(dir.folder, 'p384', 'secp384r1');
    fs.writeFileSync(dir.file('empty.exe'), '');
    const base = ['--key', privateKey, '--product', 'Demo', '--version', '2.0'];
    const withKey = (file) => ['--key', dir.file(file), ...base.slice(2)];
    const cases = [
      [withKey('p384.pem'), 'app.exe', /not an EC P-256 private key/],
      [withKey('missing.pem'), 'app.exe', /cannot read the private key/],
      [[...base.slice(0, 5), 'v2'], 'app.exe', /the version is not 1 to 4 numbers/],
      [[...base.slice(0, 3), '', ...base.slice(4)], 'app.exe', /the product is empty/],
      [[...base, '--expires', '2000-01-01T00:00:00Z'], 'app.exe', /not in the future/],
      [[...base, '--expires', '2999-01-01'], 'app.exe', /not a UTC time/],
      [[...base, '--url', 'http://downloads.example.com/app.exe'], 'app.exe', /clients would refuse it/],
      [base, 'missing.exe', /cannot read the executable/],
      [base, 'empty.exe', /is empty/],
    ];
    for (const [options, executable, message] of cases) {
      const result = await relauncher(dir.folder, 'sign', ...options, executable, 'feed.json');
      assert.equal(result.code, 1, `${options.join(' ')}: ${result.stderr}`);
      assert.match(result.stderr, message);
      assert.equal(fs.existsSync(dir.file('feed.json')), false);
    }
  });

  test('verify fails for a manifest that the clients would refuse, or that describes another file', async (t) => {
    const dir = release(t);
    const key = newKey(dir.folder, 'key');
    const other = newKey(dir.folder, 'other');
    fs.writeFileSync(dir.file('key.pub'), key.publicKey);
    fs.writeFileSync(dir.file('other.exe'), 'another program');
    const good = { product: 'Demo', version: '2.0', file: 'app.exe', size: 5000, sha256: sha256(dir.bytes) };
    const manifest = (fields) => JSON.stringify({ ...good, ...fields });
    const cases = [
      ['by another key', manifest({}), other, [], /is not a signature of/],
      ['altered', manifest({}), key, [], /is not a signature of/, (text) => text.replace('2.0', '2.1')],
      ['unsigned', manifest({}), null, [], /cannot read the signature/],
      ['expired', manifest({ expires: '2001-01-01T00:00:00Z' }), key, [], /expired at 2001-01-01T00:00:00Z/],
      ['malformed', manifest({ version: 2 }), key, [], /has no "version" string/],
      ['of another file', manifest({}), key, ['--file', 'other.exe'], /other\.exe \(15 bytes, SHA-256/],
    ];
    for (const [name, text, signer, options, message, alter = (x) => x] of cases) {
      fs.rmSync(dir.file('feed.json.sig'), { force: true });
      if (signer) fs.writeFileSync(dir.file('feed.json.sig'), sign(signer, Buffer.from(text)));
      fs.writeFileSync(dir.file('feed.json'), alter(text));
      const result = await relauncher(dir.folder, 'verify', '--key', 'key.pub', ...options, 'feed.json');
      assert.equal(result.code, 1, `${name}: ${result.stdout}`);
      assert.match(result.stderr, message, name);
    }
  });

  test('says how it is used when it is not, with exit code 2', async (t) => {
    const dir = release(t);
    const cases = [
      [[], /no command given/],
      [['publish'], /unknown command publish/],
      [['keygen', 'only.pem'], /expected 2 arguments, got 1/],
      [['sign', '--product', 'Demo', '--version', '2', 'app.exe', 'feed.json'], /--key is missing/],
      [['sign', '--key', 'k.pem', '--product', 'Demo', '--force', 'app.exe', 'feed.json'], /unknown option --force/],
      [['verify', 'feed.json', '--key'], /--key needs a value/],
    ];
    for (const [args, message] of cases) {
      const result = await relauncher(dir.folder, ...args);
      assert.equal(result.code, 2, args.join(' '));
      assert.match(result.stderr, message);
      assert.match(result.stderr, /Usage:\n {2}relauncher keygen/);
    }
    const help = await relauncher(dir.folder, '--help');
    assert.equal(help.code, 0);
    assert.match(help.stdout, /relauncher sign --key <private-key\.pem>/);
    assert.deepEqual(fs.readdirSync(dir.folder), ['app.exe']);
  });
});
