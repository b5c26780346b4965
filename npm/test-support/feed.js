'use strict';

// What the feed tests share: keys and signatures made by openssl, fresh for
// each run, and feeds served on 127.0.0.1.
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

function openssl(args, input) {
  return execFileSync('openssl', args, { input, stdio: ['pipe', 'pipe', 'pipe'] });
}

// A folder of the test's own, gone after it.
function tempFolder(t, name = 'relauncher-feed-') {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), name));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// A new P-256 key: the private key's file, and the public key's text as
// `openssl ec -pubout` writes it.
function newKey(folder, name, curve = 'prime256v1') {
  const privateKey = path.join(folder, `${name}.pem`);
  openssl(['ecparam', '-name', curve, '-genkey', '-noout', '-out', privateKey]);
  const publicKey = openssl(['ec', '-in', privateKey, '-pubout']).toString();
  return { privateKey, publicKey };
}

// Keys for a whole test file: `key`, `other` and `p384`, a key on another
// curve, in a folder that goes when the file's tests have run.
function keysForFile() {
  const { after } = require('node:test');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'relauncher-keys-'));
  after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return { key: newKey(folder, 'key'), other: newKey(folder, 'other'), p384: newKey(folder, 'p384', 'secp384r1') };
}

// A DER signature over the SHA-256 of `bytes`.
function sign(key, bytes) {
  return openssl(['dgst', '-sha256', '-sign', key.privateKey], bytes);
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// A certificate authority, and a certificate for localhost from it.
function testCertificates(folder) {
  const file = (name) => path.join(folder, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2',
    '-subj', '/CN=relauncher test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign']);
  openssl(['req', ...ec, '-keyout', file('server.key'), '-out', file('server.csr'), '-subj', '/CN=localhost']);
  fs.writeFileSync(file('server.ext'), 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n');
  openssl(['x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-set_serial', '1', '-days', '2', '-extfile', file('server.ext'), '-out', file('server.pem')]);
  return {
    caFile: file('ca.pem'),
    tls: { key: fs.readFileSync(file('server.key')), cert: fs.readFileSync(file('server.pem')) },
  };
}

// Serves `routes` on 127.0.0.1 until the test ends: each key a request's
// path and query, each value a body (200), { status, headers, body }, or a
// handler. Anything else is 404. `requests` lists what was asked, in order.
async function serve(t, routes, { tls } = {}) {
  const server = tls ? https.createServer(tls) : http.createServer();
  const requests = [];
  server.on('request', (request, response) => {
    requests.push(request.url);
    const route = routes[request.url];
    if (typeof route === 'function') {
      route(request, response);
    } else if (route === undefined) {
      response.writeHead(404).end('not here');
    } else if (Buffer.isBuffer(route) || typeof route === 'string') {
      response.writeHead(200, { 'content-type': 'application/octet-stream' }).end(route);
    } else {
      response.writeHead(route.status, route.headers).end(route.body);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  const { port } = server.address();
  // The test certificate names localhost, which resolves to 127.0.0.1 here.
  const origin = tls ? `https://localhost:${port}` : `http://127.0.0.1:${port}`;
  return { origin, requests, port };
}

const PRODUCT = 'Demo App';

// The manifest of `file` at its defaults, with `fields` over them.
function manifestFor(file, fields = {}) {
  return {
    product: PRODUCT,
    version: '2.0.0',
    file: 'app-2.0.0.exe',
    size: file.length,
    sha256: sha256(file),
    ...fields,
  };
}

// The routes of a feed at /feed/latest.json: the manifest (an object, or
// its exact text or bytes), its signature by `key`, and the file.
function feedRoutes(key, manifest, file, { at = '/feed/latest.json', fileAt = '/feed/app-2.0.0.exe' } = {}) {
  const bytes =
    typeof manifest === 'string' || Buffer.isBuffer(manifest)
      ? Buffer.from(manifest)
      : Buffer.from(JSON.stringify(manifest, null, 2));
  const [pathname, query] = at.split('?');
  return {
    [at]: bytes,
    [`${pathname}.sig${query === undefined ? '' : `?${query}`}`]: sign(key, bytes),
    [fileAt]: file,
  };
}

module.exports = {
  PRODUCT,
  feedRoutes,
  keysForFile,
  manifestFor,
  newKey,
  openssl,
  serve,
  sha256,
  sign,
  tempFolder,
  testCertificates,
};
