//! A stand-in application that uses the relauncher crate the way its users
//! do, with relauncher.exe in its own folder. It writes what happens to
//! "<its own path>.log".
//!
//! - `app.exe replace`: replaces itself by "<its own path>.new", exiting as
//!   soon as the call returns;
//! - `app.exe restart`: restarts itself, likewise;
//! - `app.exe fail-at-once`: has itself started in the relauncher's place,
//!   where it fails at once (below);
//! - `app.exe can-replace [TARGET...]`: writes what can_replace says of its
//!   own executable, or of each target, to its standard output, as its
//!   folder may be read-only;
//! - `app.exe` (as the relauncher starts it): notes that it ran;
//! - `app.exe` with anything else (as a stand-in for the relauncher): notes
//!   its command line, as Windows gave it, and exits with code 2.
#![windows_subsystem = "windows"]

use std::env;
use std::error::Error;
use std::ffi::OsString;
use std::fs::OpenOptions;
use std::io::{self, Write};
use std::path::{Path, PathBuf};
use std::process;
use std::time::Instant;

use relauncher::Reason;

/// Set at build time: CONSUMER_VERSION=2 cargo build.
const VERSION: &str = match option_env!("CONSUMER_VERSION") {
    Some(version) => version,
    None => "1",
};

extern "system" {
    fn GetCommandLineW() -> *const u16;
}

fn command_line() -> String {
    // SAFETY: Windows keeps the process's command line, terminated by a
    // zero, for the whole run.
    unsafe {
        let line = GetCommandLineW();
        let mut length = 0;
        while *line.add(length) != 0 {
            length += 1;
        }
        String::from_utf16_lossy(std::slice::from_raw_parts(line, length))
    }
}

struct App {
    me: PathBuf,
    log: PathBuf,
}

impl App {
    fn log(&self, line: &str) {
        if let Ok(mut log) = OpenOptions::new().create(true).append(true).open(&self.log) {
            let _ = writeln!(log, "version {}: {}", VERSION, line);
        }
    }

    /// Calls `start` and notes what it returned and how long it took; the
    /// exit code.
    fn timed(&self, start: impl FnOnce() -> io::Result<()>) -> i32 {
        let began = Instant::now();
        let result = start();
        let took = began.elapsed().as_millis();
        match result {
            Ok(()) => {
                self.log(&format!("returned after {} ms", took));
                0
            }
            Err(error) => {
                self.log(&format!("the call failed after {} ms: {}", took, describe(&error)));
                1
            }
        }
    }
}

/// The error's kind, reason and Windows error, and its message.
fn describe(error: &io::Error) -> String {
    let os_error = error
        .source()
        .and_then(|source| source.downcast_ref::<io::Error>())
        .and_then(|source| source.raw_os_error())
        .map_or_else(|| "none".to_string(), |code| code.to_string());
    format!("kind {:?}, reason {:?}, os error {}: {}", error.kind(), Reason::of(error), os_error, error)
}

fn can_replace(targets: Vec<PathBuf>) -> i32 {
    for target in targets {
        match relauncher::can_replace(&target) {
            Ok(()) => println!("can replace {}: yes", target.display()),
            Err(error) => println!("can replace {}: no, {}", target.display(), describe(&error)),
        }
    }
    0
}

fn run() -> io::Result<i32> {
    let me = env::current_exe()?;
    let mut log = me.clone().into_os_string();
    log.push(".log");
    let app = App { me, log: PathBuf::from(log) };
    let mut staged = app.me.clone().into_os_string();
    staged.push(".new");
    let staged = PathBuf::from(staged);
    let relauncher = relauncher::beside_current_exe()?;

    let arguments: Vec<OsString> = env::args_os().skip(1).collect();
    let mode = arguments.first().and_then(|mode| mode.to_str());
    Ok(match mode {
        None => {
            app.log("started with no arguments");
            0
        }
        Some("replace") => app.timed(|| relauncher::replace_and_restart(&relauncher, &app.me, &staged)),
        Some("restart") => app.timed(|| relauncher::restart(&relauncher, &app.me)),
        Some("fail-at-once") => app.timed(|| {
            relauncher::replace_and_restart(&app.me, Path::new(r"C:\My Dir\"), Path::new(r"C:\App\app.exe.new"))
        }),
        Some("can-replace") if arguments.len() == 1 => can_replace(vec![app.me.clone()]),
        Some("can-replace") => can_replace(arguments[1..].iter().map(PathBuf::from).collect()),
        _ => {
            app.log(&format!("started as a relauncher with the command line {}", command_line()));
            2
        }
    })
}

fn main() {
    process::exit(run().unwrap_or(3));
}
