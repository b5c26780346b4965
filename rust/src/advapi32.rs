//! The token query that tells whether Windows virtualizes this process's
//! file writes, behind a safe function: the only unsafe code besides
//! `kernel32`'s.

use std::ffi::c_void;
use std::mem;
use std::ptr;

type Handle = *mut c_void;

const TOKEN_QUERY: u32 = 0x0008;
/// TOKEN_INFORMATION_CLASS's TokenVirtualizationEnabled.
const TOKEN_VIRTUALIZATION_ENABLED: u32 = 24;

#[link(name = "advapi32")]
extern "system" {
    fn OpenProcessToken(process: Handle, desired_access: u32, token: *mut Handle) -> i32;
    fn GetTokenInformation(
        token: Handle,
        information_class: u32,
        information: *mut c_void,
        information_length: u32,
        return_length: *mut u32,
    ) -> i32;
}

#[link(name = "kernel32")]
extern "system" {
    fn GetCurrentProcess() -> Handle;
    fn CloseHandle(handle: Handle) -> i32;
}

/// Whether Windows redirects this process's writes to protected folders
/// into the user's VirtualStore; no when the token cannot tell, as before
/// Vista, which knew no virtualization.
pub(crate) fn virtualized() -> bool {
    let mut token: Handle = ptr::null_mut();
    // SAFETY: GetCurrentProcess returns a pseudo handle that needs no
    // closing, and `token` is a handle-sized place that outlives the call,
    // which only writes to it.
    if unsafe { OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &mut token) } == 0 {
        return false;
    }
    let mut enabled: u32 = 0;
    let mut length: u32 = 0;
    // SAFETY: `token` is the valid token handle opened above for querying;
    // the information is a u32 (a DWORD), of the size given, and both
    // places outlive the call, which only writes to them. The handle is
    // closed here, once, and not used after.
    unsafe {
        let asked = GetTokenInformation(
            token,
            TOKEN_VIRTUALIZATION_ENABLED,
            (&mut enabled as *mut u32).cast(),
            mem::size_of::<u32>() as u32,
            &mut length,
        );
        CloseHandle(token);
        asked != 0 && enabled != 0
    }
}
