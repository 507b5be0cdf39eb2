#!/usr/bin/python3
"""Draws the program's desktop icon: a flash tube's lightning bolt over an upward arrow.

Usage: make_icon.py [OUTPUT_DIRECTORY]     (default: packaging/icons)

Writes the icon for the hicolor theme under the program's application id:
  scalable/com.vantora.FirmwareUpgradeTool.svg
  <N>x<N>/com.vantora.FirmwareUpgradeTool.png   for N in 16 24 32 48 64 128 256 512
Both forms come from one description of the shapes below (on a 256-unit
square), so the SVG and the pictures agree. The PNGs are drawn four times too
large and scaled down, for smooth edges at every size; they carry no timestamp
or other metadata, so an unchanged script reproduces them byte for byte. Needs
only Debian's python3-pil.
"""

import os
import sys

from PIL import Image, ImageDraw

APP_ID = "com.vantora.FirmwareUpgradeTool"
SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
UNITS = 256
SUPERSAMPLE = 4

# The unit's panel: dark, rounded, with a lighter rim.
PLATE = {"box": (16, 16, 240, 240), "radius": 44, "fill": "#23262b", "rim": "#4a5058", "rim_width": 8}
# The upgrade: a green arrow rising behind the bolt.
ARROW = [(128, 34), (206, 112), (162, 112), (162, 214), (94, 214), (94, 112), (50, 112)]
ARROW_FILL = "#3fae5a"
# The flash: a warm white bolt with a dark outline so that it stands off the arrow.
BOLT = [(146, 52), (84, 142), (124, 142), (104, 206), (174, 108), (132, 108), (154, 52)]
BOLT_FILL = "#ffe27a"
BOLT_OUTLINE = "#23262b"
BOLT_OUTLINE_WIDTH = 8


def svg_points(points):
    return " ".join(f"{x},{y}" for x, y in points)


def write_svg(path):
    x0, y0, x1, y1 = PLATE["box"]
    half = PLATE["rim_width"] / 2
    text = f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="{UNITS}" height="{UNITS}" viewBox="0 0 {UNITS} {UNITS}">
  <title>Vantora Firmware Upgrade Tool</title>
  <rect x="{x0 + half}" y="{y0 + half}" width="{x1 - x0 - 2 * half}" height="{y1 - y0 - 2 * half}" \
rx="{PLATE['radius'] - half}" fill="{PLATE['fill']}" stroke="{PLATE['rim']}" stroke-width="{PLATE['rim_width']}"/>
  <polygon points="{svg_points(ARROW)}" fill="{ARROW_FILL}"/>
  <polygon points="{svg_points(BOLT)}" fill="{BOLT_FILL}" stroke="{BOLT_OUTLINE}" \
stroke-width="{BOLT_OUTLINE_WIDTH}" stroke-linejoin="round"/>
</svg>
"""
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def draw_png(size):
    big = size * SUPERSAMPLE
    scale = big / UNITS
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)

    def pts(points):
        return [(x * scale, y * scale) for x, y in points]

    x0, y0, x1, y1 = PLATE["box"]
    draw.rounded_rectangle(
        (x0 * scale, y0 * scale, x1 * scale, y1 * scale),
        radius=PLATE["radius"] * scale,
        fill=PLATE["rim"],
    )
    inset = PLATE["rim_width"] * scale
    draw.rounded_rectangle(
        (x0 * scale + inset, y0 * scale + inset, x1 * scale - inset, y1 * scale - inset),
        radius=(PLATE["radius"] - PLATE["rim_width"]) * scale,
        fill=PLATE["fill"],
    )
    draw.polygon(pts(ARROW), fill=ARROW_FILL)
    # Pillow strokes polygons only one pixel wide: the outline is drawn as wide
    # lines with round joints, then the bolt is filled over its inner half.
    outline = pts(BOLT + BOLT[:1])
    width = round(BOLT_OUTLINE_WIDTH * scale)
    draw.line(outline, fill=BOLT_OUTLINE, width=width, joint="curve")
    for x, y in outline:
        r = width / 2
        draw.ellipse((x - r, y - r, x + r, y + r), fill=BOLT_OUTLINE)
    draw.polygon(pts(BOLT), fill=BOLT_FILL)
    return image.resize((size, size), Image.LANCZOS)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "packaging", "icons")
    scalable = os.path.join(out, "scalable")
    os.makedirs(scalable, exist_ok=True)
    write_svg(os.path.join(scalable, APP_ID + ".svg"))
    for size in SIZES:
        folder = os.path.join(out, f"{size}x{size}")
        os.makedirs(folder, exist_ok=True)
        draw_png(size).save(os.path.join(folder, APP_ID + ".png"), optimize=True)


if __name__ == "__main__":
    main()
