//! The cryptography that the feed's check needs, from Windows itself,
//! behind safe functions: SHA-256 and ECDSA P-256 verification from CNG
//! (bcrypt.dll), and the import of a public key from its
//! SubjectPublicKeyInfo by crypt32.dll. Each handle is released when its
//! value is dropped.

use std::ffi::c_void;
use std::io;
use std::mem;
use std::ptr;

type RawHandle = *mut c_void;

const X509_ASN_ENCODING: u32 = 0x1;
/// X509_PUBLIC_KEY_INFO: a predefined structure type, passed as a number
/// where a string's pointer goes.
const X509_PUBLIC_KEY_INFO: *const u8 = 8 as *const u8;
const CRYPT_DECODE_ALLOC_FLAG: u32 = 0x8000;
const STATUS_SUCCESS: i32 = 0;

/// CRYPTOAPI_BLOB (CRYPT_OBJID_BLOB).
#[repr(C)]
struct Blob {
    size: u32,
    data: *mut u8,
}

/// CRYPT_BIT_BLOB.
#[repr(C)]
struct BitBlob {
    size: u32,
    data: *mut u8,
    unused_bits: u32,
}

/// CRYPT_ALGORITHM_IDENTIFIER.
#[repr(C)]
struct AlgorithmIdentifier {
    object_id: *mut u8,
    parameters: Blob,
}

/// CERT_PUBLIC_KEY_INFO, which CryptDecodeObjectEx writes and
/// CryptImportPublicKeyInfoEx2 reads.
#[repr(C)]
struct PublicKeyInfo {
    algorithm: AlgorithmIdentifier,
    public_key: BitBlob,
}

// The sizes of the structures in the Windows headers, for 64-bit and 32-bit
// programs: a field left out or of the wrong width stops the build.
const _: () = assert!(mem::size_of::<Blob>() == if cfg!(target_pointer_width = "64") { 16 } else { 8 });
const _: () = assert!(mem::size_of::<BitBlob>() == if cfg!(target_pointer_width = "64") { 24 } else { 12 });
const _: () = assert!(mem::size_of::<AlgorithmIdentifier>() == if cfg!(target_pointer_width = "64") { 24 } else { 12 });
const _: () = assert!(mem::size_of::<PublicKeyInfo>() == if cfg!(target_pointer_width = "64") { 48 } else { 24 });

#[link(name = "bcrypt")]
extern "system" {
    fn BCryptOpenAlgorithmProvider(
        algorithm: *mut RawHandle,
        algorithm_id: *const u16,
        implementation: *const u16,
        flags: u32,
    ) -> i32;
    fn BCryptCloseAlgorithmProvider(algorithm: RawHandle, flags: u32) -> i32;
    fn BCryptCreateHash(
        algorithm: RawHandle,
        hash: *mut RawHandle,
        hash_object: *mut u8,
        hash_object_size: u32,
        secret: *mut u8,
        secret_size: u32,
        flags: u32,
    ) -> i32;
    fn BCryptHashData(hash: RawHandle, input: *const u8, input_size: u32, flags: u32) -> i32;
    fn BCryptFinishHash(hash: RawHandle, output: *mut u8, output_size: u32, flags: u32) -> i32;
    fn BCryptDestroyHash(hash: RawHandle) -> i32;
    fn BCryptVerifySignature(
        key: RawHandle,
        padding_info: *const c_void,
        hash: *const u8,
        hash_size: u32,
        signature: *const u8,
        signature_size: u32,
        flags: u32,
    ) -> i32;
    fn BCryptDestroyKey(key: RawHandle) -> i32;
}

#[link(name = "crypt32")]
extern "system" {
    fn CryptDecodeObjectEx(
        encoding: u32,
        struct_type: *const u8,
        encoded: *const u8,
        encoded_size: u32,
        flags: u32,
        decode_para: *const c_void,
        struct_info: *mut c_void,
        struct_info_size: *mut u32,
    ) -> i32;
    fn CryptImportPublicKeyInfoEx2(
        encoding: u32,
        info: *const PublicKeyInfo,
        flags: u32,
        auxiliary: *const c_void,
        key: *mut RawHandle,
    ) -> i32;
}

#[link(name = "kernel32")]
extern "system" {
    fn LocalFree(memory: *mut c_void) -> *mut c_void;
}

/// The error of a CNG function, which returns an NTSTATUS that Windows has
/// no text for in the error messages that std reads.
fn status_error(function: &str, status: i32) -> io::Error {
    io::Error::new(io::ErrorKind::Other, format!("{} failed with NTSTATUS 0x{:08X}", function, status as u32))
}

/// An SHA-256 computation, fed piece by piece.
pub(crate) struct Sha256 {
    algorithm: RawHandle,
    hash: RawHandle,
}

