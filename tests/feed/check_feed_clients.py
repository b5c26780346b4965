#!/usr/bin/python3
"""check_feed_clients.py --client npm|go|rust|c --program EXE [--script JS] --ca FOLDER

Runs one package's feed client under Wine (in $WINEPREFIX) against the
feeds that every client has to treat alike, served by this script on
loopback: over https with the certificate of the test CA in FOLDER (the
feed_ca fixture's, trusted by the prefix; node.exe gets it through
NODE_EXTRA_CA_CERTS), and over http.

Each case starts from a fresh folder (a blank and a letter outside ASCII in
its path) that holds the client as app.exe, so that the running executable
is the target: EXE itself, or, for npm, node.exe as app.exe with the script
JS beside it, in a folder made beside JS so that the script finds the
package installed there. The client is run as

    app.exe [JS] feed LOG MODE URL KEYFILE PRODUCT VERSION [STALL_MS]

and each case checks the lines it appended to LOG, what it asked the feed
for (and with which user agent), and the files left in the folder: the
staged app.exe.new, byte for byte, or nothing beside app.exe.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from feed_fixture import (Feed, SigningKey, TestCA, openssl, processes_naming, publish, read,  # noqa: E402
                          release_fields, signature_path, wait_for, windows_path)

ARGS = None
FOLDER_NAME = "Feed Client \u00e4"
PRODUCT = "Relauncher Feed Test"
RUNNING = "1.9.0"
OFFERED = "1.10.0"
MANIFEST = "/feed/latest.json"
FILE_NAME = f"app-{OFFERED}.exe"
FILE = f"/feed/{FILE_NAME}"
SIGNATURE = signature_path(MANIFEST)
# A client run that takes longer than this hangs: the slowest case, a
# stall, ends after 2 s, and nothing else waits.
RUN_LIMIT = 90
STALL_MS = 2000






class Run:
    """A client started under Wine, its output going to a file."""

    def __init__(self, argv, env, log, output):
        self.log = log
        self.output = output
        with open(output, "wb") as out:
            self.process = subprocess.Popen(argv, env=env, cwd=os.path.dirname(output),
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=out)

    def lines(self):
        return read(self.log).decode("utf-8", errors="replace").splitlines()

    def wait(self):
        try:
            return self.process.wait(RUN_LIMIT)
        except subprocess.TimeoutExpired:
            self.end()
            return None

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def report(self):
        return ("log:\n" + "\n".join(self.lines()) + "\n--- output:\n" +
                read(self.output).decode(errors="replace"))


class Client:
    """How the client under test is installed in a folder, and run."""

    def __init__(self, args):
        self.name = args.client
        self.program = args.program
        self.script = args.script
        self.environment = dict(os.environ, WINEDEBUG="-all")
        if self.name == "npm":
            self.environment["NODE_EXTRA_CA_CERTS"] = windows_path(TestCA.load(args.ca).ca_pem)

    def work_folder(self):
        # node.exe finds the installed package from the script's folder up.
        return tempfile.mkdtemp(prefix="feed-cases-", dir=os.path.dirname(self.script) if self.script else None)

    def install(self, folder):
        shutil.copyfile(self.program, os.path.join(folder, "app.exe"))
        if self.script:
            shutil.copyfile(self.script, os.path.join(folder, os.path.basename(self.script)))

    def files(self):
        """What a case's folder holds with nothing staged."""
        return sorted(["app.exe"] + ([os.path.basename(self.script)] if self.script else []))

    def start(self, folder, log, output, mode, url, key_file, product, version, stall_ms=None):
        argv = ["wine", os.path.join(folder, "app.exe")]
        if self.script:
            argv.append(windows_path(os.path.join(folder, os.path.basename(self.script))))
        argv += ["feed", windows_path(log), mode, url, windows_path(key_file), product, version]
        if stall_ms is not None:
            argv.append(str(stall_ms))
        return Run(argv, self.environment, log, output)


