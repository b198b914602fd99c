"""The Windows setup program as players get it, under Wine in a prefix made
for this test: a silent install with its files, shortcut and uninstall
entry; the installed console program against the development gate server;
an upgrade over an older setup that keeps the player's game and key in every
form an earlier launcher stored it; a running launcher that is never
overwritten or removed; the uninstall; and the signing round trip with a
certificate and time-stamp server made here.

    TALVOR_WINDOWS_SETUP       the setup (./dev package windows check sets these)
    TALVOR_WINDOWS_BUILD_DIR   the release build it was made from
    TALVOR_SEAL_KEY_EXE        the test build's tool that seals keys as the system does
    TALVOR_GATE_SERVER         the development gate server of the Linux build

What this relies on in Wine (8, as Debian ships it):
- it runs 64-bit programs only: the setup is NSIS's amd64-unicode target;
- `wine PROGRAM` waits for the program and ends with its exit status;
- a program's file is refused for writing while it runs, as on Windows: the
  setup and the uninstaller find a running launcher that way;
- the uninstaller copies itself to %TEMP%, starts the copy and ends at once:
  `wineserver -w` waits until every process of the prefix has ended (and so
  cannot be used while a launcher runs; there `_?=FOLDER` runs the
  uninstaller in place, and wine reports its exit status);
- wine quotes every argument that holds a space, and NSIS reads `_?=` only
  unquoted: a batch file (cmd waits for the program it starts) passes it;
- winemenubuilder would turn the Start-menu shortcut into a menu entry of
  this machine's home folder: it is turned off (WINEDLLOVERRIDES);
- a fresh prefix has no WebView2 runtime, so the setup's check finds none
  (and a silent run must not ask, or it would never end);
- Wine's shell links hold the target's local path, and count the
  terminating NUL in their strings;
- the process `wine` starts takes the Windows program's command line once
  the program is loaded (/proc/PID/cmdline), which tells the test it runs;
- processes of the prefix inherit the handles of whichever program starts
  them: output goes to files, never to pipes that would stay open.
"""

import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))

import wine_support  # noqa: E402
from wine_support import harness  # noqa: E402

SETUP = os.environ.get("TALVOR_WINDOWS_SETUP", "")
BUILD_DIR = os.environ.get("TALVOR_WINDOWS_BUILD_DIR", "")
SEAL_KEY = os.environ.get("TALVOR_SEAL_KEY_EXE", "")
MAKE_SETUP = os.path.join(ROOT, "packaging", "windows", "make-setup.sh")

APP_ID = "com.kestrelworks.talvor-launcher"
PRODUCT = "Talvor Launcher"
def project_version(build_dir):
    """The project's version, as the release build that made the setup was
    configured with it."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_PROJECT_VERSION:STATIC="):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


VERSION = project_version(BUILD_DIR)
OLDER_VERSION = "0.0.9"
# What a console runs for `talvor-launcher` (PATHEXT finds .com first); the
# shortcut starts the GUI program.
CONSOLE = "talvor-launcher.com"
GUI = "talvor-launcher.exe"
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + APP_ID
KEY = "k-setup0123456789abcdef"
GAME_VERSION = "1.0.0"

# The prefix is made by the test; the shell's Wine settings stay out of it.
WINE = wine_support.Wine(None, drop_prefixes=("TALVOR_", "WINE"),
                         WINEDLLOVERRIDES="winemenubuilder.exe=d")
FOLDERS = {}


def installed_files():
    """{name in the installation folder: file it comes from}, as the setup
    script lists them."""
    listed = subprocess.run([MAKE_SETUP, BUILD_DIR, "--list"], capture_output=True, text=True,
                            check=True).stdout
    return dict(line.split("\t") for line in listed.splitlines())


def run_wine(args, stdin=b"", **extra):
    return WINE.run(args, WINE.env(**extra), stdin)


def wait_for_prefix():
    subprocess.run(["wineserver", "-w"], env=WINE.env(), timeout=300, check=True)


def setUpModule():
    wine_support.require((("TALVOR_WINDOWS_SETUP", SETUP),
                          ("TALVOR_WINDOWS_BUILD_DIR", BUILD_DIR),
                          ("TALVOR_SEAL_KEY_EXE", SEAL_KEY),
                          ("TALVOR_GATE_SERVER", wine_support.GATE_SERVER)),
                         "run through ./dev package windows check")
    work = tempfile.mkdtemp(prefix="talvor-setup-test-")
    unittest.addModuleCleanup(shutil.rmtree, work, True)
    WINE.display = wine_support.own_display()
    WINE.prefix = os.path.join(work, "prefix")
    os.makedirs(WINE.prefix)
    unittest.addModuleCleanup(subprocess.run, ["wineserver", "-k"], env=WINE.env(),
                              capture_output=True)
    subprocess.run(["wineboot", "-i"], env=WINE.env(), capture_output=True, timeout=300,
                   check=True)
    shown = run_wine(["cmd.exe", "/c", "echo %LOCALAPPDATA%&echo %APPDATA%"]).stdout.decode()
    local, roaming = shown.strip().splitlines()[-2:]
    FOLDERS.update(
        install=WINE.unix_path(local + "\\Programs\\" + PRODUCT),
        install_windows=local + "\\Programs\\" + PRODUCT,
        data=WINE.unix_path(roaming + "\\" + APP_ID),
        cache=WINE.unix_path(local + "\\" + APP_ID),
        shortcut=WINE.unix_path(roaming + "\\Microsoft\\Windows\\Start Menu\\Programs\\"
                           + PRODUCT + ".lnk"))


def runs_as(pid, program):
    """Whether the process started with `wine` has loaded the Windows
    program: Wine then gives it the program's command line."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().split(b"\0")[0].decode(errors="replace") == program


