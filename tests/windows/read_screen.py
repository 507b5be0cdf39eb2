#!/usr/bin/python3
"""Reads a window back from the X screen with tesseract and checks that each
expected phrase is found in what it reads, give or take OCR noise.

    read_screen.py WINDOW_ID OCR_LANGUAGE PICTURE PHRASE...

WINDOW_ID: an X window (xdotool's number); its part of the screen is saved as
PICTURE and read. A phrase counts as found when, compared on letters and digits
only, at most one character in five has to be changed, dropped or added to find
it somewhere in the reading. Exit code 1 when one is missing."""
import os
import subprocess
import sys
import tempfile
import unicodedata

from PIL import Image, ImageGrab, ImageOps


def normalised(text):
    text = unicodedata.normalize("NFKC", text).lower()
    return "".join(c for c in text if c.isalnum())


def similarity(expected, read):
    """1 for `expected` found as it is in `read`, less per edit, 0 for nothing alike."""
    if not expected:
        return 0.0
    previous = [0] * (len(read) + 1)
    for i in range(1, len(expected) + 1):
        current = [i] + [0] * len(read)
        for j in range(1, len(read) + 1):
            current[j] = min(previous[j - 1] + (expected[i - 1] != read[j - 1]),
                             previous[j] + 1, current[j - 1] + 1)
        previous = current
    return max(0.0, 1.0 - min(previous) / len(expected))


def geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                         check=True, capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def main():
    window, language, picture, phrases = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    x, y, width, height = geometry(window)
    image = ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).crop((x, y, x + width, y + height))
    image.save(picture)
    # Three times the size and grey: what tesseract reads best.
    grey = ImageOps.grayscale(image).resize((width * 3, height * 3), Image.LANCZOS)
    with tempfile.TemporaryDirectory() as work:
        scaled = os.path.join(work, "scaled.png")
        grey.save(scaled)
        read = subprocess.run(["tesseract", scaled, "stdout", "-l", language, "--psm", "3"],
                              capture_output=True, text=True).stdout
    print("read from %s: %s" % (picture, " ".join(read.split())))
    missing = 0
    for phrase in phrases:
        score = similarity(normalised(phrase), normalised(read))
        found = score >= 0.8
        print("%s: \"%s\" (%.2f)" % ("found" if found else "MISSING", phrase, score))
        missing += not found
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
