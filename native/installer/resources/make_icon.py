#!/usr/bin/python3
"""Draws the setup's icon and writes it as a Windows .ico file.

Seven 32-bit images (16, 24, 32, 48, 64, 128 and 256 pixels), each stored
as a PNG with an alpha channel, which Windows reads at every size since
Vista: 6 KiB for all seven, where uncompressed DIBs of the five small sizes
alone took 33 KiB of the executable. Only the standard library is used, so
the build needs nothing beyond Python itself; the output is byte-for-byte
reproducible.
"""

import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)

TOP = (0x1F, 0x8A, 0x70)     # teal
BOTTOM = (0x14, 0x4E, 0x8C)  # deep blue
GLYPH = (0xFF, 0xFF, 0xFF)


def inside_rounded_square(x, y, radius):
    # Unit square [0, 1) with rounded corners.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def inside_glyph(x, y):
    # A bold "T": a crossbar and a stem.
    bar = 0.22 <= x <= 0.78 and 0.22 <= y <= 0.36
    stem = 0.42 <= x <= 0.58 and 0.22 <= y <= 0.80
    return bar or stem


def render(size):
    samples = 4 if size <= 64 else 3
    step = 1.0 / (size * samples)
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            covered = 0
            glyph = 0
            for sy in range(samples):
                y = (py * samples + sy + 0.5) * step
                for sx in range(samples):
                    x = (px * samples + sx + 0.5) * step
                    if inside_rounded_square(x, y, 0.2):
                        covered += 1
                        if inside_glyph(x, y):
                            glyph += 1
            total = samples * samples
            if covered == 0:
                row.append((0, 0, 0, 0))
                continue
            t = (py + 0.5) / size
            base = [round(TOP[i] + (BOTTOM[i] - TOP[i]) * t) for i in range(3)]
            mix = glyph / covered
            color = tuple(round(base[i] + (GLYPH[i] - base[i]) * mix) for i in range(3))
            row.append(color + (round(255 * covered / total),))
        pixels.append(row)
    return pixels


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for pixel in row:
            raw += bytes(pixel)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main(out_path):
    images = []
    for size in SIZES:
        pixels = render(size)
        images.append((size, png(size, pixels)))

    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    for size, data in images:
        side = 0 if size == 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out_path, "wb") as out:
        out.write(directory)
        for _, data in images:
            out.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
