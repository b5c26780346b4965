//! The download: the staged file beside the target, written, checked and
//! then held open until the process ends.

use std::ffi::OsString;
use std::fmt::Write as _;
use std::fs::{self, File, OpenOptions};
use std::io::{self, Write};
use std::os::windows::fs::OpenOptionsExt;
use std::path::{Path, PathBuf};
use std::sync::Mutex;

use crate::cng::Sha256;
use crate::error::{failure, failure_caused, failure_from, Reason};
use crate::http::Client;
use crate::update::Update;
use crate::url::Url;

const FILE_SHARE_READ: u32 = 0x0000_0001;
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
    let mut hash = Sha256::new().map_err(hash_failed)?;
    let mut buffer = vec![0; 64 * 1024];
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
        hash.update(&buffer[..read]).map_err(hash_failed)?;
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
