package relauncher

import (
	"bytes"
	"context"
	"errors"
	"io/fs"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"testing"
	"time"
)

// progress notes the calls of OnProgress.
type progress struct{ received, total []int64 }

func (p *progress) note(received, total int64) {
	p.received = append(p.received, received)
	p.total = append(p.total, total)
}

// check tells what is wrong with the calls for a file of size bytes that
// arrived whole.
func (p *progress) check(size int64) string {
	if len(p.received) == 0 {
		return "no calls"
	}
	for i, received := range p.received {
		if p.total[i] != size || received <= 0 || i > 0 && received < p.received[i-1] {
			return "calls " + strconv.Itoa(i) + ": " + strconv.FormatInt(received, 10) + " of " +
				strconv.FormatInt(p.total[i], 10)
		}
	}
	if last := p.received[len(p.received)-1]; last != size {
		return "ended at " + strconv.FormatInt(last, 10)
	}
	return ""
}

func updateAt(s *site, path string) *Update {
	return &Update{Version: "2.0.0", Product: "demo", URL: s.url(path), Size: int64(len(payload)), SHA256: payloadSHA256}
}

// in pieces serves payload in n pieces, pause apart, with no Content-Length.
func inPieces(n int, pause time.Duration) http.HandlerFunc {
	return func(w http.ResponseWriter, r *http.Request) {
		size := len(payload) / n
		for i := 0; i < n; i++ {
			piece := payload[i*size : (i+1)*size]
			if i == n-1 {
				piece = payload[i*size:]
			}
			w.Write(piece)
			w.(http.Flusher).Flush()
			time.Sleep(pause)
		}
	}
}

func TestDownloadStagesTheFileAndHoldsItOpen(t *testing.T) {
	for _, c := range []struct {
		name   string
		secure bool
		serve  http.HandlerFunc
		stall  time.Duration
	}{
		{name: "with a Content-Length", serve: func(w http.ResponseWriter, r *http.Request) {
			w.Header().Set("Content-Length", strconv.Itoa(len(payload)))
			w.Write(payload)
		}},
		{name: "in chunks", serve: inPieces(3, 0)},
		{name: "over https", secure: true, serve: inPieces(2, 0)},
		{name: "slowly but always arriving, for longer than the stall time", serve: inPieces(8, 200*time.Millisecond),
			stall: time.Second},
	} {
		t.Run(c.name, func(t *testing.T) {
			s := newSite(t, c.secure)
			s.handle("/app.exe", c.serve)
			target := filepath.Join(t.TempDir(), "app.exe")
			// A longer file there already is emptied first.
			if err := os.WriteFile(target+".new", bytes.Repeat([]byte("old"), len(payload)), 0o644); err != nil {
				t.Fatal(err)
			}
			update := updateAt(s, "/app.exe")
			update.StallTimeout = c.stall
			var calls progress
			update.OnProgress = calls.note
			staged, err := update.Download(context.Background(), target)
			if err != nil || staged != target+".new" {
				t.Fatalf("got %q, %v", staged, err)
			}
			defer release(staged)
			if got, _ := os.ReadFile(staged); !bytes.Equal(got, payload) {
				t.Errorf("%s holds %d bytes, not the file", staged, len(got))
			}
			if wrong := calls.check(update.Size); wrong != "" {
				t.Errorf("progress: %s: %v", wrong, calls.received)
			}
			if !isHeld(staged) {
				t.Errorf("%s is not held open", staged)
			}
		})
	}
}

func TestDownloadAgainReplacesTheFileItHolds(t *testing.T) {
	s := newSite(t, false)
	s.handle("/app.exe", inPieces(1, 0))
	target := filepath.Join(t.TempDir(), "app.exe")
	var first *os.File
	for i := 0; i < 2; i++ {
		staged, err := updateAt(s, "/app.exe").Download(context.Background(), target)
		if err != nil {
			t.Fatalf("download %d: %v", i+1, err)
		}
		defer release(staged)
		if got, _ := os.ReadFile(staged); !bytes.Equal(got, payload) || !isHeld(staged) {
			t.Errorf("download %d: %d bytes, held: %t", i+1, len(got), isHeld(staged))
		}
		held.Lock()
		if first == nil {
			first = held.files[staged]
		}
		held.Unlock()
	}
	// Windows would not let it open the file again otherwise.
	if _, err := first.ReadAt(make([]byte, 1), 0); !errors.Is(err, os.ErrClosed) {
		t.Errorf("the first download's file is still open: %v", err)
	}
}

func TestDownloadRefusesAnAddressBeforeItTouchesTheFileItHolds(t *testing.T) {
	s := newSite(t, false)
	s.handle("/app.exe", inPieces(1, 0))
	target := filepath.Join(t.TempDir(), "app.exe")
	staged, err := updateAt(s, "/app.exe").Download(context.Background(), target)
	if err != nil {
		t.Fatal(err)
	}
	defer release(staged)
	for _, c := range []struct {
		url  string
		want error
	}{
		{"http://192.0.2.1/app.exe", ErrFeedInsecure},
		{"app.exe", ErrFeedMalformed},
		{"https:app.exe", ErrFeedMalformed},
	} {
		update := updateAt(s, "/app.exe")
		update.URL = c.url
		if _, err := update.Download(context.Background(), target); !errors.Is(err, c.want) {
			t.Errorf("%s: %v, want %v", c.url, err, c.want)
		}
		if got, _ := os.ReadFile(staged); !bytes.Equal(got, payload) || !isHeld(staged) {
			t.Errorf("%s: the staged file has %d bytes, held: %t", c.url, len(got), isHeld(staged))
		}
	}
}

