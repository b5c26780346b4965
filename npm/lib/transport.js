'use strict';

const http = require('node:http');
const https = require('node:https');

const { invalidType, relauncherError } = require('./errors');

const MAX_REDIRECTS = 5;
const CONNECT_TIMEOUT_MS = 30000;
const STALL_TIMEOUT_MS = 30000;
const REDIRECT_STATUSES = new Set([301, 302, 303, 307, 308]);
const USER_AGENT = 'relauncher-npm';

function transportError(message, url, details, cause) {
  return relauncherError('ERR_RELAUNCHER_FEED_TRANSPORT', message, { url, ...details }, cause);
}

// The host as `text` writes it, lower-cased; null for a reference with no
// host of its own, which keeps its base's; '' for "http:..." with no
// slashes, whose host the URL parser makes up.
function writtenHost(text) {
  const trimmed = text.replace(/^[\u0000-\u0020]+/, '');
  const scheme = /^[A-Za-z][A-Za-z0-9+.-]*:/.exec(trimmed);
  const rest = scheme ? trimmed.slice(scheme[0].length) : trimmed;
  const authority = /^[\\/]{2}(?:[^\\/?#@]*@)?(\[[^\]]*\]|[^:\\/?#]*)/.exec(rest);
  if (authority) return authority[1].toLowerCase();
  return scheme ? '' : null;
}

// localhost, [::1] or 127.x.y.z, as the URL parser gives the host name, and
// as `written` (the text that named the URL, if there is one) writes it: the
// parser makes 127.1, 0x7f.0.0.1 or %6cocalhost into 127.0.0.1 and
// localhost, which the clients of the other platforms refuse, as this one
// does.
function isLoopback(url, written) {
  const host = url.hostname;
  if (!(host === 'localhost' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host))) return false;
  const asWritten = written === undefined ? null : writtenHost(written);
  return asWritten === null || asWritten === host;
}

// Throws FEED_INSECURE unless `url` is https, or http to this computer: on
// any other way, whoever sits between here and the server could answer.
// `written` is the text that named it, where it came from one.
function checkTransport(url, what, written) {
  if (url.protocol === 'https:' || (url.protocol === 'http:' && isLoopback(url, written))) return;
  const named = written !== undefined && written !== url.href ? ` (written ${written})` : '';
  throw relauncherError(
    'ERR_RELAUNCHER_FEED_INSECURE',
    `${what} ${url.href}${named} is neither https nor http to this computer, as written: localhost, ` +
      '127.x.y.z in plain decimal, or [::1]',
    { url: url.href },
  );
}

// One GET of `url`, settled once the answer's head has arrived. The exchange
// it resolves to notes the first of its own failures (a stall, too long a
// connect), which the socket's own error that follows would hide.
function send(url, what, stallTimeout) {
  return new Promise((resolve, reject) => {
    const exchange = { url: url.href, what, failure: null, request: null, response: null };
    const client = url.protocol === 'https:' ? https : http;
    let request;
    try {
      // No agent: nothing pooled outlives the call or keeps the process alive.
      request = client.request(url, { agent: false, headers: { 'user-agent': USER_AGENT } });
    } catch (cause) {
      reject(transportError(`cannot get ${what} ${url.href}: ${cause.message}`, url.href, {}, cause));
      return;
    }
    exchange.request = request;
    const fail = (error) => {
      if (!exchange.failure) exchange.failure = error;
      request.destroy(error);
    };

    let connectTimer;
    request.on('socket', (socket) => {
      if (!socket.connecting) return;
      connectTimer = setTimeout(() => {
        fail(transportError(`cannot connect to ${url.host} for ${what} ${url.href} within 30 s`, url.href));
      }, CONNECT_TIMEOUT_MS);
      socket.once('connect', () => clearTimeout(connectTimer));
    });
    // Counts from the connect on, and again from each arrival: a file that
    // keeps coming may take as long as it needs.
    request.setTimeout(stallTimeout, () => {
      fail(transportError(`${what} ${url.href} sent nothing for ${stallTimeout} ms`, url.href));
    });
    request.on('close', () => clearTimeout(connectTimer));
    request.on('error', (cause) => {
      clearTimeout(connectTimer);
      const message = `cannot get ${what} ${url.href}: ${cause.message}`;
      reject(exchange.failure || transportError(message, url.href, {}, cause));
    });
    request.on('response', (response) => {
      exchange.response = response;
      // Its failures reach whoever reads the body; unread, they are no news.
      response.on('error', () => {});
      resolve(exchange);
    });
    request.end();
  });
}

// GETs `url` (a URL), following up to 5 redirects, each held to the
// transport rule, and none from https to http. Resolves to the exchange of
// the 200 answer, whose `url` is where it came from in the end, without a
// fragment; read its body with chunks() or readBody(). Any other status
// rejects with FEED_TRANSPORT, its `status` set.
async function get(url, { what, stallTimeout = STALL_TIMEOUT_MS }) {
  let current = withoutFragment(url);
  for (let redirects = 0; ; redirects += 1) {
    checkTransport(current, what);
    const exchange = await send(current, what, stallTimeout);
    const { statusCode, statusMessage, headers } = exchange.response;
    if (statusCode === 200) return exchange;
    close(exchange);
    if (REDIRECT_STATUSES.has(statusCode) && headers.location !== undefined) {
      if (redirects === MAX_REDIRECTS) {
        throw transportError(`${what} ${url.href} redirects more than ${MAX_REDIRECTS} times`, url.href);
      }
      const from = current;
      try {
        current = withoutFragment(new URL(headers.location, current));
      } catch (cause) {
        throw transportError(
          `${what} ${current.href} redirects to ${headers.location}, which is not a URL`,
          current.href,
          {},
          cause,
        );
      }
      checkTransport(current, what, headers.location);
      // Whoever chose https chose it for every answer: not even this
      // computer's http takes over.
      if (from.protocol === 'https:' && current.protocol === 'http:') {
        throw relauncherError(
          'ERR_RELAUNCHER_FEED_INSECURE',
          `${what} ${from.href} redirects from https to http: ${current.href}`,
          { url: current.href },
        );
      }
      continue;
    }
    throw transportError(`${what} ${current.href} answered ${statusCode} ${statusMessage}`, current.href, {
      status: statusCode,
    });
  }
}

// A fragment is never sent, and is no part of where an answer came from.
function withoutFragment(url) {
  const copy = new URL(url.href);
  copy.hash = '';
  return copy;
}

// A stall time given by the caller: milliseconds, more than 0.
function stallTimeoutOption(value) {
  if (value === undefined) return STALL_TIMEOUT_MS;
  if (typeof value !== 'number') throw invalidType('stallTimeout', 'a number of milliseconds', value);
  if (!(value > 0 && value <= 2 ** 31 - 1)) {
    const error = new RangeError(`stallTimeout must be from 1 to 2147483647 milliseconds, not ${value}`);
    error.code = 'ERR_OUT_OF_RANGE';
    throw error;
  }
  return value;
}

function close(exchange) {
  exchange.request.destroy();
}

// The body of the answer, chunk by chunk. Throws FEED_TRANSPORT when it stalls
// or is cut short. Stop early and the connection is closed.
async function* chunks(exchange) {
  const { response, url, what } = exchange;
  try {
    for await (const chunk of response) yield chunk;
  } catch (cause) {
    throw exchange.failure || transportError(`${what} ${url} broke off: ${cause.message}`, url, {}, cause);
  } finally {
    close(exchange);
  }
  if (exchange.failure) throw exchange.failure;
  if (!response.complete) throw transportError(`${what} ${url} broke off before its end`, url);
}

// The whole body, of at most `limit` bytes; more throws what tooLarge() makes,
// and so does a Content-Length that says so, before anything is read.
async function readBody(exchange, limit, tooLarge) {
  const declared = exchange.response.headers['content-length'];
  if (declared !== undefined && Number(declared) > limit) {
    close(exchange);
    throw tooLarge();
  }
  const parts = [];
  let length = 0;
  for await (const chunk of chunks(exchange)) {
    length += chunk.length;
    if (length > limit) throw tooLarge();
    parts.push(chunk);
  }
  return Buffer.concat(parts);
}

module.exports = { checkTransport, chunks, close, get, readBody, stallTimeoutOption };
