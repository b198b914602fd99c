"""The Windows launcher's window under Wine. No WebView2 runtime runs there,
so the window is tested in two ways: with the SDK's real loader, which finds
no runtime (the task dialog, then the failed start), and with a stand-in for
the loader and the runtime built here (stub_loader.cpp), which plays the
page against the real backend and writes down what it saw.

What these tests rely on in Wine 8 (under Xvfb, with no window manager):
- the SDK's WebView2Loader.dll answers both exports with 0x80070002 at once
  when no runtime is installed;
- TaskDialogIndirect shows a "#32770" window whose controls answer
  WM_GETTEXT from another process, and TDM_CLICK_BUTTON presses a button;
- a Win32 window maps to an X window named by its title, whose
  WM_NORMAL_HINTS carry min = max = its size when it has no WS_THICKFRAME,
  whose _MOTIF_WM_HINTS list the functions its caption buttons allow, and
  whose _NET_WM_ICON holds its icon;
- a process started after LogPixels (HKCU\\Control Panel\\Desktop) changed
  takes its system DPI from it, and a per-monitor aware window sees it;
- ShowWindow and PostMessage reach another process's window, and
  GetForegroundWindow names the window last brought to the front;
- a program's standard error, redirected to a file, is inherited by a GUI
  program started from the command line."""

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

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "windows"))
import wine_support  # noqa: E402
from cli_test import pack_game  # noqa: E402
from wine_support import harness  # noqa: E402

TITLE = "Talvor Launcher"
APPLICATION = "com.kestrelworks.talvor-launcher"
KEY = "k-window0123456789abcdef"
RUNTIME_LINK = "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
FAILED_START = "running the application failed: "

LAUNCHER = os.environ.get("TALVOR_LAUNCHER_EXE", "")
HAS_WINDOW = os.environ.get("TALVOR_HAS_WINDOW", "") == "1"
DEVELOPER_TOOLS = os.environ.get("TALVOR_DEVELOPER_TOOLS", "") == "true"
STUB_LOADER = os.environ.get("TALVOR_WEBVIEW2_STUB_DLL", "")
REAL_LOADER = os.environ.get("TALVOR_WEBVIEW2_LOADER", "")
PROBE = os.environ.get("TALVOR_WINDOW_PROBE_EXE", "")

WINE = wine_support.Wine(os.environ.get("WINEPREFIX", ""), drop_prefixes=("TALVOR_",))
ROAMING = None  # the prefix user's roaming and local application-data folders
LOCAL = None
LOCAL_WINDOWS = None


def setUpModule():
    global ROAMING, LOCAL, LOCAL_WINDOWS
    if not HAS_WINDOW:
        raise unittest.SkipTest("window tests skipped: this Windows build has no window "
                                "(configure it with TALVOR_WEBVIEW2_SDK)")
    wine_support.require((("TALVOR_LAUNCHER_EXE", LAUNCHER),
                          ("TALVOR_WEBVIEW2_STUB_DLL", STUB_LOADER),
                          ("TALVOR_WEBVIEW2_LOADER", REAL_LOADER),
                          ("TALVOR_WINDOW_PROBE_EXE", PROBE),
                          ("TALVOR_GATE_SERVER", wine_support.GATE_SERVER)))
    wine_support.require_own_prefix(WINE.prefix, "data folders")
    # The pass's display when it has one: the prefix's desktop process binds
    # to the display it started on (./dev starts one for the whole pass).
    WINE.display = os.environ.get("DISPLAY", "") or wine_support.own_display()
    _, (folders,) = probe("folders", "-")
    LOCAL_WINDOWS = folders["local"]
    ROAMING = WINE.unix_path(folders["roaming"])
    LOCAL = WINE.unix_path(LOCAL_WINDOWS)


def run_wine(args, env=None):
    return WINE.run(args, env, stdin=None)


