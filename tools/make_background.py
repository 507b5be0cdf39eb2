#!/usr/bin/python3
"""Draws the main window's background picture: the flash generator's control panel.

Usage: make_background.py [OUTPUT]     (default: resources/background.jpg)

A 665 x 517 JPEG, the window's own size at scale 1. The window lays its texts
and widgets over the picture at fixed places, so the picture keeps those
places free:
  * header, top strip (y < 110): dark, for the white header at (37, 32) and the
    right-aligned revision header from x 400 to 628;
  * instructions, x 30..280 and y 110..470: dark and plain (grey text);
  * "MODEL" button: round, centred on (298, 290), where the settings file puts
    the highlight ring of radius 20;
  * install button: (207, 417, 250 x 40) is covered by the button itself;
  * status line at (37, 483): black text, so the bottom strip (y >= 470) is
    light.
The rest shows the unit's panel: display, buttons, power dial and indicator
lamps. Text on the panel is set in the program's own font
(resources/VantoraSans-Bold.otf), so only Debian's python3-pil is needed.
The output depends only on the script, the font and Pillow/libjpeg; it
carries no timestamp or other metadata.
"""

import math
import os
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

WIDTH, HEIGHT = 665, 517
S = 3  # drawn at three times the size, then reduced: smooth edges
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FONT_BOLD = os.path.join(ROOT, "resources", "VantoraSans-Bold.otf")
FONT_REGULAR = os.path.join(ROOT, "resources", "VantoraSans-Regular.otf")

MODEL_CENTER = (298, 290)
STATUS_STRIP_TOP = 470


def scaled(values):
    return [int(round(v * S)) for v in values]


class Panel:
    def __init__(self):
        self.image = Image.new("RGB", (WIDTH * S, HEIGHT * S), (24, 25, 28))
        self.draw = ImageDraw.Draw(self.image)

    def rect(self, box, fill=None, outline=None, width=1, radius=0):
        self.draw.rounded_rectangle(scaled(box), radius=radius * S, fill=fill, outline=outline,
                                    width=max(1, int(width * S)))

    def circle(self, center, radius, fill=None, outline=None, width=1):
        x, y = center
        self.draw.ellipse(scaled((x - radius, y - radius, x + radius, y + radius)), fill=fill,
                          outline=outline, width=max(1, int(width * S)))

    def text(self, position, text, size, fill, bold=True, anchor="mm"):
        font = ImageFont.truetype(FONT_BOLD if bold else FONT_REGULAR, int(size * S))
        self.draw.text(scaled(position), text, font=font, fill=fill, anchor=anchor)

    def line(self, points, fill, width=1):
        self.draw.line(scaled([c for p in points for c in p]), fill=fill, width=max(1, int(width * S)))


def background(panel):
    # A faint vertical shade, darker at the bottom, over the whole dark part.
    for y in range(0, STATUS_STRIP_TOP * S):
        t = y / (STATUS_STRIP_TOP * S)
        shade = int(30 - 10 * t)
        panel.draw.line([(0, y), (WIDTH * S, y)], fill=(shade, shade + 1, shade + 4))
    # The light status strip at the bottom, with a thin edge above it.
    panel.rect((0, STATUS_STRIP_TOP, WIDTH, HEIGHT), fill=(222, 224, 226))
    panel.rect((0, STATUS_STRIP_TOP, WIDTH, STATUS_STRIP_TOP + 2), fill=(150, 152, 156))


def housing(panel):
    # The unit's front plate: a rounded plate to the right of the instructions.
    panel.rect((262, 118, 648, 404), fill=(44, 46, 51), outline=(78, 81, 88), width=2, radius=18)
    panel.rect((270, 126, 640, 396), outline=(58, 60, 66), width=1, radius=14)
    # Four screws in the corners.
    for x, y in ((282, 138), (628, 138), (282, 384), (628, 384)):
        panel.circle((x, y), 5, fill=(70, 72, 78), outline=(30, 31, 34), width=1)
        panel.line(((x - 3, y - 3), (x + 3, y + 3)), fill=(34, 35, 38), width=1.2)


