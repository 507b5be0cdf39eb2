#!/usr/bin/python3
"""Wraps a raw flash image into a DfuSe file (.dfu) for the STM32 bootloader.

Usage:
  make_dfuse_container.py [options] [INPUT [OUTPUT]]

  INPUT               raw image (default: resources/firmware.bin)
  OUTPUT              DfuSe file to write (default: resources/firmware.dfu)
  --address ADDR      load address of the image (default: 0x08000000)
  --target-name TEXT  name of the one target (default: "ST...")
  --vendor ID         idVendor in the DFU suffix (default: 0x0483)
  --product ID        idProduct in the DFU suffix (default: 0xDF11)
  --device BCD        bcdDevice in the DFU suffix (default: 0xFFFF, any)

Layout of the output (all numbers little-endian), 309 bytes around the image:
  DfuSe prefix, 11 bytes:   "DfuSe", version 0x01, size of the file without
                            the suffix (4), number of targets 1
  target prefix, 274 bytes: "Target", alternate setting 0, target named (4),
                            name (255, zero padded), size of the target's
                            elements with their headers (4), elements 1 (4)
  element, 8 + N bytes:     address (4), size N (4), the image bytes
  DFU suffix, 16 bytes:     bcdDevice, idProduct, idVendor, bcdDFU 0x011A,
                            "UFD", length 16, CRC-32 of everything before the
                            CRC field in dfu-util's form (not complemented)
Check a result with: dfu-suffix --check OUTPUT
"""

import argparse
import os
import struct
import sys
import zlib


def dfuse_file(image, address, target_name, vendor, product, device):
    element = struct.pack("<II", address, len(image)) + image
    name = target_name.encode("latin-1")
    if len(name) > 254:
        raise ValueError("target name too long")
    target = (b"Target" + struct.pack("<BI", 0, 1) + name + bytes(255 - len(name))
              + struct.pack("<II", len(element), 1))
    assert len(target) == 274
    body_size = 11 + len(target) + len(element)
    prefix = b"DfuSe" + struct.pack("<BIB", 0x01, body_size, 1)
    body = prefix + target + element
    suffix = struct.pack("<HHHH", device, product, vendor, 0x011A) + b"UFD" + bytes([16])
    data = body + suffix
    # dfu-util keeps the CRC register without the final complement that zlib applies.
    crc = zlib.crc32(data) ^ 0xFFFFFFFF
    return data + struct.pack("<I", crc)


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    number = lambda text: int(text, 0)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage=argparse.SUPPRESS)
    parser.add_argument("input", nargs="?", default=os.path.join(root, "resources", "firmware.bin"))
    parser.add_argument("output", nargs="?", default=os.path.join(root, "resources", "firmware.dfu"))
    parser.add_argument("--address", type=number, default=0x08000000)
    parser.add_argument("--target-name", default="ST...")
    parser.add_argument("--vendor", type=number, default=0x0483)
    parser.add_argument("--product", type=number, default=0xDF11)
    parser.add_argument("--device", type=number, default=0xFFFF)
    args = parser.parse_args(argv[1:])
    with open(args.input, "rb") as f:
        image = f.read()
    data = dfuse_file(image, args.address, args.target_name, args.vendor, args.product, args.device)
    with open(args.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
