//! The download: the staged file beside the target, written, checked and
//! then held open until the process ends.

use std::ffi::OsString;
use std::fmt::Write as _;
use std::fs::{self, File, OpenOptions};
use std::io::{self, Write};
use std::os::windows::fs::OpenOptionsExt;
use std::path::{Path, PathBuf};
use std::sync::mpsc::{self, Receiver, SyncSender};
use std::sync::Mutex;
use std::thread::{self, JoinHandle};

use crate::cng::Sha256;
use crate::error::{failure, failure_caused, failure_from, Reason};
use crate::http::Client;
use crate::update::Update;
use crate::url::Url;

const FILE_SHARE_READ: u32 = 0x0000_0001;
/// The most read from the answer at a time.
const PIECE: usize = 64 * 1024;
const ERROR_SHARING_VIOLATION: i32 = 32;

/// The staged files that downloads of this process wrote, each open as it
/// was written, so that no other process can delete or overwrite one
/// before the relauncher, which ends this process first, puts it in place.
/// They close when the process ends.
static HELD: Mutex<Vec<(PathBuf, File)>> = Mutex::new(Vec::new());

/// Where the download for `target` goes: `target` + `.new`.
pub(crate) fn staged_path(target: &Path) -> PathBuf {
    let mut staged: OsString = target.as_os_str().to_owned();
    staged.push(".new");
    PathBuf::from(staged)
}

/// `bytes` in lower-case hexadecimal.
pub(crate) fn hex(bytes: &[u8]) -> String {
    let mut text = String::with_capacity(bytes.len() * 2);
    for byte in bytes {
        let _ = write!(text, "{:02x}", byte);
    }
    text
}

pub(crate) fn download(
    update: &Update,
    url: &Url,
    target: &Path,
    progress: &mut dyn FnMut(u64, u64),
) -> io::Result<PathBuf> {
    let staged = staged_path(target);
    // A download of this process for the same file: its file is ours to
    // write again.
    HELD.lock().unwrap_or_else(|poisoned| poisoned.into_inner()).retain(|(path, _)| *path != staged);
    let mut file = open_staged(&staged)?;
    match fetch(update, url, &staged, &mut file, progress) {
        Ok(()) => {
            HELD.lock().unwrap_or_else(|poisoned| poisoned.into_inner()).push((staged.clone(), file));
            Ok(staged)
        }
        Err(error) => {
            drop(file);
            let _ = fs::remove_file(&staged);
            Err(error)
        }
    }
}

/// The staged file, open to read and write, others let read it only,
/// created if need be and emptied.
fn open_staged(staged: &Path) -> io::Result<File> {
    let opened = OpenOptions::new().read(true).write(true).create(true).share_mode(FILE_SHARE_READ).open(staged);
    let file = match opened {
        Ok(file) => file,
        Err(error) if error.raw_os_error() == Some(ERROR_SHARING_VIOLATION) => {
            let message = format!("{} is held open: an update is being downloaded or handed over", staged.display());
            return Err(failure_caused(io::ErrorKind::Other, Reason::UpdateBusy, message, error));
        }
        Err(error) => {
            return Err(failure_from(error, Reason::DownloadFile, format!("cannot create {}", staged.display())))
        }
    };
    if let Err(error) = file.set_len(0) {
        drop(file);
        let _ = fs::remove_file(staged);
        return Err(failure_from(error, Reason::DownloadFile, format!("cannot empty {}", staged.display())));
    }
    Ok(file)
}

