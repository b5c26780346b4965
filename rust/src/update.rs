use std::io;
use std::path::{Path, PathBuf};
use std::time::Duration;

use crate::der;
use crate::error::{failure, Reason};
use crate::pem;
use crate::url::Url;
use crate::version::Version;

/// How long a transfer may go without a byte before it fails: 30 s, unless
/// the caller sets [`Update::stall_timeout`] before the download.
pub(crate) const STALL_TIMEOUT: Duration = Duration::from_secs(30);

/// Where to look for an update, and what to check it against: the four
/// things that a program knows of itself and its publisher.
///
/// ```
/// let feed = relauncher::Feed {
///     url: "https://updates.example.com/app/latest.json",
///     public_key: "-----BEGIN PUBLIC KEY-----\n...\n-----END PUBLIC KEY-----\n",
///     product: "Example App",
///     version: "1.4.2",
/// };
/// # let _ = feed;
/// ```
#[derive(Debug, Clone, Copy)]
pub struct Feed<'a> {
    /// The manifest's URL: `https`, or `http` to this computer only
    /// (`localhost`, `127.x.y.z`, `[::1]`), for tests.
    pub url: &'a str,
    /// The publisher's public key or keys: one or more PEM blocks
    /// `-----BEGIN PUBLIC KEY-----`, each an EC P-256 key, as
    /// `openssl ec -pubout` writes them. A manifest signed by any of them is
    /// taken, so that a new key can be added before the feed is signed with
    /// it.
    pub public_key: &'a str,
    /// The product's name, which the manifest must give exactly.
    pub product: &'a str,
    /// The running program's version: 1 to 4 numbers with dots between
    /// (`1`, `1.4`, `1.4.2.7`).
    pub version: &'a str,
}

/// A newer version that the feed offers, checked: signed by the
/// publisher, for this product, not expired, and not this executable
/// itself. [`Update::download`] fetches its file.
#[derive(Debug, Clone, PartialEq, Eq)]
#[non_exhaustive]
pub struct Update {
    /// The version offered, as the manifest writes it.
    pub version: String,
    /// The product, the feed's own.
    pub product: String,
    /// The file's URL, resolved against the manifest's final URL.
    pub url: String,
    /// The file's size in bytes, from 1 to 2^53-1.
    pub size: u64,
    /// The file's SHA-256: 64 hexadecimal digits, as the manifest writes
    /// them (in either case).
    pub sha256: String,
    /// When the manifest expires (`YYYY-MM-DDTHH:MM:SSZ`, as written), if
    /// it says.
    pub expires: Option<String>,
    /// How long the download may go without receiving a byte, waiting for
    /// the answer or within the body, before it fails with
    /// [`Reason::FeedTransport`]: 30 s. A large file that keeps arriving
    /// takes as long as it takes. [`Duration::ZERO`] waits without limit.
    pub stall_timeout: Duration,
}

impl Update {
    /// Downloads the file to `target` + `.new` (`app.exe.new` for
    /// `app.exe`), checks its size and SHA-256 against the manifest's, and
    /// returns that path, which it keeps open until the process ends (see
    /// the crate's documentation). Pass the running executable,
    /// [`std::env::current_exe`], then hand the file over to
    /// [`replace_and_restart`](crate::replace_and_restart) at once.
    ///
    /// On an error, nothing is left behind: the staged file is removed,
    /// except when another process holds it ([`Reason::UpdateBusy`]).
    ///
    /// The file's SHA-256 is taken on a second thread while the next piece
    /// arrives; that thread ends before the call returns.
    pub fn download(&self, target: &Path) -> io::Result<PathBuf> {
        self.download_with_progress(target, |_, _| {})
    }

    /// As [`Update::download`], calling `progress(received, total)` after
    /// each piece of the file is written: `total` is [`Update::size`], and
    /// `received` grows up to it.
    pub fn download_with_progress(&self, target: &Path, mut progress: impl FnMut(u64, u64)) -> io::Result<PathBuf> {
        let url = self.file_url()?;
        #[cfg(windows)]
        {
            crate::download::download(self, &url, target, &mut progress)
        }
        #[cfg(not(windows))]
        {
            let _ = (url, target, &mut progress);
            Err(not_windows())
        }
    }