LINE_PATTERNS = [
    ("check", re.compile(r"check: (none|update (\S+) (\d+)|error (\w+): (.*))$")),
    ("progress", re.compile(r"download: progress (\d+) (\d+) (\d+) (yes|no)$")),
    ("staged", re.compile(r"download: staged (.+)$")),
    ("download error", re.compile(r"download: error (\w+): (.*)$")),
    ("waiting", re.compile(r"waiting$")),
]


def parse(lines):
    """The log's lines as (kind, match), or (None, line) for a line of no
    known form."""
    parsed = []
    for line in lines:
        for kind, pattern in LINE_PATTERNS:
            match = pattern.match(line)
            if match:
                parsed.append((kind, match))
                break
        else:
            parsed.append((None, line))
    return parsed


def same_path(reported, path):
    reported = reported[4:] if reported.startswith("\\\\?\\") else reported
    return reported.lower() == windows_path(path).lower()


def manifest_with(size_text=None, padding_to=None, **fields):
    """A manifest's bytes, with size written as size_text if given, and
    padded with an ignored field to padding_to bytes if given."""
    text = json.dumps(fields)
    if size_text is not None:
        text = re.sub(r'"size": \d+', f'"size": {size_text}', text)
    if padding_to is not None:
        text = text[:-1] + ', "notes": ""}'
        text = text[:-2] + "x" * (padding_to - len(text.encode())) + '"}'
    return text.encode()


