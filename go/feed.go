package relauncher

import (
	"context"
	"errors"
	"io"
	"net/url"
	"os"
	"time"
)

// Feed tells CheckForUpdate where to look for an update and what the running
// program is.
type Feed struct {
	// URL is the manifest's address: https, or http to this machine only
	// (localhost, 127.x.y.z, [::1]). Its signature is at the same address
	// with ".sig" added to the path.
	URL string
	// PublicKey is the text of one or more PEM blocks "PUBLIC KEY", each an
	// EC P-256 key. A manifest signed by any of them is accepted.
	PublicKey string
	// Product is the name of the product, which the manifest must give.
	Product string
	// Version is the running program's version: 1 to 4 dot-separated
	// decimal numbers.
	Version string
}

// Update is a newer release that a feed offers. Download fetches it.
type Update struct {
	// Version is the release's version, newer than the running one.
	Version string
	// Product is the manifest's product, which is Feed.Product.
	Product string
	// URL is the file's address, resolved against the manifest's.
	URL string
	// Size is the file's length in bytes.
	Size int64
	// SHA256 is the file's SHA-256, in lower-case hexadecimal.
	SHA256 string
	// Expires is the manifest's expiry time, zero when it has none.
	Expires time.Time

	// OnProgress, when set, is called by Download after each piece of the
	// file is written, with the bytes received so far and Size.
	OnProgress func(received, total int64)
	// StallTimeout is how long Download waits for anything to arrive before
	// it gives up; zero means 30 seconds. A file that keeps arriving is
	// never cut short, however long it takes.
	StallTimeout time.Duration
}

// CheckForUpdate asks feed whether a release newer than feed.Version is out,
// and returns it, or nil and nil when there is none. The executable that it
// checks for is this process's own (os.Executable).
//
// Before the feed is asked, it looks for a staged file left beside the
// executable ("<executable>.new"): one that an update that did not take left
// behind is removed, and ErrUpdateDidNotTake returned; one that another
// instance holds open gives ErrUpdateBusy.
//
// The manifest and its signature are fetched, the signature is verified over
// the manifest's exact bytes, and only then is the manifest read. A newer
// release whose file has the SHA-256 of this executable gives
// ErrUpdateMislabelled. See the package documentation for the errors.
func CheckForUpdate(ctx context.Context, feed Feed) (*Update, error) {
	feedURL, running, err := checkFeed(feed)
	if err != nil {
		return nil, err
	}
	keys, err := parsePublicKeys(feed.PublicKey)
	if err != nil {
		return nil, err
	}
	if err := checkTransport(feedURL); err != nil {
		return nil, err
	}
	self, err := os.Executable()
	if err != nil {
		return nil, newError(ErrDownloadFile, err, "cannot find this executable")
	}
	if err := removeLeftover(self + ".new"); err != nil {
		return nil, err
	}

	data, manifestURL, err := fetchManifest(ctx, feedURL)
	if err != nil {
		return nil, err
	}
	signatureURL := signatureAddress(manifestURL)
	signature, err := fetchSignature(ctx, signatureURL)
	if err != nil {
		return nil, err
	}
	if err := verifySignature(keys, data, signature); err != nil {
		return nil, newError(ErrFeedSignature, nil, "%s: %v (signature from %s)", manifestURL.Redacted(), err,
			signatureURL.Redacted())
	}

	m, err := parseManifest(data)
	if err != nil {
		return nil, newError(ErrFeedMalformed, nil, "%s: %v", manifestURL.Redacted(), err)
	}
	if m.product != feed.Product {
		return nil, newError(ErrFeedProduct, nil, "%s is for product %q, not %q", manifestURL.Redacted(), m.product,
			feed.Product)
	}
	if !m.expires.IsZero() && !m.expires.After(time.Now()) {
		return nil, newError(ErrFeedExpired, nil, "%s expired at %s", manifestURL.Redacted(),
			m.expires.Format(time.RFC3339))
	}
	fileURL, err := manifestURL.Parse(m.file)
	if err == nil && (fileURL.Scheme == "http" || fileURL.Scheme == "https") && fileURL.Host == "" {
		err = errors.New("no host")
	}
	if err != nil {
		return nil, newError(ErrFeedMalformed, err, "%s: \"file\" %q is not an address", manifestURL.Redacted(), m.file)
	}
	if err := checkTransport(fileURL); err != nil {
		return nil, err
	}
	offered, _ := parseVersion(m.version)
	if compareVersions(offered, running) <= 0 {
		return nil, nil
	}
	if isFileOf(self, m.sha256) {
		return nil, newError(ErrUpdateMislabelled, nil, "the feed offers %s, but its file is this executable, "+
			"which reports %s", m.version, feed.Version)
	}
	return &Update{
		Version: m.version,
		Product: m.product,
		URL:     fileURL.String(),
		Size:    m.size,
		SHA256:  m.sha256,
		Expires: m.expires,
	}, nil
}

// checkFeed returns the feed's address and the running version, or an
// error wrapping ErrInvalidFeed.
func checkFeed(feed Feed) (*url.URL, []string, error) {
	feedURL, err := url.Parse(feed.URL)
	if err != nil {
		return nil, nil, newError(ErrInvalidFeed, err, "the feed's URL")
	}
	if !feedURL.IsAbs() || (feedURL.Scheme == "http" || feedURL.Scheme == "https") && feedURL.Host == "" {
		return nil, nil, newError(ErrInvalidFeed, nil, "the feed's URL %q is not an absolute URL", feed.URL)
	}
	if feed.Product == "" {
		return nil, nil, newError(ErrInvalidFeed, nil, "no product given")
	}
	running, ok := parseVersion(feed.Version)
	if !ok {
		return nil, nil, newError(ErrInvalidFeed, nil, "the running version %q is not 1 to 4 dot-separated numbers",
			feed.Version)
	}
	return feedURL, running, nil
}

// fetchManifest returns the manifest's bytes, up to one more than the most
// that is read, and the address that answered after redirects.
func fetchManifest(ctx context.Context, u *url.URL) ([]byte, *url.URL, error) {
	answer, err := get(ctx, u, defaultStallTimeout)
	if err != nil {
		return nil, nil, err
	}
	defer answer.body.Close()
	data, err := io.ReadAll(io.LimitReader(answer.body, maxManifestSize+1))
	if err != nil {
		return nil, nil, err
	}
	if len(data) > maxManifestSize {
		return nil, nil, newError(ErrFeedMalformed, nil, "%s: larger than 64 KiB", answer.url.Redacted())
	}
	return data, answer.url, nil
}

// signatureAddress is the manifest's address with ".sig" added to its path,
// its query kept and its fragment dropped.
func signatureAddress(manifestURL *url.URL) *url.URL {
	u := *manifestURL
	u.Path += ".sig"
	if u.RawPath != "" {
		u.RawPath += ".sig"
	}
	u.Fragment, u.RawFragment = "", ""
	return &u
}

// fetchSignature returns the signature's bytes, up to one more than the most
// that is taken. A signature that is not there (404, 410) is a signature
// error, not one of the transport.
func fetchSignature(ctx context.Context, u *url.URL) ([]byte, error) {
	answer, err := get(ctx, u, defaultStallTimeout)
	var status *statusError
	if errors.As(err, &status) && (status.code == 404 || status.code == 410) {
		return nil, newError(ErrFeedSignature, status, "no signature at %s", u.Redacted())
	}
	if err != nil {
		return nil, err
	}
	defer answer.body.Close()
	return io.ReadAll(io.LimitReader(answer.body, maxSignatureSize+1))
}
