#!/usr/bin/python3
"""Writes a demo raw flash image for the Halo-7 LinkSync flash unit (STM32F4).

Usage:
  make_firmware_image.py [options] [OUTPUT]

  OUTPUT              file to write (default: resources/firmware.bin)
  --revision TEXT     firmware revision text (default: C2); e.g. C1 for a unit
                      that still runs the older firmware
  --product BYTES     product word as its four bytes in flash order, as eight
                      hex digits (default: 03FFFFFF: device type 3, no variant)
  --name TEXT         firmware name (default: "Halo-7 LinkSync")
  --size SIZE         total image size in bytes; a suffix K/KiB or M/MiB
                      multiplies by 1024 or 1048576 (default: 402612)

Examples:
  make_firmware_image.py                                  # the shipped demo image
  make_firmware_image.py --revision C1 /tmp/fw_c1.bin     # same firmware, older revision text
  make_firmware_image.py --product 2BFFFFFF /tmp/k4.bin   # image built for another product
  make_firmware_image.py --size 4MiB /tmp/fw_4m.bin       # large image for benchmarks

The image is not a working program, but it is laid out like one so that the
tools handle it like one:
  * bytes 0..427: the Cortex-M4 vector table of an STM32F42x (107 words):
    initial stack pointer 0x20020000 (bytes 00 00 02 20), reset vector and the
    other handlers pointing at odd (Thumb) addresses behind the information
    block. A real vector table keeps dfu-util from mistaking the first bytes
    for a vendor file prefix.
  * byte 428: the firmware information block: begin marker 12 47 23 01,
    product word, name, revision (32-byte zero-terminated Latin-1 fields), nine
    label/value pairs, end marker 13 47 23 01 (648 bytes after the begin marker).
  * the rest: deterministic pseudo-random Thumb-2-like code with literal pools
    and a few constant strings, never long runs of 0xFF, so that an erased
    flash never compares equal with the image. The last word is the CRC-32 of
    everything before it.
Neither marker occurs anywhere else in the image. The same options always give
the same bytes; the code part does not depend on the revision, product or name,
so images that differ only in those differ only inside the information block
and in the final CRC word.
"""

import argparse
import os
import struct
import sys
import zlib

FLASH_BASE = 0x08000000
STACK_TOP = 0x20020000
DEFAULT_SIZE = 402612
BLOCK_OFFSET = 428
BEGIN_MARKER = bytes.fromhex("12472301")
END_MARKER = bytes.fromhex("13472301")
FIELD = 32
CODE_START = 0x440  # first handler, behind the information block


def detail_pairs(revision):
    return [
        ("Creation date", "Nov 19 2019"),
        ("Creation time", "14:32:07"),
        ("Application src rev.", "4f1c9a2e"),
        ("Flash control src rev.", "7b02d4c1"),
        ("Radio link src rev.", "c94e0a57"),
        ("USB stack src rev.", "e51b7730"),
        ("Board support src rev.", "3d81f6b0"),
        ("Tag", "LinkSync_" + revision + "_release"),
        ("Compiler", "GCC 7.3.1 20180622"),
    ]


