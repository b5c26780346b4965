#!/usr/bin/python3
"""What the tests of the update feeds share: signing keys and a test CA made
by openssl, and a feed served from memory on loopback.

As a module:
    key = SigningKey(folder)           a P-256 key; key.public_key is its
                                       PEM text, key.sign(data) a DER
                                       signature over SHA-256 of data
    key = SigningKey.load(folder)      the one that an earlier
                                       SigningKey(folder) made
    ca = TestCA.create(folder)         a CA and a certificate for localhost
    ca = TestCA.load(folder)           signed by it (TestCA.files)
    feed = Feed(ca)                    http and, given a CA, https on
                                       127.0.0.1 (and ::1 where there is
                                       one), each on a port of its own
    feed.serve(path, body, status=200, headers=None, held_by=None)
                                       held_by: an Event that the answer
                                       waits for
    feed.redirect(path, location, status=302)
    feed.cut_short(path, body, after=None)   whole length announced
    feed.stall(path, body, after=None)       after None: before the status
    feed.announce(path, body, length)        a Content-Length of length, or
                                             none if None
    feed.url(path, scheme="http", host=None)
                                       host: localhost for https, else
                                       127.0.0.1
    feed.ipv6                          whether it listens on ::1 too
    feed.requests                      paths asked for, in order, query kept
    feed.asked                         Request(scheme, address, path,
                                       headers) each, address the client's,
                                       headers case-insensitive
    feed.forget()                      clears the routes and the records
    feed.close()
    publish(feed, path, manifest, key, files=None)
                                       serves the manifest (a dict, as JSON,
                                       or bytes as they are), its signature
                                       at the path with .sig (key None: no
                                       signature) and the files {path: body}
    signature_path(path)               /a/b.json?q -> /a/b.json.sig?q
    windows_path(path)                 the path as Wine's drive Z: has it
    read(path), wait_for(condition, seconds), processes_naming(path)
                                       a file's bytes, a wait, and the Wine
                                       processes whose command line names
                                       path

As a command, the feed_ca fixture of ctest (in $WINEPREFIX):
    feed_fixture.py ca-setup FOLDER ROOT_CERTIFICATE WINHTTP_GET
        makes a test CA in FOLDER, adds it to the prefix's trusted roots,
        and shows that WinHTTP then trusts the feed's https on localhost
    feed_fixture.py ca-cleanup FOLDER ROOT_CERTIFICATE
        takes it out again and removes FOLDER
"""
import collections
import errno
import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

Request = collections.namedtuple("Request", "scheme address path headers")

# How long a stalled route keeps its connection open at most, when the
# client does not give up first.
STALL_LIMIT = 120


def openssl(*arguments, data=None):
    result = subprocess.run(["openssl", *arguments], input=data, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(arguments)}: {result.stderr.decode(errors='replace')}")
    return result.stdout


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read(path):
    """The bytes of the file at path, none where there is no such file."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def wait_for(condition, seconds):
    """Whether condition() came true within seconds."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def processes_naming(path, program_only=False):
    """The ids of the Wine processes whose command line names path, or that
    run it if program_only: Wine shows a process's Windows command line as
    its own."""
    wanted = windows_path(path).lower()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command_line = f.read().replace(b"\0", b" ").decode(errors="replace").lower()
        except OSError:
            continue
        if command_line.lstrip('"').startswith(wanted) if program_only else wanted in command_line:
            found.append(int(pid))
    return found


class SigningKey:
    """A fresh P-256 key in folder, which signs as a release would."""

    def __init__(self, folder, name="feed"):
        os.makedirs(folder, exist_ok=True)
        self.private_key = os.path.join(folder, f"{name}-key.pem")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", self.private_key)
        self.public_key = openssl("pkey", "-in", self.private_key, "-pubout").decode("ascii")

    @classmethod
    def load(cls, folder, name="feed"):
        """The key that SigningKey(folder, name) made earlier, in another
        process: a ctest fixture's, say."""
        key = cls.__new__(cls)
        key.private_key = os.path.join(folder, f"{name}-key.pem")
        key.public_key = openssl("pkey", "-in", key.private_key, "-pubout").decode("ascii")
        return key

    def sign(self, data):
        return openssl("dgst", "-sha256", "-sign", self.private_key, data=data)


