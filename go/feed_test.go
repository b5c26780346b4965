package relauncher

import (
	"bytes"
	"context"
	"errors"
	"io"
	"log"
	"net"
	"net/http"
	"net/http/httptest"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"testing"
	"time"
)

func TestCheckOffersANewerSignedRelease(t *testing.T) {
	for _, c := range []struct {
		name    string
		secure  bool
		prepare func(s *site, feed *Feed)
		// The file's address, of the site; and requests that must have
		// been made.
		file  string
		asked []string
	}{
		{name: "http to 127.0.0.1", file: "/feed/app.exe",
			prepare: func(s *site, feed *Feed) { s.publish("/feed/latest.json", manifestText(), keyA) }},
		{name: "https to localhost", secure: true, file: "/feed/app.exe",
			prepare: func(s *site, feed *Feed) { s.publish("/feed/latest.json", manifestText(), keyA) }},
		{name: "the query is kept for the signature", file: "/feed/app.exe",
			asked: []string{"/feed/latest.json?channel=beta&n=1", "/feed/latest.json.sig?channel=beta&n=1"},
			prepare: func(s *site, feed *Feed) {
				s.publish("/feed/latest.json", manifestText(), keyA)
				feed.URL += "?channel=beta&n=1"
			}},
		{name: "five redirects, the last one relative", secure: true, file: "/feed/app.exe",
			asked: []string{"/1", "/2", "/3", "/4", "/5", "/feed/latest.json", "/feed/latest.json.sig"},
			prepare: func(s *site, feed *Feed) {
				s.redirect("/1", s.url("/2"), http.StatusMovedPermanently)
				s.redirect("/2", "/3", http.StatusFound)
				s.redirect("/3", s.url("/4"), http.StatusSeeOther)
				s.redirect("/4", "5", http.StatusTemporaryRedirect)
				s.redirect("/5", "feed/latest.json", http.StatusPermanentRedirect)
				s.publish("/feed/latest.json", manifestText(), keyA)
				feed.URL = s.url("/1")
			}},
		{name: "redirects that each take most of the stall time", file: "/feed/app.exe",
			prepare: func(s *site, feed *Feed) {
				for hop, next := range map[string]string{"/1": "/2", "/2": "/3", "/3": "/feed/latest.json"} {
					next := next
					s.handle(hop, func(w http.ResponseWriter, r *http.Request) {
						time.Sleep(defaultStallTimeout * 6 / 10)
						http.Redirect(w, r, next, http.StatusFound)
					})
				}
				s.publish("/feed/latest.json", manifestText(), keyA)
				feed.URL = s.url("/1")
			}},
		{name: "a file relative to the manifest's folder's parent", file: "/releases/2.0.0/app.exe",
			prepare: func(s *site, feed *Feed) {
				s.publish("/feed/latest.json", manifestText("file", `"../releases/2.0.0/app.exe"`), keyA)
				s.serve("/releases/2.0.0/app.exe", payload)
			}},
		{name: "a file at an absolute address", file: "/elsewhere/app.exe",
			prepare: func(s *site, feed *Feed) {
				s.publish("/feed/latest.json", manifestText("file", `"`+s.url("/elsewhere/app.exe")+`"`), keyA)
				s.serve("/elsewhere/app.exe", payload)
			}},
		{name: "signed by the second of two keys", file: "/feed/app.exe",
			prepare: func(s *site, feed *Feed) {
				s.publish("/feed/latest.json", manifestText(), keyB)
				feed.PublicKey = publicA + publicB
			}},
		{name: "1.10.0 is newer than 1.9.0", file: "/feed/app.exe",
			prepare: func(s *site, feed *Feed) {
				s.publish("/feed/latest.json", manifestText("version", `"1.10.0"`), keyA)
				feed.Version = "1.9.0"
			}},
	} {
		t.Run(c.name, func(t *testing.T) {
			defer func(previous time.Duration) { defaultStallTimeout = previous }(defaultStallTimeout)
			defaultStallTimeout = time.Second
			s := newSite(t, c.secure)
			feed := demoFeed(s, "/feed/latest.json")
			c.prepare(s, &feed)
			update, err := CheckForUpdate(context.Background(), feed)
			if err != nil || update == nil {
				t.Fatalf("got %v, %v", update, err)
			}
			if update.Product != "demo" || update.URL != s.url(c.file) || update.Size != int64(len(payload)) ||
				update.SHA256 != payloadSHA256 || !update.Expires.IsZero() {
				t.Errorf("got %+v", update)
			}
			if asked := s.requests(); len(asked) < len(c.asked) || !equalStrings(asked[:len(c.asked)], c.asked) {
				t.Errorf("asked for %q, want %q first", asked, c.asked)
			}
			// What it offers can be downloaded.
			target := filepath.Join(t.TempDir(), "app.exe")
			staged, err := update.Download(context.Background(), target)
			if err != nil {
				t.Fatal(err)
			}
			defer release(staged)
			if got, _ := os.ReadFile(staged); !bytes.Equal(got, payload) {
				t.Errorf("%s holds %d bytes, not the file", staged, len(got))
			}
		})
	}
}

