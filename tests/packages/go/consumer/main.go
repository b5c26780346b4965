// A stand-in application that uses the relauncher package the way its users
// do, with relauncher.exe in its own folder. It writes what happens to
// "<its own path>.log".
//
//	app.exe replace     replaces itself by "<its own path>.new", exiting as
//	                    soon as the call returns
//	app.exe restart     restarts itself, exiting as soon as the call returns
//	app.exe stand-in    starts itself as its relauncher, which takes the
//	                    relauncher's arguments for an unknown mode and exits
//	                    with code 2
//	app.exe bad-input   calls both functions with paths that they must refuse
//	app.exe can-replace FOLDER
//	                    asks CanReplace about targets in its own folder, in
//	                    FOLDER, which it cannot write to, and elsewhere
//	app.exe feed LOG MODE URL KEYFILE PRODUCT VERSION [STALL_MS]
//	                    asks the feed at URL for an update (MODE check),
//	                    downloads one that is offered (update), and then
//	                    waits a minute holding it (update-and-wait), and
//	                    appends what happened to LOG, one line a step
//	app.exe plain LOG URL FILE
//	                    copies URL to FILE through net/http with none of the
//	                    package's checks, and flushes it, as the benchmark's
//	                    measure of what the download's own work costs
//	                    (bench/download_bench.py); appends "plain: copied
//	                    BYTES" or "plain: error MESSAGE" to LOG
//	app.exe why-not [TARGET]
//	                    notes which of the package's reasons CanReplace gives
//	                    for TARGET (its own path by default), and the
//	                    Windows error
//	app.exe             (as the relauncher starts it) notes that it ran
package main

import (
	"context"
	"errors"
	"fmt"
	"io"
	"io/fs"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"time"

	"relauncher"
)

// Set at build time with -ldflags "-X main.version=2".
var version = "1"

var logPath string

func logLine(format string, a ...interface{}) {
	log, err := os.OpenFile(logPath, os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644)
	if err != nil {
		return
	}
	defer log.Close()
	fmt.Fprintf(log, "version %s: %s\n", version, fmt.Sprintf(format, a...))
}

// timed calls start and notes what it returned and how long it took.
func timed(start func() error) int {
	began := time.Now()
	err := start()
	took := time.Since(began).Milliseconds()
	if err != nil {
		logLine("could not start the relauncher after %d ms (file not found: %t, exited with an error: %t): %v",
			took, errors.Is(err, fs.ErrNotExist), errors.Is(err, relauncher.ErrExitedWithError), err)
		return 1
	}
	logLine("returned after %d ms", took)
	return 0
}

func refuseBadInput(helper, self string) int {
	good := self + ".new"
	cases := []struct {
		name string
		err  error
		want error
	}{
		{"empty target", relauncher.ReplaceAndRestart(helper, "", good), relauncher.ErrEmptyPath},
		{"relative target", relauncher.ReplaceAndRestart(helper, "app.exe", good), relauncher.ErrRelativePath},
		{"quoted new file", relauncher.ReplaceAndRestart(helper, self, `"`+good+`"`), relauncher.ErrQuoteInPath},
		{"relative relauncher", relauncher.ReplaceAndRestart("relauncher.exe", self, good), relauncher.ErrRelativePath},
		{"drive-relative program", relauncher.Restart(helper, "C:app.exe"), relauncher.ErrRelativePath},
		{"empty relauncher", relauncher.Restart("", self), relauncher.ErrEmptyPath},
	}
	for _, c := range cases {
		logLine("%s: refused as documented: %t: %v", c.name, errors.Is(c.err, c.want), c.err)
	}
	return 0
}

