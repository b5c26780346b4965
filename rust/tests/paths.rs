//! Which paths the calls refuse before they start anything, and which they
//! let through, on any system. No relauncher exists at the path used here,
//! so a call that lets its paths through fails to start it on Windows and
//! says that it runs on Windows only elsewhere.

use std::io;
use std::path::Path;

use relauncher::{replace_and_restart, restart, Reason};

const MISSING: &str = r"C:\no such folder\relauncher.exe";
const APP: &str = r"C:\App\app.exe";
const STAGED: &str = r"C:\App\app.exe.new";

enum Call {
    Replace(&'static str, &'static str, &'static str),
    Restart(&'static str, &'static str),
}

fn run(call: &Call) -> io::Error {
    let result = match *call {
        Call::Replace(relauncher, target, new_file) => {
            replace_and_restart(Path::new(relauncher), Path::new(target), Path::new(new_file))
        }
        Call::Restart(relauncher, program) => restart(Path::new(relauncher), Path::new(program)),
    };
    result.expect_err("a call with no relauncher to start succeeded")
}

/// What a call with paths that pass the checks ends with here.
fn let_through(error: &io::Error) -> bool {
    if cfg!(windows) {
        Reason::of(error) == Some(Reason::CannotStart) && error.kind() == io::ErrorKind::NotFound
    } else {
        Reason::of(error) == Some(Reason::NotWindows) && error.kind() == io::ErrorKind::Unsupported
    }
}

#[test]
fn refuses_empty_relative_and_quoted_paths() {
    use Call::*;
    let cases: &[(&str, Call, Reason)] = &[
        ("empty relauncher path", Replace("", APP, STAGED), Reason::EmptyPath),
        ("empty target", Replace(MISSING, "", STAGED), Reason::EmptyPath),
        ("empty new file", Replace(MISSING, APP, ""), Reason::EmptyPath),
        ("empty program", Restart(MISSING, ""), Reason::EmptyPath),
        ("relative relauncher path", Replace("relauncher.exe", APP, STAGED), Reason::RelativePath),
        ("relative target", Replace(MISSING, "app.exe", STAGED), Reason::RelativePath),
        ("the keyword as a target", Replace(MISSING, "RESTART", STAGED), Reason::RelativePath),
        ("from the working folder", Replace(MISSING, APP, r".\app.exe.new"), Reason::RelativePath),
        ("drive without root", Replace(MISSING, "C:app.exe", STAGED), Reason::RelativePath),
        ("root without drive", Replace(MISSING, r"\App\app.exe", STAGED), Reason::RelativePath),
        ("drive letter alone", Replace(MISSING, "C:", STAGED), Reason::RelativePath),
        ("server without share", Replace(MISSING, r"\\server", STAGED), Reason::RelativePath),
        ("server and separator", Replace(MISSING, r"\\server\", STAGED), Reason::RelativePath),
        ("three separators", Replace(MISSING, r"\\\server\share", STAGED), Reason::RelativePath),
        ("a Unix path", Restart(MISSING, "/opt/app/app"), Reason::RelativePath),
        ("relative program", Restart(MISSING, "app.exe"), Reason::RelativePath),
        ("target quoted already", Replace(MISSING, r#""C:\App\app.exe""#, STAGED), Reason::QuoteInPath),
        ("quote in the new file", Replace(MISSING, APP, r#"C:\App\a"b.exe"#), Reason::QuoteInPath),
        ("quote in the program", Restart(MISSING, r#"C:\App\a"b.exe"#), Reason::QuoteInPath),
        ("quote in a relative path", Restart(MISSING, r#"a"b"#), Reason::QuoteInPath),
    ];
    for (name, call, reason) in cases {
        let error = run(call);
        assert_eq!(Reason::of(&error), Some(*reason), "{}: {}", name, error);
        assert_eq!(error.kind(), io::ErrorKind::InvalidInput, "{}", name);
    }
}

#[test]
fn lets_absolute_paths_through() {
    use Call::*;
    let cases: &[(&str, Call)] = &[
        ("drive and backslash", Replace(MISSING, APP, STAGED)),
        ("drive and slash", Replace(MISSING, "c:/App/app.exe", "c:/App/app.exe.new")),
        ("shares", Replace(MISSING, r"\\server\share\app.exe", "//server/share/app.exe.new")),
        ("device paths", Replace(MISSING, r"\\?\C:\App\app.exe", r"\\.\C:\App\app.exe.new")),
        ("long-path share", Restart(MISSING, r"\\?\UNC\server\share\app.exe")),
        ("backslash at the end", Replace(MISSING, r"C:\My Dir\", STAGED)),
        ("spaces and other scripts", Restart(MISSING, r"C:\Users\Дмитрий\My App\app.exe")),
        ("a drive's root", Restart(MISSING, r"C:\")),
    ];
    for (name, call) in cases {
        let error = run(call);
        assert!(let_through(&error), "{}: {:?}", name, error);
    }
}

#[test]
fn messages_name_the_argument_and_the_path() {
    let cases: &[(Call, &str)] = &[
        (Call::Replace(MISSING, "app.exe", STAGED), r#"relauncher: target "app.exe": not an absolute path"#),
        (Call::Replace(MISSING, APP, ""), r#"relauncher: new file "": empty path"#),
        (Call::Restart("relauncher.exe", APP), r#"relauncher: relauncher path "relauncher.exe": not an absolute path"#),
        (Call::Restart(MISSING, r#"C:\a"b"#), r#"relauncher: program "C:\a"b": path holds a double quote"#),
    ];
    for (call, message) in cases {
        assert_eq!(run(call).to_string(), *message);
    }
    if cfg!(windows) {
        // The Windows error's text follows the path.
        let message = run(&Call::Restart(MISSING, APP)).to_string();
        let start = r#"relauncher: cannot start "C:\no such folder\relauncher.exe": "#;
        assert!(message.starts_with(start) && message.len() > start.len(), "{}", message);
    }
}
