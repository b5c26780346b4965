'use strict';

// checkForUpdate against feeds served on 127.0.0.1, signed by openssl with
// keys made for this run.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const { describe, test } = require('node:test');

const { checkForUpdate } = require('..');
const support = require('../test-support/feed');

const { PRODUCT, feedRoutes, manifestFor, serve, sha256, sign, tempFolder } = support;

const { key, other, p384 } = support.keysForFile();
const file = crypto.randomBytes(3000);

// A feed server whose routes the test sets (publish() puts a feed signed
// by `key` at /feed/latest.json), and check(), which asks it as version
// 1.0.0 of PRODUCT from an executable of its own, and gives what it got:
// `update` or `error`, and the requests that the server saw.
async function feedFixture(t) {
  const routes = {};
  const server = await serve(t, routes);
  const target = path.join(tempFolder(t), 'app.exe');
  fs.writeFileSync(target, 'version 1.0.0');
  const publish = (manifest, options) => {
    for (const route of Object.keys(routes)) delete routes[route];
    Object.assign(routes, feedRoutes(key, manifest, file, options));
  };
  const check = async (options = {}, feedPath = '/feed/latest.json') => {
    server.requests.length = 0;
    const feedOptions = {
      feed: `${server.origin}${feedPath}`,
      publicKey: key.publicKey,
      product: PRODUCT,
      version: '1.0.0',
      target,
      ...options,
    };
    try {
      return { update: await checkForUpdate(feedOptions), requests: [...server.requests] };
    } catch (error) {
      return { error, requests: [...server.requests] };
    }
  };
  return { check, origin: server.origin, port: server.port, publish, routes, target };
}

// The DER signature with a zero byte before its first integer's: the same
// numbers, but not in DER's one way of writing them.
function widenFirstInteger(signature) {
  const length = signature[3];
  const integer = Buffer.concat([Buffer.from([0x02, length + 1, 0]), signature.subarray(4, 4 + length)]);
  const rest = signature.subarray(4 + length);
  return Buffer.concat([Buffer.from([0x30, integer.length + rest.length]), integer, rest]);
}

function assertRejected(result, code, what = code) {
  assert.ok(result.error, `${what}: resolved to ${JSON.stringify(result.update)}, not ${code}`);
  assert.equal(result.error.name, 'RelauncherError', what);
  assert.equal(result.error.code, code, `${what}: ${result.error.message}`);
}

