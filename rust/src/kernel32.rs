//! The kernel32 functions that start the relauncher and wait for it, behind
//! safe functions. This and `advapi32` are the crate's only unsafe code:
//! std's `Command` lets every handle that the caller marked inheritable go
//! to the child and cannot turn off the busy cursor, so the crate calls
//! `CreateProcessW` itself.

use std::ffi::{c_void, OsStr};
use std::io;
use std::mem;
use std::os::windows::ffi::OsStrExt;
use std::ptr;

type Handle = *mut c_void;

const STARTF_FORCEOFFFEEDBACK: u32 = 0x0000_0080;
const WAIT_OBJECT_0: u32 = 0;

/// STARTUPINFOW.
#[repr(C)]
struct StartupInfo {
    cb: u32,
    reserved: *mut u16,
    desktop: *mut u16,
    title: *mut u16,
    x: u32,
    y: u32,
    x_size: u32,
    y_size: u32,
    x_count_chars: u32,
    y_count_chars: u32,
    fill_attribute: u32,
    flags: u32,
    show_window: u16,
    reserved2_size: u16,
    reserved2: *mut u8,
    std_input: Handle,
    std_output: Handle,
    std_error: Handle,
}

/// PROCESS_INFORMATION.
#[repr(C)]
struct ProcessInformation {
    process: Handle,
    thread: Handle,
    process_id: u32,
    thread_id: u32,
}

// The sizes of the structures in the Windows headers, for 64-bit and 32-bit
// programs: a field left out or of the wrong width stops the build.
const _: () = assert!(mem::size_of::<StartupInfo>() == if cfg!(target_pointer_width = "64") { 104 } else { 68 });
const _: () = assert!(mem::size_of::<ProcessInformation>() == if cfg!(target_pointer_width = "64") { 24 } else { 16 });

#[link(name = "kernel32")]
extern "system" {
    fn CreateProcessW(
        application_name: *const u16,
        command_line: *mut u16,
        process_attributes: *const c_void,
        thread_attributes: *const c_void,
        inherit_handles: i32,
        creation_flags: u32,
        environment: *const c_void,
        current_directory: *const u16,
        startup_info: *const StartupInfo,
        process_information: *mut ProcessInformation,
    ) -> i32;
    fn WaitForSingleObject(handle: Handle, milliseconds: u32) -> u32;
    fn GetExitCodeProcess(process: Handle, exit_code: *mut u32) -> i32;
    fn CloseHandle(handle: Handle) -> i32;
}

/// A process that [`create_process`] started. Dropping it closes its handle
/// and leaves the process running.
pub(crate) struct Process {
    handle: Handle,
}

impl Process {
    /// Waits until the process ends, `milliseconds` at most, and returns its
    /// exit code; `None` when it still runs then, or when Windows cannot say.
    pub(crate) fn exit_code_within(&self, milliseconds: u32) -> Option<u32> {
        let mut code = 0;
        // SAFETY: the handle is a process handle that this value owns and
        // has not closed, and `code` is a u32 that outlives both calls.
        let ended = unsafe {
            WaitForSingleObject(self.handle, milliseconds) == WAIT_OBJECT_0
                && GetExitCodeProcess(self.handle, &mut code) != 0
        };
        if ended {
            Some(code)
        } else {
            None
        }
    }
}

impl Drop for Process {
    fn drop(&mut self) {
        // SAFETY: the handle is this value's own, valid, and closed only
        // here, once.
        unsafe {
            CloseHandle(self.handle);
        }
    }
}

/// Starts the program at `application` with `command_line`, which names the
/// program as its argument 0, and with `creation_flags`. The process
/// inherits no handle of the caller's, and Windows shows no busy cursor for
/// it. The working directory and the environment are the caller's.
pub(crate) fn create_process(application: &OsStr, command_line: &OsStr, creation_flags: u32) -> io::Result<Process> {
    let application = wide(application)?;
    // CreateProcessW may write to the command line: a buffer of its own.
    let mut command_line = wide(command_line)?;
    let startup = StartupInfo {
        cb: mem::size_of::<StartupInfo>() as u32,
        reserved: ptr::null_mut(),
        desktop: ptr::null_mut(),
        title: ptr::null_mut(),
        x: 0,
        y: 0,
        x_size: 0,
        y_size: 0,
        x_count_chars: 0,
        y_count_chars: 0,
        fill_attribute: 0,
        flags: STARTF_FORCEOFFFEEDBACK,
        show_window: 0,
        reserved2_size: 0,
        reserved2: ptr::null_mut(),
        std_input: ptr::null_mut(),
        std_output: ptr::null_mut(),
        std_error: ptr::null_mut(),
    };
    let mut started =
        ProcessInformation { process: ptr::null_mut(), thread: ptr::null_mut(), process_id: 0, thread_id: 0 };
    // SAFETY: both strings end in a NUL and live until the call returns, and
    // the command line is a buffer of its own that Windows may write to. The
    // two structures have the layout of the Windows headers (their sizes are
    // checked above) and outlive the call; `started` is only written to.
    // Every other pointer is null, which CreateProcessW takes as "none" or
    // "the caller's".
    let created = unsafe {
        CreateProcessW(
            application.as_ptr(),
            command_line.as_mut_ptr(),
            ptr::null(),
            ptr::null(),
            0,
            creation_flags,
            ptr::null(),
            ptr::null(),
            &startup,
            &mut started,
        )
    };
    if created == 0 {
        return Err(io::Error::last_os_error());
    }
    // SAFETY: CreateProcessW succeeded, so the thread's handle is a valid
    // handle of ours, closed here, once, and not used after.
    unsafe {
        CloseHandle(started.thread);
    }
    Ok(Process { handle: started.process })
}

/// `text` in UTF-16 with a NUL at its end, where Windows stops reading it: a
/// NUL within would cut it short.
fn wide(text: &OsStr) -> io::Result<Vec<u16>> {
    let mut wide: Vec<u16> = text.encode_wide().collect();
    if wide.contains(&0) {
        return Err(io::Error::new(io::ErrorKind::InvalidInput, "a path holds a NUL character"));
    }
    wide.push(0);
    Ok(wide)
}
