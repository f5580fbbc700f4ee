"""What happens in folder trees on this Linux host while a Windows program
runs under Wine: inotify watches, read on a thread of their own, every event
kept with the monotonic time at which it was read.

    with TreeWatch([folder], exclude=lambda p: p.name == ".setup-staging") as watch:
        ...run something...
    for event in watch.events: event.time, event.kind, event.path, event.is_dir

A recursive watch adds every folder that appears in a watched folder (and
reports what was already inside it by the time the watch stood as "CREATE"
events too, marked `late`), except folders for which `exclude` is true: what
happens inside those is not seen. A queue overflow is an error at `stop`, so
a watch never silently misses events.

Standard library only (ctypes on libc's inotify calls).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import dataclasses
import errno
import os
import pathlib
import select
import struct
import threading
import time
from typing import Callable, Dict, Iterable, List, Optional

IN_MODIFY = 0x00000002
IN_ATTRIB = 0x00000004
IN_CLOSE_WRITE = 0x00000008
IN_MOVED_FROM = 0x00000040
IN_MOVED_TO = 0x00000080
IN_CREATE = 0x00000100
IN_DELETE = 0x00000200
IN_DELETE_SELF = 0x00000400
IN_Q_OVERFLOW = 0x00004000
IN_IGNORED = 0x00008000
IN_ONLYDIR = 0x01000000
IN_ISDIR = 0x40000000
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000

# What changes a tree: no reads, no plain modifications (a write of a large
# file would flood the queue); a write shows as CLOSE_WRITE when its handle
# is closed.
CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF

_KINDS = [(IN_CREATE, "CREATE"), (IN_DELETE, "DELETE"), (IN_MOVED_FROM, "MOVED_FROM"),
          (IN_MOVED_TO, "MOVED_TO"), (IN_CLOSE_WRITE, "CLOSE_WRITE"), (IN_MODIFY, "MODIFY"),
          (IN_ATTRIB, "ATTRIB"), (IN_DELETE_SELF, "DELETE_SELF")]
_HEADER = struct.Struct("iIII")

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_libc.inotify_init1.argtypes = [ctypes.c_int]
_libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]


@dataclasses.dataclass(frozen=True)
class Event:
    time: float                # time.monotonic() when read
    kind: str                  # CREATE, DELETE, MOVED_FROM, MOVED_TO, CLOSE_WRITE, ...
    path: pathlib.Path
    is_dir: bool
    late: bool = False         # found in a new folder before its watch stood


class WatchOverflow(RuntimeError):
    pass


class TreeWatch:
    def __init__(self, roots: Iterable, mask: int = CHANGES, recursive: bool = True,
                 exclude: Optional[Callable[[pathlib.Path], bool]] = None):
        self.roots = [pathlib.Path(r) for r in roots]
        self.mask = mask
        self.recursive = recursive
        self.exclude = exclude or (lambda path: False)
        self.events: List[Event] = []
        self.overflowed = False
        self._watches: Dict[int, pathlib.Path] = {}
        self._lock = threading.Lock()
        self._fd = -1
        self._stop_read, self._stop_write = -1, -1
        self._thread: Optional[threading.Thread] = None

    # -- life cycle

    def start(self) -> "TreeWatch":
        self._fd = _libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1 failed")
        self._stop_read, self._stop_write = os.pipe()
        for root in self.roots:
            if self.recursive:
                for folder, directories, _ in os.walk(root):
                    directories[:] = [d for d in directories
                                      if not self.exclude(pathlib.Path(folder, d))]
                    self._add(pathlib.Path(folder))
            else:
                self._add(root)
        self._thread = threading.Thread(target=self._read_loop, name="tree-watch", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> List[Event]:
        """Reads what is still queued, ends the watch and gives the events."""
        if self._thread is not None:
            # Events of the last moments are in the queue already; one more
            # pass of the loop takes them before it sees the stop signal.
            time.sleep(0.05)
            os.write(self._stop_write, b"x")
            self._thread.join()
            self._thread = None
            for fd in (self._fd, self._stop_read, self._stop_write):
                os.close(fd)
        if self.overflowed:
            raise WatchOverflow("the inotify queue overflowed: events were lost")
        return self.events

    def __enter__(self) -> "TreeWatch":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- queries

    def snapshot(self) -> List[Event]:
        with self._lock:
            return list(self.events)

    def first(self, kind: str, path) -> Optional[Event]:
        path = pathlib.Path(path)
        return next((e for e in self.snapshot() if e.kind == kind and e.path == path), None)

    def wait_for(self, kind: str, path, timeout: float) -> Optional[Event]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.first(kind, path)
            if found is not None:
                return found
            time.sleep(0.005)
        return None

    # -- inside

    def _add(self, folder: pathlib.Path) -> bool:
        wd = _libc.inotify_add_watch(self._fd, os.fsencode(folder), self.mask | IN_ONLYDIR)
        if wd < 0:
            error = ctypes.get_errno()
            if error in (errno.ENOENT, errno.ENOTDIR):
                return False  # gone again before the watch stood
            raise OSError(error, f"inotify_add_watch {folder} failed")
        self._watches[wd] = folder
        return True

    def _record(self, event: Event) -> None:
        with self._lock:
            self.events.append(event)

    def _adopt(self, folder: pathlib.Path, now: float) -> None:
        """A new folder: watch it and everything below it, and report what is
        in it already, since it arrived before the watch."""
        if self.exclude(folder) or not self._add(folder):
            return
        try:
            entries = list(os.scandir(folder))
        except OSError:
            return
        for entry in entries:
            path = pathlib.Path(entry.path)
            is_dir = entry.is_dir(follow_symlinks=False)
            self._record(Event(now, "CREATE", path, is_dir, late=True))
            if is_dir:
                self._adopt(path, now)

    def _read_loop(self) -> None:
        while True:
            ready, _, _ = select.select([self._fd, self._stop_read], [], [])
            if self._fd in ready:
                self._drain()
            if self._stop_read in ready:
                self._drain()
                return

    def _drain(self) -> None:
        while True:
            try:
                data = os.read(self._fd, 1 << 16)
            except BlockingIOError:
                return
            now = time.monotonic()
            offset = 0
            while offset < len(data):
                wd, mask, _, length = _HEADER.unpack_from(data, offset)
                offset += _HEADER.size
                name = data[offset:offset + length].rstrip(b"\0")
                offset += length
                if mask & IN_Q_OVERFLOW:
                    self.overflowed = True
                    continue
                folder = self._watches.get(wd)
                if folder is None or mask & IN_IGNORED:
                    continue
                path = folder / os.fsdecode(name) if name else folder
                is_dir = bool(mask & IN_ISDIR)
                for bit, kind in _KINDS:
                    if mask & bit:
                        self._record(Event(now, kind, path, is_dir))
                if self.recursive and is_dir and mask & (IN_CREATE | IN_MOVED_TO):
                    self._adopt(path, now)
