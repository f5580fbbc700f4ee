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
that order (each file created new under a temporary name of its own,
checked, then renamed), and upload-order.txt lists the files in the order a
copy to the host must keep.

Links: the tree's own folder is taken as named (it may lie behind a link
of the publisher's), but its packages/ and updates/ folders must be folders
of their own: a link there is refused, as it would carry the release to
some other place. A link at a file's name is replaced by the file, never
written through; nothing is ever opened through a link inside the tree.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import pathlib
import shutil
import stat
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

from . import files

METADATA = "updates/latest"
PACKAGES = "packages"
ORDER_NOTE = "upload-order.txt"
# Readable by a web server running as another user, whatever the umask.
FILE_MODE = 0o644
FOLDER_MODE = 0o755

ORDER_HEADER = """\
# Upload in this order: every package, index and patch file first, the
# metadata (updates/latest) last, so that no setup reads metadata naming a
# file that is not there yet. A package's name never takes other bytes once
# uploaded (its .index2 and patch files may, when the release is published
# again over other older releases); keep older packages for a day or two
# after the metadata changed, and as long as you want patches from them.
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
    # A file that a publish again may give other bytes (a v2 index and the
    # patch files, which depend on the older releases in the tree): written
    # when its bytes differ, never refused for that.
    replace: bool = False


def published_version(tree: pathlib.Path) -> Optional[str]:
    """The version of the metadata now in the tree; None when there is none
    that can be read (or when a link stands where the metadata's folder or
    file should be)."""
    try:
        with _TreeFolders(tree, create=False) as folders:
            descriptor = os.open(pathlib.PurePosixPath(METADATA).name,
                                 os.O_RDONLY | os.O_NOFOLLOW, dir_fd=folders.updates)
            with os.fdopen(descriptor, "rb") as file:
                document = json.loads(file.read())
        version = document.get("version") if isinstance(document, dict) else None
        return version if isinstance(version, str) else None
    except (OSError, ValueError, TreeProblem):
        return None


def _digest_of(descriptor: int) -> Tuple[str, int]:
    """SHA-256 and size of an open file, read from its start."""
    digest = hashlib.sha256()
    size = 0
    offset = 0
    while True:
        chunk = os.pread(descriptor, 1 << 20, offset)
        if not chunk:
            return digest.hexdigest(), size
        digest.update(chunk)
        size += len(chunk)
        offset += len(chunk)


def _held(packages_folder: int, name: str) -> Optional[Tuple[str, int]]:
    """SHA-256 and size of the plain file `name` in the folder; None when
    there is none; TreeProblem when something else has the name."""
    try:
        held = os.stat(name, dir_fd=packages_folder, follow_symlinks=False)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(held.st_mode):
        raise TreeProblem("not a plain file", f"  {PACKAGES}/{name} is not a plain file")
    descriptor = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=packages_folder)
    try:
        return _digest_of(descriptor)
    finally:
        os.close(descriptor)


def conflicts(packages_folder: int, packages: Sequence[Package]) -> List[str]:
    """Packages whose name the tree already holds with other bytes, or with
    something that is not a plain file (files that may be replaced only for
    the latter)."""
    found = []
    for package in packages:
        try:
            held = _held(packages_folder, package.name)
        except TreeProblem as problem:
            found += problem.context
            continue
        if held is None or package.replace:
            continue
        sha256, size = held
        if (sha256, size) != (package.sha256, package.size):
            found.append(f"  {PACKAGES}/{package.name}: {size} bytes, sha256 {sha256}; the new "
                         f"one: {package.size} bytes, sha256 {package.sha256}")
    return found


def _make_folder(name: str, parent: Optional[int]) -> bool:
    """Makes the folder `name` (in `parent`, or a path) unless it exists;
    True when this call made it."""
    try:
        os.mkdir(name, FOLDER_MODE, dir_fd=parent)
        return True
    except FileExistsError:
        return False


def _open_folder(name: str, parent: Optional[int], create: bool) -> int:
    """The folder `name` (in `parent`, or the tree itself) opened without
    following a link there; made first when `create` is set. Only a folder
    made here gets FOLDER_MODE (whatever the umask): one that exists keeps
    the mode its owner gave it."""
    made = create and _make_folder(name, parent)
    if parent is not None and stat.S_ISLNK(os.stat(name, dir_fd=parent,
                                                   follow_symlinks=False).st_mode):
        raise TreeProblem("a folder of the tree is a symbolic link",
                          f"  {name}/ is a link; the tree's folders must be folders of its own "
                          "(links there are not followed)")
    flags = os.O_RDONLY | os.O_DIRECTORY | (os.O_NOFOLLOW if parent is not None else 0)
    try:
        descriptor = os.open(name, flags, dir_fd=parent)
    except NotADirectoryError:
        raise TreeProblem("a folder of the tree is not a folder", f"  {name}") from None
    if made:
        os.fchmod(descriptor, FOLDER_MODE)
    return descriptor


def _make_parents(tree: pathlib.Path) -> None:
    """The folders above the tree that are missing, made the way the
    tree's own folders are (FOLDER_MODE, only those made here)."""
    missing = []
    for folder in tree.absolute().parents:
        if os.path.lexists(folder):
            break
        missing.append(folder)
    for folder in reversed(missing):
        if _make_folder(str(folder), None):
            descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
            try:
                os.fchmod(descriptor, FOLDER_MODE)
            finally:
                os.close(descriptor)


