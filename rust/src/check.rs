//! The check on Windows: the leftover staged file, the manifest and its
//! signature, the manifest's fields, and whether the offered file is this
//! executable.

use std::env;
use std::fs::{self, File};
use std::io::{self, Read};
use std::path::Path;

use crate::cng::{self, PublicKey, Sha256};
use crate::der;
use crate::download::{hex, staged_path};
use crate::error::{failure, failure_caused, failure_from, Reason};
use crate::http::Client;
use crate::manifest::Manifest;
use crate::rfc3339::Moment;
use crate::update::{insecure, CheckedFeed, Update, STALL_TIMEOUT};
use crate::url::Url;

/// The largest manifest, in bytes.
const MANIFEST_LIMIT: usize = 64 * 1024;
/// The largest signature, in bytes: a DER P-256 signature takes 72 at most.
const SIGNATURE_LIMIT: usize = 1024;
const ERROR_SHARING_VIOLATION: i32 = 32;

pub(crate) fn check(feed: &CheckedFeed) -> io::Result<Option<Update>> {
    let keys = import_keys(&feed.keys)?;
    let me = env::current_exe().map_err(|error| {
        failure_from(error, Reason::DownloadFile, "cannot tell the running executable's path".to_string())
    })?;
    remove_leftover(&staged_path(&me))?;

    let client = Client::new(STALL_TIMEOUT)?;
    let (bytes, manifest_url) = fetch_manifest(&client, &feed.url)?;
    verify(&keys, &bytes, &fetch_signature(&client, &manifest_url)?, &manifest_url)?;

    let malformed = |what: String| {
        failure(io::ErrorKind::InvalidData, Reason::FeedMalformed, format!("the manifest at {} {}", manifest_url, what))
    };
    let manifest = Manifest::parse(&bytes).map_err(|error| malformed(format!("is wrong: {}", error)))?;
    if manifest.product != feed.product {
        let message = format!(
            "the manifest at {} is for the product \"{}\", not \"{}\"",
            manifest_url, manifest.product, feed.product
        );
        return Err(failure(io::ErrorKind::InvalidData, Reason::FeedProduct, message));
    }
    if let Some((text, moment)) = &manifest.expires {
        if *moment <= Moment::now() {
            let message = format!("the manifest at {} expired at {}", manifest_url, text);
            return Err(failure(io::ErrorKind::InvalidData, Reason::FeedExpired, message));
        }
    }
    let file_url = manifest_url
        .resolve(&manifest.file)
        .and_then(|url| Url::parse(&url.to_string()))
        .ok_or_else(|| malformed(format!("is wrong: \"file\" is not a URL: \"{}\"", manifest.file)))?;
    if !file_url.is_secure_enough() {
        return Err(insecure(&file_url.to_string()));
    }
    if !manifest.version.is_newer_than(&feed.version) {
        return Ok(None);
    }
    // Stateless: a release labelled with a newer version whose file is the
    // running one would otherwise be installed at every start.
    if let Some(digest) = file_sha256(&me) {
        if hex(&digest).eq_ignore_ascii_case(&manifest.sha256) {
            let message = format!(
                "the feed offers {}, but its file is this executable, which reports {}",
                manifest.version_text, feed.version_text
            );
            return Err(failure(io::ErrorKind::InvalidData, Reason::UpdateMislabelled, message));
        }
    }
    Ok(Some(Update {
        version: manifest.version_text,
        product: manifest.product,
        url: file_url.to_string(),
        size: manifest.size,
        sha256: manifest.sha256,
        expires: manifest.expires.map(|(text, _)| text),
        stall_timeout: STALL_TIMEOUT,
    }))
}

/// Each key as CNG takes it, before the feed is asked anything.
fn import_keys(keys: &[Vec<u8>]) -> io::Result<Vec<PublicKey>> {
    let mut imported = Vec::new();
    for (at, der) in keys.iter().enumerate() {
        match PublicKey::import(der) {
            Ok(key) => imported.push(key),
            Err(error) => {
                let message = format!("Windows does not take public key {} as an EC P-256 key: {}", at + 1, error);
                return Err(failure_caused(io::ErrorKind::InvalidInput, Reason::PublicKey, message, error));
            }
        }
    }
    Ok(imported)
}

