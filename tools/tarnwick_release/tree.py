"""The static release tree that `publish --tree DIR` writes, for any HTTPS
host that serves files (nginx, an object store, a CDN):

    DIR/updates/latest                                      the release metadata (JSON)
    DIR/packages/TarnwickLauncher-1.4.0-windows-amd64.zip   one file per artifact
    DIR/upload-order.txt                                    the upload order, for copying DIR

One file answers every query of the setup (GET BASE/updates/latest?platform=
windows&architecture=A[&version=V]): the setup picks its artifact from the
list by architecture itself, and a requested version is a lower bound that
it checks itself, so the query string selects nothing.

A package's name carries its version and architecture and never takes other
bytes: caches may keep packages for good, and publishing a version again
with a different package is refused. Older packages stay in the tree, for
setups that read the previous metadata just before the switch.

Order: the packages first, the metadata last, so that no client ever reads
metadata naming a package that is not there yet. The tree is written in
that order (each file under a temporary name, then renamed), and
upload-order.txt lists the files in the order a copy to the host must keep.
"""

from __future__ import annotations

import fcntl
import json
import os
import pathlib
import shutil
from dataclasses import dataclass
from typing import List, Optional, Sequence

from . import metadata as meta

METADATA = "updates/latest"
PACKAGES = "packages"
ORDER_NOTE = "upload-order.txt"
# Readable by a web server running as another user, whatever the umask.
FILE_MODE = 0o644
FOLDER_MODE = 0o755

ORDER_HEADER = """\
# Upload in this order: every package first, the metadata (updates/latest)
# last, so that no setup reads metadata naming a package that is not there
# yet. A package's name never takes other bytes once uploaded; keep older
# packages for a day or two after the metadata changed.
"""


class TreeProblem(Exception):
    def __init__(self, detail: str, *context: str):
        super().__init__(detail)
        self.detail = detail
        self.context = [c for c in context if c]


def package_name(version: str, arch: str) -> str:
    """The package's name in the tree, the same name the setup gives its
    download."""
    return f"TarnwickLauncher-{version}-windows-{arch}.zip"


@dataclass(frozen=True)
class Package:
    name: str                  # file name under packages/
    source: pathlib.Path       # the signed package file
    sha256: str
    size: int

def published_version(tree: pathlib.Path) -> Optional[str]:
    """The version of the metadata now in the tree; None when there is none
    that can be read."""
    try:
        document = json.loads((tree / METADATA).read_bytes())
        version = document.get("version") if isinstance(document, dict) else None
        return version if isinstance(version, str) else None
    except (OSError, ValueError):
        return None


def conflicts(tree: pathlib.Path, packages: Sequence[Package]) -> List[str]:
    """Packages whose name the tree already holds with other bytes."""
    found = []
    for package in packages:
        path = tree / PACKAGES / package.name
        if os.path.lexists(path):
            if not path.is_file() or path.is_symlink():
                found.append(f"  {path} is not a plain file")
                continue
            sha256, size = meta.file_digest(path)
            if (sha256, size) != (package.sha256, package.size):
                found.append(f"  {path}: {size} bytes, sha256 {sha256}; the new one: "
                             f"{package.size} bytes, sha256 {package.sha256}")
    return found


def _folder(path: pathlib.Path) -> None:
    path.mkdir(parents=True, exist_ok=True)
    os.chmod(path, FOLDER_MODE)


def _fsync_folder(path: pathlib.Path) -> None:
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _place(path: pathlib.Path, write) -> None:
    """Writes a file under a temporary name beside `path` with `write(file)`,
    then renames it into place: a reader sees the old file or the whole new
    one."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}.new")
    try:
        with open(temporary, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, FILE_MODE)
        os.replace(temporary, path)
        _fsync_folder(path.parent)
    finally:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass


def _copy_from(source: pathlib.Path):
    def write(file):
        with open(source, "rb") as data:
            shutil.copyfileobj(data, file, 1 << 20)
    return write


class _Locked:
    """One publisher at a time in a tree: an exclusive lock on its folder."""

    def __init__(self, tree: pathlib.Path):
        self.tree = tree
        self.descriptor = -1

    def __enter__(self):
        self.descriptor = os.open(self.tree, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(self.descriptor, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.descriptor)


def write(tree, packages: Sequence[Package], metadata: bytes) -> List[str]:
    """Puts the packages and then the metadata into the tree; gives the
    upload order (paths relative to the tree). Refuses, before writing
    anything, a package whose name the tree holds with other bytes."""
    tree = pathlib.Path(tree)
    _folder(tree)
    with _Locked(tree):
        problems = conflicts(tree, packages)
        if problems:
            raise TreeProblem("package differs from the one published under its name",
                              *problems,
                              "  a published version never changes: sign the new package "
                              "under a new version")
        _folder(tree / PACKAGES)
        _folder((tree / METADATA).parent)
        for package in packages:
            path = tree / PACKAGES / package.name
            if not path.exists():
                _place(path, _copy_from(package.source))
        _place(tree / METADATA, lambda file: file.write(metadata))
        order = [f"{PACKAGES}/{name}" for name in dict.fromkeys(p.name for p in packages)]
        order.append(METADATA)
        note = ORDER_HEADER + "".join(line + "\n" for line in order)
        _place(tree / ORDER_NOTE, lambda file: file.write(note.encode("utf-8")))
    return order
