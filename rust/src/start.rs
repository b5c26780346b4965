use std::ffi::OsString;
use std::io;
use std::path::Path;

#[cfg(windows)]
use crate::error::{failure, failure_from, Reason};

/// Starts the relauncher with `arguments` after its own path and returns
/// once the calling process can exit without taking it along.
#[cfg(windows)]
pub(crate) fn start(relauncher: &Path, arguments: &[OsString]) -> io::Result<()> {
    use std::thread;
    use std::time::{Duration, Instant};

    // How long to wait at most for the relauncher to get out of the
    // caller's job by itself. It hands over within a few tens of
    // milliseconds.
    const HAND_OVER: Duration = Duration::from_millis(1000);
    const POLL: Duration = Duration::from_millis(10);
    const ERROR_ACCESS_DENIED: i32 = 5;

    // Some launchers run their programs in a job object that is killed as a
    // whole when the program ends, which would take the relauncher along:
    // break away from the job where it lets us.
    let started = match spawn(relauncher, arguments, CREATE_BREAKAWAY_FROM_JOB) {
        Err(error) if error.raw_os_error() == Some(ERROR_ACCESS_DENIED) => spawn(relauncher, arguments, 0),
        result => result,
    };
    let mut child = started.map_err(|error| {
        failure_from(error, Reason::CannotStart, format!("cannot start \"{}\"", relauncher.display()))
    })?;
    // A relauncher that runs in a job moves out of it by itself where the
    // job allows (it starts a copy of itself outside and ends with code 0),
    // and until then the caller's exit could close the job and kill it.
    // Outside a job it runs for seconds, and the wait runs out. Dropping the
    // Child closes its handles and leaves the process running.
    let until = Instant::now() + HAND_OVER;
    loop {
        if let Ok(Some(status)) = child.try_wait() {
            if status.success() {
                return Ok(());
            }
            // Windows exit codes are 32-bit unsigned; std hands them over as
            // i32, bit for bit.
            let code = status.code().unwrap_or(-1) as u32;
            let message = format!("\"{}\" ended at once, with exit code {}", relauncher.display(), code);
            return Err(failure(io::ErrorKind::Other, Reason::ExitedWithError { code }, message));
        }
        if Instant::now() >= until {
            return Ok(());
        }
        thread::sleep(POLL);
    }
}

#[cfg(windows)]
const CREATE_BREAKAWAY_FROM_JOB: u32 = 0x0100_0000;

/// Starts the relauncher detached from the caller: no console, and for
/// standard input and output the null device, so that it holds no pipe of
/// the caller's open. The command line is `"RELAUNCHER" ARGUMENTS...`: std
/// puts the program's path in quotes as it is, and takes raw arguments as
/// they are, each after a space.
#[cfg(windows)]
fn spawn(relauncher: &Path, arguments: &[OsString], flags: u32) -> io::Result<std::process::Child> {
    use std::os::windows::process::CommandExt;
    use std::process::{Command, Stdio};

    const DETACHED_PROCESS: u32 = 0x0000_0008;

    let mut command = Command::new(relauncher);
    for argument in arguments {
        command.raw_arg(argument);
    }
    command
        .creation_flags(DETACHED_PROCESS | flags)
        .stdin(Stdio::null())
        .stdout(Stdio::null())
        .stderr(Stdio::null())
        .spawn()
}

/// Fails: there is no relauncher to start on this system. The paths have
/// been checked as on Windows all the same.
#[cfg(not(windows))]
pub(crate) fn start(_relauncher: &Path, _arguments: &[OsString]) -> io::Result<()> {
    Err(not_windows())
}

#[cfg(not(windows))]
pub(crate) fn not_windows() -> io::Error {
    use crate::error::{failure, Reason};

    let message = format!("relauncher.exe runs on Windows only, not on {}", std::env::consts::OS);
    failure(io::ErrorKind::Unsupported, Reason::NotWindows, message)
}
