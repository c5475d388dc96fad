#!/usr/bin/env python3
"""Draws the control panel's logo and icon (our own artwork) as RGBA PNG files.

The logo is a rounded tile in a blue gradient carrying a white sine wave and the letter T made
of two strokes; its edges are anti-aliased by 4 x 4 supersampling, so the picture has real
partial alpha for the dialog's alpha blending. Run from the repository root:
    python3 scripts/make_logo.py
"""
import math
import struct
import zlib


def png(path, width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def inside_rounded(x, y, w, h, r):
    cx = min(max(x, r), w - r)
    cy = min(max(y, r), h - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def near_segment(px, py, ax, ay, bx, by, half):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    qx, qy = ax + t * dx, ay + t * dy
    return (px - qx) ** 2 + (py - qy) ** 2 <= half * half


def draw(width, height, stroke):
    r = height * 0.22
    rows = []
    ss = 4
    for y in range(height):
        row = []
        for x in range(width):
            cover = white = 0
            for sy in range(ss):
                for sx in range(ss):
                    px = x + (sx + 0.5) / ss
                    py = y + (sy + 0.5) / ss
                    if not inside_rounded(px, py, width, height, r):
                        continue
                    cover += 1
                    # The wave across the lower half, and the T above it.
                    wave_y = height * 0.68 + math.sin(px / width * 2 * math.pi * 1.5) * height * 0.12
                    on_wave = abs(py - wave_y) <= stroke / 2
                    bar = near_segment(px, py, width * 0.28, height * 0.22, width * 0.72, height * 0.22, stroke / 2)
                    stem = near_segment(px, py, width * 0.5, height * 0.22, width * 0.5, height * 0.55, stroke / 2)
                    if on_wave or bar or stem:
                        white += 1
            n = ss * ss
            if cover == 0:
                row += [0, 0, 0, 0]
                continue
            t = y / max(1, height - 1)
            base = (int(20 + 30 * t), int(90 + 60 * t), int(200 + 40 * t))
            mix = white / cover
            colour = [round(c * (1 - mix) + 255 * mix) for c in base]
            row += colour + [round(255 * cover / n)]
        rows.append(row)
    return rows


if __name__ == "__main__":
    png("panel/res/Logo.png", 80, 64, draw(80, 64, 5.0))
    png("panel/res/Panel.png", 32, 32, draw(32, 32, 3.0))
