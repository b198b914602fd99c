"""The Debian package as players get it: Debian's own checks on the .deb,
then, as root, the real thing on this machine: installed with apt-get, used
from /usr (command line, manual, window), upgraded through a signed APT
repository, and purged. A test that installs leaves the machine as it found
it: it purges what it installed, and it does not run where the package is
already installed.

    TALVOR_PACKAGE_DEB   the package (./dev package check sets it)
    TALVOR_BUILD_DIR     a build with the development gate server
"""

import email.utils
import fcntl
import gzip
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from harness import EngineTestCase  # noqa: E402

PACKAGE = "talvor-launcher"
APP_ID = "com.kestrelworks.talvor-launcher"
INSTALLED = "/usr/bin/talvor-launcher"
DEB = os.environ.get("TALVOR_PACKAGE_DEB", "")
KEY_SCREEN = "Enter your invite key to join the alpha."


def run(*args, check=True, env=None, input=None):
    result = subprocess.run(list(args), capture_output=True, text=True, env=env, input=input)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


def field(deb, name):
    return run("dpkg-deb", "--field", deb, name).stdout.strip()


def installed_version():
    """The installed version of the package, or None."""
    result = run("dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Version}", PACKAGE, check=False)
    if result.returncode != 0 or not result.stdout.startswith("ii"):
        return None
    return result.stdout.split()[1]


def owning_package(path):
    """The package that installed a library, whichever of its names (link or
    file, with or without the /usr prefix that merged-/usr systems share)
    dpkg recorded."""
    candidates = []
    for name in (path, os.path.realpath(path)):
        candidates += [name, name[4:] if name.startswith("/usr/") else "/usr" + name]
    for candidate in candidates:
        result = run("dpkg-query", "-S", candidate, check=False)
        if result.returncode == 0:
            return result.stdout.split(":")[0]
    raise AssertionError(f"no package owns {path}")


def apt_get(*args, options=()):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Another install on this machine (an engineer's, CI's) may hold the dpkg
    # lock: wait for it rather than fail.
    return run("apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", *options, *args, env=env)


def gate_url_built_into_release():
    """The gate server address of the release build the package came from."""
    cache = os.path.join(ROOT, "build", "release", "CMakeCache.txt")
    with open(cache) as f:
        return re.search(r"^TALVOR_DEFAULT_GATE_URL:STRING=(.*)$", f.read(), re.M).group(1)


