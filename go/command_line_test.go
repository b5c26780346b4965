package relauncher

import (
	"errors"
	"testing"
)

func TestPathsAreCheckedByTheRulesOfWindows(t *testing.T) {
	for _, c := range []struct {
		path string
		want error
	}{
		{`C:\App\app.exe`, nil},
		{`c:\app.exe`, nil},
		{`C:/App/app.exe`, nil},
		{`C:\App/sub\app.exe`, nil},
		{`C:\My Dir\`, nil},
		{`C:\Users\Дмитрий\app.exe`, nil},
		{`\\server\share\app.exe`, nil},
		{`//server/share/app.exe`, nil},
		{`\\server\share`, nil},
		{`\\?\C:\App\app.exe`, nil},
		{`\\?\UNC\server\share\app.exe`, nil},
		{`\\.\C:\App\app.exe`, nil},

		{``, ErrEmptyPath},

		{`app.exe`, ErrRelativePath},
		{`.\app.exe`, ErrRelativePath},
		{`..\App\app.exe`, ErrRelativePath},
		{`RESTART`, ErrRelativePath},
		{` C:\App\app.exe`, ErrRelativePath},
		{`C:app.exe`, ErrRelativePath},
		{`C:`, ErrRelativePath},
		{`1:\app.exe`, ErrRelativePath},
		{`\App\app.exe`, ErrRelativePath},
		{`/App/app.exe`, ErrRelativePath},
		{`\\server`, ErrRelativePath},
		{`\\server\`, ErrRelativePath},
		{`\\server\\share`, ErrRelativePath},
		{`\\\share\app.exe`, ErrRelativePath},
		{`\\?\`, ErrRelativePath},

		{`"C:\App\app.exe"`, ErrQuoteInPath},
		{`C:\App\"app".exe`, ErrQuoteInPath},
		{`"app.exe"`, ErrQuoteInPath},
	} {
		err := checkPaths(namedPath{"target", c.path})
		if c.want == nil && err != nil || c.want != nil && !errors.Is(err, c.want) {
			t.Errorf("%q: got %v, want %v", c.path, err, c.want)
		}
	}
}

func TestEachCallChecksEveryPathBeforeStarting(t *testing.T) {
	const good = `C:\App\app.exe`
	for _, c := range []struct {
		name    string
		call    func() error
		want    error
		message string
	}{
		{"relauncher", func() error { return ReplaceAndRestart(`relauncher.exe`, good, good) }, ErrRelativePath,
			`relauncher: relauncher path "relauncher.exe": not an absolute path`},
		{"target", func() error { return ReplaceAndRestart(good, ``, good) }, ErrEmptyPath,
			`relauncher: target "": empty path`},
		{"new file", func() error { return ReplaceAndRestart(good, good, `"C:\new"`) }, ErrQuoteInPath,
			`relauncher: new file "\"C:\\new\"": path holds a double quote`},
		{"restart relauncher", func() error { return Restart(``, good) }, ErrEmptyPath,
			`relauncher: relauncher path "": empty path`},
		{"program", func() error { return Restart(good, `C:app.exe`) }, ErrRelativePath,
			`relauncher: program "C:app.exe": not an absolute path`},
	} {
		err := c.call()
		if !errors.Is(err, c.want) || err.Error() != c.message {
			t.Errorf("%s: got %v, want %q", c.name, err, c.message)
		}
	}
}

func TestCommandLineQuotesEachPathWholeAndEscapesNothing(t *testing.T) {
	for _, c := range []struct{ got, want string }{
		{replaceCommandLine(`C:\Program Files\App\relauncher.exe`, `C:\Program Files\App\app.exe`, `D:\Temp\app.new`),
			`"C:\Program Files\App\relauncher.exe" "C:\Program Files\App\app.exe" "D:\Temp\app.new"`},
		// A backslash before the closing quote stays single: the relauncher
		// does not read it as an escape.
		{replaceCommandLine(`C:\R\relauncher.exe`, `C:\My Dir\`, `\\server\share\a	b\`),
			`"C:\R\relauncher.exe" "C:\My Dir\" "\\server\share\a	b\"`},
		{restartCommandLine(`C:\R\relauncher.exe`, `C:\Users\Дмитрий\app.exe`),
			`"C:\R\relauncher.exe" RESTART "C:\Users\Дмитрий\app.exe"`},
	} {
		if c.got != c.want {
			t.Errorf("got  %s\nwant %s", c.got, c.want)
		}
	}
}
