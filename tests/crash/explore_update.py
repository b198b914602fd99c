#!/usr/bin/env python3
"""Every state a crash can leave during an update, checked as the launcher sees it.

Runs the real command-line `update` against the development gate server
under strace (scenario `upgrade`: from 1.0.0 to 1.1.0; scenario `reinstall`:
1.1.0 again over the installed 1.1.0, as when a gate grants the installed
version; scenario `reinstall-two-renames`: the same on a system that cannot
exchange two directories in one step, as on Windows, where the installed copy
is parked and the new one renamed into its place), turns the trace into the file-system
operations below the data directory (fs_trace.py), and replays every prefix
of them under the persistence rules there. Each distinct state is built in a
freshly emptied data directory and must show, to the launcher's own code
(talvor_crash_check, after the one repair update and play make: a parked
copy of the installed version put back in its place): a readable current.json naming 1.0.0 or 1.1.0, whose
version directory holds that archive whole (every file with its content,
the link, the folders, nothing else) and in which the game binary is found;
once the update has reported its result, 1.1.0. From one state of each kind
(see state_class) the next `update` is run and must bring 1.1.0 whole.

  explore_update.py --launcher L --gate G --checker C [--mutation M --expect-broken]

Mutations show that the check can fail: `no-tree-sync` runs the update with
its sync of the unpacked tree made a no-op (strace injects success without
the call), `no-record-dir-sync` drops the sync of the data directory that
follows the rename of current.json from the recorded operations.
"""

import argparse
import collections
import functools
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fs_trace  # noqa: E402

KEY = "CRASH-STATES-KEY"
APP_ID = "com.kestrelworks.talvor-launcher"
OLD, NEW = "1.0.0", "1.1.0"


# --- The two builds ---------------------------------------------------------


def build_contents(version):
    """{relative path: ("f", bytes) | ("l", target) | ("d", b"")} of a build:
    tens of files in nested folders, a link, stored and deflated entries."""
    top = "" if version == OLD else "Talvor/"
    files = {f"{top}Talvor.exe": b"MZ" + f"game {version}\n".encode() * 40}
    for area in ("maps", "sounds", "textures/hi", "textures/lo", "scripts/ai/deep"):
        for i in range(6):
            body = f"{version} {area} {i}\n".encode() * (3 + 17 * i)
            files[f"{top}data/{area}/item{i}.bin"] = body
    files[f"{top}README.txt"] = f"Talvor {version}\n".encode()
    tree = {path: ("f", data) for path, data in files.items()}
    tree[f"{top}data/current"] = ("l", b"maps")
    tree[f"{top}data/empty/"] = ("d", b"")
    return tree


def write_archive(path, version):
    with zipfile.ZipFile(path, "w") as archive:
        for i, (name, (kind, content)) in enumerate(sorted(build_contents(version).items())):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            if kind == "l":
                info.external_attr = (0o120777 << 16)
            elif kind == "d":
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = (0o100644 << 16)
                info.compress_type = zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED
            archive.writestr(info, content)


@functools.lru_cache(maxsize=None)
def expected_tree(version):
    """The version directory of `version` as fs_trace.read_tree shows it."""
    out = {}
    for path, (kind, content) in build_contents(version).items():
        path = path.rstrip("/")
        parts = path.split("/")
        for depth in range(1, len(parts)):
            out["/".join(parts[:depth])] = ("d", b"")
        out[path] = (kind, content)
    return out


# --- Running the launcher ---------------------------------------------------


