package relauncher

import (
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"fmt"
	"math/rand"
	"net/http"
	"net/http/httptest"
	"net/url"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"testing"
)

// Made by openssl for each run of the tests, in TestMain.
var (
	keyFolder string
	// Private keys (paths) and public keys (PEM text).
	keyA, keyB                 string
	publicA, publicB           string
	publicP384, publicRSA      string
	caCertificate              string // PEM text
	localhostCertificate       tls.Certificate
	payload                    = makePayload(300 << 10)
	payloadSHA256              = sha256Hex(payload)
	opensslConfigurationForCAs = `[req]
distinguished_name = name
prompt = no
[name]
CN = relauncher test CA
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
`
)

func TestMain(m *testing.M) {
	folder, err := os.MkdirTemp("", "relauncher-feed-keys-")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	keyFolder = folder
	err = makeKeys()
	if err == nil {
		code := m.Run()
		os.RemoveAll(folder)
		os.Exit(code)
	}
	os.RemoveAll(folder)
	fmt.Fprintln(os.Stderr, "cannot make the test keys with openssl:", err)
	os.Exit(1)
}

func openssl(arguments ...string) ([]byte, error) {
	command := exec.Command("openssl", arguments...)
	command.Dir = keyFolder
	output, err := command.Output()
	if exitError, ok := err.(*exec.ExitError); ok {
		return nil, fmt.Errorf("openssl %s: %v: %s", strings.Join(arguments, " "), err, exitError.Stderr)
	}
	return output, err
}

// makeKeys makes the signing keys, keys of other kinds, and a certificate
// authority with a certificate for localhost, which the package's transport
// is made to trust.
func makeKeys() error {
	inFolder := func(name string) string { return filepath.Join(keyFolder, name) }
	publicKey := func(algorithm, parameter, name string) (string, error) {
		if _, err := openssl("genpkey", "-algorithm", algorithm, "-pkeyopt", parameter, "-out", name); err != nil {
			return "", err
		}
		text, err := openssl("pkey", "-in", name, "-pubout")
		return string(text), err
	}
	var err error
	for _, k := range []struct {
		public                    *string
		algorithm, parameter, key string
	}{
		{&publicA, "EC", "ec_paramgen_curve:P-256", "a.key"},
		{&publicB, "EC", "ec_paramgen_curve:P-256", "b.key"},
		{&publicP384, "EC", "ec_paramgen_curve:P-384", "p384.key"},
		{&publicRSA, "RSA", "rsa_keygen_bits:2048", "rsa.key"},
		{new(string), "EC", "ec_paramgen_curve:P-256", "ca.key"},
		{new(string), "EC", "ec_paramgen_curve:P-256", "localhost.key"},
	} {
		if *k.public, err = publicKey(k.algorithm, k.parameter, k.key); err != nil {
			return err
		}
	}
	keyA, keyB = inFolder("a.key"), inFolder("b.key")
	if err := os.WriteFile(inFolder("ca.cnf"), []byte(opensslConfigurationForCAs), 0o600); err != nil {
		return err
	}
	for _, arguments := range [][]string{
		{"req", "-x509", "-config", "ca.cnf", "-extensions", "ca", "-key", "ca.key", "-days", "2", "-out", "ca.pem"},
		{"req", "-new", "-config", "ca.cnf", "-key", "localhost.key", "-subj", "/CN=localhost", "-out", "localhost.csr"},
		{"x509", "-req", "-in", "localhost.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
			"-days", "2", "-extfile", "ca.cnf", "-extensions", "server", "-out", "localhost.pem"},
	} {
		if _, err := openssl(arguments...); err != nil {
			return err
		}
	}
	text, err := os.ReadFile(inFolder("ca.pem"))
	if err != nil {
		return err
	}
	caCertificate = string(text)
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(text) {
		return fmt.Errorf("no certificate in %s", inFolder("ca.pem"))
	}
	transport = newTransport(roots)
	localhostCertificate, err = tls.LoadX509KeyPair(inFolder("localhost.pem"), inFolder("localhost.key"))
	return err
}

