#!/usr/bin/env python3
"""Reference drawing of the tray's logo, written apart from the C++ renderer, that made the
golden pictures in icons/ (run by hand: icon_reference.py OUTDIR). Slow; pure Python."""

import math
import sys

from PIL import Image

STATE = {"off": (0x8A, 0x93, 0xA3), "busy": (0xFF, 0xB3, 0x00), "on": (0x3D, 0xDC, 0x84)}
SIZES = (16, 24, 25, 64, 96, 256)


def rgb(h):
    return ((h >> 16 & 255) / 255, (h >> 8 & 255) / 255, (h & 255) / 255)


def clamp(v):
    return min(max(v, 0.0), 1.0)


def seg(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    l2 = dx * dx + dy * dy
    t = clamp(((px - ax) * dx + (py - ay) * dy) / l2) if l2 else 0.0
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def draw(n, state, rounded):
    if n >= 25:
        R, hw, vd, vr, cd, cr = 0.31, 0.021, 0.062, 0.082, 0.115, 0.145
    else:
        R, hw, vd, vr, cd, cr = 0.30, 0.0425, 0.105, 0.125, 0.16, 0.19
    h = math.sqrt(3) / 2
    V = [(0.5, 0.5 - R), (0.5 - h * R, 0.5 - R / 2), (0.5 - h * R, 0.5 + R / 2), (0.5, 0.5 + R),
         (0.5 + h * R, 0.5 + R / 2), (0.5 + h * R, 0.5 - R / 2)]
    segs = []
    for k in range(6):
        segs.append((V[k], V[(k + 1) % 6]))
        segs.append((V[k], (0.5, 0.5)))
    top, bottom = rgb(0x173F5F), rgb(0x0B1A2A)
    layers = [rgb(0x2EC4B6), rgb(0x0B1A2A), rgb(0xEAF4FF), rgb(0x0B1A2A), tuple(c / 255 for c in STATE[state])]
    img = Image.new("RGBA", (n, n))
    px = img.load()
    for i in range(n):
        for j in range(n):
            x, y = (j + 0.5) / n, (i + 0.5) / n
            if rounded:
                qx, qy = abs(x - 0.5) - 0.28, abs(y - 0.5) - 0.28
                s = math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - 0.2
            else:
                s = math.hypot(x - 0.5, y - 0.5) - 0.48
            cb = clamp(0.5 - s * n)
            d = min(seg(x, y, a[0], a[1], b[0], b[1]) for a, b in segs)
            dv = min(math.hypot(x - vx, y - vy) for vx, vy in V)
            dc = math.hypot(x - 0.5, y - 0.5)
            cov = [clamp(clamp(0.5 - (d - hw) * n) * 0.95), clamp(0.5 - (dv - vr) * n),
                   clamp(0.5 - (dv - vd) * n), clamp(0.5 - (dc - cr) * n), clamp(0.5 - (dc - cd) * n)]
            g = [top[c] + y * (bottom[c] - top[c]) for c in range(3)]
            p = [cb * g[0], cb * g[1], cb * g[2], cb]
            for c, col in zip(cov, layers):
                p = [c * col[k] + (1 - c) * p[k] for k in range(3)] + [c + (1 - c) * p[3]]
            b = [int(min(max(v * 255 + 0.5, 0), 255)) for v in p]
            if b[3] > 0:
                b = [int(min(max(min((v / 255) / (b[3] / 255), 1) * 255 + 0.5, 0), 255)) for v in b[:3]] + [b[3]]
            px[j, i] = tuple(b)
    return img


def main(out):
    for state in STATE:
        for shape in ("rounded", "circle"):
            for n in SIZES:
                draw(n, state, shape == "rounded").save(f"{out}/{state}-{shape}-{n}.png", optimize=True)


if __name__ == "__main__":
    main(sys.argv[1])
