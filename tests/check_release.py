#!/usr/bin/python3
"""check_release.py SOURCE_DIR TESTED_EXE [ZIP_COPY]

Runs scripts/release.sh in two copies of the sources, in differently named
folders and with different file times and modes, and checks that both write
the same zip, and that it holds what an integrator needs: the relauncher.exe
under test in the CMake package (its header and config too), SHA256SUMS that
check out, the README and the guide. Leaves a copy of the zip at ZIP_COPY,
for the tests that use the package in it."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import pefile

SOURCE_DIR = TESTED_EXE = ZIP_COPY = None
ENTRIES = [
    "bin/relauncher.exe",
    "include/relauncher.h",
    "lib/cmake/relauncher/relauncherConfig.cmake",
    "lib/cmake/relauncher/relauncherConfigVersion.cmake",
    "README.md",
    "docs/integrating.md",
    "SHA256SUMS",
]


def copy_sources(destination, touch):
    shutil.copytree(SOURCE_DIR, destination, ignore=shutil.ignore_patterns("build", "dist", ".git"))
    if touch:
        for folder, _, names in os.walk(destination):
            for name in names:
                path = os.path.join(folder, name)
                os.chmod(path, os.stat(path).st_mode | 0o020)
                os.utime(path, (978307200, 978307200))  # 2001-01-01


def run_release(sources):
    done = subprocess.run(["bash", os.path.join(sources, "scripts", "release.sh")], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"release.sh failed in {sources}:\n{done.stdout}{done.stderr}")
    path = re.search(r"^release: (.+)$", done.stdout, re.M)
    digest = re.search(r"^SHA-256: ([0-9a-f]{64})$", done.stdout, re.M)
    if not path or not digest:
        raise AssertionError(f"release.sh did not print the zip's path and SHA-256:\n{done.stdout}")
    return path.group(1), digest.group(1)


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.runs = []
        for folder, touch in (("first", False), ("second copy/of the sources", True)):
            sources = os.path.join(cls.work, folder)
            copy_sources(sources, touch)
            cls.runs.append((sources,) + run_release(sources))
        with open(cls.runs[0][1], "rb") as f:
            cls.zip_bytes = f.read()
        cls.bundle = zipfile.ZipFile(cls.runs[0][1])
        if ZIP_COPY:
            os.makedirs(os.path.dirname(ZIP_COPY), exist_ok=True)
            shutil.copyfile(cls.runs[0][1], ZIP_COPY)

    @classmethod
    def tearDownClass(cls):
        cls.bundle.close()
        shutil.rmtree(cls.work)

    def test_two_copies_write_the_same_bytes(self):
        for sources, path, digest in self.runs:
            self.assertTrue(path.startswith(os.path.join(sources, "dist", "relauncher-")), path)
            with open(path, "rb") as f:
                written = f.read()
            self.assertEqual(hashlib.sha256(written).hexdigest(), digest, "the printed SHA-256 is not the zip's")
            self.assertTrue(written == self.zip_bytes, f"{path} differs from {self.runs[0][1]}")

    def test_holds_the_tested_executable_and_the_docs(self):
        self.assertEqual(self.bundle.namelist(), ENTRIES)
        with open(TESTED_EXE, "rb") as f:
            self.assertEqual(self.bundle.read("bin/relauncher.exe"), f.read(), "not the relauncher.exe under test")
        for name in ("include/relauncher.h", "README.md", "docs/integrating.md"):
            with open(os.path.join(SOURCE_DIR, name), "rb") as f:
                self.assertEqual(self.bundle.read(name), f.read(), name)
        self.assertIsNone(self.bundle.testzip())

    def test_sums_check_out(self):
        lines = self.bundle.read("SHA256SUMS").decode().splitlines()
        listed = {}
        for line in lines:
            digest, name = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line).groups()
            listed[name] = digest
        self.assertEqual(sorted(listed), sorted(set(ENTRIES) - {"SHA256SUMS"}))
        for name, digest in listed.items():
            self.assertEqual(hashlib.sha256(self.bundle.read(name)).hexdigest(), digest, name)

    def test_named_after_the_executables_version(self):
        pe = pefile.PE(data=self.bundle.read("bin/relauncher.exe"))
        strings = {}
        for info in pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual(os.path.basename(self.runs[0][1]), f"relauncher-{strings['FileVersion']}.zip")
        package_version = self.bundle.read("lib/cmake/relauncher/relauncherConfigVersion.cmake").decode()
        self.assertIn(f'set(PACKAGE_VERSION "{strings["FileVersion"]}")', package_version)


if __name__ == "__main__":
    SOURCE_DIR, TESTED_EXE = sys.argv.pop(1), sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        ZIP_COPY = sys.argv.pop(1)
    unittest.main(verbosity=2)
