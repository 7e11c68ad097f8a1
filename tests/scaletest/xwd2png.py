#!/usr/bin/env python3
"""Converts an XWD screen dump (xwd -root) to PNG, optionally cropped.

usage: xwd2png.py IN.xwd OUT.png [X Y WIDTH HEIGHT]

Reads the XWD header (big-endian, 25 words), skips the window name and the
colour map and takes 24- or 32-bit ZPixmap pixels with the masks the header
gives; writes an 8-bit RGB PNG with zlib.
"""
import struct
import sys
import zlib


def shift_of(mask):
    s = 0
    while mask and not mask & 1:
        mask >>= 1
        s += 1
    return s


def main():
    src, dst = sys.argv[1], sys.argv[2]
    data = open(src, "rb").read()
    h = struct.unpack(">25I", data[:100])
    header_size, fmt, depth, width, height = h[0], h[2], h[3], h[4], h[5]
    byte_order, bpp, bytes_per_line = h[7], h[11], h[12]
    red, green, blue = h[14], h[15], h[16]
    ncolors = h[19]
    if fmt != 2 or bpp not in (24, 32):
        sys.exit("xwd2png: only 24- or 32-bit ZPixmap dumps are handled (format %d, %d bits)" % (fmt, bpp))
    pixels = data[header_size + ncolors * 12:]
    crop = [int(v) for v in sys.argv[3:7]] if len(sys.argv) >= 7 else [0, 0, width, height]
    x0, y0 = max(0, crop[0]), max(0, crop[1])
    x1, y1 = min(width, x0 + crop[2]), min(height, y0 + crop[3])
    step = bpp // 8
    order = "<" if byte_order == 0 else ">"
    rs, gs, bs = shift_of(red), shift_of(green), shift_of(blue)
    rows = []
    for y in range(y0, y1):
        line = pixels[y * bytes_per_line:(y + 1) * bytes_per_line]
        out = bytearray(b"\0")  # filter: none
        for x in range(x0, x1):
            px = line[x * step:(x + 1) * step]
            v = struct.unpack(order + "I", px + b"\0" * (4 - step))[0] if step == 4 else \
                int.from_bytes(px, "little" if byte_order == 0 else "big")
            out += bytes(((v & red) >> rs, (v & green) >> gs, (v & blue) >> bs))
        rows.append(bytes(out))

    def chunk(kind, body):
        c = struct.pack(">I", len(body)) + kind + body
        return c + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", x1 - x0, y1 - y0, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    open(dst, "wb").write(png)


if __name__ == "__main__":
    main()
