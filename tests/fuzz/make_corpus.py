#!/usr/bin/env python3
"""Writes the seed corpus of the three fuzz targets into OUT/chunk, OUT/text and
OUT/dispatcher: well-formed state chunks of both formats and their broken relatives,
typed texts of every kind, and request sequences that touch every request once."""
import os
import struct
import sys

IDS = ["input", "threshold", "output", "mode", "gr", "inclip", "outclip"]
RANGES = [(-24, 24), (-40, 0), (-30, 18), (0, 1), (0, 30), (0, 1), (0, 1)]
DEFAULTS = [0.5, 1.0, 0.625, 0.0, 0.0, 0.0, 0.0]


def chunk(values, version=2, ids=IDS, count=None, extra=b"", extra_len=None):
    out = b"VELP" + struct.pack("<II", version, len(ids) if count is None else count)
    for pid, n in zip(ids, values):
        lo, hi = RANGES[IDS.index(pid)] if pid in IDS else (0, 1)
        raw = pid.encode()
        out += bytes([min(len(raw), 255)]) + raw[:255] + struct.pack("<f", lo + (hi - lo) * n)
        if version >= 2:
            out += struct.pack("<f", n)
    out += struct.pack("<I", len(extra) if extra_len is None else extra_len) + extra
    return out


def chunk_seeds():
    full = chunk(DEFAULTS)
    yield full
    yield chunk([0.0, 0.0, 1.0, 1.0, 0.5, 1.0, 0.0])
    yield chunk([0.3, 0.7, 0.1, 0.4999, 0.2, 0.0, 1.0], version=1)
    yield chunk([0.5, 0.5], version=0, ids=["output", "input"])
    yield chunk(DEFAULTS, extra=b"\x01\x02\x03\x04")
    yield chunk(DEFAULTS, extra=b"\x01", extra_len=1000)
    yield chunk([0.5], ids=["x" * 255])
    yield chunk(DEFAULTS, count=0xFFFFFFFF)
    yield chunk([0.5, 0.6], ids=["input", "input"])
    yield b"VELP" + struct.pack("<II", 2, 0)
    yield b"VELQ" + full[4:]
    for cut in (0, 11, 12, 13, 17, 21, 60, 117):
        yield full[:cut]
    # A version-2 record whose two values disagree, and one with a NaN and an infinity.
    yield b"VELP" + struct.pack("<II", 2, 2) + b"\x05input" + struct.pack("<ff", 10.0, 0.5) + \
        b"\x06output" + struct.pack("<ff", float("nan"), float("inf")) + b"\x00\x00\x00\x00"


def text_seeds():
    texts = {
        0: ["-6.5 dB", "   12", "24", "-24.0", "1e39", "-1e39", "nan", "inf", "-inf", "0x1p4",
            "1" * 300, "", "dB", "+3,5", "\t-0"],
        1: ["-40", "0.0", "-100"], 2: ["18", "-30.5 dB"],
        3: ["Limit", "Compress", "limit", "Limit ", "1", "Compres", "LimitLimit"],
        4: ["15", "30", "-1"], 5: ["1", "0", "On", "0.5"], 6: ["0.49", "Off"],
        -1: ["1"], 7: ["1"],
    }
    for index, items in texts.items():
        for t in items:
            yield bytes([(index + 1) % 10]) + t.encode()


def request(op, index=0, value=0, extra=b""):
    return bytes([op & 0xFF, index & 0xFF]) + struct.pack("<I", value & 0xFFFFFFFF) + extra


def dispatcher_seeds():
    every = b"".join(request(op, 1, op * 7) for op in range(24))
    yield every
    yield request(0, 0) + request(0x80, 0) + request(0x80, 1) + request(3, 4) + request(2, 3) + request(1, 6)
    yield request(7) + request(8, 0, 0, bytes([118]) + chunk(DEFAULTS)) + request(17, 0, 64)
    midi = bytes([3]) + bytes([2]) + bytes(32) + bytes([0]) + bytes([1]) + bytes(32)
    yield request(9, 0, 5, midi) + request(17, 0, 511)
    yield request(15, 0, 6) + request(16, 0, 1) + request(17, 0, 300) + request(15, 0, 3 | (7 << 3)) + request(17, 0, 7)
    yield request(10, 3, 0, bytes([5]) + b"Limit") + request(11, 0, 0, bytes([18]) + b"receiveVstTimeInfo")
    yield request(12, 0) + request(13, 1) + request(12, 2) + request(14, 3) + request(14, 6) + request(14, 7)
    yield request(18) + request(17, 0, 32) + request(19, 2, struct.unpack("<I", struct.pack("<f", 2.0))[0])
    yield b"".join(request(20 + k, k, k * 3001) for k in range(4)) + request(19, -1, 0x7FC00000)


def main():
    out = sys.argv[1]
    for name, seeds in (("chunk", chunk_seeds()), ("text", text_seeds()), ("dispatcher", dispatcher_seeds())):
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            os.remove(os.path.join(folder, old))
        for k, seed in enumerate(seeds):
            with open(os.path.join(folder, "seed-%03d" % k), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main()
