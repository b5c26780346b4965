#!/usr/bin/python3
"""download_bench.py RUNS NODE_EXE NPM_SCRIPT GO_EXE RUST_EXE C_EXE WINHTTP_COPY WINHTTP_COPY64

Measures under Wine ($WINEPREFIX, whose wineserver runs) what each package's
update costs beside a plain copy of the same bytes, and prints a Markdown
table. Not a test: nothing here passes or fails, but a run whose result is
wrong stops it.

One server on 127.0.0.1 serves, from memory over http, a signed manifest
and a 64 MiB file of random bytes. For each package, each run starts two
processes, one after the other, and times each from its start to its end:

  update  the package's feed client (the one the feed tests run) checks the
          feed and downloads the file with its checks: the manifest, its
          signature, the running executable's SHA-256, then the exclusive
          staged file, the size, the file's SHA-256 and the flush;
  plain   the same bytes through the same HTTP stack, with no checks,
          written to a file and flushed: the npm and Go clients' plain mode
          (node:http, net/http), and for Rust and C, both WinHTTP clients,
          winhttp_copy, built for 64-bit Windows as the Rust client is and for
          32-bit Windows as the C client is.

The runs of the packages and of the two kinds are interleaved, after one
round that is not counted, so that all see the same machine.
"""
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "feed"))
from feed_fixture import Feed, SigningKey, publish, read, release_fields, windows_path  # noqa: E402

SIZE = 64 << 20
PRODUCT = "Relauncher Benchmark"
RUNNING = "1.0.0"
OFFERED = "2.0.0"
MANIFEST = "/feed/latest.json"
FILE = f"/feed/app-{OFFERED}.exe"


class Client:
    """A package's feed client installed as app.exe in a folder of its own,
    and the plain copy set against it."""

    def __init__(self, name, label, work, program, plain, script=None):
        self.name = name
        self.label = label
        self.script = script
        self.plain_program = plain
        # node.exe finds the installed package from the script's folder up.
        self.folder = tempfile.mkdtemp(prefix=f"bench-{name}-", dir=os.path.dirname(script) if script else work)
        self.app = os.path.join(self.folder, "app.exe")
        shutil.copyfile(program, self.app)
        if script:
            shutil.copyfile(script, os.path.join(self.folder, os.path.basename(script)))
        self.log = os.path.join(self.folder, "run.log")
        self.output = os.path.join(self.folder, "output.txt")
        self.staged = self.app + ".new"
        self.copy = os.path.join(self.folder, "copy.bin")
        self.times = {"update": [], "plain": []}

    def argv(self, *arguments):
        argv = ["wine", self.app]
        if self.script:
            argv.append(windows_path(os.path.join(self.folder, os.path.basename(self.script))))
        return argv + list(arguments)

    def update_argv(self, url, key_file):
        return self.argv("feed", windows_path(self.log), "update", url, windows_path(key_file), PRODUCT, RUNNING)

    def plain_argv(self, url):
        if self.plain_program:
            return ["wine", self.plain_program, url, windows_path(self.copy)]
        return self.argv("plain", windows_path(self.log), url, windows_path(self.copy))

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)




def timed(client, argv):
    """Runs argv, its output to a file (Wine's processes would hold a pipe
    open), and returns the milliseconds from its start to its end."""
    for path in (client.log, client.output):
        if os.path.exists(path):
            os.remove(path)
    with open(client.output, "wb") as output:
        began = time.perf_counter()
        code = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=output, stderr=output).returncode
        took = (time.perf_counter() - began) * 1000
    if code != 0:
        fail(client, f"{argv[1]} exited with {code}")
    return took


def fail(client, why):
    sys.exit(f"{client.name}: {why}\nlog:\n{read(client.log).decode(errors='replace')}\n"
             f"output:\n{read(client.output).decode(errors='replace')}")


def take(client, path, sha256):
    """Checks that path holds the file, and removes it."""
    with open(path, "rb") as f:
        got = hashlib.file_digest(f, "sha256").hexdigest()
    if got != sha256:
        fail(client, f"{path} is not the file")
    os.remove(path)


def update_run(client, url, key_file, release):
    took = timed(client, client.update_argv(url, key_file))
    lines = read(client.log).decode("utf-8", errors="replace").splitlines()
    expected = [f"check: update {OFFERED} {SIZE}", f"download: staged {windows_path(client.staged)}"]
    if len(lines) != 3 or [lines[0], lines[2]] != expected or not lines[1].startswith("download: progress "):
        fail(client, "the update did not stage the file")
    take(client, client.staged, release["sha256"])
    return took


def plain_run(client, url, release):
    took = timed(client, client.plain_argv(url))
    if not client.plain_program and read(client.log).decode() != f"plain: copied {SIZE}\n":
        fail(client, "the plain copy did not copy the file")
    take(client, client.copy, release["sha256"])
    return took


def row(client):
    def summary(times):
        return f"{statistics.median(times):.0f} ms ({min(times):.0f} to {max(times):.0f})"

    update, plain = client.times["update"], client.times["plain"]
    ratio = statistics.median(update) / statistics.median(plain)
    return f"| {client.label} | {summary(update)} | {summary(plain)} | {ratio:.2f} |"


def main():
    if len(sys.argv) != 9:
        sys.exit(__doc__.splitlines()[0])
    runs = int(sys.argv[1])
    node, script, go, rust, c, copy32, copy64 = sys.argv[2:]
    work = tempfile.mkdtemp(prefix="relauncher-download-bench-")
    clients = []
    try:
        key = SigningKey(work)
        key_file = os.path.join(work, "key.pem")
        with open(key_file, "w", newline="") as f:
            f.write(key.public_key)
        body = os.urandom(SIZE)
        release = release_fields(PRODUCT, OFFERED, body, FILE)
        clients = [
            Client("npm", "npm (node:http)", work, node, None, script),
            Client("go", "Go (net/http)", work, go, None),
            Client("rust", "Rust (WinHTTP, 64-bit)", work, rust, copy64),
            Client("c", "C (WinHTTP, 32-bit)", work, c, copy32),
        ]
        with Feed() as feed:
            publish(feed, MANIFEST, release, key, {FILE: body})
            del body
            manifest_url, file_url = feed.url(MANIFEST), feed.url(FILE)
            for turn in range(runs + 1):
                for client in clients:
                    update = update_run(client, manifest_url, key_file, release)
                    plain = plain_run(client, file_url, release)
                    if turn > 0:
                        client.times["update"].append(update)
                        client.times["plain"].append(plain)
        print(f"| 64 MiB from a feed on 127.0.0.1, median (min to max) of {runs} runs | update: check, download "
              f"and its checks | plain copy, same HTTP stack | ratio |")
        print("|---|---|---|---|")
        for client in clients:
            print(row(client))
    finally:
        for client in clients:
            client.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
