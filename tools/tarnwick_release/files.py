"""How the tool writes a file: created new under a temporary name of its
own beside the final name (O_CREAT | O_EXCL | O_NOFOLLOW, with a random
part in the name that nobody can plant a link at in advance), written,
flushed to the disk, then renamed to the final name. A link planted at the
final name is replaced by the file, never written through; a reader sees
the old file or the whole new one."""

from __future__ import annotations

import contextlib
import errno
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


def place(folder: int, name: str, write: Callable, mode: int,
          check: Optional[Callable[[int], None]] = None, replace: bool = True) -> None:
    """Writes `name` in the open folder `folder` with `write(file)` through
    a temporary file of its own; `check(descriptor)` may refuse what was
    written before it gets its name. Without `replace`, a name that exists
    already is not replaced (FileExistsError)."""
    temporary, descriptor = create_temporary(folder, name, mode)
    try:
        with os.fdopen(descriptor, "wb+") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
            if check is not None:
                check(file.fileno())
        if replace:
            os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
        else:
            os.link(temporary, name, src_dir_fd=folder, dst_dir_fd=folder, follow_symlinks=False)
        os.fsync(folder)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary, dir_fd=folder)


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
