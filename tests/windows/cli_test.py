"""The Windows launcher's command-line mode, the console twin
talvor-launcher.com, end to end under Wine: the invite key, status, update
(download, digest, unpacking, the switch) and play, against the
development gate server running on Linux, with builds of the Windows sample
game packed here. The data folder is the one Windows names,
%APPDATA%\\<application>, inside the test preset's own Wine prefix, with the
roaming folder moved to a non-ASCII name for these tests."""

import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
import warnings
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_support  # noqa: E402
from wine_support import harness  # noqa: E402

KEY = "k-windows0123456789abcdef"
APPLICATION = "com.kestrelworks.talvor-launcher"
# A game folder and a server address a code-page conversion would garble.
GAME_FOLDER = "Tälvor Ωmega"
SERVER = "tälvor.example.test:7777"

LAUNCHER = os.environ.get("TALVOR_LAUNCHER_EXE", "")
SAMPLE_GAME = os.environ.get("TALVOR_SAMPLE_GAME_EXE", "")
SEAL_KEY = os.environ.get("TALVOR_SEAL_KEY_EXE", "")

WINE = wine_support.Wine(os.environ.get("WINEPREFIX", ""), drop=("TALVOR_GATE_URL",))


def setUpModule():
    wine_support.require((("TALVOR_LAUNCHER_EXE", LAUNCHER),
                          ("TALVOR_SAMPLE_GAME_EXE", SAMPLE_GAME),
                          ("TALVOR_SEAL_KEY_EXE", SEAL_KEY),
                          ("TALVOR_GATE_SERVER", wine_support.GATE_SERVER)))
    wine_support.require_own_prefix(WINE.prefix)
    WINE.display = wine_support.own_display()


SHELL_FOLDERS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"


def shell_folder(key):
    """The AppData entry of a shell-folder key: (type, value)."""
    shown = WINE.run(["reg.exe", "query", SHELL_FOLDERS + key, "/v", "AppData"])
    for line in shown.stdout.decode().splitlines():
        fields = line.strip().split(None, 2)
        if len(fields) == 3 and fields[0] == "AppData":
            return fields[1], fields[2]
    raise RuntimeError("no AppData in " + key + ": " + shown.stdout.decode())


def set_shell_folder(key, kind, value):
    done = WINE.run(["reg.exe", "add", SHELL_FOLDERS + key, "/v", "AppData", "/t", kind, "/d",
                     value, "/f"])
    if done.returncode != 0:
        raise RuntimeError("cannot set AppData in " + key + ": " + done.stderr.decode())


def use_non_ascii_appdata(test_class):
    """Moves the roaming application data folder of the prefix's user to a
    name outside every ANSI code page for the tests of `test_class`, and
    returns it as a Linux path."""
    originals = {key: shell_folder(key) for key in ("User Shell Folders", "Shell Folders")}
    profile = WINE.run(["cmd.exe", "/c", "echo", "%USERPROFILE%"])
    windows_path = profile.stdout.decode().strip().splitlines()[-1] + "\\Dätä Ωμέγα"
    folder = WINE.unix_path(windows_path)
    os.makedirs(folder, exist_ok=True)
    for key in originals:
        set_shell_folder(key, "REG_SZ", windows_path)
    for key, (kind, value) in originals.items():
        test_class.addClassCleanup(set_shell_folder, key, kind, value)
    return folder


def add_entry(archive, name, data, mode=0o644, kind=0o100000):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.create_system = 3
    info.external_attr = (kind | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, data)


def pack_game(path, version, folder=GAME_FOLDER, extra=()):
    """A build of the sample game inside `folder`, plus `extra` entries
    (name, data, kind)."""
    with open(SAMPLE_GAME, "rb") as f:
        binary = f.read()
    with warnings.catch_warnings(), zipfile.ZipFile(path, "w") as archive:
        warnings.simplefilter("ignore")  # a name twice is what some cases want
        add_entry(archive, folder + "/Talvor.exe", binary, 0o755)
        add_entry(archive, folder + "/version.txt", version + "\n")
        for name, data, kind in extra:
            add_entry(archive, name, data, 0o777 if kind == 0o120000 else 0o644, kind)


