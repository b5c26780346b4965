//! An application that updates itself from a signed feed, and shows its
//! version in a message box. At each start it opens its window at once and
//! meanwhile asks the feed named in update-feed.txt beside its executable
//! whether a newer version is out; if so, it downloads it with the
//! relauncher's crate and hands it to the relauncher, which puts it in
//! place and starts it once this process has exited. It notes what it does
//! in update.log beside the executable, and on its output.
#![windows_subsystem = "windows"]
#![deny(unsafe_code)]

use std::fs::{self, OpenOptions};
use std::io::{self, Write};
use std::path::Path;
use std::process;
use std::thread;

/// The version in Cargo.toml, which the feed's must be newer than.
const VERSION: &str = env!("CARGO_PKG_VERSION");

/// The name that the feed's manifest gives the product.
const PRODUCT: &str = "example-app";

/// The publisher's public key: the feed's manifest must be signed with its
/// private half. No update-key.pem, no build: see the README.
const PUBLIC_KEY: &str = include_str!("../update-key.pem");

/// What became of the update.
enum Outcome {
    /// This process must exit now, for the relauncher to go on.
    Exit(String),
    /// It goes on.
    Run(String),
}

fn main() {
    let me = std::env::current_exe();
    if let Err(error) = &me {
        note(None, &format!("no update: {}", error));
    }
    let me = me.ok();
    // The window comes first: a feed that is slow to answer, or a large
    // update on a slow line, keeps no one waiting for it.
    note(me.as_deref(), "running");
    if let Some(me) = me.clone() {
        thread::spawn(move || match update(&me) {
            Outcome::Exit(status) => {
                note(Some(&me), &status);
                process::exit(0);
            }
            Outcome::Run(status) => note(Some(&me), &status),
        });
    }
    let text = format!("Version {} is running. What became of its update is in update.log beside it.", VERSION);
    if let Err(error) = user32::show_message(&format!("Example app {}", VERSION), &text) {
        note(me.as_deref(), &format!("could not show its window: {}", error));
    }
}

/// Tells what happened, in a line of update.log beside the executable and
/// of the output: there is no console, but the output may be redirected.
fn note(me: Option<&Path>, what: &str) {
    let line = format!("version {}: {}\n", VERSION, what);
    let _ = io::stdout().write_all(line.as_bytes());
    if let Some(folder) = me.and_then(Path::parent) {
        if let Ok(mut log) = OpenOptions::new().create(true).append(true).open(folder.join("update.log")) {
            let _ = log.write_all(line.as_bytes());
        }
    }
}

/// Brings the newest version from the feed.
fn update(me: &Path) -> Outcome {
    // A file, not an argument: the relauncher starts the new version with
    // none.
    let url = match fs::read_to_string(me.with_file_name("update-feed.txt")) {
        Ok(url) => url,
        Err(error) => return Outcome::Run(format!("no update: update-feed.txt: {}", error)),
    };
    let feed = relauncher::Feed { url: url.trim(), public_key: PUBLIC_KEY, product: PRODUCT, version: VERSION };
    let offered = match relauncher::check_for_update(&feed) {
        Ok(Some(offered)) => offered,
        Ok(None) => return Outcome::Run("up to date".to_string()),
        Err(error) => return Outcome::Run(format!("no update: {}", error)),
    };
    // Asked before the download: an installation for all users, say, has a
    // folder that its users cannot write to, and gets updates from its
    // installer instead.
    if let Err(error) = relauncher::can_replace(me) {
        return Outcome::Run(format!("cannot update to {} here: {}", offered.version, error));
    }
    let staged = match offered.download(me) {
        Ok(staged) => staged,
        Err(error) => return Outcome::Run(format!("refused the update to {}: {}", offered.version, error)),
    };
    match relauncher::replace_and_restart(&me.with_file_name("relauncher.exe"), me, &staged) {
        Ok(()) => Outcome::Exit(format!("updating to {}", offered.version)),
        Err(error) => Outcome::Run(format!("could not start the relauncher: {}", error)),
    }
}

/// The message box, which Windows alone has.
mod user32 {
    #![allow(unsafe_code)]
    use std::io;

    #[cfg(windows)]
    #[link(name = "user32")]
    extern "system" {
        fn MessageBoxW(window: isize, text: *const u16, caption: *const u16, kind: u32) -> i32;
    }

    /// Shows text in a message box and returns once it is closed.
    #[cfg(windows)]
    pub fn show_message(title: &str, text: &str) -> io::Result<()> {
        const MB_ICONINFORMATION: u32 = 0x40;
        let wide = |text: &str| text.encode_utf16().chain(Some(0)).collect::<Vec<u16>>();
        let (title, text) = (wide(title), wide(text));
        // SAFETY: both texts end with a zero and outlive the call, which
        // returns once the box is closed; no owner window.
        let pressed = unsafe { MessageBoxW(0, text.as_ptr(), title.as_ptr(), MB_ICONINFORMATION) };
        if pressed == 0 {
            return Err(io::Error::last_os_error());
        }
        Ok(())
    }

    /// Elsewhere the application has nothing to show: it is for Windows.
    #[cfg(not(windows))]
    pub fn show_message(_title: &str, _text: &str) -> io::Result<()> {
        Ok(())
    }
}
