//! The WinHTTP functions that fetch the feed and the update, behind safe
//! functions: synchronous requests, each handle closed when its value is
//! dropped. WinHTTP is in every Windows, with its TLS and the system's
//! trusted certificates, so the crate needs no TLS of its own.

use std::ffi::c_void;
use std::io;
use std::ptr;

type RawHandle = *mut c_void;

const WINHTTP_ACCESS_TYPE_DEFAULT_PROXY: u32 = 0;
const WINHTTP_FLAG_SECURE: u32 = 0x0080_0000;
const WINHTTP_FLAG_ESCAPE_DISABLE: u32 = 0x0000_0040;
const WINHTTP_FLAG_ESCAPE_DISABLE_QUERY: u32 = 0x0000_0080;
const WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT: u32 = 7;
const WINHTTP_OPTION_REDIRECT_POLICY: u32 = 88;
const WINHTTP_OPTION_REDIRECT_POLICY_NEVER: u32 = 0;
const WINHTTP_QUERY_CONTENT_LENGTH: u32 = 5;
const WINHTTP_QUERY_STATUS_CODE: u32 = 19;
const WINHTTP_QUERY_LOCATION: u32 = 33;
const WINHTTP_QUERY_FLAG_NUMBER: u32 = 0x2000_0000;
const ERROR_INSUFFICIENT_BUFFER: i32 = 122;
const ERROR_WINHTTP_HEADER_NOT_FOUND: i32 = 12150;

#[link(name = "winhttp")]
extern "system" {
    fn WinHttpOpen(
        user_agent: *const u16,
        access_type: u32,
        proxy: *const u16,
        proxy_bypass: *const u16,
        flags: u32,
    ) -> RawHandle;
    fn WinHttpSetTimeouts(handle: RawHandle, resolve: i32, connect: i32, send: i32, receive: i32) -> i32;
    fn WinHttpConnect(session: RawHandle, server: *const u16, port: u16, reserved: u32) -> RawHandle;
    fn WinHttpOpenRequest(
        connection: RawHandle,
        verb: *const u16,
        object_name: *const u16,
        version: *const u16,
        referrer: *const u16,
        accept_types: *const *const u16,
        flags: u32,
    ) -> RawHandle;
    fn WinHttpSetOption(handle: RawHandle, option: u32, buffer: *const c_void, length: u32) -> i32;
    fn WinHttpSendRequest(
        request: RawHandle,
        headers: *const u16,
        headers_length: u32,
        optional: *const c_void,
        optional_length: u32,
        total_length: u32,
        context: usize,
    ) -> i32;
    fn WinHttpReceiveResponse(request: RawHandle, reserved: *mut c_void) -> i32;
    fn WinHttpQueryHeaders(
        request: RawHandle,
        info_level: u32,
        name: *const u16,
        buffer: *mut c_void,
        buffer_length: *mut u32,
        index: *mut u32,
    ) -> i32;
    fn WinHttpReadData(request: RawHandle, buffer: *mut c_void, to_read: u32, read: *mut u32) -> i32;
    fn WinHttpCloseHandle(handle: RawHandle) -> i32;
}

/// A WinHTTP handle (a session, a connection or a request), closed when
/// dropped. Never null.
pub(crate) struct Handle(RawHandle);

impl Drop for Handle {
    fn drop(&mut self) {
        // SAFETY: the handle is this value's own, valid, and closed only
        // here, once. Closing a connection before its requests is allowed,
        // but the values that hold them drop the requests first.
        unsafe {
            WinHttpCloseHandle(self.0);
        }
    }
}

/// The handle that a WinHTTP function returned, or the error that it left.
fn handle(raw: RawHandle) -> io::Result<Handle> {
    if raw.is_null() {
        Err(io::Error::last_os_error())
    } else {
        Ok(Handle(raw))
    }
}

/// The error that a WinHTTP function left when it returned FALSE.
fn succeeded(result: i32) -> io::Result<()> {
    if result == 0 {
        Err(io::Error::last_os_error())
    } else {
        Ok(())
    }
}

