"""The launcher end to end in the real engine: talvor-launcher started by
WebKitWebDriver (--automation) under Xvfb, against the development gate
server with the sample game builds, driven with real clicks and keystrokes.
Screenshots of every state go to $TALVOR_E2E_SHOTS (/tmp/talvor-e2e-shots)."""

import glob
import json
import os
import re
import signal
import subprocess
import unittest

import harness
from harness import EngineTestCase, wait_for

KEY = "k-e2e0123456789abcdefghij"
DATA_PREFIX = os.path.join(".local", "share", "com.kestrelworks.talvor-launcher") + os.sep


def launcher():
    return harness.build_path("talvor-launcher")


def page_script():
    dist = harness.build_path("page")
    with open(os.path.join(dist, "index.html")) as f:
        src = re.search(r'<script[^>]*src="([^"]+)"', f.read()).group(1)
    with open(os.path.join(dist, src.lstrip("/")), "rb") as f:
        return f.read()


class LauncherTestCase(EngineTestCase):
    gate_args = ()
    # Native builds: the Wine case below asks for the Windows ones.
    builds = "sample-builds-native"

    def setUp(self):
        super().setUp()
        self.report = os.path.join(self.home.root, "game-report.json")
        self.env["TALVOR_SAMPLE_GAME_REPORT"] = self.report
        self.env["TALVOR_SAMPLE_GAME_LINGER_MS"] = "0"
        self.gate = harness.GateServer(
            harness.build_path("tools", "gate_server", "talvor-gate-server"),
            builds=harness.build_path(self.builds), key=KEY,
            extra=["--quiet", *self.gate_args])
        self.addCleanup(self.gate.close)
        self.env["TALVOR_GATE_URL"] = self.gate.url

    def store_key(self):
        os.makedirs(self.home.data_dir, exist_ok=True)
        with open(os.path.join(self.home.data_dir, "invite_key"), "w") as f:
            f.write(KEY + "\n")

    def open_launcher(self):
        self.driver = self.start_driver(launcher())
        return self.driver

    def wait_for_panel(self):
        self.driver.wait_for_element("footer button")
        return self.driver.find("footer button")

    def footer_button(self):
        return self.driver.find("footer button")

    def red_box(self):
        """The action error's text, or None while the box is not shown."""
        boxes = self.driver.find_all("#action-error p")
        return boxes[0].text if boxes else None

    def assert_home_holds_only_the_data_dir(self):
        outside = [f for f in self.home.files() if not f.startswith(DATA_PREFIX)]
        self.assertEqual(outside, [], "files written outside the data directory")


class FirstStartTest(LauncherTestCase):
    gate_args = ("--piece-delay-ms", "800", "--server", "play.example.test:7777")

    def test_key_screen_then_update_then_play(self):
        d = self.open_launcher()
        prompt = d.wait_for_text("Enter your invite key to join the alpha.")
        self.assertIn("Talvor", prompt)
        self.assertTrue(os.path.isdir(self.home.data_dir), "get_status creates the data dir")
        field = d.find("#invite-key")
        submit = d.find("form button[type=submit]")
        self.assertEqual(submit.text, "Continue")
        self.assertFalse(submit.enabled())
        self.shot("1-key-screen")

        field.send_keys("   ")
        self.assertFalse(submit.enabled(), "a blank key keeps Continue disabled")
        d.press_keys(["\ue007"])  # Enter does not submit either
        self.assertEqual(d.find_all("footer button"), [])
        self.shot("2-blank-key")

        field.clear()
        field.send_keys(" " + KEY + " ")
        wait_for(submit.enabled, what="Continue enabled")
        submit.click()
        button = self.wait_for_panel()
        self.assertEqual(button.text, "Update")
        self.assertTrue(button.enabled())
        body = d.execute("return document.body.textContent")  # before CSS upper-cases labels
        shown = ("Installed", "Latest", "1.1.0", "launcher v" + harness.launcher_version(), "—")
        for text in shown:
            self.assertIn(text, body)
        with open(os.path.join(self.home.data_dir, "invite_key"), "rb") as f:
            self.assertNotIn(b" " + KEY.encode() + b" ", f.read())
        self.shot("3-status-panel")

        button.click()
        d.wait_for_element("[role=progressbar]")
        self.assertEqual(self.footer_button().text, "Updating…")
        self.assertFalse(self.footer_button().enabled())
        self.shot("4-updating")
        wait_for(lambda: self.footer_button().text == "Play", timeout=60, what="Play")
        self.assertEqual(d.find_all("[role=progressbar]"), [])
        self.assertIsNone(self.red_box())
        installed = d.find_all("main .grid > div")[0].text
        self.assertIn("1.1.0", installed)
        self.shot("5-up-to-date")

        self.footer_button().click()
        game = json.loads(wait_for(lambda: open(self.report).read() if os.path.exists(self.report)
                                   else None, what="the sample game's report"))
        self.assertEqual(game["argv"][1:], ["play.example.test:7777"])
        self.assertTrue(game["cwd"].startswith(os.path.join(self.home.data_dir, "versions")),
                        game["cwd"])
        wait_for(lambda: self.footer_button().text == "Play" and self.footer_button().enabled(),
                 what="Play enabled again")
        self.assertIsNone(self.red_box())
        self.shot("6-played")
        self.assert_home_holds_only_the_data_dir()


