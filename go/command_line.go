package relauncher

import (
	"errors"
	"fmt"
	"strings"
)

// The errors for a path that cannot be passed to the relauncher, returned
// before anything is started. The error returned wraps one of these and names
// the argument: test for them with errors.Is.
var (
	ErrEmptyPath    = errors.New("empty path")
	ErrRelativePath = errors.New("not an absolute path")
	ErrQuoteInPath  = errors.New("path holds a double quote")
)

// The relauncher's first argument when it is to restart a program.
const restartKeyword = "RESTART"

type namedPath struct{ name, path string }

// checkPaths returns an error wrapping one of the Err*Path values for the
// first path that cannot stand on the relauncher's command line.
func checkPaths(paths ...namedPath) error {
	for _, p := range paths {
		var problem error
		switch {
		case p.path == "":
			problem = ErrEmptyPath
		case strings.Contains(p.path, `"`):
			// Before the form: a path that a caller has put in quotes
			// already is better told so than called relative.
			problem = ErrQuoteInPath
		case !isAbsolute(p.path):
			problem = ErrRelativePath
		default:
			continue
		}
		return fmt.Errorf("relauncher: %s %q: %w", p.name, p.path, problem)
	}
	return nil
}

// isAbsolute tells whether path names the same file whatever the working
// directory and current drive, by the rules of Windows on any system: a drive
// letter followed by a slash or backslash ("C:\", "C:/"), or two separators,
// a name and a separator followed by another name: a share ("\\server\share")
// or a device path ("\\?\C:\...", "\\?\UNC\server\share", "\\.\..."). "C:app"
// is relative to the drive's current folder and "\app" to the current drive.
func isAbsolute(path string) bool {
	if len(path) >= 3 && isDriveLetter(path[0]) && path[1] == ':' && isSeparator(path[2]) {
		return true
	}
	if len(path) < 2 || !isSeparator(path[0]) || !isSeparator(path[1]) {
		return false
	}
	rest := path[2:]
	end := strings.IndexAny(rest, `\/`)
	// A server (or "?", or ".") and a separator, then a share (or a drive,
	// or "UNC") of at least one character.
	return end > 0 && end+1 < len(rest) && !isSeparator(rest[end+1])
}

func isDriveLetter(c byte) bool {
	return 'a' <= c && c <= 'z' || 'A' <= c && c <= 'Z'
}

func isSeparator(c byte) bool {
	return c == '\\' || c == '/'
}

// replaceCommandLine is `"RELAUNCHER" "TARGET" "NEWFILE"`.
func replaceCommandLine(relauncherPath, target, newFile string) string {
	return quote(relauncherPath) + " " + quote(target) + " " + quote(newFile)
}

// restartCommandLine is `"RELAUNCHER" RESTART "PROGRAM"`.
func restartCommandLine(relauncherPath, program string) string {
	return quote(relauncherPath) + " " + restartKeyword + " " + quote(program)
}

// quote puts a path in double quotes, whole. The relauncher splits its
// command line at blanks, takes what stands between double quotes as one
// stretch and drops the quotes; it knows no escape character, so a backslash
// is always just a backslash, also before a quote. A path that checkPaths
// lets through holds no quote, so this passes it exactly. (Go's own quoting,
// the C run-time rule, would double the backslash at the end of
// "C:\My Dir\".)
func quote(path string) string {
	return `"` + path + `"`
}
