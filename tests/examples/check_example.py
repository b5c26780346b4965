#!/usr/bin/python3
"""check_example.py --app V1 --update V2 --relauncher EXE --versions V1 V2 [--stays]

Runs an application of examples/ under Wine (in $WINEPREFIX) as its users
would: version 1 (V1, installed as app.exe with relauncher.exe and
update-feed.txt beside it, in a folder whose path holds blanks and a letter
outside ASCII) against a feed that this script serves over HTTP on
127.0.0.1, on a free port. The feed offers version 2 (V2), whole or spoiled
in transit, or version 1 again, or cannot be reached; or the folder holds
a staged file that an earlier update left, or cannot be written to. Each
case checks what the application noted in update.log (or, where it cannot
write, on its output), the files left in its folder, what it asked the feed
for, and that version 1 went on running, or ended and the relauncher
started version 2 in its place. The read-only folder is a bind mount, which
takes root.

The examples note the same lines: "version X: <what happened>", then
"version X: running" once they go on with their work. With --stays, the
application keeps running after that (a window), and this script ends it;
without, it ends by itself with exit code 0."""
import argparse
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

ARGS = None
FOLDER_NAME = "Example App \u00e4"
BASE_FILES = ["app.exe", "relauncher.exe", "update-feed.txt", "update.log"]
MANIFEST_PATH = "/feed/manifest.json"


