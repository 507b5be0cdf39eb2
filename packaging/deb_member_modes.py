#!/usr/bin/env python3
"""Gives the three members of a .deb (debian-binary, control.tar.*, data.tar.*) the
mode 0644 in their ar headers, as dpkg-deb writes them. CPack records the modes its
scratch files got from the umask of the build, so that a build with umask 002 made
another package than one with 022.

Usage: deb_member_modes.py PACKAGE.deb
"""
import sys

MAGIC = b"!<arch>\n"
HEADER = 60
MODE = slice(40, 48)


def main():
    path = sys.argv[1]
    with open(path, "r+b") as package:
        data = bytearray(package.read())
        if not data.startswith(MAGIC):
            sys.exit(f"{path}: not an ar archive")
        at = len(MAGIC)
        while at + HEADER <= len(data):
            header = data[at:at + HEADER]
            if header[58:60] != b"`\n":
                sys.exit(f"{path}: broken member header at {at}")
            data[at + MODE.start:at + MODE.stop] = b"100644".ljust(8)
            size = int(header[48:58].decode("ascii").strip())
            at += HEADER + size + (size & 1)
        package.seek(0)
        package.write(data)


if __name__ == "__main__":
    main()
