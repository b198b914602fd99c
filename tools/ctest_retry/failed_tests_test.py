"""failed_tests.py on the JUnit file of a real CTest run: the expression it
prints selects the failed tests and no other, and each retry says why
(python3 -m unittest -v failed_tests_test, from this folder; CTEST names the
ctest program, else the one on PATH)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CTEST = os.environ.get("CTEST") or shutil.which("ctest")

# Names with characters that mean something in a regular expression, one
# failure with a telling line among noise, one without any output.
TESTS = """
add_test([=[passes]=] /bin/sh -c "echo fine")
add_test([=[e2e.page+[x] (1)]=] /bin/sh -c "echo noise; echo 'FAIL: test_key (page_test.KeyScreen)'; echo more noise; exit 1")
add_test([=[e2e.page]=] /bin/sh -c "echo not the one above")
add_test([=[silent]=] /bin/sh -c "exit 3")
"""


@unittest.skipUnless(CTEST, "no ctest")
class FailedTestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="talvor-failed-tests-")
        with open(os.path.join(cls.dir, "CTestTestfile.cmake"), "w") as f:
            f.write(TESTS)
        cls.junit = os.path.join(cls.dir, "junit.xml")
        run = subprocess.run([CTEST, "--output-junit", cls.junit], cwd=cls.dir,
                             capture_output=True, text=True)
        assert run.returncode != 0, run.stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def failed_tests(self, *args):
        return subprocess.run([sys.executable, os.path.join(HERE, "failed_tests.py"), *args],
                              capture_output=True, text=True, check=True)

    def selected(self, regex):
        run = subprocess.run([CTEST, "-N", "--tests-regex", f"^({regex})$"], cwd=self.dir,
                             capture_output=True, text=True, check=True)
        return sorted(line.split(": ", 1)[1] for line in run.stdout.splitlines()
                      if line.strip().startswith("Test") and ": " in line)

    def test_the_expression_selects_exactly_the_failed_tests(self):
        for attempt in ("1", "3"):
            with self.subTest(attempt=attempt):
                regex = self.failed_tests(self.junit, attempt, "3").stdout.strip()
                self.assertEqual(self.selected(regex), ["e2e.page+[x] (1)", "silent"])

    def test_a_retry_names_the_test_and_the_lines_it_failed_with(self):
        err = self.failed_tests(self.junit, "1", "3").stderr
        self.assertIn("==> RETRY e2e.page+[x] (1) (try 2 of 3): it failed after", err)
        self.assertIn("==>     FAIL: test_key (page_test.KeyScreen)", err)
        self.assertNotIn("noise", err)
        self.assertIn("==> RETRY silent (try 2 of 3)", err)

    def test_the_last_try_announces_no_retry(self):
        self.assertEqual(self.failed_tests(self.junit, "3", "3").stderr, "")

    def test_an_unreadable_file_names_no_test(self):
        broken = os.path.join(self.dir, "broken.xml")
        with open(broken, "w") as f:
            f.write("<testsuite><testcase")
        for path in (broken, os.path.join(self.dir, "missing.xml")):
            with self.subTest(path=path):
                self.assertEqual(self.failed_tests(path, "1", "3").stdout.strip(), "")


if __name__ == "__main__":
    unittest.main()