def make_certificates(folder):
    """A test CA with a server certificate for localhost, and a second CA
    that signed nothing here. (libcurl's Schannel backend matches host names
    only, not IP addresses, against a certificate.)"""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", *ec, "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2",
                "-subj", "/CN=Talvor test " + ca, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class TlsFront:
    """TLS on 127.0.0.1 in front of a plain HTTP server on this machine."""

    def __init__(self, upstream_port, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            secure = self.context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError):
            conn.close()  # a client that refuses our certificate ends here
            return
        upstream = socket.create_connection(("127.0.0.1", self.upstream_port))

        def pump(source, sink):
            try:
                while data := source.recv(65536):
                    sink.sendall(data)
            except OSError:
                pass
            for side in (source, sink):
                try:
                    side.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, secure), daemon=True)
        back.start()
        pump(secure, upstream)
        back.join()
        secure.close()
        upstream.close()

    def close(self):
        self.listener.close()


class WindowsCommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data_dir = os.path.join(use_non_ascii_appdata(cls), APPLICATION)

    def setUp(self):
        shutil.rmtree(self.data_dir, ignore_errors=True)
        self.work = tempfile.mkdtemp(prefix="talvor-windows-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.builds = os.path.join(self.work, "builds")
        os.makedirs(self.builds)
        self.report = os.path.join(self.work, "game-report.json")
        self.gate = None

    def tearDown(self):
        if self.gate:
            self.gate.close()

    def serve(self):
        self.gate = wine_support.gate_server(self.builds, KEY, "--server", SERVER)

    def launcher(self, command, stdin=None, **extra):
        env = WINE.env(TALVOR_GATE_URL=self.gate.url, TALVOR_SAMPLE_GAME_REPORT=self.report,
                       TALVOR_SAMPLE_GAME_LINGER_MS="0")
        env.update(extra)
        return WINE.run([LAUNCHER, command], env, stdin or b"")

    def succeed(self, command, stdin=None):
        done = self.launcher(command, stdin)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return done

    def status(self):
        return json.loads(self.succeed("status").stdout)

    def current(self):
        with open(os.path.join(self.data_dir, "current.json"), encoding="utf-8") as f:
            return json.load(f)

    def test_key_status_update_switch_and_play(self):
        pack_game(os.path.join(self.builds, "Talvor-1.0.0.zip"), "1.0.0")
        self.serve()

        first = self.status()
        self.assertEqual((first["installedVersion"], first["latestVersion"], first["hasInviteKey"],
                          first["server"]), (None, "1.0.0", False, SERVER))

        # The key is stored protected for the user, never as its text.
        self.succeed("set-invite-key", stdin=(KEY + "\n").encode())
        with open(os.path.join(self.data_dir, "invite_key"), "rb") as f:
            stored = f.read()
        self.assertNotIn(KEY.encode(), stored)
        self.assertNotIn(KEY.encode("utf-16-le"), stored)
        self.assertTrue(self.status()["hasInviteKey"])

        updated = json.loads(self.succeed("update").stdout)
        self.assertEqual((updated["installedVersion"], updated["status"]), ("1.0.0", "upToDate"))
        game = os.path.join(self.data_dir, "versions", "1.0.0", GAME_FOLDER)
        with open(os.path.join(game, "version.txt")) as f:
            self.assertEqual(f.read(), "1.0.0\n")
        record = self.current()
        self.assertEqual(record["version"], "1.0.0")
        self.assertTrue(record["install_path"].endswith(
            "\\Dätä Ωμέγα\\" + APPLICATION + "\\versions\\1.0.0"), record)
        self.assertEqual(os.listdir(os.path.join(self.data_dir, "tmp")), [])

        # A newer build: installed beside the old one, and the record switched.
        pack_game(os.path.join(self.builds, "Talvor-1.1.0.zip"), "1.1.0")
        self.assertEqual(self.status()["status"], "updateAvailable")
        self.succeed("update")
        self.assertEqual(self.current()["version"], "1.1.0")
        self.assertTrue(os.path.isdir(os.path.join(self.data_dir, "versions", "1.0.0")))

        self.succeed("play")
        harness.wait_for(lambda: os.path.exists(self.report), timeout=60, what="the game's report")
        with open(self.report, encoding="utf-8") as f:
            report = json.load(f)
        self.assertEqual(report["argv"][1:], [SERVER])
        self.assertTrue(report["argv"][0].endswith("\\1.1.0\\" + GAME_FOLDER + "\\Talvor.exe"),
                        report)
        self.assertTrue(report["cwd"].endswith("\\versions\\1.1.0\\" + GAME_FOLDER), report)

    def test_the_key_file_is_the_systems_blob_both_ways(self):
        """A key file another program sealed with CryptProtectData (current
        user, no entropy, nothing around it) is the player's key, as is the
        form an earlier launcher stored; the launcher's own key file opens in
        that program."""
        pack_game(os.path.join(self.builds, "Talvor-1.0.0.zip"), "1.0.0")
        self.serve()
        key_file = os.path.join(self.data_dir, "invite_key")
        for form in ("seal", "seal-earlier"):
            with self.subTest(form=form):
                shutil.rmtree(self.data_dir, ignore_errors=True)
                os.makedirs(self.data_dir)
                sealed = WINE.run([SEAL_KEY, form, WINE.windows_path(key_file), KEY])
                self.assertEqual(sealed.returncode, 0)
                self.assertTrue(self.status()["hasInviteKey"])
                # The gate grants the download for this key only.
                updated = json.loads(self.succeed("update").stdout)
                self.assertEqual(updated["installedVersion"], "1.0.0")

        self.succeed("set-invite-key", stdin=(" " + KEY + "\n").encode())
        with open(key_file, "rb") as f:
            self.assertNotEqual(f.read(1), b"\xff")
        opened = WINE.run([SEAL_KEY, "open", WINE.windows_path(key_file)])
        self.assertEqual((opened.returncode, opened.stdout.decode()), (0, KEY))

    def test_archive_entries_stay_inside_the_version_folder(self):
        # (entries beyond the game, what `update` answers, files expected in
        # the version folder with their content)
        link = 0o120000
        file = 0o100000
        cases = [
            ("a name that climbs out", [("../escaped.txt", b"out", file)],
             "unpack failed: invalid Zip archive: Invalid file path", {}),
            ("a drive-rooted name", [("C:/escaped.txt", b"out", file)],
             "unpack failed: invalid Zip archive: Invalid file path", {}),
            ("a link is written as a file holding its target",
             [("shortcut", b"../../../../escaped.txt", link)], None,
             {"shortcut": b"../../../../escaped.txt"}),
            ("a later entry of the same name replaces the earlier one",
             [("g/twice.txt", b"first", file), ("g/twice.txt", b"second", file)], None,
             {"g/twice.txt": b"second"}),
            ("device names are plain files inside",
             [("CON", b"console", file), ("data/aux.txt", b"aux", file)], None,
             {"CON": b"console", "data/aux.txt": b"aux"}),
        ]
        pack_game(os.path.join(self.builds, "Talvor-1.0.0.zip"), "1.0.0")
        self.serve()
        self.succeed("set-invite-key", stdin=(KEY + "\n").encode())
        for number, (what, extra, failure, files) in enumerate(cases):
            with self.subTest(what):
                version = f"2.0.{number}"
                pack_game(os.path.join(self.builds, f"Talvor-{version}.zip"), version, folder="g",
                          extra=extra)
                done = self.launcher("update")
                if failure:
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stderr.decode().strip().splitlines()[-1], failure)
                else:
                    self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                    self.assertEqual(self.current()["version"], version)
                root = os.path.join(self.data_dir, "versions", version)
                for name, content in files.items():
                    path = os.path.join(root, name)
                    self.assertFalse(os.path.islink(path), name)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), content, name)
                for escaped in (os.path.join(self.data_dir, "versions", "escaped.txt"),
                                os.path.join(self.data_dir, "escaped.txt"),
                                os.path.join(os.path.dirname(self.data_dir), "escaped.txt")):
                    self.assertFalse(os.path.exists(escaped), escaped)
                os.remove(os.path.join(self.builds, f"Talvor-{version}.zip"))

    def test_a_file_entry_with_the_directory_attribute_is_a_file_and_plays(self):
        """As an archiver on Windows may write it: the game's entry made on
        DOS with the directory attribute (0x10), and a folder named with a
        backslash. An entry is a folder by its name alone."""
        with open(SAMPLE_GAME, "rb") as f:
            binary = f.read()
        with zipfile.ZipFile(os.path.join(self.builds, "Talvor-1.0.0.zip"), "w") as archive:
            info = zipfile.ZipInfo("Talvor.exe", date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 0
            info.external_attr = 0x10
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, binary)
            folder = zipfile.ZipInfo("saves\\", date_time=(2024, 1, 1, 0, 0, 0))
            folder.create_system = 0
            folder.external_attr = 0x10
            archive.writestr(folder, b"")
        self.serve()
        self.succeed("set-invite-key", stdin=(KEY + "\n").encode())
        self.succeed("update")
        game = os.path.join(self.data_dir, "versions", "1.0.0")
        with open(os.path.join(game, "Talvor.exe"), "rb") as f:
            self.assertEqual(f.read(), binary)
        self.assertTrue(os.path.isdir(os.path.join(game, "saves")))
        self.succeed("play")
        harness.wait_for(lambda: os.path.exists(self.report), timeout=60, what="the game's report")
        with open(self.report, encoding="utf-8") as f:
            report = json.load(f)
        self.assertTrue(report["cwd"].endswith("\\versions\\1.0.0"), report)

    def test_a_corrupt_entry_ends_the_unpacking_there_even_on_several_threads(self):
        # Enough data to be unpacked by several threads. The first entry has
        # a wrong CRC, found only once all of it is written, while another
        # thread has gone on to the entries after it: those must go again.
        pack_game(os.path.join(self.builds, "Talvor-1.0.0.zip"), "1.0.0")
        self.serve()
        self.succeed("set-invite-key", stdin=(KEY + "\n").encode())
        self.succeed("update")
        archive = os.path.join(self.builds, "Talvor-3.0.0.zip")
        with zipfile.ZipFile(archive, "w") as out:
            add_entry(out, "g/bad.bin", bytes(16 << 20))
            for i in range(8):
                add_entry(out, f"h/part{i}.bin", bytes(8 << 20))
        with open(archive, "rb") as f:
            data = bytearray(f.read())
        for header, name_at, crc_at in ((b"PK\x03\x04", 30, 14), (b"PK\x01\x02", 46, 16)):
            start = data.find(header)
            while data[start + name_at:start + name_at + 9] != b"g/bad.bin":
                start = data.find(header, start + 1)
            data[start + crc_at:start + crc_at + 4] = b"\xde\xad\xbe\xef"
        with open(archive, "wb") as f:
            f.write(data)

        done = self.launcher("update")
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.decode().strip().splitlines()[-1].startswith(
            "unpack failed: invalid Zip archive: ZIP bad CRC"), done.stderr)
        self.assertEqual(self.current()["version"], "1.0.0")
        # A version that is not current goes whole when its unpacking fails:
        # nothing the other threads wrote survives.
        self.assertEqual(os.listdir(os.path.join(self.data_dir, "versions")), ["1.0.0"])

    def test_https_gate_is_trusted_through_the_named_bundle_only(self):
        pack_game(os.path.join(self.builds, "Talvor-1.0.0.zip"), "1.0.0")
        self.serve()
        # A folder outside every ANSI code page: the launcher reads
        # SSL_CERT_FILE with getenv, in the UTF-8 code page its manifest sets.
        certificates = os.path.join(self.work, "Zertifikate Ωμέγα")
        os.makedirs(certificates)
        make_certificates(certificates)
        front = TlsFront(urllib.parse.urlsplit(self.gate.url).port,
                         os.path.join(certificates, "server.pem"),
                         os.path.join(certificates, "server.key"))
        self.addCleanup(front.close)
        url = f"https://localhost:{front.port}"
        for bundle, expected in (("other-ca.pem", "offline"), ("ca.pem", "updateAvailable")):
            with self.subTest(bundle=bundle):
                bundle_path = WINE.windows_path(os.path.join(certificates, bundle))
                done = self.launcher("status", TALVOR_GATE_URL=url, SSL_CERT_FILE=bundle_path)
                self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                self.assertEqual(json.loads(done.stdout)["status"], expected)


if __name__ == "__main__":
    unittest.main()
