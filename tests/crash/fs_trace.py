"""File-system operations of a traced program, and the states a crash may leave.

A system-call trace (strace -f -y -xx) of one program run is turned into the
list of what it did below one directory: entries created, renamed and
removed, bytes written at their offsets, sizes set, and the calls that make
those durable. The list is then replayed over the directory's contents from
before the run, in part, the way a power cut may leave it.

Persistence rules of the replay: every operation may be lost until a sync
covers it; fsync or fdatasync of a file covers what was written to it (data
and size); fsync of a directory covers the entries created, renamed or
removed in it; syncfs covers everything. A rename between two directories
is covered once both are.
"""

import dataclasses
import hashlib
import os
import re

# Every call that can change a file or name one, and those that move file
# offsets or copy descriptors. Reads are not traced: their buffers would
# fill the trace, and a read moves the offset only of a file that is read,
# which is checked where it matters (see Recorder.on_write).
TRACED_CALLS = [
    "open", "openat", "openat2", "creat", "close", "close_range", "dup", "dup2", "dup3", "fcntl",
    "lseek", "write", "writev", "pwrite64", "pwritev", "pwritev2", "ftruncate", "truncate",
    "fallocate", "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir",
    "mkdirat", "symlink", "symlinkat", "link", "linkat", "fsync", "fdatasync", "syncfs", "sync",
    "sync_file_range", "copy_file_range", "sendfile", "splice", "mknod", "mknodat", "chdir",
    "fchdir", "io_uring_setup", "mmap",
]


class TraceError(Exception):
    """The trace holds something the recorder cannot model faithfully."""


# --- Operations -------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Link:  # a new entry `name` in directory `dir` for inode `ino`
    dir: int
    name: str
    ino: int


@dataclasses.dataclass(frozen=True)
class Unlink:
    dir: int
    name: str
    ino: int


@dataclasses.dataclass(frozen=True)
class Rename:  # `exchange`: both entries swap (renameat2 RENAME_EXCHANGE)
    sdir: int
    sname: str
    ddir: int
    dname: str
    ino: int
    exchange: bool = False


@dataclasses.dataclass(frozen=True)
class Write:
    ino: int
    offset: int
    data: bytes


@dataclasses.dataclass(frozen=True)
class Trunc:
    ino: int
    size: int


@dataclasses.dataclass(frozen=True)
class Fsync:  # fsync or fdatasync of a file or a directory
    ino: int
    call: str


@dataclasses.dataclass(frozen=True)
class Syncfs:
    pass


@dataclasses.dataclass(frozen=True)
class Ack:  # the program told its caller it is done (a write to its standard output)
    pass


METADATA = (Link, Unlink, Rename, Trunc)


@dataclasses.dataclass
class Inode:
    kind: str  # "f" file, "d" directory, "l" symbolic link
    target: str = ""  # of a link


# --- Parsing strace's output ------------------------------------------------

_LINE = re.compile(r"^(\d+)\s+(.*)$")
_HEX = re.compile(r"\\x([0-9a-f]{2})")


def decode(token):
    """A string argument printed with -xx: "\\x2f\\x74..." -> bytes."""
    token = token.strip()
    if token.endswith("..."):
        raise TraceError("a string was cut short in the trace (raise -s)")
    if not (token.startswith('"') and token.endswith('"')):
        raise TraceError(f"not a string: {token[:60]}")
    body = token[1:-1]
    out = bytes(int(m, 16) for m in _HEX.findall(body))
    if len(out) * 4 != len(body):
        raise TraceError(f"unexpected escapes in {token[:60]}")
    return out


def split_args(text):
    """Top-level arguments of a call, split at commas outside (), [], {}, <>, quotes."""
    args, depth, start, quoted = [], 0, 0, False
    for i, ch in enumerate(text):
        if quoted:
            if ch == '"':
                quoted = False
            continue
        if ch == '"':
            quoted = True
        elif ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


