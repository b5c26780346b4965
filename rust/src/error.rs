use std::error;
use std::fmt;
use std::io;

/// Why a call of this crate failed, read from the [`io::Error`] it returned
/// with [`Reason::of`].
///
/// Every error that the calls return carries one, so a program can tell a
/// refused path from a relauncher that cannot start without reading the
/// message.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
#[non_exhaustive]
pub enum Reason {
    /// A path is empty. Kind [`io::ErrorKind::InvalidInput`].
    EmptyPath,
    /// A path is not absolute: `app.exe`, `.\app.exe`, `C:app.exe` (relative
    /// to the drive's current folder), `\App\app.exe` (relative to the
    /// current drive). Kind [`io::ErrorKind::InvalidInput`].
    RelativePath,
    /// A path holds a double quote, which the relauncher's command line
    /// cannot carry and no Windows file name holds. Kind
    /// [`io::ErrorKind::InvalidInput`].
    QuoteInPath,
    /// [`can_replace`](crate::can_replace): the target names a drive, a
    /// share or a folder (`C:\`, `C:\App\`), not a file in a folder. Kind
    /// [`io::ErrorKind::InvalidInput`].
    NoFileName,
    /// [`can_replace`](crate::can_replace): the target lies inside an
    /// archive (a folder of its path ends in `.asar`), whose files cannot be
    /// replaced. Kind [`io::ErrorKind::Unsupported`].
    InsideArchive,
    /// [`can_replace`](crate::can_replace): this process cannot create and
    /// delete a file in the target's folder. The kind is that of the
    /// Windows error, which is the error's
    /// [`source`](std::error::Error::source): usually
    /// [`io::ErrorKind::PermissionDenied`].
    FolderNotWritable,
    /// Windows could not start `relauncher.exe`. The kind is that of the
    /// Windows error, which is the error's
    /// [`source`](std::error::Error::source):
    /// [`io::ErrorKind::NotFound`] when there is no file at the path.
    CannotStart,
    /// The program at the relauncher's path started and ended at once with
    /// this exit code: it is not a working `relauncher.exe`. Kind
    /// [`io::ErrorKind::Other`].
    ExitedWithError {
        /// The exit code.
        code: u32,
    },
    /// The paths are good, but only Windows can run the relauncher; or the
    /// feed's arguments are good, but only Windows can check it or download
    /// an update. Kind [`io::ErrorKind::Unsupported`].
    NotWindows,
    /// [`check_for_update`](crate::check_for_update): the feed's URL does not
    /// parse as an absolute URL, the product is empty, or the running
    /// version is not 1 to 4 dot-separated decimal numbers. Nothing was
    /// asked of the feed: fix the program. Kind
    /// [`io::ErrorKind::InvalidInput`].
    InvalidFeed,
    /// [`check_for_update`](crate::check_for_update): the public key text
    /// holds no `PUBLIC KEY` PEM block, or a block that is not an EC P-256
    /// key. Nothing was asked of the feed: fix the program. Kind
    /// [`io::ErrorKind::InvalidInput`]; when Windows refused the key, its
    /// error is the [`source`](std::error::Error::source).
    PublicKey,
    /// The feed, the update's file or a redirect leads to a URL that is
    /// neither `https` nor `http` to this computer (`localhost`,
    /// `127.x.y.z`, `[::1]`). It was not connected to, nor its name looked
    /// up. Kind [`io::ErrorKind::PermissionDenied`].
    FeedInsecure,
    /// The feed or the update's file could not be fetched: no connection, a
    /// failed TLS handshake (a certificate that Windows does not trust), a
    /// status other than 200, more than 5 redirects, no data for the stall
    /// time, a body cut short. Try again later. Kind
    /// [`io::ErrorKind::TimedOut`] for a stall,
    /// [`io::ErrorKind::ConnectionRefused`] when no connection could be
    /// made, [`io::ErrorKind::ConnectionReset`] when it broke,
    /// [`io::ErrorKind::UnexpectedEof`] for a body cut short,
    /// [`io::ErrorKind::Other`] otherwise; a WinHTTP error is the
    /// [`source`](std::error::Error::source).
    FeedTransport,
    /// The manifest's signature is missing (its URL answers 404 or 410), is
    /// not a well-formed ECDSA signature, or was not made by any key of the
    /// public key text: the feed is not the publisher's, or the program has
    /// the wrong key. Kind [`io::ErrorKind::InvalidData`].
    FeedSignature,
    /// The signed manifest is not what the feed must serve: not a strict
    /// JSON object, larger than 64 KiB, or a field missing or not of its
    /// form. Kind [`io::ErrorKind::InvalidData`].
    FeedMalformed,
    /// The manifest is signed, but for another product: a key shared by
    /// two products, or a feed URL that points at the other one. Kind
    /// [`io::ErrorKind::InvalidData`].
    FeedProduct,
    /// The manifest's `expires` time has passed: an old manifest served
    /// again, or a feed that its publisher no longer renews. Kind
    /// [`io::ErrorKind::InvalidData`].
    FeedExpired,
    /// The feed offers a newer version whose file is this very executable
    /// (same SHA-256): the release is labelled with the wrong version, and
    /// installing it would offer it again at every start. Kind
    /// [`io::ErrorKind::InvalidData`].
    UpdateMislabelled,
    /// A staged file (`<executable>.new`) was found before the check: an
    /// update that was downloaded but did not take. It was removed, and
    /// the feed not asked; the next check asks it again. Kind
    /// [`io::ErrorKind::Other`].
    UpdateDidNotTake,
    /// Another process (or this one, after a download) holds the staged
    /// file open: another instance is downloading or handing over an
    /// update. Nothing was touched; leave the update to it. Kind
    /// [`io::ErrorKind::Other`]; the sharing violation is the
    /// [`source`](std::error::Error::source).
    UpdateBusy,
    /// [`Update::download`](crate::Update::download): the file that came
    /// is not the one that the manifest describes: a `Content-Length`, a
    /// size or a SHA-256 other than the manifest's. The staged file was
    /// removed. Kind [`io::ErrorKind::InvalidData`].
    DownloadMismatch,
    /// The staged file could not be created, written or flushed, or a
    /// leftover one could not be removed. The kind is that of the file
    /// system's error, which is the [`source`](std::error::Error::source).
    DownloadFile,
}

