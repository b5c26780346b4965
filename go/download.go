package relauncher

import (
	"context"
	"crypto/sha256"
	"encoding/hex"
	"errors"
	"io"
	"net/url"
	"os"
)

// Download fetches the update's file to target + ".new" and returns that
// path. An empty target means this process's executable (os.Executable).
//
// The file must have the update's Size and SHA256; otherwise, or on any
// other failure, the staged file is removed and nothing is left. On success
// it is flushed to disk and kept open until the process exits: on Windows no
// other process can remove or overwrite it meanwhile (other instances get
// ErrUpdateBusy). Hand it over to the relauncher right away; it puts the file
// in place once this process has ended. A later Download to the same path
// in this process closes the held file first.
//
// OnProgress, when set, is called after each piece is written. The request
// fails when nothing arrives for StallTimeout (30 seconds when zero), and
// when ctx is cancelled.
func (u *Update) Download(ctx context.Context, target string) (string, error) {
	if target == "" {
		self, err := os.Executable()
		if err != nil {
			return "", newError(ErrDownloadFile, err, "cannot find this executable")
		}
		target = self
	}
	fileURL, err := url.Parse(u.URL)
	if err != nil {
		return "", newError(ErrFeedMalformed, err, "the update's URL")
	}
	if u.Size < 1 || u.Size > maxFileSize || !isSHA256(u.SHA256) {
		return "", newError(ErrFeedMalformed, nil, "the update has no size or SHA-256 to check its file against")
	}
	// Refused before the staged file is touched: one that an earlier
	// Download holds is left as it is.
	if !fileURL.IsAbs() || fileURL.Host == "" {
		return "", newError(ErrFeedMalformed, nil, "the update's URL %q is not an absolute address", u.URL)
	}
	if err := checkTransport(fileURL); err != nil {
		return "", err
	}
	staged := target + ".new"
	release(staged)
	file, err := openStaged(staged)
	if isSharingViolation(err) {
		return "", newError(ErrUpdateBusy, err, "another instance holds the staged file")
	}
	if err != nil {
		return "", newError(ErrDownloadFile, err, "cannot create the staged file")
	}
	if err := u.fetchTo(ctx, fileURL, file); err != nil {
		file.Close()
		os.Remove(staged)
		return "", err
	}
	hold(staged, file)
	return staged, nil
}

// fetchTo writes the update's file to file and flushes it to disk.
func (u *Update) fetchTo(ctx context.Context, fileURL *url.URL, file *os.File) error {
	stall := u.StallTimeout
	if stall <= 0 {
		stall = defaultStallTimeout
	}
	answer, err := get(ctx, fileURL, stall)
	if err != nil {
		return err
	}
	defer answer.body.Close()
	where := answer.url.Redacted()
	if answer.contentLength >= 0 && answer.contentLength != u.Size {
		return newError(ErrDownloadMismatch, nil, "%s: %d bytes announced, the feed says %d", where,
			answer.contentLength, u.Size)
	}
	hash := sha256.New()
	buffer := make([]byte, 64<<10)
	var received int64
	for {
		n, err := answer.body.Read(buffer)
		if n > 0 {
			if received+int64(n) > u.Size {
				return newError(ErrDownloadMismatch, nil, "%s: more than the %d bytes the feed says", where, u.Size)
			}
			if _, err := file.Write(buffer[:n]); err != nil {
				return newError(ErrDownloadFile, err, "cannot write the staged file")
			}
			hash.Write(buffer[:n])
			received += int64(n)
			if u.OnProgress != nil {
				u.OnProgress(received, u.Size)
			}
		}
		if errors.Is(err, io.EOF) {
			break
		}
		if err != nil {
			return err
		}
	}
	if received != u.Size {
		return newError(ErrDownloadMismatch, nil, "%s: %d bytes, the feed says %d", where, received, u.Size)
	}
	if sum := hex.EncodeToString(hash.Sum(nil)); sum != asciiLower(u.SHA256) {
		return newError(ErrDownloadMismatch, nil, "%s: SHA-256 %s, the feed says %s", where, sum, u.SHA256)
	}
	if err := file.Sync(); err != nil {
		return newError(ErrDownloadFile, err, "cannot flush the staged file")
	}
	return nil
}
