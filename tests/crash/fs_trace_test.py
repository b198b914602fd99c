"""The trace reader and the persistence rules of the crash-state replay."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fs_trace  # noqa: E402


def hx(text):
    return "".join(f"\\x{b:02x}" for b in text.encode())


def s(text):
    return '"' + hx(text) + '"'


class TraceTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.root = os.path.join(self.work, "d")
        os.mkdir(self.root)
        with open(os.path.join(self.root, "current.json"), "wb") as f:
            f.write(b"old")

    def tearDown(self):
        shutil.rmtree(self.work)

    def fd(self, n, path):
        return f"{n}<{hx(path)}>"

    def record(self, lines):
        rec = fs_trace.Recorder(self.root, self.work)
        for _tid, name, args, result, injected in fs_trace.parse_calls(lines):
            rec.on_call(name, args, result, injected)
        return rec

    def replace_lines(self, with_dir_sync=True, with_file_sync=True):
        """The record switch as the launcher makes it: write, sync, rename, sync the folder."""
        r, tmp, cur = self.root, self.root + "/current.json.tmp", self.root + "/current.json"
        lines = [
            f"7 openat(AT_FDCWD<{hx(self.work)}>, {s(tmp)}, O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0666 <unfinished ...>",
            f"8 write(2<{hx('pipe:[1]')}>, {s('progress')}, 8) = 8",
            f"7 <... openat resumed>) = {self.fd(5, tmp)}",
            f"7 write({self.fd(5, tmp)}, {s('new')}, 3) = 3",
        ]
        if with_file_sync:
            lines.append(f"7 fsync({self.fd(5, tmp)}) = 0")
        lines += [
            f"7 close({self.fd(5, tmp)}) = 0",
            f"7 rename({s(tmp)}, {s(cur)}) = 0",
            f"7 openat(AT_FDCWD<{hx(self.work)}>, {s(r)}, O_RDONLY|O_DIRECTORY|O_CLOEXEC) = {self.fd(6, r)}",
        ]
        if with_dir_sync:
            lines.append(f"7 fsync({self.fd(6, r)}) = 0")
        lines += [
            f"7 close({self.fd(6, r)}) = 0",
            f"7 write(1<{hx('pipe:[2]')}>, {s('done')}, 4) = 4",
            "7 +++ exited with 0 +++",
        ]
        return lines

    def outcomes(self, rec):
        """The content of current.json in every crash state, by (crash point, variant)."""
        out = {}
        for k, variant, tree in fs_trace.crash_states(rec, single_loss_limit=8):
            files = {path: content for path, kind, content in tree if kind == "f"}
            out[(k, variant)] = files.get("current.json")
        return out

    def test_the_operations_of_a_record_switch(self):
        rec = self.record(self.replace_lines())
        self.assertEqual(
            [type(op).__name__ for op in rec.ops],
            ["Link", "Write", "Fsync", "Rename", "Fsync", "Ack"])
        self.assertEqual(rec.notes[3], "rename current.json.tmp -> current.json")

    def test_a_synced_switch_shows_the_old_record_or_the_new_one_and_the_new_once_reported(self):
        rec = self.record(self.replace_lines())
        ack = len(rec.ops) - 1
        for (k, variant), content in self.outcomes(rec).items():
            self.assertIn(content, (b"old", b"new"), (k, variant))
            if k > ack:
                self.assertEqual(content, b"new", (k, variant))

    def test_without_the_file_sync_the_rename_may_land_before_the_data(self):
        rec = self.record(self.replace_lines(with_file_sync=False))
        contents = set(self.outcomes(rec).values())
        self.assertIn(b"", contents)  # renamed, data lost
        self.assertIn(b"\0\0\0", contents)  # renamed, size kept, data zeros

    def test_without_the_folder_sync_a_reported_switch_may_be_lost(self):
        rec = self.record(self.replace_lines(with_dir_sync=False))
        ack = len(rec.ops) - 1
        lost = [k for (k, variant), content in self.outcomes(rec).items()
                if k > ack and content == b"old"]
        self.assertTrue(lost)

    def test_a_descriptor_the_trace_never_opened_is_refused(self):
        path = self.root + "/current.json"
        with self.assertRaises(fs_trace.TraceError):
            self.record([f"7 write({self.fd(9, path)}, {s('x')}, 1) = 1"])

    def test_a_call_that_is_not_modelled_is_refused(self):
        path = self.root + "/current.json"
        lines = [
            f"7 openat(AT_FDCWD<{hx(self.work)}>, {s(path)}, O_WRONLY) = {self.fd(5, path)}",
            f"7 fallocate({self.fd(5, path)}, 0, 0, 4096) = 0",
        ]
        with self.assertRaises(fs_trace.TraceError):
            self.record(lines)

    def test_an_injected_call_does_nothing(self):
        r = self.root
        lines = [
            f"7 openat(AT_FDCWD<{hx(self.work)}>, {s(r)}, O_RDONLY|O_DIRECTORY) = {self.fd(6, r)}",
            f"7 syncfs({self.fd(6, r)}) = 0 (INJECTED)",
        ]
        self.assertEqual(self.record(lines).ops, [])


if __name__ == "__main__":
    unittest.main()
