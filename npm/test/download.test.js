'use strict';

// downloadUpdate, and what checkForUpdate does with the staged file and the
// running executable, against feeds served on 127.0.0.1.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test } = require('node:test');

const { checkForUpdate, downloadUpdate } = require('..');
const support = require('../test-support/feed');

const { PRODUCT, feedRoutes, manifestFor, serve, sha256, tempFolder } = support;
const { key } = support.keysForFile();
const file = crypto.randomBytes(200000);

// A feed of `file` served at /feed/latest.json, an application folder with
// app.exe at version 1.0.0, and the update as the feed offers it.
async function fixture(t, { target: targetBytes = 'version 1.0.0' } = {}) {
  const routes = feedRoutes(key, manifestFor(file), file);
  const server = await serve(t, routes);
  const folder = tempFolder(t);
  const target = path.join(folder, 'app.exe');
  if (targetBytes !== null) fs.writeFileSync(target, targetBytes);
  const feedOptions = {
    feed: `${server.origin}/feed/latest.json`,
    publicKey: key.publicKey,
    product: PRODUCT,
    version: '1.0.0',
    target,
  };
  const update = {
    version: '2.0.0',
    product: PRODUCT,
    url: `${server.origin}/feed/app-2.0.0.exe`,
    size: file.length,
    sha256: sha256(file),
    expires: null,
  };
  const files = () => fs.readdirSync(folder).sort();
  return { feedOptions, files, folder, routes, server, target, update };
}