describe('a signed feed', () => {
  test('offers a newer version, its file resolved against the manifest, and writes nothing', async (t) => {
    const feed = await feedFixture(t);
    feed.publish(manifestFor(file));
    const { update, requests } = await feed.check();
    assert.deepEqual(update, {
      version: '2.0.0',
      product: PRODUCT,
      url: `${feed.origin}/feed/app-2.0.0.exe`,
      size: file.length,
      sha256: sha256(file),
      expires: null,
    });
    assert.deepEqual(requests, ['/feed/latest.json', '/feed/latest.json.sig']);
    assert.deepEqual(fs.readdirSync(path.dirname(feed.target)), ['app.exe']);
  });

  test('offers a version only when it is newer, number by number', async (t) => {
    const feed = await feedFixture(t);
    const cases = [
      ['1.10.0', '1.9.0', true],
      ['1.9.0', '1.10.0', false],
      ['2.0.0', '2.0.0', false],
      ['2.0', '2.0.0.0', false],
      ['2.0.0.1', '2.0', true],
      ['01.002', '1.2', false],
      ['10', '9.99.99.99', true],
      ['1.0.0', '2.0.0', false],
      ['123456789012345678901234567890.1', '123456789012345678901234567889.9', true],
    ];
    for (const [offered, running, newer] of cases) {
      feed.publish(manifestFor(file, { version: offered }));
      const { update, error } = await feed.check({ version: running });
      assert.equal(error, undefined);
      assert.equal(update === null ? null : update.version, newer ? offered : null, `${offered} offered to ${running}`);
    }
  });

  test('takes a signature by any key of the key text', async (t) => {
    const feed = await feedFixture(t);
    feed.publish(manifestFor(file));
    const publicKey = `the old key:\n${other.publicKey}\nthe new key:\n${key.publicKey}`;
    assert.equal((await feed.check({ publicKey })).update.version, '2.0.0');
  });

  test("asks for the signature with the feed's query, and without its fragment", async (t) => {
    const feed = await feedFixture(t);
    feed.publish(manifestFor(file), { at: '/feed/latest.json?channel=beta&t=1' });
    const { update, requests } = await feed.check({}, '/feed/latest.json?channel=beta&t=1#top');
    assert.equal(update.url, `${feed.origin}/feed/app-2.0.0.exe`);
    assert.deepEqual(requests, ['/feed/latest.json?channel=beta&t=1', '/feed/latest.json.sig?channel=beta&t=1']);
  });

  test('resolves the file as a URL reference: relative, rooted or absolute', async (t) => {
    const feed = await feedFixture(t);
    const cases = [
      ['app.exe', '/feed/app.exe'],
      ['../files/app.exe?v=2', '/files/app.exe?v=2'],
      ['/files/app%20new.exe', '/files/app%20new.exe'],
      ['files/app new.exe', '/feed/files/app%20new.exe'],
      [`//127.0.0.1:${feed.port}/other/app.exe`, '/other/app.exe'],
      [`http://127.0.0.1:${feed.port}/other/app.exe`, '/other/app.exe'],
    ];
    for (const [reference, resolved] of cases) {
      feed.publish(manifestFor(file, { file: reference }));
      assert.equal((await feed.check()).update.url, `${feed.origin}${resolved}`, reference);
    }
  });

  test('takes what the manifest may hold beside its fields', async (t) => {
    const feed = await feedFixture(t);
    const base = JSON.stringify(manifestFor(file, { size: 1000 })).slice(0, -1);
    const cases = [
      ['size 1e3', `${base.replace('"size":1000', '"size":1e3')}}`, { size: 1000 }],
      ['size 1000.0', `${base.replace('"size":1000', '"size":1000.0')}}`, { size: 1000 }],
      ['upper-case sha256', `${base.replace(sha256(file), sha256(file).toUpperCase())}}`, { sha256: sha256(file) }],
      ['unknown fields', `${base},"notes":{"en":["fixes"]},"x":null}`, {}],
      ['the last of a repeated key', `${base},"version":"3.0"}`, { version: '3.0' }],
      ['a fraction, t and z', `${base},"expires":"2999-01-01t00:00:00.12z"}`, { expires: '2999-01-01t00:00:00.12z' }],
      ['a leap day', `${base},"expires":"2400-02-29T23:59:59Z"}`, { expires: '2400-02-29T23:59:59Z' }],
      ['exactly 64 KiB', `${base},"pad":"${'x'.repeat(65536 - base.length - 10)}"}`, {}],
      ['non-ASCII text', `${base},"notes":"Überarbeitet ✓"}`, {}],
    ];
    for (const [name, text, expected] of cases) {
      feed.publish(text);
      const { update, error } = await feed.check();
      assert.equal(error, undefined, `${name}: ${error && error.message}`);
      assert.deepEqual({ ...update, ...expected }, update, name);
    }
  });
});

