"""How the tool writes a file: created new under a temporary name of its
own beside the final name (O_CREAT | O_EXCL | O_NOFOLLOW, with a random
part in the name that nobody can plant a link at in advance), written,
flushed to the disk, then renamed to the final name. A link planted at the
final name is replaced by the file, never written through; a reader sees
the old file or the whole new one. `file_digest` reads a file back for its
SHA-256 and size."""

from __future__ import annotations

import contextlib
import errno
import hashlib
import os
import pathlib
import secrets
from typing import Callable, Iterator, Optional, Tuple

NEW_FLAGS = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW


def create_temporary(folder: int, name: str, mode: int) -> Tuple[str, int]:
    """A new file beside `name` in the open folder `folder`, with `mode`
    whatever the umask; gives its name and an open descriptor."""
    for _ in range(16):
        temporary = f".{name}.{os.getpid()}.{secrets.token_hex(8)}.new"
        try:
            descriptor = os.open(temporary, NEW_FLAGS, mode, dir_fd=folder)
        except FileExistsError:
            continue
        os.fchmod(descriptor, mode)
        return temporary, descriptor
    raise FileExistsError(errno.EEXIST, "no temporary name of its own could be created", name)


@contextlib.contextmanager
def written(folder: int, name: str, write: Callable, mode: int,
            check: Optional[Callable[[int], None]] = None) -> Iterator[str]:
    """A temporary file of its own beside `name` in the open folder
    `folder`, written with `write(file)`, flushed to the disk and passed by
    `check(descriptor)`; gives its name, and removes it at the end of the
    context unless `give_name` has moved it. A write that fails (a full
    disk, a file-size limit, an I/O error) leaves nothing behind."""
    temporary, descriptor = create_temporary(folder, name, mode)
    try:
        with os.fdopen(descriptor, "wb+") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
            if check is not None:
                check(file.fileno())
        yield temporary
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary, dir_fd=folder)


# What os.link raises on a file system without hard links.
NO_HARD_LINKS = frozenset([errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS])


def give_name(folder: int, temporary: str, name: str, replace: bool = True) -> None:
    """Gives the written temporary file its final name: by a replacing
    rename, or without `replace` by a hard link, which fails
    (FileExistsError) when the name is taken."""
    if replace:
        os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
        return
    try:
        os.link(temporary, name, src_dir_fd=folder, dst_dir_fd=folder, follow_symlinks=False)
    except OSError as error:
        if error.errno not in NO_HARD_LINKS:
            raise
        _take_name(folder, temporary, name)


def _take_name(folder: int, temporary: str, name: str) -> None:
    """Without hard links: the name is taken by an empty file created
    exclusively (so a name that exists is still never replaced), and the
    written file is renamed over it; if that fails, the empty file goes."""
    os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600,
                     dir_fd=folder))
    try:
        os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(name, dir_fd=folder)
        raise


def place(folder: int, name: str, write: Callable, mode: int,
          check: Optional[Callable[[int], None]] = None, replace: bool = True) -> None:
    """Writes `name` in the open folder `folder` with `write(file)` through
    a temporary file of its own; `check(descriptor)` may refuse what was
    written before it gets its name. Without `replace`, a name that exists
    already is not replaced (FileExistsError)."""
    with written(folder, name, write, mode, check) as temporary:
        give_name(folder, temporary, name, replace)
        os.fsync(folder)


@contextlib.contextmanager
def folder_of(path: pathlib.Path) -> Iterator[int]:
    """The folder that holds `path`, open for names to be taken in it."""
    descriptor = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        yield descriptor
    finally:
        os.close(descriptor)


def write_file(path, data: bytes, mode: int = 0o644, replace: bool = True) -> None:
    """`data` as the file `path`, written the tool's way."""
    path = pathlib.Path(path)
    with folder_of(path) as folder:
        place(folder, path.name, lambda file: file.write(data), mode, replace=replace)


def file_digest(path) -> Tuple[str, int]:
    """The SHA-256 (hex) and the size of a file, read a MiB at a time."""
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as file:
        while True:
            chunk = file.read(1 << 20)
            if not chunk:
                break
            digest.update(chunk)
            size += len(chunk)
    return digest.hexdigest(), size
