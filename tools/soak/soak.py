#!/usr/bin/env python3
"""A bounded soak of the whole launcher.

soak.py BUILD_DIR [--minutes M] [--publish-every S] [--seed N]

For M minutes, all on 127.0.0.1 and in a throwaway home:
- the development gate server serves a builds folder into which a new
  version of the native sample game (it exits at once) is published every S
  seconds; the server reads the folder afresh on every request;
- the launcher's window, driven through WebKitWebDriver under Xvfb, presses
  whatever its action button offers (Update, then Play) over and over;
- a second stream of launcher processes runs `status` and `play` in the
  command-line mode, one after the other, on the same data folder;
- a killer sends SIGKILL to the window's launcher process at random moments,
  after which it is started again.

The launcher's (and the gate server's) open files, threads and resident
memory are sampled throughout. At the end the window updates once more to
the newest version and closes; then the checks run: the installation is
whole (current.json names the newest version and its folder holds exactly
the archive's files), no open-file or thread count grew over one launcher's
life or over the gate server's, memory stayed flat, and no temporary file is
left in the data folder. A short report goes to standard output; the exit
status is 1 when a check fails. soak_checks_test.py shows each end check
failing on the fault it is there for.
"""

import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402  (the real-engine tests' display, bus and WebDriver client)

KEY = "k-soak0123456789abcdefghij"
BUSY_LABELS = ("Updating…", "Launching…")
# What a command-line `play` may answer while versions keep being published.
PLAY_EXPECTED = ("game update required", "no version installed")
# What the window may show in its error box for the same reason.
WINDOW_EXPECTED = ("game update required",)
LEFTOVER = re.compile(r"(\.tmp(\.\d+)?|\.part|\.staging|\.parked)$")
ACTION_TIMEOUT = 120
# The gate's pause between 64 KiB pieces of an archive: an update then lasts
# long enough for a fair share of the random kills to land inside one.
PIECE_DELAY_MS = 400


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


def proc_stats(pid):
    """(open files, threads, resident kB) of a process, or None once it is gone."""
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        threads = len(os.listdir(f"/proc/{pid}/task"))
        rss = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return fds, threads, rss
    except (OSError, ValueError):
        return None


class Publisher:
    """Writes Talvor-1.0.N.zip into the builds folder every few seconds,
    whole or not at all (the archive is written beside it and renamed), and
    keeps the newest few."""

    KEEP = 12

    def __init__(self, builds, game_binary, every, stop):
        self.builds, self.game, self.every, self.stop = builds, game_binary, every, stop
        self.number = 0
        self.published = []
        self.lock = threading.Lock()

    def publish(self):
        self.number += 1
        version = f"1.0.{self.number}"
        path = os.path.join(self.builds, f"Talvor-{version}.zip")
        # Every other build holds the game inside one top-level folder.
        folder = ["--folder", "Talvor"] if self.number % 2 == 0 else []
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "sample_game",
                                                     "make_sample_build.py"),
                        path, self.game, version, *folder], check=True)
        with self.lock:
            self.published.append((version, path))
            while len(self.published) > self.KEEP:
                _, old = self.published.pop(0)
                os.unlink(old)
        return version

    def newest(self):
        with self.lock:
            return self.published[-1]

    def run(self):
        while not self.stop.wait(self.every):
            self.publish()


class Sampler:
    """Samples the window's launcher process, its engine processes and the
    gate server once a second."""

    def __init__(self, gate_pid, stop):
        self.gate_pid, self.stop = gate_pid, stop
        self.launcher = None  # (life, pid) of the window's launcher process
        self.samples = []  # (time, life, launcher stats, engine rss kB)
        self.gate = []  # (time, stats)

    def run(self):
        while not self.stop.wait(1.0):
            now = time.monotonic()
            stats = proc_stats(self.gate_pid)
            if stats:
                self.gate.append((now, stats))
            current = self.launcher
            if current is None:
                continue
            life, pid = current
            stats = proc_stats(pid)
            if stats is None:
                continue
            engine = 0
            for child in harness.descendants(pid)[1:]:
                try:
                    if harness.process_name(child).startswith("WebKit"):
                        engine += (proc_stats(child) or (0, 0, 0))[2]
                except OSError:
                    pass
            self.samples.append((now, life, stats, engine))