/// A synchronous session with the system's proxy settings, whose requests
/// wait `connect_ms` at most to connect and `receive_ms` at most for each
/// piece of an answer (0: without limit).
pub(crate) fn open_session(user_agent: &str, connect_ms: u32, receive_ms: u32) -> io::Result<Handle> {
    let user_agent = wide(user_agent);
    // SAFETY: the user agent ends in a NUL and outlives the call; the null
    // proxy names mean "none", as the access type asks.
    let session = handle(unsafe {
        WinHttpOpen(user_agent.as_ptr(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, ptr::null(), ptr::null(), 0)
    })?;
    let connect = connect_ms.min(i32::MAX as u32) as i32;
    let receive = receive_ms.min(i32::MAX as u32) as i32;
    // SAFETY: the session is a valid handle of ours.
    succeeded(unsafe { WinHttpSetTimeouts(session.0, connect, connect, connect, receive) })?;
    Ok(session)
}

/// A connection of `session` to `server` (a name, or an IP address, IPv6
/// without brackets) at `port`. Nothing is sent yet.
pub(crate) fn connect(session: &Handle, server: &str, port: u16) -> io::Result<Handle> {
    let server = wide(server);
    // SAFETY: the session is a valid handle; the name ends in a NUL and
    // outlives the call.
    handle(unsafe { WinHttpConnect(session.0, server.as_ptr(), port, 0) })
}

/// A GET request for `target` (a path and query, escaped as they are to
/// go) on `connection`, over TLS if `secure`, that follows no redirect and
/// waits `receive_ms` at most for its answer's headers (0: without limit).
pub(crate) fn open_request(connection: &Handle, target: &str, secure: bool, receive_ms: u32) -> io::Result<Handle> {
    let verb = wide("GET");
    let target = wide(target);
    let mut flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if secure {
        flags |= WINHTTP_FLAG_SECURE;
    }
    // SAFETY: the connection is a valid handle; both strings end in a NUL
    // and outlive the call; the null version, referrer and accept types
    // mean HTTP/1.1, none and none.
    let request = handle(unsafe {
        WinHttpOpenRequest(connection.0, verb.as_ptr(), target.as_ptr(), ptr::null(), ptr::null(), ptr::null(), flags)
    })?;
    set_number(&request, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER)?;
    // The wait for the headers has a time of its own, apart from the one
    // that WinHttpSetTimeouts sets for reading.
    set_number(&request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, receive_ms)?;
    Ok(request)
}

/// Sets an option of `handle` whose value is a DWORD.
fn set_number(handle: &Handle, option: u32, value: u32) -> io::Result<()> {
    // SAFETY: the handle is a valid one of ours; the options passed here
    // take a DWORD, which `value` is, and it outlives the call.
    succeeded(unsafe { WinHttpSetOption(handle.0, option, &value as *const u32 as *const c_void, 4) })
}

/// Sends the request, with no body, and waits for its answer's headers.
pub(crate) fn send(request: &Handle) -> io::Result<()> {
    // SAFETY: the request is a valid handle; no headers, no body, no
    // context, as the null pointers and zero lengths say.
    succeeded(unsafe { WinHttpSendRequest(request.0, ptr::null(), 0, ptr::null(), 0, 0, 0) })?;
    // SAFETY: as above; the reserved argument must be null.
    succeeded(unsafe { WinHttpReceiveResponse(request.0, ptr::null_mut()) })
}

/// The answer's status code.
pub(crate) fn status_code(request: &Handle) -> io::Result<u32> {
    let mut status = 0u32;
    let mut length = 4u32;
    // SAFETY: the request is a valid handle whose answer has come; the
    // status is asked as a number, a DWORD, which `status` is, and its
    // size is in `length`; both outlive the call. No name, no index.
    succeeded(unsafe {
        WinHttpQueryHeaders(
            request.0,
            WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            ptr::null(),
            &mut status as *mut u32 as *mut c_void,
            &mut length,
            ptr::null_mut(),
        )
    })?;
    Ok(status)
}

/// The answer's `Location` header, if it has one.
pub(crate) fn location(request: &Handle) -> io::Result<Option<String>> {
    header(request, WINHTTP_QUERY_LOCATION)
}

/// The answer's `Content-Length` header, if it has one.
pub(crate) fn content_length(request: &Handle) -> io::Result<Option<String>> {
    header(request, WINHTTP_QUERY_CONTENT_LENGTH)
}

/// A header of the answer as text.
fn header(request: &Handle, query: u32) -> io::Result<Option<String>> {
    let mut buffer: Vec<u16> = vec![0; 256];
    loop {
        // In bytes, as WinHTTP counts.
        let mut length = (buffer.len() * 2) as u32;
        // SAFETY: the request is a valid handle whose answer has come; the
        // buffer holds `length` bytes and outlives the call, and WinHTTP
        // writes no more than that. No name, no index.
        let result = unsafe {
            WinHttpQueryHeaders(
                request.0,
                query,
                ptr::null(),
                buffer.as_mut_ptr() as *mut c_void,
                &mut length,
                ptr::null_mut(),
            )
        };
        if result != 0 {
            return Ok(Some(String::from_utf16_lossy(&buffer[..length as usize / 2])));
        }
        let error = io::Error::last_os_error();
        match error.raw_os_error() {
            Some(ERROR_WINHTTP_HEADER_NOT_FOUND) => return Ok(None),
            // `length` is the size needed, in bytes, with the NUL.
            Some(ERROR_INSUFFICIENT_BUFFER) if length as usize > buffer.len() * 2 => {
                buffer = vec![0; length as usize / 2 + 1];
            }
            _ => return Err(error),
        }
    }
}

/// Reads the next piece of the answer's body into `buffer`: its length, 0
/// at the end of the body.
pub(crate) fn read(request: &Handle, buffer: &mut [u8]) -> io::Result<usize> {
    let mut read = 0u32;
    let wanted = buffer.len().min(u32::MAX as usize) as u32;
    // SAFETY: the request is a valid handle whose answer has come; the
    // buffer holds `wanted` bytes and outlives the call, and WinHTTP writes
    // no more than that and says how many in `read`.
    succeeded(unsafe { WinHttpReadData(request.0, buffer.as_mut_ptr() as *mut c_void, wanted, &mut read) })?;
    Ok(read as usize)
}

/// `text` in UTF-16 with a NUL at its end. The texts here come from URLs,
/// which hold no NUL.
fn wide(text: &str) -> Vec<u16> {
    text.encode_utf16().chain(Some(0)).collect()
}
