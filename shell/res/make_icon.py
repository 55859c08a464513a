#!/usr/bin/env python3
"""Writes ic.ico: the program's icon "IC", one 32 x 32 image in 16 colours.

With --png it writes the same pixels as a 32 x 32 PNG (RGBA, transparent
outside the disc): the icon of the Debian package's desktop entry.

A quaver in black on a silver disc with a dark-blue rim. The ICO holds one
DIB: BITMAPINFOHEADER (height doubled for the AND mask), a 16-entry palette,
4-bit XOR rows bottom-up, then the 1-bit AND mask. All integers little-endian.
"""
import struct
import sys
import zlib

SIZE = 32
# Entries of the standard 16-colour palette, as (blue, green, red).
BLACK, NAVY, SILVER, WHITE = 0, 4, 7, 15
PALETTE = [
    (0, 0, 0), (0, 0, 128), (0, 128, 0), (0, 128, 128),
    (128, 0, 0), (128, 0, 128), (128, 128, 0), (192, 192, 192),
    (128, 128, 128), (0, 0, 255), (0, 255, 0), (0, 255, 255),
    (255, 0, 0), (255, 0, 255), (255, 255, 0), (255, 255, 255),
]


def pixel(x, y):
    """Palette index at (x, y), top-down, or None where transparent."""
    cx, cy = x - 15.5, y - 15.5
    d2 = cx * cx + cy * cy
    if d2 > 15.5 * 15.5:
        return None
    if d2 > 13.5 * 13.5:
        return NAVY
    # Note head: a tilted ellipse low on the left.
    hx, hy = x - 12.0, y - 21.5
    if (hx * 0.9 + hy * 0.45) ** 2 / 20 + (hy * 0.9 - hx * 0.45) ** 2 / 9 <= 1:
        return BLACK
    # Stem on the right of the head.
    if 15 <= x <= 16 and 7 <= y <= 21:
        return BLACK
    # Flag: a slanted band from the top of the stem.
    if 17 <= x <= 22 and 0 <= (y - 7) - (x - 17) * 0.8 <= 2.5:
        return BLACK
    if d2 < 9 * 9 and x < y - 18:
        return WHITE
    return SILVER


def image():
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for b, g, r in PALETTE)
    xor = bytearray()
    mask = bytearray()
    for y in reversed(range(SIZE)):
        row = [pixel(x, y) for x in range(SIZE)]
        for x in range(0, SIZE, 2):
            hi, lo = (row[x] or 0), (row[x + 1] or 0)
            xor.append(hi << 4 | lo)
        bits = 0
        for x in range(SIZE):
            bits = bits << 1 | (1 if row[x] is None else 0)
        mask += struct.pack(">I", bits)  # 32 pixels, most significant bit first
    return header + palette + bytes(xor) + bytes(mask)


def png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            index = pixel(x, y)
            if index is None:
                rows += bytes(4)
            else:
                b, g, r = PALETTE[index]
                rows += bytes((r, g, b, 255))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def main(path):
    dib = image()
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(dib), 6 + 16)
    with open(path, "wb") as out:
        out.write(directory + entry + dib)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--png":
        with open(sys.argv[2], "wb") as out:
            out.write(png())
    else:
        main(sys.argv[1] if len(sys.argv) > 1 else "ic.ico")
