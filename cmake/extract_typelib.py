#!/usr/bin/env python3
"""Writes the raw type library (resource TYPELIB #1) of a PE file, such as
Wine's stdole2.tlb, so that widl can import it."""
import struct
import sys


def rva_to_offset(sections, rva):
    for va, size, raw in sections:
        if va <= rva < va + size:
            return rva - va + raw
    raise ValueError("rva outside sections")


def main(src, dst):
    data = open(src, "rb").read()
    if data[:4] == b"MSFT":
        open(dst, "wb").write(data)
        return
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    nsec = struct.unpack_from("<H", data, pe + 6)[0]
    optsize = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dd = opt + (96 if magic == 0x10B else 112)
    res_rva = struct.unpack_from("<I", data, dd + 2 * 8)[0]
    sections = []
    sec = opt + optsize
    for i in range(nsec):
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, sec + 40 * i + 8)
        sections.append((va, max(vsize, rawsize), raw))
    base = rva_to_offset(sections, res_rva)

    def entries(off):
        named, ids = struct.unpack_from("<HH", data, off + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, off + 16 + 8 * i)
            yield name, target

    def name_of(name):
        if name & 0x80000000:
            o = base + (name & 0x7FFFFFFF)
            n = struct.unpack_from("<H", data, o)[0]
            return data[o + 2:o + 2 + 2 * n].decode("utf-16-le")
        return name

    for tname, ttarget in entries(base):
        if name_of(tname) != "TYPELIB":
            continue
        lvl2 = base + (ttarget & 0x7FFFFFFF)
        for _, t2 in entries(lvl2):
            lvl3 = base + (t2 & 0x7FFFFFFF)
            for _, t3 in entries(lvl3):
                rva, size = struct.unpack_from("<II", data, base + t3)
                off = rva_to_offset(sections, rva)
                open(dst, "wb").write(data[off:off + size])
                return
    raise SystemExit("no TYPELIB resource in " + src)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
