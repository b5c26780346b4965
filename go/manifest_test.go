package relauncher

import (
	"strings"
	"testing"
	"time"
)

func TestManifestFields(t *testing.T) {
	sha := strings.Repeat("ab", 32)
	with := func(size, expires string) string {
		text := `{"product": "demo", "version": "2.0", "file": "app.exe", "sha256": "` + sha + `", "size": ` + size
		if expires != "" {
			text += `, "expires": ` + expires
		}
		return text + "}"
	}
	for _, c := range []struct {
		text    string
		size    int64
		expires time.Time
	}{
		{with("1000", ""), 1000, time.Time{}},
		{with("1000.0", ""), 1000, time.Time{}},
		{with("1e3", ""), 1000, time.Time{}},
		{with("10E+2", ""), 1000, time.Time{}},
		{with("9007199254740991", ""), 1<<53 - 1, time.Time{}},
		{with("1", `"2030-01-02T03:04:05Z"`), 1, time.Date(2030, 1, 2, 3, 4, 5, 0, time.UTC)},
		{with("1", `"2030-01-02t03:04:05.5z"`), 1, time.Date(2030, 1, 2, 3, 4, 5, 5e8, time.UTC)},
		{with("1", `"2028-02-29T23:59:59.0123456789Z"`), 1, time.Date(2028, 2, 29, 23, 59, 59, 12345678, time.UTC)},
		// The last of duplicate keys counts; keys differing in case are others.
		{`{"size": 5, "product": "demo", "version": 2, "version": "2.0", "Version": 3, "file": "a", "sha256": "` +
			sha + `", "size": 7}`, 7, time.Time{}},
		{" \r\n\t" + with("1", "") + "\n", 1, time.Time{}},
	} {
		m, err := parseManifest([]byte(c.text))
		if err != nil {
			t.Errorf("%s: %v", c.text, err)
			continue
		}
		if m.size != c.size || !m.expires.Equal(c.expires) || m.version != "2.0" || m.sha256 != sha {
			t.Errorf("%s: got %+v", c.text, m)
		}
	}
}

func TestMalformedManifests(t *testing.T) {
	sha := strings.Repeat("0", 64)
	with := func(field, value string) string {
		fields := map[string]string{"product": `"demo"`, "version": `"2.0"`, "file": `"app.exe"`, "size": "1",
			"sha256": `"` + sha + `"`}
		fields[field] = value
		var text []string
		for name, value := range fields {
			if value != "" {
				text = append(text, `"`+name+`": `+value)
			}
		}
		return "{" + strings.Join(text, ", ") + "}"
	}
	for _, text := range []string{
		``,
		`null`,
		`[]`,
		`"demo"`,
		`{"product": "demo"`,
		`{"product": "demo",}`,
		`{'product': 'demo'}`,
		with("version", `"2.0"`) + " {}",
		"\xEF\xBB\xBF" + with("version", `"2.0"`),
		with("file", "\"app\xff.exe\""),
		with("product", ""),
		with("product", "null"),
		with("product", "7"),
		with("version", ""),
		with("version", "2"),
		with("version", `"2.0.0.0.0"`),
		with("version", `"2.x"`),
		with("version", `" 2.0"`),
		with("version", `"2.0-beta"`),
		with("version", `"２.0"`),
		with("file", ""),
		with("file", `""`),
		with("file", "null"),
		with("size", ""),
		with("size", "0"),
		with("size", "-1"),
		with("size", "1.5"),
		with("size", "9007199254740992"),
		with("size", "1e400"),
		with("size", `"1000"`),
		with("size", "null"),
		with("sha256", ""),
		with("sha256", `"`+sha[1:]+`"`),
		with("sha256", `"`+sha+`0"`),
		with("sha256", `"`+sha[1:]+`g"`),
		with("expires", "null"),
		with("expires", "1893456000"),
		with("expires", `"2030-01-02T03:04:05"`),
		with("expires", `"2030-01-02T03:04:05+01:00"`),
		with("expires", `"2030-01-02 03:04:05Z"`),
		with("expires", `"2030-1-02T03:04:05Z"`),
		with("expires", `"2030-13-01T00:00:00Z"`),
		with("expires", `"2030-00-01T00:00:00Z"`),
		with("expires", `"2030-04-31T00:00:00Z"`),
		with("expires", `"2029-02-29T00:00:00Z"`),
		with("expires", `"2030-01-00T00:00:00Z"`),
		with("expires", `"2030-01-01T24:00:00Z"`),
		with("expires", `"2030-01-01T00:60:00Z"`),
		with("expires", `"2030-01-01T00:00:60Z"`),
		with("expires", `"2030-01-01T00:00:00.Z"`),
		with("expires", `"2030-01-01T00:00:00,5Z"`),
		with("expires", `"2030-01-01"`),
		with("expires", `""`),
	} {
		if m, err := parseManifest([]byte(text)); err == nil {
			t.Errorf("%s: taken as %+v", text, m)
		}
	}
}