class WindowsGameTest(LauncherTestCase):
    """The Windows sample build, as the gate serves it, played from the window
    through Wine, with the launcher in the C locale. Wine runs in the prefix
    that the Wine tests' setup made for this run (tests/wine)."""

    builds = "sample-builds"
    server = 'tälvor "alpha" %PATH% C:\\games\\'
    gate_args = ("--server", server)

    def test_play_starts_the_windows_game_through_wine(self):
        prefix = harness.build_path("wine-test", "home", ".local", "share",
                                    "com.kestrelworks.talvor-launcher", "wine")
        for name in ("LC_ALL", "LC_CTYPE", "LANGUAGE", "WINEDEBUG", "TALVOR_WINE"):
            self.env.pop(name, None)
        self.env.update(LANG="C", TALVOR_WINEPREFIX=prefix, TALVOR_SAMPLE_GAME_LINGER_MS="")

        def stop_wine():
            env = dict(self.env, WINEPREFIX=prefix)
            subprocess.run(["wineserver", "-k"], env=env, timeout=60)
            subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        self.addCleanup(stop_wine)  # before this test's display goes away

        # The whole path a player takes: key, Update, Play.
        d = self.open_launcher()
        d.wait_for_text("Enter your invite key to join the alpha.")
        d.find("#invite-key").send_keys(KEY)
        submit = d.find("form button[type=submit]")
        wait_for(submit.enabled, what="Continue enabled")
        submit.click()
        self.assertEqual(self.wait_for_panel().text, "Update")
        self.footer_button().click()
        wait_for(lambda: self.footer_button().text == "Play" and self.footer_button().enabled(),
                 timeout=60, what="Play enabled")
        self.footer_button().click()
        game = json.loads(wait_for(lambda: open(self.report).read() if os.path.exists(self.report)
                                   else None, timeout=60, what="the sample game's report"))
        self.assertEqual(game["argv"][1:], [self.server])
        game_dir = os.path.join(self.home.data_dir, "versions", "1.1.0", "Talvor")
        self.assertEqual(game["cwd_unix"], game_dir)
        self.assertEqual(game["cwd"], "Z:" + game_dir.replace("/", "\\"))
        window = self.x11.find_window("Talvor sample game", timeout=60)
        self.shot("windows-game", title="Talvor sample game")
        self.assertTrue(window)
        wait_for(lambda: self.footer_button().text == "Play" and self.footer_button().enabled(),
                 what="Play enabled again")
        self.assertIsNone(self.red_box())
        self.assertTrue(os.path.isfile(os.path.join(self.home.data_dir, "wine.log")))
        self.assertFalse(os.path.exists(os.path.join(self.home.home, ".wine")))
        self.assert_home_holds_only_the_data_dir()


class OfflineTest(LauncherTestCase):
    def test_offline_notice_with_retry(self):
        self.store_key()
        self.gate.close()  # the address now refuses connections
        d = self.open_launcher()
        d.wait_for_text("Could not reach the update server.")
        button = self.wait_for_panel()
        self.assertEqual(button.text, "Play")
        self.assertFalse(button.enabled())
        self.shot("offline")


class LauncherOutdatedTest(LauncherTestCase):
    gate_args = ("--min-launcher", "9.0.0")

    def test_outdated_notice(self):
        self.store_key()
        d = self.open_launcher()
        d.wait_for_text("A launcher update is required before you can play. "
                        "Please install the latest launcher.")
        button = self.wait_for_panel()
        self.assertEqual(button.text, "Play")
        self.assertFalse(button.enabled())
        self.shot("launcher-outdated")


