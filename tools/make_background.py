#!/usr/bin/python3
"""Draws the main window's background picture: the flash generator's control panel.

Usage: make_background.py [--scale 2] [OUTPUT]
       (default: resources/background.jpg, with --scale 2 resources/background@2x.jpg)

A 665 x 517 JPEG, the window's own size at scale 1; with --scale 2 the same
picture at 1330 x 1034, which the window draws from when it is scaled up
(144 or 192 dpi), so that it stays sharp there. Both are reduced from the same
drawing, so their places match exactly. The window lays its texts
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

from PIL import Image, ImageDraw, ImageFont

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


PLATE = (272, 120, 648, 398)


def housing(panel):
    # The unit's front plate, right of the instructions, lit from above.
    left, top, right, bottom = PLATE
    panel.rect((left, top + 3, right, bottom + 3), fill=(12, 12, 14), radius=18)
    panel.rect(PLATE, fill=(46, 48, 53), outline=(84, 87, 94), width=2, radius=18)
    # A soft highlight along the top edge.
    panel.line(((left + 18, top + 3), (right - 18, top + 3)), fill=(70, 73, 80), width=1.5)
    panel.rect((left + 8, top + 8, right - 8, bottom - 8), outline=(60, 62, 68), width=1, radius=12)
    for x, y in ((left + 14, top + 14), (right - 14, top + 14)):
        panel.circle((x, y), 4.5, fill=(74, 76, 82), outline=(28, 29, 32), width=1)
        panel.line(((x - 3, y - 3), (x + 3, y + 3)), fill=(32, 33, 36), width=1.2)


def display(panel):
    # Power read-out: a green LCD with the f-stop and a bar graph.
    panel.rect((292, 146, 472, 238), fill=(16, 18, 20), outline=(92, 96, 102), width=2, radius=6)
    panel.rect((300, 154, 464, 230), fill=(26, 60, 42), radius=3)
    panel.text((300 + 82, 186), "8.0", 38, (150, 240, 160))
    panel.text((310, 163), "f-stop", 8, (120, 200, 135), bold=False, anchor="lm")
    panel.text((454, 163), "A+B", 8, (120, 200, 135), bold=False, anchor="rm")
    for i in range(10):
        lit = i < 8
        panel.rect((311 + i * 14.4, 214, 322 + i * 14.4, 221), fill=(150, 240, 160) if lit else (42, 84, 58))


def dial(panel):
    # Power dial with a scale around it.
    center = (560, 200)
    for i in range(11):
        angle = math.radians(135 + i * 27)
        inner, outer = 45, (54 if i % 5 == 0 else 50)
        p1 = (center[0] + inner * math.cos(angle), center[1] + inner * math.sin(angle))
        p2 = (center[0] + outer * math.cos(angle), center[1] + outer * math.sin(angle))
        panel.line((p1, p2), fill=(176, 178, 182), width=1.5)
    panel.text((center[0] - 42, center[1] + 50), "MIN", 7, (150, 152, 156))
    panel.text((center[0] + 42, center[1] + 50), "MAX", 7, (150, 152, 156))
    panel.circle((center[0], center[1] + 3), 40, fill=(14, 14, 16))
    panel.circle(center, 40, fill=(30, 31, 34), outline=(112, 115, 122), width=2)
    panel.circle(center, 33, fill=(60, 62, 68), outline=(22, 23, 25), width=1)
    angle = math.radians(135 + 8 * 27)
    tip = (center[0] + 29 * math.cos(angle), center[1] + 29 * math.sin(angle))
    panel.line((center, tip), fill=(236, 122, 60), width=3)
    panel.circle(center, 4, fill=(40, 41, 45))
    panel.text((center[0], 262), "POWER", 9, (176, 178, 182))


def button(panel, center, caption, radius=14, cap=(206, 208, 212), symbol=None):
    x, y = center
    panel.circle((x, y + 2), radius + 2.5, fill=(14, 15, 17))
    panel.circle((x, y), radius + 2.5, fill=(92, 95, 102))
    panel.circle((x, y), radius, fill=cap, outline=(132, 135, 142), width=1)
    panel.circle((x - 2.5, y - 3.5), radius - 7, fill=tuple(min(255, c + 18) for c in cap))
    if symbol:
        panel.text((x, y), symbol, 16, (70, 72, 78))
    panel.text((x, y + radius + 14), caption, 9, (192, 194, 198))


def socket(panel, center, caption, pins):
    # A round flash-head socket with its pin holes.
    x, y = center
    panel.circle((x, y + 2), 17, fill=(12, 12, 14))
    panel.circle((x, y), 17, fill=(86, 89, 96), outline=(130, 133, 140), width=1.5)
    panel.circle((x, y), 12, fill=(18, 19, 21))
    for i in range(pins):
        angle = math.radians(90 + i * 360 / pins)
        panel.circle((x + 7 * math.cos(angle), y - 7 * math.sin(angle)), 1.6, fill=(150, 140, 110))
    panel.text((x, y + 29), caption, 8, (176, 178, 182))


def lamp(panel, center, caption, color):
    x, y = center
    panel.circle((x, y), 7, fill=(22, 23, 25))
    panel.circle((x, y), 5, fill=color)
    panel.circle((x - 1.5, y - 1.5), 1.8, fill=tuple(min(255, c + 60) for c in color))
    panel.text((x, y + 16), caption, 7, (176, 178, 182))


def controls(panel):
    # "MODEL" of head A is the left one of the row; the user holds it while
    # connecting power to start the unit's bootloader.
    button(panel, MODEL_CENTER, "MODEL")
    button(panel, (350, 290), "POWER", symbol="\u2212")
    button(panel, (398, 290), "POWER", symbol="+")
    button(panel, (450, 290), "TEST", cap=(236, 180, 70))
    button(panel, (504, 290), "MODEL")
    lamp(panel, (556, 286), "READY", (90, 232, 110))
    lamp(panel, (590, 286), "LINK", (70, 152, 242))
    lamp(panel, (624, 286), "CELL", (72, 74, 80))
    socket(panel, (298, 352), "HEAD A", 6)
    socket(panel, (504, 352), "HEAD B", 6)
    # USB and sync sockets between the heads, the mains switch on the right.
    panel.rect((356, 343, 384, 361), fill=(12, 13, 14), outline=(104, 107, 114), width=1.5, radius=3)
    panel.rect((362, 347, 378, 353), fill=(150, 152, 156), radius=1)
    panel.text((370, 381), "USB", 8, (176, 178, 182))
    panel.circle((430, 352), 10, fill=(12, 13, 14), outline=(104, 107, 114), width=1.5)
    panel.circle((430, 352), 3, fill=(124, 127, 134))
    panel.text((430, 381), "SYNC", 8, (176, 178, 182))
    panel.rect((570, 334, 606, 370), fill=(18, 19, 21), outline=(104, 107, 114), width=1.5, radius=4)
    panel.rect((576, 340, 600, 352), fill=(190, 50, 45), radius=2)
    panel.rect((576, 352, 600, 364), fill=(120, 30, 28), radius=2)
    panel.text((588, 381), "MAINS", 8, (176, 178, 182))


def brand(panel):
    panel.text((298, 134), "HALO-7", 12, (206, 208, 212), anchor="lm")
    panel.text((352, 135), "LinkSync", 9, (150, 152, 156), bold=False, anchor="lm")


def render(scale=1):
    panel = Panel()
    background(panel)
    housing(panel)
    display(panel)
    dial(panel)
    controls(panel)
    brand(panel)
    image = panel.image.resize((WIDTH * scale, HEIGHT * scale), Image.LANCZOS)
    return image


def main(argv):
    arguments = argv[1:]
    scale = 1
    if arguments[:1] == ["--scale"]:
        if len(arguments) < 2 or arguments[1] not in ("1", "2"):
            sys.stderr.write(__doc__)
            return 2
        scale = int(arguments[1])
        arguments = arguments[2:]
    if len(arguments) > 1 or (arguments and arguments[0].startswith("-")):
        sys.stderr.write(__doc__)
        return 2
    name = "background.jpg" if scale == 1 else "background@%dx.jpg" % scale
    output = arguments[0] if arguments else os.path.join(ROOT, "resources", name)
    render(scale).save(output, "JPEG", quality=92, optimize=True, subsampling=0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
