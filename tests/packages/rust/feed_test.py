#!/usr/bin/env python3
"""The Rust crate's update client as a program uses it: the consumer crate,
copied to a fresh folder as app.exe (the running executable, whose staged
file is app.exe.new), run under Wine against feeds that this test serves on
loopback, signed with keys that openssl makes for this run.

    feed_test.py CONSUMER_EXE WINE_PREFIX

What every package's client does alike is the shared feed tests' to check;
here: the whole path through redirects, relative URLs, two keys and IPv6,
what the crate's errors hold (kind, reason, Windows error), and the staged
file held open after the download.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "feed"))
from feed_fixture import Feed, SigningKey, publish, release_fields, windows_path  # noqa: E402

ARGS = None
PRODUCT = "Feed Test App"
RUNNING = "1.9.0"
OFFERED = "1.10.0"


def manifest(body, file="app.exe", **changes):
    fields = release_fields(PRODUCT, OFFERED, body, file)
    fields["expires"] = "2099-01-01T00:00:00Z"
    fields.update(changes)
    return fields


class FeedTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="rust-feed-")
        self.folder = os.path.join(self.work, "Feed App \u00e9")
        os.mkdir(self.folder)
        self.app = os.path.join(self.folder, "app.exe")
        shutil.copyfile(ARGS.consumer, self.app)
        self.staged = self.app + ".new"
        self.key = SigningKey(self.work, "feed")
        self.key_file = self.write("key.pem", self.key.public_key)
        self.body = os.urandom(200_000) + b"version 1.10.0"
        self.feed = Feed()
        self.runs = 0

    def tearDown(self):
        self.feed.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_app(self, *arguments):
        """Runs app.exe with `arguments` under Wine, LOG first, and returns
        the lines it logged."""
        self.runs += 1
        log = os.path.join(self.work, f"run-{self.runs}.log")
        output = os.path.join(self.work, f"run-{self.runs}.out")
        environment = dict(os.environ, WINEPREFIX=ARGS.prefix, WINEDEBUG="-all")
        mode, rest = arguments[0], arguments[1:]
        # Wine's own processes inherit the output: a file, not a pipe.
        with open(output, "w") as out:
            subprocess.run(["wine", self.app, mode, windows_path(log), *rest], stdin=subprocess.DEVNULL,
                           stdout=out, stderr=out, env=environment, timeout=120, check=True)
        with open(log, encoding="utf-8") as f:
            return f.read().splitlines()

    def details(self, url, key_file=None, stall_ms=None):
        extra = [str(stall_ms)] if stall_ms else []
        return self.run_app("feed-details", url, windows_path(key_file or self.key_file), PRODUCT, RUNNING, *extra)

    def test_updates_through_redirects_over_ipv6_with_the_second_of_two_keys(self):
        other = SigningKey(self.work, "other")
        key_file = self.write("keys.pem", other.public_key + self.key.public_key)
        # The manifest behind a redirect, its file relative to where it
        # landed and behind another redirect.
        self.feed.redirect("/latest.json?channel=beta", "/v2/latest.json?channel=beta", 301)
        publish(self.feed, "/v2/latest.json?channel=beta", manifest(self.body, file="files/app.exe"), self.key)
        self.feed.redirect("/v2/files/app.exe", self.feed.url("/store/app.exe", host="[::1]"), 307)
        self.feed.serve("/store/app.exe", self.body)

        url = self.feed.url("/latest.json?channel=beta", host="[::1]")
        lines = self.run_app("feed", "update", url, windows_path(key_file), PRODUCT, RUNNING)
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[0], f"check: update {OFFERED} {len(self.body)}")
        calls, received, total, monotonic = lines[1].split()[2:]
        self.assertGreaterEqual(int(calls), 1, lines)
        self.assertEqual((received, total, monotonic), (str(len(self.body)),) * 2 + ("yes",), lines)
        self.assertEqual(lines[2], "download: staged " + windows_path(self.staged))
        with open(self.staged, "rb") as f:
            self.assertEqual(f.read(), self.body)
        self.assertEqual(self.feed.requests, ["/latest.json?channel=beta", "/v2/latest.json?channel=beta",
                                              "/v2/latest.json.sig?channel=beta", "/v2/files/app.exe",
                                              "/store/app.exe"])
        self.assertEqual({request.headers["User-Agent"] for request in self.feed.asked}, {"relauncher-rust"})

    def test_offers_nothing_that_is_not_newer(self):
        for offered in ["1.9", "1.9.0.0", "1.8.99"]:
            with self.subTest(offered):
                publish(self.feed, "/latest.json", manifest(self.body, version=offered), self.key)
                self.assertEqual(self.run_app("feed", "update", self.feed.url("/latest.json"),
                                              windows_path(self.key_file), PRODUCT, RUNNING), ["check: none"])
        self.assertNotIn("/app.exe", self.feed.requests)

    def test_holds_the_staged_file_until_the_process_ends(self):
        publish(self.feed, "/latest.json", manifest(self.body), self.key, {"/app.exe": self.body})
        lines = self.details(self.feed.url("/latest.json"))
        staged = windows_path(self.staged)
        # The second download closes the file that the first holds; the
        # check after it finds the file held, by this process.
        self.assertEqual(lines, [
            f"check: update {OFFERED} {len(self.body)} {self.feed.url('/app.exe')}",
            "download: staged " + staged,
            "download again: staged " + staged,
            "check again: error kind Other, reason Some(UpdateBusy), os error 32: relauncher: "
            f"{staged} is held open: an update is being downloaded or handed over",
        ])
        with open(self.staged, "rb") as f:
            self.assertEqual(f.read(), self.body)
        # Once the process has ended, the file is one that an update left.
        lines = self.details(self.feed.url("/latest.json"))
        self.assertEqual(lines, ["check: error kind Other, reason Some(UpdateDidNotTake), os error none: "
                                 f"relauncher: {staged} was left by an update that did not take; removed it, "
                                 "the next start checks again"])
        self.assertEqual(sorted(os.listdir(self.folder)), ["app.exe"])

    def test_errors_hold_their_kind_reason_and_cause(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            closed_port = probe.getsockname()[1]
        # A key of the right form whose point is not on the curve, which
        # only Windows tells.
        off_curve = self.write("off-curve.pem", "-----BEGIN PUBLIC KEY-----\n"
                               "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
                               "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n"
                               "-----END PUBLIC KEY-----\n")
        with open(self.app, "rb") as f:
            itself = f.read()
        feed = self.feed
        flipped = self.body[:-1] + bytes([self.body[-1] ^ 1])
        # (name, set-up, manifest path, key file, stall ms, expected start
        # of the last line)
        cases = [
            ("nothing listening", lambda: None, f"http://127.0.0.1:{closed_port}/latest.json", None, None,
             "check: error kind ConnectionRefused, reason Some(FeedTransport), os error 12029: "),
            ("the manifest answered with 500", lambda: feed.serve("/500.json", b"", status=500),
             "/500.json", None, None, "check: error kind Other, reason Some(FeedTransport), os error none: "),
            ("signed by another key",
             lambda: publish(feed, "/other.json", manifest(self.body), SigningKey(self.work, "stranger")),
             "/other.json", None, None, "check: error kind InvalidData, reason Some(FeedSignature), os error none: "),
            ("a key that Windows refuses", lambda: publish(feed, "/off.json", manifest(self.body), self.key),
             "/off.json", off_curve, None, "check: error kind InvalidInput, reason Some(PublicKey), os error "),
            ("a redirect to http elsewhere", lambda: feed.redirect("/away.json", "http://192.0.2.1/latest.json"),
             "/away.json", None, None,
             "check: error kind PermissionDenied, reason Some(FeedInsecure), os error none: "),
            ("not JSON", lambda: publish(feed, "/text.json", b"product: x", self.key), "/text.json", None, None,
             "check: error kind InvalidData, reason Some(FeedMalformed), os error none: "),
            ("another product",
             lambda: publish(feed, "/product.json", manifest(self.body, product="Other"), self.key),
             "/product.json", None, None, "check: error kind InvalidData, reason Some(FeedProduct), os error none: "),
            ("expired",
             lambda: publish(feed, "/expired.json", manifest(self.body, expires="2020-01-01T00:00:00Z"), self.key),
             "/expired.json", None, None, "check: error kind InvalidData, reason Some(FeedExpired), os error none: "),
            ("this executable offered as newer",
             lambda: publish(feed, "/itself.json", manifest(itself), self.key), "/itself.json", None, None,
             "check: error kind InvalidData, reason Some(UpdateMislabelled), os error none: relauncher: the feed "
             f"offers {OFFERED}, but its file is this executable, which reports {RUNNING}"),
            ("a byte of the file flipped",
             lambda: publish(feed, "/flipped.json", manifest(self.body, file="flipped.exe"), self.key,
                             {"/flipped.exe": flipped}),
             "/flipped.json", None, None,
             "download: error kind InvalidData, reason Some(DownloadMismatch), os error none: "),
            ("the file cut short",
             lambda: (publish(feed, "/cut.json", manifest(self.body, file="cut.exe"), self.key),
                      feed.cut_short("/cut.exe", self.body)),
             "/cut.json", None, None, "download: error kind UnexpectedEof, reason Some(FeedTransport), os error "),
            ("the file stalling",
             lambda: (publish(feed, "/stall.json", manifest(self.body, file="stall.exe"), self.key),
                      feed.stall("/stall.exe", self.body, after=len(self.body) // 2)),
             "/stall.json", None, 1000, "download: error kind TimedOut, reason Some(FeedTransport), os error "),
            ("the file's answer stalling before its headers",
             lambda: (publish(feed, "/silent.json", manifest(self.body, file="silent.exe"), self.key),
                      feed.stall("/silent.exe", self.body)),
             "/silent.json", None, 1000, "download: error kind TimedOut, reason Some(FeedTransport), os error "),
        ]
        for name, set_up, path, key_file, stall_ms, expected in cases:
            with self.subTest(name):
                set_up()
                asked = len(feed.requests)
                url = path if path.startswith("http") else feed.url(path)
                lines = self.details(url, key_file, stall_ms)
                self.assertTrue(lines and lines[-1].startswith(expected), lines)
                self.assertEqual(sorted(os.listdir(self.folder)), ["app.exe"], "a staged file is left")
                if "PublicKey" in expected:
                    self.assertNotIn("os error none", lines[-1])
                    self.assertEqual(len(feed.requests), asked, "the feed was asked with a key that Windows refuses")


def main():
    global ARGS
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("consumer")
    parser.add_argument("prefix")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
