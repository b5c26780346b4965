// An application that updates itself from a feed. At each start it reads the
// feed's URL from update-feed.txt beside its executable and fetches the
// feed's manifest. If the feed offers a newer version, it downloads it beside
// the executable, checks its size and SHA-256 and hands it to the
// relauncher, which swaps it in and starts it once this process has exited.
// Otherwise it goes on and shows its version in a message box. It notes what
// it does in update.log beside the executable, and on its output.
//
//	GOOS=windows GOARCH=386 go build -ldflags "-H windowsgui -X main.version=1.0.0" -o app.exe
package main

import (
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"path/filepath"
	"strings"
	"syscall"
	"time"
	"unsafe"

	"relauncher"
)

// Set at build time with -ldflags "-X main.version=...".
var version = "0.0.0"

// What the feed's manifest says about the latest version. File names its
// executable, relative to the manifest's URL.
type manifest struct {
	Version string `json:"version"`
	File    string `json:"file"`
	SHA256  string `json:"sha256"`
	Size    int64  `json:"size"`
}

var client = &http.Client{Timeout: 2 * time.Minute}

func main() {
	self, err := os.Executable()
	if err != nil {
		os.Exit(1)
	}
	note := func(what string) {
		line := fmt.Sprintf("version %s: %s\n", version, what)
		// Shown where the output is redirected to: there is no console.
		os.Stdout.WriteString(line)
		log, err := os.OpenFile(filepath.Join(filepath.Dir(self), "update.log"), os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644)
		if err == nil {
			log.WriteString(line)
			log.Close()
		}
	}
	status, exiting := update(self)
	note(status)
	if exiting {
		return
	}
	note("running")
	if err := showMessage("Example app "+version, status); err != nil {
		note("could not show its window: " + err.Error())
	}
}

// update brings the newest version from the feed. It says what happened,
// and whether this process must exit now to let the relauncher go on.
func update(self string) (string, bool) {
	folder := filepath.Dir(self)
	staged := self + ".new"
	// A staged file at start-up is what an update that did not take left
	// behind. Dropping it, and trying again only at the next start, keeps a
	// swap that cannot take from going round for ever.
	if _, err := os.Stat(staged); err == nil {
		os.Remove(staged)
		return "removed the staged file of an update that did not take", false
	}
	feed, err := os.ReadFile(filepath.Join(folder, "update-feed.txt"))
	if err != nil {
		return "no update feed configured", false
	}
	latest, err := readManifest(strings.TrimSpace(string(feed)))
	if err != nil {
		return "could not read the update feed: " + err.Error(), false
	}
	if !newer(latest.Version, version) {
		return "up to date", false
	}
	// Asked before the download: an installation for all users, say, has a
	// folder that its users cannot write to, and gets updates from its
	// installer instead.
	if err := relauncher.CanReplace(self); err != nil {
		return fmt.Sprintf("cannot update to %s here: %v", latest.Version, err), false
	}
	if err := download(latest, staged); err != nil {
		os.Remove(staged)
		return fmt.Sprintf("refused the update to %s: %v", latest.Version, err), false
	}
	if err := relauncher.ReplaceAndRestart(filepath.Join(folder, "relauncher.exe"), self, staged); err != nil {
		os.Remove(staged)
		return "could not start the relauncher: " + err.Error(), false
	}
	return "updating to " + latest.Version, true
}

// readManifest reads the manifest at feedURL, with File made a whole URL.
func readManifest(feedURL string) (manifest, error) {
	var latest manifest
	response, err := get(feedURL)
	if err != nil {
		return latest, err
	}
	defer response.Body.Close()
	if err := json.NewDecoder(response.Body).Decode(&latest); err != nil {
		return latest, fmt.Errorf("%s: %v", feedURL, err)
	}
	if latest.Version == "" || latest.File == "" || len(latest.SHA256) != 64 || latest.Size <= 0 {
		return latest, fmt.Errorf("%s: an incomplete manifest", feedURL)
	}
	// Relative to where the manifest came from, after any redirect.
	fileURL, err := response.Request.URL.Parse(latest.File)
	if err != nil {
		return latest, err
	}
	latest.File = fileURL.String()
	return latest, nil
}

// download writes the latest version's file to staged and closes it, and
// checks its size and SHA-256.
func download(latest manifest, staged string) error {
	response, err := get(latest.File)
	if err != nil {
		return err
	}
	defer response.Body.Close()
	file, err := os.Create(staged)
	if err != nil {
		return err
	}
	hash := sha256.New()
	// One byte more than the manifest's size is enough to tell a file too long.
	size, err := io.Copy(io.MultiWriter(file, hash), io.LimitReader(response.Body, latest.Size+1))
	if closeErr := file.Close(); err == nil {
		err = closeErr
	}
	switch {
	case err != nil:
		return err
	case size != latest.Size:
		return fmt.Errorf("%d bytes instead of %d", size, latest.Size)
	case !strings.EqualFold(hex.EncodeToString(hash.Sum(nil)), latest.SHA256):
		return fmt.Errorf("its SHA-256 is not the manifest's")
	}
	return nil
}

// get sends a GET to address and returns the response, if it is a success.
func get(address string) (*http.Response, error) {
	response, err := client.Get(address)
	if err == nil && response.StatusCode != http.StatusOK {
		response.Body.Close()
		err = fmt.Errorf("%s: %s", address, response.Status)
	}
	return response, err
}

// newer tells whether version a (major.minor.patch) comes after b, number by
// number: 1.10.0 comes after 1.9.0.
func newer(a, b string) bool {
	var x, y [3]int
	fmt.Sscanf(a, "%d.%d.%d", &x[0], &x[1], &x[2])
	fmt.Sscanf(b, "%d.%d.%d", &y[0], &y[1], &y[2])
	for i := range x {
		if x[i] != y[i] {
			return x[i] > y[i]
		}
	}
	return false
}

// showMessage shows text in a message box and returns once it is closed.
func showMessage(title, text string) error {
	const mbIconInformation = 0x40
	titlePointer, _ := syscall.UTF16PtrFromString(title)
	textPointer, _ := syscall.UTF16PtrFromString(text)
	messageBox := syscall.NewLazyDLL("user32.dll").NewProc("MessageBoxW")
	pressed, _, err := messageBox.Call(0, uintptr(unsafe.Pointer(textPointer)), uintptr(unsafe.Pointer(titlePointer)),
		mbIconInformation)
	if pressed == 0 {
		return err
	}
	return nil
}