class CommandLine:
    """`status` and `play` in turn, each a fresh command-line launcher."""

    def __init__(self, launcher, env, stop):
        self.launcher, self.env, self.stop = launcher, env, stop
        self.outcomes = {}
        self.unexpected = []

    def note(self, what):
        self.outcomes[what] = self.outcomes.get(what, 0) + 1

    def run(self):
        while not self.stop.is_set():
            for command in ("status", "play"):
                try:
                    done = subprocess.run([self.launcher, command], env=self.env,
                                          capture_output=True, text=True, timeout=ACTION_TIMEOUT,
                                          stdin=subprocess.DEVNULL)
                except subprocess.TimeoutExpired:
                    self.note(f"{command}: no answer in {ACTION_TIMEOUT} s")
                    self.unexpected.append(f"{command} hung")
                    continue
                error = (done.stderr.strip().splitlines() or [""])[-1]
                if done.returncode == 0:
                    if command == "status":
                        report = json.loads(done.stdout)
                        self.note(f"status: {report.get('status')}")
                    else:
                        self.note("play: started")
                elif command == "play" and error in PLAY_EXPECTED:
                    self.note(f"play: {error}")
                else:
                    self.note(f"{command}: exit {done.returncode}: {error}")
                    self.unexpected.append(f"{command} exit {done.returncode}: {error}")


class Killed(Exception):
    pass


class Window:
    """The launcher's window under WebDriver; started again after each kill."""

    def __init__(self, launcher, env, sampler):
        self.launcher, self.env, self.sampler = launcher, env, sampler
        self.driver = None
        self.pid = None
        self.life = 0
        self.starts = 0
        self.actions = {}
        self.errors = {}
        self.unexpected = []
        self.idle = []  # (life, fds, threads, rss kB) after each finished action
        self.doing = None  # the label of the action under way, if any
        self.killed = set()  # the lives the killer ended
        self.fds_first = {}  # life -> descriptors by kind at its first idle moment
        self.fds_last = {}  # ... and at its last
        self.lock = threading.Lock()

    def start(self):
        with self.lock:
            ended = self.pid is not None and self.life not in self.killed
        if ended and not self.alive():
            # Gone without a kill: it crashed or exited on its own.
            output = self.driver.log()[-2000:] if self.driver else ""
            self.unexpected.append(f"launcher life {self.life} ended by itself; "
                                   f"its last output: {output!r}")
        self.quit()
        self.doing = "start"
        self.driver = harness.WebDriver(self.launcher, ["--automation"], self.env)
        pids = harness.wait_for(
            lambda: [p for p in harness.descendants(self.driver.process.pid)[1:]
                     if harness.process_name(p) == "talvor-launcher"],
            what="the launcher process")
        with self.lock:
            self.life += 1
            self.starts += 1
            self.pid = pids[0]
        self.sampler.launcher = (self.life, self.pid)
        self.doing = None

    def quit(self):
        with self.lock:
            pid, self.pid = self.pid, None
        self.sampler.launcher = None
        if self.driver is not None:
            self.driver.quit()
            self.driver = None
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def kill(self):
        """SIGKILL to the launcher process, as a crash or a power cut would end it."""
        with self.lock:
            if self.pid is None:
                return False
            os.kill(self.pid, signal.SIGKILL)
            self.killed.add(self.life)
            return True

    def alive(self):
        with self.lock:
            pid = self.pid
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, TypeError):
            return False

    def button(self):
        return self.driver.find("footer button")

    def wait(self, condition, what):
        """Polls `condition` like harness.wait_for, but gives up at once when
        the launcher has been killed."""
        deadline = time.monotonic() + ACTION_TIMEOUT
        last = None
        while True:
            if not self.alive():
                raise Killed()
            try:
                value = condition()
                if value:
                    return value
            except Exception as error:  # not observable yet, or the session went away
                last = error
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}" +
                                     (f" (last error: {last})" if last else ""))
            time.sleep(0.05)

    def step(self):
        """Presses the action button once and waits until the page is idle
        again; returns the installed version the panel then shows."""
        d = self.driver
        button = self.wait(lambda: (lambda b: b if b.enabled() else None)(self.button()),
                           "an enabled action button")
        label = button.text
        self.doing = label
        button.click()
        self.actions[label] = self.actions.get(label, 0) + 1
        self.wait(lambda: self.button().text not in BUSY_LABELS and self.button().enabled(),
                  f"the end of {label}")
        self.doing = None
        boxes = d.find_all("#action-error p")
        if boxes:
            text = boxes[0].text
            self.errors[text] = self.errors.get(text, 0) + 1
            if text not in WINDOW_EXPECTED:
                self.unexpected.append(f"{label}: {text}")
        stats = proc_stats(self.pid)
        if stats:
            self.idle.append((self.life, *stats))
            kinds = fd_kinds(self.pid)
            self.fds_first.setdefault(self.life, kinds)
            self.fds_last[self.life] = kinds
        return d.find_all("main .grid > div")[0].text


