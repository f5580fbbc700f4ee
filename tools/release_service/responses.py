"""What the service sends back: a status, headers and a body made of parts.

A body is a list of parts, each either bytes or a slice of an open file, so
that a package of any size is streamed from disk and a fault can still add
to it or cut it short without the sender knowing why. The sender always
declares the real length of all parts as Content-Length; a response that is
meant to break off (`abort_after`) declares the full length and stops early.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import BinaryIO, Iterator, Optional, Union

CHUNK_SIZE = 64 * 1024


class FilePart:
    """`length` bytes of an open file from `offset`. The response owns the
    file: it was opened once when the answer was decided, so a package that
    is replaced meanwhile is still sent consistently."""

    def __init__(self, file: BinaryIO, offset: int, length: int):
        self.file = file
        self.offset = offset
        self.length = length

    def __len__(self) -> int:
        return self.length

    def chunks(self, size: int) -> Iterator[bytes]:
        position = self.offset
        left = self.length
        while left > 0:
            # Positioned reads: the file object's own offset is never relied on.
            data = os.pread(self.file.fileno(), min(size, left), position)
            if not data:
                raise OSError(f"{self.file.name} shrank while it was being sent")
            position += len(data)
            left -= len(data)
            yield data

    def close(self) -> None:
        self.file.close()


Part = Union[bytes, FilePart]


@dataclass
class Response:
    status: int
    headers: list = field(default_factory=list)
    parts: list = field(default_factory=list)
    # Body bytes sent before the connection is cut; None sends everything.
    abort_after: Optional[int] = None
    # Bytes per second while the body is sent; None sends at full speed.
    rate: Optional[float] = None

    @property
    def length(self) -> int:
        return sum(len(part) for part in self.parts)

    def header(self, name: str) -> Optional[str]:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def without_headers(self, *names: str) -> None:
        drop = {name.lower() for name in names}
        self.headers = [(k, v) for k, v in self.headers if k.lower() not in drop]

    def chunks(self, size: int = CHUNK_SIZE) -> Iterator[bytes]:
        for part in self.parts:
            if isinstance(part, FilePart):
                yield from part.chunks(size)
            else:
                for start in range(0, len(part), size):
                    yield part[start:start + size]

    def replace_body(self, *parts: Part) -> None:
        self.close()
        self.parts = list(parts)

    def close(self) -> None:
        for part in self.parts:
            if isinstance(part, FilePart):
                part.close()


def text_response(status: int, text: str = "") -> Response:
    body = text.encode("utf-8")
    headers = [("Content-Type", "text/plain; charset=utf-8")] if body else []
    return Response(status, headers, [body] if body else [])


def json_response(status: int, document) -> Response:
    return raw_json_response(status, encode_json(document))


def raw_json_response(status: int, body: bytes) -> Response:
    return Response(status, [("Content-Type", "application/json"),
                             ("Cache-Control", "no-store")], [body])


def encode_json(document) -> bytes:
    return json.dumps(document, ensure_ascii=False).encode("utf-8")
