#!/usr/bin/python3
"""check_example.py --apps FOLDER --versions V1 V2 V3 --key FOLDER --ca FOLDER [--stays]
check_example.py make-key FOLDER

Runs an application of examples/ under Wine (in $WINEPREFIX) as its users
would, against a signed feed that this script serves on loopback
(tests/feed/feed_fixture.py): FOLDER/app-V1.exe, installed as app.exe with
FOLDER/relauncher.exe and update-feed.txt beside it, in a folder whose path
holds blanks and a letter outside ASCII. The feed offers app-V2.exe as V2,
signed with the key in --key that every build carries, or spoils the offer
in one way or another, or offers app-V3.exe as V2: a mislabelled release, a
build that reports V3. Each case checks the lines that the application
noted in update.log (or, where it cannot write there, on its output), what
it asked the feed for, the files left in its folder, and which version runs
in the end. https is served on localhost with a certificate of the test CA
in --ca, which the feed_ca fixture has the prefix trust (and node.exe
through NODE_EXTRA_CA_CERTS). The read-only folder is a bind mount, which
takes root.

The examples note, each line "version X: ...": "up to date", "no update:
<why>", "cannot update to V here: <why>", "refused the update to V: <why>",
"could not start the relauncher: <why>", or "updating to V", after which
they exit; else then "running". With --stays the application has a window,
which it opens, noting "running", before it looks for its update, and keeps
open after it; this script ends it, as its user would.

make-key FOLDER makes the example key of a ctest run: the private key that
signs the feeds, FOLDER/example-key.pem, and the public key that the builds
take in, FOLDER/update-key.pem."""
import argparse
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "feed"))
from feed_fixture import (Feed, SigningKey, TestCA, processes_naming, publish, read, release_fields,  # noqa: E402
                          signature_path, wait_for, windows_path)

ARGS = None
FOLDER_NAME = "Example App \u00e4"
BASE_FILES = ["app.exe", "relauncher.exe", "update-feed.txt", "update.log"]
PRODUCT = "example-app"
KEY_NAME = "example"
MANIFEST = "/feed/latest.json"
SIGNATURE = signature_path(MANIFEST)
MOVED = "/files/app.exe"
# Longer than any case takes to note its last line: an update is the
# relauncher's 4 s and two starts under Wine.
NOTE_LIMIT = 60








