#!/usr/bin/env python3
"""Draws the picture on the left of setup's welcome and finish pages (164 x 314,
24-bit BMP, as the installer's pages expect): the program's icon on the dark grey
of the program's window, instead of the installer system's stock picture.

Usage: make_wizard_bitmap.py ICON_DIRECTORY APP_ID OUTPUT.bmp
"""
import os
import sys

from PIL import Image

WIDTH, HEIGHT = 164, 314
TOP, BOTTOM = (0x3a, 0x3f, 0x45), (0x16, 0x18, 0x1b)


def main():
    icons, app_id, output = sys.argv[1:4]
    picture = Image.new("RGB", (WIDTH, HEIGHT))
    for y in range(HEIGHT):
        share = y / (HEIGHT - 1)
        colour = tuple(round(a + (b - a) * share) for a, b in zip(TOP, BOTTOM))
        picture.paste(colour, (0, y, WIDTH, y + 1))
    # The size drawn for 128 pixels, not a scaled one.
    icon = Image.open(os.path.join(icons, "128x128", f"{app_id}.png")).convert("RGBA")
    picture.paste(icon, ((WIDTH - icon.width) // 2, 48), icon)
    picture.save(output, format="BMP")


if __name__ == "__main__":
    main()
