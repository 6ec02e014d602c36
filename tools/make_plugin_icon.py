#!/usr/bin/env python3
"""Draws the plug-in's 24 x 24 toolbar icon (a supply rail with a drop
gradient and a probe bolt) and writes it as a PNG, with only the standard
library. Usage: make_plugin_icon.py [OUT.png]"""

import os
import struct
import sys
import zlib

SIZE = 24


def pixel(x, y):
    # Rounded square background.
    r = 4
    cx = min(max(x, r), SIZE - 1 - r)
    cy = min(max(y, r), SIZE - 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    # Rail from green (source) to red (far end) across the icon.
    t = x / (SIZE - 1)
    if 9 <= y <= 14:
        return (int(40 + 200 * t), int(190 - 150 * t), 60, 255)
    # A bolt through the middle.
    if abs((x - 12) + (y - 12) * 0.5) <= 1.2 and 3 <= y <= 20:
        return (255, 214, 10, 255)
    return (28, 38, 58, 255)


def png(width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rgba)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "plugin", "ostrilo", "icon.png")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as handle:
        handle.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
