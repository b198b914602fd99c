#!/usr/bin/env python3
"""Writes a game-like ZIP archive for the install benchmarks.

A few thousand files in nested folders: small configuration and script files,
medium level data and a handful of large packs. Text-like files are deflated;
packs of already-compressed assets (random bytes) are stored, as game packers
do. The content is derived from a fixed seed, so the archive is the same on
every run.

usage: make_game_zip.py OUT.zip [--size-mib N] [--files N]
"""
import argparse
import os
import random
import zipfile

WORDS = None


def corpus(rng, size):
    """Pseudo-text with the letter and word statistics of scripts and configs."""
    global WORDS
    if WORDS is None:
        letters = "etaoinshrdlucmfwypvbgkjqxz_"
        WORDS = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 10))) for _ in range(3000)]
    parts = []
    total = 0
    while total < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 14)))
        line = ("  " * rng.randint(0, 3)) + line + (" = %d;\n" % rng.randint(0, 99999))
        parts.append(line)
        total += len(line)
    return "".join(parts).encode()[:size]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--size-mib", type=int, default=1024, help="approximate archive size")
    ap.add_argument("--files", type=int, default=3000)
    args = ap.parse_args()

    rng = random.Random(20240611)
    text = corpus(rng, 8 << 20)
    target = args.size_mib << 20

    # Share of the archive: 60 % stored packs, 40 % deflated text-like data
    # (which deflates to a little under half its size).
    n_packs = max(2, args.files // 250)
    pack_bytes = int(target * 0.6)
    deflated_bytes = int(target * 0.4 * 2.1)
    n_small = args.files - n_packs

    folders = ["bin", "data", "data/levels", "data/scripts", "data/config", "data/locale/en",
               "data/locale/de", "assets/textures/ui", "assets/textures/world", "assets/audio/music",
               "assets/audio/sfx", "assets/models/characters", "assets/models/props/a",
               "assets/models/props/b/c", "shaders", "docs"]

    tmp = args.out + ".part"
    with zipfile.ZipFile(tmp, "w", allowZip64=True) as z:
        # The game binary, executable.
        info = zipfile.ZipInfo("Talvor.exe")
        info.external_attr = (0o100755 << 16)
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, text[: 4 << 20] + rng.randbytes(4 << 20))

        # Text-like files, sizes skewed towards small ones.
        weights = [rng.paretovariate(1.2) for _ in range(n_small)]
        scale = deflated_bytes / sum(weights)
        for i, w in enumerate(weights):
            size = max(64, int(w * scale))
            folder = rng.choice(folders)
            name = "%s/file_%04d.%s" % (folder, i, rng.choice(["lua", "cfg", "json", "txt", "lvl", "shader"]))
            chunks = []
            left = size
            while left > 0:
                n = min(left, 1 << 16)
                off = rng.randrange(0, len(text) - n)
                chunks.append(text[off:off + n])
                left -= n
            info = zipfile.ZipInfo(name, date_time=(2024, 6, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o100644 << 16)
            z.writestr(info, b"".join(chunks))

        # Packs of already-compressed assets: stored.
        for i in range(n_packs):
            info = zipfile.ZipInfo("assets/pack_%02d.pak" % i, date_time=(2024, 6, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            info.external_attr = (0o100644 << 16)
            with z.open(info, "w", force_zip64=True) as f:
                left = pack_bytes // n_packs
                while left > 0:
                    n = min(left, 4 << 20)
                    f.write(rng.randbytes(n))
                    left -= n
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