describe('a feed that is not to be believed', () => {
  test('is refused unless the signature over its exact bytes verifies', async (t) => {
    const feed = await feedFixture(t);
    const good = feedRoutes(key, manifestFor(file), file);
    const manifest = good['/feed/latest.json'];
    const signature = good['/feed/latest.json.sig'];
    const cases = [
      ['signed by another key', { '/feed/latest.json.sig': sign(other, manifest) }, 'ERR_RELAUNCHER_FEED_SIGNATURE'],
      [
        'altered after signing',
        { '/feed/latest.json': Buffer.from(manifest.toString().replace('"2.0.0"', '"3.0.0"')) },
        'ERR_RELAUNCHER_FEED_SIGNATURE',
      ],
      ['no signature (404)', { '/feed/latest.json.sig': undefined }, 'ERR_RELAUNCHER_FEED_SIGNATURE'],
      ['no signature (410)', { '/feed/latest.json.sig': { status: 410 } }, 'ERR_RELAUNCHER_FEED_SIGNATURE'],
      ['an empty signature', { '/feed/latest.json.sig': '' }, 'ERR_RELAUNCHER_FEED_SIGNATURE'],
      [
        'a byte after the signature',
        { '/feed/latest.json.sig': Buffer.concat([signature, Buffer.from([0])]) },
        'ERR_RELAUNCHER_FEED_SIGNATURE',
      ],
      [
        'an integer of the signature in more bytes than it needs',
        { '/feed/latest.json.sig': widenFirstInteger(signature) },
        'ERR_RELAUNCHER_FEED_SIGNATURE',
      ],
      [
        'a signature of more than 1024 bytes',
        { '/feed/latest.json.sig': Buffer.concat([signature, Buffer.alloc(1025)]) },
        'ERR_RELAUNCHER_FEED_SIGNATURE',
      ],
      [
        'not JSON, and signed by another key',
        { '/feed/latest.json': 'not JSON', '/feed/latest.json.sig': sign(other, Buffer.from('not JSON')) },
        'ERR_RELAUNCHER_FEED_SIGNATURE',
      ],
      [
        'the signature cannot be had',
        { '/feed/latest.json.sig': { status: 503, body: 'later' } },
        'ERR_RELAUNCHER_FEED_TRANSPORT',
      ],
    ];
    for (const [name, change, code] of cases) {
      feed.publish(manifestFor(file));
      for (const [route, value] of Object.entries(change)) {
        if (value === undefined) delete feed.routes[route];
        else feed.routes[route] = value;
      }
      assertRejected(await feed.check(), code, name);
    }
    feed.publish(manifestFor(file));
    const { error } = await feed.check({ publicKey: other.publicKey });
    assert.match(error.message, /latest\.json\.sig does not verify/);
  });

  test('is refused for another product, or once it has expired, in that order', async (t) => {
    const feed = await feedFixture(t);
    const hourAgo = new Date(Date.now() - 3600e3).toISOString();
    const inAnHour = new Date(Date.now() + 3600e3).toISOString();
    const insecure = 'http://192.0.2.1/app.exe';
    const cases = [
      [{ product: 'Other App' }, 'ERR_RELAUNCHER_FEED_PRODUCT'],
      [{ product: 'demo app' }, 'ERR_RELAUNCHER_FEED_PRODUCT'],
      [{ expires: hourAgo }, 'ERR_RELAUNCHER_FEED_EXPIRED'],
      [{ expires: inAnHour }, null],
      [{ product: 'Other App', expires: hourAgo }, 'ERR_RELAUNCHER_FEED_PRODUCT'],
      [{ expires: hourAgo, version: '0.9' }, 'ERR_RELAUNCHER_FEED_EXPIRED'],
      [{ expires: hourAgo, file: insecure }, 'ERR_RELAUNCHER_FEED_EXPIRED'],
      [{ file: insecure }, 'ERR_RELAUNCHER_FEED_INSECURE'],
      [{ file: insecure, version: '0.9' }, 'ERR_RELAUNCHER_FEED_INSECURE'],
      [{ file: 'ftp://127.0.0.1/app.exe' }, 'ERR_RELAUNCHER_FEED_INSECURE'],
    ];
    for (const [fields, code] of cases) {
      feed.publish(manifestFor(file, fields));
      const result = await feed.check();
      if (code === null) assert.equal(result.update.expires, fields.expires);
      else assertRejected(result, code, JSON.stringify(fields));
    }
  });

  test('is malformed unless it is a JSON object of the right fields', async (t) => {
    const feed = await feedFixture(t);
    const good = manifestFor(file);
    const json = (fields) => JSON.stringify({ ...good, ...fields });
    const without = (name) => JSON.stringify({ ...good, [name]: undefined });
    const cases = [
      ['a number for the version', json({ version: 2 })],
      ['a version of 5 numbers', json({ version: '2.0.0.0.0' })],
      ['a version with a letter', json({ version: '2.0.0-beta' })],
      ['a trailing comma', `${json({}).slice(0, -1)},}`],
      ['a comment', `${json({}).slice(0, -1)} /* x */}`],
      ['a single quote', json({}).replace('"product"', "'product'")],
      ['an array', `[${json({})}]`],
      ['null', 'null'],
      ['a byte order mark', `\uFEFF${json({})}`, /begins with a byte order mark/],
      [
        'bytes that are not UTF-8',
        Buffer.concat([Buffer.from(json({}).slice(0, -1)), Buffer.from(',"x":"\xff"}', 'latin1')]),
        /is not UTF-8/,
      ],
      ['65537 bytes', json({ pad: 'x'.repeat(65537 - json({ pad: '' }).length) }), /larger than 64 KiB/],
      ...['product', 'version', 'file', 'size', 'sha256'].map((name) => [`no ${name}`, without(name)]),
      ['an empty file', json({ file: '' })],
      ['a file that is no URL', json({ file: 'http://[::1' })],
      ['a sha256 of 63 digits', json({ sha256: sha256(file).slice(1) })],
      ['a sha256 that is not hex', json({ sha256: `${sha256(file).slice(1)}g` })],
      ...[['"3000"'], ['0'], ['-1'], ['1.5'], ['9007199254740992'], ['null'], ['true']].map(([size]) => [
        `size ${size}`,
        json({ size: 1 }).replace('"size":1', `"size":${size}`),
      ]),
      ...[
        'null',
        '0',
        '"2999-01-01T00:00:00+01:00"',
        '"2999-01-01 00:00:00Z"',
        '"2999-01-01T00:00:00"',
        '"2999-1-01T00:00:00Z"',
        '"2100-02-29T00:00:00Z"',
        '"2999-04-31T00:00:00Z"',
        '"2999-13-01T00:00:00Z"',
        '"2999-01-01T24:00:00Z"',
        '"2999-01-01T00:60:00Z"',
        '"2999-01-01T00:00:60Z"',
        '"2999-01-01T00:00:00.Z"',
      ].map((expires) => [`expires ${expires}`, `${json({}).slice(0, -1)},"expires":${expires}}`]),
    ];
    for (const [name, text, message] of cases) {
      feed.publish(text);
      const result = await feed.check();
      assertRejected(result, 'ERR_RELAUNCHER_FEED_MALFORMED', name);
      assert.ok(result.error.message.includes(`${feed.origin}/feed/latest.json`), result.error.message);
      if (message) assert.match(result.error.message, message, name);
    }
  });
});