class Setup:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.home = os.path.join(work, "home")
        self.data_dir = os.path.join(self.home, APP_ID)
        self.builds = os.path.join(work, "builds")
        os.makedirs(self.builds)
        os.makedirs(self.home)
        self.gate = None
        self.url = None

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DBUS_", "XDG_", "TALVOR_"))}
        env.update(XDG_DATA_HOME=self.home, HOME=self.home, TALVOR_GATE_URL=self.url,
                   DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        return env

    def start_gate(self, *extra):
        self.gate = subprocess.Popen(
            [self.args.gate, "--builds", self.builds, "--key", KEY, "--quiet", *extra],
            stdout=subprocess.PIPE, text=True)
        self.url = self.gate.stdout.readline().strip()
        if not self.url.startswith("http"):
            raise SystemExit(f"the gate server did not start: {self.url!r}")

    def stop_gate(self):
        if self.gate:
            self.gate.send_signal(signal.SIGTERM)
            self.gate.wait(timeout=30)
            self.gate = None

    def launcher(self, *words, stdin=None, prefix=()):
        return subprocess.run(list(prefix) + [self.args.launcher, *words], input=stdin,
                              env=self.env(), cwd=self.work, capture_output=True, text=True,
                              timeout=300)


# Where the system has no exchange of two directories: renameat2 answers
# EINVAL, as it does for RENAME_EXCHANGE on such a file system.
WITHOUT_EXCHANGE = ["-e", "inject=renameat2:error=EINVAL"]


def next_update_prefix(scenario):
    if scenario != "reinstall-two-renames":
        return ()
    return ("strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=renameat2", *WITHOUT_EXCHANGE)


def traced_update(setup, mutation, scenario):
    trace = os.path.join(setup.work, "update.trace")
    strace = ["strace", "-f", "-qq", "-y", "-xx", "-s", str(1 << 22), "-e", "signal=none",
              "-e", "trace=" + ",".join(fs_trace.TRACED_CALLS), "-o", trace]
    if mutation == "no-tree-sync":
        strace += ["-e", "inject=syncfs:retval=0"]
    if scenario == "reinstall-two-renames":
        strace += WITHOUT_EXCHANGE
    run = setup.launcher("update", prefix=strace)
    if run.returncode != 0:
        raise SystemExit(f"the traced update failed ({run.returncode}):\n{run.stderr}")
    with open(trace, encoding="ascii", errors="replace") as f:
        return f.readlines()


# --- Checking one state -----------------------------------------------------


class Checker:
    def __init__(self, path):
        self.process = subprocess.Popen([path, NEW], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def look(self, data_dir):
        self.process.stdin.write(data_dir + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit("the checker ended")
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def tree_problems(root, version):
    """How the directory `root` differs from the build of `version`."""
    if not os.path.isdir(root):
        return [f"version directory {version} is missing"]
    found = {path: (kind, content) for path, kind, content in fs_trace.read_tree(root)}
    want = expected_tree(version)
    problems = []
    for path, (kind, content) in sorted(want.items()):
        got = found.get(path)
        if got is None:
            problems.append(f"{version}/{path} missing")
        elif got[0] != kind:
            problems.append(f"{version}/{path} is a {got[0]}, not a {kind}")
        elif got[1] != content:
            problems.append(f"{version}/{path} has {len(got[1])} bytes, not its {len(content)}"
                            + (" (zeros)" if got[1] and not got[1].strip(b"\0") else ""))
    problems += [f"{version}/{path} is not in the build" for path in sorted(set(found) - set(want))]
    return problems


def launcher_view_problems(checker, data_dir, must_be_new, versions=(OLD, NEW)):
    """What is wrong with the data directory as the launcher sees it."""
    seen = checker.look(data_dir)
    if seen["record"] != "readable":
        return seen, [f"current.json is {seen['record']}"]
    version = seen["installedVersion"]
    if version not in versions:
        return seen, [f"current.json names {version!r}"]
    problems = []
    if must_be_new and version != NEW:
        problems.append(f"the update reported success, but {version} is installed")
    want_path = os.path.join(data_dir, "versions", version)
    if seen["installPath"] != want_path:
        problems.append(f"current.json points to {seen['installPath']}")
    if not seen["binary"]:
        problems.append(f"no game binary: {seen['binaryError']}")
    problems += tree_problems(want_path, version)
    return seen, problems


def state_class(tree, seen):
    """What kind of state this is, for the next update: the version in force
    and how far each thing an update writes got."""
    paths = {path: (kind, content) for path, kind, content in tree}

    def version_dir(version):
        prefix = f"versions/{version}/"
        have = {p[len(prefix):]: v for p, v in paths.items() if p.startswith(prefix)}
        if f"versions/{version}" not in paths:
            return "absent"
        if not have:
            return "empty"
        return "whole" if have == expected_tree(version) else "partial"

    tmp = [p for p in paths if p.startswith("tmp/")]
    record_tmp = paths.get("current.json.tmp")
    return (
        seen.get("installedVersion"),
        "tmp:" + ("absent" if "tmp" not in paths else "files" if tmp else "empty"),
        "new:" + version_dir(NEW),
        "old:" + version_dir(OLD),
        "record.tmp:" + ("absent" if record_tmp is None else
                         "empty" if not record_tmp[1] else "written"),
        "others:" + ",".join(sorted(p for p in paths if p.count("/") <= 1 and not p.startswith(
            ("tmp", "versions/" + NEW, "versions/" + OLD, "current.json"))
            and p not in ("versions",))),
    )


def rebuild(data_dir, tree):
    if os.path.lexists(data_dir):
        shutil.rmtree(data_dir)
    os.mkdir(data_dir)
    fs_trace.build_tree(tree, data_dir)


# --- The exploration --------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--gate", required=True)
    parser.add_argument("--checker", required=True)
    parser.add_argument("--scenario", choices=["upgrade", "reinstall", "reinstall-two-renames"],
                        default="upgrade")
    parser.add_argument("--mutation", choices=["no-tree-sync", "no-record-dir-sync"])
    parser.add_argument("--expect-broken", action="store_true",
                        help="succeed only when broken states are found")
    parser.add_argument("--next-update", choices=["class", "all", "none"], default="class",
                        help="states from which the next update is run (default: one per class)")
    parser.add_argument("--single-loss-limit", type=int, default=64,
                        help="also lose each pending operation alone where at most this many are")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    for name in ("launcher", "gate", "checker"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    started = time.monotonic()

    # Thousands of small trees are built and removed: in memory when the
    # machine has a shared-memory file system, which is many times faster.
    shm = "/dev/shm"
    work = tempfile.mkdtemp(prefix="talvor-crash-",
                            dir=shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None)
    setup = Setup(args, work)
    try:
        first = OLD if args.scenario == "upgrade" else NEW
        versions = (OLD, NEW) if args.scenario == "upgrade" else (NEW,)
        write_archive(os.path.join(setup.builds, f"Talvor-{first}.zip"), first)
        setup.start_gate()
        os.makedirs(setup.data_dir)
        for words, stdin in ((("set-invite-key",), KEY + "\n"), (("update",), None)):
            run = setup.launcher(*words, stdin=stdin)
            if run.returncode != 0:
                raise SystemExit(f"{words[0]} failed before the recording:\n{run.stderr}")
        if args.scenario == "upgrade":
            write_archive(os.path.join(setup.builds, f"Talvor-{NEW}.zip"), NEW)
        else:
            # A newer version announced, the installed one granted.
            setup.stop_gate()
            setup.start_gate("--manifest-version", "1.2.0")

        recorder = fs_trace.Recorder(setup.data_dir, work)
        trace = traced_update(setup, args.mutation, args.scenario)
        for _tid, name, call_args, result, injected in fs_trace.parse_calls(trace):
            recorder.on_call(name, call_args, result, injected)
        ops = recorder.ops

        # The recording is complete when replaying all of it gives what the
        # real update left behind.
        final = fs_trace.State(recorder)
        for op in ops:
            final.apply(op)
        real = fs_trace.read_tree(setup.data_dir)
        if final.tree() != real:
            model, disk = dict((p, (k, c)) for p, k, c in final.tree()), dict(
                (p, (k, c)) for p, k, c in real)
            diff = sorted(p for p in set(model) | set(disk) if model.get(p) != disk.get(p))
            raise SystemExit(f"the recorded operations do not rebuild the real result: {diff[:10]}")

        if args.mutation == "no-record-dir-sync":
            renamed = next(i for i, op in enumerate(ops) if isinstance(op, fs_trace.Rename)
                           and op.ddir == 0 and op.dname == "current.json")
            drop = next(i for i in range(renamed, len(ops))
                        if isinstance(ops[i], fs_trace.Fsync) and ops[i].ino == 0)
            print(f"mutation: dropped #{drop} {recorder.notes[drop]}")
            del ops[drop]
            del recorder.notes[drop]
        if args.mutation == "no-tree-sync" and any(isinstance(op, fs_trace.Syncfs) for op in ops):
            raise SystemExit("the injected syncfs still shows in the trace")

        kinds = collections.Counter(type(op).__name__ for op in ops)
        print(f"recorded {len(ops)} operations below the data directory: "
              + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())))
        ack = next((i for i, op in enumerate(ops) if isinstance(op, fs_trace.Ack)), None)
        if ack is None:
            raise SystemExit("the update never reported its result")

        checker = Checker(args.checker)
        seen_trees = {}
        classes = {}
        generated = 0
        broken = []
        next_updates = 0
        for k, variant, tree in fs_trace.crash_states(recorder, args.single_loss_limit):
            generated += 1
            must_be_new = k > ack
            key = (fs_trace.tree_key(tree), must_be_new)
            if key in seen_trees:
                continue
            point = "before the update" if k == 0 else f"after #{k - 1} {recorder.notes[k - 1]}"
            seen_trees[key] = point
            rebuild(setup.data_dir, tree)
            seen, problems = launcher_view_problems(checker, setup.data_dir, must_be_new, versions)
            cls = state_class(tree, seen)
            again = args.next_update == "all" or (args.next_update == "class" and cls not in classes)
            classes.setdefault(cls, point)
            if not problems and again:
                next_updates += 1
                run = setup.launcher("update", prefix=next_update_prefix(args.scenario))
                if run.returncode != 0:
                    problems.append(f"the next update failed: {run.stderr.strip().splitlines()[-1:]}")
                else:
                    _, after = launcher_view_problems(checker, setup.data_dir, True, versions)
                    problems += [f"after the next update: {p}" for p in after]
            if problems:
                broken.append((point, variant, cls, problems))
        checker.close()

        elapsed = time.monotonic() - started
        print(f"scenario {args.scenario}: crash points: {len(ops) + 1}; states generated: {generated}; distinct states "
              f"checked: {len(seen_trees)}; state classes: {len(classes)}; next updates run: "
              f"{next_updates}; broken: {len(broken)}; time: {elapsed:.1f} s")
        for point, variant, cls, problems in broken[:12]:
            print(f"BROKEN {point} [{variant}] {cls[0]}: " + "; ".join(problems[:4]))
        if args.expect_broken:
            if not broken:
                print(f"the mutation {args.mutation} went unnoticed")
                return 1
            print(f"the mutation {args.mutation} was caught")
            return 0
        return 1 if broken else 0
    finally:
        setup.stop_gate()
        if args.keep:
            print(f"work folder: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
