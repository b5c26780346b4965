package relauncher

import (
	"crypto/sha256"
	"encoding/hex"
	"errors"
	"io"
	"io/fs"
	"os"
)

// removeLeftover removes a staged file that an update that did not take left
// beside the executable, and says so; nil when there is none. One that is
// held open, by another instance that is handing it over or by this process
// after its Download, is left as it is.
func removeLeftover(staged string) error {
	if isHeld(staged) {
		return newError(ErrUpdateBusy, nil, "%s is held by this process, which downloaded it: hand it over, "+
			"or check again once this process has ended", staged)
	}
	err := os.Remove(staged)
	switch {
	case err == nil:
		return newError(ErrUpdateDidNotTake, nil, "%s was left by an update that did not take; removed it, "+
			"the next start checks again", staged)
	case errors.Is(err, fs.ErrNotExist):
		return nil
	case isSharingViolation(err):
		return newError(ErrUpdateBusy, err, "%s is held open by another instance handing over an update", staged)
	}
	return newError(ErrDownloadFile, err, "cannot remove a staged file left by an update that did not take")
}

// isFileOf tells whether the file at path has the SHA-256 sum (lower-case
// hexadecimal); false when it cannot be read.
func isFileOf(path, sum string) bool {
	file, err := openShared(path)
	if err != nil {
		return false
	}
	defer file.Close()
	hash := sha256.New()
	if _, err := io.Copy(hash, file); err != nil {
		return false
	}
	return hex.EncodeToString(hash.Sum(nil)) == sum
}
