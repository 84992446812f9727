#!/usr/bin/env python3
"""Draws ORVEX's logo (a speedometer badge) as src/assets/web/static/logo.png.

Pure Python: shapes are tested per sample point (4x4 supersampling) and the PNG is written
with zlib, so no imaging library is needed. Run it again only when the logo is to change.
"""
import math
import struct
import sys
import zlib

SIZE = 256
SS = 4
C = SIZE / 2

GREEN = (0x76, 0xC0, 0x43)
GREEN_LIGHT = (0xA8, 0xE0, 0x63)
GREEN_DIM = (0x4F, 0x8A, 0x25)
DARK = (0x16, 0x16, 0x16)
DARKER = (0x0C, 0x0C, 0x0C)
TICK = (0xD8, 0xD8, 0xD8)
RED = (0xE0, 0x4B, 0x4B)
HUB = (0xEE, 0xEE, 0xEE)

ARC_FROM = 225.0   # degrees, measured clockwise from "up"... see angle_of
ARC_SWEEP = 270.0
NEEDLE_DEG = 50.0  # clockwise from "up"


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def angle_of(x, y):
    """Clockwise angle from 'up' in degrees, 0..360."""
    return math.degrees(math.atan2(x - C, -(y - C))) % 360.0


def in_arc(deg):
    # The gauge runs from 225° (lower left) clockwise through 0° (top) to 135° (lower right).
    rel = (deg - ARC_FROM) % 360.0
    return rel <= ARC_SWEEP, rel / ARC_SWEEP


def seg_dist(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    dx, dy = px - (ax + vx * t), py - (ay + vy * t)
    return math.hypot(dx, dy), t


def polar(deg, r):
    a = math.radians(deg)
    return C + r * math.sin(a), C - r * math.cos(a)


TICKS = []
for i in range(10):
    deg = (ARC_FROM + ARC_SWEEP * i / 9) % 360.0
    major = i % 3 == 0
    TICKS.append((polar(deg, 50 if major else 54), polar(deg, 64), 4.2 if major else 2.6))

NEEDLE_TIP = polar(NEEDLE_DEG, 74)
NEEDLE_TAIL = polar(NEEDLE_DEG + 180, 16)


def sample(x, y):
    """Colour (r, g, b, a) of one sample point; a in 0..1."""
    r = math.hypot(x - C, y - C)
    if r > 124:
        return None
    # Badge: dark disc with a soft vertical gradient and a green rim.
    col = mix(DARK, DARKER, y / SIZE)
    if r >= 113:
        col = mix(GREEN_LIGHT, GREEN_DIM, y / SIZE) if r <= 121 else mix(GREEN_DIM, DARKER, 0.4)
    deg = angle_of(x, y)
    # Gauge arc with rounded ends, running from dim green to light green.
    on_arc, t = in_arc(deg)
    if 74 <= r <= 92 and on_arc:
        col = mix(GREEN_DIM, GREEN_LIGHT, t)
    for end in (ARC_FROM, (ARC_FROM + ARC_SWEEP) % 360):
        ex, ey = polar(end, 83)
        if math.hypot(x - ex, y - ey) <= 9:
            col = GREEN_DIM if end == ARC_FROM else mix(GREEN_LIGHT, RED, 0.85)
    # Red zone at the end of the scale.
    if 74 <= r <= 92 and on_arc and t > 0.86:
        col = mix(col, RED, 0.85)
    for (a, b, w) in TICKS:
        d, _ = seg_dist(x, y, a[0], a[1], b[0], b[1])
        if d <= w / 2:
            col = TICK
    # Needle: tapered from the hub to the tip.
    d, t = seg_dist(x, y, NEEDLE_TAIL[0], NEEDLE_TAIL[1], NEEDLE_TIP[0], NEEDLE_TIP[1])
    width = 7.0 * (1.0 - t) + 1.2 * t
    if d <= width / 2:
        col = RED
    if r <= 13:
        col = HUB
    if r <= 5:
        col = DARK
    return col + (1.0,)


def render():
    rows = []
    step = 1.0 / SS
    for py in range(SIZE):
        row = bytearray([0])  # filter type 0
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    s = sample(px + (sx + 0.5) * step, py + (sy + 0.5) * step)
                    if s is None:
                        continue
                    acc[0] += s[0] * s[3]
                    acc[1] += s[1] * s[3]
                    acc[2] += s[2] * s[3]
                    acc[3] += s[3]
            n = SS * SS
            a = acc[3] / n
            if a > 0:
                rgb = [min(255, round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(a * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "src/assets/web/static/logo.png"
    with open(out, "wb") as f:
        f.write(png(render()))
