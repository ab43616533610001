#!/usr/bin/env python3
"""Draws the disc icon of the pane's table (CD.tiff): a 16x16 RGBA disc, written as an
uncompressed baseline TIFF so that it needs nothing beyond Python."""
import math
import struct
import sys

SIZE = 16


def pixel(x, y):
    cx = cy = (SIZE - 1) / 2
    r = math.hypot(x - cx, y - cy)
    if r > 7.6:
        return (0, 0, 0, 0)
    if r > 6.8:
        return (111, 118, 130, 255)          # rim
    if r < 1.6:
        return (0, 0, 0, 0)                  # the hole
    if r < 2.4:
        return (111, 118, 130, 255)          # hub edge
    if r < 3.6:
        return (244, 246, 249, 255)          # hub
    # a faint sheen across the data side
    shade = 200 + int(35 * math.cos(math.atan2(y - cy, x - cx) * 2))
    return (shade - 10, shade - 4, min(255, shade + 8), 255)


def tiff(width, height, rgba):
    entries = [
        (256, 3, 1, width), (257, 3, 1, height), (258, 3, 4, None), (259, 3, 1, 1),
        (262, 3, 1, 2), (273, 4, 1, None), (277, 3, 1, 4), (278, 3, 1, height),
        (279, 4, 1, len(rgba)), (284, 3, 1, 1), (338, 3, 1, 2),
    ]
    ifd_offset = 8
    ifd_size = 2 + 12 * len(entries) + 4
    bits_offset = ifd_offset + ifd_size
    data_offset = bits_offset + 8
    out = bytearray(b"II*\x00" + struct.pack("<I", ifd_offset))
    out += struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if tag == 258:
            out += struct.pack("<HHII", tag, typ, count, bits_offset)
        elif tag == 273:
            out += struct.pack("<HHII", tag, typ, count, data_offset)
        elif typ == 3:
            out += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, typ, count, value)
    out += struct.pack("<I", 0)
    out += struct.pack("<HHHH", 8, 8, 8, 8)
    out += rgba
    return bytes(out)


def main():
    rgba = bytearray()
    for y in range(SIZE):
        for x in range(SIZE):
            rgba += bytes(pixel(x, y))
    with open(sys.argv[1] if len(sys.argv) > 1 else "CD.tiff", "wb") as f:
        f.write(tiff(SIZE, SIZE, bytes(rgba)))


if __name__ == "__main__":
    main()
