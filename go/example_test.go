package relauncher_test

import (
	"context"
	"errors"
	"log"
	"os"
	"path/filepath"

	"relauncher"
)

// An application that has downloaded, checked and closed its new version as
// "<its own path>.new" puts it in place and starts it.
func ExampleReplaceAndRestart() {
	self, err := os.Executable()
	if err != nil {
		log.Fatal(err)
	}
	helper := filepath.Join(filepath.Dir(self), "relauncher.exe")
	if err := relauncher.ReplaceAndRestart(helper, self, self+".new"); err != nil {
		log.Printf("cannot update: %v", err) // keep running the old version
		return
	}
	// Save your state and exit: the relauncher replaces the executable and
	// starts the new version once this process has ended.
	os.Exit(0)
}

func ExampleRestart() {
	self, err := os.Executable()
	if err != nil {
		log.Fatal(err)
	}
	if err := relauncher.Restart(filepath.Join(filepath.Dir(self), "relauncher.exe"), self); err != nil {
		log.Printf("cannot restart: %v", err)
		return
	}
	os.Exit(0)
}

// An application checks its feed as it starts, downloads a newer version
// beside its executable and hands it to the relauncher.
func ExampleCheckForUpdate() {
	// The key that signs the feed, built into the application.
	const publicKey = `-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE...
-----END PUBLIC KEY-----
`
	self, err := os.Executable()
	if err != nil {
		log.Fatal(err)
	}
	ctx := context.Background()
	update, err := relauncher.CheckForUpdate(ctx, relauncher.Feed{
		URL:       "https://updates.example.com/app/latest.json",
		PublicKey: publicKey,
		Product:   "Example App",
		Version:   "1.4.2",
	})
	switch {
	case errors.Is(err, relauncher.ErrUpdateDidNotTake):
		// The last update could not be put in place; the next start
		// tries again.
		log.Print(err)
		return
	case err != nil:
		log.Printf("cannot check for an update: %v", err)
		return
	case update == nil:
		return // this version is the latest
	}
	// Do not download what cannot take: a per-machine install, say.
	if err := relauncher.CanReplace(self); err != nil {
		log.Printf("version %s is out; run the installer: %v", update.Version, err)
		return
	}
	update.OnProgress = func(received, total int64) {
		log.Printf("%d of %d bytes", received, total)
	}
	staged, err := update.Download(ctx, self)
	if err != nil {
		log.Printf("cannot download version %s: %v", update.Version, err)
		return
	}
	// The staged file stays open until this process exits: hand it over now.
	helper := filepath.Join(filepath.Dir(self), "relauncher.exe")
	if err := relauncher.ReplaceAndRestart(helper, self, staged); err != nil {
		log.Printf("cannot update: %v", err)
		return
	}
	os.Exit(0)
}