class TestCA:
    """A CA of its own and a TLS certificate for localhost that it signed,
    as files in a folder: RSA, which every TLS stack here takes."""

    files = dict(ca_key="ca-key.pem", ca_pem="ca.pem", ca_der="ca.der", key="localhost-key.pem",
                 certificate="localhost.pem")

    def __init__(self, folder):
        self.folder = folder
        for name, file in self.files.items():
            setattr(self, name, os.path.join(folder, file))

    @classmethod
    def load(cls, folder):
        ca = cls(folder)
        missing = [path for path in map(ca.__getattribute__, cls.files) if not os.path.isfile(path)]
        if missing:
            raise FileNotFoundError(f"no test CA in {folder}: {', '.join(missing)} missing")
        return ca

    @classmethod
    def create(cls, folder):
        os.makedirs(folder, exist_ok=True)
        ca = cls(folder)
        # A serial of its own each run: a root left in a store by a run that
        # was killed is never taken for this one's.
        serial = "0x" + os.urandom(12).hex()
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.ca_key, "-out", ca.ca_pem,
                "-days", "3", "-set_serial", serial, "-subj", "/CN=relauncher test feed CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl("x509", "-in", ca.ca_pem, "-outform", "DER", "-out", ca.ca_der)
        request = os.path.join(folder, "localhost.csr")
        extensions = os.path.join(folder, "localhost.ext")
        with open(extensions, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=DNS:localhost\n")
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.key, "-out", request,
                "-subj", "/CN=localhost")
        openssl("x509", "-req", "-in", request, "-CA", ca.ca_pem, "-CAkey", ca.ca_key, "-set_serial",
                "0x" + os.urandom(12).hex(), "-days", "2", "-extfile", extensions, "-out", ca.certificate)
        os.remove(request)
        os.remove(extensions)
        return ca


class Route:
    def __init__(self, body=b"", status=200, headers=None, length="whole", cut_after=None, stall_after=False,
                 held_by=None):
        self.body = body
        self.status = status
        self.headers = headers or {}
        self.length = len(body) if length == "whole" else length
        self.cut_after = cut_after
        # False: no stall; None: before the status line; a number: after
        # that many bytes of the body.
        self.stall_after = stall_after
        # An event that the answer waits for.
        self.held_by = held_by