def annotation(token):
    """The path strace's -y prints after a descriptor: 3<\\x2f...> -> (3, "/..", deleted)."""
    m = re.match(r"^(-?\d+|AT_FDCWD)<((?:\\x[0-9a-f]{2})*)>(\(deleted\))?$", token.strip())
    if not m:
        return None
    fd = m.group(1)
    path = bytes(int(h, 16) for h in _HEX.findall(m.group(2))).decode("utf-8", "surrogateescape")
    return (fd if fd == "AT_FDCWD" else int(fd)), path, m.group(3) is not None


def parse_calls(lines):
    """(tid, name, args, result, injected) for each completed call, in completion order."""
    pending = {}
    for line in lines:
        m = _LINE.match(line.rstrip("\n"))
        if not m:
            continue
        tid, rest = int(m.group(1)), m.group(2)
        if rest.startswith("+++") or rest.startswith("---"):
            continue
        if rest.endswith(" <unfinished ...>"):
            pending[tid] = rest[: -len(" <unfinished ...>")]
            continue
        if rest.startswith("<... "):
            head, _, tail = rest.partition(" resumed>")
            if tid not in pending:
                raise TraceError(f"resumed call without its start: {line[:80]}")
            rest = pending.pop(tid) + tail
        paren = rest.find("(")
        name = rest[:paren]
        # The arguments end at the parenthesis that closes the first one.
        depth, quoted, end = 0, False, None
        for i in range(paren, len(rest)):
            ch = rest[i]
            if quoted:
                if ch == '"':
                    quoted = False
                continue
            if ch == '"':
                quoted = True
            elif ch in "([{<":
                depth += 1
            elif ch in ")]}>":
                depth -= 1
                if depth == 0:
                    end = i
                    break
        if end is None:
            raise TraceError(f"cannot read the call: {line[:120]}")
        args = split_args(rest[paren + 1 : end])
        result = rest[end + 1 :].strip()
        if not result.startswith("="):
            if result.startswith("?"):  # the thread ended inside the call (exit)
                continue
            raise TraceError(f"no result: {line[:120]}")
        result = result[1:].strip()
        injected = "(INJECTED)" in result
        yield tid, name, args, result, injected


# --- Recording --------------------------------------------------------------


class Description:
    """An open file description: the inode and the offset that writes use."""

    def __init__(self, ino, append, readable):
        self.ino = ino
        self.offset = 0
        self.append = append
        self.readable = readable