class Killer:
    def __init__(self, window, low, high, stop):
        self.window, self.low, self.high, self.stop = window, low, high, stop
        self.kills = 0
        self.during = {}  # what the window was doing when it was killed

    def run(self):
        while not self.stop.wait(random.uniform(self.low, self.high)):
            doing = self.window.doing or "between actions"
            if self.window.kill():
                self.kills += 1
                self.during[doing] = self.during.get(doing, 0) + 1
                log(f"SIGKILL {self.kills} to the window's launcher (life {self.window.life}, "
                    f"during {doing})")


def shows(text, version):
    """True when `version` appears in `text` as a whole tag (1.0.1 is not in 1.0.12)."""
    return re.search(r"(?<![\d.])" + re.escape(version) + r"(?![\d.])", text or "") is not None


def grew(values):
    """True when a count keeps going up: every value of the middle third is
    above every value of the first, and every value of the last third above
    every value of the middle one. A count that comes and goes, or that steps
    up once as a cache or pool fills and then stays, is not growth."""
    if len(values) < 6:
        return False
    third = len(values) // 3
    first, middle, last = values[:third], values[third:-third], values[-third:]
    return min(middle) > max(first) and min(last) > max(middle)


def fd_kinds(pid):
    """What the process's descriptors point at, by kind (socket, pipe,
    anon_inode:[eventfd], a file's path…)."""
    kinds = {}
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            kind = re.sub(r":\[\d+\]$", "", target)
            kinds[kind] = kinds.get(kind, 0) + 1
    except OSError:
        pass
    return kinds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--publish-every", type=float, default=4)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    build = os.path.abspath(args.build_dir)
    launcher = os.path.join(build, "talvor-launcher")
    gate_binary = os.path.join(build, "tools", "gate_server", "talvor-gate-server")
    game = os.path.join(build, "tools", "sample_game", "talvor-sample-game")
    for path in (launcher, gate_binary, game):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: build it first")
    os.environ["TALVOR_BUILD_DIR"] = build
    seconds = args.minutes * 60
    # Kills come at random moments, a few per run however long it is.
    kill_low, kill_high = max(10.0, seconds / 40), max(30.0, seconds / 8)
    log(f"soak of {args.minutes:g} min, a new version every {args.publish_every:g} s, "
        f"a kill every {kill_low:.0f} to {kill_high:.0f} s, seed {seed}")

    cleanup = []
    work = tempfile.mkdtemp(prefix="talvor-soak-")
    failures = []
    try:
        xvfb = harness.Xvfb()
        cleanup.append(xvfb.close)
        home = harness.TempHome()
        cleanup.append(home.close)
        env = home.env()
        env["DISPLAY"] = xvfb.display
        bus = harness.SessionBus(env)
        cleanup.append(bus.close)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        env["TALVOR_SAMPLE_GAME_LINGER_MS"] = "0"

        stop = threading.Event()
        builds = os.path.join(work, "builds")
        os.makedirs(builds)
        publisher = Publisher(builds, game, args.publish_every, stop)
        publisher.publish()
        gate_log = open(os.path.join(work, "gate.log"), "w")
        gate = harness.GateServer(gate_binary, builds=builds, key=KEY, log=gate_log,
                                  extra=["--quiet", "--piece-delay-ms", str(PIECE_DELAY_MS)])
        cleanup.append(gate.close)
        env["TALVOR_GATE_URL"] = gate.url
        os.makedirs(home.data_dir)
        with open(os.path.join(home.data_dir, "invite_key"), "w") as f:
            f.write(KEY + "\n")

        sampler = Sampler(gate.process.pid, threading.Event())
        window = Window(launcher, env, sampler)
        cleanup.append(window.quit)
        command_line = CommandLine(launcher, env, stop)
        killer = Killer(window, kill_low, kill_high, stop)
        threads = [threading.Thread(target=t.run, daemon=True)
                   for t in (publisher, command_line, killer)]
        sampler_thread = threading.Thread(target=sampler.run, daemon=True)
        sampler_thread.start()
        start = time.monotonic()
        for thread in threads:
            thread.start()

        stalls = 0
        while time.monotonic() - start < seconds:
            try:
                if not window.alive():
                    window.start()
                window.step()
            except Exception as error:  # a killed launcher ends its session any way it can
                if window.alive():
                    # The window is there but stopped answering: a finding.
                    stalls += 1
                    window.unexpected.append(f"window stalled: {str(error)[:300]}")
                    window.quit()
        log("stopping the publisher, the command-line loop and the killer")
        stop.set()
        for thread in threads:
            thread.join(ACTION_TIMEOUT + 10)

        # One last update to the newest version, then a clean close.
        newest, archive = publisher.newest()
        deadline = time.monotonic() + 300
        installed = None
        while time.monotonic() < deadline:
            try:
                if not window.alive():
                    window.start()
                installed = window.step()
                if shows(installed, newest) and window.button().text == "Play":
                    window.step()  # a Play that must succeed
                    if not window.driver.find_all("#action-error p"):
                        break
            except Exception as error:
                stalls += 1
                window.unexpected.append(f"final update: {str(error)[:300]}")
                window.quit()
        else:
            failures.append(f"the window did not reach {newest} in 5 minutes")
        pid = window.pid
        if window.driver is not None:
            window.driver.close_window()
        if pid is not None:
            try:
                harness.wait_for(lambda: not window.alive(), timeout=60,
                                 what="the launcher to exit")
            except AssertionError as error:
                failures.append(f"the window did not close: {error}")
        window.quit()
        sampler.stop.set()
        sampler_thread.join()
        elapsed = time.monotonic() - start

        report(elapsed, publisher, window, command_line, killer, sampler, stalls, failures)
        check_installation(home.data_dir, newest, archive, failures)
        check_status(launcher, env, newest, failures)
        check_growth(window, sampler, failures)
        check_memory(sampler, start, elapsed, failures)
        check_leftovers(home.data_dir, failures)
        check_games(home.data_dir, failures)
        failures += window.unexpected + command_line.unexpected
    finally:
        for close in reversed(cleanup):
            try:
                close()
            except Exception as error:  # cleanup goes on
                print(f"cleanup: {error}", file=sys.stderr)
        subprocess.run(["rm", "-rf", work])

    print()
    if failures:
        print(f"SOAK FAILED ({len(failures)} problems, seed {seed}):")
        for failure in failures:
            print(f"  - {failure}")
        return 1
    print(f"SOAK PASSED (seed {seed})")
    return 0


