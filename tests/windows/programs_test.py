"""The two Windows programs under Wine: talvor-launcher.exe, of the GUI
subsystem, which opens the window and, given a command, shows where the
commands are instead of running it; and its console twin talvor-launcher.com,
which runs the commands and, started without one, starts the GUI program
beside it. (The commands themselves are cli_test's.)"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import harness  # noqa: E402

APPLICATION = "com.kestrelworks.talvor-launcher"
TITLE = "Talvor Launcher"

TWIN = os.environ.get("TALVOR_LAUNCHER_EXE", "")
GUI = os.environ.get("TALVOR_LAUNCHER_GUI_EXE", "")
PROBE = os.environ.get("TALVOR_DIALOG_PROBE_EXE", "")
BACKEND = os.environ.get("TALVOR_WINDOW_BACKEND", "")
PREFIX = os.environ.get("WINEPREFIX", "")

DISPLAY = None


def setUpModule():
    global DISPLAY
    missing = [name for name, path in (("TALVOR_LAUNCHER_EXE", TWIN),
                                       ("TALVOR_LAUNCHER_GUI_EXE", GUI),
                                       ("TALVOR_DIALOG_PROBE_EXE", PROBE))
               if not os.path.exists(path)]
    if missing or not BACKEND:
        raise RuntimeError("run through `ctest --preset windows` (./dev test windows); missing: " +
                           ", ".join(missing or ["TALVOR_WINDOW_BACKEND"]))
    if not PREFIX:
        raise RuntimeError("WINEPREFIX is not set: this test deletes the launcher's data folder "
                           "in the prefix, so it runs only in the test preset's own prefix")
    # ./dev test windows starts a display for the whole pass, before the
    # prefix's server: a desktop process started without one gives no
    # program of the prefix a window. Run alone, the test has a display of
    # its own, and a server left running (perhaps started without one) goes
    # first.
    DISPLAY = os.environ.get("DISPLAY", "")
    if not DISPLAY:
        xvfb = harness.Xvfb()
        unittest.addModuleCleanup(xvfb.close)
        DISPLAY = xvfb.display
        for step in ("-k", "-w"):
            subprocess.run(["wineserver", step], env=wine_env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)


def wine_env():
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("LC_") and name not in ("LANGUAGE", "TALVOR_GATE_URL")}
    env.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", LANG="C.UTF-8", DISPLAY=DISPLAY)
    return env


class Started:
    """A Windows program running under Wine, its output in files (the
    prefix's background processes inherit a program's standard handles and
    would hold pipes open)."""

    def __init__(self, args, cwd=None):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(["wine"] + args, env=wine_env(), stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=self.err, cwd=cwd)

    def read(self, stream):
        stream.seek(0)
        return stream.read().decode(errors="replace")

    def finish(self):
        try:
            status = self.process.wait(timeout=300)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        return status, self.read(self.out), self.read(self.err)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.out.close()
        self.err.close()


def run(args, cwd=None):
    started = Started(args, cwd)
    try:
        return started.finish()
    finally:
        started.close()


def windows_value(expression):
    _, out, _ = run(["cmd.exe", "/c", "echo", expression])
    return out.strip().splitlines()[-1]


def windows_path(path):
    return run(["winepath.exe", "-w", path])[1].strip()


class WindowsProgramsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        appdata = run(["winepath.exe", "-u", windows_value("%APPDATA%")])[1].strip()
        cls.data_dir = os.path.join(appdata, APPLICATION)

    def setUp(self):
        shutil.rmtree(self.data_dir, ignore_errors=True)

    def test_the_gui_program_given_a_command_says_where_the_commands_are(self):
        twin = windows_path(TWIN)
        for command in (["status"], ["update"], ["set-invite-key"], ["--help"], ["--version"]):
            with self.subTest(command=command):
                gui = Started([GUI] + command)
                self.addCleanup(gui.close)
                probe = Started([PROBE, TITLE])
                self.addCleanup(probe.close)
                # The program cannot end before the box is pressed, unless it
                # showed none.
                harness.wait_for(lambda: probe.process.poll() is not None or
                                 gui.process.poll() is not None, timeout=150,
                                 what="the message box or the program's end")
                if probe.process.poll() is None:
                    status, out, err = gui.finish()
                    self.fail(f"no message box; the program ended with {status}: {err}")
                probe_status, said, _ = probe.finish()
                said = said.replace("\r\n", "\n")
                status, out, err = gui.finish()
                self.assertEqual(probe_status, 0, "no message box")
                # Where the twin is, and how a command is typed in a console.
                self.assertIn(twin + "\n", said)
                self.assertIn("talvor-launcher status\n", said)
                self.assertIn("console", said)
                self.assertEqual((status, out), (2, ""), err)
                # The command did not run: nothing resolved the data folder.
                self.assertFalse(os.path.exists(self.data_dir))

    def test_the_twin_without_a_command_starts_the_gui_program_and_returns(self):
        # An option the window does not know: the GUI program, started with
        # the twin's arguments, says so on the standard error it inherited.
        if BACKEND == "none":
            expected = ["talvor-launcher: cannot start the window: this build has no window; "
                        "use its commands (talvor-launcher --help)"]
        else:
            expected = ["talvor-launcher: unknown option --no-such-option",
                        "Try 'talvor-launcher --help' for more information."]
        twin = Started([TWIN, "--no-such-option"])
        self.addCleanup(twin.close)
        status, out, _ = twin.finish()
        self.assertEqual((status, out), (0, ""))
        harness.wait_for(lambda: twin.read(twin.err).strip().splitlines() == expected,
                         timeout=120, what="the GUI program's lines on the twin's standard error")

    def test_the_twin_runs_the_commands_with_their_exit_statuses(self):
        # Named in full, and by the bare name typed in a console in the
        # programs' folder, where the command processor finds the .com before
        # the .exe.
        folder = os.path.dirname(TWIN)
        for command, status, stream, line in (
                (["--version"], 0, "out", "talvor-launcher 0.1.0"),
                (["statsu"], 2, "err", "talvor-launcher: unknown command 'statsu'; did you mean")):
            for how, args in (("in full", [TWIN] + command),
                              ("typed", ["cmd.exe", "/c", "talvor-launcher"] + command)):
                with self.subTest(command=command, how=how):
                    done, out, err = run(args, cwd=folder)
                    self.assertEqual(done, status, err)
                    self.assertTrue((out if stream == "out" else err).startswith(line),
                                    (out, err))


if __name__ == "__main__":
    unittest.main()