class Recorder:
    """Follows the traced calls with a model of the directory `root`, and
    turns those below it into operations on inodes."""

    def __init__(self, root, cwd):
        self.root = os.path.realpath(root)
        self.cwd = cwd
        self.inodes = {0: Inode("d")}
        self.entries = {0: {}}
        self.base = {}  # inode -> bytes before the run (files) or target (links)
        self.fds = {}  # fd -> Description or None (a file outside the root)
        self.ops = []
        self.notes = []  # what each operation was, for the report
        self.sizes = {}  # inode -> size, in the run as it happened
        self._scan(self.root, 0)
        self.entries_before = {ino: dict(names) for ino, names in self.entries.items()}

    # The directory as it was before the run.
    def _scan(self, path, dir_ino):
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            ino = len(self.inodes)
            if os.path.islink(full):
                self.inodes[ino] = Inode("l", os.readlink(full))
            elif os.path.isdir(full):
                self.inodes[ino] = Inode("d")
                self.entries[ino] = {}
                self._scan(full, ino)
            else:
                self.inodes[ino] = Inode("f")
                with open(full, "rb") as f:
                    self.base[ino] = f.read()
                self.sizes[ino] = len(self.base[ino])
            self.entries[dir_ino][name] = ino

    # Paths.
    def inside(self, path):
        return path == self.root or path.startswith(self.root + "/")

    def lookup(self, path):
        """The inode at `path` (no links followed), None when absent or outside."""
        if not self.inside(path):
            return None
        ino = 0
        for comp in [c for c in path[len(self.root) :].split("/") if c]:
            if self.inodes[ino].kind != "d" or comp not in self.entries[ino]:
                return None
            ino = self.entries[ino][comp]
        return ino

    def parent(self, path):
        head, name = os.path.split(path.rstrip("/"))
        dir_ino = self.lookup(head)
        if dir_ino is None and self.inside(path) and path != self.root:
            raise TraceError(f"the parent of {path} is not known")
        return dir_ino, name

    def resolve(self, dirfd_token, path_bytes):
        path = path_bytes.decode("utf-8", "surrogateescape")
        if path.startswith("/"):
            return os.path.normpath(path)
        if dirfd_token is None:
            base = self.cwd
        else:
            ann = annotation(dirfd_token)
            if ann is None:
                raise TraceError(f"a directory descriptor without its path: {dirfd_token}")
            base = ann[1]
        return os.path.normpath(os.path.join(base, path))

    def describe(self, ino):
        """The path of `ino` now, for notes."""
        for dir_ino, names in self.entries.items():
            for name, child in names.items():
                if child == ino:
                    up = "" if dir_ino == 0 else self.describe(dir_ino)
                    return f"{up}/{name}" if up else name
        return "." if ino == 0 else f"#{ino}"

    def emit(self, op, note):
        self.ops.append(op)
        self.notes.append(note)

    # Descriptors.
    def description(self, token, call):
        ann = annotation(token)
        fd = ann[0] if ann else int(token)
        desc = self.fds.get(fd)
        if ann and self.inside(ann[1]) and not ann[2]:
            ino = self.lookup(ann[1])
            if desc is None or desc.ino != ino:
                raise TraceError(f"{call} on descriptor {fd} of {ann[1]}, which the trace never opened")
        return desc

    # Calls.
    def on_call(self, name, args, result, injected):
        ok = not result.startswith("-1") and not injected
        handler = getattr(self, "on_" + name, None)
        if handler is None:
            self.check_untouched(name, args, result)
            return
        handler(args, result, ok)

    def check_untouched(self, name, args, result):
        for token in args + [result]:
            ann = annotation(token.split(" ")[0]) if "<" in token else None
            if ann and ann[0] != "AT_FDCWD" and self.inside(ann[1]):
                raise TraceError(f"{name} on {ann[1]} is not modelled")

    def _open(self, dirfd, path_token, flags, result, ok):
        if not ok:
            return
        ann = annotation(result)
        fd = ann[0] if ann else int(result.split()[0])
        path = self.resolve(dirfd, decode(path_token))
        if not self.inside(path):
            self.fds[fd] = None
            return
        flag_set = set(flags.split("|"))
        ino = self.lookup(path)
        if ino is None:
            if "O_CREAT" not in flag_set:
                raise TraceError(f"opened {path}, which the model lacks")
            dir_ino, leaf = self.parent(path)
            ino = len(self.inodes)
            self.inodes[ino] = Inode("f")
            self.entries[dir_ino][leaf] = ino
            self.sizes[ino] = 0
            self.emit(Link(dir_ino, leaf, ino), f"create {self.describe(ino)}")
        elif "O_TRUNC" in flag_set and self.inodes[ino].kind == "f":
            self.sizes[ino] = 0
            self.emit(Trunc(ino, 0), f"truncate {self.describe(ino)} on open")
        if ann and self.lookup(ann[1]) != ino:
            raise TraceError(f"opened {path} but the system says {ann[1]}")
        self.fds[fd] = Description(ino, "O_APPEND" in flag_set, "O_RDWR" in flag_set)

    def on_openat(self, args, result, ok):
        self._open(args[0], args[1], args[2], result, ok)

    def on_open(self, args, result, ok):
        self._open(None, args[0], args[1], result, ok)

    def on_creat(self, args, result, ok):
        self._open(None, args[0], "O_CREAT|O_WRONLY|O_TRUNC", result, ok)

    def on_openat2(self, args, result, ok):
        path = self.resolve(args[0], decode(args[1]))
        if self.inside(path):
            raise TraceError("openat2 is not modelled")
        if ok:
            self.fds[int(result.split("<")[0])] = None

    def on_close(self, args, result, ok):
        ann = annotation(args[0])
        self.fds.pop(ann[0] if ann else int(args[0]), None)

    def on_close_range(self, args, result, ok):
        first, last = int(args[0].split("<")[0]), int(args[1].split("<")[0], 0)
        for fd in [fd for fd in self.fds if first <= fd <= last]:
            del self.fds[fd]

    def _dup(self, old_token, new_fd, ok):
        if not ok:
            return
        ann = annotation(old_token)
        self.fds[new_fd] = self.fds.get(ann[0] if ann else int(old_token))

    def on_dup(self, args, result, ok):
        if ok:
            self._dup(args[0], int(result.split("<")[0]), ok)

    def on_dup2(self, args, result, ok):
        if ok:
            self._dup(args[0], int(result.split("<")[0]), ok)

    on_dup3 = on_dup2

    def on_fcntl(self, args, result, ok):
        if ok and args[1].startswith("F_DUPFD"):
            self._dup(args[0], int(result.split("<")[0]), ok)

    def on_lseek(self, args, result, ok):
        desc = self.description(args[0], "lseek")
        if ok and desc is not None:
            desc.offset = int(result.split()[0])

    def on_chdir(self, args, result, ok):
        if ok:
            self.cwd = self.resolve(None, decode(args[0]))

    def on_fchdir(self, args, result, ok):
        if ok:
            self.cwd = annotation(args[0])[1]

    def _write(self, desc, data, offset, call):
        if desc.readable and offset is None:
            # Reads are not traced, so the offset of a file that is also
            # read is unknown.
            raise TraceError(f"{call} at the offset of a file opened for reading too")
        ino = desc.ino
        if offset is None:
            if desc.append:
                desc.offset = self.sizes[ino]
            offset = desc.offset
            desc.offset += len(data)
        self.sizes[ino] = max(self.sizes[ino], offset + len(data))
        self.emit(Write(ino, offset, data), f"write {len(data)} bytes at {offset} to {self.describe(ino)}")

    def _written(self, result):
        return int(result.split()[0])

    def _ack_or_desc(self, token, call):
        ann = annotation(token)
        fd = ann[0] if ann else int(token)
        if fd == 1 and fd not in self.fds:
            return "ack"
        return self.description(token, call)

    def on_write(self, args, result, ok):
        if not ok:
            return
        desc = self._ack_or_desc(args[0], "write")
        if desc == "ack":
            if not any(isinstance(op, Ack) for op in self.ops):
                self.emit(Ack(), "the program reports its result")
            return
        if desc is not None:
            self._write(desc, decode(args[1])[: self._written(result)], None, "write")

    def on_pwrite64(self, args, result, ok):
        desc = self.description(args[0], "pwrite64")
        if ok and desc is not None:
            self._write(desc, decode(args[1])[: self._written(result)], int(args[3]), "pwrite64")

    def _iov(self, token):
        return b"".join(decode(m) for m in re.findall(r'iov_base=("[^"]*"(?:\.\.\.)?)', token))

    def on_writev(self, args, result, ok):
        desc = self.description(args[0], "writev")
        if ok and desc is not None:
            self._write(desc, self._iov(args[1])[: self._written(result)], None, "writev")

    def on_pwritev(self, args, result, ok):
        desc = self.description(args[0], "pwritev")
        if ok and desc is not None:
            self._write(desc, self._iov(args[1])[: self._written(result)], int(args[3]), "pwritev")

    on_pwritev2 = on_pwritev

    def on_ftruncate(self, args, result, ok):
        desc = self.description(args[0], "ftruncate")
        if ok and desc is not None:
            self.sizes[desc.ino] = int(args[1])
            self.emit(Trunc(desc.ino, int(args[1])), f"truncate {self.describe(desc.ino)} to {args[1]}")

    def on_truncate(self, args, result, ok):
        path = self.resolve(None, decode(args[0]))
        if ok and self.inside(path):
            ino = self.lookup(path)
            self.sizes[ino] = int(args[1])
            self.emit(Trunc(ino, int(args[1])), f"truncate {path} to {args[1]}")

    def _unsupported_on_fd(self, name):
        def handler(args, result, ok):
            for token in args:
                ann = annotation(token) if "<" in token else None
                if ann and ann[0] != "AT_FDCWD" and self.inside(ann[1]):
                    raise TraceError(f"{name} on {ann[1]} is not modelled")
        return handler

    def __getattr__(self, attr):
        if attr.startswith("on_") and attr[3:] in (
            "fallocate", "copy_file_range", "sendfile", "splice", "sync_file_range",
            "link", "linkat", "mknod", "mknodat", "io_uring_setup",
        ):
            name = attr[3:]
            if name in ("link", "linkat", "mknod", "mknodat"):
                def path_handler(args, result, ok, name=name):
                    for i, token in enumerate(args):
                        if token.startswith('"'):
                            base = args[i - 1] if name.endswith("at") and i > 0 else None
                            if self.inside(self.resolve(base, decode(token))):
                                raise TraceError(f"{name} inside the directory is not modelled")
                return path_handler
            if name == "io_uring_setup":
                def uring(args, result, ok):
                    if ok:
                        raise TraceError("io_uring writes cannot be traced")
                return uring
            return self._unsupported_on_fd(name)
        raise AttributeError(attr)

    def on_mmap(self, args, result, ok):
        # A shared writable mapping writes without a call that could be traced.
        if ok and "PROT_WRITE" in args[2] and "MAP_SHARED" in args[3]:
            ann = annotation(args[4]) if "<" in args[4] else None
            if ann and self.inside(ann[1]):
                raise TraceError(f"a shared writable mapping of {ann[1]} is not modelled")

    def _mkdir(self, dirfd, token, ok):
        if not ok:
            return
        path = self.resolve(dirfd, decode(token))
        if not self.inside(path):
            return
        dir_ino, leaf = self.parent(path)
        ino = len(self.inodes)
        self.inodes[ino] = Inode("d")
        self.entries[ino] = {}
        self.entries[dir_ino][leaf] = ino
        self.emit(Link(dir_ino, leaf, ino), f"mkdir {self.describe(ino)}")

    def on_mkdir(self, args, result, ok):
        self._mkdir(None, args[0], ok)

    def on_mkdirat(self, args, result, ok):
        self._mkdir(args[0], args[1], ok)

    def _symlink(self, target_token, dirfd, token, ok):
        if not ok:
            return
        path = self.resolve(dirfd, decode(token))
        if not self.inside(path):
            return
        dir_ino, leaf = self.parent(path)
        ino = len(self.inodes)
        self.inodes[ino] = Inode("l", decode(target_token).decode("utf-8", "surrogateescape"))
        self.entries[dir_ino][leaf] = ino
        self.emit(Link(dir_ino, leaf, ino), f"symlink {self.describe(ino)}")

    def on_symlink(self, args, result, ok):
        self._symlink(args[0], None, args[1], ok)

    def on_symlinkat(self, args, result, ok):
        self._symlink(args[0], args[1], args[2], ok)

    def _unlink(self, dirfd, token, ok):
        if not ok:
            return
        path = self.resolve(dirfd, decode(token))
        if not self.inside(path):
            return
        dir_ino, leaf = self.parent(path)
        ino = self.entries[dir_ino].get(leaf)
        if ino is None:
            raise TraceError(f"removed {path}, which the model lacks")
        note = f"remove {self.describe(ino)}"
        del self.entries[dir_ino][leaf]
        self.emit(Unlink(dir_ino, leaf, ino), note)

    def on_unlink(self, args, result, ok):
        self._unlink(None, args[0], ok)

    def on_rmdir(self, args, result, ok):
        self._unlink(None, args[0], ok)

    def on_unlinkat(self, args, result, ok):
        self._unlink(args[0], args[1], ok)

    def _rename(self, sfd, stoken, dfd, dtoken, flags, ok):
        if not ok:
            return
        src = self.resolve(sfd, decode(stoken))
        dst = self.resolve(dfd, decode(dtoken))
        if not self.inside(src) and not self.inside(dst):
            return
        if not (self.inside(src) and self.inside(dst)):
            raise TraceError(f"rename across the directory's edge: {src} -> {dst}")
        sdir, sname = self.parent(src)
        ddir, dname = self.parent(dst)
        ino = self.entries[sdir][sname]
        note = f"rename {self.describe(ino)} -> {os.path.relpath(dst, self.root)}"
        exchange = "RENAME_EXCHANGE" in flags
        if exchange:
            other = self.entries[ddir][dname]
            self.entries[sdir][sname], self.entries[ddir][dname] = other, ino
            note = f"exchange {os.path.relpath(src, self.root)} <-> {os.path.relpath(dst, self.root)}"
        else:
            del self.entries[sdir][sname]
            self.entries[ddir][dname] = ino
        self.emit(Rename(sdir, sname, ddir, dname, ino, exchange), note)

    def on_rename(self, args, result, ok):
        self._rename(None, args[0], None, args[1], "", ok)

    def on_renameat(self, args, result, ok):
        self._rename(args[0], args[1], args[2], args[3], "", ok)

    def on_renameat2(self, args, result, ok):
        self._rename(args[0], args[1], args[2], args[3], args[4], ok)

    def _fsync(self, args, ok, call):
        desc = self.description(args[0], call)
        if ok and desc is not None:
            self.emit(Fsync(desc.ino, call), f"{call} {self.describe(desc.ino)}")

    def on_fsync(self, args, result, ok):
        self._fsync(args, ok, "fsync")

    def on_fdatasync(self, args, result, ok):
        self._fsync(args, ok, "fdatasync")

    def on_syncfs(self, args, result, ok):
        ann = annotation(args[0])
        if ok and ann and ann[1].startswith(os.path.dirname(self.root)):
            self.emit(Syncfs(), f"syncfs (through {os.path.relpath(ann[1], self.root)})")

    def on_sync(self, args, result, ok):
        if ok:
            self.emit(Syncfs(), "sync")