describe('the transport', () => {
  test('refuses http to anywhere but this computer, and any other scheme, before it connects', async () => {
    const target = '/nonexistent/app.exe';
    const cases = [
      'http://192.0.2.1/feed/latest.json',
      'http://example.invalid/feed/latest.json',
      'http://localhost.example.invalid/latest.json',
      'http://127.0.0.1.example.invalid/latest.json',
      'http://[::2]/latest.json',
      'ftp://127.0.0.1/latest.json',
      'file:///tmp/latest.json',
      // This computer, but written as the URL parser alone would take it,
      // and the clients of the other platforms do not.
      'http://127.1/latest.json',
      'http://0x7f.0.0.1/latest.json',
      'http://127.0.0.01/latest.json',
      'http://%6cocalhost/latest.json',
      'http:127.0.0.1/latest.json',
    ];
    for (const feed of cases) {
      // 192.0.2.1 is reserved for documentation: a connection would hang
      // or fail as unreachable, and a name would fail to resolve, each with
      // an error of the transport.
      await assert.rejects(
        checkForUpdate({ feed, publicKey: key.publicKey, product: PRODUCT, version: '1.0', target }),
        { code: 'ERR_RELAUNCHER_FEED_INSECURE', url: new URL(feed).href },
        feed,
      );
    }
  });

  test('takes localhost in any case as this computer', async (t) => {
    const feed = await feedFixture(t);
    feed.publish(manifestFor(file));
    const { update } = await feed.check({ feed: `http://LocalHost:${feed.port}/feed/latest.json` });
    assert.equal(update.url, `http://localhost:${feed.port}/feed/app-2.0.0.exe`);
  });

  test('follows up to 5 redirects, relative or absolute, and takes the last URL as the base', async (t) => {
    const feed = await feedFixture(t);
    feed.publish(manifestFor(file), { at: '/final/latest.json' });
    const chain = [
      ['/start0', 302, '/start'],
      ['/start', 301, 'next/1'],
      ['/next/1', 302, '2'],
      ['/next/2', 303, `${feed.origin}/hop/3?q=1`],
      ['/hop/3?q=1', 307, '/hop/4'],
      ['/hop/4', 308, '/final/latest.json'],
    ];
    for (const [from, status, location] of chain) feed.routes[from] = { status, headers: { location }, body: '' };

    const { update, requests } = await feed.check({}, '/start');
    assert.equal(update.url, `${feed.origin}/final/app-2.0.0.exe`);
    const asked = ['/start', '/next/1', '/next/2', '/hop/3?q=1', '/hop/4', '/final/latest.json'];
    asked.push('/final/latest.json.sig');
    assert.deepEqual(requests, asked);

    const result = await feed.check({}, '/start0');
    assertRejected(result, 'ERR_RELAUNCHER_FEED_TRANSPORT', '6 redirects');
    assert.deepEqual(result.requests, ['/start0', ...asked.slice(0, 5)]);
  });

  test('checks each redirect against the rule, and takes no other status than 200', async (t) => {
    const feed = await feedFixture(t);
    const cases = [
      [{ status: 302, headers: { location: 'http://192.0.2.1/x.json' } }, 'ERR_RELAUNCHER_FEED_INSECURE', undefined],
      [{ status: 302, headers: { location: 'file:///etc/passwd' } }, 'ERR_RELAUNCHER_FEED_INSECURE', undefined],
      [{ status: 302 }, 'ERR_RELAUNCHER_FEED_TRANSPORT', 302],
      [{ status: 304 }, 'ERR_RELAUNCHER_FEED_TRANSPORT', 304],
      [{ status: 204 }, 'ERR_RELAUNCHER_FEED_TRANSPORT', 204],
      [{ status: 404, body: 'no feed' }, 'ERR_RELAUNCHER_FEED_TRANSPORT', 404],
      [{ status: 500, body: 'down' }, 'ERR_RELAUNCHER_FEED_TRANSPORT', 500],
    ];
    for (const [answer, code, status] of cases) {
      feed.routes['/feed/latest.json'] = { body: '', ...answer };
      const result = await feed.check();
      assertRejected(result, code, JSON.stringify(answer));
      assert.equal(result.error.status, status);
      assert.deepEqual(result.requests, ['/feed/latest.json']);
    }
  });

  test('fails when no one answers, or the answer stalls', async (t) => {
    const feed = await feedFixture(t);
    feed.routes['/feed/latest.json'] = () => {};
    feed.routes['/slow/latest.json'] = (request, response) => {
      response.writeHead(200, { 'content-length': '100' });
      response.write('{"product":');
    };
    const stalled = await feed.check({ stallTimeout: 300 });
    assertRejected(stalled, 'ERR_RELAUNCHER_FEED_TRANSPORT', 'no head');
    assert.match(stalled.error.message, /sent nothing for 300 ms/);
    const slowBody = await feed.check({ stallTimeout: 300 }, '/slow/latest.json');
    assertRejected(slowBody, 'ERR_RELAUNCHER_FEED_TRANSPORT', 'half a body');
    assert.match(slowBody.error.message, /sent nothing for 300 ms/);

    // A port that was just free.
    const server = http.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    await new Promise((resolve) => server.close(resolve));
    const refused = await feed.check({ feed: `http://127.0.0.1:${port}/feed/latest.json` });
    assertRejected(refused, 'ERR_RELAUNCHER_FEED_TRANSPORT', 'refused');
    assert.equal(refused.error.cause.code, 'ECONNREFUSED');
  });
});