class Feed:
    """A feed on 127.0.0.1 that serves paths from memory and notes each path
    asked for. A path in cut_short gets its whole length announced and half
    of its bytes sent before the connection closes."""

    def __init__(self):
        self.files = {}
        self.cut_short = set()
        self.requests = []
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.requests.append(self.path)
                body = feed.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:len(body) // 2] if self.path in feed.cut_short else body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}{MANIFEST_PATH}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def unreachable_url():
    """A URL on a port of 127.0.0.1 that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}{MANIFEST_PATH}"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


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


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


# What the feed offers and what is in the folder before version 1 starts.
# "lines": what the application notes, each line's start; "asked": the
# feed's paths asked for; "updated": whether version 2 ends up in place.
def cases(v1, v2):
    update_path = f"/feed/app-{v2}.exe"
    return [
        dict(name="a newer version: version 2 replaces version 1", offer="v2",
             lines=[f"version {v1}: updating to {v2}", f"version {v2}: up to date", f"version {v2}: running"],
             asked=[MANIFEST_PATH, update_path, MANIFEST_PATH], updated=True),
        dict(name="the feed offers the running version", offer="v1",
             lines=[f"version {v1}: up to date", f"version {v1}: running"], asked=[MANIFEST_PATH]),
        dict(name="a byte of the download spoiled in transit", offer="flipped",
             lines=[f"version {v1}: refused the update to {v2}: ", f"version {v1}: running"],
             asked=[MANIFEST_PATH, update_path]),
        dict(name="a download shorter than the manifest says", offer="shorter",
             lines=[f"version {v1}: refused the update to {v2}: ", f"version {v1}: running"],
             asked=[MANIFEST_PATH, update_path]),
        dict(name="the connection drops half way through the download", offer="cut short",
             lines=[f"version {v1}: refused the update to {v2}: ", f"version {v1}: running"],
             asked=[MANIFEST_PATH, update_path]),
        dict(name="the feed cannot be reached", offer="unreachable",
             lines=[f"version {v1}: could not read the update feed: ", f"version {v1}: running"], asked=[]),
        dict(name="a staged file that an earlier update left", offer="v2", stale=True,
             lines=[f"version {v1}: removed the staged file of an update that did not take",
                    f"version {v1}: running"], asked=[]),
        # As a per-machine install is to its users. No update.log either:
        # what the application notes is read from its output.
        dict(name="a folder that cannot be written to", offer="v2", read_only=True,
             lines=[f"version {v1}: cannot update to {v2} here: ", f"version {v1}: running"],
             asked=[MANIFEST_PATH]),
    ]


class Example(unittest.TestCase):
    def setUp(self):
        self.version1 = read(ARGS.app)
        self.version2 = read(ARGS.update)
        self.work = tempfile.mkdtemp()
        self.folder = os.path.join(self.work, FOLDER_NAME)
        self.app = os.path.join(self.folder, "app.exe")
        self.feed = Feed()
        self.mounted = False

    def tearDown(self):
        self.end_processes()
        self.release_folder()
        self.feed.close()
        shutil.rmtree(self.work)

    def release_folder(self):
        """Undoes the read-only mount of the folder, if there is one."""
        if self.mounted:
            if subprocess.run(["umount", self.folder]).returncode != 0:
                subprocess.run(["umount", "--lazy", self.folder], check=True)
            self.mounted = False

    def install(self, case):
        """A fresh folder with version 1, and the feed as the case has it."""
        self.end_processes()
        self.release_folder()
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        shutil.copyfile(ARGS.app, self.app)
        shutil.copyfile(ARGS.relauncher, os.path.join(self.folder, "relauncher.exe"))
        if case.get("stale"):
            with open(self.app + ".new", "wb") as f:
                f.write(self.version2[:1000])
        v1, v2 = ARGS.versions
        offer = case["offer"]
        served = {"flipped": self.version2[:-1] + bytes([self.version2[-1] ^ 1]),
                  "shorter": self.version2[:-4096]}.get(offer, self.version2)
        self.feed.files = {
            MANIFEST_PATH: json.dumps({
                "version": v1 if offer == "v1" else v2,
                "file": f"app-{v2}.exe",
                "sha256": hashlib.sha256(self.version2).hexdigest(),
                "size": len(self.version2),
            }).encode(),
            f"/feed/app-{v2}.exe": served,
        }
        self.feed.cut_short = {f"/feed/app-{v2}.exe"} if offer == "cut short" else set()
        self.feed.requests = []
        with open(os.path.join(self.folder, "update-feed.txt"), "w") as f:
            f.write((unreachable_url() if offer == "unreachable" else self.feed.url) + "\n")
        if case.get("read_only"):
            # Bound read-only onto itself: no one, not even root, can create
            # a file there. In this mount namespace, where the wineserver,
            # which creates the files, runs too.
            subprocess.run(["mount", "--bind", "-o", "ro", self.folder, self.folder], check=True)
            self.mounted = True

    def end_processes(self):
        for pid in processes_naming(self.folder):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for(lambda: not processes_naming(self.folder), 10)

    def what_happened(self, case):
        """What the application noted and wrote, for a failure's message."""
        return "\n".join(self.noted_lines(case)) + "\n--- output:\n" + read(self.output).decode(errors="replace")

    def noted_lines(self, case):
        noted = self.output if case.get("read_only") else os.path.join(self.folder, "update.log")
        return read(noted).decode(errors="replace").splitlines()

    def test_cases(self):
        v1, v2 = ARGS.versions
        for case in cases(v1, v2):
            with self.subTest(case["name"]):
                self.install(case)
                self.run_case(case)

    def run_case(self, case):
        updated = case.get("updated", False)
        last_line = case["lines"][-1]
        self.output = os.path.join(self.work, "output.txt")
        with open(self.output, "wb") as out:
            # Started from elsewhere than its folder, so that no relative path
            # finds its files by chance; output to a file, as a pipe would
            # stay open in the processes that it starts.
            first = subprocess.Popen(["wine", self.app], cwd=self.work, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=out)
        try:
            noted = wait_for(lambda: any(line.startswith(last_line) for line in self.noted_lines(case)), 40)
            self.assertTrue(noted, f"no \"{last_line}\" noted:\n" + self.what_happened(case))
            if updated or not ARGS.stays:
                # Version 1 ended by itself, or was ended by the relauncher:
                # either way with exit code 0.
                self.assertEqual(first.wait(20), 0)
            else:
                self.assertIsNone(first.poll(), "version 1 did not keep running:\n" + self.what_happened(case))
            if updated and ARGS.stays:
                self.assertTrue(processes_naming(self.app, program_only=True),
                                "version 2 did not keep running:\n" + self.what_happened(case))
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
            self.end_processes()

        lines = self.noted_lines(case)
        self.assertEqual(len(lines), len(case["lines"]), "\n".join(lines))
        for line, start in zip(lines, case["lines"]):
            self.assertTrue(line.startswith(start), f"{line!r} does not start with {start!r}")
        self.assertEqual(self.feed.requests, case["asked"])
        files = [name for name in BASE_FILES if not (case.get("read_only") and name == "update.log")]
        self.assertEqual(sorted(os.listdir(self.folder)), files)
        self.assertTrue(read(self.app) == (self.version2 if updated else self.version1),
                        "app.exe is not version 2" if updated else "app.exe changed")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--update", required=True)
    parser.add_argument("--relauncher", required=True)
    parser.add_argument("--versions", nargs=2, required=True)
    parser.add_argument("--stays", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[parser.prog] + rest, verbosity=2)
