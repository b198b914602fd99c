#!/usr/bin/env python3
"""Start-up time and memory of the launcher window, side by side with two
WebKitGTK programs: a minimal one showing one static page, and one showing
the launcher's own page with a canned status report ("panel").

  bench/startup/run.py BUILD_DIR [--runs N] [--cold] [--baseline OTHER_BUILD_DIR]

Time: from just before exec until the window shows its content - for the
launcher, the status panel with the first report (its Update button, since
the development gate server offers a build that is not installed); for the
panel program the same panel; for the minimal program, its page. All are
detected the same way: a pixel of the window turning the Update button's
blue, read from the X server every millisecond or so.

Memory: the proportional set size (PSS, /proc/PID/smaps_rollup) of the
program and every process below it (the engine's web and network
processes), one second after the content showed.

The panel program (talvor-bench-page-webview) is the honest floor: the
launcher's own page files (document, script, stylesheet) served from its
own URI scheme under the same content security policy, the launcher's
channel script, and a stand-in for the shell that answers the page's status
request at once with the report the launcher itself gets from the gate
server here (taken once with `talvor-launcher status` before the rounds),
and with the font rules the launcher adds to the page on this machine.
Whatever the launcher takes beyond it is the launcher's own. In the first
round a screenshot of the launcher's panel and of the panel program's are
compared (ImageMagick `compare -metric AE`): they should differ in 0 pixels.

Each run gets a fresh Xvfb display, session bus and home folder; the
programs alternate so that all see the same machine state. --cold drops the
page cache (`sync; echo 3 > /proc/sys/vm/drop_caches`, root only) just
before each start, so each program pays its own cold start. Prints each
program's median with the range (min-max) and the launcher's ratios to the
minimal program and to the panel program: the ratio of the medians, and the
range of the per-round ratios. --variants adds the panel program without
the launcher's font rules (see page_webview.cpp). --baseline adds, to every
round, the launcher of another build (say, of the main branch) for a
change's before and after side by side."""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
import harness  # noqa: E402

INVITE_KEY = "k-bench"
GOALS = {"minimal": 1.10, "panel": 1.05}