class Launcher(wine_support.Started):
    """The GUI program started in the background, its output in files."""

    def __init__(self, exe, env):
        super().__init__(["wine", exe], env)

    def wait(self, timeout=120):
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            harness.stop(self.process)
            raise AssertionError("the launcher did not end: " + self.stderr()) from None
        return status


def probe(*args):
    """The probe's JSON lines."""
    done = run_wine([PROBE, *args])
    lines = [json.loads(line) for line in done.stdout.decode().splitlines() if line.strip()]
    return done.returncode, lines


def read_report(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def x11(*args):
    return subprocess.run(list(args), env={**os.environ, "DISPLAY": WINE.display},
                          capture_output=True, text=True, timeout=60)


def ico_image(path, size):
    """The ARGB pixels of one 32-bit BMP image of an .ico file, top row first."""
    with open(path, "rb") as f:
        data = f.read()
    count = struct.unpack_from("<H", data, 4)[0]
    for index in range(count):
        width, height, _, _, _, bits, length, offset = struct.unpack_from("<BBBBHHII", data,
                                                                         6 + 16 * index)
        if width == size and height == size and bits == 32:
            header = struct.unpack_from("<I", data, offset)[0]
            rows = []
            for row in range(size):
                start = offset + header + row * size * 4
                rows.append([struct.unpack_from("<I", data, start + 4 * x)[0] for x in range(size)])
            return [pixel for row in reversed(rows) for pixel in row]
    raise AssertionError(f"no {size}x{size} image in {path}")


def net_wm_icons(window):
    """_NET_WM_ICON of an X window: {(width, height): [ARGB…]}."""
    shown = x11("xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON")
    if "=" not in shown.stdout:
        return {}
    values = [int(v) & 0xFFFFFFFF for v in shown.stdout.split("=", 1)[1].replace(",", " ").split()]
    icons = {}
    while len(values) >= 2:
        width, height = values[0], values[1]
        icons[(width, height)] = values[2:2 + width * height]
        values = values[2 + width * height:]
    return icons


class HeldArchives:
    """Serves /builds/<file> from a folder on 127.0.0.1: the announced length
    and the first 64 KiB, then nothing more until closed, so that a download
    is surely under way while the test acts."""

    def __init__(self, folder):
        self.release = threading.Event()
        release = self.release

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = os.path.join(folder, os.path.basename(self.path))
                if not self.path.startswith("/builds/") or not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:65536])
                self.wfile.flush()
                release.wait(300)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class WindowTestCase(unittest.TestCase):
    def setUp(self):
        for folder in (ROAMING, LOCAL):
            shutil.rmtree(os.path.join(folder, APPLICATION), ignore_errors=True)
        self.work = tempfile.mkdtemp(prefix="talvor-window-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def program_folder(self, loader):
        """A folder with the launcher and `loader` (a path, bytes, or None)
        as its WebView2Loader.dll; returns the launcher's path."""
        folder = tempfile.mkdtemp(dir=self.work, prefix="program-")
        exe = os.path.join(folder, "talvor-launcher.exe")
        shutil.copy(LAUNCHER, exe)
        target = os.path.join(folder, "WebView2Loader.dll")
        if isinstance(loader, bytes):
            with open(target, "wb") as f:
                f.write(loader)
        elif loader:
            shutil.copy(loader, target)
        return exe

    def start(self, exe, **env):
        launcher = Launcher(exe, WINE.env(**env))
        self.addCleanup(launcher.close)
        return launcher

    def assertFailedStart(self, launcher):
        status = launcher.wait()
        stderr = launcher.stderr()
        self.assertEqual(status, 101, stderr)
        lines = stderr.strip().splitlines()
        self.assertTrue(lines and lines[-1].startswith(FAILED_START), stderr)
        # The system's texts name what they failed on, not an insert left as is.
        self.assertNotIn("%1", stderr)

    def assertNothingWritten(self):
        for folder in (ROAMING, LOCAL):
            self.assertFalse(os.path.exists(os.path.join(folder, APPLICATION)), folder)


class MissingRuntimeTest(WindowTestCase):
    def test_the_dialog_then_a_failed_start(self):
        launcher = self.start(self.program_folder(REAL_LOADER))
        status, lines = probe("dialog", TITLE)
        self.assertEqual(status, 0, "no task dialog titled " + TITLE + ": " + launcher.stderr())
        self.assertEqual(lines[0], {"what": "dialog", "title": TITLE})
        texts = [line["text"] for line in lines if line["what"] == "control"]
        shown = "\n".join(texts)
        self.assertTrue(any("WebView2" in text and "not found" in text for text in texts), shown)
        # A link the player can follow (the task dialog's hyperlink markup).
        self.assertIn('<a href="' + RUNTIME_LINK + '">', shown)
        self.assertIn("another user account", shown)
        self.assertNotEqual(lines[-1], {"what": "pressed", "id": 0}, shown)
        self.assertFailedStart(launcher)
        self.assertNothingWritten()

    def test_a_missing_or_broken_loader_fails_the_start_without_a_dialog(self):
        # A program that waited for a dialog to be dismissed would not end.
        for what, loader in (("no loader beside the program", None),
                             ("a loader that is no DLL", b"MZ this is not a program"),
                             ("a loader without the exports", PROBE)):
            with self.subTest(what):
                self.assertFailedStart(self.start(self.program_folder(loader)))
                self.assertNothingWritten()


SEVEN_KEYS = ["launcherVersion", "installedVersion", "latestVersion", "changelog", "server",
              "hasInviteKey", "status"]
REFUSED = {"ok": False, "error": "call refused: it did not come from the launcher's page"}


def policy(text):
    """A Content-Security-Policy as [(directive, [sources…])…]."""
    return [(parts[0], parts[1:]) for parts in
            (directive.split() for directive in text.split(";")) if parts]


class StandInTest(WindowTestCase):
    def setUp(self):
        super().setUp()
        self.builds = os.path.join(self.work, "builds")
        os.makedirs(self.builds)
        self.archive = os.path.join(self.builds, "Talvor-1.0.0.zip")
        pack_game(self.archive, "1.0.0")
        self.gate = wine_support.gate_server(self.builds, KEY)
        self.addCleanup(self.gate.close)
        self.report = os.path.join(self.work, "stub-report.jsonl")
        self.exe = self.program_folder(STUB_LOADER)

    def start_stand_in(self, scenario, report=None, gate=None):
        return self.start(self.exe, TALVOR_GATE_URL=(gate or self.gate).url,
                          TALVOR_WEBVIEW2_STUB_REPORT=report or self.report,
                          TALVOR_WEBVIEW2_STUB_SCENARIO=scenario, TALVOR_WEBVIEW2_STUB_KEY=KEY)

    def test_the_page_visit(self):
        launcher = self.start_stand_in("full")
        status = launcher.wait()
        report = read_report(self.report)
        seen = [line["what"] + (":" + line["name"] if line["what"] == "step" else "")
                for line in report]
        self.assertEqual(status, 0, launcher.stderr() + "\n" + "\n".join(seen))
        self.assertIn("done", seen, launcher.stderr())
        lines = {}
        for line in report:
            lines.setdefault(line["what"], []).append(line)

        # What the stand-in answered, it answered on the UI thread, and the
        # backend called nothing the stand-in lacks.
        self.assertNotIn("wrong-thread", lines)
        self.assertNotIn("not-implemented", lines)
        self.assertNotIn("unexpected-message", lines)

        environment, = lines["environment"]
        self.assertEqual((environment["browser_folder"], environment["options"]), ("(null)", False))
        self.assertEqual(environment["user_data_folder"].lower(),
                         (LOCAL_WINDOWS + "\\" + APPLICATION).lower())
        self.assertEqual({line["uri"] for line in lines["navigate"]},
                         {"http://talvor.localhost/index.html"})
        self.assertEqual(lines["bounds"][-1]["width"], 800)
        self.assertEqual(lines["bounds"][-1]["height"], 600)

        # The document, what it names, a path that names no file and a
        # request off the origin; nothing went to the network.
        fetches = {(line["uri"], line["context"]): line for line in lines["fetch"]}
        self.assertTrue(all(line["answered"] for line in lines["fetch"]), lines["fetch"])
        document = lines["document"][0]
        self.assertTrue(document["token_found"], document)
        self.assertRegex(document["script"], r"^/assets/index-[^/]+\.js$")
        self.assertRegex(document["stylesheet"], r"^/assets/index-[^/]+\.css$")
        page = fetches[("http://talvor.localhost/index.html", "document")]
        script = fetches[("http://talvor.localhost" + document["script"], "script")]
        style = fetches[("http://talvor.localhost" + document["stylesheet"], "stylesheet")]
        fallback = fetches[("http://talvor.localhost/no/such/file", "fetch")]
        elsewhere = fetches[("https://example.com/pixel.png", "image")]
        for response, content_type in ((page, "text/html"), (script, "text/javascript"),
                                       (style, "text/css"), (fallback, "text/html")):
            self.assertEqual(response["status"], 200, response)
            self.assertEqual(response["content_type"].split(";")[0].strip(), content_type)
        self.assertEqual(fallback["sha256"], page["sha256"])
        self.assertEqual(elsewhere["status"], 404)
        self.assertEqual((script["csp_count"], style["csp_count"], page["csp_count"]), (0, 0, 1))
        self.assertEqual(policy(page["csp"]), [
            ("default-src", ["'self'"]),
            ("script-src", ["'self'", "'sha256-" + script["sha256"] + "'"]),
            ("style-src", ["'self'", "'unsafe-inline'"]),
            ("img-src", ["'self'", "data:"]),
            ("connect-src", ["ipc:", "http://ipc.localhost"]),
        ])

        # No way off the page: navigations elsewhere cancelled, no windows.
        for line in lines["navigation-starting"]:
            self.assertEqual(line["cancelled"],
                             line["uri"] != "http://talvor.localhost/index.html", line)
        self.assertEqual(len([line for line in lines["navigation-starting"] if line["cancelled"]]), 4)
        self.assertEqual([line["cancelled"] for line in lines["frame-navigation-starting"]], [True])
        self.assertEqual([(line["handled"], line["new_window_given"]) for line in lines["new-window"]],
                         [(True, False), (True, False)])

        # The browser's own chrome is off when the page shows, but for the
        # developer tools, their keys and menu in a development build. (The
        # stand-in offers no editable context menu, so the menu is all or
        # nothing.)
        settings = lines["settings"][0]
        for name, value in (("IsScriptEnabled", True), ("IsWebMessageEnabled", True),
                            ("IsStatusBarEnabled", False), ("IsZoomControlEnabled", False),
                            ("IsPinchZoomEnabled", False), ("IsSwipeNavigationEnabled", False),
                            ("AreDevToolsEnabled", DEVELOPER_TOOLS),
                            ("AreBrowserAcceleratorKeysEnabled", DEVELOPER_TOOLS),
                            ("AreDefaultContextMenusEnabled", DEVELOPER_TOOLS)):
            self.assertEqual(settings[name], value, name)

        # The channel: refusals, then the commands against the gate server.
        # A call without the channel's token is refused; calls from other
        # origins are refused or dropped, and their key is not stored (the
        # first status below has none).
        refusals = {line["case"]: line for line in lines["refusal"]}
        self.assertEqual(len(refusals), 4, refusals)
        self.assertEqual(refusals["wrong token"]["reply"], REFUSED)
        for case, line in refusals.items():
            if line["answered"]:
                self.assertEqual(line["reply"], REFUSED, case)
        replies = {line["call"]: line["reply"] for line in lines["reply"]}
        self.assertEqual(replies["listen"]["ok"], True, replies["listen"])
        first = replies["get_status"]["value"]
        self.assertEqual(list(first), SEVEN_KEYS)
        self.assertEqual((first["installedVersion"], first["latestVersion"], first["hasInviteKey"],
                          first["status"]), (None, "1.0.0", False, "updateAvailable"))
        self.assertEqual(replies["set_invite_key"], {"ok": True, "value": None})
        self.assertTrue(os.path.exists(os.path.join(ROAMING, APPLICATION, "invite_key")))
        self.assertTrue(replies["get_status with a key"]["value"]["hasInviteKey"])
        updated = replies["update"]["value"]
        self.assertEqual(list(updated), SEVEN_KEYS)
        self.assertEqual((updated["installedVersion"], updated["status"]), ("1.0.0", "upToDate"))
        progress = [json.loads(payload) for payload in lines["events"][0]["update-progress"]]
        self.assertTrue(progress, "no update-progress event reached the page")
        size = os.path.getsize(self.archive)
        self.assertTrue(all(list(p) == ["downloaded", "total"] and p["total"] == size
                            for p in progress), progress)
        downloaded = [p["downloaded"] for p in progress]
        self.assertEqual(downloaded, sorted(downloaded))
        self.assertEqual(downloaded[-1], size)

        # The page process dies: the page loads again, and its calls work.
        killed = seen.index("page-process-killed")
        self.assertIn("navigation-completed", seen[killed:])
        self.assertEqual(lines["page-process-killed"][0]["handlers"], True)
        again = replies["get_status after the reload"]["value"]
        self.assertEqual((again["installedVersion"], again["hasInviteKey"]), ("1.0.0", True))
        self.assertIn("controller-closed", seen)

    def test_the_client_area_is_800_by_600_logical_pixels_at_any_scale(self):
        # 150 %: Wine takes the system DPI from LogPixels when a process starts.
        desktop = "HKCU\\Control Panel\\Desktop"
        run_wine(["reg.exe", "add", desktop, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "144",
                  "/f"])
        self.addCleanup(run_wine, ["reg.exe", "delete", desktop, "/v", "LogPixels", "/f"])
        launcher = self.start_stand_in("stay")
        harness.wait_for(lambda: any(line["what"] == "window" for line in read_report(self.report)),
                         timeout=120, what="the page in the window")
        window, = [line for line in read_report(self.report) if line["what"] == "window"]
        self.assertEqual((window["dpi"], window["width"], window["height"]), (144, 1200, 900))
        bounds = [line for line in read_report(self.report) if line["what"] == "bounds"]
        self.assertEqual((bounds[-1]["width"], bounds[-1]["height"]), (1200, 900))
        x_window, = x11("xdotool", "search", "--name", "^" + TITLE + "$").stdout.split()
        self.assertIn("program specified maximum size: 1200 by 900",
                      x11("xprop", "-id", x_window, "WM_NORMAL_HINTS").stdout)
        self.assertEqual(probe("close", TITLE)[0], 0)
        self.assertEqual(launcher.wait(), 0, launcher.stderr())

    def test_closing_during_an_update_ends_with_0(self):
        big = os.path.join(self.builds, "Talvor-2.0.0.zip")
        pack_game(big, "2.0.0", extra=[("g/data.bin", os.urandom(1 << 20), 0o100000)])
        held = HeldArchives(self.builds)
        self.addCleanup(held.close)
        gate = wine_support.gate_server(self.builds, KEY, "--public-url", held.url)
        self.addCleanup(gate.close)
        launcher = self.start_stand_in("close-during-update", gate=gate)
        status = launcher.wait()
        report = read_report(self.report)
        self.assertEqual(status, 0, launcher.stderr() + "\n" + str(report))
        closing, = [line for line in report if line["what"] == "closing"]
        self.assertFalse(closing["update_answered"], closing)
        progress = json.loads(closing["progress"])
        self.assertLess(progress["downloaded"], progress["total"])
        self.assertEqual(progress["total"], os.path.getsize(big))
        # Abandoned: nothing was installed.
        self.assertFalse(os.path.exists(os.path.join(ROAMING, APPLICATION, "current.json")))

    def test_a_dead_browser_process(self):
        # Once the page has shown, a new environment and page; before, a
        # failed start.
        launcher = self.start_stand_in("browser-exits")
        status = launcher.wait()
        seen = [line["what"] for line in read_report(self.report)]
        self.assertEqual(status, 0, launcher.stderr() + "\n" + " ".join(seen))
        self.assertEqual((seen.count("environment"), seen.count("navigation-completed")), (2, 2),
                         seen)
        second = [at for at, what in enumerate(seen) if what == "environment"][1]
        self.assertLess(seen.index("browser-process-killed"), second)
        self.assertIn("done", seen)

        self.assertFailedStart(self.start_stand_in("browser-exits-at-start",
                                                   report=self.report + ".2"))
        seen = [line["what"] for line in read_report(self.report + ".2")]
        self.assertEqual(seen.count("environment"), 1, seen)
        self.assertNotIn("navigation-completed", seen)

    def test_the_window_one_per_data_folder_and_closing(self):
        launcher = self.start_stand_in("stay")
        harness.wait_for(lambda: any(line["what"] == "window" for line in read_report(self.report)),
                         timeout=120, what="the page in the window")
        window, = [line for line in read_report(self.report) if line["what"] == "window"]
        self.assertEqual((window["title"], window["width"], window["height"]), (TITLE, 800, 600))
        self.assertEqual((window["thick_frame"], window["minimize_box"], window["maximize_box"],
                          window["system_menu"]), (False, True, True, True))

        # What the X server sees.
        found = x11("xdotool", "search", "--name", "^" + TITLE + "$").stdout.split()
        self.assertEqual(len(found), 1, found)
        x_window = found[0]
        geometry = x11("xwininfo", "-id", x_window).stdout
        self.assertIn("Width: 800", geometry)
        self.assertIn("Height: 600", geometry)
        hints = x11("xprop", "-id", x_window, "WM_NORMAL_HINTS").stdout
        self.assertIn("program specified minimum size: 800 by 600", hints)
        self.assertIn("program specified maximum size: 800 by 600", hints)
        # _MOTIF_WM_HINTS: flags, functions, decorations, …; the functions
        # bits are resize 2, move 4, minimize 8, maximize 16, close 32.
        motif = x11("xprop", "-id", x_window, "-notype", "32c", "_MOTIF_WM_HINTS").stdout
        functions = int(motif.split("=", 1)[1].split(",")[1])
        self.assertEqual(functions & (2 | 8 | 16 | 32), 8 | 16 | 32, motif)
        icons = net_wm_icons(x_window)
        self.assertIn((32, 32), icons, list(icons))
        self.assertEqual(icons[(32, 32)], ico_image(os.path.join(SOURCE, "icons", "icon.ico"), 32))

        # A second start brings the first window forward and ends.
        self.assertEqual(probe("minimize", TITLE)[0], 0)
        second_report = os.path.join(self.work, "second-report.jsonl")
        second = self.start_stand_in("stay", report=second_report)
        self.assertEqual(second.wait(), 0, second.stderr())
        status, (facts,) = probe("window", TITLE)
        self.assertEqual((facts["iconic"], facts["visible"], facts["foreground"]),
                         (False, True, True), facts)
        self.assertEqual(len(x11("xdotool", "search", "--name", "^" + TITLE + "$").stdout.split()),
                         1)
        self.assertNotIn("controller-created",
                         [line["what"] for line in read_report(second_report)])

        # Closing the window ends the launcher with 0.
        self.assertEqual(probe("close", TITLE)[0], 0)
        self.assertEqual(launcher.wait(), 0, launcher.stderr())
        self.assertIn("controller-closed", [line["what"] for line in read_report(self.report)])


if __name__ == "__main__":
    unittest.main()
