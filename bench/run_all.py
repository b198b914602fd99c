#!/usr/bin/env python3
"""Runs every benchmark side by side with its reference tool and writes one
summary: build/bench/summary.md (a table) and build/bench/ratios.svg (a chart).

  bench/run_all.py BUILD_DIR [--quick] [--only NAME,...]

Each benchmark alternates its two sides run after run and reports a median
or a best of N runs; the table says which and prints N. The machine's load
average at the start and the end goes into the summary, since other work on
the machine moves every figure. --quick halves the rounds for a first look;
--only runs the named benchmarks alone (http, install, update, cli, startup).
The raw output of each benchmark is kept next to the summary (*.log), the
generated inputs in work/ there (BENCH_WORK overrides)."""

import argparse
import datetime
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Row:
    def __init__(self, work, ours, reference, kind, goal, statistic, rounds):
        self.work = work            # what is measured
        self.ours = ours
        self.reference = reference
        self.kind = kind            # "speed": ours/reference, higher is better;
                                    # "time" or "memory": ours/reference, lower is better
        self.goal = goal
        self.statistic = statistic  # "median" or "best"
        self.rounds = rounds
        self.value = None           # the measured ratio, None when the run failed
        self.note = ""

    @property
    def met(self):
        if self.value is None:
            return None
        return self.value >= self.goal if self.kind == "speed" else self.value <= self.goal

    @property
    def relative_time(self):
        """The chart's one scale: ours relative to the reference, lower is better."""
        if self.value is None:
            return None
        return 1 / self.value if self.kind == "speed" else self.value

    @property
    def relative_goal(self):
        return 1 / self.goal if self.kind == "speed" else self.goal