def display(panel):
    # Power read-out: a dark green LCD with the power level and a bar graph.
    panel.rect((300, 146, 470, 236), fill=(18, 20, 22), outline=(90, 94, 100), width=2, radius=6)
    panel.rect((308, 154, 462, 228), fill=(26, 58, 40), radius=3)
    panel.text((385, 185), "8.0", 38, (150, 240, 160))
    for i in range(10):
        lit = i < 8
        panel.rect((318 + i * 14, 214, 328 + i * 14, 221), fill=(150, 240, 160) if lit else (40, 80, 55))
    panel.text((319, 162), "f-stop", 8, (120, 200, 135), bold=False, anchor="lm")


def dial(panel):
    # Power dial with a scale around it.
    center = (555, 200)
    for i in range(11):
        angle = math.radians(135 + i * 27)
        inner, outer = 46, 54 if i % 5 == 0 else 50
        p1 = (center[0] + inner * math.cos(angle), center[1] + inner * math.sin(angle))
        p2 = (center[0] + outer * math.cos(angle), center[1] + outer * math.sin(angle))
        panel.line((p1, p2), fill=(170, 172, 176), width=1.5)
    panel.circle(center, 40, fill=(30, 31, 34), outline=(110, 113, 120), width=2)
    panel.circle(center, 33, fill=(58, 60, 66), outline=(20, 21, 23), width=1)
    angle = math.radians(135 + 8 * 27)
    tip = (center[0] + 28 * math.cos(angle), center[1] + 28 * math.sin(angle))
    panel.line((center, tip), fill=(235, 120, 60), width=3)
    panel.text((555, 266), "POWER", 9, (170, 172, 176))


def button(panel, center, caption, radius=14, cap=(205, 207, 211)):
    x, y = center
    panel.circle((x, y + 2), radius + 2, fill=(16, 17, 19))
    panel.circle((x, y), radius + 2, fill=(90, 93, 100))
    panel.circle((x, y), radius, fill=cap, outline=(130, 133, 140), width=1)
    panel.circle((x - 3, y - 4), radius - 7, fill=tuple(min(255, c + 20) for c in cap))
    panel.text((x, y + radius + 14), caption, 9, (190, 192, 196))


def buttons(panel):
    # "MODEL" is the left one of the row; the user holds it while connecting power.
    button(panel, MODEL_CENTER, "MODEL")
    button(panel, (358, 290), "TEST")
    button(panel, (418, 290), "MENU")
    button(panel, (478, 290), "SET")
    # Lamps: ready, radio link, slave cell.
    for i, (caption, color) in enumerate((("READY", (90, 230, 110)), ("LINK", (70, 150, 240)),
                                          ("CELL", (70, 72, 78)))):
        x = 550 + i * 30
        panel.circle((x, 290), 6, fill=color, outline=(20, 21, 23), width=1)
        panel.text((x, 306), caption, 7, (170, 172, 176))
    # Sockets: sync, USB, mains.
    panel.rect((300, 346, 330, 366), fill=(14, 15, 16), outline=(100, 103, 110), width=1.5, radius=3)
    panel.text((315, 378), "USB", 8, (170, 172, 176))
    panel.circle((372, 356), 10, fill=(14, 15, 16), outline=(100, 103, 110), width=1.5)
    panel.circle((372, 356), 3, fill=(120, 123, 130))
    panel.text((372, 378), "SYNC", 8, (170, 172, 176))


def brand(panel):
    panel.text((628, 136), "HALO-7", 13, (200, 202, 206), anchor="rm")
    panel.text((628, 152), "LinkSync", 9, (150, 152, 156), bold=False, anchor="rm")


def render():
    panel = Panel()
    background(panel)
    housing(panel)
    display(panel)
    dial(panel)
    buttons(panel)
    brand(panel)
    image = panel.image.resize((WIDTH, HEIGHT), Image.LANCZOS)
    return image.filter(ImageFilter.SMOOTH_MORE) if False else image


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        sys.stderr.write(__doc__)
        return 2
    output = argv[1] if len(argv) == 2 else os.path.join(ROOT, "resources", "background.jpg")
    render().save(output, "JPEG", quality=92, optimize=True, subsampling=0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
