"""The first play of a Windows build: the launcher creates its own Wine
prefix under the data directory, then starts the game through Wine. The
prefix it leaves is the one the other Wine tests of this run use."""

import os
import time
import unittest

import wine_support
from wine_support import harness


class FirstWindowsPlayTest(unittest.TestCase):
    def test_first_play_creates_the_prefix_under_the_data_directory(self):
        xvfb = harness.Xvfb()
        self.addCleanup(xvfb.close)
        player = wine_support.Player(xvfb.display, home=wine_support.setup_home())
        self.addCleanup(player.close)
        bus = harness.SessionBus(player.env)
        self.addCleanup(bus.close)
        player.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        player.serve("tälvor.example.test:7777")
        installed = player.run("update")
        self.assertEqual(installed.returncode, 0, installed.stderr)

        prefix = os.path.join(player.data_dir, "wine")
        self.assertEqual(prefix, wine_support.shared_prefix())
        self.addCleanup(wine_support.stop_wineserver, prefix)
        started = time.monotonic()
        played = player.run("play")
        print(f"first play, prefix creation included: {time.monotonic() - started:.1f} s")
        self.assertEqual(played.returncode, 0, played.stderr)

        harness.wait_for(lambda: os.path.exists(player.report), timeout=120,
                         what="the game's report")
        got = player.game_report()
        self.assertEqual(got["argv"][1:], ["tälvor.example.test:7777"])
        self.assertEqual(got["cwd_unix"], os.path.join(player.data_dir, "versions", "1.1.0",
                                                       "Talvor"))
        self.assertTrue(os.path.isdir(os.path.join(prefix, "drive_c", "windows")))
        self.assertTrue(os.path.isfile(os.path.join(player.data_dir, "wine.log")))
        # Wine's usual place is never touched, nor anything else outside the
        # data directory (no menu entries, no file associations).
        self.assertFalse(os.path.exists(os.path.join(player.home, ".wine")))
        outside = []
        for directory, _, names in os.walk(player.home):
            if os.path.commonpath([directory, player.data_dir]) != player.data_dir:
                outside += [os.path.join(directory, name) for name in names]
        self.assertEqual(outside, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