/// Removes a staged file that an earlier update left, which fails the
/// check; one that another process holds is left to it.
fn remove_leftover(staged: &Path) -> io::Result<()> {
    let error = match fs::remove_file(staged) {
        Ok(()) => {
            let message = format!(
                "{} was left by an update that did not take; removed it, the next start checks again",
                staged.display()
            );
            return Err(failure(io::ErrorKind::Other, Reason::UpdateDidNotTake, message));
        }
        Err(error) if error.kind() == io::ErrorKind::NotFound => return Ok(()),
        Err(error) => error,
    };
    if error.raw_os_error() == Some(ERROR_SHARING_VIOLATION) {
        let message = format!("{} is held open: an update is being downloaded or handed over", staged.display());
        return Err(failure_caused(io::ErrorKind::Other, Reason::UpdateBusy, message, error));
    }
    let message = format!("cannot remove {}, left by an earlier update", staged.display());
    Err(failure_from(error, Reason::DownloadFile, message))
}

/// The manifest's bytes and the URL that served them, after redirects.
fn fetch_manifest(client: &Client, url: &Url) -> io::Result<(Vec<u8>, Url)> {
    let mut response = client.get(url)?;
    response.expect_ok("the manifest")?;
    let bytes = response.read_up_to(MANIFEST_LIMIT)?;
    if bytes.len() > MANIFEST_LIMIT {
        let message = format!("the manifest at {} is larger than 64 KiB", response.url);
        return Err(failure(io::ErrorKind::InvalidData, Reason::FeedMalformed, message));
    }
    Ok((bytes, response.url.clone()))
}

/// The signature beside the manifest: its URL answering 404 or 410 means
/// that there is none.
fn fetch_signature(client: &Client, manifest_url: &Url) -> io::Result<Vec<u8>> {
    let mut response = client.get(&manifest_url.signature_url())?;
    if matches!(response.status, 404 | 410) {
        let message = format!("the manifest has no signature: {} answered {}", response.url, response.status);
        return Err(failure(io::ErrorKind::InvalidData, Reason::FeedSignature, message));
    }
    response.expect_ok("the signature")?;
    let bytes = response.read_up_to(SIGNATURE_LIMIT)?;
    if bytes.len() > SIGNATURE_LIMIT {
        let message = format!("the signature at {} is larger than {} bytes", response.url, SIGNATURE_LIMIT);
        return Err(failure(io::ErrorKind::InvalidData, Reason::FeedSignature, message));
    }
    Ok(bytes)
}

/// Checks that one of `keys` signed the manifest's exact bytes, before
/// anything in them is read.
fn verify(keys: &[PublicKey], manifest: &[u8], signature: &[u8], manifest_url: &Url) -> io::Result<()> {
    let refused = |what: &str| {
        let message = format!("the signature of the manifest at {} {}", manifest_url, what);
        failure(io::ErrorKind::InvalidData, Reason::FeedSignature, message)
    };
    let signature = der::ecdsa_signature(signature).ok_or_else(|| refused("is not a DER ECDSA P-256 signature"))?;
    let hash = cng::sha256(manifest).map_err(|error| {
        let message = format!("cannot hash the manifest: {}", error);
        failure_caused(io::ErrorKind::InvalidData, Reason::FeedSignature, message, error)
    })?;
    if keys.iter().any(|key| key.verifies(&hash, &signature)) {
        Ok(())
    } else if keys.len() == 1 {
        Err(refused("was not made by the public key"))
    } else {
        Err(refused(&format!("was made by none of the {} public keys", keys.len())))
    }
}

/// SHA-256 of the file at `path`; `None` when it cannot be read.
fn file_sha256(path: &Path) -> Option<[u8; 32]> {
    let mut file = File::open(path).ok()?;
    let mut hash = Sha256::new().ok()?;
    let mut buffer = vec![0; 64 * 1024];
    loop {
        match file.read(&mut buffer) {
            Ok(0) => break,
            Ok(read) => hash.update(&buffer[..read]).ok()?,
            Err(error) if error.kind() == io::ErrorKind::Interrupted => continue,
            Err(_) => return None,
        }
    }
    hash.finish().ok()
}
