package relauncher

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"strconv"
	"strings"
	"sync/atomic"
	"time"
)

const (
	userAgent      = "relauncher-go"
	maxRedirects   = 5
	connectTimeout = 30 * time.Second
)

// How long a request may go without receiving anything, waiting for the
// headers or within the body, when Update.StallTimeout is zero, and always
// for the check. Internal tests shorten it.
var defaultStallTimeout = 30 * time.Second

// The transport of every request. Internal tests put in one that trusts
// their own certificate authority.
var transport http.RoundTripper = newTransport(nil)

// newTransport is the transport for requests that trust roots, or the
// system's certificate authorities when roots is nil. No content coding is
// asked for, so that Content-Length counts the file's own bytes.
func newTransport(roots *x509.CertPool) *http.Transport {
	return &http.Transport{
		Proxy:              http.ProxyFromEnvironment,
		DialContext:        (&net.Dialer{Timeout: connectTimeout, KeepAlive: 30 * time.Second}).DialContext,
		TLSClientConfig:    &tls.Config{RootCAs: roots},
		ForceAttemptHTTP2:  true,
		DisableCompression: true,
		MaxIdleConns:       10,
		IdleConnTimeout:    90 * time.Second,
	}
}

// checkTransport refuses an address that is neither https nor http to this
// machine, before anything is sent or looked up.
func checkTransport(u *url.URL) error {
	switch {
	case u.Scheme == "https":
		return nil
	case u.Scheme != "http":
		return newError(ErrFeedInsecure, nil, "%s: neither https nor http", u.Redacted())
	case !isLoopback(u):
		return newError(ErrFeedInsecure, nil,
			"%s: plain http, to a host other than localhost, 127.x.y.z or [::1]", u.Redacted())
	}
	return nil
}

// isLoopback tells whether u's host is localhost (in any case), an IPv4
// address 127.x.y.z in plain dotted decimal, or [::1].
func isLoopback(u *url.URL) bool {
	host := u.Hostname()
	if asciiLower(host) == "localhost" {
		return true
	}
	if strings.HasPrefix(u.Host, "[") {
		ip := net.ParseIP(host)
		return ip != nil && ip.To4() == nil && ip.Equal(net.IPv6loopback)
	}
	numbers := strings.Split(host, ".")
	if len(numbers) != 4 || numbers[0] != "127" {
		return false
	}
	for _, number := range numbers {
		// No leading zeros: some read them as octal, some as decimal.
		n, err := strconv.Atoi(number)
		if err != nil || n < 0 || n > 255 || strconv.Itoa(n) != number {
			return false
		}
	}
	return true
}

// response is the body of a request answered with 200, after redirects,
// and the address that answered.
type response struct {
	url           *url.URL
	body          io.ReadCloser
	contentLength int64 // -1 when not known
}

// statusError is a status other than 200 (or a redirect).
type statusError struct{ code int }

func (e *statusError) Error() string {
	return fmt.Sprintf("HTTP status %d %s", e.code, http.StatusText(e.code))
}

// get asks for u with GET, following redirects by hand so that each address
// is checked for the transport first. The request fails when nothing is
// received for stall, waiting for the headers or within the body, but
// otherwise takes as long as the body keeps arriving. The caller closes the
// body.
func get(ctx context.Context, u *url.URL, stall time.Duration) (*response, error) {
	watch := watchStall(ctx, stall)
	client := &http.Client{
		Transport: transport,
		CheckRedirect: func(*http.Request, []*http.Request) error {
			return http.ErrUseLastResponse
		},
	}
	for redirects := 0; ; redirects++ {
		if err := checkTransport(u); err != nil {
			watch.stop()
			return nil, err
		}
		request, err := http.NewRequestWithContext(watch.ctx, http.MethodGet, u.String(), nil)
		if err != nil {
			watch.stop()
			return nil, newError(ErrFeedTransport, err, "cannot ask for %s", u.Redacted())
		}
		request.Header.Set("User-Agent", userAgent)
		answer, err := client.Do(request)
		if err != nil {
			watch.stop()
			return nil, watch.failed(u, err)
		}
		watch.received()
		location := answer.Header.Get("Location")
		if isRedirect(answer.StatusCode) && location != "" {
			answer.Body.Close()
			if redirects == maxRedirects {
				watch.stop()
				return nil, newError(ErrFeedTransport, nil, "%s: more than %d redirects", u.Redacted(), maxRedirects)
			}
			next, err := u.Parse(location)
			if err != nil {
				watch.stop()
				return nil, newError(ErrFeedTransport, err, "%s: redirect to a bad address", u.Redacted())
			}
			// Whoever chose https chose it for every answer: not even this
			// machine's http takes over.
			if u.Scheme == "https" && next.Scheme == "http" {
				watch.stop()
				return nil, newError(ErrFeedInsecure, nil, "%s: redirect from https to http: %s", u.Redacted(),
					next.Redacted())
			}
			u = next
			continue
		}
		if answer.StatusCode != http.StatusOK {
			answer.Body.Close()
			watch.stop()
			return nil, newError(ErrFeedTransport, &statusError{answer.StatusCode}, "%s", u.Redacted())
		}
		return &response{u, &watchedBody{answer.Body, watch, u}, answer.ContentLength}, nil
	}
}

func isRedirect(status int) bool {
	switch status {
	case http.StatusMovedPermanently, http.StatusFound, http.StatusSeeOther, http.StatusTemporaryRedirect,
		http.StatusPermanentRedirect:
		return true
	}
	return false
}

// stallWatch cancels a request that receives nothing for its timeout.
type stallWatch struct {
	ctx     context.Context
	cancel  context.CancelFunc
	timer   *time.Timer
	timeout time.Duration
	stalled int32 // set atomically when the timer has cancelled the request
}

func watchStall(ctx context.Context, timeout time.Duration) *stallWatch {
	w := &stallWatch{timeout: timeout}
	w.ctx, w.cancel = context.WithCancel(ctx)
	w.timer = time.AfterFunc(timeout, func() {
		atomic.StoreInt32(&w.stalled, 1)
		w.cancel()
	})
	return w
}

// received starts the timeout again.
func (w *stallWatch) received() { w.timer.Reset(w.timeout) }

func (w *stallWatch) stop() {
	w.timer.Stop()
	w.cancel()
}

// failed is the error for a request to u that failed with err, which is the
// request's cancellation when it stalled.
func (w *stallWatch) failed(u *url.URL, err error) error {
	if atomic.LoadInt32(&w.stalled) != 0 {
		return newError(ErrFeedTransport, nil, "%s: nothing received for %v", u.Redacted(), w.timeout)
	}
	return newError(ErrFeedTransport, err, "%s", u.Redacted())
}

// watchedBody restarts the stall timeout on every read that brings data.
type watchedBody struct {
	body  io.ReadCloser
	watch *stallWatch
	url   *url.URL
}

func (b *watchedBody) Read(p []byte) (int, error) {
	n, err := b.body.Read(p)
	if n > 0 {
		b.watch.received()
	}
	if err != nil && err != io.EOF {
		err = b.watch.failed(b.url, err)
	}
	return n, err
}

func (b *watchedBody) Close() error {
	err := b.body.Close()
	b.watch.stop()
	return err
}
