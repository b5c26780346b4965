//! Lets a Windows program replace its own executable with a new version and
//! start again, or simply restart, with `relauncher.exe`: a small helper
//! program that ships with the application, in its folder say.
//!
//! The program that is to be replaced stages the new executable beside its
//! own (`app.exe.new` beside `app.exe`), writes it completely, checks it and
//! closes it, and then calls
//!
//! ```no_run
//! # fn main() -> std::io::Result<()> {
//! let me = std::env::current_exe()?;
//! let mut staged = me.clone().into_os_string();
//! staged.push(".new");
//! relauncher::replace_and_restart(&relauncher::beside_current_exe()?, &me, staged.as_ref())?;
//! // Save your state, close your files and exit now.
//! std::process::exit(0);
//! # }
//! ```
//!
//! or, to start again with nothing replaced,
//! `relauncher::restart(&relauncher::beside_current_exe()?, &me)`.
//!
//! The relauncher then gives the calling process 4 seconds from its start
//! to finish, ends it if it still runs (with exit code 0), puts the new file
//! in place of the target and starts it (or starts the program), with no
//! arguments, in the caller's working directory.
//!
//! Before downloading an update, [`can_replace`] tells whether it could
//! take at all: an application installed for all users, under
//! `C:\Program Files`, cannot write to its own folder, and the relauncher
//! would start the old version again.
//!
//! # When the call returns, and what to do then
//!
//! The call returns `Ok(())` once the relauncher runs and the calling
//! process can exit without taking it along. It starts the relauncher
//! outside the caller's job object where the job allows that (some
//! launchers run programs in a job that is killed as a whole when the
//! program ends), and returns when the started relauncher process has ended
//! (having handed its run over to a copy of itself outside a job) or has run
//! for a second, whichever comes first: usually after about a second. Then
//! either
//!
//! - exit now (recommended): save what must be saved, close your files and
//!   return from `main`, or call [`std::process::exit`]. The relauncher
//!   goes on at the end of its 4 seconds, so exiting early does not make the
//!   update quicker, but nothing of yours is cut short; or
//! - keep running until the relauncher ends the process, 4 seconds after it
//!   started. It is ended as by `TerminateProcess`: no destructor runs and
//!   buffered output that is not flushed is lost.
//!
//! The relauncher ends the process that started it, and that is the one
//! that calls [`replace_and_restart`] or [`restart`]. Call them from the
//! program that is to be replaced, not from a helper process that it
//! starts.
//!
//! If the calling process runs in a job object that lets no process out and
//! is killed when the caller ends, the relauncher is killed with it and
//! nothing is replaced or started.
//!
//! # Errors
//!
//! An error means that nothing was started; keep running the old version.
//! [`Reason::of`] tells what went wrong:
//!
//! - each path must be absolute: a drive letter and a backslash or slash
//!   (`C:\App\app.exe`, `C:/App/app.exe`), a share
//!   (`\\server\share\app.exe`) or a device path (`\\?\C:\App\app.exe`). It
//!   must not hold a double quote, which no Windows file name can. An empty
//!   path, a relative one (`app.exe`, `C:app.exe`, `\App\app.exe`) and one
//!   with a double quote are refused before anything is started, with
//!   [`io::ErrorKind::InvalidInput`] and [`Reason::EmptyPath`],
//!   [`Reason::RelativePath`] or [`Reason::QuoteInPath`];
//! - when Windows cannot start `relauncher.exe`, the error has the kind of
//!   the Windows error, which is its source: [`io::ErrorKind::NotFound`]
//!   when there is no file at the relauncher's path ([`Reason::CannotStart`]);
//! - when the program at that path ends at once with an exit code other
//!   than 0, it is not a working relauncher ([`Reason::ExitedWithError`]).
//!
//! The paths are checked the same way on every system, but only Windows can
//! start the relauncher: elsewhere a call with good paths returns
//! [`Reason::NotWindows`].
//!
//! # How the relauncher is started
//!
//! The calls start the relauncher with the command line
//! `"RELAUNCHER" "TARGET" "NEWFILE"` or `"RELAUNCHER" RESTART "PROGRAM"`,
//! each path in double quotes as it is. The relauncher knows no escape
//! character: a backslash before a quote is just a backslash. (The C
//! run-time's rule, by which `std::process::Command` quotes its arguments,
//! would double the backslash at the end of `"C:\My Dir\"`.)
//!
//! The relauncher is started with `CreateProcessW`, not with
//! `std::process::Command`, which hands the program it starts every handle
//! that the calling process holds as inheritable: the relauncher inherits
//! none, so a pipe or a file that your program's output goes to is closed
//! when your program ends, not seconds later when the relauncher does. It
//! runs with no console and no busy cursor, outside the caller's job object
//! where the job allows that.

#![warn(missing_docs)]
#![deny(unsafe_code)]

#[cfg(windows)]
#[allow(unsafe_code)]
mod advapi32;
mod command_line;
mod error;
#[cfg(windows)]
#[allow(unsafe_code)]
mod kernel32;
mod replaceable;
mod start;

use std::env;
use std::io;
use std::path::{Path, PathBuf};

pub use crate::error::Reason;
pub use crate::replaceable::can_replace;

use crate::command_line::{check_paths, replace_command_line, restart_command_line};

/// Starts the relauncher at `relauncher` to replace `target`, the calling
/// program's executable, by `new_file` and start it again once the calling
/// process has ended. See the crate's documentation for when it returns and
/// what to do then.
///
/// All three paths must be absolute and hold no double quote. An error
/// means that nothing was started.
pub fn replace_and_restart(relauncher: &Path, target: &Path, new_file: &Path) -> io::Result<()> {
    check_paths(&[("relauncher path", relauncher), ("target", target), ("new file", new_file)])?;
    start::start(relauncher, &replace_command_line(relauncher, target, new_file))
}

/// Starts the relauncher at `relauncher` to start `program` once the calling
/// process has ended. See the crate's documentation for when it returns and
/// what to do then.
///
/// `program` may also be a document or anything else that the Windows shell
/// opens. Both paths must be absolute and hold no double quote. An error
/// means that nothing was started.
pub fn restart(relauncher: &Path, program: &Path) -> io::Result<()> {
    check_paths(&[("relauncher path", relauncher), ("program", program)])?;
    start::start(relauncher, &restart_command_line(relauncher, program))
}

/// The path of `relauncher.exe` in the folder of the running program's
/// executable, where an application ships it. Whether a file is there shows
/// when it is started: [`replace_and_restart`] and [`restart`] fail with
/// [`io::ErrorKind::NotFound`] if not.
///
/// Fails only when the running program's path cannot be had
/// ([`std::env::current_exe`]).
pub fn beside_current_exe() -> io::Result<PathBuf> {
    Ok(env::current_exe()?.with_file_name("relauncher.exe"))
}
