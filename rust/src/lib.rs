//! Lets a Windows program replace its own executable with a new version and
//! start again, or simply restart, with `relauncher.exe`: a small helper
//! program that ships with the application, in its folder say.
//!
//! The program that is to be replaced stages the new executable beside its
//! own (`app.exe.new` beside `app.exe`), writes it completely, checks it and
//! closes it, or has [`Update::download`] fetch it from a signed feed (see
//! [below](#updating-from-a-signed-feed)), and then calls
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
//! # Updating from a signed feed
//!
//! [`check_for_update`] asks the publisher's feed whether a newer version
//! is there, and [`Update::download`] fetches it beside the running
//! executable, checked, ready to hand over:
//!
//! ```no_run
//! # const PUBLISHER_KEY: &str = "";
//! # fn main() -> std::io::Result<()> {
//! let feed = relauncher::Feed {
//!     url: "https://updates.example.com/app/latest.json",
//!     // The text of the publisher's public key.pem, say by include_str!.
//!     public_key: PUBLISHER_KEY,
//!     product: "Example App",
//!     version: env!("CARGO_PKG_VERSION"),
//! };
//! if let Some(update) = relauncher::check_for_update(&feed)? {
//!     let me = std::env::current_exe()?;
//!     relauncher::can_replace(&me)?;
//!     let staged = update.download_with_progress(&me, |received, total| {
//!         println!("{} of {} bytes", received, total);
//!     })?;
//!     relauncher::replace_and_restart(&relauncher::beside_current_exe()?, &me, &staged)?;
//!     std::process::exit(0);
//! }
//! # Ok(())
//! # }
//! ```
//!
//! The feed is a manifest, a JSON object of at most 64 KiB that names the
//! `product`, its newest `version` (1 to 4 numbers with dots between), the
//! `file` (a URL, absolute or relative to the manifest's), its `size` and
//! `sha256`, and optionally when the manifest `expires`
//! (`YYYY-MM-DDTHH:MM:SSZ`); beside it, at the manifest's URL with `.sig`
//! appended to its path, its ECDSA P-256 signature in DER, as
//! `openssl dgst -sha256 -sign key.pem -out latest.json.sig latest.json`
//! makes it. The check, in this order:
//!
//! 1. checks its arguments: the URL, the product, the running version and
//!    the public key text;
//! 2. looks for `<executable>.new` beside the running executable
//!    ([`std::env::current_exe`]): one that is there and can be removed
//!    was left by an update that did not take, and one that another
//!    process holds open is another instance's download or hand-over;
//!    either fails the check, and the feed is not asked;
//! 3. fetches the manifest and its signature, and checks the signature
//!    over the manifest's bytes, with Windows' own CNG, before it reads
//!    anything in them;
//! 4. reads the manifest, and checks the product and the expiry time;
//! 5. offers the version only if it is newer than the running one
//!    (`Ok(None)` otherwise), and not if its file is the running
//!    executable itself (same SHA-256), which would be offered again after
//!    every update.
//!
//! Only `https` is used, or `http` to this computer (`localhost`,
//! `127.x.y.z`, `[::1]`) for tests, for the feed, the file and every
//! redirect (5 at most, followed by the crate itself, none from `https` to
//! `http`). A transfer fails
//! after 30 s without data, however long it takes as a whole; an update's
//! [`stall_timeout`](Update::stall_timeout) may be changed before its
//! download. The check's own stall time is 30 s and cannot be changed, as
//! [`Feed`] holds only the four things that a program knows.
//!
//! ## The staged file is held until the process ends
//!
//! The download writes `<target>.new`, opened so that other processes may
//! read it but neither write nor delete it, checks its size and SHA-256,
//! flushes it to disk and keeps it open until the process ends: a second
//! instance that starts meanwhile gets [`Reason::UpdateBusy`] from its
//! check and leaves it alone, instead of taking it for a leftover. Hand it
//! over to [`replace_and_restart`] right after the download and exit: the
//! relauncher ends this process, which closes the file, and then renames
//! it. A later download of the same file in the same process closes the
//! one held first; a check in the same process after a download gets
//! [`Reason::UpdateBusy`]. On an error the download removes what it
//! wrote.
//!
//! ## Errors of the update calls
//!
//! [`Reason::of`] tells each apart; the message names the URL or the file:
//!
//! - the program's own mistakes, before anything is asked:
//!   [`Reason::InvalidFeed`] (a URL that is not absolute, an empty
//!   product, a version that is not 1 to 4 numbers), [`Reason::PublicKey`]
//!   (no `PUBLIC KEY` PEM block, or one that is not an EC P-256 key) and
//!   [`Reason::FeedInsecure`] (a URL that is neither `https` nor `http` to
//!   this computer; also for a file or a redirect that leads there);
//! - the staged file: [`Reason::UpdateDidNotTake`] (a leftover, removed:
//!   the next check asks the feed again), [`Reason::UpdateBusy`] (another
//!   instance holds it: leave the update to it), [`Reason::DownloadFile`]
//!   (it cannot be created, written or removed; the file system's error is
//!   the source);
//! - the network: [`Reason::FeedTransport`] (no connection, an untrusted
//!   certificate, a status other than 200, too many redirects, a stall, a
//!   body cut short): try again later;
//! - the feed's content: [`Reason::FeedSignature`] (no signature, or not
//!   the publisher's), [`Reason::FeedMalformed`], [`Reason::FeedProduct`],
//!   [`Reason::FeedExpired`], [`Reason::UpdateMislabelled`] (the release
//!   carries the wrong version), and from the download
//!   [`Reason::DownloadMismatch`] (not the file that the manifest
//!   describes): the feed is wrong or not the publisher's; keep running
//!   this version.
//!
//! Each [`Reason`] says its [`io::ErrorKind`]. Only Windows checks a feed:
//! elsewhere the arguments are checked and then the calls return
//! [`Reason::NotWindows`].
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
// Off Windows the update check stops after its arguments, but what reads a
// feed is built and unit-tested there all the same.
#![cfg_attr(not(windows), allow(dead_code))]

#[cfg(windows)]
mod check;
#[cfg(windows)]
#[allow(unsafe_code)]
mod cng;
mod command_line;
mod der;
#[cfg(windows)]
mod download;
mod error;
#[cfg(windows)]
mod http;
mod json;
#[cfg(windows)]
#[allow(unsafe_code)]
mod kernel32;
mod manifest;
mod pem;
mod replaceable;
mod rfc3339;
mod start;
mod update;
mod url;
mod version;
#[cfg(windows)]
#[allow(unsafe_code)]
mod winhttp;

use std::env;
use std::io;
use std::path::{Path, PathBuf};

pub use crate::error::Reason;
pub use crate::replaceable::can_replace;
pub use crate::update::{check_for_update, Feed, Update};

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
