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
	// ErrVirtualized: Windows redirects this process's writes to protected
	// folders (Program Files, ProgramData, Windows) into the user's
	// VirtualStore, as it does for a 32-bit program whose manifest does not
	// ask for asInvoker (a Go program has no manifest unless it is given
	// one). A download staged beside the target would land there, and the
	// relauncher, which has such a manifest, would not see it.
	ErrVirtualized = errors.New("file writes virtualized (no asInvoker manifest)")
	// ErrTargetNotDeletable: this process cannot open the target for
	// deleting, which renaming the new file over it takes: it has no right
	// to delete the file (as in C:\ProgramData, where users may create files
	// but not delete those of others), or another process holds the file
	// open without letting others delete it. The error also wraps the
	// Windows error, a syscall.Errno: errors.Is(err, fs.ErrPermission) holds
	// for the first.
	ErrTargetNotDeletable = errors.New("target not deletable")
)

// virtualized tells whether file virtualization is on for this process; a
// variable, so that the tests can have it say yes where Windows never does.
var virtualized = tokenVirtualized

// CanReplace tells whether this process can replace target, the executable
// that an update would replace, before anything is downloaded: nil if it can.
// Otherwise an update would not take, and the error says why, so that the
// application can send the user to an installer instead:
//
//   - ErrEmptyPath, ErrRelativePath, ErrQuoteInPath: the path, checked as for
//     ReplaceAndRestart;
//   - ErrInsideArchive: target lies inside an Electron archive
//     (resources\app.asar\bin\app.exe);
//   - ErrVirtualized: Windows redirects this program's writes to protected
//     folders into the user's VirtualStore: give it a manifest that asks for
//     asInvoker;
//   - ErrFolderNotWritable: this process cannot create and delete a file in
//     target's folder, a per-machine install under Program Files, say; the
//     error wraps the file system's too;
//   - ErrTargetNotDeletable: this process cannot open target for deleting;
//     the error wraps the Windows error too.
//
// It finds out by creating an empty file with a name of its own in the
// folder, "<target's name>.<pid>-<random>.relauncher-probe", exclusively,
// and deleting it again, and by opening the target for deleting and closing
// it again, which changes nothing. The target itself need not exist. On
// systems other than Windows, a target that passes the checks of its path
// gets an error.
func CanReplace(target string) error {
	if err := checkPaths(namedPath{"target", target}); err != nil {
		return err
	}
	if insideArchive(target) {
		return fmt.Errorf("relauncher: target %q: %w", target, ErrInsideArchive)
	}
	// Before the probe, which would succeed in the VirtualStore.
	if virtualized() {
		return fmt.Errorf("relauncher: target %q: %w", target, ErrVirtualized)
	}
	// Elsewhere a Windows path would name a file in the working directory.
	if runtime.GOOS != "windows" {
		return errNotWindows
	}
	if err := probe(target); err != nil {
		return err
	}
	return probeTarget(target)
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
		return &probeError{target, ErrFolderNotWritable, err}
	}
	path := probeName(target, strconv.Itoa(os.Getpid())+"-"+hex.EncodeToString(random))
	file, err := os.OpenFile(path, os.O_WRONLY|os.O_CREATE|os.O_EXCL, 0o600)
	if err != nil {
		return &probeError{target, ErrFolderNotWritable, err}
	}
	file.Close()
	if err := os.Remove(path); err != nil {
		return &probeError{target, ErrFolderNotWritable, err}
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

// probeError is ErrFolderNotWritable or ErrTargetNotDeletable, its reason,
// with the error of the system that tells why.
type probeError struct {
	target string
	reason error
	err    error
}

func (e *probeError) Error() string {
	return fmt.Sprintf("relauncher: target %q: %v: %v", e.target, e.reason, e.err)
}

func (e *probeError) Is(target error) bool { return target == e.reason }

func (e *probeError) Unwrap() error { return e.err }
