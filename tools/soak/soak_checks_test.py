"""The soak's end checks on small made-up states, each shown failing on the
fault it is there for (python3 -m unittest -v soak_checks_test, from this
folder)."""

import json
import os
import shutil
import tempfile
import unittest
import zipfile

import soak


class Dirs(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="talvor-soak-test-")
        self.addCleanup(shutil.rmtree, self.data)

    def write(self, relative, data=b""):
        path = os.path.join(self.data, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path


class GrowthTest(unittest.TestCase):
    def test_table(self):
        cases = [
            ([28, 28, 27, 28, 28, 28, 27, 28, 28], False),  # comes and goes
            ([28, 28, 28, 35, 35, 35, 35, 35, 35], False),  # one step up, then flat
            ([28, 29, 30, 31, 32, 33, 34, 35, 36], True),  # one more each time
            ([28, 28, 28, 30, 30, 30, 32, 32, 32], True),  # in steps, still rising
            ([28, 29, 30, 31, 32], False),  # too few samples to say
        ]
        for values, expected in cases:
            with self.subTest(values=values):
                self.assertEqual(soak.grew(values), expected)


class InstallationTest(Dirs):
    def install(self, version, files, folder=""):
        archives = tempfile.mkdtemp(prefix="talvor-soak-test-")
        self.addCleanup(shutil.rmtree, archives)
        archive = os.path.join(archives, f"Talvor-{version}.zip")
        with zipfile.ZipFile(archive, "w") as z:
            for name, data in files.items():
                z.writestr(folder + name, data)
        install = os.path.join(self.data, "versions", version)
        for name, data in files.items():
            self.write(os.path.join("versions", version, folder + name), data)
        with open(os.path.join(self.data, "current.json"), "w") as f:
            json.dump({"version": version, "install_path": install}, f)
        return archive, install

    def check(self, newest, archive):
        failures = []
        soak.check_installation(self.data, newest, archive, failures)
        return failures

    def test_whole_installation_passes(self):
        archive, _ = self.install("1.0.3", {"Talvor.exe": b"game", "data/readme.txt": b"r"},
                                  folder="Talvor/")
        self.assertEqual(self.check("1.0.3", archive), [])

    def test_faults_are_reported(self):
        cases = {
            "a file cut short": lambda install: open(
                os.path.join(install, "Talvor.exe"), "wb").write(b"ga"),
            "a file missing": lambda install: os.unlink(os.path.join(install, "data/readme.txt")),
            "an extra file": lambda install: open(os.path.join(install, "extra"), "wb").close(),
            "current.json unreadable": lambda install: open(
                os.path.join(self.data, "current.json"), "w").write('{"version": '),
        }
        for name, fault in cases.items():
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.data, "versions"), ignore_errors=True)
                archive, install = self.install("1.0.3", {"Talvor.exe": b"game",
                                                          "data/readme.txt": b"r"})
                fault(install)
                self.assertNotEqual(self.check("1.0.3", archive), [])

    def test_an_older_version_is_reported(self):
        archive, _ = self.install("1.0.2", {"Talvor.exe": b"game"})
        self.assertIn("the newest published is 1.0.3", self.check("1.0.3", archive)[0])


class LeftoversTest(Dirs):
    def test_table(self):
        cases = [
            ([], True),
            (["tmp/Talvor-1.0.4.zip"], False),
            (["current.json.tmp"], False),
            (["versions/.1.0.4.staging/Talvor.exe"], False),
            (["versions/1.0.4.parked/Talvor.exe"], False),
            (["versions/1.0.4/Talvor.exe"], True),
        ]
        for files, clean in cases:
            with self.subTest(files=files):
                shutil.rmtree(self.data)
                os.makedirs(os.path.join(self.data, "tmp"))
                os.makedirs(os.path.join(self.data, "versions"))
                for name in files:
                    self.write(name)
                failures = []
                soak.check_leftovers(self.data, failures)
                self.assertEqual(failures == [], clean, failures)


class MemoryTest(unittest.TestCase):
    def test_flat_and_growing(self):
        def samples(first_kb, last_kb):
            return [(0.0, 1, (30, 22, first_kb), first_kb), (130.0, 1, (30, 22, last_kb), first_kb)]
        for last_kb, flat in ((160 * 1024, True), (260 * 1024, False)):
            with self.subTest(last_kb=last_kb):
                sampler = soak.Sampler(0, None)
                sampler.samples = samples(160 * 1024, last_kb)
                failures = []
                soak.check_memory(sampler, 0.0, 180.0, failures)
                self.assertEqual(failures == [], flat, failures)


if __name__ == "__main__":
    unittest.main()
