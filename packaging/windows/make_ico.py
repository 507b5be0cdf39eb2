#!/usr/bin/env python3
"""Packs the program's drawn icon sizes (packaging/icons/NxN/*.png) into one Windows .ico.

Usage: make_ico.py ICON_DIRECTORY APP_ID OUTPUT.ico
"""
import os
import sys

from PIL import Image

SIZES = (16, 24, 32, 48, 64, 128, 256)


def main():
    icons, app_id, output = sys.argv[1:4]
    images = [Image.open(os.path.join(icons, f"{n}x{n}", f"{app_id}.png")).convert("RGBA") for n in SIZES]
    # Each size is the one drawn for it, not a scaled copy of the largest.
    images[-1].save(output, format="ICO", sizes=[(n, n) for n in SIZES], append_images=images[:-1])


if __name__ == "__main__":
    main()
