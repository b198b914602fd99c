#!/usr/bin/env python3
"""Command-line start: `talvor-launcher --version` side by side with
`curl --version`, from just before the fork until the process has exited.

  bench/cli/run.py BUILD_DIR [--runs N]

The two alternate, run after run, so both see the same machine state; a few
untimed runs of each warm the page cache first. Prints the medians, the
best times and the ratio of the medians (goal: at most 2.0)."""

import argparse
import os
import statistics
import subprocess
import sys
import time


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    launcher = os.path.join(args.build, "talvor-launcher")
    if not os.access(launcher, os.X_OK):
        sys.exit(f"missing {launcher}: build it first")
    sides = {"launcher": [launcher, "--version"], "curl": ["curl", "--version"]}
    for argv in sides.values():
        for _ in range(3):
            timed(argv)
    times = {name: [] for name in sides}
    for _ in range(args.runs):
        for name, argv in sides.items():
            times[name].append(timed(argv))
    for name, argv in sides.items():
        print(f"{' '.join(os.path.basename(a) for a in argv):28s} median "
              f"{statistics.median(times[name]) * 1000:6.1f} ms, best {min(times[name]) * 1000:6.1f} ms"
              f"  ({args.runs} runs)")
    ratio = statistics.median(times["launcher"]) / statistics.median(times["curl"])
    print(f"ratio launcher/curl (medians): {ratio:.2f} (goal <= 2.0)")


if __name__ == "__main__":
    main()
