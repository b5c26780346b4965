#!/usr/bin/python3
"""make-release-zip.py ZIP EXE README GUIDE

Writes the release bundle ZIP: relauncher.exe, SHA256SUMS, README.md and
docs/integrating.md, and prints its path and SHA-256. The same files give
the same zip, byte for byte: the entries come in a fixed order with a fixed
time and fixed permissions, whatever the files' own times and modes."""
import hashlib
import os
import sys
import zipfile

# The earliest time a zip entry can hold.
ENTRY_TIME = (1980, 1, 1, 0, 0, 0)


def entry(name, mode):
    info = zipfile.ZipInfo(name, ENTRY_TIME)
    info.create_system = 3  # Unix, so that the mode below is read
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main(zip_path, exe, readme, guide):
    files = [("relauncher.exe", exe, 0o755), ("README.md", readme, 0o644), ("docs/integrating.md", guide, 0o644)]
    contents = {}
    for name, path, _ in files:
        with open(path, "rb") as f:
            contents[name] = f.read()
    # The format of sha256sum, so that `sha256sum -c SHA256SUMS` checks them.
    sums = "".join(f"{hashlib.sha256(contents[name]).hexdigest()}  {name}\n" for name, _, _ in files)

    os.makedirs(os.path.dirname(os.path.abspath(zip_path)), exist_ok=True)
    partial = zip_path + ".partial"
    with zipfile.ZipFile(partial, "w") as bundle:
        bundle.writestr(entry("relauncher.exe", 0o755), contents["relauncher.exe"], compresslevel=9)
        bundle.writestr(entry("SHA256SUMS", 0o644), sums.encode(), compresslevel=9)
        for name, _, mode in files[1:]:
            bundle.writestr(entry(name, mode), contents[name], compresslevel=9)
    os.replace(partial, zip_path)

    with open(zip_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    print(f"release: {os.path.abspath(zip_path)}")
    print(f"SHA-256: {digest}")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__.splitlines()[0])
    main(*sys.argv[1:])