// The descriptors of this process open on `file`, where /proc tells.
function openDescriptors(file) {
  return fs
    .readdirSync('/proc/self/fd')
    .filter((fd) => {
      try {
        return fs.readlinkSync(`/proc/self/fd/${fd}`) === file;
      } catch {
        return false;
      }
    }).length;
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Sends `bytes` in `pieces`, a little apart, so that they arrive apart.
function inPieces(bytes, pieces, headers = { 'content-length': bytes.length }) {
  return async (request, response) => {
    response.writeHead(200, headers);
    const step = Math.ceil(bytes.length / pieces);
    for (let at = 0; at < bytes.length; at += step) {
      response.write(bytes.subarray(at, at + step));
      await delay(20);
    }
    response.end();
  };
}

describe('a download', () => {
  test('stages the file beside the target with its progress, and holds it until the process ends', async (t) => {
    const app = await fixture(t);
    app.routes['/feed/app-2.0.0.exe'] = inPieces(file, 5);
    const update = await checkForUpdate(app.feedOptions);
    const progress = [];
    const staged = await downloadUpdate(update, {
      target: app.target,
      onProgress: (received, total) => progress.push([received, total]),
    });

    assert.equal(staged, `${app.target}.new`);
    assert.ok(fs.readFileSync(staged).equals(file));
    assert.equal(fs.readFileSync(app.target, 'utf8'), 'version 1.0.0');
    assert.deepEqual(app.files(), ['app.exe', 'app.exe.new']);
    assert.ok(progress.length >= 2, `${progress.length} calls`);
    progress.forEach(([received, total], i) => {
      assert.equal(total, file.length);
      assert.ok(received > (i === 0 ? 0 : progress[i - 1][0]), `call ${i}: ${received}`);
    });
    assert.equal(progress[progress.length - 1][0], file.length);

    // Held for the hand-over: a check in this process leaves it alone.
    const requests = app.server.requests.length;
    await assert.rejects(checkForUpdate(app.feedOptions), {
      code: 'ERR_RELAUNCHER_UPDATE_BUSY',
      path: staged,
    });
    assert.equal(app.server.requests.length, requests);
    assert.ok(fs.readFileSync(staged).equals(file));

    // A second download of it takes the place of the first, hold and all.
    assert.equal(await downloadUpdate(update, { target: app.target }), staged);
    assert.ok(fs.readFileSync(staged).equals(file));
    if (fs.existsSync('/proc/self/fd')) assert.equal(openDescriptors(staged), 1);
  });

  test('fails, and leaves nothing, when the file is not the one the feed describes', async (t) => {
    const app = await fixture(t);
    const flipped = Buffer.from(file);
    flipped[1000] ^= 1;
    const longer = Buffer.concat([file, Buffer.from('x')]);
    const shorter = file.subarray(1);
    const chunked = { 'transfer-encoding': 'chunked' };
    const cases = [
      ['a byte flipped', flipped, undefined, /has the SHA-256 [0-9a-f]{64}, not the feed's/],
      ['shorter', shorter, undefined, /Content-Length, not the feed's 200000/],
      ['longer', longer, undefined, /Content-Length, not the feed's 200000/],
      ['shorter, of no stated length', shorter, chunked, /is 199999 bytes long, not the feed's 200000/],
      ['longer, of no stated length', longer, chunked, /is longer than the feed's 200000 bytes/],
      ['a wrong Content-Length', file, { 'content-length': file.length + 1 }, /200001 bytes long by its Content/],
    ];
    for (const [name, bytes, headers, message] of cases) {
      app.routes['/feed/app-2.0.0.exe'] = inPieces(bytes, 3, headers);
      await assert.rejects(
        downloadUpdate(app.update, { target: app.target }),
        { name: 'RelauncherError', code: 'ERR_RELAUNCHER_DOWNLOAD_MISMATCH', message, url: app.update.url },
        name,
      );
      assert.deepEqual(app.files(), ['app.exe'], name);
    }
  });

  test('fails, and leaves nothing, when the file cannot be had whole', async (t) => {
    const app = await fixture(t);
    const half = file.subarray(0, file.length / 2);
    const cases = [
      [
        'cut short',
        (request, response) => {
          response.writeHead(200, { 'content-length': file.length });
          response.write(half, () => setTimeout(() => response.socket.destroy(), 50));
        },
        /broke off/,
        undefined,
      ],
      [
        'stalled',
        (request, response) => {
          response.writeHead(200, { 'content-length': file.length });
          response.write(half);
        },
        /sent nothing for 300 ms/,
        undefined,
      ],
      ['not there', undefined, /answered 404 Not Found/, 404],
    ];
    for (const [name, handler, message, status] of cases) {
      app.routes['/feed/app-2.0.0.exe'] = handler;
      let calls = 0;
      await assert.rejects(
        downloadUpdate(app.update, { target: app.target, stallTimeout: 300, onProgress: () => (calls += 1) }),
        { code: 'ERR_RELAUNCHER_FEED_TRANSPORT', message, ...(status && { status }) },
        name,
      );
      assert.deepEqual(app.files(), ['app.exe'], name);
      assert.equal(calls > 0, name !== 'not there', `${name}: ${calls} progress calls`);
    }
  });

  test("fails when the staged file cannot be written, or its progress callback throws", async (t) => {
    const app = await fixture(t);
    const missing = path.join(app.folder, 'missing', 'app.exe');
    await assert.rejects(downloadUpdate(app.update, { target: missing }), (error) => {
      assert.equal(error.code, 'ERR_RELAUNCHER_DOWNLOAD_FILE');
      assert.equal(error.path, `${missing}.new`);
      assert.equal(error.cause.code, 'ENOENT');
      assert.ok(error.message.includes(`${missing}.new`), error.message);
      return true;
    });

    const thrown = new Error('the window was closed');
    await assert.rejects(
      downloadUpdate(app.update, {
        target: app.target,
        onProgress: () => {
          throw thrown;
        },
      }),
      (error) => error === thrown,
    );
    assert.deepEqual(app.files(), ['app.exe']);
  });

  test('takes its arguments as checkForUpdate gives them, and refuses others before it writes', async (t) => {
    const app = await fixture(t);
    const cases = [
      [null, {}, 'ERR_INVALID_ARG_TYPE'],
      [{ ...app.update, url: 42 }, {}, 'ERR_INVALID_ARG_TYPE'],
      [{ ...app.update, size: '200000' }, {}, 'ERR_INVALID_ARG_TYPE'],
      [{ ...app.update, size: 0 }, {}, 'ERR_INVALID_ARG_VALUE'],
      [{ ...app.update, sha256: 'abc' }, {}, 'ERR_INVALID_ARG_VALUE'],
      [app.update, null, 'ERR_INVALID_ARG_TYPE'],
      [app.update, { onProgress: 'log' }, 'ERR_INVALID_ARG_TYPE'],
      [app.update, { target: 7 }, 'ERR_INVALID_ARG_TYPE'],
      [app.update, { stallTimeout: -1 }, 'ERR_OUT_OF_RANGE'],
      [{ ...app.update, url: 'app-2.0.0.exe' }, {}, 'ERR_RELAUNCHER_INVALID_FEED'],
      [{ ...app.update, url: 'http://192.0.2.1/app.exe' }, {}, 'ERR_RELAUNCHER_FEED_INSECURE'],
    ];
    for (const [update, options, code] of cases) {
      const call = () => downloadUpdate(update, options === null ? null : { target: app.target, ...options });
      await assert.rejects(call, { code }, JSON.stringify([update, options]));
      assert.deepEqual(app.files(), ['app.exe']);
    }
    assert.deepEqual(app.server.requests, []);
  });
});

describe('before a check', () => {
  test('a staged file left behind is removed, and the feed is not asked until the next check', async (t) => {
    const app = await fixture(t);
    fs.writeFileSync(`${app.target}.new`, 'half an update');
    await assert.rejects(checkForUpdate(app.feedOptions), (error) => {
      assert.equal(error.code, 'ERR_RELAUNCHER_UPDATE_DID_NOT_TAKE');
      assert.equal(error.path, `${app.target}.new`);
      assert.match(error.message, /was left by an update that did not take; removed it/);
      return true;
    });
    assert.deepEqual(app.files(), ['app.exe']);
    assert.deepEqual(app.server.requests, []);
    assert.equal((await checkForUpdate(app.feedOptions)).version, '2.0.0');
  });

  test('is not made before what the caller gave is checked: a feed it may not ask leaves the staged file', async (t) => {
    const app = await fixture(t);
    fs.writeFileSync(`${app.target}.new`, 'half an update');
    const insecure = { ...app.feedOptions, feed: 'http://192.0.2.1/feed/latest.json' };
    await assert.rejects(checkForUpdate(insecure), { code: 'ERR_RELAUNCHER_FEED_INSECURE' });
    assert.deepEqual(app.files(), ['app.exe', 'app.exe.new']);
  });

  test('a staged file that cannot be removed is an error of the file, and the feed is not asked', async (t) => {
    const app = await fixture(t);
    fs.mkdirSync(`${app.target}.new`);
    fs.writeFileSync(path.join(`${app.target}.new`, 'inside'), '');
    await assert.rejects(checkForUpdate(app.feedOptions), (error) => {
      assert.equal(error.code, 'ERR_RELAUNCHER_DOWNLOAD_FILE');
      assert.equal(error.path, `${app.target}.new`);
      assert.ok(error.cause.code, 'the cause has a code');
      return true;
    });
    assert.deepEqual(app.server.requests, []);
  });
});

describe('a release', () => {
  test('whose file is the running executable is mislabelled, when it is offered as newer', async (t) => {
    const app = await fixture(t, { target: file });
    await assert.rejects(checkForUpdate(app.feedOptions), {
      code: 'ERR_RELAUNCHER_UPDATE_MISLABELLED',
      message: `the feed offers 2.0.0, but its file is this executable, ${app.target}, which reports 1.0.0`,
      path: app.target,
    });
    assert.equal(await checkForUpdate({ ...app.feedOptions, version: '2.0.0' }), null);
    const gone = path.join(app.folder, 'gone.exe');
    assert.equal((await checkForUpdate({ ...app.feedOptions, target: gone })).version, '2.0.0');
  });
});