func TestCheckReadsTheFieldsOfTheManifest(t *testing.T) {
	s := newSite(t, false)
	manifest := manifestText("sha256", `"`+strings.ToUpper(payloadSHA256)+`"`, "size", "3.072e5",
		"expires", `"2999-12-31t23:59:59.25Z"`, "notes", `{"any": ["thing"]}`)
	s.publish("/feed/latest.json", manifest, keyA)
	update, err := CheckForUpdate(context.Background(), demoFeed(s, "/feed/latest.json"))
	if err != nil {
		t.Fatal(err)
	}
	want := Update{Version: "2.0.0", Product: "demo", URL: s.url("/feed/app.exe"), Size: 307200,
		SHA256: payloadSHA256, Expires: time.Date(2999, 12, 31, 23, 59, 59, 250e6, time.UTC)}
	if update.Version != want.Version || update.Product != want.Product || update.URL != want.URL ||
		update.Size != want.Size || update.SHA256 != want.SHA256 || !update.Expires.Equal(want.Expires) {
		t.Errorf("got %+v, want %+v", update, want)
	}
}

func TestCheckOffersOnlyANewerVersion(t *testing.T) {
	s := newSite(t, false)
	for _, c := range []struct {
		running, offered string
		newer            bool
	}{
		{"1.0.0", "1.0.0", false},
		{"2.0.0", "1.9.9", false},
		{"1.10.0", "1.9.0", false},
		{"1.9.0", "1.10.0", true},
		{"1.2", "1.2.0.0", false},
		{"1.2.0.0", "1.2.0.1", true},
		{"1.02", "1.2", false},
		{"0.9", "1", true},
		{"1.99999999999999999999", "1.100000000000000000000", true},
		{"1.100000000000000000000", "1.99999999999999999999", false},
	} {
		s.publish("/feed/latest.json", manifestText("version", `"`+c.offered+`"`), keyA)
		feed := demoFeed(s, "/feed/latest.json")
		feed.Version = c.running
		update, err := CheckForUpdate(context.Background(), feed)
		if err != nil || (update != nil) != c.newer {
			t.Errorf("%s running, %s offered: got %+v, %v", c.running, c.offered, update, err)
		}
	}
}