func checkCanReplace(self, readOnlyFolder string) int {
	folder := filepath.Dir(self)
	// Longer than MAX_PATH, which Go's os package takes care of.
	deep := filepath.Join(folder, strings.Repeat("d", 150), strings.Repeat("e", 150))
	if err := os.MkdirAll(deep, 0o755); err != nil {
		logLine("can-replace: cannot make %s: %v", deep, err)
		return 1
	}
	notWritable := func(err, why error) bool {
		return errors.Is(err, relauncher.ErrFolderNotWritable) && errors.Is(err, why)
	}
	cases := []struct {
		name         string
		target       string
		asDocumented func(error) bool
	}{
		{"this program", self, func(err error) bool { return err == nil }},
		{"deeper than MAX_PATH", filepath.Join(deep, "app.exe"), func(err error) bool { return err == nil }},
		{"a folder that cannot be written", filepath.Join(readOnlyFolder, "app.exe"),
			func(err error) bool { return notWritable(err, fs.ErrPermission) }},
		{"a folder that does not exist", filepath.Join(folder, "missing", "app.exe"),
			func(err error) bool { return notWritable(err, fs.ErrNotExist) }},
		{"inside app.asar", filepath.Join(folder, `x\app.asar\y`),
			func(err error) bool { return errors.Is(err, relauncher.ErrInsideArchive) }},
		{"relative", "app.exe", func(err error) bool { return errors.Is(err, relauncher.ErrRelativePath) }},
	}
	for _, c := range cases {
		err := relauncher.CanReplace(c.target)
		logLine("can-replace: %s: as documented: %t: %v", c.name, c.asDocumented(err), err)
	}
	return 0
}

// The names of the update errors in the feed log.
var errorNames = []struct {
	err  error
	name string
}{
	{relauncher.ErrFeedInsecure, "FEED_INSECURE"},
	{relauncher.ErrFeedSignature, "FEED_SIGNATURE"},
	{relauncher.ErrFeedProduct, "FEED_PRODUCT"},
	{relauncher.ErrFeedExpired, "FEED_EXPIRED"},
	{relauncher.ErrFeedMalformed, "FEED_MALFORMED"},
	{relauncher.ErrFeedTransport, "FEED_TRANSPORT"},
	{relauncher.ErrDownloadMismatch, "DOWNLOAD_MISMATCH"},
	{relauncher.ErrDownloadFile, "DOWNLOAD_FILE"},
	{relauncher.ErrPublicKey, "PUBLIC_KEY"},
	{relauncher.ErrInvalidFeed, "INVALID_FEED"},
	{relauncher.ErrUpdateMislabelled, "UPDATE_MISLABELLED"},
	{relauncher.ErrUpdateDidNotTake, "UPDATE_DID_NOT_TAKE"},
	{relauncher.ErrUpdateBusy, "UPDATE_BUSY"},
}

// describe is "NAME: message" for the feed log.
func describe(err error) string {
	name := "OTHER"
	for _, e := range errorNames {
		if errors.Is(err, e.err) {
			name = e.name
			break
		}
	}
	return name + ": " + strings.ReplaceAll(err.Error(), "\n", " ")
}

// feed runs the update client with the arguments after "feed" and notes
// each step in the log: LOG MODE URL KEYFILE PRODUCT VERSION [STALL_MS].
// It returns 0 whatever happened; the log tells.
func feed(arguments []string) int {
	if len(arguments) < 6 {
		return 2
	}
	logFile, mode := arguments[0], arguments[1]
	note := func(format string, a ...interface{}) {
		log, err := os.OpenFile(logFile, os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644)
		if err != nil {
			return
		}
		defer log.Close()
		fmt.Fprintf(log, format+"\n", a...)
	}
	key, err := os.ReadFile(arguments[3])
	if err != nil {
		note("check: error OTHER: cannot read the key: %v", err)
		return 0
	}
	var stall time.Duration
	if len(arguments) > 6 {
		ms, err := strconv.Atoi(arguments[6])
		if err != nil {
			note("check: error OTHER: STALL_MS %q", arguments[6])
			return 0
		}
		stall = time.Duration(ms) * time.Millisecond
	}
	ctx := context.Background()
	update, err := relauncher.CheckForUpdate(ctx, relauncher.Feed{URL: arguments[2], PublicKey: string(key),
		Product: arguments[4], Version: arguments[5]})
	switch {
	case err != nil:
		note("check: error %s", describe(err))
		return 0
	case update == nil:
		note("check: none")
		return 0
	}
	note("check: update %s %d", update.Version, update.Size)
	if mode == "check" {
		return 0
	}
	var calls, last, total int64
	monotonic := "yes"
	update.OnProgress = func(received, of int64) {
		if received < last {
			monotonic = "no"
		}
		calls, last, total = calls+1, received, of
	}
	update.StallTimeout = stall
	staged, err := update.Download(ctx, "")
	if calls > 0 {
		note("download: progress %d %d %d %s", calls, last, total, monotonic)
	}
	if err != nil {
		note("download: error %s", describe(err))
		return 0
	}
	note("download: staged %s", staged)
	if mode == "update-and-wait" {
		note("waiting")
		time.Sleep(60 * time.Second)
	}
	return 0
}