def record(trace_lines, root, cwd):
    recorder = Recorder(root, cwd)
    for _tid, name, args, result, injected in parse_calls(trace_lines):
        recorder.on_call(name, args, result, injected)
    return recorder


# --- Crash states -----------------------------------------------------------


def durable_points(ops):
    """For each operation, the index of the first sync that covers it (or None)."""
    n = len(ops)
    covered = [None] * n
    # Walk backwards, remembering the next sync of each inode and the next syncfs.
    next_fsync, next_syncfs = {}, None
    for i in range(n - 1, -1, -1):
        op = ops[i]
        if isinstance(op, Syncfs):
            next_syncfs = i
            continue
        if isinstance(op, Fsync):
            next_fsync[op.ino] = i
            continue
        candidates = []
        if isinstance(op, (Write, Trunc)):
            candidates.append(next_fsync.get(op.ino))
        elif isinstance(op, (Link, Unlink)):
            candidates.append(next_fsync.get(op.dir))
        elif isinstance(op, Rename):
            a, b = next_fsync.get(op.sdir), next_fsync.get(op.ddir)
            candidates.append(None if a is None or b is None else max(a, b))
        candidates.append(next_syncfs)
        known = [c for c in candidates if c is not None]
        covered[i] = min(known) if known else None
    return covered


