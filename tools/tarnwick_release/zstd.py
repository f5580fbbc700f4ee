"""Debian's `zstd` command, the one compressor and decoder of the tool: the
v2 index is one zstd frame, and a patch is one zstd frame made with the
file it applies to as a raw prefix (`zstd --patch-from`). The command and
not a binding, because the long-distance matcher is what finds a rebuilt
binary's moved code in the older file, and Debian's python3-zstandard
(0.20) does not apply it to a reference (a 48 MiB file whose halves
swapped: 4 KB by the command, 544 KB by the binding). One process per file
costs about 3 ms, which the tool spreads over a few processes at a time.

`frame` reads a frame's header and walks its blocks without decoding them:
how long the frame is, its stated content size and its window, so that
what the setup is given is exactly one frame within the setup's bounds.
"""

from __future__ import annotations

import hashlib
import math
import os
import shutil
import struct
import subprocess
import tempfile
from dataclasses import dataclass
from typing import List, Optional

MAGIC = 0xFD2FB528
INDEX_LEVEL = 19
# The v2 index's window: the setup decodes it with at most 8 MiB of history.
INDEX_WINDOW_LOG = 23
PATCH_LEVEL = 19
# A patch's window (its stated content size, in a single-segment frame) is
# at most 1 GiB, the most a 32-bit decoder takes.
MAX_PATCH_WINDOW_LOG = 30
MIN_WINDOW_LOG = 10
READ_CHUNK = 1 << 20


class ZstdProblem(Exception):
    pass


def command() -> str:
    found = shutil.which("zstd")
    if not found:
        raise ZstdProblem("the zstd command is missing (Debian's package zstd)")
    return found


def _environment() -> dict:
    """The caller's environment without the variables that change what
    zstd writes (its default level and thread count)."""
    return {k: v for k, v in os.environ.items() if not k.startswith("ZSTD_")}


def _run(arguments: List[str], data: Optional[bytes] = None) -> bytes:
    feed = {"input": data} if data is not None else {"stdin": subprocess.DEVNULL}
    completed = subprocess.run([command(), *arguments], capture_output=True,
                               env=_environment(), **feed)
    if completed.returncode != 0:
        words = completed.stderr.decode("utf-8", "replace").strip().splitlines()
        raise ZstdProblem(words[-1] if words else f"zstd exited with {completed.returncode}")
    return completed.stdout


def compress_index(text: bytes) -> bytes:
    """One frame, level 19, its content size stated, a window of at most
    8 MiB, no checksum (the signed digest of the file proves it)."""
    return _run(["-qq", "-c", f"-{INDEX_LEVEL}", "-T1", "--no-check",
                 f"--zstd=wlog={INDEX_WINDOW_LOG}", f"--stream-size={len(text)}", "-"], text)


def decompress(data: bytes, memory: int) -> bytes:
    """The content of one frame that needs at most `memory` bytes of
    window (the caller has read its header with `frame`)."""
    return _run(["-qq", "-d", "-c", f"--memory={max(memory, 1 << 10)}", "-"], data)


def patch_window_log(source_size: int, target_size: int) -> int:
    """The long-distance window that reaches from the end of the target to
    the start of the source, within the bounds."""
    wanted = math.ceil(math.log2(max(2, source_size + target_size)))
    return max(MIN_WINDOW_LOG, min(MAX_PATCH_WINDOW_LOG, wanted))


def make_patch(source: str, target: str, out: str, source_size: int, target_size: int) -> int:
    """`zstd --patch-from=SOURCE TARGET` into `out` at level 19 with the
    long window sized to the files, one thread (the same bytes on every
    machine), no checksum (the index states the result's size and digest);
    gives the patch's size."""
    window = patch_window_log(source_size, target_size)
    _run(["-qq", "-f", f"-{PATCH_LEVEL}", "-T1", "--no-check", f"--long={window}",
          f"--patch-from={source}", target, "-o", out])
    return os.stat(out).st_size


def apply_patch(source: str, patch: bytes, content_size: int) -> "Applied":
    """The result of a patch with `source` as its prefix, streamed into
    its SHA-256 (never held whole)."""
    with tempfile.NamedTemporaryFile(prefix="patch-", suffix=".zst") as held:
        held.write(patch)
        held.flush()
        process = subprocess.Popen(
            [command(), "-qq", "-d", "-c", f"--memory={max(content_size, 1 << 10)}",
             f"--long={MAX_PATCH_WINDOW_LOG}", f"--patch-from={source}", held.name],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=_environment())
        digest = hashlib.sha256()
        size = 0
        while True:
            chunk = process.stdout.read(READ_CHUNK)
            if not chunk:
                break
            digest.update(chunk)
            size += len(chunk)
        errors = process.stderr.read()
        code = process.wait()
    return Applied(code == 0, size, digest.hexdigest(),
                   errors.decode("utf-8", "replace").strip())


@dataclass(frozen=True)
class Applied:
    ok: bool
    size: int
    sha256: str
    errors: str


@dataclass(frozen=True)
class Frame:
    length: int                   # the frame's bytes, header to checksum
    content_size: Optional[int]   # None when the header does not state it
    window: int                   # the history a decoder must keep
    single_segment: bool
    dictionary_id: int


def frame(data: bytes, offset: int = 0) -> Frame:
    """The zstd frame that starts at `offset`: header fields and extent;
    ZstdProblem when the bytes are not one well-formed frame there."""
    def take(count: int) -> bytes:
        nonlocal position
        part = data[position:position + count]
        if len(part) != count:
            raise ZstdProblem("the frame ends early")
        position += count
        return part

    position = offset
    if struct.unpack("<I", take(4))[0] != MAGIC:
        raise ZstdProblem("not a zstd frame")
    descriptor = take(1)[0]
    size_flag, single, reserved = descriptor >> 6, (descriptor >> 5) & 1, (descriptor >> 3) & 1
    checksum, dictionary_flag = (descriptor >> 2) & 1, descriptor & 3
    if reserved:
        raise ZstdProblem("reserved bit set in the frame header")
    window = 0
    if not single:
        window_byte = take(1)[0]
        base = 1 << (10 + (window_byte >> 3))
        window = base + (base >> 3) * (window_byte & 7)
    dictionary_id = int.from_bytes(take((0, 1, 2, 4)[dictionary_flag]), "little")
    size_bytes = (1 if single else 0, 2, 4, 8)[size_flag]
    content_size = int.from_bytes(take(size_bytes), "little") if size_bytes else None
    if size_bytes == 2:
        content_size += 256
    if single:
        window = content_size
    while True:
        header = int.from_bytes(take(3), "little")
        last, kind, size = header & 1, (header >> 1) & 3, header >> 3
        if kind == 3:
            raise ZstdProblem("reserved block type")
        take(1 if kind == 1 else size)
        if last:
            break
    if checksum:
        take(4)
    return Frame(position - offset, content_size, window, bool(single), dictionary_id)
