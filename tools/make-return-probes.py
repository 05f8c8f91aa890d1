#!/usr/bin/env python3
"""Makes the return lab's three probe images in ui-pure/assets/return-probes/.

Each is a 256x256 RGBA PNG divided into four 128x128 colour quadrants; what differs is which
pixels are opaque: "transparent-frame" a 9-pixel border, "corner-marks" four 25x25 corner
squares, "opaque-reference" all of them. The transparent centres let the user see whether the
layers below stay visible after a return. The PNGs are committed; run this again only to
change them:

    tools/make-return-probes.py [output folder]
"""
import os
import struct
import sys
import zlib

SIZE = 256
HALF = SIZE // 2
QUADRANTS = {(0, 0): (32, 202, 218), (1, 0): (238, 202, 218), (0, 1): (32, 112, 218), (1, 1): (238, 112, 218)}


def frame(x, y):
    return x < 9 or y < 9 or x >= SIZE - 9 or y >= SIZE - 9


def corners(x, y):
    return (x < 25 or x >= SIZE - 25) and (y < 25 or y >= SIZE - 25)


KINDS = {"transparent-frame": frame, "corner-marks": corners, "opaque-reference": lambda x, y: True}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(opaque):
    rows = []
    for y in range(SIZE):
        row = bytearray(b"\x00")
        for x in range(SIZE):
            r, g, b = QUADRANTS[(x // HALF, y // HALF)]
            row += bytes((r, g, b, 255 if opaque(x, y) else 0))
        rows.append(bytes(row))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "ui-pure", "assets", "return-probes")
    os.makedirs(out, exist_ok=True)
    for name, opaque in KINDS.items():
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(png(opaque))


if __name__ == "__main__":
    main()
