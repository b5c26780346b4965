use std::io;
use std::path::Path;

use crate::command_line::{check_paths, is_separator};
use crate::error::{failure, Reason};

/// Says whether this process may replace `target` through the relauncher:
/// call it before downloading an update, and send the user to your
/// installer instead when it says no.
///
/// `Ok(())` when `target`
///
/// - is a path that [`replace_and_restart`](crate::replace_and_restart)
///   takes: absolute and free of double quotes (else
///   [`io::ErrorKind::InvalidInput`] and [`Reason::EmptyPath`],
///   [`Reason::RelativePath`] or [`Reason::QuoteInPath`]), and names a file
///   in a folder ([`Reason::NoFileName`]);
/// - does not lie inside an archive: no folder of its path has a name
///   that ends in `.asar`, in any case, as Electron serves every such file
///   as an archive ([`Reason::InsideArchive`], [`io::ErrorKind::Unsupported`]);
/// - is not to be written by a process whose writes to protected folders
///   Windows redirects into the user's VirtualStore, as it does for a
///   32-bit program whose manifest does not ask for `asInvoker`
///   ([`Reason::Virtualized`], [`io::ErrorKind::Unsupported`]): it asks the
///   process's token, before it touches the folder;
/// - lies in a folder where this user may create and delete files, as the
///   relauncher's swap needs: it creates a file of a name no other has
///   there (`<target name>.<process id>-<random>.relauncher-probe`) and
///   deletes it. When either fails, the error has the kind of the Windows
///   error, which is its source, and says which step failed
///   ([`Reason::FolderNotWritable`]). An application installed for all
///   users under `C:\Program Files` gets
///   [`io::ErrorKind::PermissionDenied`] here;
/// - may be deleted by this process, as renaming the new file over it
///   takes: it opens the target for deleting alone, sharing it with every
///   other open, and closes it again, which changes nothing. When that
///   fails, the error has the kind of the Windows error, which is its
///   source ([`Reason::TargetNotDeletable`]): no right to delete it, or
///   another process holds it open without letting others delete it.
///
/// The target itself need not exist. The check cannot foresee a target that
/// another process locks only at the time of the swap.
///
/// On systems other than Windows, a target that passes the first two checks
/// gets [`Reason::NotWindows`].
pub fn can_replace(target: &Path) -> io::Result<()> {
    #[cfg(windows)]
    let virtualized = crate::advapi32::virtualized;
    #[cfg(not(windows))]
    let virtualized = || false;
    check(target, virtualized)
}

/// [`can_replace`], with `virtualized` asked in the place of the process's
/// token: the tests stand in for an answer that Wine never gives.
fn check(target: &Path, virtualized: impl FnOnce() -> bool) -> io::Result<()> {
    check_paths(&[("target", target)])?;
    if let Some(archive) = archive_holding(target) {
        let message = format!(
            "target \"{}\": lies inside the archive \"{}\", whose files cannot be replaced",
            target.display(),
            archive
        );
        return Err(failure(io::ErrorKind::Unsupported, Reason::InsideArchive, message));
    }
    replaceable(target, virtualized)
}

/// The path up to and including the first folder of `target` whose name
/// ends in ".asar", in any case: Electron serves every such file as an
/// archive, and a file inside one cannot be replaced.
fn archive_holding(target: &Path) -> Option<String> {
    let text = target.as_os_str().to_string_lossy();
    let bytes = text.as_bytes();
    let mut start = 0;
    for (at, &c) in bytes.iter().enumerate() {
        if !is_separator(c) {
            continue;
        }
        let name = &bytes[start..at];
        if name.len() >= 5 && name[name.len() - 5..].eq_ignore_ascii_case(b".asar") {
            return Some(text[..at].to_string());
        }
        start = at + 1;
    }
    None
}