class FailedUpdateTest(LauncherTestCase):
    gate_args = ("--wrong-digest",)

    def test_failed_update_shows_its_text_in_the_red_box(self):
        self.store_key()
        d = self.open_launcher()
        self.wait_for_panel().click()
        text = wait_for(self.red_box, timeout=60, what="the red box")
        self.assertTrue(text.strip())
        wait_for(lambda: self.footer_button().text == "Update" and self.footer_button().enabled(),
                 what="Update offered again")
        self.assertEqual(d.execute(
            "return document.querySelector('main .grid > div > div:last-child').textContent"),
            "—")
        self.shot("update-failed")


class PageContentTest(LauncherTestCase):
    def test_served_document_policy_and_refused_inline_script(self):
        d = self.open_launcher()
        d.wait_for_text("Enter your invite key")
        got = d.execute_async(harness.INLINE_SCRIPT_PROBE)
        self.assertFalse(got["ran"], "an inline script ran")
        self.assertEqual(len(got["violations"]), 1, got)
        self.assertEqual(got["violations"][0]["policy"], harness.expected_policy(page_script()))
        self.assertEqual(got["violations"][0]["disposition"], "enforce")

    def test_unknown_path_is_answered_with_the_document(self):
        d = self.open_launcher()
        d.wait_for_text("Enter your invite key")
        d.navigate("talvor://localhost/no/such/file.js")
        d.wait_for_text("Enter your invite key")
        self.assertEqual(d.title(), "Talvor Launcher")

    def test_window_size_and_title(self):
        d = self.open_launcher()
        d.wait_for_text("Enter your invite key")
        window = self.x11.find_window("Talvor Launcher")
        self.assertEqual(self.x11.geometry(window), (800, 600))
        self.assertEqual(d.execute("return [innerWidth, innerHeight, document.title]"),
                         [800, 600, "Talvor Launcher"])
        hints = self.x11.prop(window, "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 800 by 600", hints)
        self.assertIn("maximum size: 800 by 600", hints)