class XorShift:
    """xorshift64*: small, fast and the same on every Python version."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= (x >> 12)
        x ^= (x << 25) & 0xFFFFFFFFFFFFFFFF
        x ^= (x >> 27)
        self.state = x
        return ((x * 0x2545F4914F6CDD1D) & 0xFFFFFFFFFFFFFFFF) >> 32

    def below(self, n):
        return self.next() % n


def text_field(text):
    raw = text.encode("latin-1")
    if len(raw) > FIELD - 1:
        raise ValueError("text longer than %d characters: %r" % (FIELD - 1, text))
    return raw + bytes(FIELD - len(raw))


def info_block(product, name, revision):
    block = bytearray(BEGIN_MARKER)
    block += product
    block += text_field(name)
    block += text_field(revision)
    for label, value in detail_pairs(revision):
        block += text_field(label) + text_field(value)
    block += END_MARKER
    assert len(block) == 72 + 9 * 64 + 4
    return bytes(block)


def vector_table(handlers):
    """107 words: stack pointer, 15 system exceptions, 91 interrupts."""
    reset, nmi, hard, mem, bus, usage, svc, debug, pendsv, systick, default, irqs = handlers
    words = [STACK_TOP, reset, nmi, hard, mem, bus, usage, 0, 0, 0, 0, svc, debug, 0, pendsv, systick]
    for irq in range(91):
        words.append(irqs.get(irq, default))
    assert len(words) * 4 == BLOCK_OFFSET
    return struct.pack("<%dI" % len(words), *words)


# Thumb instruction shapes (16-bit unless marked), filled with random fields.
def thumb_instruction(rng):
    kind = rng.below(20)
    r = rng.below(8)
    if kind < 3:  # movs rd, #imm8 / cmp rn, #imm8 / adds rd, #imm8
        return struct.pack("<H", (0x2000 | (rng.below(3) << 11)) | (r << 8) | rng.below(256))
    if kind < 6:  # ldr/str rt, [rn, #imm5*4]
        return struct.pack("<H", 0x6000 | (rng.below(2) << 11) | (rng.below(32) << 6) | (rng.below(8) << 3) | r)
    if kind < 8:  # ldr rt, [pc, #imm8*4]
        return struct.pack("<H", 0x4800 | (r << 8) | rng.below(64))
    if kind < 10:  # register data processing
        return struct.pack("<H", 0x4000 | (rng.below(16) << 6) | (rng.below(8) << 3) | r)
    if kind < 12:  # adds/subs rd, rn, rm
        return struct.pack("<H", 0x1800 | (rng.below(2) << 9) | (rng.below(8) << 6) | (rng.below(8) << 3) | r)
    if kind < 13:  # conditional branch
        return struct.pack("<H", 0xD000 | (rng.below(14) << 8) | rng.below(256))
    if kind < 14:  # mov rd, rm (high registers)
        return struct.pack("<H", 0x4600 | (rng.below(256)))
    if kind < 16:  # 32-bit bl
        offset = rng.below(1 << 21)
        return struct.pack("<HH", 0xF000 | (offset >> 11), 0xF800 | (offset & 0x7FF))
    if kind < 18:  # 32-bit ldr.w / str.w rt, [rn, #imm12]
        opcode = 0xF8D0 if rng.below(2) else 0xF8C0
        return struct.pack("<HH", opcode | rng.below(13), (rng.below(13) << 12) | rng.below(4096))
    if kind < 19:  # lsls/lsrs rd, rm, #imm5
        return struct.pack("<H", (rng.below(2) << 11) | (rng.below(31) + 1) << 6 | (rng.below(8) << 3) | r)
    return struct.pack("<H", 0xBF00)  # nop


def literal_pool(rng):
    words = []
    for _ in range(1 + rng.below(6)):
        choice = rng.below(4)
        if choice == 0:
            words.append(FLASH_BASE + (rng.below(DEFAULT_SIZE) & ~3) + rng.below(2))
        elif choice == 1:
            words.append(0x20000000 + (rng.below(0x20000) & ~3))
        elif choice == 2:
            words.append(0x40000000 + (rng.below(0x8000) << 2) + rng.below(2) * 0x10000)
        else:
            words.append(rng.next())
    return struct.pack("<%dI" % len(words), *words)


STRINGS = [
    b"Halo-7 LinkSync\0", b"radio: channel %d group %c\0", b"flash tube temp %d C\0",
    b"charge ready\0", b"usb: reset\0", b"model button\0", b"assert failed: %s:%d\0",
    b"calibration table missing\0", b"power level %d.%d\0", b"slave cell on\0",
]


def function(rng):
    """One function: push, body, literal pool, pop; returns bytes, word aligned."""
    code = bytearray()
    code += struct.pack("<H", 0xB500 | rng.below(256))  # push {..., lr}
    for _ in range(8 + rng.below(120)):
        code += thumb_instruction(rng)
    code += struct.pack("<H", 0xBD00 | rng.below(256))  # pop {..., pc}
    if len(code) % 4:
        code += struct.pack("<H", 0xBF00)
    code += literal_pool(rng)
    if rng.below(9) == 0:
        text = STRINGS[rng.below(len(STRINGS))]
        code += text + bytes(-len(text) % 4)
    return bytes(code)


def code_area(length):
    rng = XorShift(0x48616C6F374C534E)  # "Halo7LSN"
    area = bytearray()
    while len(area) < length:
        area += function(rng)
    return area[:length]


def scrub_markers(image, keep):
    """Breaks every marker occurrence outside the block by changing one byte."""
    for marker in (BEGIN_MARKER, END_MARKER):
        start = 0
        while True:
            at = image.find(marker, start)
            if at < 0:
                break
            if at not in keep:
                image[at + 1] ^= 0x20
            start = at + 1


def build_image(size, product, name, revision):
    block = info_block(product, name, revision)
    if size < CODE_START + 64:
        raise ValueError("image size must be at least %d bytes" % (CODE_START + 64))
    if size % 4:
        raise ValueError("image size must be a multiple of 4")
    handlers = [FLASH_BASE + CODE_START + 1 + 0x40 * i for i in range(11)]
    irqs = {18: FLASH_BASE + CODE_START + 0x301, 28: FLASH_BASE + CODE_START + 0x381,
            37: FLASH_BASE + CODE_START + 0x401, 56: FLASH_BASE + CODE_START + 0x481,
            67: FLASH_BASE + CODE_START + 0x501}
    image = bytearray(vector_table(handlers + [irqs]))
    image += block
    image += bytes(CODE_START - len(image))
    image += code_area(size - CODE_START - 4)
    keep = {BLOCK_OFFSET, BLOCK_OFFSET + len(block) - 4}
    scrub_markers(image, keep)
    image += struct.pack("<I", zlib.crc32(image) & 0xFFFFFFFF)
    # The CRC word could complete a marker with the bytes before it.
    tail = image[-7:]
    if BEGIN_MARKER in tail or END_MARKER in tail:
        image[-8] ^= 0x01
        image[-4:] = struct.pack("<I", zlib.crc32(image[:-4]) & 0xFFFFFFFF)
    assert image.find(BEGIN_MARKER) == BLOCK_OFFSET and image.find(END_MARKER) == BLOCK_OFFSET + 648
    assert image.count(BEGIN_MARKER) == 1 and image.count(END_MARKER) == 1
    assert b"\xff\xff\xff\xff\xff\xff\xff\xff" not in image
    return bytes(image)


def parse_size(text):
    units = [("MiB", 1 << 20), ("KiB", 1 << 10), ("M", 1 << 20), ("K", 1 << 10)]
    for suffix, factor in units:
        if text.endswith(suffix):
            return int(text[: -len(suffix)], 0) * factor
    return int(text, 0)


def parse_product(text):
    raw = bytes.fromhex(text)
    if len(raw) != 4:
        raise argparse.ArgumentTypeError("the product word needs eight hex digits")
    return raw


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage=argparse.SUPPRESS)
    parser.add_argument("output", nargs="?", default=os.path.join(root, "resources", "firmware.bin"))
    parser.add_argument("--revision", default="C2")
    parser.add_argument("--product", type=parse_product, default=bytes.fromhex("03FFFFFF"))
    parser.add_argument("--name", default="Halo-7 LinkSync")
    parser.add_argument("--size", type=parse_size, default=DEFAULT_SIZE)
    args = parser.parse_args(argv[1:])
    try:
        image = build_image(args.size, args.product, args.name, args.revision)
    except ValueError as error:
        parser.error(str(error))
    with open(args.output, "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
