"""The single-range subset of HTTP range requests that the service honours.

Choices, all permitted by RFC 9110 (a server may ignore Range):
- "bytes=N-", "bytes=N-M" and the suffix form "bytes=-K" are honoured; an
  end beyond the file is clamped to its last byte;
- a first byte at or beyond the end of the file, a suffix of zero bytes, or
  any range of an empty file is unsatisfiable (416);
- anything else (another unit, several ranges, an end before the start,
  signs, spaces inside the numbers, garbage) is ignored, so the whole file
  is sent with 200, as common static file servers do.
"""

from __future__ import annotations

import re
from typing import Optional, Tuple, Union

_SINGLE_RANGE = re.compile(r"bytes=([0-9]*)-([0-9]*)", re.ASCII | re.IGNORECASE)


class Unsatisfiable:
    """The request's range lies outside the file."""

    def __repr__(self) -> str:
        return "UNSATISFIABLE"


UNSATISFIABLE = Unsatisfiable()

RangeAnswer = Union[None, Unsatisfiable, Tuple[int, int]]


def parse_range(header: Optional[str], size: int) -> RangeAnswer:
    """Returns (first, last) byte positions, both inclusive, for a range to
    send with 206; UNSATISFIABLE for 416; None to send the whole file."""
    if header is None:
        return None
    match = _SINGLE_RANGE.fullmatch(header.strip())
    if not match:
        return None
    first, last = match.groups()
    if not first and not last:
        return None
    if not first:
        suffix = int(last)
        if suffix == 0 or size == 0:
            return UNSATISFIABLE
        return max(0, size - suffix), size - 1
    start = int(first)
    end = int(last) if last else size - 1
    if last and end < start:
        return None
    if start >= size:
        return UNSATISFIABLE
    return start, min(end, size - 1)