class State:
    """A directory tree as inodes; replays operations."""

    def __init__(self, recorder):
        self.inodes = recorder.inodes
        self.entries = {ino: dict(names) for ino, names in recorder.entries_before.items()}
        self.data = {ino: bytearray(data) for ino, data in recorder.base.items()}

    def apply(self, op, mode="keep"):
        """mode: keep, zero (a write leaves its range zero), drop (a write is lost)."""
        if isinstance(op, Link):
            self.entries.setdefault(op.dir, {})[op.name] = op.ino
            if self.inodes[op.ino].kind == "d":
                self.entries.setdefault(op.ino, {})
        elif isinstance(op, Unlink):
            self.entries.setdefault(op.dir, {}).pop(op.name, None)
        elif isinstance(op, Rename):
            src = self.entries.setdefault(op.sdir, {})
            dst = self.entries.setdefault(op.ddir, {})
            if op.exchange:
                other = dst.get(op.dname)
                dst[op.dname] = op.ino
                if other is None:
                    src.pop(op.sname, None)
                else:
                    src[op.sname] = other
            else:
                if src.get(op.sname) == op.ino:
                    del src[op.sname]
                dst[op.dname] = op.ino
        elif isinstance(op, Write):
            if mode == "drop":
                return
            buf = self.data.setdefault(op.ino, bytearray())
            end = op.offset + len(op.data)
            if len(buf) < end:
                buf.extend(b"\0" * (end - len(buf)))
            buf[op.offset : end] = op.data if mode == "keep" else b"\0" * len(op.data)
        elif isinstance(op, Trunc):
            buf = self.data.setdefault(op.ino, bytearray())
            if len(buf) > op.size:
                del buf[op.size :]
            else:
                buf.extend(b"\0" * (op.size - len(buf)))

    def tree(self):
        """(relative path, kind, content) of everything reachable, parents first."""
        out = []

        def walk(ino, prefix, seen):
            for name in sorted(self.entries.get(ino, {})):
                child = self.entries[ino][name]
                path = f"{prefix}{name}"
                node = self.inodes[child]
                if node.kind == "d":
                    out.append((path, "d", b""))
                    if child not in seen:  # a directory reachable twice is shown once deep
                        walk(child, path + "/", seen | {child})
                elif node.kind == "l":
                    out.append((path, "l", node.target.encode("utf-8", "surrogateescape")))
                else:
                    out.append((path, "f", bytes(self.data.get(child, b""))))

        walk(0, "", {0})
        return tuple(out)


