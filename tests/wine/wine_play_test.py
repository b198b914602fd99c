"""`play` of the Windows sample build through Wine in the command-line mode,
with the launcher in the C locale, in the prefix of this test run."""

import os
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest
import zipfile

import wine_support
from wine_support import harness

DISPLAY = None


def setUpModule():
    global DISPLAY
    xvfb = harness.Xvfb()
    unittest.addModuleCleanup(xvfb.close)
    DISPLAY = xvfb.display
    unittest.addModuleCleanup(wine_support.stop_wineserver, wine_support.shared_prefix())


def pe_header(machine):
    """The start of a Windows program for `machine`: DOS stub, PE header."""
    dos = bytearray(0x80)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x80)
    return bytes(dos) + b"PE\0\0" + struct.pack("<H", machine) + bytes(64)


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class WindowsPlayTest(unittest.TestCase):
    def setUp(self):
        self.player = wine_support.Player(DISPLAY)
        self.addCleanup(self.player.close)
        self.player.env["TALVOR_WINEPREFIX"] = wine_support.shared_prefix()
        self.player.env["TALVOR_SAMPLE_GAME_REPORT_ENV"] = "WINEPREFIX,WINEDEBUG"
        self.player.serve("play.example.test:7777")
        installed = self.player.run("update")
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.game_dir = os.path.join(self.player.data_dir, "versions", "1.1.0", "Talvor")
        # A folder that holds no wine, for runs that must not find one on PATH.
        self.empty_path = tempfile.mkdtemp(prefix="talvor-no-wine-")
        self.addCleanup(shutil.rmtree, self.empty_path)

    def play(self, **env):
        if os.path.exists(self.player.report):
            os.remove(self.player.report)
        return self.player.run("play", **env)

    def wait_for_report(self):
        try:
            harness.wait_for(lambda: os.path.exists(self.player.report), timeout=60,
                             what="the game's report")
        except AssertionError as error:
            raise AssertionError(f"{error}\n{self.player.wine_state()}") from None
        return self.player.game_report()

    def test_the_server_reaches_the_game_as_one_unchanged_argument(self):
        servers = [
            "game server:7000",
            "tälvor.example.test:7777",
            'say "hello" to:7000',
            "%PATH%:7000",
            "C:\\games\\",
            "a folder\\",
        ]
        # LC_ALL outranks the launcher's fix of LC_CTYPE unless it is fixed too.
        cases = [(server, {}) for server in servers] + [("tälvor:7000", {"LC_ALL": "C"})]
        for server, env in cases:
            with self.subTest(server=server, env=env):
                self.player.serve(server)
                played = self.play(**env)
                self.assertEqual(played.returncode, 0, played.stderr)
                got = self.wait_for_report()
                self.assertEqual(got["argv"][1:], [server])
                # The game starts in its own folder, as Wine names it.
                self.assertEqual(got["cwd_unix"], self.game_dir)
                self.assertEqual(got["cwd"], "Z:" + self.game_dir.replace("/", "\\"))
                self.assertEqual(got["env"], {"WINEPREFIX": wine_support.shared_prefix(),
                                              "WINEDEBUG": "-all"})
        self.assertTrue(os.path.isfile(os.path.join(self.player.data_dir, "wine.log")))
        self.assertFalse(os.path.exists(os.path.join(self.player.home, ".wine")))

    def test_without_wine_the_play_fails_and_says_what_to_install(self):
        played = self.play(PATH=self.empty_path)
        self.assertNotEqual(played.returncode, 0)
        self.assertEqual(played.stderr.strip(),
                         "failed to start the game: Talvor.exe is a Windows program and no Wine "
                         "was found (install the wine package or set TALVOR_WINE)")
        self.assertFalse(os.path.exists(self.player.report))

    def test_the_runner_named_by_talvor_wine_is_used(self):
        wine = shutil.which("wine")
        self.assertIsNotNone(wine)
        calls = os.path.join(self.empty_path, "calls")
        wrapper = os.path.join(self.empty_path, "..", os.path.basename(self.empty_path) + "-wrap")
        write_script(wrapper, f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{calls}"\nexec "{wine}" "$@"\n')
        self.addCleanup(os.remove, wrapper)
        # No wine on PATH: only the wrapper can have started the game. A
        # WINEDEBUG of the player's own is left as it is.
        played = self.play(PATH=self.empty_path, TALVOR_WINE=wrapper, WINEDEBUG="fixme-all")
        self.assertEqual(played.returncode, 0, played.stderr)
        got = self.wait_for_report()
        self.assertEqual(got["argv"][1:], ["play.example.test:7777"])
        self.assertEqual(got["env"]["WINEDEBUG"], "fixme-all")
        with open(calls) as f:
            self.assertEqual(f.read().splitlines(),
                             [os.path.join(self.game_dir, "Talvor.exe"), "play.example.test:7777"])

    def test_the_game_outlives_the_launcher(self):
        # The window stays open until it is closed.
        played = self.play(TALVOR_SAMPLE_GAME_LINGER_MS="")
        self.assertEqual(played.returncode, 0, played.stderr)
        self.wait_for_report()
        # The launcher has exited; the game still runs.
        games = wine_support.game_processes(self.player.report)
        for pid in games:
            self.addCleanup(os.kill, pid, signal.SIGKILL)
        self.assertNotEqual(games, [])
        for pid in games:
            with open(f"/proc/{pid}/stat") as f:
                self.assertNotIn(f.read().rsplit(")", 1)[1].split()[0], ("Z", "X"))

    def test_a_prefix_that_cannot_be_created_fails_the_play(self):
        calls = os.path.join(self.empty_path, "calls")
        broken = os.path.join(self.empty_path, "broken-wine")
        write_script(broken, f'#!/bin/sh\necho "$@" >> "{calls}"\n'
                             'echo "cannot set up the prefix here"\nexit 3\n')
        prefix = os.path.join(self.empty_path, "new-prefix")
        played = self.play(TALVOR_WINE=broken, TALVOR_WINEPREFIX=prefix)
        self.assertNotEqual(played.returncode, 0)
        log = os.path.join(self.player.data_dir, "wine.log")
        self.assertEqual(played.stderr.strip(),
                         f"failed to start the game: the Wine prefix {prefix} could not be created "
                         f"(wineboot exited with status 3); Wine's log is {log}")
        with open(log) as f:
            self.assertEqual(f.read(), "cannot set up the prefix here\n")
        with open(calls) as f:
            self.assertEqual(f.read(), "wineboot -i\n")

    def test_the_log_of_the_play_before_is_kept_as_wine_log_1(self):
        # A runner that fails to set a prefix up, saying which attempt it is.
        counter = os.path.join(self.empty_path, "attempts")
        broken = os.path.join(self.empty_path, "counting-wine")
        write_script(broken, f'#!/bin/sh\necho x >> "{counter}"\n'
                             f'echo "attempt $(wc -l < "{counter}")"\nexit 3\n')
        prefix = os.path.join(self.empty_path, "never-made")
        log = os.path.join(self.player.data_dir, "wine.log")
        previous = log + ".1"
        if os.path.exists(log):
            os.remove(log)
        self.assertFalse(os.path.exists(previous))
        for attempt in (1, 2, 3):
            played = self.play(TALVOR_WINE=broken, TALVOR_WINEPREFIX=prefix)
            self.assertNotEqual(played.returncode, 0)
            with open(log) as f:
                self.assertEqual(f.read(), f"attempt {attempt}\n")
            if attempt == 1:
                self.assertFalse(os.path.exists(previous))
            else:
                with open(previous) as f:
                    self.assertEqual(f.read(), f"attempt {attempt - 1}\n")

    def test_windows_programs_wine_cannot_run_here_are_refused(self):
        cases = [
            ("1.2.0", 0x014C, "failed to start the game: Talvor.exe is a 32-bit Windows program; "
                              "it needs a 32-bit Wine, which this launcher does not set up"),
            ("1.3.0", 0xAA64, "failed to start the game: Talvor.exe is a Windows program for "
                              "another processor (machine type 0xaa64)"),
        ]
        for version, machine, error in cases:
            with self.subTest(machine=hex(machine)):
                builds = tempfile.mkdtemp(prefix="talvor-builds-")
                self.addCleanup(shutil.rmtree, builds)
                with zipfile.ZipFile(os.path.join(builds, f"Talvor-{version}.zip"), "w") as z:
                    z.writestr("Talvor.exe", pe_header(machine))
                self.player.serve("play.example.test:7777", builds=builds)
                installed = self.player.run("update")
                self.assertEqual(installed.returncode, 0, installed.stderr)
                played = self.play()
                self.assertNotEqual(played.returncode, 0)
                self.assertEqual(played.stderr.strip(), error)


if __name__ == "__main__":
    unittest.main(verbosity=2)