impl Sha256 {
    pub(crate) fn new() -> io::Result<Sha256> {
        let name: Vec<u16> = "SHA256".encode_utf16().chain(Some(0)).collect();
        let mut algorithm = ptr::null_mut();
        // SAFETY: `algorithm` is written to; the name ends in a NUL and
        // outlives the call; a null implementation means the default one.
        let status = unsafe { BCryptOpenAlgorithmProvider(&mut algorithm, name.as_ptr(), ptr::null(), 0) };
        if status != STATUS_SUCCESS {
            return Err(status_error("BCryptOpenAlgorithmProvider", status));
        }
        let mut hash = ptr::null_mut();
        // SAFETY: the provider is open; `hash` is written to; a null hash
        // object lets CNG keep the state itself (Windows 7 and later); no
        // secret.
        let status = unsafe { BCryptCreateHash(algorithm, &mut hash, ptr::null_mut(), 0, ptr::null_mut(), 0, 0) };
        if status != STATUS_SUCCESS {
            // SAFETY: opened above, closed once, here.
            unsafe {
                BCryptCloseAlgorithmProvider(algorithm, 0);
            }
            return Err(status_error("BCryptCreateHash", status));
        }
        Ok(Sha256 { algorithm, hash })
    }

    /// Hashes `bytes` after what came before.
    pub(crate) fn update(&mut self, bytes: &[u8]) -> io::Result<()> {
        for piece in bytes.chunks(u32::MAX as usize) {
            // SAFETY: the hash is a valid handle of ours; the piece's bytes
            // are read only, within its length.
            let status = unsafe { BCryptHashData(self.hash, piece.as_ptr(), piece.len() as u32, 0) };
            if status != STATUS_SUCCESS {
                return Err(status_error("BCryptHashData", status));
            }
        }
        Ok(())
    }

    /// The hash of all that was fed.
    pub(crate) fn finish(self) -> io::Result<[u8; 32]> {
        let mut digest = [0; 32];
        // SAFETY: the hash is a valid handle of ours, not finished before;
        // the output holds the 32 bytes of an SHA-256.
        let status = unsafe { BCryptFinishHash(self.hash, digest.as_mut_ptr(), digest.len() as u32, 0) };
        if status != STATUS_SUCCESS {
            return Err(status_error("BCryptFinishHash", status));
        }
        Ok(digest)
    }
}

impl Drop for Sha256 {
    fn drop(&mut self) {
        // SAFETY: both handles are this value's own, valid, and released
        // here, once, the hash before its provider.
        unsafe {
            BCryptDestroyHash(self.hash);
            BCryptCloseAlgorithmProvider(self.algorithm, 0);
        }
    }
}

/// SHA-256 of `bytes`.
pub(crate) fn sha256(bytes: &[u8]) -> io::Result<[u8; 32]> {
    let mut hash = Sha256::new()?;
    hash.update(bytes)?;
    hash.finish()
}

/// A public key that Windows imported, to verify signatures with.
pub(crate) struct PublicKey(RawHandle);

impl PublicKey {
    /// Imports the key in `der`, a SubjectPublicKeyInfo, as crypt32 decodes
    /// and CNG takes it: the error is Windows' when either refuses it.
    pub(crate) fn import(der: &[u8]) -> io::Result<PublicKey> {
        let mut info: *mut PublicKeyInfo = ptr::null_mut();
        let mut info_size = 0u32;
        let length = u32::try_from(der.len()).map_err(|_| io::Error::from(io::ErrorKind::InvalidInput))?;
        // SAFETY: the DER is read within its length; with
        // CRYPT_DECODE_ALLOC_FLAG, crypt32 allocates the structure with
        // LocalAlloc and writes its address to `info` (the structure info
        // argument is then a pointer to a pointer) and its size to
        // `info_size`.
        let decoded = unsafe {
            CryptDecodeObjectEx(
                X509_ASN_ENCODING,
                X509_PUBLIC_KEY_INFO,
                der.as_ptr(),
                length,
                CRYPT_DECODE_ALLOC_FLAG,
                ptr::null(),
                &mut info as *mut *mut PublicKeyInfo as *mut c_void,
                &mut info_size,
            )
        };
        if decoded == 0 {
            return Err(io::Error::last_os_error());
        }
        let mut key = ptr::null_mut();
        // SAFETY: `info` is the structure that crypt32 just decoded, with
        // the layout checked above; `key` is written to. No flags, no
        // auxiliary information.
        let imported = unsafe { CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info, 0, ptr::null(), &mut key) };
        let error = io::Error::last_os_error();
        // SAFETY: crypt32 allocated the structure with LocalAlloc for us to
        // free, once, here; it is not used after.
        unsafe {
            LocalFree(info as *mut c_void);
        }
        if imported == 0 {
            return Err(error);
        }
        Ok(PublicKey(key))
    }

    /// Whether `signature`, ECDSA's r and s of 32 bytes each, signs the
    /// SHA-256 `hash` with this key. Any failure of CNG counts as no.
    pub(crate) fn verifies(&self, hash: &[u8; 32], signature: &[u8; 64]) -> bool {
        // SAFETY: the key is a valid handle of ours; both buffers are read
        // only, within their lengths; ECDSA takes no padding information.
        let status = unsafe {
            BCryptVerifySignature(
                self.0,
                ptr::null(),
                hash.as_ptr(),
                hash.len() as u32,
                signature.as_ptr(),
                signature.len() as u32,
                0,
            )
        };
        status == STATUS_SUCCESS
    }
}

impl Drop for PublicKey {
    fn drop(&mut self) {
        // SAFETY: the key is this value's own, valid, and destroyed only
        // here, once.
        unsafe {
            BCryptDestroyKey(self.0);
        }
    }
}
