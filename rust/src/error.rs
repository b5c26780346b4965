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
    /// [`can_replace`](crate::can_replace): Windows redirects this
    /// process's writes to protected folders (Program Files, ProgramData,
    /// Windows) into the user's VirtualStore, as it does for a 32-bit
    /// program whose manifest does not ask for `asInvoker`. A download
    /// staged beside the target would land there, where the relauncher does
    /// not see it. Kind [`io::ErrorKind::Unsupported`].
    Virtualized,
    /// [`can_replace`](crate::can_replace): this process cannot open the
    /// target for deleting, which renaming the new file over it takes: it
    /// has no right to delete it (in `C:\ProgramData` users may create files
    /// but not delete those of others), or another process holds it open
    /// without letting others delete it. The kind is that of the Windows
    /// error, which is the error's [`source`](std::error::Error::source):
    /// [`io::ErrorKind::PermissionDenied`] for the first, error 32
    /// (`ERROR_SHARING_VIOLATION`) for the second.
    TargetNotDeletable,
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
    /// The paths are good, but only Windows can run the relauncher. Kind
    /// [`io::ErrorKind::Unsupported`].
    NotWindows,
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
/// names the path concerned, and the Windows error behind it, if any.
#[derive(Debug)]
struct Failure {
    reason: Reason,
    message: String,
    source: Option<io::Error>,
}

impl fmt::Display for Failure {
    fn fmt(&self, formatter: &mut fmt::Formatter<'_>) -> fmt::Result {
        // The Windows error's text goes into the message, as most programs
        // show an error's message and not its chain.
        match &self.source {
            Some(source) => write!(formatter, "relauncher: {}: {}", self.message, source),
            None => write!(formatter, "relauncher: {}", self.message),
        }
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
/// kind and holds it as its source.
#[cfg(windows)]
pub(crate) fn failure_from(source: io::Error, reason: Reason, message: String) -> io::Error {
    io::Error::new(source.kind(), Failure { reason, message, source: Some(source) })
}