func TestCheckRejectsWhatCannotBeTrusted(t *testing.T) {
	// Unlike the site's own, this certificate is not from the test
	// authority.
	untrusted := httptest.NewUnstartedServer(http.NotFoundHandler())
	untrusted.Config.ErrorLog = log.New(io.Discard, "", 0) // the handshake that fails
	untrusted.StartTLS()
	defer untrusted.Close()
	closed, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	refused := "http://" + closed.Addr().String() + "/latest.json"
	closed.Close()

	stalled := func(w http.ResponseWriter, r *http.Request) {
		select {
		case <-r.Context().Done():
		case <-time.After(10 * time.Second):
		}
	}
	signed := func(s *site, manifest string) {
		s.publish("/feed/latest.json", manifest, keyA)
	}
	for _, c := range []struct {
		name    string
		secure  bool
		prepare func(s *site, feed *Feed)
		want    error
		// Words of the message, such as an address of the site.
		mention string
		// No request at all may be made.
		asksNothing bool
	}{
		{name: "signed by another key", want: ErrFeedSignature, mention: "/feed/latest.json",
			prepare: func(s *site, feed *Feed) { s.publish("/feed/latest.json", manifestText(), keyB) }},
		{name: "altered after signing", want: ErrFeedSignature,
			prepare: func(s *site, feed *Feed) {
				signed(s, manifestText())
				s.serve("/feed/latest.json", []byte(manifestText("version", `"9.0.0"`)))
			}},
		{name: "not JSON and not signed", want: ErrFeedSignature,
			prepare: func(s *site, feed *Feed) {
				signed(s, manifestText())
				s.serve("/feed/latest.json", []byte("<html>"))
			}},
		{name: "no signature (404)", want: ErrFeedSignature, mention: "/feed/latest.json.sig",
			prepare: func(s *site, feed *Feed) { s.serve("/feed/latest.json", []byte(manifestText())) }},
		{name: "signature gone (410)", want: ErrFeedSignature,
			prepare: func(s *site, feed *Feed) {
				signed(s, manifestText())
				s.handle("/feed/latest.json.sig", func(w http.ResponseWriter, r *http.Request) {
					w.WriteHeader(http.StatusGone)
				})
			}},
		{name: "signature with a byte after the DER", want: ErrFeedSignature,
			prepare: func(s *site, feed *Feed) {
				signed(s, manifestText())
				s.serve("/feed/latest.json.sig", append(sign(t, keyA, []byte(manifestText())), 0))
			}},
		{name: "signature longer than 1024 bytes", want: ErrFeedSignature, mention: "1024",
			prepare: func(s *site, feed *Feed) {
				signed(s, manifestText())
				s.serve("/feed/latest.json.sig", append(sign(t, keyA, []byte(manifestText())), make([]byte, 1024)...))
			}},
		{name: "signature answered with 500", want: ErrFeedTransport, mention: "500",
			prepare: func(s *site, feed *Feed) {
				signed(s, manifestText())
				s.handle("/feed/latest.json.sig", func(w http.ResponseWriter, r *http.Request) {
					w.WriteHeader(http.StatusInternalServerError)
				})
			}},

		{name: "another product", want: ErrFeedProduct, mention: `"other"`,
			prepare: func(s *site, feed *Feed) { signed(s, manifestText("product", `"other"`)) }},
		{name: "another product, and expired", want: ErrFeedProduct,
			prepare: func(s *site, feed *Feed) {
				signed(s, manifestText("product", `"Demo"`, "expires", `"2001-01-01T00:00:00Z"`))
			}},
		{name: "expired", want: ErrFeedExpired, mention: "2001-01-01T00:00:00Z",
			prepare: func(s *site, feed *Feed) { signed(s, manifestText("expires", `"2001-01-01T00:00:00Z"`)) }},
		{name: "expired, and not newer", want: ErrFeedExpired,
			prepare: func(s *site, feed *Feed) {
				signed(s, manifestText("expires", `"2001-01-01T00:00:00Z"`, "version", `"0.1"`))
			}},

		{name: "version as a number", want: ErrFeedMalformed, mention: "version",
			prepare: func(s *site, feed *Feed) { signed(s, manifestText("version", "2")) }},
		{name: "not JSON", want: ErrFeedMalformed,
			prepare: func(s *site, feed *Feed) { signed(s, "{\"product\": \"demo\",}") }},
		{name: "no sha256", want: ErrFeedMalformed, mention: "sha256",
			prepare: func(s *site, feed *Feed) { signed(s, manifestText("sha256", "")) }},
		{name: "a byte order mark", want: ErrFeedMalformed, mention: "byte order mark",
			prepare: func(s *site, feed *Feed) { signed(s, "\xEF\xBB\xBF"+manifestText()) }},
		{name: "size 1.5", want: ErrFeedMalformed,
			prepare: func(s *site, feed *Feed) { signed(s, manifestText("size", "1.5")) }},
		{name: "larger than 64 KiB", want: ErrFeedMalformed, mention: "64 KiB",
			prepare: func(s *site, feed *Feed) {
				short := manifestText("padding", `""`)
				signed(s, manifestText("padding", `"`+strings.Repeat("x", 65537-len(short))+`"`))
			}},
		{name: "a file at https with no host", want: ErrFeedMalformed, mention: "no host",
			prepare: func(s *site, feed *Feed) { signed(s, manifestText("file", `"https:app.exe"`)) }},
		{name: "a file that is no address", want: ErrFeedMalformed,
			prepare: func(s *site, feed *Feed) { signed(s, manifestText("file", `"http://[::1"`)) }},

		{name: "http to another host", want: ErrFeedInsecure, mention: "192.0.2.1", asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.URL = "http://192.0.2.1/latest.json" }},
		{name: "http to a name that does not resolve", want: ErrFeedInsecure, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.URL = "http://updates.invalid/latest.json" }},
		{name: "ftp", want: ErrFeedInsecure, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.URL = "ftp://127.0.0.1/latest.json" }},
		{name: "redirect to http elsewhere", want: ErrFeedInsecure, mention: "192.0.2.1",
			prepare: func(s *site, feed *Feed) {
				s.redirect("/feed/latest.json", "http://192.0.2.1/latest.json", http.StatusFound)
			}},
		{name: "https redirected to http elsewhere", secure: true, want: ErrFeedInsecure,
			prepare: func(s *site, feed *Feed) {
				s.redirect("/feed/latest.json", "http://updates.invalid/latest.json", http.StatusMovedPermanently)
			}},
		{name: "https redirected to http on this machine", secure: true, want: ErrFeedInsecure,
			mention: "from https to http",
			prepare: func(s *site, feed *Feed) {
				s.redirect("/feed/latest.json", "http://127.0.0.1:1/latest.json", http.StatusFound)
			}},
		{name: "a file over http elsewhere", want: ErrFeedInsecure, mention: "192.0.2.1",
			prepare: func(s *site, feed *Feed) { signed(s, manifestText("file", `"http://192.0.2.1/app.exe"`)) }},
		{name: "a file on another host, at an address relative to the scheme", want: ErrFeedInsecure,
			prepare: func(s *site, feed *Feed) { signed(s, manifestText("file", `"//192.0.2.1/app.exe"`)) }},

		{name: "manifest answered with 500", want: ErrFeedTransport, mention: "500",
			prepare: func(s *site, feed *Feed) {
				s.handle("/feed/latest.json", func(w http.ResponseWriter, r *http.Request) {
					w.WriteHeader(http.StatusInternalServerError)
				})
			}},
		{name: "six redirects", want: ErrFeedTransport, mention: "redirects",
			prepare: func(s *site, feed *Feed) {
				signed(s, manifestText())
				for i := 1; i <= 6; i++ {
					s.redirect("/"+strconv.Itoa(i), "/"+strconv.Itoa(i+1), http.StatusFound)
				}
				s.redirect("/7", "/feed/latest.json", http.StatusFound)
				feed.URL = s.url("/2")
			}},
		{name: "a redirect without a Location", want: ErrFeedTransport,
			prepare: func(s *site, feed *Feed) {
				s.handle("/feed/latest.json", func(w http.ResponseWriter, r *http.Request) {
					w.WriteHeader(http.StatusFound)
				})
			}},
		{name: "a certificate of no trusted authority", want: ErrFeedTransport, mention: untrusted.URL,
			prepare: func(s *site, feed *Feed) { feed.URL = untrusted.URL + "/latest.json" }},
		{name: "connection refused", want: ErrFeedTransport, mention: refused,
			prepare: func(s *site, feed *Feed) { feed.URL = refused }},
		{name: "manifest cut short", want: ErrFeedTransport,
			prepare: func(s *site, feed *Feed) {
				s.handle("/feed/latest.json", func(w http.ResponseWriter, r *http.Request) {
					w.Header().Set("Content-Length", "1000")
					w.Write([]byte(manifestText()[:20]))
				})
			}},
		{name: "no headers within the stall time", want: ErrFeedTransport, mention: "nothing received",
			prepare: func(s *site, feed *Feed) { s.handle("/feed/latest.json", stalled) }},
		{name: "the signature's body stalls", want: ErrFeedTransport, mention: "latest.json.sig",
			prepare: func(s *site, feed *Feed) {
				signed(s, manifestText())
				s.handle("/feed/latest.json.sig", func(w http.ResponseWriter, r *http.Request) {
					w.Header().Set("Content-Length", "70")
					w.Write([]byte{0x30})
					w.(http.Flusher).Flush()
					stalled(w, r)
				})
			}},

		{name: "a relative URL", want: ErrInvalidFeed, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.URL = "/feed/latest.json" }},
		{name: "no host", want: ErrInvalidFeed, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.URL = "https:///latest.json" }},
		{name: "a URL that does not parse", want: ErrInvalidFeed, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.URL = "https://local host/latest.json" }},
		{name: "no product", want: ErrInvalidFeed, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.Product = "" }},
		{name: "five numbers in the version", want: ErrInvalidFeed, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.Version = "1.2.3.4.5" }},
		{name: "a letter in the version", want: ErrInvalidFeed, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.Version = "v1.2" }},
		{name: "an empty number in the version", want: ErrInvalidFeed, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.Version = "1..2" }},

		{name: "no key", want: ErrPublicKey, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.PublicKey = "" }},
		{name: "a certificate, not a key", want: ErrPublicKey, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.PublicKey = caCertificate }},
		{name: "an RSA key", want: ErrPublicKey, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.PublicKey = publicRSA }},
		{name: "a P-384 key", want: ErrPublicKey, mention: "P-384", asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.PublicKey = publicP384 }},
		{name: "a P-256 key and an RSA key", want: ErrPublicKey, asksNothing: true,
			prepare: func(s *site, feed *Feed) { feed.PublicKey = publicA + publicRSA }},
		{name: "a key that is not DER", want: ErrPublicKey, asksNothing: true,
			prepare: func(s *site, feed *Feed) {
				feed.PublicKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"
			}},
		{name: "a P-256 key and a block that is not base64", want: ErrPublicKey, mention: "cannot be read",
			asksNothing: true,
			prepare: func(s *site, feed *Feed) {
				feed.PublicKey = publicA + "-----BEGIN PUBLIC KEY-----\n!!!\n-----END PUBLIC KEY-----\n"
			}},
	} {
		t.Run(c.name, func(t *testing.T) {
			defer func(previous time.Duration) { defaultStallTimeout = previous }(defaultStallTimeout)
			defaultStallTimeout = time.Second
			s := newSite(t, c.secure)
			feed := demoFeed(s, "/feed/latest.json")
			c.prepare(s, &feed)
			update, err := CheckForUpdate(context.Background(), feed)
			if !errors.Is(err, c.want) || update != nil {
				t.Fatalf("got %+v, %v; want %v", update, err, c.want)
			}
			if !strings.HasPrefix(err.Error(), "relauncher: ") || !strings.Contains(err.Error(), c.mention) {
				t.Errorf("the message does not name %q: %v", c.mention, err)
			}
			if asked := s.requests(); c.asksNothing && len(asked) > 0 {
				t.Errorf("asked for %q", asked)
			}
		})
	}
}