def counts(table, key=str):
    return ", ".join(f"{key(k)} {v}" for k, v in sorted(table.items()))


def report(elapsed, publisher, window, command_line, killer, sampler, stalls, failures):
    print()
    print(f"ran {elapsed / 60:.1f} min: {publisher.number} versions published, "
          f"{killer.kills} kills, {window.starts} window starts, {stalls} stalls")
    print("kills during: " + ", ".join(f"{k} {v}" for k, v in sorted(killer.during.items())))
    print("window actions: " + ", ".join(f"{k} {v}" for k, v in sorted(window.actions.items())))
    if window.errors:
        print("window error box: " + counts(window.errors, repr))
    print("command line: " + counts(command_line.outcomes))
    if killer.kills == 0 and elapsed > 120:
        failures.append("no kill happened")
    if window.actions.get("Update", 0) == 0 or window.actions.get("Play", 0) == 0:
        failures.append("the window never updated or never played")
    if command_line.outcomes.get("play: started", 0) == 0:
        failures.append("no command-line play started the game")


def check_installation(data_dir, newest, archive, failures):
    path = os.path.join(data_dir, "current.json")
    try:
        with open(path) as f:
            record = json.load(f)
        version, install = record["version"], record["install_path"]
    except (OSError, ValueError, KeyError, TypeError) as error:
        failures.append(f"current.json unreadable: {error}")
        return
    print(f"installation: current.json names {version} at {install}")
    if version != newest:
        failures.append(f"current.json names {version}, the newest published is {newest}")
    if os.path.realpath(install) != os.path.realpath(os.path.join(data_dir, "versions", version)):
        failures.append(f"install_path {install} is not the folder of {version}")
    expected = {}
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            if not info.is_dir():
                expected[info.filename] = z.read(info)
    found = {}
    for directory, _, names in os.walk(install):
        for name in names:
            full = os.path.join(directory, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, install)] = f.read()
    if found != expected:
        missing = sorted(set(expected) - set(found))
        extra = sorted(set(found) - set(expected))
        differ = sorted(n for n in set(found) & set(expected) if found[n] != expected[n])
        failures.append(f"the installed folder differs from the archive: missing {missing}, "
                        f"extra {extra}, different {differ}")
    else:
        print(f"installation: {len(found)} files, each as in {os.path.basename(archive)}")


