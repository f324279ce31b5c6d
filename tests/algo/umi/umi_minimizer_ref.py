#!/usr/bin/env python3
"""Window-minimizer seeds of UMI tags, written independently of the C++ code.

Each input line is "TAG K W"; each output line lists the tag's seeds as
"hash:position " in window order. A k-mer's value packs 2-bit base codes
(A 0, C 1, G 2, T 3, anything else 0) with the first base highest; its hash
is the 64-bit integer mix of Thomas Wang; a window holds W consecutive
k-mers, the last k-mer of the tag belongs to no window, the smallest hash
wins and a later k-mer wins a tie; a window whose minimizer is the one just
reported adds nothing.
"""
import sys

M64 = (1 << 64) - 1
CODE = {"A": 0, "C": 1, "G": 2, "T": 3}


def mix(v):
    v = ((~v) + (v << 21)) & M64
    v ^= v >> 24
    v = (v + (v << 3) + (v << 8)) & M64
    v ^= v >> 14
    v = (v + (v << 2) + (v << 4)) & M64
    v ^= v >> 28
    v = (v + (v << 31)) & M64
    return v


def seeds(tag, k, w):
    n_windows = len(tag) - k - w + 1
    if n_windows <= 0:
        return []
    hashes = []
    for i in range(len(tag) - k + 1):
        value = 0
        for ch in tag[i:i + k]:
            value = value * 4 + CODE.get(ch, 0)
        hashes.append(mix(value))
    out = []
    last = None
    for s in range(n_windows):
        window = [(hashes[i], i) for i in range(s, s + w)]
        smallest = min(h for h, _ in window)
        pos = max(i for h, i in window if h == smallest)
        if pos != last:
            out.append((smallest, pos))
            last = pos
    return out


def main():
    with open(sys.argv[1]) as f:
        for line in f:
            tag, k, w = line.split()
            sys.stdout.write("".join("%d:%d " % s for s in seeds(tag, int(k), int(w))) + "\n")


if __name__ == "__main__":
    main()