class ConnectRecorder:
    """A proxy that takes one connection, keeps its request line and closes
    it: whatever the launcher asks for goes no further than this machine."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}"
        self.request_line = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            connection, _ = self.server.accept()
        except OSError:
            return
        with connection:
            connection.settimeout(harness.DEFAULT_TIMEOUT)
            data = b""
            while b"\r\n" not in data:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.request_line = data.split(b"\r\n")[0].decode(errors="replace")

    def close(self):
        self.server.close()
        self.thread.join(harness.DEFAULT_TIMEOUT)


def require_deb(test):
    if not DEB or not os.path.isfile(DEB):
        test.skipTest("no package: run ./dev package check (TALVOR_PACKAGE_DEB)")


# Runs of these checks on one machine take turns, and each leaves a mark
# while the package it installed is on the machine: a run that was killed
# before its purge is then told apart from a player's own installation.
LOCK = "/var/tmp/talvor-launcher-package-test.lock"
MARK = "/var/tmp/talvor-launcher-package-test.installed"


def claim_machine(test):
    """Skips unless root; waits for any other run of these checks; purges
    what an interrupted run left behind; and arranges the purge of what
    this test installs."""
    if os.geteuid() != 0:
        print(f"\n*** SKIPPED: installing {PACKAGE} needs root; these checks install and purge "
              "it system-wide, and run in CI as root ***", file=sys.stderr)
        test.skipTest("not root: the install checks need root")
    lock = os.open(LOCK, os.O_CREAT | os.O_RDWR, 0o644)
    test.addCleanup(os.close, lock)
    fcntl.flock(lock, fcntl.LOCK_EX)
    if installed_version() is not None:
        if not os.path.exists(MARK):
            print(f"\n*** SKIPPED: {PACKAGE} {installed_version()} is installed on this machine; "
                  "the install checks would replace and purge it ***", file=sys.stderr)
            test.skipTest(f"{PACKAGE} is already installed here")
        print(f"\npurging {PACKAGE}, left installed by an interrupted run of these checks",
              file=sys.stderr)
        purge()
    with open(MARK, "w") as f:
        f.write(f"{os.getpid()}\n")
    test.addCleanup(purge)


def purge():
    if run("dpkg-query", "-W", PACKAGE, check=False).returncode == 0:
        apt_get("purge", PACKAGE)
    if os.path.exists(MARK):
        os.remove(MARK)


class PackageFilesTest(unittest.TestCase):
    """The .deb itself, checked without installing it."""

    @classmethod
    def setUpClass(cls):
        cls.tree = None
        if DEB and os.path.isfile(DEB):
            cls.tree = tempfile.mkdtemp(prefix="talvor-deb-")
            run("dpkg-deb", "-x", DEB, cls.tree)

    @classmethod
    def tearDownClass(cls):
        if cls.tree:
            shutil.rmtree(cls.tree, ignore_errors=True)

    def setUp(self):
        require_deb(self)

    def path(self, *parts):
        return os.path.join(self.tree, *parts)

    def test_lintian_reports_no_errors_or_warnings(self):
        result = run("lintian", "--fail-on", "error,warning", "--display-info",
                     "--tag-display-limit", "0", DEB, check=False)
        report = result.stdout + result.stderr
        print(f"\nlintian {os.path.basename(DEB)}:\n{report.strip() or '(nothing to report)'}",
              file=sys.stderr)
        self.assertEqual(result.returncode, 0, report)

    def test_contents_in_their_places(self):
        listing = run("dpkg-deb", "--contents", DEB).stdout.splitlines()
        files = sorted(line.split()[-1].lstrip(".") for line in listing if not line.startswith("d"))
        for expected in (INSTALLED, "/usr/lib/talvor-launcher/modules/talvor-launcher-cli.so",
                         "/usr/lib/talvor-launcher/modules/talvor-launcher-window.so",
                         f"/usr/share/applications/{APP_ID}.desktop",
                         f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
                         "/usr/share/man/man1/talvor-launcher.1.gz",
                         f"/usr/share/doc/{PACKAGE}/copyright",
                         f"/usr/share/doc/{PACKAGE}/changelog.gz",
                         *(f"/usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"
                           for size in (32, 128, 256))):
            self.assertIn(expected, files)
        self.assertEqual([f for f in files if not f.startswith("/usr/")], [])
        for line in listing:
            self.assertIn(" root/root ", line, "every file belongs to root")

    def elf_files(self):
        """The programs and libraries in the package, by path in the tree."""
        found = []
        for directory, _, names in os.walk(self.tree):
            for name in names:
                path = os.path.join(directory, name)
                if not os.path.islink(path):
                    with open(path, "rb") as f:
                        if f.read(4) == b"\x7fELF":
                            found.append(path)
        return sorted(found)

    def test_programs_are_stripped_and_hold_no_build_paths(self):
        binaries = self.elf_files()
        self.assertIn(self.path("usr", "bin", "talvor-launcher"), binaries)
        for binary in binaries:
            sections = run("readelf", "--section-headers", "--wide", binary).stdout
            self.assertNotIn(".symtab", sections, binary)
            self.assertNotIn(".debug_info", sections, binary)
            with open(binary, "rb") as f:
                content = f.read()
            for folder in {ROOT, os.path.realpath(ROOT)}:
                self.assertNotIn(folder.encode(), content,
                                 f"{binary} refers to the source or build folder")

    def test_dependencies_cover_every_library_the_programs_load(self):
        depends = {re.split(r"[\s(]", entry.strip(), maxsplit=1)[0]
                   for alternative in field(DEB, "Depends").split(",")
                   for entry in alternative.split("|")}
        # Every program and library in the package: the executable and the
        # window module it loads when a window is wanted.
        binaries = self.elf_files()
        shipped = {os.path.basename(path) for path in binaries}
        needed_by = {}
        for binary in binaries:
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                                run("readelf", "--dynamic", binary).stdout)
            needed_by[binary] = needed
            resolved = run("ldd", binary, check=False).stdout
            for library in needed:
                if library in shipped:
                    continue
                # ldd names the dynamic loader by its path alone.
                path = (re.search(rf"^\s*{re.escape(library)} => (/\S+)", resolved, re.M) or
                        re.search(rf"^\s*(/\S*/{re.escape(library)}) \(", resolved, re.M))
                self.assertIsNotNone(path, f"{library} of {binary} does not resolve")
                owner = owning_package(path.group(1))
                self.assertIn(owner, depends, f"{library} comes from {owner}, not in Depends")
        # The executable loads each mode's libraries through that mode's module.
        self.assertNotIn("libcurl.so.4", needed_by[self.path("usr", "bin", "talvor-launcher")])
        modules = self.path("usr", "lib", "talvor-launcher", "modules")
        self.assertIn("libcurl.so.4", needed_by[os.path.join(modules, "talvor-launcher-cli.so")])
        self.assertNotIn("libwebkit2gtk-4.1.so.0",
                         needed_by[os.path.join(modules, "talvor-launcher-cli.so")])
        window = os.path.join(modules, "talvor-launcher-window.so")
        self.assertIn("libwebkit2gtk-4.1.so.0", needed_by[window])
        # The window module opens the network and crypto libraries itself when
        # it first needs them: not among its dependencies, so the package's
        # Depends must hold them for another reason.
        with open(window, "rb") as f:
            content = f.read()
        cache = run("ldconfig", "-p").stdout
        for library in ("libcurl.so.4", "libcrypto.so.3"):
            self.assertIn(library.encode() + b"\0", content)
            self.assertNotIn(library, needed_by[window])
            path = re.search(rf"^\s*{re.escape(library)} \([^)]*\) => (/\S+)", cache, re.M)
            self.assertIsNotNone(path, f"{library} is not installed")
            owner = owning_package(path.group(1))
            self.assertIn(owner, depends, f"{library} comes from {owner}, not in Depends")

    def test_desktop_entry_and_appstream_metadata_validate(self):
        desktop = self.path("usr", "share", "applications", f"{APP_ID}.desktop")
        metainfo = self.path("usr", "share", "metainfo", f"{APP_ID}.metainfo.xml")
        result = run("desktop-file-validate", desktop, check=False)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        # The identifier is the launcher's (its data folder's name too); the
        # metadata file explains why its hyphen stays.
        result = run("appstreamcli", "validate", "--no-net", "--strict",
                     "--override=cid-contains-hyphen=pedantic", metainfo, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        component = ET.parse(metainfo).getroot()
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.findtext("launchable"), f"{APP_ID}.desktop")
        self.assertTrue(os.path.isfile(self.path("usr", "share", "applications",
                                                 component.findtext("launchable"))))
        releases = [r.get("version") for r in component.iter("release")]
        self.assertEqual(releases[:1], [field(DEB, "Version")])
        with gzip.open(self.path("usr", "share", "doc", PACKAGE, "changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith(f"{PACKAGE} ({field(DEB, 'Version')})"))


class AptRepositoryScriptTest(unittest.TestCase):
    """The repository script refuses what would break clients."""

    def setUp(self):
        require_deb(self)
        self.work = tempfile.mkdtemp(prefix="talvor-apt-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.gpg = GpgHome()
        self.addCleanup(self.gpg.close)

    def test_a_published_version_is_never_replaced(self):
        repo = os.path.join(self.work, "repo")
        self.gpg.publish(repo, DEB)
        pool_file = self.gpg.publish(repo, DEB)  # the same file again: nothing to do
        changed = repack(DEB, self.work, field(DEB, "Version"), "changed")
        result = self.gpg.publish(repo, changed, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("already published with other contents", result.stderr)
        self.assertEqual(pool_file, self.gpg.publish(repo, DEB))
        result = run("gpgv", "--keyring", os.path.join(repo, "talvor-launcher-archive-keyring.gpg"),
                     os.path.join(repo, "dists", "stable", "InRelease"), check=False)
        self.assertEqual(result.returncode, 0, result.stderr)


def apt_state_options(work, sources):
    """apt on this machine's packages, but reading only the given sources
    into lists of its own under `work`, so the machine's own lists stay
    untouched and an upgrade can bring nothing but the launcher."""
    state = os.path.join(work, "state")
    for folder in ("lists/partial", "cache/archives/partial", "parts"):
        os.makedirs(os.path.join(state, folder), exist_ok=True)
    return ("-o", f"Dir::Etc::SourceList={sources}",
            "-o", f"Dir::Etc::SourceParts={state}/parts",
            "-o", f"Dir::State::Lists={state}/lists",
            "-o", f"Dir::Cache={state}/cache")


def tiny_deb(work, version="1.0"):
    """A package with nothing in it but its control file: all the repository
    script reads of a package is its name, version and architecture."""
    tree = tempfile.mkdtemp(prefix="tiny-", dir=work)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: {PACKAGE}\nVersion: {version}\nArchitecture: all\n"
                f"Maintainer: Test <test@talvor.invalid>\nDescription: test package\n")
    out = os.path.join(work, f"{PACKAGE}_{version}_all.deb")
    run("dpkg-deb", "--root-owner-group", "--build", tree, out)
    return out


def release_fields(path):
    """The fields of a Release file's header (up to the checksum lists)."""
    fields = {}
    with open(path) as f:
        for line in f:
            if line.startswith(" ") or ":" not in line:
                continue
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def keyring_fingerprints(path):
    """The fingerprints of the primary keys in a keyring file."""
    listing = run("gpg", "--batch", "--with-colons", "--show-keys", path).stdout
    return re.findall(r"^pub:.*\n(?:.*\n)*?fpr:+([0-9A-F]+):", listing, re.M)