/// Says no for a process whose writes are virtualized, creates a file of a
/// name no other has in the target's folder and deletes it, and opens the
/// target for deleting: what the relauncher's swap needs this process to be
/// allowed to do.
#[cfg(windows)]
fn replaceable(target: &Path, virtualized: impl FnOnce() -> bool) -> io::Result<()> {
    use std::fs::{self, OpenOptions};
    use std::os::windows::fs::OpenOptionsExt;

    use crate::error::failure_from;

    const DELETE: u32 = 0x0001_0000;
    const FILE_SHARE_READ_WRITE_DELETE: u32 = 0x0000_0007;
    const FILE_FLAG_OPEN_REPARSE_POINT: u32 = 0x0020_0000;

    // std takes "C:\App\" for the file "App" in "C:\", but it names a folder.
    let names_folder = target.as_os_str().to_string_lossy().bytes().last().map_or(true, is_separator);
    let (folder, name) = match (target.parent(), target.file_name()) {
        (Some(folder), Some(name)) if !names_folder && !folder.as_os_str().is_empty() => (folder, name),
        _ => {
            let message = format!("target \"{}\": names no file in a folder", target.display());
            return Err(failure(io::ErrorKind::InvalidInput, Reason::NoFileName, message));
        }
    };
    // Before the probe, which would succeed in the VirtualStore.
    if virtualized() {
        let message = format!(
            "target \"{}\": Windows redirects this program's writes to protected folders into the user's \
             VirtualStore, where the relauncher does not look (give the program a manifest that asks for asInvoker)",
            target.display()
        );
        return Err(failure(io::ErrorKind::Unsupported, Reason::Virtualized, message));
    }
    let probe = folder.join(probe::name(name));
    if let Err(error) = OpenOptions::new().write(true).create_new(true).open(&probe) {
        let message = format!("cannot create a file in the folder \"{}\"", folder.display());
        return Err(failure_from(error, Reason::FolderNotWritable, message));
    }
    if let Err(error) = fs::remove_file(&probe) {
        let message = format!(
            "cannot delete a file in the folder \"{}\", and \"{}\" is left behind",
            folder.display(),
            probe.display()
        );
        return Err(failure_from(error, Reason::FolderNotWritable, message));
    }
    // Delete access alone, and others may do anything with the file
    // meanwhile: the right to create files in a folder is not the right to
    // delete those of others in it. The link itself, where the target is
    // one, as the rename replaces the link. A missing target is no obstacle.
    let opened = OpenOptions::new()
        .access_mode(DELETE)
        .share_mode(FILE_SHARE_READ_WRITE_DELETE)
        .custom_flags(FILE_FLAG_OPEN_REPARSE_POINT)
        .open(target);
    match opened {
        Err(error) if error.kind() != io::ErrorKind::NotFound => {
            let message =
                format!("cannot open the target \"{}\" for deleting, as replacing it takes", target.display());
            Err(failure_from(error, Reason::TargetNotDeletable, message))
        }
        _ => Ok(()),
    }
}

/// Only Windows runs the relauncher: whether it could replace the target
/// here means nothing.
#[cfg(not(windows))]
fn replaceable(_target: &Path, _virtualized: impl FnOnce() -> bool) -> io::Result<()> {
    Err(crate::start::not_windows())
}

#[cfg(windows)]
mod probe {
    use std::collections::hash_map::RandomState;
    use std::ffi::{OsStr, OsString};
    use std::hash::{BuildHasher, Hasher};
    use std::os::windows::ffi::{OsStrExt, OsStringExt};
    use std::process;

    /// The longest file name, in UTF-16 units, that Windows file systems take.
    const NAME_MAX: usize = 255;

    /// `<target name>.<process id>-<random>.relauncher-probe`, which tells
    /// whoever finds one left behind where it comes from. The end of a very
    /// long target name gives way to the suffix.
    pub(super) fn name(target_name: &OsStr) -> OsString {
        // std seeds each RandomState with fresh random keys.
        let random = RandomState::new().build_hasher().finish();
        let suffix = format!(".{}-{:016x}.relauncher-probe", process::id(), random);
        let mut units: Vec<u16> = target_name.encode_wide().take(NAME_MAX - suffix.len()).collect();
        if matches!(units.last(), Some(0xD800..=0xDBFF)) {
            // Half of a character cut in two.
            units.pop();
        }
        let mut name = OsString::from_wide(&units);
        name.push(suffix);
        name
    }

    #[cfg(test)]
    mod tests {
        use super::*;

