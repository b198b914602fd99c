#!/usr/bin/env python3
"""Drives a real talvor-gate-server over loopback: python3 gate_server_test.py SERVER_BINARY"""

import hashlib
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import zipfile

SERVER = None
VERSION_ORDER_CASES = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data", "version_order_cases.json"
)


def make_zip(path, payload):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("Talvor.exe", payload)


class GateServer:
    """One server process; the first line of its output is its base URL."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [SERVER, "--quiet", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.base = self.proc.stdout.readline().strip()
        if not self.base:
            err = self.proc.stderr.read()
            self.proc.wait()
            raise AssertionError("server did not start: " + err)
        parsed = urllib.parse.urlsplit(self.base)
        self.host, self.port = parsed.hostname, parsed.port

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return conn, response

    def get_json(self, method, path, body=None):
        headers = {"content-type": "application/json"} if body is not None else {}
        conn, response = self.request(method, path, body, headers)
        data = response.read()
        conn.close()
        return response.status, json.loads(data) if data else None

    def grant(self, key, platform="win64"):
        body = json.dumps({"key": key, "platform": platform}, separators=(",", ":"))
        return self.get_json("POST", "/download", body.encode())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code


class GateServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.builds = os.path.join(self.tmp.name, "builds")
        os.mkdir(self.builds)
        self.payloads = {}
        for version in ["1.0.0", "1.9.0", "1.10.0"]:
            self.add_build(version, os.urandom(200_000))
        # Files that are not builds are ignored, whatever their version.
        with open(os.path.join(self.builds, "Talvor-9.0.0-beta.zip"), "wb") as f:
            f.write(b"not a build")
        with open(os.path.join(self.builds, "notes.txt"), "w") as f:
            f.write("x")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        self.tmp.cleanup()

    def add_build(self, version, payload):
        path = os.path.join(self.builds, f"Talvor-{version}.zip")
        make_zip(path, payload)
        with open(path, "rb") as f:
            self.payloads[version] = f.read()

    def start(self, *args):
        server = GateServer("--builds", self.builds, *args)
        self.servers.append(server)
        return server

    def test_manifest_announces_newest_build_for_both_platforms(self):
        server = self.start("--key", "k", "--server", "game.example:7000",
                            "--min-launcher", "0.0.9", "--changelog", "Notes\nline two")
        self.assertRegex(server.base, r"^http://127\.0\.0\.1:\d+$")
        status, manifest = server.get_json("GET", "/manifest")
        self.assertEqual(status, 200)
        self.assertEqual(manifest["version"], "1.10.0")
        self.assertEqual(manifest["server"], "game.example:7000")
        self.assertEqual(manifest["minLauncherVersion"], "0.0.9")
        self.assertEqual(manifest["changelog"], "Notes\nline two")
        archive = self.payloads["1.10.0"]
        for platform in ["win64", "mac"]:
            entry = manifest["files"][platform]
            self.assertEqual(entry["sha256"], hashlib.sha256(archive).hexdigest())
            self.assertEqual(entry["size"], len(archive))
            self.assertIsInstance(entry["path"], str)

    def test_announces_the_newer_of_two_builds_in_the_launchers_order(self):
        # The launcher's tests read the same table: the two orders agree.
        with open(VERSION_ORDER_CASES, encoding="utf-8") as f:
            cases = json.load(f)["cases"]
        ordered = [c for c in cases if c["order"] != "same"]
        self.assertTrue(ordered)
        server = None
        for case in ordered:
            with self.subTest(**case):
                for name in os.listdir(self.builds):
                    os.remove(os.path.join(self.builds, name))
                self.add_build(case["a"], b"a")
                self.add_build(case["b"], b"b")
                # The folder is looked at again on every request.
                server = server or self.start("--key", "k")
                status, manifest = server.get_json("GET", "/manifest")
                self.assertEqual(status, 200)
                newer = case["a"] if case["order"] == "newer" else case["b"]
                self.assertEqual(manifest["version"], newer)

    def test_grant_points_at_an_archive_that_matches_it(self):
        server = self.start("--key", "first key", "--key", "sëcond \"key\"")
        status, body = server.grant("unknown")
        self.assertEqual(status, 403)
        status, grant = server.grant("sëcond \"key\"", "mac")
        self.assertEqual(status, 200)
        self.assertEqual(grant["version"], "1.10.0")
        self.assertTrue(grant["url"].startswith(server.base + "/builds/"), grant["url"])
        conn, response = server.request("GET", urllib.parse.urlsplit(grant["url"]).path)
        data = response.read()
        self.assertEqual(response.status, 200)
        self.assertEqual(int(response.getheader("Content-Length")), len(data))
        conn.close()
        self.assertEqual(data, self.payloads["1.10.0"])
        self.assertEqual(hashlib.sha256(data).hexdigest(), grant["sha256"])
        self.assertEqual(grant["size"], len(data))

    def test_bad_requests_are_refused(self):
        server = self.start("--key", "k")
        for body in [b"", b"not json", b"[]", b'{"key":"k"}', b'{"key":1,"platform":"win64"}']:
            status, _ = server.get_json("POST", "/download", body)
            self.assertEqual(status, 400, body)
        status, _ = server.grant("k", "amiga")
        self.assertEqual(status, 400)
        for path in ["/builds/notes.txt", "/builds/..%2Fbuilds%2FTalvor-1.0.0.zip",
                     "/builds/Talvor-9.0.0-beta.zip", "/builds/"]:
            conn, response = server.request("GET", path)
            response.read()
            conn.close()
            self.assertEqual(response.status, 404, path)

    def test_new_build_and_new_keys_are_picked_up_while_running(self):
        keys = os.path.join(self.tmp.name, "keys.txt")
        with open(keys, "w") as f:
            f.write("# alpha testers\n  alpha-1  \n\n")
        server = self.start("--keys", keys)
        self.assertEqual(server.grant("alpha-1")[0], 200)
        self.assertEqual(server.grant("alpha-2")[0], 403)
        with open(keys, "a") as f:
            f.write("alpha-2\r\n")
        self.assertEqual(server.grant("alpha-2")[0], 200)

        self.add_build("v2.0", b"newer" * 1000)
        status, manifest = server.get_json("GET", "/manifest")
        self.assertEqual(manifest["version"], "v2.0")
        self.assertEqual(manifest["files"]["win64"]["sha256"],
                         hashlib.sha256(self.payloads["v2.0"]).hexdigest())

    def test_fault_switches(self):
        server = self.start("--key", "k", "--manifest-status", "503", "--download-status", "401")
        self.assertEqual(server.get_json("GET", "/manifest")[0], 503)
        self.assertEqual(server.grant("k")[0], 401)

        server = self.start("--key", "k", "--wrong-digest", "--grant-version", "1.2-beta",
                            "--manifest-version", "7")
        self.assertEqual(server.get_json("GET", "/manifest")[1]["version"], "7")
        status, grant = server.grant("k")
        self.assertEqual(grant["version"], "1.2-beta")
        self.assertNotEqual(grant["sha256"], hashlib.sha256(self.payloads["1.10.0"]).hexdigest())

        server = self.start("--key", "k", "--no-content-length", "--piece-delay-ms", "1")
        url = urllib.parse.urlsplit(server.grant("k")[1]["url"]).path
        conn, response = server.request("GET", url)
        self.assertIsNone(response.getheader("Content-Length"))
        self.assertEqual(response.read(), self.payloads["1.10.0"])
        conn.close()

        server = self.start("--key", "k", "--cut-archive-at", "70000")
        url = urllib.parse.urlsplit(server.grant("k")[1]["url"]).path
        conn, response = server.request("GET", url)
        self.assertEqual(int(response.getheader("Content-Length")), len(self.payloads["1.10.0"]))
        with self.assertRaises(http.client.IncompleteRead) as cut:
            response.read()
        self.assertEqual(len(cut.exception.partial), 70000)
        conn.close()

    def test_stops_promptly_on_signal_even_mid_download(self):
        for sig in [signal.SIGTERM, signal.SIGINT]:
            server = self.start("--key", "k", "--download-delay-ms", "600000")
            url = urllib.parse.urlsplit(server.grant("k")[1]["url"]).path
            conn, response = server.request("GET", url)  # headers arrive, body stalls
            self.assertEqual(response.status, 200)
            server.proc.send_signal(sig)
            self.assertEqual(server.proc.wait(timeout=10), 0)
            conn.close()

    def test_refuses_to_start_without_builds_or_keys(self):
        empty = os.path.join(self.tmp.name, "empty")
        os.mkdir(empty)
        cases = [
            (["--builds", empty, "--key", "k"], "no Talvor-<version>.zip"),
            (["--builds", os.path.join(self.tmp.name, "missing"), "--key", "k"],
             "cannot read the builds folder"),
            (["--builds", self.builds], "invite key"),
            (["--builds", self.builds, "--keys", os.path.join(self.tmp.name, "nokeys")],
             "cannot read the keys file"),
            (["--builds", self.builds, "--key", "k", "--port", "70000"], "--port"),
            (["--builds", self.builds, "--key", "k", "--bogus"], "unknown option"),
        ]
        for args, message in cases:
            result = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=30)
            self.assertNotEqual(result.returncode, 0, args)
            self.assertEqual(result.stdout, "", args)
            self.assertIn(message, result.stderr, args)

    def test_help(self):
        result = subprocess.run([SERVER, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0)
        self.assertIn("Talvor-<version>.zip", result.stdout)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