def run(name, argv, out_dir, env=None):
    print(f"==> {name}: {' '.join(argv)}", file=sys.stderr, flush=True)
    result = subprocess.run(argv, cwd=ROOT, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    with open(os.path.join(out_dir, f"{name}.log"), "w") as f:
        f.write(result.stdout)
    sys.stderr.write(result.stdout)
    if result.returncode != 0:
        print(f"==> {name} failed with status {result.returncode}", file=sys.stderr)
    return result.stdout


def number(pattern, text):
    found = re.search(pattern, text)
    return float(found.group(1)) if found else None


def benchmarks(build, out_dir, quick, only=None):
    # The generated inputs (a few GiB) stay under the output folder, apart
    # from other runs of the scripts on the same machine.
    work_env = dict(os.environ)
    work_env.setdefault("BENCH_WORK", os.path.join(out_dir, "work"))
    scale = (lambda n: max(1, n // 2)) if quick else (lambda n: n)
    rows = []
    for name, bench in BENCHMARKS.items():
        if only is None or name in only:
            rows += bench(build, out_dir, scale, work_env)
    return rows


def http_bench(build, out_dir, scale, work_env):
    n = scale(3)
    row = Row("HTTP client: stream 1 GiB from local nginx to a file", "HTTP client",
              "curl -s -o", "speed", 1.0, "median", n)
    text = run("http", [os.path.join(ROOT, "bench/http/run_bench.sh"), build, str(n)], out_dir)
    row.value = number(r"median of rounds ([0-9.]+)x", text)
    return [row]


def install_bench(build, out_dir, scale, work_env):
    rows = []
    n = scale(3)
    env = dict(work_env, BENCH_REPEAT=str(n))
    text = run("install", [os.path.join(ROOT, "bench/install/run.sh"), "download", "verify",
                           "install"], out_dir, env)
    for case, work, reference, goal in (
            ("download", "Download 1 GiB from local nginx to disk", "curl -s -o", 1.0),
            ("verify", "SHA-256 of a 1 GiB archive", "openssl dgst -sha256", 1.0),
            ("install", "Verify and unpack a 1 GiB / 3000-file game", "bsdtar -xf", 1.0)):
        row = Row(work, f"`{case}` of the install store", reference, "speed", goal, "best", n)
        # run.sh prints reference time / our time: the speed ratio.
        line = _multiline(text, case)
        row.value = number(rf"^{case}\s.*ratio\s+([0-9.]+)", line)
        # The tool as run.sh names it, should it change there.
        named = re.match(rf"^{case}\s+(.+?)\s{{2,}}[0-9.]+ s", line)
        if named:
            row.reference = named.group(1)
        rows.append(row)
    return rows


def update_bench(build, out_dir, scale, work_env):
    n = scale(3)
    row = Row("Whole update of a 1 GiB / 3000-file game", "talvor-launcher update",
              "curl + openssl dgst + bsdtar + sync -f", "time", 1.0, "median", n)
    text = run("update", [os.path.join(ROOT, "bench/update/run.sh"), build, str(n)], out_dir,
               work_env)
    row.value = number(r"ratio ours/pipeline \(medians\): ([0-9.]+)", text)
    return [row]


def cli_bench(build, out_dir, scale, work_env):
    n = scale(30)
    row = Row("Command-line start", "talvor-launcher --version", "curl --version", "time",
              2.0, "median", n)
    text = run("cli", [sys.executable, os.path.join(ROOT, "bench/cli/run.py"), build,
                       "--runs", str(n)], out_dir)
    row.value = number(r"ratio launcher/curl \(medians\): ([0-9.]+)", text)
    return [row]


def startup_bench(build, out_dir, scale, work_env):
    """Window start, warm and then cold (the page cache dropped before each
    start), against the minimal program and against the launcher's own page
    in a bare web view with a canned status report."""
    rows = []
    for start, extra, n in (("warm", [], scale(15)), ("cold", ["--cold"], scale(9))):
        text = run(f"startup-{start}",
                   [sys.executable, os.path.join(ROOT, "bench/startup/run.py"), build,
                    "--runs", str(n), *extra], out_dir)
        shots = number(r"screenshot compare launcher/panel: ([0-9]+) differing", text)
        for other, label, reference, goal in (
                ("minimal", "static page", "WebKitGTK program, one static page", 1.10),
                ("panel", "own page", "WebKitGTK program, the launcher's page with a canned "
                                      "status report", 1.05)):
            found = re.search(rf"ratio launcher/{other}: (.*)\n  per round: (.*)", text)
            for what in ("time", "memory"):
                row = Row(f"Window start ({start}, {what}) vs {label}",
                          "talvor-launcher", reference, what, goal, "median", n)
                notes = []
                if found:
                    row.value = number(rf"{what} ([0-9.]+)", found.group(1))
                    per_round = re.search(rf"{what} ([0-9.]+-[0-9.]+)", found.group(2))
                    if per_round:
                        notes.append(f"per-round range {per_round.group(1)}")
                if what == "memory":
                    notes.append("PSS of all processes")
                if other == "panel" and shots is not None and shots != 0:
                    notes.append(f"the two screens differ in {shots:.0f} pixels")
                row.note = "; ".join(notes)
                rows.append(row)
    return rows


BENCHMARKS = {"http": http_bench, "install": install_bench, "update": update_bench,
              "cli": cli_bench, "startup": startup_bench}


def _multiline(text, case):
    """The line of run.sh's report for one case."""
    for line in text.splitlines():
        if line.startswith(case + " "):
            return line
    return ""


def markdown(rows, started, load_before, load_after):
    lines = [
        "# Benchmarks against standard tools",
        "",
        f"Run {started:%Y-%m-%d %H:%M} UTC; load average (1, 5, 15 min) "
        f"{_load(load_before)} at the start, {_load(load_after)} at the end.",
        "",
        "Ratio: for *speed*, our speed divided by the reference's (higher is better); "
        "for *time* and *memory*, ours divided by the reference's (lower is better).",
        "",
        "| Work | Ours | Reference | Ratio | Goal | Met | Statistic |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        value = "failed" if r.value is None else f"{r.value:.2f}"
        goal = f"{'≥' if r.kind == 'speed' else '≤'} {r.goal:.2f} ({r.kind})"
        met = {None: "–", True: "yes", False: "no"}[r.met]
        note = f"; {r.note}" if r.note else ""
        lines.append(f"| {r.work} | {r.ours} | {r.reference} | {value} | {goal} | {met} | "
                     f"{r.statistic} of {r.rounds}{note} |")
    lines += ["", "Chart: [ratios.svg](ratios.svg). Raw output: the `*.log` files here.", ""]
    return "\n".join(lines)


def _load(values):
    return ", ".join(f"{v:.2f}" for v in values)


def svg(rows):
    """Horizontal bars of ours relative to the reference on one scale (lower
    is better), a line at 1.0 and a tick at each goal."""
    label_w, bar_w, row_h, top = 370, 360, 26, 34
    scale_max = max([2.0] + [r.relative_time for r in rows if r.relative_time] +
                    [r.relative_goal for r in rows])
    x = lambda v: label_w + bar_w * min(v, scale_max) / scale_max  # noqa: E731
    height = top + row_h * len(rows) + 30
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{label_w + bar_w + 70}" '
           f'height="{height}" font-family="sans-serif" font-size="12">',
           '<rect width="100%" height="100%" fill="white"/>',
           f'<text x="8" y="18" font-weight="bold">Ours relative to the reference tool '
           f'(time, or memory; speeds inverted) - lower is better</text>']
    for i, r in enumerate(rows):
        y = top + i * row_h
        out.append(f'<text x="{label_w - 8}" y="{y + 15}" text-anchor="end">'
                   f'{_escape(r.work[:52])}</text>')
        if r.relative_time is None:
            out.append(f'<text x="{label_w + 4}" y="{y + 15}" fill="#b91c1c">failed</text>')
        else:
            colour = "#16a34a" if r.met else "#dc2626"
            out.append(f'<rect x="{label_w}" y="{y + 4}" width="{x(r.relative_time) - label_w:.1f}" '
                       f'height="{row_h - 10}" fill="{colour}"/>')
            out.append(f'<text x="{x(r.relative_time) + 4:.1f}" y="{y + 15}">'
                       f'{r.relative_time:.2f}</text>')
        gx = x(r.relative_goal)
        out.append(f'<line x1="{gx:.1f}" x2="{gx:.1f}" y1="{y + 1}" y2="{y + row_h - 3}" '
                   f'stroke="black" stroke-width="2"/>')
    one = x(1.0)
    bottom = top + row_h * len(rows)
    out.append(f'<line x1="{one:.1f}" x2="{one:.1f}" y1="{top}" y2="{bottom}" '
               f'stroke="#6b7280" stroke-dasharray="4 3"/>')
    out.append(f'<text x="{one:.1f}" y="{bottom + 16}" text-anchor="middle" fill="#6b7280">'
               f'1.0 = as fast as the reference; black tick = goal</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", metavar="NAMES",
                        help="a comma-separated list of the benchmarks to run, of: "
                             + ", ".join(BENCHMARKS))
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "bench"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.makedirs(args.out, exist_ok=True)
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()
    only = None
    if args.only:
        only = set(args.only.split(","))
        if only - set(BENCHMARKS):
            parser.error(f"unknown benchmarks: {', '.join(sorted(only - set(BENCHMARKS)))}")
    rows = benchmarks(build, args.out, args.quick, only)
    load_after = os.getloadavg()
    summary = markdown(rows, started, load_before, load_after)
    with open(os.path.join(args.out, "summary.md"), "w") as f:
        f.write(summary)
    with open(os.path.join(args.out, "ratios.svg"), "w") as f:
        f.write(svg(rows))
    print(summary)
    print(f"written: {os.path.join(args.out, 'summary.md')}, {os.path.join(args.out, 'ratios.svg')}")
    return 1 if any(r.value is None for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
