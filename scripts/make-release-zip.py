#!/usr/bin/python3
"""make-release-zip.py ZIP PACKAGE README DOCS EXAMPLES

Writes the release bundle ZIP: every file in the folder PACKAGE (the CMake
package that `cmake --install` wrote: bin/relauncher.exe, include/ and
lib/cmake/), README.md, every file in the folder DOCS as docs/ (the
integration guide and the callers it links to), the example applications'
sources in the folder EXAMPLES as examples/ (not what building them in
place leaves: node_modules/, dist/, build/, target/, the publisher's
update-key.pem, the Go example's resource object and app.exe) and
SHA256SUMS of them all,
and prints its path and SHA-256. The same files give the same zip, byte for
byte: the entries come in a fixed order with a fixed time and fixed
permissions, whatever the files' own times and modes."""
import hashlib
import os
import sys
import zipfile

# The earliest time a zip entry can hold.
ENTRY_TIME = (1980, 1, 1, 0, 0, 0)


def entry(name):
    info = zipfile.ZipInfo(name, ENTRY_TIME)
    info.create_system = 3  # Unix, so that the mode below is read
    mode = 0o755 if name.endswith(".exe") else 0o644
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


# Folders, and files, that building an example in place writes.
BUILD_OUTPUTS = {"node_modules", "dist", "build", "target"}
BUILD_OUTPUT_FILES = {"update-key.pem", "rsrc_windows_386.syso", "app.exe"}


def files_under(top, prefix="", skipped=(), skipped_files=()):
    """The files under `top`, by their names in the zip, in order, but for
    those in folders named in `skipped` and those named in
    `skipped_files`."""
    found = []
    for folder, subfolders, names in os.walk(top):
        subfolders[:] = [name for name in subfolders if name not in skipped]
        for name in (name for name in names if name not in skipped_files):
            path = os.path.join(folder, name)
            found.append((prefix + os.path.relpath(path, top).replace(os.sep, "/"), path))
    return sorted(found)


def main(zip_path, package, readme, docs, examples):
    files = (files_under(package) + [("README.md", readme)] + files_under(docs, "docs/") +
             files_under(examples, "examples/", BUILD_OUTPUTS, BUILD_OUTPUT_FILES))
    contents = {}
    for name, path in files:
        with open(path, "rb") as f:
            contents[name] = f.read()
    # The format of sha256sum, so that `sha256sum -c SHA256SUMS` checks them.
    sums = "".join(f"{hashlib.sha256(contents[name]).hexdigest()}  {name}\n" for name, _ in files)

    os.makedirs(os.path.dirname(os.path.abspath(zip_path)), exist_ok=True)
    partial = zip_path + ".partial"
    with zipfile.ZipFile(partial, "w") as bundle:
        for name, _ in files:
            bundle.writestr(entry(name), contents[name], compresslevel=9)
        bundle.writestr(entry("SHA256SUMS"), sums.encode(), compresslevel=9)
    os.replace(partial, zip_path)

    with open(zip_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    print(f"release: {os.path.abspath(zip_path)}")
    print(f"SHA-256: {digest}")


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__.splitlines()[0])
    main(*sys.argv[1:])
