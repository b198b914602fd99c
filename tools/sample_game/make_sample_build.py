#!/usr/bin/env python3
"""Packs the sample game into a development build archive.

make_sample_build.py OUT.zip GAME_BINARY VERSION [--folder NAME]

Talvor.exe goes in with mode 0755, at the archive's root or inside one
top-level folder, next to a few data files. Entry times are fixed so the same
inputs give the same archive (and the same digest).
"""

import argparse
import os
import zipfile

FIXED_TIME = (2024, 1, 1, 0, 0, 0)


def add(archive, name, data, mode):
    info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
    info.create_system = 3  # Unix, so the mode below is honoured
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("binary")
    parser.add_argument("version")
    parser.add_argument("--folder", default="")
    args = parser.parse_args()

    prefix = args.folder + "/" if args.folder else ""
    with open(args.binary, "rb") as f:
        binary = f.read()
    temp = args.out + ".part"
    with zipfile.ZipFile(temp, "w") as archive:
        if prefix:
            info = zipfile.ZipInfo(prefix, date_time=FIXED_TIME)
            info.create_system = 3
            info.external_attr = (0o40755 << 16) | 0x10
            archive.writestr(info, b"")
        add(archive, prefix + "Talvor.exe", binary, 0o755)
        add(archive, prefix + "version.txt", args.version + "\n", 0o644)
        add(archive, prefix + "data/readme.txt",
            "Development build of Talvor " + args.version + ".\n", 0o644)
    os.replace(temp, args.out)


if __name__ == "__main__":
    main()
