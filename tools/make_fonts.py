#!/usr/bin/python3
"""Writes the application fonts VantoraSans-Regular.otf and VantoraSans-Bold.otf.

Usage: make_fonts.py [OUTPUT_DIRECTORY]     (default: resources/)

The faces are Cantarell 0.303 Regular and Bold, OpenType with CFF outlines,
from Debian's fonts-cantarell package (/usr/share/fonts/opentype/cantarell),
licensed under the SIL Open Font License 1.1 (resources/FONT-LICENSE.txt).
Only the names change: the family becomes "Vantora Sans" in the name table
(IDs 1, 2, 3, 4, 6, 16, 17) and in the CFF table's font names; outlines,
metrics and the copyright and licence records stay as they are. The OFL
allows modified versions under another name; Cantarell declares no Reserved
Font Name.

Needs Debian's python3-fonttools. The head table's modification time is kept
from the source file, so the output depends on nothing but the input fonts.
"""

import os
import sys

from fontTools.ttLib import TTFont

SOURCE_DIRECTORY = "/usr/share/fonts/opentype/cantarell"
FAMILY = "Vantora Sans"
POSTSCRIPT_FAMILY = "VantoraSans"
FACES = [
    # (source file, style, output file)
    ("Cantarell-Regular.otf", "Regular", "VantoraSans-Regular.otf"),
    ("Cantarell-Bold.otf", "Bold", "VantoraSans-Bold.otf"),
]


def rename(font, style):
    postscript_name = POSTSCRIPT_FAMILY + "-" + style
    version = font["name"].getDebugName(5) or "Version 1.000"
    names = {
        1: FAMILY,
        2: style,
        3: version.replace("Version ", "") + ";VANTORA;" + postscript_name,
        4: FAMILY + " " + style,
        6: postscript_name,
        16: FAMILY,
        17: style,
    }
    table = font["name"]
    # Drop every record that still names the original family, then write ours
    # on the Windows platform (Unicode BMP, US English), as the source fonts do.
    table.names = [record for record in table.names if record.nameID not in names]
    for name_id, text in sorted(names.items()):
        table.setName(text, name_id, 3, 1, 0x409)
    cff = font["CFF "].cff
    cff.fontNames = [postscript_name]
    top = cff.topDictIndex[0]
    top.FamilyName = FAMILY
    top.FullName = FAMILY + " " + style
    if hasattr(top, "Weight"):
        top.Weight = style


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        sys.stderr.write(__doc__)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    output_directory = argv[1] if len(argv) == 2 else os.path.join(root, "resources")
    for source, style, output in FACES:
        font = TTFont(os.path.join(SOURCE_DIRECTORY, source), recalcTimestamp=False)
        rename(font, style)
        font.save(os.path.join(output_directory, output))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
