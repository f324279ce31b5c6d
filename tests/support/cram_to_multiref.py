#!/usr/bin/env python3
"""Rewrites the one-slice containers of one reference in a CRAM 3.0 file as
multi-reference containers (reference id -2) holding the same records, a
form neither samtools nor our writer makes (both write a container of one
reference as single-reference).

Usage: cram_to_multiref.py IN OUT REF_ID

Each such container gets reference id -2 in its container and slice headers
(start and span kept), and its compression header's RI series becomes one
HUFFMAN symbol (REF_ID, code length 0), so the record data stays unchanged.
The compression header is stored raw; every changed block and container
header gets its CRC-32 anew. Prints the new offsets of the containers
rewritten, one a line.
"""
import struct
import sys
import zlib

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from cram_layout import itf8, ltf8, signed32  # noqa: E402


def put_itf8(v):
    v &= 0xFFFFFFFF
    if v < 0x80:
        return bytes([v])
    if v < 0x4000:
        return bytes([0x80 | (v >> 8), v & 0xFF])
    if v < 0x200000:
        return bytes([0xC0 | (v >> 16), (v >> 8) & 0xFF, v & 0xFF])
    if v < 0x10000000:
        return bytes([0xE0 | (v >> 24), (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF])
    return bytes([0xF0 | ((v >> 28) & 0x0F), (v >> 20) & 0xFF, (v >> 12) & 0xFF, (v >> 4) & 0xFF, v & 0x0F])


def read_block(b, i):
    """(method, content type, content id, data, raw size, end offset)."""
    method, ctype = b[i], b[i + 1]
    j = i + 2
    cid, j = itf8(b, j)
    comp, j = itf8(b, j)
    raw, j = itf8(b, j)
    data = b[j:j + comp]
    return method, ctype, cid, data, raw, j + comp + 4


def block_bytes(method, ctype, cid, data, raw):
    head = bytes([method, ctype]) + put_itf8(cid) + put_itf8(len(data)) + put_itf8(raw)
    body = head + data
    return body + struct.pack("<I", zlib.crc32(body) & 0xFFFFFFFF)


def with_ri(comp_hdr, ref):
    """The compression header content with an RI entry added to its
    data-series map."""
    i = 0
    size, i = itf8(comp_hdr, i)
    pres_end = i + size
    size, j = itf8(comp_hdr, pres_end)
    ds = comp_hdr[j:j + size]
    rest = comp_hdr[j + size:]
    count, k = itf8(ds, 0)
    kept = b""
    n = 0
    for _ in range(count):
        key = ds[k:k + 2]
        e, m = itf8(ds, k + 2)
        size, m = itf8(ds, m)
        if key != b"RI":  # an RI entry already there is replaced
            kept += ds[k:m + size]
            n += 1
        k = m + size
    params = put_itf8(1) + put_itf8(ref) + put_itf8(1) + put_itf8(0)
    kept += b"RI" + put_itf8(3) + put_itf8(len(params)) + params
    ds = put_itf8(n + 1) + kept
    return comp_hdr[:pres_end] + put_itf8(len(ds)) + ds + rest


def main():
    src, dst, target = sys.argv[1], sys.argv[2], int(sys.argv[3])
    b = open(src, "rb").read()
    if b[4] != 3:
        sys.exit("cram_to_multiref: only CRAM 3.x files")
    out = bytearray(b[:26])
    i = 26
    first = True
    changed = []
    while i + 4 <= len(b):
        start = i
        length = struct.unpack_from("<i", b, i)[0]
        j = i + 4
        ref, j = itf8(b, j)
        ref_end = j
        _, j = itf8(b, j)
        _, j = itf8(b, j)
        nrec, j = itf8(b, j)
        counter_at = j
        _, j = ltf8(b, j)
        _, j = ltf8(b, j)
        counters = b[counter_at:j]
        nblk, j = itf8(b, j)
        nland, j = itf8(b, j)
        for _ in range(nland):
            _, j = itf8(b, j)
        hdr_end = j + 4
        end = hdr_end + length
        if first or signed32(ref) != target or nland != 1 or nrec == 0:
            out += b[start:end]
            first = False
            i = end
            continue
        # Compression header block, then the slice header block, then data.
        method, ctype, cid, data, raw, k = read_block(b, hdr_end)
        if method == 1:
            data = zlib.decompress(data, 31)
        elif method != 0:
            sys.exit("cram_to_multiref: compression header of method %d" % method)
        data = with_ri(data, target)
        comp = block_bytes(0, ctype, cid, data, len(data))
        method, ctype, cid, sdata, raw, k2 = read_block(b, k)
        if method != 0:
            sys.exit("cram_to_multiref: slice header of method %d" % method)
        # The reference id alone changes; start and span stay, since record
        # positions may be stored as deltas from the slice start.
        _, p = itf8(sdata, 0)
        sdata = put_itf8(-2) + sdata[p:]
        slice_hdr = block_bytes(0, ctype, cid, sdata, len(sdata))
        body = comp + slice_hdr + b[k2:end]
        head = put_itf8(-2) + b[ref_end:counter_at] + counters + put_itf8(nblk) + put_itf8(1) + put_itf8(len(comp))
        head = struct.pack("<i", len(body)) + head
        changed.append(len(out))
        out += head + struct.pack("<I", zlib.crc32(head) & 0xFFFFFFFF) + body
        i = end
    open(dst, "wb").write(bytes(out))
    print("\n".join(map(str, changed)))


if __name__ == "__main__":
    main()