/// Writes the update's file into `file`, checks it and flushes it to disk.
fn fetch(
    update: &Update,
    url: &Url,
    staged: &Path,
    file: &mut File,
    progress: &mut dyn FnMut(u64, u64),
) -> io::Result<()> {
    let mismatch = |what: String| failure(io::ErrorKind::InvalidData, Reason::DownloadMismatch, what);
    let write_error =
        |error: io::Error| failure_from(error, Reason::DownloadFile, format!("cannot write {}", staged.display()));
    let client = Client::new(update.stall_timeout)?;
    let mut response = client.get(url)?;
    response.expect_ok("the update's file")?;
    if let Some(length) = response.content_length {
        if length != update.size {
            return Err(mismatch(format!(
                "{} answered with {} bytes, not the {} of the manifest",
                response.url, length, update.size
            )));
        }
    }
    let hash_failed = |error| failure_from(error, Reason::DownloadFile, "cannot hash the file".to_string());
    let mut hash = SideHash::start().map_err(hash_failed)?;
    let mut buffer = vec![0; PIECE];
    let mut received = 0u64;
    loop {
        let read = response.read(&mut buffer, received)?;
        if read == 0 {
            break;
        }
        received += read as u64;
        if received > update.size {
            return Err(mismatch(format!("{} sent more than the {} bytes of the manifest", response.url, update.size)));
        }
        file.write_all(&buffer[..read]).map_err(write_error)?;
        buffer = hash.add(buffer, read).map_err(hash_failed)?;
        progress(received, update.size);
    }
    if received != update.size {
        return Err(mismatch(format!(
            "{} sent {} bytes, not the {} of the manifest",
            response.url, received, update.size
        )));
    }
    let digest = hex(&hash.finish().map_err(hash_failed)?);
    if !digest.eq_ignore_ascii_case(&update.sha256) {
        return Err(mismatch(format!(
            "the file from {} has the SHA-256 {}, not the manifest's {}",
            response.url, digest, update.sha256
        )));
    }
    file.sync_all()
        .map_err(|error| failure_from(error, Reason::DownloadFile, format!("cannot flush {}", staged.display())))
}

/// The SHA-256 of a download, taken on a thread of its own while the next
/// piece arrives: taken in turn with the reads, its time added to the
/// transfer's (under Wine, whose CNG hashes some 250 MB a second, from a
/// quarter to as much again of a transfer on loopback).
struct SideHash {
    /// None once finished.
    pieces: Option<SyncSender<(Vec<u8>, usize)>>,
    /// The buffers of the pieces hashed.
    hashed: Receiver<Vec<u8>>,
    /// The second buffer, until the first piece comes.
    spare: Option<Vec<u8>>,
    hasher: Option<JoinHandle<io::Result<[u8; 32]>>>,
}

impl SideHash {
    fn start() -> io::Result<SideHash> {
        // A piece is handed over only once the one before is hashed: two
        // buffers in all.
        let (pieces, to_hash) = mpsc::sync_channel::<(Vec<u8>, usize)>(0);
        let (give_back, hashed) = mpsc::channel();
        let hasher = thread::Builder::new().spawn(move || {
            let mut hash = Sha256::new()?;
            for (piece, length) in to_hash {
                hash.update(&piece[..length])?;
                // The download may have ended meanwhile.
                let _ = give_back.send(piece);
            }
            hash.finish()
        })?;
        Ok(SideHash { pieces: Some(pieces), hashed, spare: Some(vec![0; PIECE]), hasher: Some(hasher) })
    }

    /// Hands the first `length` bytes of `piece` to the hash, and returns
    /// the buffer for the next piece, which the hash is done with.
    fn add(&mut self, piece: Vec<u8>, length: usize) -> io::Result<Vec<u8>> {
        if let Some(pieces) = &self.pieces {
            if pieces.send((piece, length)).is_ok() {
                if let Some(buffer) = self.spare.take().or_else(|| self.hashed.recv().ok()) {
                    return Ok(buffer);
                }
            }
        }
        // Only a failure ends the hash early.
        Err(self.finish().err().unwrap_or_else(|| io::Error::new(io::ErrorKind::Other, "the hash ended early")))
    }

    /// The SHA-256 of all the pieces added.
    fn finish(&mut self) -> io::Result<[u8; 32]> {
        // The end of the pieces, which ends the hasher.
        self.pieces = None;
        match self.hasher.take().map(JoinHandle::join) {
            Some(Ok(digest)) => digest,
            Some(Err(_)) => Err(io::Error::new(io::ErrorKind::Other, "the hash's thread panicked")),
            None => Err(io::Error::new(io::ErrorKind::Other, "the hash is finished already")),
        }
    }
}

impl Drop for SideHash {
    fn drop(&mut self) {
        // A download that failed waits for the hasher to let go of its
        // piece and of its CNG handles.
        if self.hasher.is_some() {
            let _ = self.finish();
        }
    }
}