        #[test]
        fn names_differ_and_fit_in_a_file_name() {
            let short = name(OsStr::new("app.exe"));
            let again = name(OsStr::new("app.exe"));
            assert_ne!(short, again);
            let text = short.to_str().unwrap();
            let prefix = format!("app.exe.{}-", process::id());
            assert!(text.starts_with(&prefix) && text.ends_with(".relauncher-probe"), "{}", text);

            // A character outside the Basic Multilingual Plane takes two
            // units; one of them cut off would leave half a character.
            let long = OsString::from("\u{1F600}".repeat(200));
            let units: Vec<u16> = name(&long).encode_wide().collect();
            assert!(units.len() <= NAME_MAX, "{} units", units.len());
            assert!(String::from_utf16(&units).is_ok(), "a character was cut in two");
        }
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn finds_the_archive_in_any_folder_of_the_path() {
        let cases: &[(&str, Option<&str>)] = &[
            (r"C:\App\resources\app.asar\bin\tool.exe", Some(r"C:\App\resources\app.asar")),
            (r"C:\App\x\app.asar\y", Some(r"C:\App\x\app.asar")),
            ("C:/App/Resources/APP.ASAR/tool.exe", Some("C:/App/Resources/APP.ASAR")),
            (r"\\server\share\other.Asar\a\b.exe", Some(r"\\server\share\other.Asar")),
            (r"C:\App\.asar\tool.exe", Some(r"C:\App\.asar")),
            // The file itself, and the folder that Electron unpacks into.
            (r"C:\App\resources\app.asar", None),
            (r"C:\App\resources\app.asar.unpacked\tool.exe", None),
            (r"C:\App\asar\tool.exe", None),
            (r"C:\App\app.exe", None),
        ];
        for &(target, archive) in cases {
            assert_eq!(archive_holding(Path::new(target)).as_deref(), archive, "{}", target);
        }
    }

    #[cfg(windows)]
    #[test]
    fn refuses_drives_shares_and_folders() {
        for target in [r"C:\", r"\\server\share\", r"C:\App\", "C:/App/"] {
            let error = can_replace(Path::new(target)).unwrap_err();
            assert_eq!(Reason::of(&error), Some(Reason::NoFileName), "{}: {}", target, error);
            assert_eq!(error.kind(), io::ErrorKind::InvalidInput, "{}", target);
        }
    }

    #[cfg(windows)]
    #[test]
    fn says_virtualized_before_touching_the_folder() {
        // The folder does not exist: a probe would fail if it came first.
        let missing = Path::new(r"C:\relauncher: no such folder\app.exe");
        let cases: &[(&Path, Reason)] = &[
            (missing, Reason::Virtualized),
            // The path's form is checked first, as without it.
            (Path::new(r"C:\App\"), Reason::NoFileName),
            (Path::new("app.exe"), Reason::RelativePath),
            (Path::new(r"C:\x\app.asar\y"), Reason::InsideArchive),
        ];
        for &(target, reason) in cases {
            let error = check(target, || true).unwrap_err();
            assert_eq!(Reason::of(&error), Some(reason), "{}: {}", target.display(), error);
        }
        let error = check(missing, || false).unwrap_err();
        assert_eq!(Reason::of(&error), Some(Reason::FolderNotWritable), "{}", error);
    }

    #[test]
    fn refuses_bad_paths_and_archives_before_touching_the_folder() {
        let cases: &[(&str, Reason)] = &[
            ("", Reason::EmptyPath),
            (r"app.asar\app.exe", Reason::RelativePath),
            (r#""C:\App\app.exe""#, Reason::QuoteInPath),
            (r"C:\App\resources\app.asar\tool.exe", Reason::InsideArchive),
        ];
        for &(target, reason) in cases {
            let error = can_replace(Path::new(target)).unwrap_err();
            assert_eq!(Reason::of(&error), Some(reason), "{}: {}", target, error);
        }
        let error = can_replace(Path::new(r"C:\App\x\app.asar\y")).unwrap_err();
        assert_eq!(error.kind(), io::ErrorKind::Unsupported);
        assert_eq!(
            error.to_string(),
            r#"relauncher: target "C:\App\x\app.asar\y": lies inside the archive "C:\App\x\app.asar", whose files cannot be replaced"#
        );
    }
}