def registry_values(key):
    """The values of a registry key as {name: (type, data)}, None when the
    key does not exist."""
    shown = run_wine(["reg.exe", "query", key])
    if shown.returncode != 0:
        return None
    values = {}
    for line in shown.stdout.decode().splitlines():
        fields = line.strip().split("    ")
        if len(fields) == 3:
            values[fields[0]] = (fields[1], fields[2])
    return values


def shortcut_target(path):
    """The target, working folder and icon of a shell link (.lnk)."""
    with open(path, "rb") as f:
        data = f.read()
    if struct.unpack_from("<I", data, 0)[0] != 0x4C:
        raise AssertionError(f"{path} is no shell link")
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x1:  # an item id list
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = None
    if flags & 0x2:  # link info: the local path, ANSI, in two parts
        size, _, _, _, base, _, suffix = struct.unpack_from("<7I", data, at)
        def part(offset):
            return data[at + offset:data.index(b"\0", at + offset)].decode("latin-1")
        target = part(base) + part(suffix)
        at += size
    strings = {}
    for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "folder"), (0x20, "arguments"),
                      (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            # (Wine counts the terminating NUL in.)
            strings[name] = data[at + 2:at + 2 + 2 * count].decode("utf-16-le").rstrip("\0")
            at += 2 + 2 * count
    return target, strings.get("folder"), strings.get("icon")


def snapshot(folder):
    """Every file and folder below `folder` with its bytes."""
    found = {}
    for parent, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(parent, name), folder) + "/"] = None
        for name in files:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def make_setup(output, version=None, **env):
    args = [MAKE_SETUP, BUILD_DIR, output] + (["--version", version] if version else [])
    done = subprocess.run(args, capture_output=True, text=True,
                          env={**os.environ, **env})
    if done.returncode != 0:
        raise AssertionError(f"make-setup.sh failed:\n{done.stdout}{done.stderr}")
    return done


class SetupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="talvor-setup-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        # The same programs as the setup under test, in a setup of an
        # earlier version.
        cls.older_setup = os.path.join(cls.work, "older-setup.exe")
        make_setup(cls.older_setup, OLDER_VERSION)
        builds = os.path.join(cls.work, "builds")
        os.makedirs(builds)
        with zipfile.ZipFile(os.path.join(builds, "Talvor-1.1.0.zip"), "w") as archive:
            archive.writestr("Talvor/Talvor.exe", b"MZ a game\n")
        cls.gate = wine_support.gate_server(builds, KEY)
        cls.addClassCleanup(cls.gate.close)

    def setUp(self):
        self.addCleanup(self.remove_everything)

    def remove_everything(self):
        wait_for_prefix()
        uninstaller = os.path.join(FOLDERS["install"], "uninstall.exe")
        if os.path.exists(uninstaller):
            run_wine([WINE.windows_path(uninstaller), "/S"])
            wait_for_prefix()
        for folder in ("install", "data", "cache"):
            shutil.rmtree(FOLDERS[folder], ignore_errors=True)

    def install(self, setup, expect=0):
        done = run_wine([WINE.windows_path(setup), "/S"])
        self.assertEqual(done.returncode, expect, done.stderr.decode(errors="replace"))

    def uninstall(self):
        done = run_wine([FOLDERS["install_windows"] + "\\uninstall.exe", "/S"])
        self.assertEqual(done.returncode, 0)
        wait_for_prefix()

    def status(self):
        program = FOLDERS["install_windows"] + "\\" + CONSOLE
        done = run_wine([program, "status"], TALVOR_GATE_URL=self.gate.url)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return json.loads(done.stdout)

    def seed_data(self, form):
        """A data folder as an earlier launcher leaves it: one installed
        game, and the invite key in `form`."""
        game = os.path.join(FOLDERS["data"], "versions", GAME_VERSION)
        os.makedirs(os.path.join(game, "Talvor"))
        with open(os.path.join(game, "Talvor", "Talvor.exe"), "wb") as f:
            f.write(b"MZ the installed game\n")
        with open(os.path.join(FOLDERS["data"], "current.json"), "w", encoding="utf-8") as f:
            json.dump({"version": GAME_VERSION, "install_path": WINE.windows_path(game)}, f)
        key_file = os.path.join(FOLDERS["data"], "invite_key")
        if form == "plain text":
            with open(key_file, "w") as f:
                f.write(KEY + "\n")
        else:
            sealed = run_wine([SEAL_KEY, form, WINE.windows_path(key_file), KEY])
            self.assertEqual(sealed.returncode, 0, sealed.stderr)

    def test_silent_install_puts_files_shortcut_and_entry_in_place(self):
        # Per user, without administrator rights: the manifest asks for no
        # more than the caller has.
        with open(SETUP, "rb") as f:
            self.assertIn(b'<requestedExecutionLevel level="asInvoker"', f.read())
        self.install(SETUP)

        files = installed_files()
        self.assertEqual(sorted(os.listdir(FOLDERS["install"])),
                         sorted(list(files) + ["uninstall.exe"]))
        # The files carry the commit's time, as the setup stores it.
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
            ["git", "-C", ROOT, "log", "-1", "--format=%ct"], capture_output=True, text=True,
            check=True).stdout)
        for name, source in files.items():
            path = os.path.join(FOLDERS["install"], name)
            # (makensis keeps a file's time to two seconds.)
            self.assertIn(int(os.path.getmtime(path)), (epoch - 1, epoch), name)
            with open(path, "rb") as f:
                installed = f.read()
            if name == "licences.txt":  # written by the setup script
                self.assertTrue(installed.startswith(
                    f"{PRODUCT} {VERSION}: copyright and licences\r\n".encode()))
                self.assertIn(b"License: curl\r\n", installed)
                continue
            with open(source, "rb") as f:
                self.assertEqual(installed, f.read(), name)

        program = FOLDERS["install_windows"] + "\\" + GUI
        self.assertEqual(shortcut_target(FOLDERS["shortcut"]),
                         (program, FOLDERS["install_windows"], program))

        values = registry_values(UNINSTALL_KEY)
        size = sum(os.path.getsize(os.path.join(FOLDERS["install"], name))
                   for name in os.listdir(FOLDERS["install"]))
        uninstaller = f'"{FOLDERS["install_windows"]}\\uninstall.exe"'
        self.assertEqual(values, {
            "DisplayName": ("REG_SZ", PRODUCT),
            "DisplayVersion": ("REG_SZ", VERSION),
            "Publisher": ("REG_SZ", "Kestrel Works"),
            "DisplayIcon": ("REG_SZ", program + ",0"),
            "InstallLocation": ("REG_SZ", FOLDERS["install_windows"]),
            "UninstallString": ("REG_SZ", uninstaller),
            "QuietUninstallString": ("REG_SZ", uninstaller + " /S"),
            "NoModify": ("REG_DWORD", "0x1"),
            "NoRepair": ("REG_DWORD", "0x1"),
            # In KiB, rounded down as the setup counts it.
            "EstimatedSize": ("REG_DWORD", f"0x{size // 1024:x}"),
        })

        report = self.status()
        self.assertEqual((report["launcherVersion"], report["latestVersion"],
                          report["installedVersion"], report["hasInviteKey"], report["status"]),
                         (VERSION, "1.1.0", None, False, "updateAvailable"))

    def test_upgrade_keeps_the_game_and_the_key_in_each_stored_form(self):
        # The forms earlier launchers stored: the system's blob alone, the
        # earlier marked blob, and the key as text.
        for form in ("seal", "seal-earlier", "plain text"):
            with self.subTest(form=form):
                self.install(self.older_setup)
                self.assertEqual(registry_values(UNINSTALL_KEY)["DisplayVersion"][1],
                                 OLDER_VERSION)
                self.seed_data(form)
                before = snapshot(FOLDERS["data"])

                self.install(SETUP)
                self.assertEqual(registry_values(UNINSTALL_KEY)["DisplayVersion"][1], VERSION)
                self.assertEqual(snapshot(FOLDERS["data"]), before)
                report = self.status()
                self.assertEqual((report["hasInviteKey"], report["installedVersion"],
                                  report["launcherVersion"]), (True, GAME_VERSION, VERSION))
                self.remove_everything()

    def test_uninstall_removes_the_program_and_its_cache_and_keeps_the_data(self):
        self.install(SETUP)
        self.seed_data("seal")
        # What the web view keeps of its own.
        cache_file = os.path.join(FOLDERS["cache"], "EBWebView", "Default", "Cache", "data_0")
        os.makedirs(os.path.dirname(cache_file))
        with open(cache_file, "wb") as f:
            f.write(b"cache")
        before = snapshot(FOLDERS["data"])

        self.uninstall()
        for what in ("install", "shortcut", "cache"):
            self.assertFalse(os.path.exists(FOLDERS[what]), what)
        self.assertIsNone(registry_values(UNINSTALL_KEY))
        self.assertEqual(snapshot(FOLDERS["data"]), before)

    def test_a_running_launcher_is_neither_overwritten_nor_removed(self):
        self.install(self.older_setup)
        program = FOLDERS["install_windows"] + "\\" + CONSOLE
        # The launcher waits for a key on its standard input for as long as
        # the test keeps that open.
        with tempfile.TemporaryFile() as out:
            running = subprocess.Popen(["wine", program, "set-invite-key"], env=WINE.env(),
                                       stdin=subprocess.PIPE, stdout=out, stderr=out)
            try:
                harness.wait_for(lambda: runs_as(running.pid, program), timeout=60,
                                 what="the launcher to run")
                # Until its file is held, the older setup itself (installed
                # already) would only write the same files again.
                harness.wait_for(
                    lambda: run_wine([WINE.windows_path(self.older_setup), "/S"]).returncode == 2,
                    timeout=60, what="the setup to see the running launcher")
                # A silent setup gives up (status 2) and changes nothing.
                before = snapshot(FOLDERS["install"])
                self.install(SETUP, expect=2)
                self.assertEqual(registry_values(UNINSTALL_KEY)["DisplayVersion"][1],
                                 OLDER_VERSION)
                self.assertEqual(snapshot(FOLDERS["install"]), before)
                # The uninstaller, run in place so that its status is seen.
                # NSIS reads `_?=FOLDER` only unquoted, and wine quotes every
                # argument with a space: a batch file passes it as it stands.
                batch = os.path.join(self.work, "uninstall-in-place.bat")
                with open(batch, "w", newline="\r\n") as f:
                    f.write(f'@"{FOLDERS["install_windows"]}\\uninstall.exe" /S '
                            f'_?={FOLDERS["install_windows"]}\n@exit /b %errorlevel%\n')
                removed = run_wine(["cmd.exe", "/c", WINE.windows_path(batch)])
                self.assertEqual(removed.returncode, 2)
                self.assertEqual(snapshot(FOLDERS["install"]), before)
                self.assertIsNotNone(registry_values(UNINSTALL_KEY))
            finally:
                running.stdin.write((KEY + "\n").encode())
                running.stdin.close()
                self.assertEqual(running.wait(timeout=120), 0)
        self.install(SETUP)
        self.assertEqual(registry_values(UNINSTALL_KEY)["DisplayVersion"][1], VERSION)

    def test_signed_programs_uninstaller_and_setup_verify_and_a_changed_byte_fails(self):
        keys = os.path.join(self.work, "signing")
        os.makedirs(keys)
        make_certificates(keys)
        authority = TimeStampAuthority(keys)
        self.addCleanup(authority.close)
        signed_setup = os.path.join(self.work, "signed-setup.exe")
        done = make_setup(signed_setup, TALVOR_WINDOWS_SIGNING_KEY=os.path.join(keys, "signer.key"),
                          TALVOR_WINDOWS_SIGNING_CERT=os.path.join(keys, "chain.pem"),
                          TALVOR_WINDOWS_TIMESTAMP_URL=authority.url)
        self.assertNotIn("not signed", done.stderr)
        self.install(signed_setup)
        signed = [signed_setup, os.path.join(FOLDERS["install"], "uninstall.exe")] + [
            os.path.join(FOLDERS["install"], name) for name in installed_files()
            if name.endswith((".exe", ".com"))]
        for path in signed:
            with self.subTest(os.path.basename(path)):
                verified = verify(path, os.path.join(keys, "ca.pem"))
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("\nSignature verification: ok", verified.stdout)
                self.assertIn("Subject: /CN=Talvor test signer", verified.stdout)
                self.assertIn("Timestamp Server Signature verification: ok", verified.stdout)
                self.assertIn("Subject: /CN=Talvor test time stamps", verified.stdout)

                changed = os.path.join(self.work, "changed-" + os.path.basename(path))
                with open(path, "rb") as f:
                    data = bytearray(f.read())
                data[len(data) // 3] ^= 0xFF
                with open(changed, "wb") as f:
                    f.write(data)
                refused = verify(changed, os.path.join(keys, "ca.pem"))
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn("MISMATCH", refused.stdout)

    def test_unsigned_build_says_so_in_one_line(self):
        done = make_setup(os.path.join(self.work, "unsigned.exe"))
        self.assertEqual(done.stderr.splitlines(),
                         ["==> no TALVOR_WINDOWS_SIGNING_KEY: the setup and its programs are "
                          "not signed"])
        unsigned = verify(os.path.join(self.work, "unsigned.exe"), "/dev/null")
        self.assertIn("No signature found", unsigned.stdout + unsigned.stderr)


def verify(path, ca):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca, "-in", path],
                          capture_output=True, text=True)


