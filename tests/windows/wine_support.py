"""What the tests under Wine share: the checks that they run where they
should, a display, the environment of a Windows program, and running one
with its output in files.

Output goes to files, never to pipes: the prefix's background processes
(started by whichever program comes first) inherit a program's standard
handles and would hold a pipe open for as long as they run."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import harness  # noqa: E402

# The development gate server of the Linux build.
GATE_SERVER = os.environ.get("TALVOR_GATE_SERVER", "")
# How a test under `ctest --preset windows` is meant to be run.
CTEST_HINT = ("run through `ctest --preset windows` after building the dev preset "
              "(./dev test windows does both)")


def require(programs, hint=CTEST_HINT):
    """Fails the module unless every (variable, path) of `programs` names a
    file."""
    missing = [name for name, path in programs if not path or not os.path.exists(path)]
    if missing:
        raise RuntimeError(hint + "; missing: " + ", ".join(missing))


def require_own_prefix(prefix, what="data folder"):
    if not prefix:
        raise RuntimeError(f"WINEPREFIX is not set: this test deletes the launcher's {what} "
                           "in the prefix, so it runs only in the test preset's own prefix")


def own_display():
    """A virtual display for the module's tests."""
    xvfb = harness.Xvfb()
    unittest.addModuleCleanup(xvfb.close)
    return xvfb.display


def gate_server(builds, key, *extra):
    return harness.GateServer(GATE_SERVER, builds=builds, key=key, extra=["--quiet", *extra])


class Wine:
    """One Wine prefix and display, and the environment its programs get:
    this one without the locale's variables (LANG picks the code page), those
    named in `drop` or starting with one of `drop_prefixes`, and with
    `always` added."""

    def __init__(self, prefix, display=None, drop=(), drop_prefixes=(), **always):
        self.prefix = prefix
        self.display = display
        self.drop = ("LANGUAGE", *drop)
        self.drop_prefixes = ("LC_", *drop_prefixes)
        self.always = always

    def env(self, **extra):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(self.drop_prefixes) and name not in self.drop}
        env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", LANG="C.UTF-8",
                   DISPLAY=self.display, **self.always)
        env.update(extra)
        return env

    def run(self, args, env=None, stdin=b"", timeout=300, cwd=None):
        """Runs a Windows program to its end; `stdin`: bytes, or None for no
        input at all."""
        given = {"stdin": subprocess.DEVNULL} if stdin is None else {"input": stdin}
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(["wine"] + args, env=self.env() if env is None else env,
                                  stdout=out, stderr=err, timeout=timeout, cwd=cwd, **given)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())

    def unix_path(self, windows_path):
        return self.run(["winepath.exe", "-u", windows_path]).stdout.decode().strip()

    def windows_path(self, path):
        return self.run(["winepath.exe", "-w", path]).stdout.decode().strip()

    def start(self, args, env=None, cwd=None):
        return Started(["wine"] + args, self.env() if env is None else env, cwd)


class Started:
    """A program started in the background, its output in files."""

    def __init__(self, args, env, cwd=None):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=self.out,
                                        stderr=self.err, cwd=cwd)

    def read(self, stream):
        stream.seek(0)
        return stream.read().decode(errors="replace")

    def stderr(self):
        return self.read(self.err)

    def finish(self, timeout=300):
        """(status, output, error output) once the program has ended."""
        try:
            status = self.process.wait(timeout=timeout)
        finally:
            harness.stop(self.process)
        return status, self.read(self.out), self.read(self.err)

    def close(self):
        harness.stop(self.process)
        self.out.close()
        self.err.close()