// plain copies a URL to a file: LOG URL FILE.
func plain(arguments []string) int {
	if len(arguments) != 3 {
		return 2
	}
	copied, err := copyURL(arguments[1], arguments[2])
	line := fmt.Sprintf("plain: copied %d\n", copied)
	if err != nil {
		line = "plain: error " + strings.ReplaceAll(err.Error(), "\n", " ") + "\n"
	}
	log, err := os.OpenFile(arguments[0], os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644)
	if err != nil {
		return 1
	}
	defer log.Close()
	log.WriteString(line)
	return 0
}

func copyURL(url, path string) (int64, error) {
	answer, err := http.Get(url)
	if err != nil {
		return 0, err
	}
	defer answer.Body.Close()
	if answer.StatusCode != http.StatusOK {
		return 0, fmt.Errorf("%s answered %s", url, answer.Status)
	}
	file, err := os.Create(path)
	if err != nil {
		return 0, err
	}
	defer file.Close()
	copied, err := io.Copy(file, answer.Body)
	if err == nil {
		err = file.Sync()
	}
	return copied, err
}

func whyNot(target string) int {
	err := relauncher.CanReplace(target)
	reasons := []string{}
	for _, reason := range []struct {
		name string
		err  error
	}{
		{"ErrVirtualized", relauncher.ErrVirtualized},
		{"ErrFolderNotWritable", relauncher.ErrFolderNotWritable},
		{"ErrTargetNotDeletable", relauncher.ErrTargetNotDeletable},
		{"fs.ErrPermission", fs.ErrPermission},
	} {
		if errors.Is(err, reason.err) {
			reasons = append(reasons, reason.name)
		}
	}
	var errno syscall.Errno
	if errors.As(err, &errno) {
		reasons = append(reasons, fmt.Sprintf("error %d", uint32(errno)))
	}
	logLine("why-not: %s: [%s] %v", target, strings.Join(reasons, " "), err)
	return 0
}

func run() int {
	if len(os.Args) > 1 && os.Args[1] == "feed" {
		return feed(os.Args[2:])
	}
	if len(os.Args) > 1 && os.Args[1] == "plain" {
		return plain(os.Args[2:])
	}
	self, err := os.Executable()
	if err != nil {
		return 2
	}
	logPath = self + ".log"
	helper := filepath.Join(filepath.Dir(self), "relauncher.exe")
	mode := ""
	if len(os.Args) > 1 {
		mode = os.Args[1]
	}
	switch mode {
	case "":
		logLine("started with no arguments")
		return 0
	case "replace":
		return timed(func() error { return relauncher.ReplaceAndRestart(helper, self, self+".new") })
	case "restart":
		return timed(func() error { return relauncher.Restart(helper, self) })
	case "stand-in":
		return timed(func() error { return relauncher.Restart(self, self) })
	case "bad-input":
		return refuseBadInput(helper, self)
	case "can-replace":
		if len(os.Args) > 2 {
			return checkCanReplace(self, os.Args[2])
		}
	case "why-not":
		if len(os.Args) > 2 {
			return whyNot(os.Args[2])
		}
		return whyNot(self)
	}
	logLine("unknown mode %q", mode)
	return 2
}

func main() {
	os.Exit(run())
}
