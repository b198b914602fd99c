"""The two Windows programs under Wine: talvor-launcher.exe, of the GUI
subsystem, which opens the window and, given a command, shows where the
commands are instead of running it; and its console twin talvor-launcher.com,
which runs the commands and, started without one, starts the GUI program
beside it. (The commands themselves are cli_test's.)"""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_support  # noqa: E402
from wine_support import harness  # noqa: E402

APPLICATION = "com.kestrelworks.talvor-launcher"
TITLE = "Talvor Launcher"

TWIN = os.environ.get("TALVOR_LAUNCHER_EXE", "")
GUI = os.environ.get("TALVOR_LAUNCHER_GUI_EXE", "")
PROBE = os.environ.get("TALVOR_DIALOG_PROBE_EXE", "")
BACKEND = os.environ.get("TALVOR_WINDOW_BACKEND", "")

WINE = wine_support.Wine(os.environ.get("WINEPREFIX", ""), drop=("TALVOR_GATE_URL",))


def setUpModule():
    hint = "run through `ctest --preset windows` (./dev test windows)"
    wine_support.require((("TALVOR_LAUNCHER_EXE", TWIN), ("TALVOR_LAUNCHER_GUI_EXE", GUI),
                          ("TALVOR_DIALOG_PROBE_EXE", PROBE)), hint)
    if not BACKEND:
        raise RuntimeError(hint + "; missing: TALVOR_WINDOW_BACKEND")
    wine_support.require_own_prefix(WINE.prefix)
    # ./dev test windows starts a display for the whole pass, before the
    # prefix's server: a desktop process started without one gives no
    # program of the prefix a window. Run alone, the test has a display of
    # its own, and a server left running (perhaps started without one) goes
    # first.
    WINE.display = os.environ.get("DISPLAY", "")
    if not WINE.display:
        WINE.display = wine_support.own_display()
        for step in ("-k", "-w"):
            subprocess.run(["wineserver", step], env=WINE.env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)


def run(args, cwd=None):
    started = WINE.start(args, cwd=cwd)
    try:
        return started.finish()
    finally:
        started.close()


def windows_value(expression):
    _, out, _ = run(["cmd.exe", "/c", "echo", expression])
    return out.strip().splitlines()[-1]


class WindowsProgramsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        appdata = WINE.unix_path(windows_value("%APPDATA%"))
        cls.data_dir = os.path.join(appdata, APPLICATION)

    def setUp(self):
        shutil.rmtree(self.data_dir, ignore_errors=True)

    def test_the_gui_program_given_a_command_says_where_the_commands_are(self):
        twin = WINE.windows_path(TWIN)
        for command in (["status"], ["update"], ["set-invite-key"], ["--help"], ["--version"]):
            with self.subTest(command=command):
                gui = WINE.start([GUI] + command)
                self.addCleanup(gui.close)
                probe = WINE.start([PROBE, TITLE])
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
        twin = WINE.start([TWIN, "--no-such-option"])
        self.addCleanup(twin.close)
        status, out, _ = twin.finish()
        self.assertEqual((status, out), (0, ""))
        harness.wait_for(lambda: twin.stderr().strip().splitlines() == expected,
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
