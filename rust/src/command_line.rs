use std::ffi::OsString;
use std::io;
use std::path::Path;

use crate::error::{failure, Reason};

/// The relauncher's first argument when it is to restart a program.
const RESTART_KEYWORD: &str = "RESTART";

/// Checks each path, named by what it stands for in messages, and returns
/// the error for the first that cannot stand on the relauncher's command
/// line.
pub(crate) fn check_paths(paths: &[(&str, &Path)]) -> io::Result<()> {
    for &(name, path) in paths {
        // The checks look at ASCII characters only, which a lossy
        // conversion keeps as they are.
        let text = path.as_os_str().to_string_lossy();
        let problem = if text.is_empty() {
            Some((Reason::EmptyPath, "empty path"))
        } else if text.contains('"') {
            // Before the form: a path put in quotes already is better told
            // so than called relative.
            Some((Reason::QuoteInPath, "path holds a double quote"))
        } else if !is_absolute(text.as_bytes()) {
            Some((Reason::RelativePath, "not an absolute path"))
        } else {
            None
        };
        if let Some((reason, what)) = problem {
            let message = format!("{} \"{}\": {}", name, path.display(), what);
            return Err(failure(io::ErrorKind::InvalidInput, reason, message));
        }
    }
    Ok(())
}

/// Whether `path` names the same file whatever the working directory and
/// current drive, by the rules of Windows on any system: a drive letter and
/// a separator (`C:\`, `C:/`), or two separators, a name, a separator and
/// another name: a share (`\\server\share`) or a device path (`\\?\C:\...`,
/// `\\?\UNC\server\share`, `\\.\...`). `C:app` is relative to the drive's
/// current folder and `\app` to the current drive.
fn is_absolute(path: &[u8]) -> bool {
    if path.len() >= 3 && path[0].is_ascii_alphabetic() && path[1] == b':' && is_separator(path[2]) {
        return true;
    }
    if path.len() < 2 || !is_separator(path[0]) || !is_separator(path[1]) {
        return false;
    }
    let rest = &path[2..];
    // A server (or "?", or ".") and a separator, then a share (or a drive,
    // or "UNC") of at least one character.
    match rest.iter().position(|&c| is_separator(c)) {
        Some(end) => end > 0 && end + 1 < rest.len() && !is_separator(rest[end + 1]),
        None => false,
    }
}

pub(crate) fn is_separator(c: u8) -> bool {
    c == b'\\' || c == b'/'
}

/// The relauncher's command line for a replace:
/// `"RELAUNCHER" "TARGET" "NEWFILE"`.
pub(crate) fn replace_command_line(relauncher: &Path, target: &Path, new_file: &Path) -> OsString {
    join(&[quote(relauncher), quote(target), quote(new_file)])
}

/// The relauncher's command line for a restart:
/// `"RELAUNCHER" RESTART "PROGRAM"`.
pub(crate) fn restart_command_line(relauncher: &Path, program: &Path) -> OsString {
    join(&[quote(relauncher), OsString::from(RESTART_KEYWORD), quote(program)])
}

fn join(arguments: &[OsString]) -> OsString {
    let mut line = OsString::new();
    for argument in arguments {
        if !line.is_empty() {
            line.push(" ");
        }
        line.push(argument);
    }
    line
}

/// Puts a path in double quotes, whole. The relauncher splits its command
/// line at blanks, takes what stands between double quotes as one stretch
/// and drops the quotes; it knows no escape character, so a backslash is
/// always just a backslash, also before a quote. A path that check_paths
/// lets through holds no quote, so this passes it exactly. (The C run-time
/// rule, which std's Command follows for its arguments, would double the
/// backslash at the end of `"C:\My Dir\"`.)
fn quote(path: &Path) -> OsString {
    let mut quoted = OsString::with_capacity(path.as_os_str().len() + 2);
    quoted.push("\"");
    quoted.push(path);
    quoted.push("\"");
    quoted
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn command_lines_hold_each_path_whole_in_quotes() {
        let relauncher = Path::new(r"C:\Program Files\App\relauncher.exe");
        let target = Path::new(r"C:\My Dir\");
        let new_file = Path::new(r"\\server\share\Моё App\app.exe.new");
        assert_eq!(
            replace_command_line(relauncher, target, new_file),
            r#""C:\Program Files\App\relauncher.exe" "C:\My Dir\" "\\server\share\Моё App\app.exe.new""#
        );
        assert_eq!(
            restart_command_line(relauncher, Path::new(r"C:\App\app.exe")),
            r#""C:\Program Files\App\relauncher.exe" RESTART "C:\App\app.exe""#
        );
    }
}