func TestCheckWrapsTheErrorOfTheRequest(t *testing.T) {
	ctx, cancel := context.WithCancel(context.Background())
	cancel()
	s := newSite(t, false)
	_, err := CheckForUpdate(ctx, demoFeed(s, "/feed/latest.json"))
	if !errors.Is(err, ErrFeedTransport) || !errors.Is(err, context.Canceled) {
		t.Errorf("got %v", err)
	}
}

// The executable that the check is for is the test's own.
func TestCheckLooksForAStagedFileLeftBesideTheExecutable(t *testing.T) {
	self, err := os.Executable()
	if err != nil {
		t.Fatal(err)
	}
	staged := self + ".new"
	for _, c := range []struct {
		name    string
		leave   func(t *testing.T, s *site)
		want    error
		removed bool
	}{
		{"left by an update that did not take", func(t *testing.T, s *site) {
			if err := os.WriteFile(staged, []byte("old download"), 0o755); err != nil {
				t.Fatal(err)
			}
		}, ErrUpdateDidNotTake, true},
		{"held by this process after its download", func(t *testing.T, s *site) {
			// To this executable's staged file.
			if _, err := updateAt(s, "/feed/app.exe").Download(context.Background(), ""); err != nil {
				t.Fatal(err)
			}
		}, ErrUpdateBusy, false},
		{"cannot be removed", func(t *testing.T, s *site) {
			if err := os.MkdirAll(filepath.Join(staged, "inside"), 0o755); err != nil {
				t.Fatal(err)
			}
		}, ErrDownloadFile, false},
	} {
		t.Run(c.name, func(t *testing.T) {
			defer os.RemoveAll(staged)
			defer release(staged)
			s := newSite(t, false)
			s.publish("/feed/latest.json", manifestText(), keyA)
			c.leave(t, s)
			asked := len(s.requests())
			update, err := CheckForUpdate(context.Background(), demoFeed(s, "/feed/latest.json"))
			if !errors.Is(err, c.want) || update != nil || !strings.Contains(err.Error(), staged) {
				t.Fatalf("got %+v, %v; want %v naming %s", update, err, c.want, staged)
			}
			if requests := s.requests(); len(requests) > asked {
				t.Errorf("the feed was asked for %q", requests[asked:])
			}
			if _, err := os.Lstat(staged); (err == nil) == c.removed {
				t.Errorf("removed: %t, want %t", err != nil, c.removed)
			}
			if !c.removed {
				return
			}
			// Once it is gone, the next check goes on to the feed.
			if update, err := CheckForUpdate(context.Background(), demoFeed(s, "/feed/latest.json")); update == nil {
				t.Errorf("the next check: %v", err)
			}
		})
	}
}