class _TreeFolders:
    """The tree's folder and its packages/ and updates/ folders, opened once
    without following links: every later name is taken inside these."""

    def __init__(self, tree, create: bool):
        self.tree = pathlib.Path(tree)
        self.create = create
        self.opened: List[int] = []

    def __enter__(self):
        if self.create:
            _make_parents(self.tree)
        try:
            self.root = self._keep(_open_folder(str(self.tree), None, self.create))
            self.packages = self._keep(_open_folder(PACKAGES, self.root, self.create))
            self.updates = self._keep(_open_folder(
                str(pathlib.PurePosixPath(METADATA).parent), self.root, self.create))
        except BaseException:
            self.__exit__()
            raise
        return self

    def _keep(self, descriptor: int) -> int:
        self.opened.append(descriptor)
        return descriptor

    def __exit__(self, *exc):
        for descriptor in reversed(self.opened):
            os.close(descriptor)
        self.opened.clear()


def _place(folder: int, name: str, write, check=None) -> None:
    files.place(folder, name, write, FILE_MODE, check)


def _copy_from(source: pathlib.Path):
    def write(file):
        with open(source, "rb") as data:
            shutil.copyfileobj(data, file, 1 << 20)
    return write


def _written_as_signed(package: Package):
    """The copy's own bytes against the signed digest and size: a source
    that changed during the copy never gets the package's name."""
    def check(descriptor: int) -> None:
        sha256, size = _digest_of(descriptor)
        if (sha256, size) != (package.sha256, package.size):
            raise TreeProblem("package changed while it was copied into the tree",
                              f"  {package.source}: the copy has {size} bytes, sha256 {sha256}; "
                              f"signed were {package.size} bytes, sha256 {package.sha256}",
                              "  nothing was published; publish again from a package that "
                              "stays as it is")
    return check


def write(tree, packages: Sequence[Package], metadata: bytes) -> List[str]:
    """Puts the packages and then the metadata into the tree; gives the
    upload order (paths relative to the tree). Refuses, before writing
    anything, a package whose name the tree holds with other bytes, and a
    tree whose packages/ or updates/ folder is a link."""
    with _TreeFolders(tree, create=True) as folders:
        fcntl.flock(folders.root, fcntl.LOCK_EX)
        problems = conflicts(folders.packages, packages)
        if problems:
            raise TreeProblem("package differs from the one published under its name",
                              *problems,
                              "  a published version never changes: sign the new package "
                              "under a new version")
        for package in packages:
            if package.replace:
                wanted = _held(folders.packages, package.name) != (package.sha256, package.size)
            else:
                wanted = not _exists(folders.packages, package.name)
            if wanted:
                _place(folders.packages, package.name, _copy_from(package.source),
                       _written_as_signed(package))
        _place(folders.updates, pathlib.PurePosixPath(METADATA).name,
               lambda file: file.write(metadata))
        order = [f"{PACKAGES}/{name}" for name in dict.fromkeys(p.name for p in packages)]
        order.append(METADATA)
        note = ORDER_HEADER + "".join(line + "\n" for line in order)
        _place(folders.root, ORDER_NOTE, lambda file: file.write(note.encode("utf-8")))
    return order


def _exists(folder: int, name: str) -> bool:
    try:
        os.stat(name, dir_fd=folder, follow_symlinks=False)
        return True
    except FileNotFoundError:
        return False


def package_names(tree) -> List[str]:
    """The names of the plain files in the tree's packages/ folder (links
    and anything else left out); none when there is no tree yet."""
    try:
        with _TreeFolders(tree, create=False) as folders:
            names = []
            for entry in os.scandir(folders.packages):
                if entry.is_file(follow_symlinks=False):
                    names.append(entry.name)
            return sorted(names)
    except (OSError, TreeProblem):
        return []


def open_package(tree, name: str):
    """A file of the tree's packages/ folder, opened for reading without
    following a link."""
    with _TreeFolders(tree, create=False) as folders:
        descriptor = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=folders.packages)
    return os.fdopen(descriptor, "rb")