def openssl(folder, *args):
    return subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)


def make_certificates(folder):
    """A throwaway CA, and a code-signing and a time-stamping certificate it
    issued; chain.pem holds the signer first, then the CA."""
    rsa = ["-newkey", "rsa:2048", "-nodes"]
    openssl(folder, "req", "-x509", *rsa, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Talvor test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, subject, usage in (("signer", "Talvor test signer", "codeSigning"),
                                 ("tsa", "Talvor test time stamps", "critical,timeStamping")):
        openssl(folder, "req", *rsa, "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + subject)
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    f"extendedKeyUsage={usage}\n")
        openssl(folder, "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
    with open(os.path.join(folder, "chain.pem"), "w") as chain:
        for name in ("signer.pem", "ca.pem"):
            with open(os.path.join(folder, name)) as f:
                chain.write(f.read())


class TimeStampAuthority:
    """An RFC 3161 time-stamp server on 127.0.0.1: each request is answered
    by `openssl ts -reply` with the test CA's time-stamping certificate."""

    def __init__(self, folder):
        with open(os.path.join(folder, "tsa.cnf"), "w") as f:
            f.write("[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\nserial = ./tsa.serial\n"
                    "crypto_device = builtin\nsigner_digest = sha256\n"
                    "default_policy = 1.2.3.4.1\ndigests = sha256, sha384, sha512\n"
                    "accuracy = secs:1\ness_cert_id_alg = sha256\n")
        with open(os.path.join(folder, "tsa.serial"), "w") as f:
            f.write("01\n")
        lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                with lock:
                    with open(os.path.join(folder, "query.tsq"), "wb") as f:
                        f.write(query)
                    openssl(folder, "ts", "-reply", "-config", "tsa.cnf", "-queryfile",
                            "query.tsq", "-signer", "tsa.pem", "-inkey", "tsa.key", "-chain",
                            "ca.pem", "-out", "reply.tsr")
                    with open(os.path.join(folder, "reply.tsr"), "rb") as f:
                        reply = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    unittest.main()
