"""Reads the JUnit file of a CTest run and prints the tests that failed, as
one regular expression for `ctest --tests-regex "^(...)$"` (nothing when none
failed or the file cannot be read). Unless this was the last try, each failed
test is announced on standard error with the lines it failed with, so that a
pattern among retries shows instead of hiding.

    failed_tests.py JUNIT TRY TRIES
"""

import re
import sys
import xml.etree.ElementTree as ET

FAILED = ("fail", "failed", "error")
REASON = re.compile(r"^(FAIL|ERROR):|Error\b|Exception\b|[Tt]imed? ?out|failed")


def failed_cases(path):
    """The failed test cases of the JUnit file, or [] when it cannot be read."""
    try:
        cases = list(ET.parse(path).getroot().iter("testcase"))
    except (OSError, ET.ParseError):
        return []
    return [case for case in cases if case.get("status") in FAILED]


def reason(case):
    """The lines of a failed case's output that say why, else its last ones."""
    output = [line.strip() for line in (case.findtext("system-out") or "").splitlines()]
    output = [line for line in output if line]
    return [line for line in output if REASON.search(line)][-12:] or output[-5:]


def main(argv):
    path, attempt, tries = argv[1], int(argv[2]), int(argv[3])
    names = []
    for case in failed_cases(path):
        name = case.get("name", "?")
        names.append(re.escape(name))
        if attempt >= tries:
            continue
        seconds = float(case.get("time", "0"))
        print(f"==> RETRY {name} (try {attempt + 1} of {tries}): it failed after {seconds:.0f} s with:",
              file=sys.stderr)
        for line in reason(case) or ["(no output: killed at its time limit?)"]:
            print(f"==>     {line[:300]}", file=sys.stderr)
    print("|".join(names))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
