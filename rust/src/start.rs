use std::ffi::OsStr;
use std::io;
use std::path::Path;

#[cfg(windows)]
use crate::error::{failure, failure_from, Reason};

/// Starts the relauncher at `relauncher` with `command_line`, which names it
/// as argument 0, and returns once the calling process can exit without
/// taking it along.
#[cfg(windows)]
pub(crate) fn start(relauncher: &Path, command_line: &OsStr) -> io::Result<()> {
    use crate::kernel32::create_process;

    // How long to wait at most for the relauncher to get out of the
    // caller's job by itself. It hands over within a few tens of
    // milliseconds.
    const HAND_OVER_MS: u32 = 1000;
    const DETACHED_PROCESS: u32 = 0x0000_0008;
    const CREATE_BREAKAWAY_FROM_JOB: u32 = 0x0100_0000;
    const ERROR_ACCESS_DENIED: i32 = 5;

    // No console. Some launchers run their programs in a job object that is
    // killed as a whole when the program ends, which would take the
    // relauncher along: break away from the job where it lets us.
    let application = relauncher.as_os_str();
    let started = match create_process(application, command_line, DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB) {
        Err(error) if error.raw_os_error() == Some(ERROR_ACCESS_DENIED) => {
            create_process(application, command_line, DETACHED_PROCESS)
        }
        result => result,
    };
    let process = started.map_err(|error| {
        failure_from(error, Reason::CannotStart, format!("cannot start \"{}\"", relauncher.display()))
    })?;
    // A relauncher that runs in a job moves out of it by itself where the
    // job allows (it starts a copy of itself outside and ends with code 0),
    // and until then the caller's exit could close the job and kill it.
    // Outside a job it runs for seconds, and the wait runs out. A program
    // that fails at once is caught here too.
    match process.exit_code_within(HAND_OVER_MS) {
        Some(code) if code != 0 => {
            let message = format!("\"{}\" ended at once, with exit code {}", relauncher.display(), code);
            Err(failure(io::ErrorKind::Other, Reason::ExitedWithError { code }, message))
        }
        _ => Ok(()),
    }
}

/// Fails: there is no relauncher to start on this system. The paths have
/// been checked as on Windows all the same.
#[cfg(not(windows))]
pub(crate) fn start(_relauncher: &Path, _command_line: &OsStr) -> io::Result<()> {
    Err(not_windows())
}

#[cfg(not(windows))]
pub(crate) fn not_windows() -> io::Error {
    use crate::error::{failure, Reason};

    let message = format!("relauncher.exe runs on Windows only, not on {}", std::env::consts::OS);
    failure(io::ErrorKind::Unsupported, Reason::NotWindows, message)
}
