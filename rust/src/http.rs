//! GET over WinHTTP, redirects followed here rather than by WinHTTP, so
//! that each hop is held to the transport rule before it is connected to.

use std::io;
use std::time::Duration;

use crate::error::{failure, failure_caused, Reason};
use crate::update::insecure;
use crate::url::Url;
use crate::winhttp::{self, Handle};

const USER_AGENT: &str = "relauncher-rust";
/// How long to wait for a connection, and for a name to be looked up.
const CONNECT_MS: u32 = 30_000;
/// The most redirects followed for one request.
const MOST_REDIRECTS: usize = 5;

const ERROR_WINHTTP_TIMEOUT: i32 = 12002;
/// WSAETIMEDOUT, which Wine's WinHTTP passes on for a read that times out.
const WSAETIMEDOUT: i32 = 10060;
const ERROR_WINHTTP_NAME_NOT_RESOLVED: i32 = 12007;
const ERROR_WINHTTP_CANNOT_CONNECT: i32 = 12029;
const ERROR_WINHTTP_CONNECTION_ERROR: i32 = 12030;

/// A WinHTTP session whose transfers fail after `stall` without data.
pub(crate) struct Client {
    session: Handle,
    stall: Duration,
    stall_ms: u32,
}

/// The answer to a GET, after the redirects: its status, and its body to
/// read.
pub(crate) struct Response {
    /// The URL that answered: the one asked for, or the last redirect's.
    pub(crate) url: Url,
    pub(crate) status: u32,
    /// The Content-Length that the answer gave, if any.
    pub(crate) content_length: Option<u64>,
    // Dropped in this order: a request before its connection.
    request: Handle,
    _connection: Handle,
    stall: Duration,
}

impl Client {
    pub(crate) fn new(stall: Duration) -> io::Result<Client> {
        // WinHTTP counts in milliseconds, 0 meaning no limit: a fraction of a
        // millisecond counts as one.
        let stall_ms = u32::try_from(stall.as_nanos().saturating_add(999_999) / 1_000_000).unwrap_or(u32::MAX);
        match winhttp::open_session(USER_AGENT, CONNECT_MS, stall_ms) {
            Ok(session) => Ok(Client { session, stall, stall_ms }),
            Err(error) => Err(transport(error, "cannot open a WinHTTP session".to_string())),
        }
    }

    /// GETs `url`, following up to 5 redirects (301, 302, 303, 307, 308
    /// with a Location) each of which must keep to the transport rule, and
    /// returns the last answer whatever its status.
    pub(crate) fn get(&self, url: &Url) -> io::Result<Response> {
        let mut url = url.clone();
        let mut redirects = 0;
        loop {
            let response = self.get_once(url)?;
            if !matches!(response.status, 301 | 302 | 303 | 307 | 308) {
                return Ok(response);
            }
            let location = match winhttp::location(&response.request) {
                Ok(Some(location)) => location,
                // A redirect to nowhere is an answer like any other.
                Ok(None) => return Ok(response),
                Err(error) => return Err(transport(error, format!("cannot read the answer of {}", response.url))),
            };
            let next = match response.url.resolve(&location).and_then(|next| Url::parse(&next.to_string())) {
                Some(next) => next,
                None => {
                    let message = format!("{} redirects to \"{}\", which is not a URL", response.url, location);
                    return Err(failure(io::ErrorKind::Other, Reason::FeedTransport, message));
                }
            };
            if !next.is_secure_enough() {
                return Err(insecure(&next.to_string()));
            }
            // Whoever chose https chose it for every answer: not even this
            // computer's http takes over.
            if response.url.scheme() == "https" && next.scheme() == "http" {
                let message = format!("{} redirects from https to http: {}", response.url, next);
                return Err(failure(io::ErrorKind::PermissionDenied, Reason::FeedInsecure, message));
            }
            redirects += 1;
            if redirects > MOST_REDIRECTS {
                let message = format!("more than {} redirects, the last from {}", MOST_REDIRECTS, response.url);
                return Err(failure(io::ErrorKind::Other, Reason::FeedTransport, message));
            }
            url = next;
        }
    }