impl Reason {
    /// The reason that `error` carries, if it comes from this crate.
    ///
    /// ```
    /// use std::path::Path;
    /// use relauncher::Reason;
    ///
    /// let error = relauncher::restart(Path::new("relauncher.exe"), Path::new(r"C:\App\app.exe"))
    ///     .unwrap_err();
    /// assert_eq!(Reason::of(&error), Some(Reason::RelativePath));
    /// ```
    pub fn of(error: &io::Error) -> Option<Reason> {
        error.get_ref().and_then(|inner| inner.downcast_ref::<Failure>()).map(|failure| failure.reason)
    }
}

/// What the io::Error of a failed call holds: its reason, a message that
/// names the path or URL concerned, and the Windows error behind it, if any.
#[derive(Debug)]
struct Failure {
    reason: Reason,
    message: String,
    source: Option<io::Error>,
}

impl fmt::Display for Failure {
    fn fmt(&self, formatter: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(formatter, "relauncher: {}", self.message)
    }
}

impl error::Error for Failure {
    fn source(&self) -> Option<&(dyn error::Error + 'static)> {
        self.source.as_ref().map(|source| source as &(dyn error::Error + 'static))
    }
}

/// An error of `kind` for `reason`.
pub(crate) fn failure(kind: io::ErrorKind, reason: Reason, message: String) -> io::Error {
    io::Error::new(kind, Failure { reason, message, source: None })
}

/// An error for `reason` that a Windows error caused: it keeps that error's
/// kind and holds it as its source. The Windows error's text goes into the
/// message, as most programs show an error's message and not its chain.
#[cfg(windows)]
pub(crate) fn failure_from(source: io::Error, reason: Reason, message: String) -> io::Error {
    let message = format!("{}: {}", message, source);
    io::Error::new(source.kind(), Failure { reason, message, source: Some(source) })
}

/// An error of `kind` for `reason` that a Windows error caused, which it
/// holds as its source; `message` says all there is to say, for errors
/// whose text Windows does not know (WinHTTP's, the NTSTATUS of CNG).
#[cfg(windows)]
pub(crate) fn failure_caused(kind: io::ErrorKind, reason: Reason, message: String, source: io::Error) -> io::Error {
    io::Error::new(kind, Failure { reason, message, source: Some(source) })
}
