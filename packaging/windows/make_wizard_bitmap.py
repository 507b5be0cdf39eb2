#!/usr/bin/env python3
"""Draws the picture on the left of setup's welcome and finish pages (24-bit BMP):
the program's icon on the dark grey of the program's window, instead of the
installer system's stock picture. The pages stretch it to their picture's place,
164 x 314 pixels at 96 dpi; it is drawn for 144 dpi (246 x 471, the icon 192 pixels
wide), where a picture drawn for 96 dpi would be blown up and blurred, and comes out
smaller, not blurred, at 96 dpi.

Usage: make_wizard_bitmap.py ICON_DIRECTORY APP_ID OUTPUT.bmp
"""
import os
import sys

from PIL import Image

# 164 x 314 at 96 dpi, times 1.5.
WIDTH, HEIGHT = 246, 471
ICON_SIZE = 192
TOP, BOTTOM = (0x3a, 0x3f, 0x45), (0x16, 0x18, 0x1b)


def main():
    icons, app_id, output = sys.argv[1:4]
    picture = Image.new("RGB", (WIDTH, HEIGHT))
    for y in range(HEIGHT):
        share = y / (HEIGHT - 1)
        colour = tuple(round(a + (b - a) * share) for a, b in zip(TOP, BOTTOM))
        picture.paste(colour, (0, y, WIDTH, y + 1))
    # From the size drawn for 256 pixels: no drawn one for 192.
    icon = Image.open(os.path.join(icons, "256x256", f"{app_id}.png")).convert("RGBA")
    icon = icon.resize((ICON_SIZE, ICON_SIZE), Image.LANCZOS)
    picture.paste(icon, ((WIDTH - icon.width) // 2, 72), icon)
    picture.save(output, format="BMP")


if __name__ == "__main__":
    main()