def cases(t):
    """The table: each case publishes what it needs through t (the test)
    when its url is called, and says what the client must do. "check" is
    "none", "update" (OFFERED with the release's size, unless "offers"
    says otherwise) or an error's name; "download" is None (no download
    lines), "staged" or an error's name; "asked" the paths that the feed is
    asked for, in order (or a tuple of such lists, when either will do);
    "says" words that the error's message holds."""
    https = dict(scheme="https")
    checked = [MANIFEST, SIGNATURE]
    downloaded = checked + [FILE]
    staged = dict(check="update", download="staged", asked=downloaded)
    body = t.body
    table = [
        # What a good release does.
        dict(name="a newer release over https: 1.10.0 over 1.9.0", url=lambda: t.release(**https), **staged),
        dict(name="a newer release over http on 127.0.0.1", url=lambda: t.release(scheme="http"), **staged),
        dict(name="only checked", url=lambda: t.release(**https), mode="check", check="update", asked=checked),
        dict(name="the running version, written otherwise (1.09 for 1.9.0.0)",
             url=lambda: t.release(version="1.09"), version="1.9.0.0", check="none", asked=checked),
        dict(name="an older release, signed: 1.9.0 for 1.10.0", url=lambda: t.release(version="1.9.0"),
             version="1.10.0", check="none", asked=checked),
        dict(name="numbers past 64 bits", url=lambda: t.release(version="2.18446744073709551617"),
             version="2.18446744073709551616", offers="2.18446744073709551617", **staged),
        dict(name="signed by the second key of two", url=lambda: t.release(key="other", **https), key="both",
             **staged),
        dict(name="expiring later, written with a fraction and a small z",
             url=lambda: t.release(expires="2999-12-31T23:59:59.25z", **https), **staged),
        dict(name="the size written with a fraction (614400.0)",
             url=lambda: t.raw(manifest_with(size_text=f"{len(body)}.0", **t.fields())), **staged),
        dict(name="a manifest of exactly 64 KiB",
             url=lambda: t.raw(manifest_with(padding_to=65536, **t.fields())), **staged),
        # The signature.
        dict(name="signed by another key", url=lambda: t.release(key="other"), check="FEED_SIGNATURE",
             asked=checked),
        dict(name="altered after signing", url=lambda: t.altered(), check="FEED_SIGNATURE", asked=checked),
        dict(name="not JSON, in place of a signed manifest", url=lambda: t.altered(b"not JSON"),
             check="FEED_SIGNATURE", asked=checked),
        dict(name="no signature (404)", url=lambda: t.release(key=None), check="FEED_SIGNATURE", asked=checked),
        dict(name="the signature gone (410)", url=lambda: t.release(signature_status=410), check="FEED_SIGNATURE",
             asked=checked),
        dict(name="the signature failing (500)", url=lambda: t.release(signature_status=500),
             check="FEED_TRANSPORT", asked=checked),
        # What the manifest says.
        dict(name="another product", url=lambda: t.release(product="Another Product"), check="FEED_PRODUCT",
             asked=checked),
        dict(name="expired", url=lambda: t.release(expires="2001-02-03T04:05:06Z"), check="FEED_EXPIRED",
             asked=checked),
        dict(name="expiring on a day that is not (2031-02-29)",
             url=lambda: t.release(expires="2031-02-29T00:00:00Z"), check="FEED_MALFORMED", asked=checked),
        dict(name="a version that is a number", url=lambda: t.release(version=10), check="FEED_MALFORMED",
             asked=checked),
        dict(name="not JSON, signed", url=lambda: t.raw(b"version=1.10.0"), check="FEED_MALFORMED",
             asked=checked),
        dict(name="a manifest of 64 KiB and a byte",
             url=lambda: t.raw(manifest_with(padding_to=65537, **t.fields())), check="FEED_MALFORMED",
             asked=([MANIFEST], checked), says=["64 KiB"]),
        dict(name="this executable offered as the newer version", url=lambda: t.mislabelled(),
             check="UPDATE_MISLABELLED", asked=checked, says=[OFFERED, RUNNING]),
        # The transport.
        dict(name="the feed over http elsewhere, by address", url="http://192.0.2.1/feed/latest.json",
             check="FEED_INSECURE", asked=[]),
        dict(name="the feed over http elsewhere, by a name that does not resolve",
             url="http://localhost.feed.invalid/feed/latest.json", check="FEED_INSECURE", asked=[]),
        dict(name="the feed by ftp", url=lambda: t.feed.url(MANIFEST).replace("http:", "ftp:"),
             check="FEED_INSECURE", asked=[]),
        dict(name="the file over http elsewhere", url=lambda: t.release(file="http://192.0.2.1/app.exe"),
             check="FEED_INSECURE", asked=checked),
        dict(name="a redirect from https to http elsewhere",
             url=lambda: t.redirects("/moved.json", ["http://192.0.2.1/feed/latest.json"], **https),
             check="FEED_INSECURE", asked=["/moved.json"]),
        dict(name="a redirect from https to http on loopback",
             url=lambda: t.redirects("/moved.json", [t.feed.url(MANIFEST)], **https), check="FEED_INSECURE",
             asked=["/moved.json"]),
        dict(name="a redirect from http on loopback to http elsewhere",
             url=lambda: t.redirects("/moved.json", ["http://192.0.2.1/feed/latest.json"]),
             check="FEED_INSECURE", asked=["/moved.json"]),
        dict(name="the manifest behind five redirects, its signature and file relative to where it is",
             url=lambda: t.redirects("/1.json", ["/2.json", "3.json", t.feed.url("/4.json", "https"),
                                                 "/old/../5.json", MANIFEST], [301, 302, 303, 307, 308], **https),
             check="update", download="staged",
             asked=["/1.json", "/2.json", "/3.json", "/4.json", "/5.json"] + downloaded),
        dict(name="six redirects",
             url=lambda: t.redirects("/1.json", ["/2.json", "/3.json", "/4.json", "/5.json", "/6.json", MANIFEST],
                                     **https),
             check="FEED_TRANSPORT", asked=["/1.json", "/2.json", "/3.json", "/4.json", "/5.json", "/6.json"]),
        dict(name="a feed URL with a query", url=lambda: t.release(path=MANIFEST + "?channel=beta&v=2", **https),
             check="update", download="staged",
             asked=[MANIFEST + "?channel=beta&v=2", SIGNATURE + "?channel=beta&v=2", FILE]),
        dict(name="the file at an absolute URL, over http on localhost",
             url=lambda: t.release(file=t.feed.url("/files/app.exe", "http", "localhost"),
                                   served_at="/files/app.exe", **https),
             check="update", download="staged", asked=checked + ["/files/app.exe"]),
        dict(name="the file behind a redirect",
             url=lambda: t.release(served_at="/files/app.exe", file_moved=True, **https),
             check="update", download="staged", asked=downloaded + ["/files/app.exe"]),
        dict(name="the manifest answered with 500", url=lambda: t.release(manifest_status=500),
             check="FEED_TRANSPORT", asked=[MANIFEST]),
        dict(name="nothing listening", url=lambda: t.nothing_listening(), check="FEED_TRANSPORT", asked=[]),
        dict(name="a certificate that is not trusted", url=lambda: t.release(feed=t.untrusted, **https),
             check="FEED_TRANSPORT", asked=[]),
        dict(name="the manifest stalling before its status", url=lambda: t.release(manifest_stalls=True),
             stall_ms=STALL_MS, check="FEED_TRANSPORT", asked=[MANIFEST]),
        # The download.
        dict(name="a byte of the file flipped", url=lambda: t.release(served=body[:-1] + bytes([body[-1] ^ 1])),
             check="update", download="DOWNLOAD_MISMATCH", asked=downloaded),
        dict(name="the file shorter", url=lambda: t.release(served=body[:-4096]), check="update",
             download="DOWNLOAD_MISMATCH", asked=downloaded),
        dict(name="the file longer", url=lambda: t.release(served=body + body[:4096]), check="update",
             download="DOWNLOAD_MISMATCH", asked=downloaded),
        dict(name="the file shorter, its length not announced",
             url=lambda: t.release(served=body[:-4096], announced=None), check="update",
             download="DOWNLOAD_MISMATCH", asked=downloaded),
        dict(name="the file longer, its length not announced",
             url=lambda: t.release(served=body + body, announced=None), check="update",
             download="DOWNLOAD_MISMATCH", asked=downloaded),
        dict(name="the file announced a byte longer than the manifest says",
             url=lambda: t.release(announced=len(body) + 1), check="update", download="DOWNLOAD_MISMATCH",
             asked=downloaded),
        dict(name="the file cut short", url=lambda: t.release(file_cut=True), check="update",
             download="FEED_TRANSPORT", asked=downloaded),
        dict(name="the file stalling half way", url=lambda: t.release(file_stalls=True), stall_ms=STALL_MS,
             check="update", download="FEED_TRANSPORT", asked=downloaded),
        dict(name="the file missing (404)", url=lambda: t.release(served_at="/elsewhere.exe"), check="update",
             download="FEED_TRANSPORT", asked=downloaded),
        # What is checked before the feed is asked anything.
        dict(name="a staged file that an earlier update left", url=lambda: t.release(), stale=True,
             check="UPDATE_DID_NOT_TAKE", asked=[], says=["app.exe.new"]),
        dict(name="no PUBLIC KEY block in the key text", url=lambda: t.release(), key="text", check="PUBLIC_KEY",
             asked=[]),
        dict(name="an RSA key", url=lambda: t.release(), key="rsa", check="PUBLIC_KEY", asked=[]),
        dict(name="a P-384 key", url=lambda: t.release(), key="p384", check="PUBLIC_KEY", asked=[]),
        dict(name="a feed URL that is not absolute", url="feed/latest.json", check="INVALID_FEED", asked=[]),
        dict(name="an empty product", url=lambda: t.release(), product="", check="INVALID_FEED", asked=[]),
        dict(name="a running version of five numbers", url=lambda: t.release(), version="1.9.0.0.0",
             check="INVALID_FEED", asked=[]),
        dict(name="a running version with a letter", url=lambda: t.release(), version="v1.9.0",
             check="INVALID_FEED", asked=[]),
    ]
    if t.feed.ipv6:
        table.insert(2, dict(name="a newer release over http on [::1]",
                             url=lambda: t.release(scheme="http", host="::1"), **staged))
    return table


class FeedClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.client = Client(ARGS)
        cls.work = cls.client.work_folder()
        keys = os.path.join(cls.work, "keys")
        cls.key = SigningKey(keys, "feed")
        cls.other_key = SigningKey(keys, "other")
        rsa = os.path.join(keys, "rsa.pem")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsa)
        p384 = os.path.join(keys, "p384.pem")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", p384)
        cls.key_texts = {
            "feed": cls.key.public_key,
            "both": cls.other_key.public_key.replace("\n", "\r\n") + "\r\n" + cls.key.public_key,
            "text": "this is not a key\n",
            "rsa": openssl("pkey", "-in", rsa, "-pubout").decode(),
            "p384": openssl("pkey", "-in", p384, "-pubout").decode(),
        }
        cls.body = os.urandom(600 * 1024)
        cls.feed = Feed(TestCA.load(ARGS.ca))
        cls.untrusted = Feed(TestCA.create(os.path.join(cls.work, "untrusted-ca")))
        cls.folder = os.path.join(cls.work, FOLDER_NAME)
        cls.app = os.path.join(cls.folder, "app.exe")
        cls.staged = cls.app + ".new"
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        cls.feed.close()
        cls.untrusted.close()
        shutil.rmtree(cls.work)

    # What the cases publish.

    def fields(self, body=None, **changes):
        """The manifest's fields for body (the test's by default) offered
        as OFFERED, with changes."""
        fields = release_fields(PRODUCT, OFFERED, body or self.body, FILE_NAME)
        fields.update(changes)
        return fields

    def release(self, path=MANIFEST, scheme="http", host=None, key="feed", feed=None, served=None,
                served_at=FILE, file_moved=False, announced="whole", file_cut=False, file_stalls=False,
                signature_status=None, manifest_status=None, manifest_stalls=False, body=None, **changes):
        """Publishes the release at path, signed by key, and its file at
        served_at (by default where the manifest says): served instead of
        the release's file if given, its length announced otherwise (None:
        not at all), cut short or stalling half way; with a redirect at the
        manifest's file to served_at if file_moved. Returns the manifest's
        URL (see Feed.url for host). The release's file is body if given,
        else the test's."""
        feed = feed or self.feed
        body = body or self.body
        data = publish(feed, path, self.fields(body, **changes), {"feed": self.key, "other": self.other_key}.get(key))
        body = body if served is None else served
        if announced != "whole":
            feed.announce(served_at, body, announced)
        elif file_cut:
            feed.cut_short(served_at, body)
        elif file_stalls:
            feed.stall(served_at, body, len(body) // 2)
        else:
            feed.serve(served_at, body)
        if file_moved:
            feed.redirect(FILE, served_at, 307)
        if signature_status:
            feed.serve(signature_path(path), b"", signature_status)
        if manifest_status:
            feed.serve(path, b"", manifest_status)
        if manifest_stalls:
            feed.stall(path, data)
        return feed.url(path, scheme, host)

    def raw(self, data):
        """data, signed, as the manifest, and the release's file."""
        publish(self.feed, MANIFEST, data, self.key, {FILE: self.body})
        return self.feed.url(MANIFEST)

    def altered(self, data=None):
        """A release whose manifest was changed after it was signed: a
        space more, or data in its place."""
        url = self.release()
        original = self.feed.routes[MANIFEST].body
        self.feed.serve(MANIFEST, data if data is not None else original + b" ")
        return url

    def mislabelled(self):
        program = read(self.client.program)
        return self.release(sha256=hashlib.sha256(program).hexdigest(), size=len(program))

    def redirects(self, first, locations, codes=None, scheme="http"):
        """Redirects from first, each to the next of locations (with codes
        in turn, 302 by default), and the release where the last leads.
        Returns first's URL."""
        url = first_url = self.feed.url(first, scheme)
        for location, code in zip(locations, codes or [302] * len(locations)):
            self.feed.redirect(urllib.parse.urlsplit(url).path, location, code)
            url = urllib.parse.urljoin(url, location)
        self.release()
        return first_url

    def nothing_listening(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        return f"http://127.0.0.1:{port}{MANIFEST}"

    # Running the client.

    def fresh_folder(self, stale=False):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.client.install(self.folder)
        if stale:
            with open(self.staged, "wb") as f:
                f.write(self.body[:1000])

    def start(self, url, mode="update", key="feed", product=PRODUCT, version=RUNNING, stall_ms=None):
        FeedClients.runs += 1
        key_file = os.path.join(self.work, f"key-{self.runs}.pem")
        with open(key_file, "w", newline="") as f:
            f.write(self.key_texts[key])
        log = os.path.join(self.work, f"run-{self.runs}.log")
        output = os.path.join(self.work, f"run-{self.runs}.txt")
        return self.client.start(self.folder, log, output, mode, url, key_file, product, version, stall_ms)

    def finish(self, run):
        code = run.wait()
        self.assertIsNotNone(code, f"still running after {RUN_LIMIT} s:\n" + run.report())
        # A negative code is a signal that ended Wine's process, not an exit
        # code of the program's.
        self.assertEqual(code, 0, (f"ended by signal {-code}" if code < 0 else f"exit code {code}") + "\n" +
                         run.report())

    def assert_lines(self, run, check, download=None, offers=OFFERED, says=None, waiting=False):
        """The log says check (none, update or an error's name), then, for
        download, the download's end (staged or an error's name) after a
        progress line (required when staged), then waiting if asked."""
        parsed = parse(run.lines())
        report = run.report()
        self.assertTrue(parsed, "nothing logged:\n" + report)
        kind, match = parsed.pop(0)
        self.assertEqual(kind, "check", report)
        if check == "none":
            self.assertEqual(match.group(1), "none", report)
        elif check == "update":
            self.assertEqual((match.group(2), match.group(3)), (offers, str(len(self.body))), report)
        else:
            self.assertEqual(match.group(4), check, report)
            for words in says or []:
                self.assertIn(words, match.group(5), report)
        if download:
            if parsed and parsed[0][0] == "progress":
                calls, received, total = map(int, parsed[0][1].groups()[:3])
                self.assertEqual(parsed.pop(0)[1].group(4), "yes", "progress went back:\n" + report)
                # With no call, there is no total to tell.
                if calls > 0:
                    self.assertEqual(total, len(self.body), report)
                if download == "staged":
                    self.assertEqual((calls > 0, received), (True, len(self.body)), report)
                else:
                    self.assertLessEqual(received, len(self.body), report)
            else:
                self.assertNotEqual(download, "staged", "no progress line:\n" + report)
            self.assertTrue(parsed, "no end of the download:\n" + report)
            kind, match = parsed.pop(0)
            if download == "staged":
                self.assertEqual(kind, "staged", report)
                self.assertTrue(same_path(match.group(1), self.staged), report)
            else:
                self.assertEqual((kind, match.group(1)), ("download error", download), report)
        if waiting:
            self.assertEqual(parsed.pop(0)[0] if parsed else None, "waiting", report)
        self.assertEqual(parsed, [], "more lines than expected:\n" + report)

    def assert_asked(self, paths, run):
        if isinstance(paths, tuple):
            self.assertIn(self.feed.requests, paths, run.report())
        else:
            self.assertEqual(self.feed.requests, paths, run.report())
        agents = {request.headers.get("User-Agent") for request in self.feed.asked}
        self.assertLessEqual(agents, {f"relauncher-{self.client.name}"}, "user agents")

    def assert_folder(self, staged=None):
        """The folder holds the client alone, or beside it the staged file
        with these bytes."""
        expected = self.client.files() + (["app.exe.new"] if staged is not None else [])
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(expected))
        if staged is not None:
            self.assertTrue(read(self.staged) == staged, "the staged file is not the release's file")

    # The cases.

    def test_table(self):
        for case in cases(self):
            with self.subTest(case["name"]):
                self.run_case(case)

    def run_case(self, case):
        self.feed.forget()
        self.untrusted.forget()
        url = case["url"]() if callable(case["url"]) else case["url"]
        self.fresh_folder(case.get("stale", False))
        run = self.start(url, case.get("mode", "update"), case.get("key", "feed"),
                         case.get("product", PRODUCT), case.get("version", RUNNING), case.get("stall_ms"))
        self.finish(run)
        self.assert_lines(run, case["check"], case.get("download"), case.get("offers", OFFERED),
                          says=case.get("says"))
        self.assert_asked(case["asked"], run)
        self.assertEqual(self.untrusted.requests, [])
        self.assert_folder(self.body if case.get("download") == "staged" else None)

    def wait_for_line(self, run, line):
        self.assertTrue(wait_for(lambda: line in run.lines() or run.process.poll() is not None, 60),
                        f"no {line!r} logged:\n" + run.report())
        self.assertIn(line, run.lines(), run.report())

    def end(self, run):
        """Ends a client that waits, as a user ending it would, and waits
        until Wine has let go of what it held."""
        run.end()
        self.assertTrue(wait_for(lambda: not processes_naming(self.folder), 20), "the client did not end")

    def test_a_staged_file_that_another_instance_holds(self):
        self.feed.forget()
        url = self.release(scheme="https")
        self.fresh_folder()
        holder = self.start(url, "update-and-wait")
        try:
            self.wait_for_line(holder, "waiting")
            self.assert_lines(holder, "update", "staged", waiting=True)
            self.assert_asked([MANIFEST, SIGNATURE, FILE], holder)

            second = self.start(url, "check")
            self.finish(second)
            self.assert_lines(second, "UPDATE_BUSY")
            self.assert_asked([MANIFEST, SIGNATURE, FILE], second)
            self.assert_folder(self.body)
        finally:
            self.end(holder)

        # Once it has ended, its download is what an update that did not
        # take leaves.
        third = self.start(url, "check")
        self.finish(third)
        self.assert_lines(third, "UPDATE_DID_NOT_TAKE", says=["app.exe.new"])
        self.assert_asked([MANIFEST, SIGNATURE, FILE], third)
        self.assert_folder()

    def test_a_download_while_another_instance_holds_the_staged_file(self):
        # The second instance is let past its check of the folder, and held
        # at its manifest until the first has staged and holds its file: it
        # then finds the staged file held when it opens it for its download.
        self.feed.forget()
        url = self.release(scheme="https")
        second_body = os.urandom(len(self.body))
        held = threading.Event()
        second_url = self.release("/second/latest.json", body=second_body, served_at="/second/" + FILE_NAME)
        self.feed.serve("/second/latest.json", self.feed.routes["/second/latest.json"].body, held_by=held)
        self.fresh_folder()
        second = self.start(second_url, "update")
        holder = None
        try:
            self.assertTrue(wait_for(lambda: "/second/latest.json" in self.feed.requests, 60), second.report())
            holder = self.start(url, "update-and-wait")
            self.wait_for_line(holder, "waiting")
            held.set()
            self.finish(second)
            self.assert_lines(second, "update", "UPDATE_BUSY")
            self.assertEqual([path for path in self.feed.requests if path.startswith("/second/")],
                             ["/second/latest.json", "/second/latest.json.sig"], second.report())
            # Held whole, not truncated.
            self.assert_folder(self.body)
        finally:
            held.set()
            second.end()
            if holder:
                self.end(holder)




if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True, choices=["npm", "go", "rust", "c"])
    parser.add_argument("--program", required=True, help="the client, or node.exe for npm")
    parser.add_argument("--script", help="the npm client's script, where the package is installed")
    parser.add_argument("--ca", required=True, help="the folder of the feed_ca fixture's test CA")
    ARGS, rest = parser.parse_known_args()
    if (ARGS.client == "npm") != bool(ARGS.script):
        parser.error("--script is for npm, and npm needs it")
    for path in filter(None, [ARGS.program, ARGS.script]):
        if not os.path.isfile(path):
            sys.exit(f"{path} is missing: the {ARGS.client} feed client was not built")
    unittest.main(argv=[parser.prog] + rest, verbosity=2)