class AptRepositorySigningTest(unittest.TestCase):
    """The repository is signed by exactly the key its fingerprint names,
    players get exactly that key, and the signed index expires."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="talvor-apt-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.gpg = GpgHome()
        self.addCleanup(self.gpg.close)
        self.deb = tiny_deb(self.work)

    def script(self, *args):
        return run(os.path.join(ROOT, "packaging", "apt-repository.sh"), *args,
                   env=self.gpg.env, check=False)

    def add_key(self, user_id, secret=True):
        """Another key in the same keyring; a public one only is imported
        from a throwaway home, as a key received from someone else would be."""
        home = self.gpg if secret else GpgHome(user_id)
        if not secret:
            self.addCleanup(home.close)
            exported = os.path.join(self.work, "foreign.gpg")
            run("gpg", "--batch", "--yes", "--output", exported, "--export", home.fingerprint,
                env=home.env)
            run("gpg", "--batch", "--import", exported, env=self.gpg.env)
            return home.fingerprint
        return self.gpg.generate(user_id)

    def test_the_key_is_named_by_its_fingerprint_and_exported_alone(self):
        own = self.gpg.fingerprint
        # Look-alikes of the studio's key: an imported public key and a
        # second secret key whose user ids hold the same words.
        self.add_key("Talvor test archive <archive@attacker.invalid>", secret=False)
        self.add_key("Talvor test archive (old) <archive@talvor.invalid>")
        subkey = self.gpg.add_signing_subkey()
        spaced = " ".join(own[i:i + 4] for i in range(0, len(own), 4))
        cases = [
            # --key, accepted
            (own, True),
            (own.lower(), True),
            (spaced, True),
            ("0x" + own, True),
            ("Talvor test archive", False),
            ("archive@talvor.invalid", False),
            (own[-16:], False),
            (own[-8:], False),
            (own[:-1], False),
            (own + "0", False),
            ("F" * 40, False),
            (subkey, False),
            ("", False),
        ]
        for key, accepted in cases:
            with self.subTest(key=key):
                repo = os.path.join(self.work, "repo-" + re.sub(r"[^0-9A-Za-z]", "_", key))
                result = self.script("--key", key, repo, self.deb)
                if not accepted:
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertIn("apt-repository", result.stderr)
                    self.assertFalse(os.path.exists(os.path.join(repo, "dists")),
                                     "nothing is published with a refused key")
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                keyring = os.path.join(repo, "talvor-launcher-archive-keyring.gpg")
                self.assertEqual(keyring_fingerprints(keyring), [own])
                for path in ("InRelease", "Release.gpg"):
                    signed = os.path.join(repo, "dists", "stable", path)
                    extra = [] if path == "InRelease" else [
                        os.path.join(repo, "dists", "stable", "Release")]
                    verified = run("gpgv", "--status-fd", "1", "--keyring", keyring, signed,
                                   *extra, check=False)
                    self.assertEqual(verified.returncode, 0, verified.stderr)
                    # Signed by the key or its signing subkey; the primary
                    # key's fingerprint is the line's last field.
                    self.assertRegex(verified.stdout, rf"VALIDSIG .*\b{own}\b")

    def test_the_release_file_expires_after_its_valid_days(self):
        repo = os.path.join(self.work, "repo")
        for days, extra in ((30, []), (7, ["--valid-days", "7"])):
            with self.subTest(days=days):
                result = self.script("--key", self.gpg.fingerprint, *extra, repo, self.deb)
                self.assertEqual(result.returncode, 0, result.stderr)
                keyring = os.path.join(repo, "talvor-launcher-archive-keyring.gpg")
                # The fields as the signature covers them.
                plain = os.path.join(self.work, "Release.verified")
                run("gpgv", "--keyring", keyring, "--output", plain,
                    os.path.join(repo, "dists", "stable", "InRelease"))
                fields = release_fields(plain)
                date = email.utils.parsedate_to_datetime(fields["Date"])
                until = email.utils.parsedate_to_datetime(fields["Valid-Until"])
                self.assertEqual((until - date).total_seconds(), days * 86400)
                self.assertEqual(release_fields(os.path.join(repo, "dists", "stable", "Release")),
                                 fields)

        # Signing again without a package renews the dates of what is there.
        with open(os.path.join(repo, "dists", "stable", "main", "binary-all", "Packages")) as f:
            packages = f.read()
        result = self.script("--key", self.gpg.fingerprint, repo)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(repo, "dists", "stable", "main", "binary-all", "Packages")) as f:
            self.assertEqual(f.read(), packages)
        fields = release_fields(os.path.join(repo, "dists", "stable", "Release"))
        self.assertEqual((email.utils.parsedate_to_datetime(fields["Valid-Until"]) -
                          email.utils.parsedate_to_datetime(fields["Date"])).total_seconds(),
                         30 * 86400)

        # apt takes the dates as they are written (apt-get update needs root).
        if os.geteuid() == 0:
            keyring = os.path.join(repo, "talvor-launcher-archive-keyring.gpg")
            sources = os.path.join(self.work, "sources.list")
            with open(sources, "w") as f:
                f.write(f"deb [signed-by={keyring}] file:{repo} stable main\n")
            os.chmod(self.work, 0o755)
            update = run("apt-get", "-q", "update", *apt_state_options(self.work, sources),
                         check=False)
            self.assertEqual(update.returncode, 0, update.stdout + update.stderr)
            self.assertNotRegex(update.stdout + update.stderr, r"(?m)^(W|E|Err):")

        for days in ("0", "-1", "x", "3651", "07"):
            with self.subTest(valid_days=days):
                result = self.script("--key", self.gpg.fingerprint, "--valid-days", days, repo)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("--valid-days", result.stderr)
        empty = self.script("--key", self.gpg.fingerprint, os.path.join(self.work, "empty"))
        self.assertEqual(empty.returncode, 1)
        self.assertIn("give a package", empty.stderr)


class GpgHome:
    """A throwaway GnuPG home with one signing key, as a studio's build
    machine would hold its archive key."""

    def __init__(self, user_id="Talvor test archive <archive@talvor.invalid>"):
        # Short path: gpg-agent's socket lives in it.
        self.home = tempfile.mkdtemp(prefix="tg-", dir="/tmp")
        self.env = dict(os.environ, GNUPGHOME=self.home)
        self.fingerprint = self.generate(user_id)

    def generate(self, user_id):
        """A new signing key in this home; its fingerprint."""
        before = set(self.fingerprints())
        run("gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
            "--quick-generate-key", user_id, "ed25519", "sign", "never", env=self.env)
        (added,) = set(self.fingerprints()) - before
        return added

    def fingerprints(self):
        listing = run("gpg", "--batch", "--with-colons", "--list-secret-keys",
                      env=self.env, check=False).stdout
        return re.findall(r"^sec:.*\nfpr:+([0-9A-F]{40}):", listing, re.M)

    def add_signing_subkey(self):
        """A signing subkey under the first key; its fingerprint."""
        run("gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
            "--quick-add-key", self.fingerprint, "ed25519", "sign", "never", env=self.env)
        listing = run("gpg", "--batch", "--with-colons", "--list-secret-keys", self.fingerprint,
                      env=self.env).stdout
        return re.findall(r"^ssb:.*\nfpr:+([0-9A-F]{40}):", listing, re.M)[-1]

    def publish(self, repo, deb, check=True):
        result = run(os.path.join(ROOT, "packaging", "apt-repository.sh"), "--key",
                     self.fingerprint, repo, deb, env=self.env, check=check)
        if not check:
            return result
        name = f"{field(deb, 'Package')}_{field(deb, 'Version')}_{field(deb, 'Architecture')}.deb"
        path = os.path.join(repo, "pool", "main", PACKAGE[0], PACKAGE, name)
        with open(path, "rb") as f:
            return f.read()

    def close(self):
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=self.env,
                       capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)


def repack(deb, work, version, marker=None):
    """The same package under another version (or with one more file): what
    the next release looks like to apt, which compares versions and
    checksums only."""
    tree = tempfile.mkdtemp(prefix="repack-", dir=work)
    run("dpkg-deb", "-R", deb, tree)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = re.sub(r"^Version: .*$", f"Version: {version}", f.read(), flags=re.M)
    with open(control, "w") as f:
        f.write(text)
    if marker:
        with open(os.path.join(tree, "usr", "share", "doc", PACKAGE, "marker"), "w") as f:
            f.write(marker)
    out = os.path.join(work, f"{PACKAGE}_{version}_{marker or 'next'}.deb")
    run("dpkg-deb", "--root-owner-group", "-Zxz", "--build", tree, out)
    shutil.rmtree(tree)
    return out


class InstalledPackageTest(EngineTestCase):
    """Installed with apt-get, the launcher runs from /usr with nothing from
    the build tree, and a purge takes every file of the package away."""

    def setUp(self):
        require_deb(self)
        claim_machine(self)
        super().setUp()

    def status(self, env):
        result = run("talvor-launcher", "status", env=env, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout), result.stderr

    def test_install_use_and_purge(self):
        apt_get("install", "--no-install-recommends", DEB)
        self.assertEqual(installed_version(), field(DEB, "Version"))
        files = run("dpkg-query", "-L", PACKAGE).stdout.split()
        env = dict(self.env, PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")

        self.assertEqual(shutil.which("talvor-launcher", path=env["PATH"]), INSTALLED)
        self.assertEqual(run("talvor-launcher", "--version", env=env).stdout.strip(),
                         f"talvor-launcher {field(DEB, 'Version')}")
        self.assertEqual(run("man", "-w", "talvor-launcher", env=env).stdout.strip(),
                         "/usr/share/man/man1/talvor-launcher.1.gz")

        # Against the development gate server.
        gate = harness.GateServer(
            harness.build_path("tools", "gate_server", "talvor-gate-server"),
            builds=harness.build_path("sample-builds"), key="k-package0123456789abcdef",
            extra=["--quiet"])
        self.addCleanup(gate.process.stderr.close)
        self.addCleanup(gate.process.stdout.close)
        self.addCleanup(gate.close)
        with harness.urllib.request.urlopen(gate.url + "/manifest", timeout=10) as response:
            latest = json.loads(response.read())["version"]
        report, _ = self.status(dict(env, TALVOR_GATE_URL=gate.url))
        self.assertEqual((report["launcherVersion"], report["latestVersion"], report["status"]),
                         (field(DEB, "Version"), latest, "updateAvailable"))
        self.assertTrue(os.path.isdir(self.home.data_dir))

        # Without TALVOR_GATE_URL it asks the gate server built in, here
        # through a proxy that stops the request on this machine.
        proxy = ConnectRecorder()
        self.addCleanup(proxy.close)
        quiet = {k: v for k, v in env.items() if k.lower() not in ("no_proxy", "all_proxy")}
        report, stderr = self.status(dict(quiet, HTTPS_PROXY=proxy.url))
        self.assertEqual(report["status"], "offline")
        host = re.match(r"https://([^/:]+)", gate_url_built_into_release()).group(1)
        self.assertEqual(proxy.request_line, f"CONNECT {host}:443 HTTP/1.1")
        self.assertIn(f"for url ({gate_url_built_into_release()}/manifest)", stderr)

        # The window, from the installed program, up to the key screen.
        self.env["TALVOR_GATE_URL"] = gate.url
        driver = self.start_driver(INSTALLED)
        driver.wait_for_text(KEY_SCREEN)
        self.shot("installed-key-screen")
        driver.quit()

        purged = apt_get("purge", PACKAGE)
        # The package says where the player's data stays, in one line.
        notice = [line for line in (purged.stdout + purged.stderr).splitlines()
                  if line.startswith("talvor-launcher: ")]
        self.assertEqual(notice, [
            f"talvor-launcher: each player's game and invite key stay in ~/.local/share/{APP_ID} "
            f"(or $XDG_DATA_HOME/{APP_ID}); delete that folder to remove them"])
        self.assertIsNone(installed_version())
        self.assertEqual(run("dpkg-query", "-W", PACKAGE, check=False).returncode, 1,
                         "purged, dpkg forgets the package")
        self.assert_all_gone(files)
        self.assertTrue(os.path.isdir(self.home.data_dir), "the player's data stays")

    def assert_all_gone(self, files):
        for path in files:
            if not os.path.lexists(path):
                continue
            self.assertTrue(os.path.isdir(path) and not os.path.islink(path),
                            f"{path} is left behind")
            # A folder that stays belongs to another package as well.
            self.assertEqual(run("dpkg-query", "-S", path, check=False).returncode, 0,
                             f"{path} is left behind")


class AptRepositoryTest(unittest.TestCase):
    """The launcher's update channel end to end: a signed repository read
    from a file: source that is trusted through its key (signed-by), an
    install from it, a higher version published, and apt-get upgrade."""

    def setUp(self):
        require_deb(self)
        claim_machine(self)
        self.work = tempfile.mkdtemp(prefix="talvor-apt-")
        # apt reads file: sources as its unprivileged user where it can.
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.gpg = GpgHome()
        self.addCleanup(self.gpg.close)

    def apt_options(self, sources):
        return apt_state_options(self.work, sources)

    def test_install_then_upgrade_from_the_signed_repository(self):
        repo = os.path.join(self.work, "repo")
        self.gpg.publish(repo, DEB)

        # What a player does: the key in a keyring of its own, and a source
        # that trusts that key for this repository only.
        keyring = os.path.join(self.work, "talvor-launcher.gpg")
        shutil.copy(os.path.join(repo, "talvor-launcher-archive-keyring.gpg"), keyring)
        sources = os.path.join(self.work, "talvor-launcher.list")
        with open(sources, "w") as f:
            f.write(f"deb [signed-by={keyring}] file:{repo} stable main\n")
        options = self.apt_options(sources)

        update = apt_get("update", options=options)
        self.assertNotRegex(update.stdout + update.stderr, r"(?m)^(W|E|Err):")
        apt_get("install", "--no-install-recommends", PACKAGE, options=options)
        self.assertEqual(installed_version(), field(DEB, "Version"))

        higher = field(DEB, "Version") + ".1"
        self.gpg.publish(repo, repack(DEB, self.work, higher))
        apt_get("update", options=options)
        upgrade = apt_get("upgrade", options=options)
        self.assertEqual(installed_version(), higher, upgrade.stdout)
        self.assertRegex(upgrade.stdout, rf"(?m)^1 upgraded, 0 newly installed")

        # A repository that the key did not sign is refused.
        with open(os.path.join(repo, "dists", "stable", "InRelease"), "r+") as f:
            signed = f.read()
            f.seek(0)
            f.write(signed.replace("Talvor Launcher releases", "Talvor Launcher release5"))
        refused = run("apt-get", "-q", "update", *options, check=False)
        self.assertRegex(refused.stdout + refused.stderr, r"BADSIG|not signed|NO_PUBKEY|invalid")


if __name__ == "__main__":
    unittest.main()
