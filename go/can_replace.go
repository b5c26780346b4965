package relauncher

import (
	"crypto/rand"
	"encoding/hex"
	"errors"
	"fmt"
	"os"
	"runtime"
	"strconv"
	"strings"
	"unicode/utf16"
)

// The errors of CanReplace besides those for the path, wrapped in the error
// returned: test for them with errors.Is.
var (
	// ErrInsideArchive: a name on the path before the last ends in ".asar",
	// in any case. Electron reads every such file as an archive and serves
	// what lies "inside" it from there; none of it can be replaced.
	ErrInsideArchive = errors.New("inside an .asar archive")
	// ErrFolderNotWritable: this process cannot create and delete a file in
	// the target's folder. The error also wraps the one of the file system,
	// such as an *fs.PathError for which errors.Is(err, fs.ErrPermission)
	// holds.
	ErrFolderNotWritable = errors.New("folder not writable")
)

// CanReplace tells whether this process can replace target, the executable
// that an update would replace, before anything is downloaded: nil if it can.
// Otherwise an update would not take, and the error says why, so that the
// application can send the user to an installer instead:
//
//   - ErrEmptyPath, ErrRelativePath, ErrQuoteInPath: the path, checked as for
//     ReplaceAndRestart;
//   - ErrInsideArchive: target lies inside an Electron archive
//     (resources\app.asar\bin\app.exe);
//   - ErrFolderNotWritable: this process cannot create and delete a file in
//     target's folder, a per-machine install under Program Files, say; the
//     error wraps the file system's too.
//
// It finds out by creating an empty file with a name of its own in the
// folder, "<target's name>.<pid>-<random>.relauncher-probe", exclusively,
// and deleting it again. The target itself need not exist. On systems other
// than Windows, a target that passes the checks of its path gets an error.
func CanReplace(target string) error {
	if err := checkPaths(namedPath{"target", target}); err != nil {
		return err
	}
	if insideArchive(target) {
		return fmt.Errorf("relauncher: target %q: %w", target, ErrInsideArchive)
	}
	// Elsewhere a Windows path would name a file in the working directory.
	if runtime.GOOS != "windows" {
		return errNotWindows
	}
	return probe(target)
}

// insideArchive tells whether a component of path before the last has a
// name that ends in ".asar", in any case.
func insideArchive(path string) bool {
	components := strings.FieldsFunc(path, func(r rune) bool { return r == '\\' || r == '/' })
	if len(components) > 0 && !isSeparator(path[len(path)-1]) {
		components = components[:len(components)-1]
	}
	for _, name := range components {
		if len(name) >= 5 && asciiLower(name[len(name)-5:]) == ".asar" {
			return true
		}
	}
	return false
}

// asciiLower lowers the ASCII letters of s only. Electron's own test for an
// archive does the same, where strings.EqualFold would also take "ſ" (long s)
// for an "s".
func asciiLower(s string) string {
	lower := []byte(s)
	for i, c := range lower {
		if 'A' <= c && c <= 'Z' {
			lower[i] = c + 'a' - 'A'
		}
	}
	return string(lower)
}

// The longest name that Windows file systems take, in UTF-16 units, and how
// much of it the target's name may have in a probe's name.
const (
	maxNameLength      = 255
	probeSuffixLength  = 48
	probeNameMaxLength = maxNameLength - probeSuffixLength
)

// probe creates a file beside target, exclusively, and deletes it again.
func probe(target string) error {
	random := make([]byte, 8)
	if _, err := rand.Read(random); err != nil {
		return &notWritableError{target, err}
	}
	path := probeName(target, strconv.Itoa(os.Getpid())+"-"+hex.EncodeToString(random))
	file, err := os.OpenFile(path, os.O_WRONLY|os.O_CREATE|os.O_EXCL, 0o600)
	if err != nil {
		return &notWritableError{target, err}
	}
	file.Close()
	if err := os.Remove(path); err != nil {
		return &notWritableError{target, err}
	}
	return nil
}

// probeName is "<target>.<unique>.relauncher-probe", the target's name cut so
// that the probe's stays within the length of a file name.
func probeName(target, unique string) string {
	at := strings.LastIndexAny(target, `\/`) + 1
	folder, name := target[:at], target[at:]
	if len(utf16.Encode([]rune(name))) > probeNameMaxLength {
		length := 0
		for at, r := range name {
			// Two units for a rune beyond the Basic Multilingual Plane.
			length++
			if r > 0xFFFF {
				length++
			}
			if length > probeNameMaxLength {
				name = name[:at]
				break
			}
		}
	}
	return folder + name + "." + unique + ".relauncher-probe"
}

// notWritableError is ErrFolderNotWritable with the error of the file system
// that tells why.
type notWritableError struct {
	target string
	err    error
}

func (e *notWritableError) Error() string {
	return fmt.Sprintf("relauncher: target %q: %v: %v", e.target, ErrFolderNotWritable, e.err)
}

func (e *notWritableError) Is(target error) bool { return target == ErrFolderNotWritable }

func (e *notWritableError) Unwrap() error { return e.err }