def manifests(path):
    """The manifests among the resources of the executable at path."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    found = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []:
        if kind.id != pefile.RESOURCE_TYPE["RT_MANIFEST"]:
            continue
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found.append(pe.get_data(data.OffsetToData, data.Size).decode("utf-8", errors="replace"))
    return found


def noted_order(starts):
    """The lines (or their starts) in the order that the application notes
    them: one with a window (--stays) opens it, noting "running", before it
    looks for its update, at every start."""
    if not ARGS.stays:
        return starts
    ordered = []
    for version, group in itertools.groupby(starts, key=lambda line: line.split(":")[0]):
        ordered += [f"{version}: running"] + [line for line in group if line != f"{version}: running"]
    return ordered


def cases(t):
    """The table. Each case publishes what it needs through t (the test) when
    its url is called, and says what the application notes ("lines", the
    start of each; "says", words that the rest of the line that tells why
    holds, as every package words it), what it asks the feed for ("asked"),
    and which build is app.exe and runs in the end ("runs")."""
    v1, v2, v3 = ARGS.versions
    file = f"/feed/app-{v2}.exe"
    checked = [MANIFEST, SIGNATURE]
    body = t.builds[v2]
    updated = dict(lines=[f"version {v1}: updating to {v2}", f"version {v2}: up to date", f"version {v2}: running"],
                   runs=v2)

    def kept(first):
        return dict(lines=[f"version {v1}: {first}", f"version {v1}: running"], runs=v1)

    no_update = kept("no update: ")
    refused = kept(f"refused the update to {v2}: ")
    return [
        dict(name="a newer version replaces version 1", url=lambda: t.release(), asked=checked + [file] + checked,
             **updated),
        dict(name="a newer version over https on localhost", url=lambda: t.release(scheme="https"), scheme="https",
             asked=checked + [file] + checked, **updated),
        dict(name="the running version offered", url=lambda: t.release(version=v1), asked=checked,
             **kept("up to date")),
        dict(name="an older version, signed", url=lambda: t.release(version="1.8.0"), asked=checked,
             **kept("up to date")),
        # The download.
        dict(name="a byte of the download flipped", url=lambda: t.release(served=body[:-1] + bytes([body[-1] ^ 1])),
             asked=checked + [file], says=["SHA-256"], **refused),
        dict(name="a download shorter than the manifest says", url=lambda: t.release(served=body[:-4096]),
             asked=checked + [file], says=[str(len(body) - 4096)], **refused),
        dict(name="the connection drops half way through the download", url=lambda: t.release(cut_short=True),
             asked=checked + [file], **refused),
        dict(name="a redirect to the file", url=lambda: t.release(served_at=MOVED, moved=True),
             asked=checked + [file, MOVED] + checked, **updated),
        dict(name="the file at an absolute URL", url=lambda: t.release(file=t.feed.url(MOVED), served_at=MOVED),
             asked=checked + [MOVED] + checked, **updated),
        # The manifest and its signature.
        dict(name="signed by another key", url=lambda: t.release(key="other"), asked=checked, says=["sign"],
             **no_update),
        dict(name="altered after signing", url=lambda: t.altered(), asked=checked, says=["sign"], **no_update),
        dict(name="no signature (404)", url=lambda: t.release(key=None), asked=checked, says=["404"], **no_update),
        dict(name="another product", url=lambda: t.release(product="another-app"), asked=checked,
             says=["another-app"], **no_update),
        dict(name="expired", url=lambda: t.release(expires="2001-02-03T04:05:06Z"), asked=checked,
             says=["expired"], **no_update),
        dict(name="a version that is a number", url=lambda: t.release(version=10), asked=checked, says=["version"],
             **no_update),
        # At most one update: the build of v3 reports v3, finds that the feed
        # offers itself as v2, and stays.
        dict(name=f"a mislabelled release: {v3} offered as {v2}", url=lambda: t.release(body=t.builds[v3]),
             asked=checked + [file] + checked,
             lines=[f"version {v1}: updating to {v2}", f"version {v3}: no update: ", f"version {v3}: running"],
             says=[v2, v3], runs=v3),
        # Where nothing is asked.
        dict(name="the feed cannot be reached", url=lambda: t.unreachable(), asked=[], **no_update),
        dict(name="plain http to another computer", url="http://192.0.2.1/feed/latest.json", asked=[],
             says=["192.0.2.1"], **no_update),
        dict(name="a staged file that an earlier update left", url=lambda: t.release(), stale=True, asked=[],
             says=["app.exe.new"], **no_update),
        # The download stays, held until the application ends, for its next
        # start to remove.
        dict(name="no relauncher.exe beside it", url=lambda: t.release(), relauncher=False,
             asked=checked + [file], staged=True, says=["relauncher"], **kept("could not start the relauncher: ")),
        # As a per-machine install is to its users. No update.log either:
        # what the application notes is read from its output.
        dict(name="a folder that cannot be written to", url=lambda: t.release(), read_only=True, asked=checked,
             **kept(f"cannot update to {v2} here: ")),
    ]


class Example(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.builds = {version: read(os.path.join(ARGS.apps, f"app-{version}.exe")) for version in ARGS.versions}
        cls.work = tempfile.mkdtemp()
        cls.key = SigningKey.load(ARGS.key, KEY_NAME)
        cls.other_key = SigningKey(os.path.join(cls.work, "keys"), "other")
        ca = TestCA.load(ARGS.ca)
        cls.feed = Feed(ca)
        cls.environment = dict(os.environ, NODE_EXTRA_CA_CERTS=windows_path(ca.ca_pem))
        cls.folder = os.path.join(cls.work, FOLDER_NAME)
        cls.app = os.path.join(cls.folder, "app.exe")

    @classmethod
    def tearDownClass(cls):
        cls.feed.close()
        shutil.rmtree(cls.work)

    def setUp(self):
        self.mounted = False

    def tearDown(self):
        self.end_processes()
        self.release_folder()

    # What the cases publish.

    def release(self, version=None, body=None, key="example", product=PRODUCT, file=None, served=None,
                served_at=None, moved=False, cut_short=False, scheme="http", **more):
        """Publishes body (v2's build by default) as version (v2 by default)
        of product, at file (relative, by default), signed by key ("other",
        or None for no signature), with more fields if given; served as
        served (a spoilt copy) if given, at served_at (where the manifest
        says, by default), cut short half way if asked, with a redirect to
        served_at if moved. Returns the manifest's URL."""
        v2 = ARGS.versions[1]
        body = self.builds[v2] if body is None else body
        fields = release_fields(product, v2 if version is None else version, body, file or f"app-{v2}.exe")
        fields.update(more)
        publish(self.feed, MANIFEST, fields, {"example": self.key, "other": self.other_key}.get(key))
        named = f"/feed/app-{v2}.exe"
        served = body if served is None else served
        if cut_short:
            self.feed.cut_short(served_at or named, served)
        else:
            self.feed.serve(served_at or named, served)
        if moved:
            self.feed.redirect(named, served_at)
        return self.feed.url(MANIFEST, scheme)

    def altered(self):
        """A release whose manifest gained a blank after it was signed."""
        url = self.release()
        self.feed.serve(MANIFEST, self.feed.routes[MANIFEST].body + b" ")
        return url

    def unreachable(self):
        """A URL on a port of 127.0.0.1 that nothing listens on."""
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        return f"http://127.0.0.1:{port}{MANIFEST}"

    # The folder and the processes.

    def install(self, url, stale=False, read_only=False, relauncher=True):
        """A fresh folder with version 1 as app.exe, relauncher.exe unless
        not asked for, and url as its feed."""
        self.end_processes()
        self.release_folder()
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        shutil.copyfile(os.path.join(ARGS.apps, f"app-{ARGS.versions[0]}.exe"), self.app)
        if relauncher:
            shutil.copyfile(os.path.join(ARGS.apps, "relauncher.exe"), os.path.join(self.folder, "relauncher.exe"))
        if stale:
            with open(self.app + ".new", "wb") as f:
                f.write(self.builds[ARGS.versions[1]][:1000])
        with open(os.path.join(self.folder, "update-feed.txt"), "w") as f:
            f.write(url + "\n")
        if read_only:
            # Bound read-only onto itself: no one, not even root, can create
            # a file there. In this mount namespace, where the wineserver,
            # which creates the files, runs too.
            subprocess.run(["mount", "--bind", "-o", "ro", self.folder, self.folder], check=True)
            self.mounted = True

    def release_folder(self):
        """Undoes the read-only mount of the folder, if there is one."""
        if self.mounted:
            if subprocess.run(["umount", self.folder]).returncode != 0:
                subprocess.run(["umount", "--lazy", self.folder], check=True)
            self.mounted = False

    def end_processes(self):
        for pid in processes_naming(self.folder):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for(lambda: not processes_naming(self.folder), 10)

    def start(self, output):
        """app.exe, started from elsewhere than its folder, so that no
        relative path finds its files by chance; its output to a file, as a
        pipe would stay open in the processes that it starts."""
        with open(output, "wb") as out:
            return subprocess.Popen(["wine", self.app], cwd=self.work, env=self.environment,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=out)

    def noted_lines(self, path=None):
        """The lines noted in update.log, or in the output at path, where
        Wine may have written lines of its own as well."""
        lines = read(path or os.path.join(self.folder, "update.log")).decode(errors="replace").splitlines()
        return [line for line in lines if line.startswith("version ")] if path else lines

    def report(self, *outputs):
        return ("update.log:\n" + "\n".join(self.noted_lines()) + "".join(
            f"\n--- {os.path.basename(output)}:\n" + read(output).decode(errors="replace") for output in outputs) +
            "\n--- asked: " + " ".join(self.feed.requests))

    def assert_lines(self, lines, starts, says, report):
        """lines start as starts do, in the order that the application notes
        them, and the last that tells why holds each of says after its
        start."""
        starts = noted_order(starts)
        self.assertEqual(len(lines), len(starts), report)
        for line, start in zip(lines, starts):
            self.assertTrue(line.startswith(start), f"{line!r} does not start with {start!r}\n{report}")
        why = max(n for n, start in enumerate(starts) if not start.endswith(": running"))
        for words in says:
            self.assertIn(words, lines[why][len(starts[why]):], report)

    def assert_folder(self, build, report, relauncher=True, staged=False):
        """The folder holds what an installation holds and no more (no copy,
        no probe, and no staged file unless staged: then v2's build), and
        app.exe is the build of version build."""
        files = [name for name in BASE_FILES if relauncher or name != "relauncher.exe"]
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(files + (["app.exe.new"] if staged else [])), report)
        self.assertTrue(read(self.app) == self.builds[build], f"app.exe is not the build of {build}\n{report}")
        if staged:
            self.assertTrue(read(self.app + ".new") == self.builds[ARGS.versions[1]], "the staged file is not v2")

    # The cases.

    def test_manifests_ask_for_as_invoker(self):
        # Without it, Windows virtualizes a 32-bit program's writes under
        # Program Files, and canReplace says no there.
        for version in ARGS.versions:
            with self.subTest(version):
                found = manifests(os.path.join(ARGS.apps, f"app-{version}.exe"))
                self.assertEqual(len(found), 1, found)
                self.assertRegex(found[0], r"""<requestedExecutionLevel\s+level=["']asInvoker["']""")

    def test_cases(self):
        for case in cases(self):
            with self.subTest(case["name"]):
                self.run_case(case)

    def run_case(self, case):
        v1 = ARGS.versions[0]
        self.feed.forget()
        url = case["url"]() if callable(case["url"]) else case["url"]
        self.install(url, case.get("stale", False), case.get("read_only", False), case.get("relauncher", True))
        output = os.path.join(self.work, "output.txt")
        noted = (lambda: self.noted_lines(output)) if case.get("read_only") else self.noted_lines
        last = noted_order(case["lines"])[-1]
        updated = case["runs"] != v1
        first = self.start(output)
        try:
            self.assertTrue(wait_for(lambda: any(line.startswith(last) for line in noted()), NOTE_LIMIT),
                            f"no {last!r} noted\n" + self.report(output))
            if updated or not ARGS.stays:
                # Version 1 ended by itself, or was ended by the relauncher:
                # either way with exit code 0.
                self.assertEqual(first.wait(20), 0, self.report(output))
            else:
                self.assertIsNone(first.poll(), "version 1 did not keep running\n" + self.report(output))
            if updated and ARGS.stays:
                self.assertTrue(processes_naming(self.app, program_only=True),
                                f"version {case['runs']} did not keep running\n" + self.report(output))
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
            self.end_processes()

        report = self.report(output)
        self.assert_lines(noted(), case["lines"], case.get("says", []), report)
        self.assertEqual(self.feed.requests, case["asked"], report)
        self.assertLessEqual({request.scheme for request in self.feed.asked}, {case.get("scheme", "http")}, report)
        if case.get("read_only"):
            self.assertEqual(sorted(os.listdir(self.folder)), [name for name in BASE_FILES if name != "update.log"])
            self.assertTrue(read(self.app) == self.builds[v1], "app.exe changed")
        else:
            self.assert_folder(case["runs"], report, case.get("relauncher", True), case.get("staged", False))

    def test_two_instances_started_at_once(self):
        v1, v2, _ = ARGS.versions
        file = f"/feed/app-{v2}.exe"
        self.feed.forget()
        url = self.release()
        # The file is held back until one of them has noted what it did: the
        # one whose download waits for it holds the staged file until then,
        # however far apart Wine starts the two.
        go_on = threading.Event()
        self.feed.serve(file, self.builds[v2], held_by=go_on)
        self.install(url)
        outputs = [os.path.join(self.work, f"output-{n}.txt") for n in (1, 2)]
        runs = []
        def told(output):
            """Whether the instance whose output is output has noted what
            became of its update."""
            return any(line != f"version {v1}: running" for line in self.noted_lines(output))

        try:
            runs = [self.start(output) for output in outputs]
            wait_for(lambda: any(told(output) for output in outputs), NOTE_LIMIT)
            go_on.set()
            if ARGS.stays:
                # The one that goes on keeps version 1 running: the
                # relauncher waits for it, and its user closes it.
                def staying():
                    return [run for run, output in zip(runs, outputs) if told(output) and not any(
                        "updating to" in line for line in self.noted_lines(output))]

                self.assertTrue(wait_for(staying, NOTE_LIMIT), self.report(*outputs))
                for run in staying():
                    run.kill()
            # The last line that version 2 notes: with a window, it notes
            # "running" before it has looked for its update.
            last = noted_order([f"version {v2}: up to date", f"version {v2}: running"])[-1]
            self.assertTrue(wait_for(lambda: last in self.noted_lines(), NOTE_LIMIT),
                            f"version {v2} did not run\n" + self.report(*outputs))
            codes = [run.wait(20) for run in runs]
        finally:
            go_on.set()
            for run in runs:
                if run.poll() is None:
                    run.kill()
                    run.wait()
            self.end_processes()

        report = self.report(*outputs)
        noted = [self.noted_lines(output) for output in outputs]
        winners = [n for n, lines in enumerate(noted) if lines == noted_order([f"version {v1}: updating to {v2}"])]
        self.assertEqual(len(winners), 1, report)
        self.assertEqual(codes[winners[0]], 0, report)
        other = noted[1 - winners[0]]
        self.assertEqual(len(other), 2, report)
        why = next((line for line in other if line != f"version {v1}: running"), "")
        # Whichever step found the other at work: the check or the download,
        # each finding the staged file held. Not canReplace: the other's
        # check reads the target while it hashes it, but lets it be deleted.
        self.assertRegex(why, f"^version {re.escape(v1)}: (no update|refused the update to {re.escape(v2)}): ",
                         report)
        self.assertEqual(other, noted_order([why, f"version {v1}: running"]), report)
        lines = self.noted_lines()
        first = len(noted[0]) + len(noted[1])
        self.assertEqual(sorted(lines[:first]), sorted(noted[0] + noted[1]), report)
        self.assertEqual(lines[first:], noted_order([f"version {v2}: up to date", f"version {v2}: running"]), report)
        # Once from the one that updated; the other found the staged file
        # held before its check or before its download.
        self.assertEqual(self.feed.requests.count(file), 1, report)
        self.assertIn(self.feed.requests.count(MANIFEST), (2, 3), report)
        self.assertEqual(sorted(set(self.feed.requests)), sorted([MANIFEST, SIGNATURE, file]), report)
        self.assertEqual(self.feed.requests[-2:], [MANIFEST, SIGNATURE], report)
        self.assert_folder(v2, report)

    def test_window_before_the_feed_answers(self):
        if not ARGS.stays:
            self.skipTest("has no window: its work comes after its update")
        v1 = ARGS.versions[0]
        self.feed.forget()
        url = self.release(version=v1)
        # The manifest is asked for, and its answer held back until the
        # window is seen to be up.
        answer = threading.Event()
        self.feed.serve(MANIFEST, self.feed.routes[MANIFEST].body, held_by=answer)
        self.install(url)
        output = os.path.join(self.work, "output.txt")
        run = self.start(output)
        try:
            self.assertTrue(wait_for(lambda: MANIFEST in self.feed.requests, NOTE_LIMIT), self.report(output))
            self.assertEqual(self.noted_lines(), [f"version {v1}: running"], self.report(output))
            answer.set()
            self.assertTrue(wait_for(lambda: len(self.noted_lines()) == 2, NOTE_LIMIT), self.report(output))
            self.assertEqual(self.noted_lines(), [f"version {v1}: running", f"version {v1}: up to date"],
                             self.report(output))
            self.assertIsNone(run.poll(), "the application did not keep its window open\n" + self.report(output))
        finally:
            answer.set()
            if run.poll() is None:
                run.kill()
                run.wait()
            self.end_processes()


def make_key(folder):
    key = SigningKey(folder, KEY_NAME)
    with open(os.path.join(folder, "update-key.pem"), "w") as f:
        f.write(key.public_key)
    print(f"the example key of this run is in {folder}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make-key":
        make_key(sys.argv[2])
        sys.exit(0)
    parser = argparse.ArgumentParser()
    parser.add_argument("--apps", required=True, help="the builds, app-VERSION.exe, and relauncher.exe")
    parser.add_argument("--versions", nargs=3, required=True, metavar=("V1", "V2", "V3"))
    parser.add_argument("--key", required=True, help="the folder of the example key")
    parser.add_argument("--ca", required=True, help="the folder of the feed_ca fixture's test CA")
    parser.add_argument("--stays", action="store_true", help="the application keeps running (a window)")
    ARGS, rest = parser.parse_known_args()
    for name in [f"app-{version}.exe" for version in ARGS.versions] + ["relauncher.exe"]:
        if not os.path.isfile(os.path.join(ARGS.apps, name)):
            sys.exit(f"{os.path.join(ARGS.apps, name)} is missing: the example was not built")
    unittest.main(argv=[parser.prog] + rest, verbosity=2)