func TestCheckRefusesAReleaseWhoseFileIsThisExecutable(t *testing.T) {
	self, err := os.Executable()
	if err != nil {
		t.Fatal(err)
	}
	executable, err := os.ReadFile(self)
	if err != nil {
		t.Fatal(err)
	}
	mislabelled := func(version string) string {
		return manifestText("version", `"`+version+`"`, "sha256", `"`+sha256Hex(executable)+`"`,
			"size", strconv.Itoa(len(executable)))
	}
	s := newSite(t, false)
	s.publish("/feed/latest.json", mislabelled("2.0.0"), keyA)
	update, err := CheckForUpdate(context.Background(), demoFeed(s, "/feed/latest.json"))
	if !errors.Is(err, ErrUpdateMislabelled) || update != nil ||
		!strings.Contains(err.Error(), "offers 2.0.0") || !strings.Contains(err.Error(), "reports 1.0.0") {
		t.Errorf("got %+v, %v", update, err)
	}
	// Not newer: there is nothing to say.
	s.publish("/feed/latest.json", mislabelled("1.0.0"), keyA)
	if update, err := CheckForUpdate(context.Background(), demoFeed(s, "/feed/latest.json")); update != nil || err != nil {
		t.Errorf("not newer: got %+v, %v", update, err)
	}
}

func equalStrings(a, b []string) bool {
	if len(a) != len(b) {
		return false
	}
	for i := range a {
		if a[i] != b[i] {
			return false
		}
	}
	return true
}