describe('the options', () => {
  test('are checked before anything is asked', async (t) => {
    const feed = await feedFixture(t);
    feed.publish(manifestFor(file));
    const privateKey = fs.readFileSync(key.privateKey, 'utf8');
    const compressed = execFileSync('openssl', ['ec', '-in', key.privateKey, '-pubout', '-conv_form', 'compressed'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    }).toString();
    const cases = [
      [{ feed: 'feed/latest.json' }, 'ERR_RELAUNCHER_INVALID_FEED'],
      [{ feed: '' }, 'ERR_RELAUNCHER_INVALID_FEED'],
      [{ product: '' }, 'ERR_RELAUNCHER_INVALID_FEED'],
      ...['', '1.', 'v1', '1.2.3.4.5', ' 1.0', '1..2', '1.2-beta', '１.0'].map((version) => [
        { version },
        'ERR_RELAUNCHER_INVALID_FEED',
      ]),
      [{ publicKey: '' }, 'ERR_RELAUNCHER_PUBLIC_KEY'],
      [{ publicKey: privateKey }, 'ERR_RELAUNCHER_PUBLIC_KEY'],
      [{ publicKey: p384.publicKey }, 'ERR_RELAUNCHER_PUBLIC_KEY'],
      [{ publicKey: `${key.publicKey}\n${p384.publicKey}` }, 'ERR_RELAUNCHER_PUBLIC_KEY'],
      [{ publicKey: key.publicKey.replace(/\n[A-Za-z0-9+/]{8}/, '\n!!!!!!!!') }, 'ERR_RELAUNCHER_PUBLIC_KEY'],
      [{ publicKey: '-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n' }, 'ERR_RELAUNCHER_PUBLIC_KEY'],
      // Node.js would take it; Windows' CNG and Go's crypto would not.
      [{ publicKey: compressed }, 'ERR_RELAUNCHER_PUBLIC_KEY'],
      [{ target: '' }, 'ERR_RELAUNCHER_PATH_EMPTY'],
      [{ feed: 42 }, 'ERR_INVALID_ARG_TYPE'],
      [{ publicKey: Buffer.from(key.publicKey) }, 'ERR_INVALID_ARG_TYPE'],
      [{ product: undefined }, 'ERR_INVALID_ARG_TYPE'],
      [{ version: 1 }, 'ERR_INVALID_ARG_TYPE'],
      [{ target: 7 }, 'ERR_INVALID_ARG_TYPE'],
      [{ stallTimeout: '300' }, 'ERR_INVALID_ARG_TYPE'],
      [{ stallTimeout: 0 }, 'ERR_OUT_OF_RANGE'],
    ];
    for (const [options, code] of cases) {
      const { error, requests } = await feed.check(options);
      assert.equal(error && error.code, code, `${JSON.stringify(options)}: ${error && error.message}`);
      assert.deepEqual(requests, [], JSON.stringify(options));
    }
    await assert.rejects(checkForUpdate(), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  });
});