def crash_states(recorder, single_loss_limit=0):
    """Yields (crash point, variant, tree) for every prefix of the operations.

    Variants: "lost" (all not yet durable operations lost), "kept" (all kept),
    "zeros" (names and sizes kept, the data not yet durable read as zeros),
    "short" (names and sizes set by truncation kept, data not yet durable lost),
    and, where at most `single_loss_limit` operations are not durable,
    "lost #i" (all kept but operation i)."""
    ops = recorder.ops
    covered = durable_points(ops)
    for k in range(len(ops) + 1):
        pending = [i for i in range(k) if not isinstance(ops[i], (Fsync, Syncfs, Ack))
                   and not (covered[i] is not None and covered[i] < k)]
        pending_set = set(pending)

        def build(include=lambda i: True, write_mode="keep"):
            state = State(recorder)
            for i in range(k):
                op = ops[i]
                if isinstance(op, (Fsync, Syncfs, Ack)):
                    continue
                if i in pending_set:
                    if not include(i):
                        continue
                    state.apply(op, write_mode if isinstance(op, Write) else "keep")
                else:
                    state.apply(op)
            return state.tree()

        yield k, "lost", build(include=lambda i: False)
        yield k, "kept", build()
        if any(isinstance(ops[i], Write) for i in pending):
            yield k, "zeros", build(write_mode="zero")
            yield k, "short", build(write_mode="drop")
        if 0 < len(pending) <= single_loss_limit:
            for j in pending:
                yield k, f"lost #{j}", build(include=lambda i, j=j: i != j)


def tree_key(tree):
    h = hashlib.sha256()
    for path, kind, content in tree:
        h.update(path.encode("utf-8", "surrogateescape") + b"\0" + kind.encode() + b"\0")
        h.update(hashlib.sha256(content).digest())
    return h.hexdigest()


def build_tree(tree, root):
    """Creates `tree` in the empty directory `root`."""
    for path, kind, content in tree:
        full = os.path.join(root, path)
        if kind == "d":
            os.mkdir(full)
        elif kind == "l":
            os.symlink(content.decode("utf-8", "surrogateescape"), full)
        else:
            with open(full, "wb") as f:
                f.write(content)


def read_tree(root):
    """The tree on disk below `root`, in the form State.tree() gives."""
    out = []

    def walk(path, prefix):
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            rel = prefix + name
            if os.path.islink(full):
                out.append((rel, "l", os.readlink(full).encode("utf-8", "surrogateescape")))
            elif os.path.isdir(full):
                out.append((rel, "d", b""))
                walk(full, rel + "/")
            else:
                with open(full, "rb") as f:
                    out.append((rel, "f", f.read()))

    walk(root, "")
    return tuple(out)
