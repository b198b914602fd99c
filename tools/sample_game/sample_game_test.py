#!/usr/bin/env python3
"""Unpacks the sample builds as a launcher would and runs the game in them.

sample_game_test.py WINDOWS_BUILDS_DIR NATIVE_BUILDS_DIR

The native builds are run here; the Windows builds are checked for their
layout and header (running them takes Wine, which the Wine tests set up).
"""

import json
import os
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

BUILDS = None
WINDOWS_BUILDS = None


class SampleBuildTest(unittest.TestCase):
    def test_builds_unpack_to_a_runnable_game_that_reports_what_it_got(self):
        layouts = {
            "1.0.0": ("Talvor.exe", ["Talvor.exe", "data", "version.txt"]),
            "1.1.0": ("Talvor/Talvor.exe", ["Talvor"]),
        }
        for version, (binary, top_level) in layouts.items():
            with self.subTest(version=version), tempfile.TemporaryDirectory() as tmp:
                archive = os.path.join(BUILDS, f"Talvor-{version}.zip")
                with zipfile.ZipFile(archive) as z:
                    self.assertIn(binary, z.namelist())
                    self.assertIsNone(z.testzip())
                # libarchive, like the launcher, restores the Unix mode.
                subprocess.run(["bsdtar", "-xf", archive, "-C", tmp], check=True)
                game = os.path.join(tmp, binary)
                self.assertEqual(stat.S_IMODE(os.stat(game).st_mode), 0o755)
                with open(os.path.join(os.path.dirname(game), "version.txt")) as f:
                    self.assertEqual(f.read().strip(), version)

                report = os.path.join(tmp, "report.json")
                env = dict(os.environ, TALVOR_SAMPLE_GAME_REPORT=report,
                           TALVOR_SAMPLE_GAME_LINGER_MS="0",
                           TALVOR_SAMPLE_GAME_REPORT_ENV="TALVOR_PROBE,TALVOR_UNSET_PROBE",
                           TALVOR_PROBE="probe \"value\"")
                env.pop("TALVOR_UNSET_PROBE", None)
                workdir = os.path.dirname(game)
                result = subprocess.run([game, "game server:7000"], cwd=workdir, env=env,
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("game server:7000", result.stdout)
                with open(report) as f:
                    lines = f.read().splitlines()
                self.assertEqual(len(lines), 1)
                got = json.loads(lines[0])
                self.assertEqual(got["argv"], [game, "game server:7000"])
                self.assertEqual(got["cwd"], workdir)
                self.assertIsInstance(got["pid"], int)
                self.assertEqual(got["env"], {"TALVOR_PROBE": "probe \"value\"",
                                              "TALVOR_UNSET_PROBE": None})
                self.assertEqual(sorted(os.listdir(tmp)), sorted(top_level + ["report.json"]))

    def test_windows_builds_hold_a_64_bit_windows_program(self):
        layouts = {"1.0.0": "Talvor.exe", "1.1.0": "Talvor/Talvor.exe"}
        for version, binary in layouts.items():
            with self.subTest(version=version), tempfile.TemporaryDirectory() as tmp:
                archive = os.path.join(WINDOWS_BUILDS, f"Talvor-{version}.zip")
                subprocess.run(["bsdtar", "-xf", archive, "-C", tmp], check=True)
                with open(os.path.join(tmp, binary), "rb") as f:
                    data = f.read()
                self.assertEqual(data[:2], b"MZ")
                (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
                self.assertEqual(data[pe_offset:pe_offset + 4], b"PE\0\0")
                (machine,) = struct.unpack_from("<H", data, pe_offset + 4)
                self.assertEqual(machine, 0x8664)
                # Optional header magic 0x20b: PE32+.
                (magic,) = struct.unpack_from("<H", data, pe_offset + 24)
                self.assertEqual(magic, 0x20B)
                with open(os.path.join(os.path.dirname(os.path.join(tmp, binary)),
                                       "version.txt")) as f:
                    self.assertEqual(f.read().strip(), version)

    def test_unwritable_report_is_a_failure(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["bsdtar", "-xf", os.path.join(BUILDS, "Talvor-1.0.0.zip"), "-C", tmp],
                           check=True)
            env = dict(os.environ, TALVOR_SAMPLE_GAME_LINGER_MS="0",
                       TALVOR_SAMPLE_GAME_REPORT=os.path.join(tmp, "missing", "report.json"))
            result = subprocess.run([os.path.join(tmp, "Talvor.exe")], env=env,
                                    capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 1)
            self.assertIn("cannot write", result.stderr)


if __name__ == "__main__":
    WINDOWS_BUILDS = sys.argv.pop(1)
    BUILDS = sys.argv.pop(1)
    unittest.main(verbosity=2)