// sign is openssl's DER ECDSA signature over the SHA-256 of data.
func sign(t *testing.T, key string, data []byte) []byte {
	t.Helper()
	file, err := os.CreateTemp(keyFolder, "signed-")
	if err != nil {
		t.Fatal(err)
	}
	defer os.Remove(file.Name())
	file.Write(data)
	file.Close()
	signature, err := openssl("dgst", "-sha256", "-sign", key, file.Name())
	if err != nil {
		t.Fatal(err)
	}
	return signature
}

func makePayload(size int) []byte {
	data := make([]byte, size)
	rand.New(rand.NewSource(7)).Read(data)
	return data
}

func sha256Hex(data []byte) string {
	sum := sha256.Sum256(data)
	return hex.EncodeToString(sum[:])
}

// manifestText is a manifest of version 2.0.0 of product "demo" whose file,
// "app.exe", is payload, with the fields of changes, pairs of a name and
// its raw JSON value, put in or replaced; an empty value leaves one out.
func manifestText(changes ...string) string {
	names := []string{"product", "version", "file", "size", "sha256"}
	values := map[string]string{
		"product": `"demo"`,
		"version": `"2.0.0"`,
		"file":    `"app.exe"`,
		"size":    strconv.Itoa(len(payload)),
		"sha256":  `"` + payloadSHA256 + `"`,
	}
	for i := 0; i+1 < len(changes); i += 2 {
		if _, ok := values[changes[i]]; !ok {
			names = append(names, changes[i])
		}
		values[changes[i]] = changes[i+1]
	}
	var fields []string
	for _, name := range names {
		if values[name] != "" {
			fields = append(fields, fmt.Sprintf("%q: %s", name, values[name]))
		}
	}
	return "{" + strings.Join(fields, ", ") + "}\n"
}

// site is a web server on the loopback interface that serves what the test
// puts on it and notes what it is asked for.
type site struct {
	t      *testing.T
	server *httptest.Server
	base   string
	mu     sync.Mutex
	routes map[string]http.HandlerFunc
	asked  []string
}

// newSite serves http on 127.0.0.1, or, when secure, https as localhost with
// a certificate of the test authority.
func newSite(t *testing.T, secure bool) *site {
	s := &site{t: t, routes: map[string]http.HandlerFunc{}}
	s.server = httptest.NewUnstartedServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		s.mu.Lock()
		s.asked = append(s.asked, r.URL.RequestURI())
		route := s.routes[r.URL.Path]
		s.mu.Unlock()
		if route == nil {
			http.NotFound(w, r)
			return
		}
		route(w, r)
	}))
	if secure {
		s.server.TLS = &tls.Config{Certificates: []tls.Certificate{localhostCertificate}}
		s.server.StartTLS()
		address, _ := url.Parse(s.server.URL)
		s.base = "https://localhost:" + address.Port()
	} else {
		s.server.Start()
		s.base = s.server.URL
	}
	t.Cleanup(s.server.Close)
	return s
}

func (s *site) url(path string) string { return s.base + path }

func (s *site) handle(path string, route http.HandlerFunc) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.routes[path] = route
}

func (s *site) serve(path string, body []byte) {
	s.handle(path, func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Length", strconv.Itoa(len(body)))
		w.Write(body)
	})
}

// publish serves manifest at path, its signature by key beside it, and
// payload as "app.exe" in the same folder.
func (s *site) publish(path, manifest, key string) {
	s.serve(path, []byte(manifest))
	s.serve(path+".sig", sign(s.t, key, []byte(manifest)))
	s.serve(path[:strings.LastIndex(path, "/")+1]+"app.exe", payload)
}

func (s *site) redirect(from, to string, status int) {
	s.handle(from, func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Location", to)
		w.WriteHeader(status)
	})
}

func (s *site) requests() []string {
	s.mu.Lock()
	defer s.mu.Unlock()
	return append([]string(nil), s.asked...)
}

// demoFeed is the feed at path of s, running version 1.0.0 of "demo" with
// key A.
func demoFeed(s *site, path string) Feed {
	return Feed{URL: s.url(path), PublicKey: publicA, Product: "demo", Version: "1.0.0"}
}
