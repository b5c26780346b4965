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
//! - `app.exe feed LOG MODE URL KEYFILE PRODUCT VERSION [STALL_MS]`: the
//!   feed client of the feed tests (see `feed`);
//! - `app.exe feed-details LOG URL KEYFILE PRODUCT VERSION [STALL_MS]`: what
//!   this crate's errors hold, and a download and a check again in the
//!   same process (see `feed_details`);
//! - `app.exe` (as the relauncher starts it): notes that it ran;
//! - `app.exe` with anything else (as a stand-in for the relauncher): notes
//!   its command line, as Windows gave it, and exits with code 2.
#![windows_subsystem = "windows"]

use std::env;
use std::error::Error;
use std::ffi::OsString;
use std::fs::{self, OpenOptions};
use std::io::{self, Write};
use std::path::{Path, PathBuf};
use std::process;
use std::thread;
use std::time::{Duration, Instant};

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

/// The common name of the error's reason, which every package's feed
/// client writes alike.
fn common_name(error: &io::Error) -> &'static str {
    match Reason::of(error) {
        Some(Reason::FeedInsecure) => "FEED_INSECURE",
        Some(Reason::FeedSignature) => "FEED_SIGNATURE",
        Some(Reason::FeedProduct) => "FEED_PRODUCT",
        Some(Reason::FeedExpired) => "FEED_EXPIRED",
        Some(Reason::FeedMalformed) => "FEED_MALFORMED",
        Some(Reason::FeedTransport) => "FEED_TRANSPORT",
        Some(Reason::DownloadMismatch) => "DOWNLOAD_MISMATCH",
        Some(Reason::DownloadFile) => "DOWNLOAD_FILE",
        Some(Reason::PublicKey) => "PUBLIC_KEY",
        Some(Reason::InvalidFeed) => "INVALID_FEED",
        Some(Reason::UpdateMislabelled) => "UPDATE_MISLABELLED",
        Some(Reason::UpdateDidNotTake) => "UPDATE_DID_NOT_TAKE",
        Some(Reason::UpdateBusy) => "UPDATE_BUSY",
        _ => "OTHER",
    }
}

/// `feed LOG MODE URL KEYFILE PRODUCT VERSION [STALL_MS]`: checks the feed
/// at URL with the key text in KEYFILE, as the running executable, and
/// with MODE `update` or `update-and-wait` downloads what it offers (with
/// STALL_MS as the update's stall timeout), appending what happened to LOG
/// in lines that the feed tests read. `update-and-wait` then writes
/// `waiting` and holds the staged file for 60 s. Exit code 0 whatever
/// happened: the log is the result.
fn feed(arguments: &[OsString]) -> i32 {
    let text: Vec<String> = arguments.iter().map(|argument| argument.to_string_lossy().into_owned()).collect();
    if !(7..=8).contains(&text.len()) {
        return 2;
    }
    let log = PathBuf::from(&arguments[1]);
    let note = |line: &str| {
        if let Ok(mut file) = OpenOptions::new().create(true).append(true).open(&log) {
            let _ = writeln!(file, "{}", line);
        }
    };
    let (mode, url, product, version) = (&text[2], &text[3], &text[5], &text[6]);
    let public_key = match fs::read_to_string(&arguments[4]) {
        Ok(key) => key,
        Err(error) => {
            note(&format!("check: error OTHER: cannot read the key file: {}", error));
            return 0;
        }
    };
    let checked = relauncher::check_for_update(&relauncher::Feed { url, public_key: &public_key, product, version });
    let mut update = match checked {
        Ok(None) => {
            note("check: none");
            return 0;
        }
        Ok(Some(update)) => update,
        Err(error) => {
            note(&format!("check: error {}: {}", common_name(&error), error));
            return 0;
        }
    };
    note(&format!("check: update {} {}", update.version, update.size));
    if mode == "check" {
        return 0;
    }
    if let Some(stall_ms) = text.get(7).and_then(|stall_ms| stall_ms.parse().ok()) {
        update.stall_timeout = Duration::from_millis(stall_ms);
    }
    let (mut calls, mut last, mut total, mut monotonic) = (0u64, 0u64, update.size, true);
    let target = match env::current_exe() {
        Ok(me) => me,
        Err(error) => {
            note(&format!("download: error OTHER: {}", error));
            return 0;
        }
    };
    let downloaded = update.download_with_progress(&target, |received, of| {
        monotonic &= received > last && (calls == 0 || of == total);
        calls += 1;
        last = received;
        total = of;
    });
    note(&format!("download: progress {} {} {} {}", calls, last, total, if monotonic { "yes" } else { "no" }));
    match downloaded {
        Ok(staged) => note(&format!("download: staged {}", staged.display())),
        Err(error) => {
            note(&format!("download: error {}: {}", common_name(&error), error));
            return 0;
        }
    }
    if mode == "update-and-wait" {
        note("waiting");
        thread::sleep(Duration::from_secs(60));
    }
    0
}

/// `feed-details LOG URL KEYFILE PRODUCT VERSION [STALL_MS]`: checks the
/// feed and downloads what it offers, as `feed` does, then downloads it
/// again and checks again, in this process, noting to LOG each error's
/// kind, reason and Windows error: `check: ...`, `download: ...`,
/// `download again: ...`, `check again: ...`.
fn feed_details(arguments: &[OsString]) -> i32 {
    let text: Vec<String> = arguments.iter().map(|argument| argument.to_string_lossy().into_owned()).collect();
    if !(6..=7).contains(&text.len()) {
        return 2;
    }
    let log = PathBuf::from(&arguments[1]);
    let note = |line: String| {
        if let Ok(mut file) = OpenOptions::new().create(true).append(true).open(&log) {
            let _ = writeln!(file, "{}", line);
        }
    };
    let public_key = fs::read_to_string(&arguments[3]).unwrap_or_default();
    let feed = relauncher::Feed { url: &text[2], public_key: &public_key, product: &text[4], version: &text[5] };
    let check = || match relauncher::check_for_update(&feed) {
        Ok(None) => (None, "none".to_string()),
        Ok(Some(update)) => {
            let line = format!("update {} {} {}", update.version, update.size, update.url);
            (Some(update), line)
        }
        Err(error) => (None, format!("error {}", describe(&error))),
    };
    let (update, line) = check();
    note(format!("check: {}", line));
    let mut update = match update {
        Some(update) => update,
        None => return 0,
    };
    if let Some(stall_ms) = text.get(6).and_then(|stall_ms| stall_ms.parse().ok()) {
        update.stall_timeout = Duration::from_millis(stall_ms);
    }
    let target = env::current_exe().unwrap_or_default();
    for what in ["download", "download again"] {
        match update.download(&target) {
            Ok(staged) => note(format!("{}: staged {}", what, staged.display())),
            Err(error) => {
                note(format!("{}: error {}", what, describe(&error)));
                return 0;
            }
        }
    }
    note(format!("check again: {}", check().1));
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
        Some("feed") => feed(&arguments),
        Some("feed-details") => feed_details(&arguments),
        _ => {
            app.log(&format!("started as a relauncher with the command line {}", command_line()));
            2
        }
    })
}

fn main() {
    process::exit(run().unwrap_or(3));
}
