#!/usr/bin/env python3
"""Start-up time and memory of the launcher window, side by side with a
minimal WebKitGTK program that shows one static page.

  bench/startup/run.py BUILD_DIR [--runs N] [--baseline OTHER_BUILD_DIR]

Time: from just before exec until the window shows its content - for the
launcher, the status panel with the first report (its Update button, since
the development gate server offers a build that is not installed); for the
minimal program, its page. Both are detected the same way: a pixel of the
window turning the Update button's blue, read from the X server every
millisecond or so.

Memory: the proportional set size (PSS, /proc/PID/smaps_rollup) of the
program and every process below it (the engine's web and network
processes), one second after the content showed.

Each run gets a fresh Xvfb display, session bus and home folder; the
programs alternate so that all see the same machine state. Prints medians
and the launcher's ratio to the minimal program (goal: at most 1.1 for
both). A third row shows the minimal program with a static copy of the
launcher's rendered status panel (its markup and stylesheet, no script):
what the page's content costs to draw in a bare web view, which separates
the shell's own cost from the page's. --variants adds the minimal program
with the engine settings the launcher uses. --baseline adds, to every round,
the launcher of another build (say, of the main branch) for a change's
before and after side by side."""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
import harness  # noqa: E402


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


def close_tree(process):
    pids = harness.descendants(process.pid)
    harness.stop(process)
    for pid in pids[1:]:
        harness.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20,
                         what=f"process {pid} to end")


def measure(argv, env, display, timeout=60):
    x11 = harness.X11(display)
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        while True:
            rgb = x11.pixel(*harness.ACTION_BUTTON)
            if harness.near(rgb, harness.SKY_600):
                shown = time.monotonic() - start
                break
            if process.poll() is not None:
                raise RuntimeError(f"{argv[0]} ended with status {process.returncode}")
            if time.monotonic() - start > timeout:
                raise RuntimeError(f"{argv[0]} showed nothing in {timeout} s (pixel {rgb})")
            time.sleep(0.001)
        time.sleep(1.0)  # let it settle before reading its memory
        memory, names = pss_kib(process.pid)
    finally:
        close_tree(process)
        x11.close()
    return shown, memory, names


def static_panel(build, gate_url, path):
    """Saves the launcher's status panel as one static document."""
    xvfb = harness.Xvfb()
    home = harness.TempHome()
    try:
        env = home.env()
        env["DISPLAY"] = xvfb.display
        bus = harness.SessionBus(env)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        env["TALVOR_GATE_URL"] = gate_url
        os.makedirs(home.data_dir)
        with open(os.path.join(home.data_dir, "invite_key"), "w") as f:
            f.write("k-bench")
        driver = harness.WebDriver(os.path.join(build, "talvor-launcher"), ["--automation"], env)
        try:
            driver.wait_for_element("footer button")
            html = driver.execute("""
              const copy = document.documentElement.cloneNode(true);
              copy.querySelectorAll('script, link').forEach((e) => e.remove());
              const style = document.createElement('style');
              style.textContent = Array.from(document.styleSheets)
                .map((s) => Array.from(s.cssRules).map((r) => r.cssText).join('\\n')).join('\\n');
              copy.querySelector('head').appendChild(style);
              return '<!doctype html>' + copy.outerHTML;""")
        finally:
            driver.quit()
        with open(path, "w") as f:
            f.write(html)
    finally:
        bus.close()
        home.close()
        xvfb.close()


def one_run(build, gate_url, argv_kind, extra=()):
    """One start of the launcher or of the minimal program of `build`."""
    xvfb = harness.Xvfb()
    home = harness.TempHome()
    try:
        env = home.env()
        env["DISPLAY"] = xvfb.display
        bus = harness.SessionBus(env)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        try:
            if argv_kind == "launcher":
                os.makedirs(home.data_dir)
                with open(os.path.join(home.data_dir, "invite_key"), "w") as f:
                    f.write("k-bench")
                env["TALVOR_GATE_URL"] = gate_url
                argv = [os.path.join(build, "talvor-launcher")]
            else:
                argv = [os.path.join(build, "bench", "startup", "talvor-bench-minimal-webview"),
                        *extra]
            return measure(argv, env, xvfb.display)
        finally:
            bus.close()
    finally:
        home.close()
        xvfb.close()