    /// The file's URL, which the caller may have changed: it must still be
    /// one that the feed may lead to.
    fn file_url(&self) -> io::Result<Url> {
        match Url::parse(&self.url) {
            Some(url) if url.is_secure_enough() => Ok(url),
            Some(_) => Err(insecure(&self.url)),
            None => {
                let message = format!("the update's URL \"{}\" is not an absolute URL", self.url);
                Err(failure(io::ErrorKind::InvalidInput, Reason::InvalidFeed, message))
            }
        }
    }
}

/// Asks the feed whether a newer version than the running one is there:
/// `Ok(Some(update))` when one is, whose file [`Update::download`] then
/// fetches; `Ok(None)` when the feed offers this version or an older one.
///
/// Before it asks, it checks the arguments ([`Reason::InvalidFeed`],
/// [`Reason::PublicKey`], [`Reason::FeedInsecure`]) and looks for
/// `<executable>.new` beside the running executable: one that an update
/// left behind ([`Reason::UpdateDidNotTake`], which removes it) or that
/// another instance holds ([`Reason::UpdateBusy`]). The manifest's
/// signature is checked over its bytes before anything in it is read. See
/// the crate's documentation for the errors.
///
/// Off Windows, the arguments are checked alike, and then the call fails
/// with [`Reason::NotWindows`].
pub fn check_for_update(feed: &Feed<'_>) -> io::Result<Option<Update>> {
    let feed = CheckedFeed::new(feed)?;
    #[cfg(windows)]
    {
        crate::check::check(&feed)
    }
    #[cfg(not(windows))]
    {
        let _ = feed;
        Err(not_windows())
    }
}

/// A feed's arguments, each checked for its form.
pub(crate) struct CheckedFeed {
    pub(crate) url: Url,
    /// The DER of each key, an EC P-256 SubjectPublicKeyInfo.
    pub(crate) keys: Vec<Vec<u8>>,
    pub(crate) product: String,
    pub(crate) version_text: String,
    pub(crate) version: Version,
}

impl CheckedFeed {
    fn new(feed: &Feed<'_>) -> io::Result<CheckedFeed> {
        let invalid = |message: String| failure(io::ErrorKind::InvalidInput, Reason::InvalidFeed, message);
        let url = Url::parse(feed.url)
            .ok_or_else(|| invalid(format!("the feed URL \"{}\" is not an absolute URL", feed.url)))?;
        if feed.product.is_empty() {
            return Err(invalid("the product is empty".to_string()));
        }
        let version = Version::parse(feed.version).ok_or_else(|| {
            invalid(format!("the running version \"{}\" is not 1 to 4 numbers with dots between", feed.version))
        })?;
        let bad_key = |message: String| failure(io::ErrorKind::InvalidInput, Reason::PublicKey, message);
        let keys = pem::public_key_blocks(feed.public_key).map_err(bad_key)?;
        if let Some(at) = keys.iter().position(|key| !der::is_p256_public_key(key)) {
            return Err(bad_key(format!("public key {} is not an EC P-256 public key", at + 1)));
        }
        if !url.is_secure_enough() {
            return Err(insecure(feed.url));
        }
        Ok(CheckedFeed {
            url,
            keys,
            product: feed.product.to_string(),
            version_text: feed.version.to_string(),
            version,
        })
    }
}

/// The error for a URL that the feed may not lead to.
pub(crate) fn insecure(url: &str) -> io::Error {
    let message = format!("\"{}\" is neither https nor http to this computer", url);
    failure(io::ErrorKind::PermissionDenied, Reason::FeedInsecure, message)
}

#[cfg(not(windows))]
fn not_windows() -> io::Error {
    let message = format!("updates are checked and downloaded on Windows only, not on {}", std::env::consts::OS);
    failure(io::ErrorKind::Unsupported, Reason::NotWindows, message)
}

#[cfg(test)]
mod tests {
    use super::*;

    /// A P-256 SubjectPublicKeyInfo of the point (0, 0): of the form of a
    /// key, which is all that the checks before the request look at.
    const KEY: &str = "-----BEGIN PUBLIC KEY-----\n\
        MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n\
        AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n\
        -----END PUBLIC KEY-----\n";
    /// The same for P-384.
    const P384_KEY: &str = "-----BEGIN PUBLIC KEY-----\n\
        MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n\
        AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n\
        AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n\
        -----END PUBLIC KEY-----\n";

