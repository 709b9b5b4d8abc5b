#!/usr/bin/python3
"""Writes "ZpmC" containers made with Python's zlib into OUTPUT_DIR for the container reader tests.

Usage: make_containers.py OUTPUT_DIR

Each NAME.zpmc comes with NAME.expect: the decimal result the reader must give (0: refused), and
for good containers NAME.out holds the bytes they unpack to.
"""
import os
import random
import struct
import sys
import zlib

MAGIC = b"ZpmC"


def container(size, stream, magic=MAGIC, reserved=0):
    return magic + struct.pack("<IQ", reserved, size) + stream


def main():
    out = sys.argv[1]
    rng = random.Random(1234)
    text = b"hello"
    # Text-like content that compresses well, larger than one 64 KiB read.
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(500)]
    big = b" ".join(rng.choice(words) for _ in range(200000))
    noise = bytes(rng.getrandbits(8) for _ in range(300000))  # does not compress: many reads
    cases = {
        "hello": (container(5, zlib.compress(text)), 5, text),
        "big": (container(len(big), zlib.compress(big, 9)), len(big), big),
        "noise": (container(len(noise), zlib.compress(noise)), len(noise), noise),
        "trailing": (container(5, zlib.compress(text) + b"trailing bytes"), 5, text),
        "size-zero": (container(0, zlib.compress(text)), 0, None),
        "reserved-one": (container(5, zlib.compress(text), reserved=1), 0, None),
        "bad-magic": (container(5, zlib.compress(text), magic=b"ZpmD"), 0, None),
        "truncated": (container(len(big), zlib.compress(big)[: 5000]), 0, None),
        "cut-header": (container(5, b"")[:10], 0, None),
        "header-only": (container(5, b""), 0, None),
        "short-of-size": (container(10, zlib.compress(text)), 0, None),
        "short-of-size-trailing": (container(10, zlib.compress(text) + b"\0" * 100), 0, None),
        "raw-deflate": (container(5, zlib.compress(text)[2:-4]), 0, None),
        "corrupt": (container(len(big), bytearray(zlib.compress(big))), 0, None),
        "huge-size": (container(1 << 63, zlib.compress(text)), 0, None),
        "gib-size": (container(1 << 30, zlib.compress(b"x" * 10)), 0, None),
        "over-limit": (container((64 << 20) + 1, zlib.compress(b"\0" * 1000)), 0, None),
        "not-a-container": (bytes(rng.getrandbits(8) for _ in range(100)), 0, None),
        "empty": (b"", 0, None),
        # The output is full before the stream's end: the end and its checksum must still come.
        "bad-checksum": (container(5, zlib.compress(text)[:-1] + bytes([zlib.compress(text)[-1] ^ 1])), 0, None),
        "no-trailer": (container(5, zlib.compress(text)[:-4]), 0, None),
        "more-than-announced": (container(5, zlib.compress(text + b" and more")), 0, None),
        "big-bad-checksum": (container(len(big), zlib.compress(big)[:-4] + b"\0\0\0\0"), 0, None),
    }
    corrupt = bytearray(cases["corrupt"][0])
    corrupt[16 + 200] ^= 0xFF
    cases["corrupt"] = (bytes(corrupt), 0, None)
    for name, (data, expect, plain) in cases.items():
        with open(os.path.join(out, name + ".zpmc"), "wb") as f:
            f.write(data)
        with open(os.path.join(out, name + ".expect"), "w") as f:
            f.write(str(expect))
        if plain is not None:
            with open(os.path.join(out, name + ".out"), "wb") as f:
                f.write(plain)


if __name__ == "__main__":
    main()
