#!/usr/bin/env python3
"""Lists the container and block layout of a CRAM file straight from its
bytes, as an independent check of the CRAM reader.

Usage: cram_layout.py FILE

Prints per container "C <offset> <length> <ref> <start> <span> <records>
<blocks> <landmarks...>" and per block "B <method> <type> <id> <comp> <raw>".
Stops at the end of the data or at the first incomplete container.
"""
import struct
import sys


def itf8(b, i):
    c = b[i]
    if c < 0x80:
        return c, i + 1
    if c < 0xC0:
        return ((c & 0x3F) << 8) | b[i + 1], i + 2
    if c < 0xE0:
        return ((c & 0x1F) << 16) | (b[i + 1] << 8) | b[i + 2], i + 3
    if c < 0xF0:
        return ((c & 0x0F) << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3], i + 4
    v = ((c & 0x0F) << 28) | (b[i + 1] << 20) | (b[i + 2] << 12) | (b[i + 3] << 4) | (b[i + 4] & 0x0F)
    return v, i + 5


def signed32(v):
    return v - (1 << 32) if v & 0x80000000 else v


def ltf8(b, i):
    c = b[i]
    n = 1
    while n < 9 and c & (0x80 >> (n - 1)):
        n += 1
    if n == 9:
        v = int.from_bytes(b[i + 1:i + 9], "big")
    else:
        v = c & (0xFF >> n) if n < 8 else 0
        for k in range(1, n):
            v = (v << 8) | b[i + k]
    return v, i + n


def main():
    data = open(sys.argv[1], "rb").read()
    major = data[4]
    crc = major >= 3
    i = 26
    out = []
    while i + 4 <= len(data):
        start = i
        try:
            length = struct.unpack_from("<i", data, i)[0]
            i += 4
            ref, i = itf8(data, i)
            st, i = itf8(data, i)
            span, i = itf8(data, i)
            nrec, i = itf8(data, i)
            if major >= 3:
                _, i = ltf8(data, i)
            else:
                _, i = itf8(data, i)
            _, i = ltf8(data, i)
            nblk, i = itf8(data, i)
            nland, i = itf8(data, i)
            lands = []
            for _ in range(nland):
                v, i = itf8(data, i)
                lands.append(signed32(v))
            if crc:
                i += 4
            if i + length > len(data):
                break
            out.append(" ".join(map(str, ["C", start, length, signed32(ref), signed32(st), signed32(span), nrec,
                                          nblk] + lands)))
            end = i + length
            while i < end:
                method, ctype = data[i], data[i + 1]
                i += 2
                cid, i = itf8(data, i)
                comp, i = itf8(data, i)
                raw, i = itf8(data, i)
                i += comp + (4 if crc else 0)
                out.append("B %d %d %d %d %d" % (method, ctype, signed32(cid), comp, raw))
            i = end
        except IndexError:
            break
    print("\n".join(out))


if __name__ == "__main__":
    main()
