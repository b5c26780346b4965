package relauncher

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"math"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"
)

// The largest manifest read, in bytes.
const maxManifestSize = 64 << 10

// The largest size of a file: the largest whole number that every package's
// JSON reader holds exactly.
const maxFileSize = 1<<53 - 1

// manifest is what a feed's manifest says about the release it offers.
type manifest struct {
	product string
	version string
	file    string
	size    int64
	sha256  string    // lower case
	expires time.Time // zero when the manifest has none
}

// parseManifest reads a manifest whose signature has been verified. The
// error says what is wrong with it.
func parseManifest(data []byte) (*manifest, error) {
	if bytes.HasPrefix(data, []byte("\xEF\xBB\xBF")) {
		return nil, errors.New("starts with a byte order mark")
	}
	if !utf8.Valid(data) {
		return nil, errors.New("not UTF-8")
	}
	// A map rather than a struct: encoding/json would take "Product" or
	// "PRODUCT" for a struct's field "product". The last of duplicate keys
	// wins, as in JavaScript.
	var fields map[string]json.RawMessage
	if err := json.Unmarshal(data, &fields); err != nil {
		return nil, fmt.Errorf("not a JSON object: %v", err)
	}
	m := &manifest{}
	var err error
	if m.product, err = requiredString(fields, "product"); err != nil {
		return nil, err
	}
	if m.version, err = requiredString(fields, "version"); err != nil {
		return nil, err
	}
	if _, ok := parseVersion(m.version); !ok {
		return nil, fmt.Errorf("\"version\" %q is not 1 to 4 dot-separated numbers", m.version)
	}
	if m.file, err = requiredString(fields, "file"); err != nil {
		return nil, err
	}
	if m.file == "" {
		return nil, errors.New("\"file\" is empty")
	}
	if m.size, err = parseSize(fields["size"]); err != nil {
		return nil, err
	}
	if m.sha256, err = requiredString(fields, "sha256"); err != nil {
		return nil, err
	}
	if !isSHA256(m.sha256) {
		return nil, fmt.Errorf("\"sha256\" %q is not 64 hexadecimal digits", m.sha256)
	}
	m.sha256 = strings.ToLower(m.sha256)
	if raw, ok := fields["expires"]; ok {
		expires, err := stringValue(raw, "expires")
		if err != nil {
			return nil, err
		}
		if m.expires, err = parseExpires(expires); err != nil {
			return nil, err
		}
	}
	return m, nil
}

func requiredString(fields map[string]json.RawMessage, name string) (string, error) {
	raw, ok := fields[name]
	if !ok {
		return "", fmt.Errorf("no %q", name)
	}
	return stringValue(raw, name)
}

// stringValue reads a JSON string. encoding/json would leave a string as it
// was for a null.
func stringValue(raw json.RawMessage, name string) (string, error) {
	var s string
	if len(raw) == 0 || raw[0] != '"' || json.Unmarshal(raw, &s) != nil {
		return "", fmt.Errorf("%q is %s, not a string", name, raw)
	}
	return s, nil
}

// parseSize reads a JSON number with a whole value from 1 to 2^53-1, written
// in any form: 1000, 1000.0 and 1e3 are all 1000.
func parseSize(raw json.RawMessage) (int64, error) {
	if raw == nil {
		return 0, errors.New("no \"size\"")
	}
	// Anything but a JSON number fails strconv, which would take "Inf".
	size, err := strconv.ParseFloat(string(raw), 64)
	if err != nil || size < 1 || size > maxFileSize || size != math.Trunc(size) {
		return 0, fmt.Errorf("\"size\" %s is not a whole number from 1 to 2^53-1", raw)
	}
	return int64(size), nil
}

func isSHA256(s string) bool {
	if len(s) != 64 {
		return false
	}
	for i := 0; i < len(s); i++ {
		c := s[i]
		if !('0' <= c && c <= '9' || 'a' <= c && c <= 'f' || 'A' <= c && c <= 'F') {
			return false
		}
	}
	return true
}

// parseExpires reads a UTC time YYYY-MM-DDTHH:MM:SS[.fraction]Z, with T and Z
// in either case, which must be a real date and time.
func parseExpires(s string) (time.Time, error) {
	bad := fmt.Errorf("\"expires\" %q is not a time YYYY-MM-DDTHH:MM:SS[.fraction]Z", s)
	const layout = "dddd-dd-ddTdd:dd:dd"
	if len(s) < len(layout)+1 {
		return time.Time{}, bad
	}
	for i := 0; i < len(layout); i++ {
		switch c := s[i]; layout[i] {
		case 'd':
			if c < '0' || c > '9' {
				return time.Time{}, bad
			}
		case 'T':
			if c != 'T' && c != 't' {
				return time.Time{}, bad
			}
		default:
			if c != layout[i] {
				return time.Time{}, bad
			}
		}
	}
	if z := s[len(s)-1]; z != 'Z' && z != 'z' {
		return time.Time{}, bad
	}
	nanoseconds := 0
	if fraction := s[len(layout) : len(s)-1]; fraction != "" {
		digits := fraction[1:]
		if fraction[0] != '.' || digits == "" || strings.Trim(digits, "0123456789") != "" {
			return time.Time{}, bad
		}
		digits = (digits + "00000000")[:9]
		nanoseconds, _ = strconv.Atoi(digits)
	}
	number := func(from, to int) int {
		n, _ := strconv.Atoi(s[from:to])
		return n
	}
	year, month, day := number(0, 4), number(5, 7), number(8, 10)
	hour, minute, second := number(11, 13), number(14, 16), number(17, 19)
	if month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 {
		return time.Time{}, bad
	}
	// Day 0 of the next month is the last of this one.
	if last := time.Date(year, time.Month(month)+1, 0, 0, 0, 0, 0, time.UTC).Day(); day < 1 || day > last {
		return time.Time{}, bad
	}
	return time.Date(year, time.Month(month), day, hour, minute, second, nanoseconds, time.UTC), nil
}