class ClosingTest(LauncherTestCase):
    """Started directly (not by the driver) so its exit status is ours to see."""

    def test_closing_the_window_leaves_the_game_running_and_exits_zero(self):
        self.store_key()
        self.env["TALVOR_SAMPLE_GAME_LINGER_MS"] = "120000"
        installed = subprocess.run([launcher(), "update"], env=self.env, capture_output=True,
                                   text=True, timeout=120)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        # Output to a file: the game inherits it and outlives the launcher.
        output = open(os.path.join(self.home.root, "launcher.log"), "w+")
        self.addCleanup(output.close)
        process = subprocess.Popen([launcher()], env=self.env, stdout=output,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(harness.stop, process)
        window = self.x11.find_window("Talvor Launcher")
        # A real click on the Play button once the status panel shows it.
        wait_for(lambda: harness.near(self.x11.pixel(*harness.ACTION_BUTTON),
                                      harness.EMERALD_600), what="the Play button")
        self.x11.run("xdotool", "mousemove", "--window", window, "400", "546", "click", "1")
        wait_for(lambda: os.path.exists(self.report), what="the game to start")
        game = json.loads(open(self.report).read())
        self.addCleanup(lambda: _kill(game["pid"]))
        self.shot("game-running")
        # The web engine's options are the window's alone: its web process
        # has them, the game does not.
        web = [p for p in harness.descendants(process.pid)
               if harness.process_name(p) == "WebKitWebProces"]
        self.assertEqual(len(web), 1)
        with open(f"/proc/{web[0]}/environ", "rb") as f:
            self.assertIn(b"JSC_useJIT=false", f.read().split(b"\0"))
        with open(f"/proc/{game['pid']}/environ", "rb") as f:
            self.assertEqual([v for v in f.read().split(b"\0") if v.startswith(b"JSC_")], [])
        self.x11.close_window(window)
        status = process.wait(timeout=30)
        output.seek(0)
        self.assertEqual(status, 0, output.read())
        self.assertTrue(_alive(game["pid"]), "the game ended with the launcher")


class ClosingMidUpdateTest(LauncherTestCase):
    # Each 64 KiB piece of the archive waits this long, so the download is
    # still running long after the window has been closed.
    gate_args = ("--piece-delay-ms", "60000")

    def test_closing_the_window_abandons_an_update_and_exits_zero(self):
        self.store_key()
        output = open(os.path.join(self.home.root, "launcher.log"), "w+")
        self.addCleanup(output.close)
        process = subprocess.Popen([launcher()], env=self.env, stdout=output,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(harness.stop, process)
        window = self.x11.find_window("Talvor Launcher")
        wait_for(lambda: harness.near(self.x11.pixel(*harness.ACTION_BUTTON), harness.SKY_600),
                 what="the Update button")
        self.x11.run("xdotool", "mousemove", "--window", window, "400", "546", "click", "1")
        wait_for(lambda: glob.glob(os.path.join(self.home.data_dir, "tmp", "*.zip")),
                 what="the download to begin")
        self.shot("mid-update")
        self.x11.close_window(window)
        # Far sooner than the download could end: the update is not waited for.
        status = process.wait(timeout=15)
        output.seek(0)
        self.assertEqual(status, 0, output.read())
        self.assertFalse(os.path.exists(os.path.join(self.home.data_dir, "current.json")))


class ClosingWhileWaitingTest(LauncherTestCase):
    # The other launcher's archive stalls after its first piece for far longer
    # than the test runs: it holds the data folder throughout.
    gate_args = ("--piece-delay-ms", "3600000")
    WAITING = "waiting for another launcher to finish with this data folder"

    def data_state(self):
        """Every file of the data folder with its content, but the other
        launcher's partial archive, which is its own."""
        state = {}
        for name in self.home.files():
            if name.startswith(DATA_PREFIX + "tmp" + os.sep):
                state[name] = None
                continue
            with open(os.path.join(self.home.home, name), "rb") as f:
                state[name] = f.read()
        return state

    def test_closing_the_window_gives_up_the_wait_and_changes_nothing(self):
        self.store_key()
        other = subprocess.Popen([launcher(), "update"], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, other)
        wait_for(lambda: [p for p in glob.glob(os.path.join(self.home.data_dir, "tmp", "*.zip"))
                          if os.path.getsize(p) > 0], what="the other launcher's download")

        output = open(os.path.join(self.home.root, "launcher.log"), "w+")
        self.addCleanup(output.close)
        process = subprocess.Popen([launcher()], env=self.env, stdout=output,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(harness.stop, process)
        window = self.x11.find_window("Talvor Launcher")
        wait_for(lambda: harness.near(self.x11.pixel(*harness.ACTION_BUTTON), harness.SKY_600),
                 what="the Update button")
        self.x11.run("xdotool", "mousemove", "--window", window, "400", "546", "click", "1")

        def log():
            output.seek(0)
            return output.read()
        wait_for(lambda: self.WAITING in log(), what="the waiting notice")
        self.shot("waiting-for-another-launcher")
        before = self.data_state()
        self.x11.close_window(window)
        # Far sooner than the other launcher could finish: the wait is given up.
        status = process.wait(timeout=15)
        self.assertEqual(status, 0, log())
        self.assertEqual(log().count(self.WAITING), 1, log())
        self.assertIsNone(other.poll(), "the other launcher goes on")
        self.assertEqual(self.data_state(), before)


class LockedKeyringTest(LauncherTestCase):
    """A keyring that is there but locked, its unlock prompt on the screen and
    nobody to answer it: the key is refused with a clear text, nothing reaches
    the disk in the clear, and the window keeps working meanwhile and closes
    while the prompt is still up."""

    def setUp(self):
        super().setUp()
        # gnome-keyring with a fresh login keyring, locked again at once.
        keyring = self.bus.start(
            ["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
            self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        keyring.stdin.write(b"throwaway-test-keyring\n")
        keyring.stdin.close()
        self.addCleanup(harness.stop, keyring)
        self.gdbus("wait", "--session", "--timeout", "20", "org.freedesktop.secrets")
        self.gdbus("call", "--session", "--dest", "org.freedesktop.secrets",
                   "--object-path", "/org/freedesktop/secrets",
                   "--method", "org.freedesktop.Secret.Service.Lock",
                   "['/org/freedesktop/secrets/collection/login']")

    def gdbus(self, *args):
        subprocess.run(["gdbus", *args], env=self.env, check=True, capture_output=True,
                       timeout=30)

    def start_prompter(self):
        prompter = self.bus.start(["/usr/libexec/gcr-prompter"], self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, prompter)
        self.gdbus("wait", "--session", "--timeout", "20", "org.gnome.keyring.SystemPrompter")

    def other_windows(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                               env=dict(os.environ, DISPLAY=self.xvfb.display),
                               capture_output=True, text=True).stdout.split()
        launcher_window = self.x11.find_window("Talvor Launcher")
        return [w for w in found if w != launcher_window]

    def submit_key(self, d):
        field = d.find("#invite-key")
        field.clear()
        field.send_keys(KEY)
        submit = d.find("form button[type=submit]")
        wait_for(submit.enabled, what="Continue enabled")
        submit.click()

    def assert_no_key_on_disk(self):
        self.assertFalse(os.path.exists(os.path.join(self.home.data_dir, "invite_key")))
        for directory, _, names in os.walk(self.home.root):
            for name in names:
                path = os.path.join(directory, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        self.assertNotIn(KEY.encode(), f.read(), path)

    def test_key_refused_while_the_window_keeps_working(self):
        d = self.open_launcher()
        d.wait_for_text("Enter your invite key to join the alpha.")
        before = set(self.other_windows())
        self.start_prompter()
        self.submit_key(d)
        prompt = wait_for(lambda: [w for w in self.other_windows() if w not in before],
                          what="the keyring's unlock prompt")
        # The page answers and draws while the launcher waits for the prompt.
        self.assertEqual(d.execute("return document.querySelector('#invite-key').value"), KEY)
        self.shot("prompt-open")
        self.assertEqual([w for w in self.other_windows() if w in prompt], prompt,
                         "the prompt closed before the page had answered")

        error = wait_for(lambda: (d.find_all("#invite-key-error") or [None])[0], timeout=60,
                         what="the key screen's error")
        self.assertIn(error.text, (
            "the keyring is locked: unlock it and save the invite key again",
            "the keyring did not answer in time: unlock it and save the invite key again"))
        self.assertEqual(d.find("#invite-key").property("value"), KEY)
        self.shot("key-refused")
        self.assert_no_key_on_disk()

    def test_window_closes_while_the_prompt_is_open(self):
        d = self.open_launcher()
        d.wait_for_text("Enter your invite key to join the alpha.")
        before = set(self.other_windows())
        self.start_prompter()
        self.submit_key(d)
        wait_for(lambda: [w for w in self.other_windows() if w not in before],
                 what="the keyring's unlock prompt")
        launcher_pid = _launcher_pid(self.home.home)
        self.assertIsNotNone(launcher_pid)
        self.x11.close_window(self.x11.find_window("Talvor Launcher"))
        wait_for(lambda: not _alive(launcher_pid), timeout=10,
                 what="the launcher to end with the prompt still open")
        self.assert_no_key_on_disk()


class SingleWindowTest(LauncherTestCase):
    """A second start on the same data folder shows the first window again
    instead of opening another; a start on another data folder opens its own."""

    def test_second_start_hands_over_to_the_running_window(self):
        self.store_key()
        first = subprocess.Popen([launcher()], env=self.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, first)
        window = self.x11.find_window("Talvor Launcher")
        # Hidden, so showing it again is something the second start must do.
        self.x11.run("xdotool", "windowunmap", "--sync", window)
        second = subprocess.run([launcher()], env=self.env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.x11.find_window("Talvor Launcher"), window)
        self.assertIsNone(first.poll(), "the first window must keep running")

        other = harness.TempHome()
        self.addCleanup(other.close)
        env = other.env(self.env)
        env["DISPLAY"] = self.xvfb.display
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        third = subprocess.Popen([launcher()], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, third)
        wait_for(lambda: len(self._launcher_windows()) == 2, what="a second window")

    def _launcher_windows(self):
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Talvor Launcher$"],
                              env=dict(os.environ, DISPLAY=self.xvfb.display),
                              capture_output=True, text=True).stdout.split()


class NoDisplayTest(unittest.TestCase):
    def test_start_up_without_a_display_fails_with_101(self):
        home = harness.TempHome()
        self.addCleanup(home.close)
        env = home.env()
        env.pop("DISPLAY", None)
        result = subprocess.run([launcher()], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 101)
        self.assertIn("running the application failed: cannot open a display", result.stderr)
        self.assertEqual(home.files(), [], "start-up wrote files")


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _launcher_pid(home):
    """The launcher process whose HOME is `home` (the driver starts it)."""
    target = os.path.realpath(launcher())
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != target:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def _kill(pid):
    if _alive(pid):
        os.kill(pid, signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