func TestDownloadRemovesWhatDoesNotMatch(t *testing.T) {
	changed := append([]byte(nil), payload...)
	changed[len(changed)/2] ^= 1
	abort := func(w http.ResponseWriter, r *http.Request) {
		w.(http.Flusher).Flush()
		w.Write(payload[:len(payload)/2])
		w.(http.Flusher).Flush()
		panic(http.ErrAbortHandler)
	}
	for _, c := range []struct {
		name    string
		serve   http.HandlerFunc
		url     string // instead of the site's
		want    error
		mention string
	}{
		{name: "a byte changed", want: ErrDownloadMismatch, mention: payloadSHA256,
			serve: func(w http.ResponseWriter, r *http.Request) { w.Write(changed) }},
		{name: "one byte short, whole", want: ErrDownloadMismatch, mention: strconv.Itoa(len(payload) - 1),
			serve: func(w http.ResponseWriter, r *http.Request) {
				w.(http.Flusher).Flush()
				w.Write(payload[:len(payload)-1])
			}},
		{name: "one byte more", want: ErrDownloadMismatch, mention: "more than",
			serve: func(w http.ResponseWriter, r *http.Request) {
				w.(http.Flusher).Flush()
				w.Write(append(payload[:len(payload):len(payload)], 0))
			}},
		{name: "another Content-Length", want: ErrDownloadMismatch, mention: "announced",
			serve: func(w http.ResponseWriter, r *http.Request) {
				w.Header().Set("Content-Length", strconv.Itoa(len(payload)+1))
				w.Write(append(payload[:len(payload):len(payload)], 0))
			}},
		{name: "cut short within its Content-Length", want: ErrFeedTransport, mention: "/app.exe",
			serve: func(w http.ResponseWriter, r *http.Request) {
				w.Header().Set("Content-Length", strconv.Itoa(len(payload)))
				w.Write(payload[:len(payload)/2])
			}},
		{name: "cut short in chunks", want: ErrFeedTransport, serve: abort},
		{name: "stalled", want: ErrFeedTransport, mention: "nothing received",
			serve: func(w http.ResponseWriter, r *http.Request) {
				w.Write(payload[:len(payload)/2])
				w.(http.Flusher).Flush()
				select {
				case <-r.Context().Done():
				case <-time.After(10 * time.Second):
				}
			}},
		{name: "not found", want: ErrFeedTransport, mention: "404",
			serve: http.NotFound},
		{name: "over http elsewhere", want: ErrFeedInsecure, url: "http://192.0.2.1/app.exe"},
	} {
		t.Run(c.name, func(t *testing.T) {
			s := newSite(t, false)
			s.handle("/app.exe", c.serve)
			update := updateAt(s, "/app.exe")
			if c.url != "" {
				update.URL = c.url
			}
			update.StallTimeout = time.Second
			target := filepath.Join(t.TempDir(), "app.exe")
			staged, err := update.Download(context.Background(), target)
			if !errors.Is(err, c.want) || staged != "" || !strings.Contains(err.Error(), c.mention) {
				t.Fatalf("got %q, %v; want %v naming %q", staged, err, c.want, c.mention)
			}
			if _, err := os.Lstat(target + ".new"); !errors.Is(err, fs.ErrNotExist) || isHeld(target+".new") {
				t.Errorf("the staged file is left: %v", err)
			}
		})
	}
}

func TestDownloadWrapsTheFileSystemsError(t *testing.T) {
	folder := t.TempDir()
	if err := os.Mkdir(filepath.Join(folder, "app.exe.new"), 0o755); err != nil {
		t.Fatal(err)
	}
	for _, c := range []struct {
		target string
		also   error // besides ErrDownloadFile
	}{
		{filepath.Join(folder, "missing", "app.exe"), fs.ErrNotExist},
		{filepath.Join(folder, "app.exe"), nil}, // its staged file is a folder
	} {
		s := newSite(t, false)
		s.handle("/app.exe", inPieces(1, 0))
		staged, err := updateAt(s, "/app.exe").Download(context.Background(), c.target)
		if !errors.Is(err, ErrDownloadFile) || c.also != nil && !errors.Is(err, c.also) || staged != "" ||
			!strings.Contains(err.Error(), c.target+".new") {
			t.Errorf("%s: got %q, %v", c.target, staged, err)
		}
		// The file is opened before the request.
		if asked := s.requests(); len(asked) > 0 {
			t.Errorf("%s: asked for %q", c.target, asked)
		}
	}
	if entries, _ := os.ReadDir(filepath.Join(folder, "app.exe.new")); len(entries) != 0 {
		t.Errorf("written into the folder: %v", entries)
	}
}
