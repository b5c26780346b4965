// An application that updates itself from a signed feed, and shows its
// version in a message box. At each start it opens its window at once and
// meanwhile asks the feed named in update-feed.txt beside its executable
// whether a newer version is out; if so, it downloads it with the
// relauncher's package and hands it to the relauncher, which puts it in
// place and starts it once this process has exited. It notes what it does
// in update.log beside the executable, and on its output.
//
//	i686-w64-mingw32-windres -O coff app.rc -o rsrc_windows_386.syso
//	GOOS=windows GOARCH=386 go build -ldflags "-H windowsgui -X main.version=1.0.0" -o app.exe
package main

import (
	"context"
	_ "embed"
	"fmt"
	"os"
	"path/filepath"
	"strings"
	"syscall"
	"unsafe"

	"relauncher"
)

// Set at build time with -ldflags "-X main.version=...".
var version = "0.0.0"

// The name that the feed's manifest gives the product.
const product = "example-app"

// The publisher's public key: the feed's manifest must be signed with its
// private half. No update-key.pem, no build: see the README.
//
//go:embed update-key.pem
var publicKey string

func main() {
	self, err := os.Executable()
	if err != nil {
		note("", "no update: "+err.Error())
	}
	// The window comes first: a feed that is slow to answer, or a large
	// update on a slow line, keeps no one waiting for it.
	note(self, "running")
	if err == nil {
		go func() {
			status, exiting := update(self)
			note(self, status)
			if exiting {
				os.Exit(0)
			}
		}()
	}
	text := "Version " + version + " is running. What became of its update is in update.log beside it."
	if err := showMessage("Example app "+version, text); err != nil {
		note(self, "could not show its window: "+err.Error())
	}
}

// note tells what happened, in a line of update.log beside the executable
// and of the output: there is no console, but the output may be redirected.
func note(self, what string) {
	line := fmt.Sprintf("version %s: %s\n", version, what)
	os.Stdout.WriteString(line)
	if self == "" {
		return
	}
	log, err := os.OpenFile(filepath.Join(filepath.Dir(self), "update.log"), os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644)
	if err == nil {
		log.WriteString(line)
		log.Close()
	}
}

// update brings the newest version from the feed. It says what happened,
// and whether this process must exit now to let the relauncher go on.
func update(self string) (string, bool) {
	folder := filepath.Dir(self)
	// A file, not an argument: the relauncher starts the new version with
	// none.
	feedURL, err := os.ReadFile(filepath.Join(folder, "update-feed.txt"))
	if err != nil {
		return "no update: " + err.Error(), false
	}
	ctx := context.Background()
	offered, err := relauncher.CheckForUpdate(ctx, relauncher.Feed{
		URL:       strings.TrimSpace(string(feedURL)),
		PublicKey: publicKey,
		Product:   product,
		Version:   version,
	})
	if err != nil {
		return "no update: " + err.Error(), false
	}
	if offered == nil {
		return "up to date", false
	}
	// Asked before the download: an installation for all users, say, has a
	// folder that its users cannot write to, and gets updates from its
	// installer instead.
	if err := relauncher.CanReplace(self); err != nil {
		return fmt.Sprintf("cannot update to %s here: %v", offered.Version, err), false
	}
	staged, err := offered.Download(ctx, self)
	if err != nil {
		return fmt.Sprintf("refused the update to %s: %v", offered.Version, err), false
	}
	if err := relauncher.ReplaceAndRestart(filepath.Join(folder, "relauncher.exe"), self, staged); err != nil {
		return "could not start the relauncher: " + err.Error(), false
	}
	return "updating to " + offered.Version, true
}

// showMessage shows text in a message box and returns once it is closed.
func showMessage(title, text string) error {
	const mbIconInformation = 0x40
	titlePointer, err := syscall.UTF16PtrFromString(title)
	if err != nil {
		return err
	}
	textPointer, err := syscall.UTF16PtrFromString(text)
	if err != nil {
		return err
	}
	messageBox := syscall.NewLazyDLL("user32.dll").NewProc("MessageBoxW")
	pressed, _, err := messageBox.Call(0, uintptr(unsafe.Pointer(textPointer)), uintptr(unsafe.Pointer(titlePointer)),
		mbIconInformation)
	if pressed == 0 {
		return err
	}
	return nil
}
