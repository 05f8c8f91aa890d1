#!/usr/bin/python3
"""Draws the nine lighting fixtures of the hand-drawn lighting mode into
ui-pure/assets/light-handdrawn/ (light_01.png ... light_09.png and manifest.json).

Each fixture is a plain line drawing of ours (dark outline, light fill, transparent
background), 1446 pixels square, made with Debian's python3-pil (apt install python3-pil).
The PNGs are committed; run this again only to change a drawing:

    tools/make-light-fixtures.py [output folder]
"""
import json
import math
import os
import sys

from PIL import Image, ImageDraw

SIZE = 1446
SS = 2  # drawn at twice the size and reduced, for smooth lines
INK = (34, 38, 40, 255)
FILL = (250, 250, 246, 235)
GLOW = (255, 255, 255, 255)
LINE = 14 * SS

FIXTURES = [
    ("light_01.png", "深抛"),
    ("light_02.png", "标准罩"),
    ("light_03.png", "灯棒"),
    ("light_04.png", "方形柔光箱"),
    ("light_05.png", "雷达罩"),
    ("light_06.png", "柔光球"),
    ("light_07.png", "束光筒"),
    ("light_08.png", "面板灯"),
    ("light_09.png", "豆腐灯"),
]


def s(v):
    return int(round(v * SIZE * SS))


def poly(d, pts, fill=FILL):
    d.polygon([(s(x), s(y)) for x, y in pts], fill=fill, outline=INK, width=LINE)


def rect(d, x0, y0, x1, y1, fill=FILL, r=0.0):
    d.rounded_rectangle([s(x0), s(y0), s(x1), s(y1)], radius=s(r), fill=fill, outline=INK, width=LINE)


def ellipse(d, x0, y0, x1, y1, fill=FILL):
    d.ellipse([s(x0), s(y0), s(x1), s(y1)], fill=fill, outline=INK, width=LINE)


def line(d, pts, w=LINE):
    d.line([(s(x), s(y)) for x, y in pts], fill=INK, width=w, joint="curve")


def head(d, cx, cy):
    """The lamp head and a short yoke every reflector hangs on."""
    rect(d, cx - 0.09, cy - 0.07, cx + 0.09, cy + 0.07, r=0.02)
    line(d, [(cx, cy + 0.07), (cx, cy + 0.16)])
    line(d, [(cx - 0.08, cy + 0.16), (cx + 0.08, cy + 0.16)])


def deep_parabolic(d):
    poly(d, [(0.2, 0.18), (0.8, 0.18), (0.6, 0.62), (0.4, 0.62)])
    for i in range(1, 8):
        t = i / 8
        line(d, [(0.2 + 0.2 * t, 0.18 + 0.44 * t), (0.8 - 0.2 * t, 0.18 + 0.44 * t)], LINE // 2)
    head(d, 0.5, 0.69)


def standard_reflector(d):
    poly(d, [(0.3, 0.25), (0.7, 0.25), (0.6, 0.55), (0.4, 0.55)])
    ellipse(d, 0.3, 0.2, 0.7, 0.3, fill=GLOW)
    head(d, 0.5, 0.62)


def strip(d):
    rect(d, 0.4, 0.08, 0.6, 0.82, r=0.03)
    rect(d, 0.45, 0.12, 0.55, 0.78, fill=GLOW, r=0.02)
    line(d, [(0.5, 0.82), (0.5, 0.92)])


def softbox(d):
    rect(d, 0.14, 0.14, 0.86, 0.74)
    rect(d, 0.22, 0.22, 0.78, 0.66, fill=GLOW)
    for a, b in [((0.14, 0.14), (0.22, 0.22)), ((0.86, 0.14), (0.78, 0.22)), ((0.14, 0.74), (0.22, 0.66)), ((0.86, 0.74), (0.78, 0.66))]:
        line(d, [a, b], LINE // 2)
    line(d, [(0.5, 0.74), (0.5, 0.88)])


def beauty_dish(d):
    ellipse(d, 0.16, 0.16, 0.84, 0.7)
    ellipse(d, 0.26, 0.24, 0.74, 0.62, fill=GLOW)
    ellipse(d, 0.43, 0.37, 0.57, 0.49)
    line(d, [(0.5, 0.7), (0.5, 0.86)])


def soft_ball(d):
    ellipse(d, 0.2, 0.1, 0.8, 0.7, fill=GLOW)
    for k in (0.3, 0.5, 0.7):
        d.arc([s(0.5 - 0.3 * k), s(0.1), s(0.5 + 0.3 * k), s(0.7)], 0, 360, fill=INK, width=LINE // 2)
    d.arc([s(0.2), s(0.32), s(0.8), s(0.48)], 0, 180, fill=INK, width=LINE // 2)
    rect(d, 0.44, 0.7, 0.56, 0.78)
    line(d, [(0.5, 0.78), (0.5, 0.9)])


def snoot(d):
    poly(d, [(0.42, 0.12), (0.58, 0.12), (0.64, 0.6), (0.36, 0.6)])
    ellipse(d, 0.42, 0.09, 0.58, 0.15, fill=GLOW)
    head(d, 0.5, 0.67)


def panel(d):
    rect(d, 0.12, 0.2, 0.88, 0.66, r=0.02)
    for i in range(1, 8):
        x = 0.12 + 0.76 * i / 8
        line(d, [(x, 0.24), (x, 0.62)], LINE // 2)
    line(d, [(0.5, 0.66), (0.5, 0.84)])
    line(d, [(0.4, 0.84), (0.6, 0.84)])


def tofu(d):
    # A cube seen from the front and a little above.
    poly(d, [(0.3, 0.3), (0.62, 0.3), (0.62, 0.62), (0.3, 0.62)], fill=GLOW)
    poly(d, [(0.3, 0.3), (0.4, 0.2), (0.72, 0.2), (0.62, 0.3)])
    poly(d, [(0.62, 0.3), (0.72, 0.2), (0.72, 0.52), (0.62, 0.62)])
    line(d, [(0.46, 0.62), (0.46, 0.8)])


DRAW = [deep_parabolic, standard_reflector, strip, softbox, beauty_dish, soft_ball, snoot, panel, tofu]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui-pure", "assets", "light-handdrawn")
    os.makedirs(out, exist_ok=True)
    for (name, _), draw in zip(FIXTURES, DRAW):
        img = Image.new("RGBA", (SIZE * SS, SIZE * SS), (0, 0, 0, 0))
        draw(ImageDraw.Draw(img))
        img = img.resize((SIZE, SIZE), Image.LANCZOS)
        img.save(os.path.join(out, name), optimize=True)
    manifest = {"version": 1, "size": SIZE, "fixtures": [{"file": f, "name": n} for f, n in FIXTURES]}
    with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as fh:
        json.dump(manifest, fh, ensure_ascii=False, indent=2)
        fh.write("\n")


if __name__ == "__main__":
    main()