    const GOOD: Feed<'static> =
        Feed { url: "https://updates.example.com/app/latest.json", public_key: KEY, product: "App", version: "1.2.3" };

    #[test]
    fn checks_the_arguments_before_asking_the_feed() {
        let two_keys = format!("{}{}", KEY, P384_KEY);
        let cases = [
            (Feed { url: "", ..GOOD }, Reason::InvalidFeed, io::ErrorKind::InvalidInput),
            (Feed { url: "updates.example.com/latest.json", ..GOOD }, Reason::InvalidFeed, io::ErrorKind::InvalidInput),
            (Feed { url: "https://exa mple.com/", ..GOOD }, Reason::InvalidFeed, io::ErrorKind::InvalidInput),
            (Feed { product: "", ..GOOD }, Reason::InvalidFeed, io::ErrorKind::InvalidInput),
            (Feed { version: "", ..GOOD }, Reason::InvalidFeed, io::ErrorKind::InvalidInput),
            (Feed { version: "1.2.3.4.5", ..GOOD }, Reason::InvalidFeed, io::ErrorKind::InvalidInput),
            (Feed { version: "v1.2", ..GOOD }, Reason::InvalidFeed, io::ErrorKind::InvalidInput),
            (Feed { public_key: "", ..GOOD }, Reason::PublicKey, io::ErrorKind::InvalidInput),
            (Feed { public_key: P384_KEY, ..GOOD }, Reason::PublicKey, io::ErrorKind::InvalidInput),
            (Feed { public_key: &two_keys, ..GOOD }, Reason::PublicKey, io::ErrorKind::InvalidInput),
            (Feed { public_key: &KEY[..KEY.len() - 10], ..GOOD }, Reason::PublicKey, io::ErrorKind::InvalidInput),
            (
                Feed { url: "http://updates.example.com/", ..GOOD },
                Reason::FeedInsecure,
                io::ErrorKind::PermissionDenied,
            ),
            (
                Feed { url: "ftp://localhost/latest.json", ..GOOD },
                Reason::FeedInsecure,
                io::ErrorKind::PermissionDenied,
            ),
            (
                Feed { url: "file:///C:/feed/latest.json", ..GOOD },
                Reason::FeedInsecure,
                io::ErrorKind::PermissionDenied,
            ),
        ];
        for (feed, reason, kind) in cases {
            let error = check_for_update(&feed).expect_err("a bad feed was taken");
            assert_eq!((Reason::of(&error), error.kind()), (Some(reason), kind), "{:?}: {}", feed, error);
        }
        let error = check_for_update(&Feed { public_key: P384_KEY, ..GOOD }).unwrap_err();
        assert_eq!(error.to_string(), "relauncher: public key 1 is not an EC P-256 public key");
        let error = check_for_update(&Feed { url: "http://updates.example.com/f", ..GOOD }).unwrap_err();
        assert_eq!(
            error.to_string(),
            "relauncher: \"http://updates.example.com/f\" is neither https nor http to this computer"
        );
    }

    #[cfg(not(windows))]
    #[test]
    fn says_that_only_windows_asks_the_feed() {
        for url in [GOOD.url, "http://127.0.0.1:8080/latest.json", "http://[::1]/latest.json"] {
            let error = check_for_update(&Feed { url, ..GOOD }).unwrap_err();
            assert_eq!((Reason::of(&error), error.kind()), (Some(Reason::NotWindows), io::ErrorKind::Unsupported));
        }
    }

    #[test]
    fn downloads_only_from_where_the_feed_may_lead() {
        let update = Update {
            version: "2".to_string(),
            product: "App".to_string(),
            url: "http://updates.example.com/app.exe".to_string(),
            size: 1,
            sha256: "00".repeat(32),
            expires: None,
            stall_timeout: STALL_TIMEOUT,
        };
        // Nothing is written for a URL refused.
        let target = std::env::temp_dir().join(format!("relauncher-test-{}.exe", std::process::id()));
        let error = update.download(&target).unwrap_err();
        assert_eq!(Reason::of(&error), Some(Reason::FeedInsecure), "{}", error);
        let error = Update { url: "app.exe".to_string(), ..update }.download(&target).unwrap_err();
        assert_eq!(Reason::of(&error), Some(Reason::InvalidFeed), "{}", error);
        let mut staged = target.into_os_string();
        staged.push(".new");
        assert!(!Path::new(&staged).exists());
    }
}
