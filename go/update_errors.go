package relauncher

import (
	"errors"
	"fmt"
	"net/url"
)

// The errors of CheckForUpdate and Download. The error returned wraps one of
// these, names the cause and the address or file concerned, and wraps the
// error underneath where there is one (the *url.Error of a failed request,
// the *fs.PathError of the file system): test for them with errors.Is.
var (
	// ErrFeedInsecure: an address of the feed, of a redirect or of the file
	// is neither https nor http to this machine (localhost, 127.x.y.z,
	// [::1]). Refused before any connection is made, or any name looked up.
	ErrFeedInsecure = errors.New("insecure feed address")
	// ErrFeedSignature: the manifest is not signed by any of the public
	// keys: the signature is missing (404 or 410), too long, or does not
	// verify. The feed may have been tampered with; do not update.
	ErrFeedSignature = errors.New("feed signature not valid")
	// ErrFeedProduct: the feed is signed, but for another product.
	ErrFeedProduct = errors.New("feed for another product")
	// ErrFeedExpired: the feed is signed, but its expiry time has passed: an
	// old manifest may be replayed to hold back an update.
	ErrFeedExpired = errors.New("feed expired")
	// ErrFeedMalformed: the manifest is signed but not as it must be: not a
	// JSON object, larger than 64 KiB, or a field is missing or wrong.
	ErrFeedMalformed = errors.New("malformed feed")
	// ErrFeedTransport: a request failed: no connection, no trusted
	// certificate, a status other than 200, more than 5 redirects, no data
	// for the stall timeout, or a body cut short. Try again later.
	ErrFeedTransport = errors.New("feed transfer failed")
	// ErrDownloadMismatch: the file downloaded is not the one the manifest
	// describes: another length or SHA-256. Nothing is kept.
	ErrDownloadMismatch = errors.New("download does not match the feed")
	// ErrDownloadFile: the staged file cannot be created, written or removed.
	// The error wraps the file system's: errors.Is(err, fs.ErrPermission)
	// when the executable's folder cannot be written.
	ErrDownloadFile = errors.New("staged file not writable")
	// ErrPublicKey: the key text holds no PEM block "PUBLIC KEY", or one that
	// is not an EC P-256 key. Checked before any request.
	ErrPublicKey = errors.New("bad public key")
	// ErrInvalidFeed: the Feed given is wrong: its URL is not an absolute
	// one, Product is empty, or Version is not 1 to 4 dot-separated decimal
	// numbers. Checked before any request.
	ErrInvalidFeed = errors.New("invalid feed settings")
	// ErrUpdateMislabelled: the feed offers a newer version, but its file is
	// the running executable, which reports an older version: the release
	// was built or labelled wrongly. Updating would loop.
	ErrUpdateMislabelled = errors.New("update mislabelled")
	// ErrUpdateDidNotTake: a staged file was found beside the executable, left
	// by an update that did not take. It has been removed; the next check
	// goes on to the feed.
	ErrUpdateDidNotTake = errors.New("update did not take")
	// ErrUpdateBusy: the staged file is held open by another instance (or by
	// this process, after its Download) that is handing it over. Nothing was
	// touched; check again later.
	ErrUpdateBusy = errors.New("update busy")
)

// updateError is one of the errors above, what happened and, where there is
// one, the error underneath.
type updateError struct {
	kind   error
	detail string
	cause  error
}

func newError(kind, cause error, format string, a ...interface{}) error {
	return &updateError{kind, fmt.Sprintf(format, a...), cause}
}

func (e *updateError) Error() string {
	if e.cause == nil {
		return "relauncher: " + e.detail
	}
	// A *url.Error repeats the address, which the detail names already.
	cause := e.cause
	var urlError *url.Error
	if errors.As(cause, &urlError) {
		cause = urlError.Err
	}
	return "relauncher: " + e.detail + ": " + cause.Error()
}

func (e *updateError) Is(target error) bool { return target == e.kind }

func (e *updateError) Unwrap() error { return e.cause }
