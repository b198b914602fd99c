#!/usr/bin/env python3
"""Writes a ZIP of many empty files (1000 folders of 1000 by default), the
shape that measures how unpacking grows with the central directory rather
than with the data. usage: make_many_entries_zip.py OUT [ENTRIES]"""
import struct
import sys


def main() -> None:
    out_path = sys.argv[1]
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    per_folder = 1000
    central = bytearray()
    with open(out_path, "wb") as out:
        offset = 0
        for i in range(entries):
            name = f"d{i // per_folder:04d}/f{i % per_folder:04d}.dat".encode()
            local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x5821, 0, 0, 0, len(name), 0)
            out.write(local)
            out.write(name)
            central += struct.pack(
                "<IHHHHHHIIIHHHHHII",
                0x02014B50, (3 << 8) | 20, 20, 0, 0, 0, 0x5821, 0, 0, 0,
                len(name), 0, 0, 0, 0, 0o100644 << 16, offset,
            )
            central += name
            offset += len(local) + len(name)
        cd_offset = offset
        out.write(central)
        zip64_end = cd_offset + len(central)
        out.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, (3 << 8) | 45, 45, 0, 0,
                              entries, entries, len(central), cd_offset))
        out.write(struct.pack("<IIQI", 0x07064B50, 0, zip64_end, 1))
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF,
                              len(central), cd_offset, 0))


if __name__ == "__main__":
    main()
