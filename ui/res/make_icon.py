#!/usr/bin/env python3
"""Draws the MiravelToken icon (a white key on a blue tile) and writes res/MiravelToken.ico.

Images: 48, 32, 24 and 16 pixels at 4 and 8 bits per pixel, the same at 32 bits per pixel with
alpha, and 256 pixels at 32 bits per pixel (PNG-compressed, as Windows expects at that size).
Standard library only; run it again after changing the drawing.
"""
import math
import os
import struct
import zlib

BLUE_TOP = (40, 110, 220)
BLUE_BOTTOM = (20, 60, 150)
WHITE = (255, 255, 255)
GOLD = (250, 200, 60)


def inside_rounded_square(x, y, radius=0.2):
    dx = max(abs(x - 0.5) - (0.5 - radius), 0.0)
    dy = max(abs(y - 0.5) - (0.5 - radius), 0.0)
    return dx * dx + dy * dy <= radius * radius and abs(x - 0.5) <= 0.47 and abs(y - 0.5) <= 0.47


def key_part(x, y):
    """Which part of the key covers the point: 'ring', 'shaft' or None."""
    cx, cy = 0.33, 0.5
    r = math.hypot(x - cx, y - cy)
    if 0.085 <= r <= 0.19:
        return "ring"
    if 0.45 <= x <= 0.84 and 0.45 <= y <= 0.55:
        return "shaft"
    if 0.68 <= x <= 0.74 and 0.55 <= y <= 0.68:
        return "shaft"
    if 0.78 <= x <= 0.84 and 0.55 <= y <= 0.64:
        return "shaft"
    return None


def shade(x, y):
    """RGBA of one sample point of the unit square."""
    if not inside_rounded_square(x, y):
        return (0, 0, 0, 0)
    part = key_part(x, y)
    if part == "ring":
        return (*GOLD, 255)
    if part == "shaft":
        return (*WHITE, 255)
    t = y
    return tuple(round(a + (b - a) * t) for a, b in zip(BLUE_TOP, BLUE_BOTTOM)) + (255,)


def render(size, samples=4):
    """Rows top to bottom of RGBA pixels, supersampled for smooth edges."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    r, g, b, a = shade((px + (sx + 0.5) / samples) / size,
                                       (py + (sy + 0.5) / samples) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),))
        rows.append(row)
    return rows


# The 16 colours of the standard Windows palette.
VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
         (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
         (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def palette_256():
    """A 6x6x6 colour cube, then a grey ramp: every drawing colour has a close entry."""
    levels = [0, 51, 102, 153, 204, 255]
    colours = [(r, g, b) for r in levels for g in levels for b in levels]
    colours += [(v, v, v) for v in range(8, 248, 6)][:256 - len(colours)]
    return colours + [(0, 0, 0)] * (256 - len(colours))


def nearest(palette, colour):
    return min(range(len(palette)),
               key=lambda i: sum((p - c) ** 2 for p, c in zip(palette[i], colour)))


def row_bytes(bits_per_row):
    return (bits_per_row + 31) // 32 * 4


def and_mask(rows, size):
    """1 bit per pixel, set where the pixel is transparent; bottom-up rows."""
    data = b""
    for row in reversed(rows):
        line = bytearray(row_bytes(size))
        for x, (_, _, _, a) in enumerate(row):
            if a < 128:
                line[x // 8] |= 0x80 >> (x % 8)
        data += bytes(line)
    return data


def dib(rows, size, bpp):
    """A BMP image as icons hold it: header, palette, colour rows bottom-up, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, 0, 0, 0, 0, 0)
    if bpp == 32:
        pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
        return header + pixels + and_mask(rows, size)
    palette = VGA16 if bpp == 4 else palette_256()
    cache = {}
    body = b""
    for row in reversed(rows):
        indices = []
        for r, g, b, a in row:
            colour = (r, g, b) if a >= 128 else (0, 0, 0)
            if colour not in cache:
                cache[colour] = nearest(palette, colour)
            indices.append(cache[colour])
        line = bytearray(row_bytes(size * bpp))
        for x, index in enumerate(indices):
            if bpp == 8:
                line[x] = index
            else:
                line[x // 2] |= index << (4 if x % 2 == 0 else 0)
        body += bytes(line)
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + table + body + and_mask(rows, size)


def png(rows, size):
    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = []  # (size, bpp, colour count, data)
    rendered = {size: render(size) for size in (256, 48, 32, 24, 16)}
    images.append((256, 32, 0, png(rendered[256], 256)))
    for bpp in (32, 8, 4):
        for size in (48, 32, 24, 16):
            images.append((size, bpp, 16 if bpp == 4 else 0, dib(rendered[size], size, bpp)))
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    blobs = b""
    for size, bpp, colours, data in images:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bpp,
                                 len(data), offset + len(blobs))
        blobs += data
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "MiravelToken.ico")
    with open(path, "wb") as out:
        out.write(directory + blobs)


if __name__ == "__main__":
    main()