class _Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0: one request a connection, so that the end of a body that
    # announces no length is the connection's end.
    feed = None
    scheme = None

    def do_GET(self):
        feed = self.feed
        with feed.lock:
            feed.requests.append(self.path)
            feed.asked.append(Request(self.scheme, self.client_address[0], self.path, self.headers))
            route = feed.routes.get(self.path)
        if route is None:
            route = Route(b"not here\n", status=404)
        if route.held_by is not None:
            route.held_by.wait(STALL_LIMIT)
        if route.stall_after is None:
            feed.closing.wait(STALL_LIMIT)
            return
        self.send_response(route.status)
        for name, value in route.headers.items():
            self.send_header(name, value)
        if route.length is not None:
            self.send_header("Content-Length", str(route.length))
        self.end_headers()
        if route.stall_after is not False:
            self.wfile.write(route.body[:route.stall_after])
            self.wfile.flush()
            feed.closing.wait(STALL_LIMIT)
        elif route.cut_after is not None:
            self.wfile.write(route.body[:route.cut_after])
        else:
            self.wfile.write(route.body)

    def log_message(self, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    def __init__(self, address, handler, context=None):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.context = context
        super().__init__(address, handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        # Not SO_REUSEADDR: the second family's bind on the first's port has
        # to fail if another program has that port.
        self.socket.bind(self.server_address)
        self.server_address = self.socket.getsockname()
        self.server_name = "localhost"
        self.server_port = self.server_address[1]

    def finish_request(self, request, client_address):
        if self.context is None:
            return super().finish_request(request, client_address)
        # The handshake in the request's own thread, so that a client that
        # stalls in it or refuses the certificate holds up no other.
        try:
            secure = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        try:
            self.RequestHandlerClass(secure, client_address, self)
        finally:
            # Wrapping took the socket over: it is ended here, without TLS's
            # close_notify, as a connection that is cut short would be.
            try:
                secure.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            secure.close()

    def handle_error(self, request, client_address):
        # A client that gives up half way (a download it found too long)
        # breaks the connection: that is the client's business.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


def _listen(scheme, feed, context):
    """Servers on 127.0.0.1 and on ::1 on one port: localhost may resolve to
    either, depending on the machine's hosts file and on the client."""
    handler = type(f"{scheme}Handler", (_Handler,), dict(feed=feed, scheme=scheme))
    for _ in range(50):
        first = _Server(("127.0.0.1", 0), handler, context)
        port = first.server_port
        try:
            second = _Server(("::1", port), handler, context)
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                first.server_close()
                continue
            # No IPv6 loopback on this machine: localhost is 127.0.0.1 alone.
            return port, [first]
        return port, [first, second]
    raise RuntimeError(f"no port free on both 127.0.0.1 and ::1 for {scheme}")


class Feed:
    """A feed on loopback that serves routes from memory and notes every
    request. https only with a CA (its certificate is for localhost)."""

    def __init__(self, ca=None):
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.routes = {}
        self.requests = []
        self.asked = []
        self.ports = {}
        self.servers = []
        schemes = [("http", None)]
        if ca is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(ca.certificate, ca.key)
            schemes.append(("https", context))
        for scheme, context in schemes:
            self.ports[scheme], servers = _listen(scheme, self, context)
            self.servers += servers
        # Whether there is an IPv6 loopback to serve on.
        self.ipv6 = len(self.servers) > len(schemes)
        for server in self.servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.close()

    def close(self):
        self.closing.set()
        for server in self.servers:
            server.shutdown()
            server.server_close()

    def url(self, path, scheme="http", host=None):
        """path's URL: on localhost for https, whose certificate names it
        (Wine takes none for an address), else on 127.0.0.1, unless host
        says otherwise."""
        host = host or ("localhost" if scheme == "https" else "127.0.0.1")
        if host == "::1":
            host = "[::1]"
        return f"{scheme}://{host}:{self.ports[scheme]}{path}"

    def forget(self):
        """No routes, and nothing asked yet."""
        with self.lock:
            self.routes = {}
            self.requests = []
            self.asked = []

    def _add(self, path, route):
        with self.lock:
            self.routes[path] = route

    def serve(self, path, body, status=200, headers=None, held_by=None):
        """body with status; once held_by (an Event) is set, if given."""
        self._add(path, Route(body, status, headers, held_by=held_by))

    def redirect(self, path, location, status=302):
        self._add(path, Route(b"", status, {"Location": location}))

    def cut_short(self, path, body, after=None):
        """The whole length announced, the first half (or after bytes)
        sent, then the connection closed."""
        self._add(path, Route(body, cut_after=len(body) // 2 if after is None else after))

    def stall(self, path, body, after=None):
        """Sends nothing (after None) or after bytes of body, then neither
        sends more nor closes until the client gives up, or the feed
        closes."""
        self._add(path, Route(body, stall_after=after))

    def announce(self, path, body, length):
        """body sent whole with a Content-Length of length, or with none
        (the end of the connection ends it) if length is None."""
        self._add(path, Route(body, length=length))


def signature_path(path):
    """Where the signature of the manifest at path is: .sig appended to the
    path, the query kept."""
    path, mark, query = path.partition("?")
    return path + ".sig" + mark + query


def manifest_bytes(manifest):
    return manifest if isinstance(manifest, bytes) else json.dumps(manifest).encode()


def release_fields(product, version, body, file):
    """A manifest's fields for body offered as version of product at file."""
    return dict(product=product, version=version, file=file, size=len(body),
                sha256=hashlib.sha256(body).hexdigest())


def publish(feed, path, manifest, key, files=None):
    """Serves manifest at path, signed by key at its signature's path (key
    None: no signature there), and each of files {path: body}. Returns the
    manifest's bytes."""
    data = manifest_bytes(manifest)
    feed.serve(path, data)
    if key is not None:
        feed.serve(signature_path(path), key.sign(data))
    for file_path, body in (files or {}).items():
        feed.serve(file_path, body)
    return data


def _wine(program, *arguments):
    """Runs a Windows program under Wine ($WINEPREFIX), its output through a
    file as Wine's own processes would hold a pipe open; returns the exit
    code and the output."""
    with tempfile.TemporaryFile() as output:
        code = subprocess.run(["wine", program, *arguments], stdin=subprocess.DEVNULL, stdout=output,
                              stderr=output).returncode
        output.seek(0)
        return code, output.read().decode(errors="replace")


def _ca_setup(folder, root_certificate, winhttp_get):
    shutil.rmtree(folder, ignore_errors=True)
    ca = TestCA.create(folder)
    code, output = _wine(root_certificate, "add", windows_path(ca.ca_der))
    if code != 0:
        sys.exit(f"could not add the test CA to the trusted roots ({code}): {output}")
    # The proof that the store is the one WinHTTP trusts, on each address
    # that localhost may be.
    probe = os.urandom(64).hex().encode()
    fetched = os.path.join(folder, "probe")
    with Feed(ca) as feed:
        feed.serve("/probe", probe)
        url = feed.url("/probe", "https")
        code, output = _wine(winhttp_get, url, windows_path(fetched))
    with open(fetched, "rb") as f:
        body = f.read()
    os.remove(fetched)
    if code != 0 or body != probe:
        sys.exit(f"WinHTTP does not trust the test CA: {url} gave exit code {code}, "
                 f"{len(body)} bytes: {output}")
    print(f"test CA in {folder}, trusted: WinHTTP fetched {url}")


def _ca_cleanup(folder, root_certificate):
    ca = TestCA(folder)
    if os.path.isfile(ca.ca_der):
        code, output = _wine(root_certificate, "remove", windows_path(ca.ca_der))
        if code != 0:
            sys.exit(f"could not remove the test CA from the trusted roots ({code}): {output}")
    shutil.rmtree(folder, ignore_errors=True)
    print(f"test CA of {folder} removed")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "ca-setup":
        _ca_setup(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "ca-cleanup":
        _ca_cleanup(*sys.argv[2:])
    else:
        sys.exit(f"usage: {sys.argv[0]} ca-setup FOLDER ROOT_CERTIFICATE WINHTTP_GET"
                 f" | ca-cleanup FOLDER ROOT_CERTIFICATE")