def check_status(launcher, env, newest, failures):
    """The launcher itself, started afresh, sees the newest version installed and current."""
    done = subprocess.run([launcher, "status"], env=env, capture_output=True, text=True,
                          timeout=ACTION_TIMEOUT, stdin=subprocess.DEVNULL)
    try:
        report = json.loads(done.stdout)
    except ValueError:
        failures.append(f"status after the run: exit {done.returncode}: {done.stderr.strip()}")
        return
    print(f"status after the run: {report.get('installedVersion')} {report.get('status')}")
    if report.get("installedVersion") != newest or report.get("status") != "upToDate":
        failures.append(f"status after the run: {done.stdout.strip()}")


def check_growth(window, sampler, failures):
    lives = {}
    for life, fds, threads, rss in window.idle:
        lives.setdefault(life, []).append((fds, threads, rss))
    longest = max(lives.values(), key=len, default=[])
    print(f"launcher lives: {len(lives)}, idle samples in the longest {len(longest)}")
    for life, values in sorted(lives.items()):
        for index, name in ((0, "open files"), (1, "threads")):
            series = [v[index] for v in values]
            if grew(series):
                failures.append(f"launcher life {life}: {name} grew: {series}")
    if longest:
        life = max(lives, key=lambda k: len(lives[k]))
        print("launcher (longest life, {} actions), idle: open files {} first, {}..{}, {} last; "
              "threads {}..{}".format(
                  len(longest), longest[0][0], min(v[0] for v in longest),
                  max(v[0] for v in longest), longest[-1][0],
                  min(v[1] for v in longest), max(v[1] for v in longest)))
        first, last = window.fds_first[life], window.fds_last[life]
        changed = {k: last.get(k, 0) - first.get(k, 0) for k in set(first) | set(last)}
        changed = {k: v for k, v in changed.items() if v}
        if changed:
            print("  descriptors, last minus first: " +
                  ", ".join(f"{k} {v:+d}" for k, v in sorted(changed.items())))
    gate = [s for _, s in sampler.gate]
    if gate:
        print("gate server: open files {}..{}, threads {}..{}, {} samples".format(
            min(s[0] for s in gate), max(s[0] for s in gate),
            min(s[1] for s in gate), max(s[1] for s in gate), len(gate)))
        for index, name in ((0, "open files"), (1, "threads")):
            series = [s[index] for s in gate]
            if grew(series):
                failures.append(f"gate server: {name} grew from {series[:5]}… "
                                f"to …{series[-5:]}")


def check_memory(sampler, start, elapsed, failures):
    """Peak resident memory per window of the run (an hour-equivalent: the
    run cut into ten pieces, a minute at least)."""
    window = max(60.0, elapsed / 10)
    peaks = {}
    for now, _, stats, engine in sampler.samples:
        index = int((now - start) // window)
        launcher, web = peaks.get(index, (0, 0))
        peaks[index] = (max(launcher, stats[2]), max(web, engine))
    print(f"peak resident memory per {window / 60:.1f}-minute window (launcher / its web engine):")
    for index in sorted(peaks):
        launcher, web = peaks[index]
        print(f"  {index * window / 60:5.1f} min: {launcher / 1024:7.1f} MiB / "
              f"{web / 1024:7.1f} MiB")
    ordered = [peaks[i] for i in sorted(peaks)]
    if len(ordered) >= 2:
        for index, name in ((0, "launcher"), (1, "web engine")):
            first, last = ordered[0][index], ordered[-1][index]
            # Flat: the last window within a quarter (and 16 MiB) of the first.
            if last > first * 1.25 + 16 * 1024:
                failures.append(f"{name} memory grew: peak {first / 1024:.1f} MiB in the first "
                                f"window, {last / 1024:.1f} MiB in the last")


def check_leftovers(data_dir, failures):
    tmp = os.path.join(data_dir, "tmp")
    left = os.listdir(tmp) if os.path.isdir(tmp) else []
    if left:
        failures.append(f"left in DATA_DIR/tmp: {left}")
    stray = []
    for directory, dirs, names in os.walk(data_dir):
        for name in dirs + names:
            if LEFTOVER.search(name):
                stray.append(os.path.relpath(os.path.join(directory, name), data_dir))
    if stray:
        failures.append(f"temporary files left: {stray}")
    versions = os.listdir(os.path.join(data_dir, "versions"))
    print(f"data folder: tmp {'empty' if not left else 'NOT empty'}, "
          f"{len(stray)} stray temporary files, {len(versions)} version folders")


def check_games(data_dir, failures):
    """The sample game exits at once: none may still run from the data folder."""
    running = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/cwd").startswith(data_dir):
                    running.append(f"{entry} ({harness.process_name(entry)})")
            except OSError:
                pass
    if running:
        failures.append(f"processes still running in the data folder: {running}")


if __name__ == "__main__":
    sys.exit(main())
