//! Builds the application's manifest, app.manifest, into app.exe: it asks
//! for `asInvoker`, so that Windows never redirects the download of an
//! update into the user's VirtualStore. With the GNU toolchain a resource
//! compiler (windres, or the one that WINDRES names) makes it an object for
//! the linker; with Microsoft's, the linker embeds it itself.
//!
//! It also stops the build at once, with a word on what to do, when
//! update-key.pem, the publisher's public key, is missing.
use std::env;
use std::path::Path;
use std::process::Command;

fn main() {
    println!("cargo:rerun-if-changed=update-key.pem");
    println!("cargo:rerun-if-changed=app.rc");
    println!("cargo:rerun-if-changed=app.manifest");
    println!("cargo:rerun-if-env-changed=WINDRES");
    if !Path::new("update-key.pem").is_file() {
        panic!(
            "update-key.pem is missing: put the publisher's public key there \
             (`npx relauncher keygen publisher-key.pem update-key.pem`, see README.md)"
        );
    }
    if env::var("CARGO_CFG_TARGET_OS").as_deref() != Ok("windows") {
        return;
    }
    if env::var("CARGO_CFG_TARGET_ENV").as_deref() == Ok("msvc") {
        let manifest = Path::new(&env::var("CARGO_MANIFEST_DIR").unwrap()).join("app.manifest");
        println!("cargo:rustc-link-arg-bins=/MANIFEST:EMBED");
        println!("cargo:rustc-link-arg-bins=/MANIFESTINPUT:{}", manifest.display());
        return;
    }
    let windres = env::var("WINDRES").unwrap_or_else(|_| {
        if cfg!(windows) {
            "windres".to_string()
        } else {
            let arch = env::var("CARGO_CFG_TARGET_ARCH").unwrap();
            format!("{}-w64-mingw32-windres", if arch == "x86" { "i686" } else { &arch })
        }
    });
    let object = Path::new(&env::var("OUT_DIR").unwrap()).join("app-manifest.o");
    let status = Command::new(&windres)
        .args(["-O", "coff", "app.rc", "-o"])
        .arg(&object)
        .status()
        .unwrap_or_else(|error| panic!("cannot run {}: {} (set WINDRES to a resource compiler)", windres, error));
    if !status.success() {
        panic!("{} could not compile app.rc: {}", windres, status);
    }
    println!("cargo:rustc-link-arg-bins={}", object.display());
}