    fn get_once(&self, url: Url) -> io::Result<Response> {
        let host = url.host().unwrap_or("");
        // WinHTTP takes an IPv6 address without its brackets.
        let server = host.strip_prefix('[').and_then(|host| host.strip_suffix(']')).unwrap_or(host);
        let cannot = |error: io::Error| transport(error, format!("cannot get {}", url));
        let connection = winhttp::connect(&self.session, server, url.port()).map_err(cannot)?;
        let secure = url.scheme() == "https";
        let request =
            winhttp::open_request(&connection, &url.request_target(), secure, self.stall_ms).map_err(cannot)?;
        winhttp::send(&request).map_err(|error| match error.raw_os_error() {
            Some(ERROR_WINHTTP_TIMEOUT | WSAETIMEDOUT) => stalled(error, &url, self.stall),
            _ => cannot(error),
        })?;
        let status = winhttp::status_code(&request).map_err(cannot)?;
        let content_length = match winhttp::content_length(&request).map_err(cannot)? {
            None => None,
            Some(text) => match text.trim().parse::<u64>() {
                Ok(length) => Some(length),
                Err(_) => {
                    let message = format!("{} answered with a Content-Length of \"{}\"", url, text);
                    return Err(failure(io::ErrorKind::Other, Reason::FeedTransport, message));
                }
            },
        };
        Ok(Response { url, status, content_length, request, _connection: connection, stall: self.stall })
    }
}

impl Response {
    /// Fails unless the status is 200, naming `what` was asked for.
    pub(crate) fn expect_ok(&self, what: &str) -> io::Result<()> {
        if self.status == 200 {
            return Ok(());
        }
        let message = format!("{} at {} answered with status {}", what, self.url, self.status);
        Err(failure(io::ErrorKind::Other, Reason::FeedTransport, message))
    }

    /// Reads the next piece of the body into `buffer`: its length, 0 at
    /// the end. A body shorter than its Content-Length fails.
    pub(crate) fn read(&mut self, buffer: &mut [u8], received: u64) -> io::Result<usize> {
        let read = winhttp::read(&self.request, buffer).map_err(|error| match error.raw_os_error() {
            Some(ERROR_WINHTTP_TIMEOUT | WSAETIMEDOUT) => stalled(error, &self.url, self.stall),
            _ => transport(error, format!("the answer of {} broke off", self.url)),
        })?;
        match self.content_length {
            Some(length) if read == 0 && received < length => {
                let message = format!("the answer of {} ended after {} of its {} bytes", self.url, received, length);
                Err(failure(io::ErrorKind::UnexpectedEof, Reason::FeedTransport, message))
            }
            _ => Ok(read),
        }
    }

    /// The whole body, at most `limit` + 1 bytes of it, so that the caller
    /// can tell one of more than `limit` bytes.
    pub(crate) fn read_up_to(&mut self, limit: usize) -> io::Result<Vec<u8>> {
        let mut body = Vec::new();
        let mut buffer = vec![0; 16 * 1024];
        while body.len() <= limit {
            let wanted = buffer.len().min(limit + 1 - body.len());
            let read = self.read(&mut buffer[..wanted], body.len() as u64)?;
            if read == 0 {
                break;
            }
            body.extend_from_slice(&buffer[..read]);
        }
        Ok(body)
    }
}

/// The error of a request that WinHTTP could not make, or that broke.
fn transport(error: io::Error, what: String) -> io::Error {
    let (kind, description) = match error.raw_os_error() {
        Some(ERROR_WINHTTP_NAME_NOT_RESOLVED) => (io::ErrorKind::Other, "the server's name was not found"),
        Some(ERROR_WINHTTP_CANNOT_CONNECT) => (io::ErrorKind::ConnectionRefused, "no connection could be made"),
        Some(ERROR_WINHTTP_CONNECTION_ERROR) => (io::ErrorKind::ConnectionReset, "the connection broke"),
        Some(ERROR_WINHTTP_TIMEOUT) => (io::ErrorKind::TimedOut, "it timed out"),
        // The certificate's dates, name, issuer, revocation or use, or the
        // TLS handshake.
        Some(12037 | 12038 | 12044 | 12045 | 12057 | 12157 | 12169 | 12170 | 12175 | 12179) => {
            (io::ErrorKind::Other, "the secure connection failed (is the server's certificate trusted?)")
        }
        _ => (io::ErrorKind::Other, "WinHTTP failed"),
    };
    let code = error.raw_os_error().unwrap_or(0);
    failure_caused(kind, Reason::FeedTransport, format!("{}: {} (WinHTTP error {})", what, description, code), error)
}

/// The error of an answer that did not come within the stall time.
fn stalled(error: io::Error, url: &Url, stall: Duration) -> io::Error {
    let message = format!("{} sent nothing for {} ms", url, stall.as_millis());
    failure_caused(io::ErrorKind::TimedOut, Reason::FeedTransport, message, error)
}