def pss_kib(pid):
    """Total PSS in KiB, and "name PSS" for each process."""
    total = 0
    names = []
    for process in harness.descendants(pid):
        try:
            pss = 0
            with open(f"/proc/{process}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss = int(line.split()[1])
            names.append(f"{harness.process_name(process)} {pss / 1024:.1f}")
            total += pss
        except OSError:
            pass
    return total, names


def cpu_ms(pid):
    """CPU time (user and system) each process below pid has used so far,
    in ms by process name: where the time until the content showed went."""
    tick = os.sysconf("SC_CLK_TCK")
    used = {}
    for process in harness.descendants(pid):
        try:
            with open(f"/proc/{process}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            name = harness.process_name(process)
            used[name] = used.get(name, 0) + (int(fields[11]) + int(fields[12])) * 1000 / tick
        except (OSError, ValueError, IndexError):
            pass
    return used


def close_tree(process):
    pids = harness.descendants(process.pid)
    harness.stop(process)
    for pid in pids[1:]:
        harness.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20,
                         what=f"process {pid} to end")


def drop_page_cache():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def screenshot(display, path):
    """The window's 800 by 600 pixels (at the screen's origin: Xvfb runs no
    window manager)."""
    harness.X11(display).run("import", "-window", "root", "-crop", "800x600+0+0", "+repage",
                             path)


def measure(argv, env, display, cold=False, shot=None, timeout=60):
    x11 = harness.X11(display)
    if cold:
        drop_page_cache()
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        while True:
            rgb = x11.pixel(*harness.ACTION_BUTTON)
            if harness.near(rgb, harness.SKY_600):
                shown = time.monotonic() - start
                cpu = cpu_ms(process.pid)
                break
            if process.poll() is not None:
                raise RuntimeError(f"{argv[0]} ended with status {process.returncode}")
            if time.monotonic() - start > timeout:
                raise RuntimeError(f"{argv[0]} showed nothing in {timeout} s (pixel {rgb})")
            time.sleep(0.001)
        time.sleep(1.0)  # let it settle before reading its memory
        memory, names = pss_kib(process.pid)
        if shot:
            screenshot(display, shot)
    finally:
        close_tree(process)
        x11.close()
    return shown, memory, names, cpu


class Session:
    """A fresh display, session bus and home folder for one start."""

    def __init__(self):
        self.xvfb = harness.Xvfb()
        self.home = harness.TempHome()
        self.env = self.home.env()
        self.env["DISPLAY"] = self.xvfb.display
        self.bus = harness.SessionBus(self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address

    def launcher_env(self, gate_url):
        os.makedirs(self.home.data_dir, exist_ok=True)
        with open(os.path.join(self.home.data_dir, "invite_key"), "w") as f:
            f.write(INVITE_KEY)
        return dict(self.env, TALVOR_GATE_URL=gate_url)

    def close(self):
        self.bus.close()
        self.home.close()
        self.xvfb.close()


def status_report(build, gate_url, path):
    """The report the launcher gets here, as `talvor-launcher status` prints it."""
    session = Session()
    try:
        result = subprocess.run([os.path.join(build, "talvor-launcher"), "status"],
                                env=session.launcher_env(gate_url), capture_output=True,
                                text=True, check=True)
    finally:
        session.close()
    report = result.stdout.strip().splitlines()[-1]
    status = json.loads(report).get("status")
    if status != "updateAvailable":
        raise RuntimeError(f"the gate server's report reads {status!r}, not updateAvailable")
    with open(path, "w") as f:
        f.write(report + "\n")


def one_run(argv, gate_url, cold=False, shot=None):
    """One start of a program; the launcher (gate_url set) gets its data."""
    session = Session()
    try:
        env = session.launcher_env(gate_url) if gate_url else session.env
        return measure(argv, env, session.xvfb.display, cold, shot)
    finally:
        session.close()


def compare_shots(first, second, diff):
    """The number of differing pixels, from ImageMagick's compare."""
    result = subprocess.run(["compare", "-metric", "AE", first, second, diff],
                            capture_output=True, text=True)
    if result.returncode not in (0, 1):
        raise RuntimeError(f"compare failed: {result.stderr.strip()}")
    return int(float(result.stderr.split()[0]))


def own_scheduling_group():
    """Runs the rest of the benchmark in a session of its own at raised priority.

    Linux shares the CPUs between sessions (autogroups) before it looks at nice
    values, so on a machine that is busy compiling, each start here gets a
    varying sliver of time and the figures scatter by seconds. Both programs
    run under the same priority, so the comparison stays fair; raising it
    needs root, and without it the benchmark runs as it is (and says so). A
    benchmark started under `nice` stays where its caller put it."""
    niceness = os.nice(0)
    if niceness > 0:
        print(f"running at niceness {niceness} as started: on a busy machine the figures "
              "scatter more", flush=True)
        return
    try:
        os.setsid()
    except PermissionError:
        # Already a process group leader (started from an interactive shell):
        # a child starts the session and the parent waits for it.
        child = os.fork()
        if child:
            signal.signal(signal.SIGINT, lambda *_: os.kill(child, signal.SIGINT))
            while True:
                try:
                    _, status = os.waitpid(child, 0)
                    break
                except InterruptedError:
                    continue
            sys.exit(os.waitstatus_to_exitcode(status))
        os.setsid()
    try:
        with open("/proc/self/autogroup", "w") as f:
            f.write("-15")
        os.nice(-15)
        print("running in a scheduling group of its own at raised priority", flush=True)
    except OSError as error:
        print(f"running at normal priority ({error.strerror}): on a busy machine the "
              "figures scatter more", flush=True)


def spread(values, fmt):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-" \
           f"{fmt.format(max(values))})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cold", action="store_true",
                        help="drop the page cache before each start (root only)")
    parser.add_argument("--variants", action="store_true",
                        help="also time the panel program without the launcher's font rules")
    parser.add_argument("--normal-priority", action="store_true",
                        help="leave the scheduling as it is")
    parser.add_argument("--baseline", metavar="BUILD",
                        help="also time the launcher of this other build in every round")
    parser.add_argument("--shots", metavar="DIR",
                        help="where the first round's screenshots and their difference go "
                             "(default: bench/startup/shots in the build folder)")
    args = parser.parse_args()
    if args.cold and os.geteuid() != 0:
        sys.exit("--cold drops the page cache, which needs root")
    if not args.normal_priority:
        own_scheduling_group()
    build = os.path.abspath(args.build)
    os.environ["TALVOR_BUILD_DIR"] = build
    programs = os.path.join(build, "bench", "startup")
    for program in ("talvor-launcher", "bench/startup/talvor-bench-minimal-webview",
                    "bench/startup/talvor-bench-page-webview"):
        if not os.access(os.path.join(build, program), os.X_OK):
            sys.exit(f"missing {os.path.join(build, program)}: build it first")

    gate = harness.GateServer(os.path.join(build, "tools", "gate_server", "talvor-gate-server"),
                              builds=os.path.join(build, "sample-builds"), key=INVITE_KEY,
                              extra=["--quiet"])
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    work = tempfile.mkdtemp(prefix="talvor-bench-startup-")
    shots = os.path.abspath(args.shots or os.path.join(programs, "shots"))
    os.makedirs(shots, exist_ok=True)
    report = os.path.join(work, "report.json")
    font_rules = os.path.join(work, "font-rules.css")
    page_webview = os.path.join(programs, "talvor-bench-page-webview")
    kinds = {
        "minimal": ([os.path.join(programs, "talvor-bench-minimal-webview")], None),
        "launcher": ([os.path.join(build, "talvor-launcher")], gate.url),
        "panel": ([page_webview, "--font-rules", font_rules, report], None),
    }
    if args.variants:
        kinds["panel-raw"] = ([page_webview, report], None)
    if baseline:
        kinds["baseline"] = ([os.path.join(baseline, "talvor-launcher")], gate.url)
    results = {kind: [] for kind in kinds}
    processes = {}
    cpu_used = {kind: [] for kind in kinds}
    differing = None
    try:
        status_report(build, gate.url, report)
        with open(font_rules, "w") as f:
            subprocess.run([page_webview, "--print-font-rules"], stdout=f, check=True)
        for run in range(args.runs):
            for kind, (argv, gate_url) in kinds.items():
                shot = (os.path.join(shots, f"{kind}.png")
                        if run == 0 and kind in ("launcher", "panel") else None)
                shown, memory, names, cpu = one_run(argv, gate_url, args.cold, shot)
                results[kind].append((shown, memory))
                processes[kind] = names
                cpu_used[kind].append(cpu)
                print(f"run {run + 1} {kind:9s} shown after {shown * 1000:7.1f} ms, "
                      f"PSS {memory / 1024:6.1f} MiB", flush=True)
            if run == 0:
                differing = compare_shots(os.path.join(shots, "launcher.png"),
                                          os.path.join(shots, "panel.png"),
                                          os.path.join(shots, "difference.png"))
    finally:
        gate.close()
        shutil.rmtree(work, ignore_errors=True)

    def med(kind, index):
        return statistics.median(r[index] for r in results[kind])

    print()
    print(f"{'cold' if args.cold else 'warm'} start, {args.runs} rounds; medians (min-max)")
    print(f"{'':10s} {'time to content ms':>26s} {'PSS MiB':>22s}   processes (PSS MiB)")
    for kind in kinds:
        times = [r[0] * 1000 for r in results[kind]]
        memory = [r[1] / 1024 for r in results[kind]]
        print(f"{kind:10s} {spread(times, '{:.1f}'):>26s} {spread(memory, '{:.1f}'):>22s}   "
              f"{', '.join(processes[kind])}")
    print(f"{'':10s} CPU ms used until the content showed, median per process")
    for kind in kinds:
        names = sorted({name for cpu in cpu_used[kind] for name in cpu})
        print(f"{kind:10s} " + ", ".join(
            f"{name} {statistics.median(cpu.get(name, 0) for cpu in cpu_used[kind]):.0f}"
            for name in names))
    print("  (minimal: one static page; panel: the launcher's page with a canned report)")
    if args.variants:
        print("  (panel-raw: the panel program without the launcher's font rules)")
    if baseline:
        print(f"  (baseline: the launcher of {baseline})")
    print(f"screenshot compare launcher/panel: {differing} differing pixels ({shots})")
    for other in [kind for kind in kinds if kind != "launcher"]:
        goal = f" (goal <= {GOALS[other]:.2f} each)" if other in GOALS else ""
        print(f"ratio launcher/{other}: time {med('launcher', 0) / med(other, 0):.2f}, "
              f"memory {med('launcher', 1) / med(other, 1):.2f}{goal}")
        per_round = [(a[0] / b[0], a[1] / b[1]) for a, b in zip(results["launcher"],
                                                                 results[other])]
        print(f"  per round: time {min(r[0] for r in per_round):.2f}-"
              f"{max(r[0] for r in per_round):.2f}, memory {min(r[1] for r in per_round):.2f}-"
              f"{max(r[1] for r in per_round):.2f}")
    if baseline:
        print(f"ratio baseline/minimal: time {med('baseline', 0) / med('minimal', 0):.2f}, "
              f"memory {med('baseline', 1) / med('minimal', 1):.2f}")
    return 0 if differing == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
