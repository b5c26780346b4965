package relauncher_test

import (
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
