package relauncher

import (
	"errors"
	"io/fs"
	"os"
	"path/filepath"
	"runtime"
	"strings"
	"testing"
	"unicode/utf16"
	"unicode/utf8"
)

func TestCanReplaceChecksThePathAndTheArchiveFirst(t *testing.T) {
	for _, c := range []struct {
		target string
		want   error
	}{
		{``, ErrEmptyPath},
		{`app.exe`, ErrRelativePath},
		{`C:app.exe`, ErrRelativePath},
		{`"C:\App\app.exe"`, ErrQuoteInPath},
		{`C:\x\app.asar\y`, ErrInsideArchive},
		{`C:\App\resources\Other.ASAR\bin\app.exe`, ErrInsideArchive},
		{`C:/App/resources/app.asar/app.exe`, ErrInsideArchive},
		{`\\server\share\x.asar\app.exe`, ErrInsideArchive},
		{`C:\x\.asar\app.exe`, ErrInsideArchive},
		{`C:\x\app.asar\`, ErrInsideArchive},
	} {
		if err := CanReplace(c.target); !errors.Is(err, c.want) {
			t.Errorf("%q: got %v, want %v", c.target, err, c.want)
		}
	}
}

func TestCanReplaceSaysVirtualizedBeforeTouchingTheFolder(t *testing.T) {
	// Wine virtualizes nothing, and Windows only a 32-bit program without a
	// manifest run under UAC: the token's answer is stood in for. The
	// folder does not exist, so a probe would fail if it came first.
	defer func(saved func() bool) { virtualized = saved }(virtualized)
	virtualized = func() bool { return true }
	const missing = `C:\relauncher: no such folder\app.exe`
	for _, c := range []struct {
		target string
		want   error
	}{
		{missing, ErrVirtualized},
		// The path and the archive are checked first, as without it.
		{`app.exe`, ErrRelativePath},
		{`C:\x\app.asar\y`, ErrInsideArchive},
	} {
		if err := CanReplace(c.target); !errors.Is(err, c.want) {
			t.Errorf("%q: got %v, want %v", c.target, err, c.want)
		}
	}
	virtualized = func() bool { return false }
	if err := CanReplace(missing); err == nil || errors.Is(err, ErrVirtualized) {
		t.Errorf("without virtualization: got %v", err)
	}
}

func TestOnlyANameBeforeTheLastEndingInAsarIsAnArchive(t *testing.T) {
	for _, path := range []string{
		`C:\App\app.asar`,
		`C:\App\app.asar.unpacked\app.exe`,
		`C:\App\app.asarx\app.exe`,
		`C:\App\app_asar\app.exe`,
		`C:\App\asar\app.exe`,
		`C:\App\app.exe`,
		// A long s, which folds to s in Unicode: only ASCII letters count.
		`C:\App\app.aſar\app.exe`,
	} {
		if insideArchive(path) {
			t.Errorf("%q taken for a path inside an archive", path)
		}
	}
}

func TestAProbeIsNamedAfterTheTargetWithinTheLengthOfAName(t *testing.T) {
	const unique = "1234-0123456789abcdef"
	for _, c := range []struct{ target, want string }{
		{`C:\App\app.exe`, `C:\App\app.exe.` + unique + `.relauncher-probe`},
		{`C:/App/app.exe`, `C:/App/app.exe.` + unique + `.relauncher-probe`},
		{`C:\My Dir\`, `C:\My Dir\.` + unique + `.relauncher-probe`},
	} {
		if got := probeName(c.target, unique); got != c.want {
			t.Errorf("%q: got %q, want %q", c.target, got, c.want)
		}
	}
	// A name of 300 characters, each of them two UTF-16 units from the
	// fourth on: cut between two of them, to leave room for the suffix.
	long := "abc" + strings.Repeat("\U0001F600", 297)
	got := probeName(`C:\App\`+long, unique)
	name := strings.TrimPrefix(got, `C:\App\`)
	if units := len(utf16.Encode([]rune(name))); units > maxNameLength {
		t.Errorf("a probe's name of %d UTF-16 units: %q", units, name)
	}
	if !utf8.ValidString(name) || !strings.HasPrefix(long, strings.TrimSuffix(name, "."+unique+".relauncher-probe")) {
		t.Errorf("not the start of the target's name: %q", name)
	}
}

func TestAProbeLeavesNothingBehindAndSaysWhyItFailed(t *testing.T) {
	folder := t.TempDir()
	if err := probe(filepath.Join(folder, "app.exe")); err != nil {
		t.Errorf("a writable folder: %v", err)
	}
	if entries, _ := os.ReadDir(folder); len(entries) != 0 {
		t.Errorf("left in the folder: %v", entries)
	}
	err := probe(filepath.Join(folder, "missing", "app.exe"))
	if !errors.Is(err, ErrFolderNotWritable) || !errors.Is(err, fs.ErrNotExist) {
		t.Errorf("a missing folder: got %v", err)
	}
	var pathError *fs.PathError
	if !errors.As(err, &pathError) || !strings.HasSuffix(pathError.Path, ".relauncher-probe") {
		t.Errorf("the error does not name the probe: %v", err)
	}
}

func TestCanReplaceTouchesNothingOffWindows(t *testing.T) {
	if runtime.GOOS == "windows" {
		t.Skip("Windows paths name files here")
	}
	// A Windows path is a relative one here: it must not become a file in
	// the working directory.
	folder := t.TempDir()
	previous, err := os.Getwd()
	if err != nil {
		t.Fatal(err)
	}
	if err := os.Chdir(folder); err != nil {
		t.Fatal(err)
	}
	defer os.Chdir(previous)
	if err := CanReplace(`C:\App\app.exe`); err == nil {
		t.Error("CanReplace said yes")
	}
	if entries, _ := os.ReadDir(folder); len(entries) != 0 {
		t.Errorf("left in the working directory: %v", entries)
	}
}
