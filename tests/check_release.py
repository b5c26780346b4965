#!/usr/bin/python3
"""check_release.py SOURCE_DIR TESTED_EXE [ZIP_COPY]

Runs scripts/release.sh in two copies of the sources, in differently named
folders and with different file times and modes, and checks that both write
the same zip and the same npm package, and that they hold what an
integrator needs: the zip the relauncher.exe under test in the CMake package
(its header and config too), SHA256SUMS that check out, the README, the
guide and the example applications' sources (and nothing that building them
in place leaves); the npm package the same relauncher.exe and the package's files from
npm/, at the version derived from the executable's. Leaves a copy of the zip
at ZIP_COPY, for the tests that use the package in it."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

import pefile

SOURCE_DIR = TESTED_EXE = ZIP_COPY = None
ENTRIES = [
    "bin/relauncher.exe",
    "include/relauncher.h",
    "include/relauncher_update.h",
    "lib/cmake/relauncher/relauncherConfig.cmake",
    "lib/cmake/relauncher/relauncherConfigVersion.cmake",
    "README.md",
    "docs/examples/SelfUpdate.cs",
    "docs/examples/self_update.c",
    "docs/examples/self_update.go",
    "docs/examples/self_update.js",
    "docs/integrating.md",
    "examples/README.md",
    "examples/cpp/.gitignore",
    "examples/cpp/CMakeLists.txt",
    "examples/cpp/README.md",
    "examples/cpp/app.manifest",
    "examples/cpp/app.rc",
    "examples/cpp/main.cpp",
    "examples/go/.gitignore",
    "examples/go/README.md",
    "examples/go/app.manifest",
    "examples/go/app.rc",
    "examples/go/go.mod",
    "examples/go/main.go",
    "examples/node-sea/.gitignore",
    "examples/node-sea/README.md",
    "examples/node-sea/app.mjs",
    "examples/node-sea/package-lock.json",
    "examples/node-sea/package.json",
    "examples/node-sea/sea-config.json",
    "examples/rust/.gitignore",
    "examples/rust/Cargo.lock",
    "examples/rust/Cargo.toml",
    "examples/rust/README.md",
    "examples/rust/app.manifest",
    "examples/rust/app.rc",
    "examples/rust/build.rs",
    "examples/rust/rustfmt.toml",
    "examples/rust/src/main.rs",
    "SHA256SUMS",
]


def copy_sources(destination, touch):
    shutil.copytree(SOURCE_DIR, destination, ignore=shutil.ignore_patterns("build", "dist", ".git", "node_modules"))
    if touch:
        for folder, _, names in os.walk(destination):
            for name in names:
                path = os.path.join(folder, name)
                os.chmod(path, os.stat(path).st_mode | 0o020)
                os.utime(path, (978307200, 978307200))  # 2001-01-01
        # Examples built in place, as their READMEs tell: the zip holds the
        # same all the same.
        for leftover in ("examples/node-sea/node_modules/esbuild/package.json", "examples/node-sea/dist/app.exe",
                         "examples/node-sea/update-key.pem", "examples/cpp/build/app.exe",
                         "examples/go/rsrc_windows_386.syso", "examples/go/app.exe",
                         "examples/rust/target/release/app.exe"):
            os.makedirs(os.path.dirname(os.path.join(destination, leftover)), exist_ok=True)
            with open(os.path.join(destination, leftover), "w") as f:
                f.write("built\n")


def run_release(sources):
    done = subprocess.run(["bash", os.path.join(sources, "scripts", "release.sh")], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"release.sh failed in {sources}:\n{done.stdout}{done.stderr}")
    printed = [re.search(pattern, done.stdout, re.M) for pattern in (
        r"^release: (.+)$", r"^SHA-256: ([0-9a-f]{64})$", r"^npm package: (.+)$", r"^npm SHA-256: ([0-9a-f]{64})$")]
    if not all(printed):
        raise AssertionError(f"release.sh did not print the zip's and the npm package's paths and SHA-256:\n"
                             f"{done.stdout}")
    return tuple(match.group(1) for match in printed)


def file_version(exe_bytes):
    pe = pefile.PE(data=exe_bytes)
    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings["FileVersion"]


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
        with open(cls.runs[0][3], "rb") as f:
            cls.npm_bytes = f.read()
        cls.bundle = zipfile.ZipFile(cls.runs[0][1])
        if ZIP_COPY:
            os.makedirs(os.path.dirname(ZIP_COPY), exist_ok=True)
            shutil.copyfile(cls.runs[0][1], ZIP_COPY)
        with tarfile.open(cls.runs[0][3]) as package:
            cls.npm_files = {member.name: package.extractfile(member).read() for member in package.getmembers()}

    @classmethod
    def tearDownClass(cls):
        cls.bundle.close()
        shutil.rmtree(cls.work)

    def test_two_copies_write_the_same_bytes(self):
        for sources, *written_files in self.runs:
            for (path, digest), first in zip((written_files[:2], written_files[2:]), (self.zip_bytes, self.npm_bytes)):
                self.assertTrue(path.startswith(os.path.join(sources, "dist", "relauncher-")), path)
                with open(path, "rb") as f:
                    written = f.read()
                self.assertEqual(hashlib.sha256(written).hexdigest(), digest, f"the printed SHA-256 is not {path}'s")
                self.assertTrue(written == first, f"{path} differs from the first run's")

    def test_holds_the_tested_executable_and_the_docs(self):
        self.assertEqual(self.bundle.namelist(), ENTRIES)
        with open(TESTED_EXE, "rb") as f:
            self.assertEqual(self.bundle.read("bin/relauncher.exe"), f.read(), "not the relauncher.exe under test")
        for name in ENTRIES:
            if name.startswith(("include/", "README.md", "docs/", "examples/")):
                with open(os.path.join(SOURCE_DIR, name), "rb") as f:
                    self.assertEqual(self.bundle.read(name), f.read(), name)
        self.assertIsNone(self.bundle.testzip())

    def test_documents_link_only_to_what_the_zip_holds(self):
        names = set(self.bundle.namelist())
        for document in ("README.md", "docs/integrating.md"):
            text = self.bundle.read(document).decode()
            for target in re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                resolved = os.path.normpath(os.path.join(os.path.dirname(document), target)).replace(os.sep, "/")
                self.assertIn(resolved, names, f"{document} links to {target}, which the zip does not hold")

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
        version = file_version(self.bundle.read("bin/relauncher.exe"))
        self.assertEqual(os.path.basename(self.runs[0][1]), f"relauncher-{version}.zip")
        package_version = self.bundle.read("lib/cmake/relauncher/relauncherConfigVersion.cmake").decode()
        self.assertIn(f'set(PACKAGE_VERSION "{version}")', package_version)

    def test_npm_package_holds_the_tested_executable_and_the_package(self):
        source = os.path.join(SOURCE_DIR, "npm")
        shipped = ["package.json", "README.md", "index.js", "index.d.ts", "relauncher.exe"]
        shipped += [folder + "/" + name for folder in ("bin", "lib")
                    for name in sorted(os.listdir(os.path.join(source, folder)))]
        self.assertEqual(sorted(self.npm_files), sorted("package/" + name for name in shipped))
        with open(TESTED_EXE, "rb") as f:
            self.assertEqual(self.npm_files["package/relauncher.exe"], f.read(), "not the relauncher.exe under test")
        for name in shipped:
            if name not in ("package.json", "relauncher.exe"):
                with open(os.path.join(source, name), "rb") as f:
                    self.assertEqual(self.npm_files["package/" + name], f.read(), name)

    def test_npm_package_versioned_after_the_executable_for_every_platform(self):
        with open(os.path.join(SOURCE_DIR, "npm", "package.json"), encoding="utf-8") as f:
            source = json.load(f)
        manifest = json.loads(self.npm_files["package/package.json"])
        # A.B.C.D is A.B.(C*1000+D).
        a, b, c, d = (int(n) for n in file_version(self.npm_files["package/relauncher.exe"]).split("."))
        version = manifest.pop("version")
        self.assertEqual(version, f"{a}.{b}.{c * 1000 + d}")
        source.pop("version")
        self.assertEqual(manifest, source)
        self.assertNotIn("os", manifest)
        self.assertNotIn("cpu", manifest)
        self.assertIn("package/" + manifest["types"], self.npm_files)
        self.assertIn("package/" + manifest["main"], self.npm_files)
        self.assertEqual(os.path.basename(self.runs[0][3]), f"relauncher-{version}.tgz")


if __name__ == "__main__":
    SOURCE_DIR, TESTED_EXE = sys.argv.pop(1), sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        ZIP_COPY = sys.argv.pop(1)
    unittest.main(verbosity=2)
