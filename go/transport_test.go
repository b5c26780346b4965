package relauncher

import (
	"errors"
	"net/url"
	"testing"
)

func TestOnlyHTTPSOrHTTPToThisMachine(t *testing.T) {
	for _, c := range []struct {
		address string
		allowed bool
	}{
		{"https://updates.example.com/feed.json", true},
		{"HTTPS://updates.example.com/feed.json", true},
		{"https://192.0.2.1:8443/feed.json", true},
		{"http://localhost/feed.json", true},
		{"http://LocalHost:8080/feed.json", true},
		{"http://127.0.0.1/feed.json", true},
		{"http://127.255.0.9:1/feed.json", true},
		{"http://[::1]:8080/feed.json", true},
		{"http://[0:0:0:0:0:0:0:1]/feed.json", true},

		{"http://192.0.2.1/feed.json", false},
		{"http://updates.example.com/feed.json", false},
		{"http://128.0.0.1/feed.json", false},
		{"http://127.0.0.01/feed.json", false},
		{"http://127.1/feed.json", false},
		{"http://0x7f.0.0.1/feed.json", false},
		{"http://2130706433/feed.json", false},
		{"http://127.0.0.256/feed.json", false},
		{"http://127.0.0.1.example.com/feed.json", false},
		{"http://localhost.example.com/feed.json", false},
		{"http://localhost./feed.json", false},
		{"http://localhoſt/feed.json", false},
		{"http://[::ffff:127.0.0.1]/feed.json", false},
		{"http://[::2]/feed.json", false},
		{"http://[::1%25lo]/feed.json", false},
		{"ftp://127.0.0.1/feed.json", false},
		{"file:///C:/feed.json", false},
		{"ws://localhost/feed.json", false},
	} {
		u, err := url.Parse(c.address)
		if err != nil {
			t.Fatal(err)
		}
		err = checkTransport(u)
		if (err == nil) != c.allowed || err != nil && !errors.Is(err, ErrFeedInsecure) {
			t.Errorf("%s: got %v", c.address, err)
		}
	}
}