def own_scheduling_group():
    """Runs the rest of the benchmark in a session of its own at raised priority.

    Linux shares the CPUs between sessions (autogroups) before it looks at nice
    values, so on a machine that is busy compiling, each start here gets a
    varying sliver of time and the figures scatter by seconds. Both programs
    run under the same priority, so the comparison stays fair; raising it
    needs root, and without it the benchmark runs as it is (and says so)."""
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--variants", action="store_true",
                        help="also time the minimal program with the launcher's engine settings")
    parser.add_argument("--normal-priority", action="store_true",
                        help="leave the scheduling as it is")
    parser.add_argument("--baseline", metavar="BUILD",
                        help="also time the launcher of this other build in every round")
    args = parser.parse_args()
    if not args.normal_priority:
        own_scheduling_group()
    build = os.path.abspath(args.build)
    os.environ["TALVOR_BUILD_DIR"] = build

    gate = harness.GateServer(os.path.join(build, "tools", "gate_server", "talvor-gate-server"),
                              builds=os.path.join(build, "sample-builds"), key="k-bench",
                              extra=["--quiet"])
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    results = {"minimal": [], "launcher": [], "panel": [], "baseline": []}
    processes = {}
    panel_file = tempfile.NamedTemporaryFile(suffix=".html", delete=False)
    panel_file.close()
    try:
        static_panel(build, gate.url, panel_file.name)
        for run in range(args.runs):
            kinds = [("minimal", ()), ("launcher", ()),
                     ("panel", ("--ephemeral", "--document-viewer", "--html", panel_file.name))]
            if baseline:
                kinds.append(("baseline", ()))
            for kind, extra in kinds:
                shown, memory, names = one_run(baseline if kind == "baseline" else build, gate.url,
                                               {"panel": "minimal", "baseline": "launcher"}.get(
                                                   kind, kind), extra)
                results[kind].append((shown, memory))
                processes[kind] = names
                print(f"run {run + 1} {kind:8s} shown after {shown * 1000:7.1f} ms, "
                      f"PSS {memory / 1024:6.1f} MiB", flush=True)
        variants = {}
        if args.variants:
            for name, extra in (("software, persistent", []),
                                ("software, ephemeral", ["--ephemeral"]),
                                ("software, ephemeral, document viewer",
                                 ["--ephemeral", "--document-viewer"])):
                variants[name] = [one_run(build, gate.url, "minimal", extra)[:2]
                                  for _ in range(args.runs)]
    finally:
        gate.close()
        os.unlink(panel_file.name)

    def med(kind, index):
        return statistics.median(r[index] for r in results[kind])

    print()
    labels = {"minimal": "minimal", "launcher": "launcher",
              "panel": "minimal showing the launcher's panel (static)"}
    shown_kinds = ["minimal", "launcher", "panel"] + (["baseline"] if baseline else [])
    print(f"{'':10s} {'time to content':>16s} {'PSS':>10s}   processes (PSS MiB)")
    for kind in shown_kinds:
        print(f"{kind:10s} {med(kind, 0) * 1000:13.1f} ms {med(kind, 1) / 1024:6.1f} MiB   "
              f"{', '.join(processes[kind])}")
    print(f"  (panel: {labels['panel']})")
    for kind in shown_kinds:
        times = sorted(r[0] * 1000 for r in results[kind])
        print(f"  {kind:10s} runs: {len(times)}, range {times[0]:.1f} - {times[-1]:.1f} ms")
    if baseline:
        print(f"  (baseline: the launcher of {baseline})")
    for other in ("minimal", "panel") + (("baseline",) if baseline else ()):
        print(f"ratio launcher/{other}: time {med('launcher', 0) / med(other, 0):.2f}, "
              f"memory {med('launcher', 1) / med(other, 1):.2f}"
              + (" (goal <= 1.10 each)" if other == "minimal" else ""))
    if baseline:
        print(f"ratio baseline/minimal: time {med('baseline', 0) / med('minimal', 0):.2f}, "
              f"memory {med('baseline', 1) / med('minimal', 1):.2f}")
    for name, runs in variants.items():
        print(f"minimal, {name}: "
              f"{statistics.median(r[0] for r in runs) * 1000:.1f} ms, "
              f"{statistics.median(r[1] for r in runs) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
