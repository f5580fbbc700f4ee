#!/usr/bin/python3
"""Writes a zlib stream (RFC 1950: deflate with an Adler-32 check) of a file,
at the strongest level; the output is byte-for-byte reproducible.

usage: deflate_file.py INPUT OUTPUT
"""

import sys
import zlib


def main(source, target):
    with open(source, "rb") as data:
        packed = zlib.compress(data.read(), 9)
    with open(target, "wb") as out:
        out.write(packed)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
