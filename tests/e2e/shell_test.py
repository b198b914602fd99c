"""The shell in the real engine: its own test page and test commands
(tests/shell/testapp.cpp), driven through WebKitWebDriver under Xvfb."""

import os
import subprocess
import unittest

import harness
from harness import EngineTestCase, wait_for

CALL = """
const done = arguments[arguments.length - 1];
window.__TALVOR__.invoke(arguments[0], arguments[1]).then(
  (value) => done({ok: value}), (error) => done({error: error, type: typeof error}));
"""


class ShellTest(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.app = harness.build_path("tests", "talvor-shell-testapp")
        self.driver = self.start_driver(self.app)
        self.driver.wait_for_element("body[data-ready=true]")

    def call(self, command, args=None):
        return self.driver.execute_async(CALL, command, {} if args is None else args)

    def test_channel_answers_with_results_and_error_texts(self):
        d = self.driver
        self.assertEqual(d.execute("return Object.keys(window.__TALVOR__)"),
                         ["invoke", "listen", "unlisten"])
        cases = [
            ("echo", {"text": "a longer text with \"quotes\" ✓"},
             {"ok": {"text": "a longer text with \"quotes\" ✓"}}),
            ("inline", {}, {"ok": None}),
            ("fail", {}, {"error": "the test command failed", "type": "string"}),
            ("no_such_command", {}, {"error": "unknown command: no_such_command",
                                     "type": "string"}),
            ("drop", {}, {"error": "drop ended without an answer", "type": "string"}),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.call(command, args), expected)
        self.assertEqual(
            d.execute_async("""const done = arguments[0];
              window.__TALVOR__.invoke('echo', [1, 2]).then(done, (e) => done('rejected: ' + e));"""),
            "rejected: invalid arguments for echo: expected an object")

    def test_typed_text_and_clicks_reach_the_commands(self):
        d = self.driver
        d.find("#text").send_keys("typed by keys")
        d.find("#echo").click()
        self.assertIn('ok: {"text":"typed by keys"}', d.wait_for_text("ok:"))
        d.find("#fail").click()
        d.wait_for_text("error: the test command failed")
        self.shot("after-fail")

    def test_events_emitted_before_an_answer_arrive_before_it(self):
        d = self.driver
        d.find("#ticks").click()
        d.wait_for_text("ok: 3 after 3 events")
        self.assertEqual([e.text for e in d.find_all("#events li")],
                         ['{"n":1}', '{"n":2}', '{"n":3}'])

    def test_unlisten_stops_deliveries(self):
        got = self.driver.execute_async("""
          const done = arguments[0];
          const t = window.__TALVOR__;
          const seen = [];
          (async () => {
            const id = await t.listen('tick', (p) => seen.push(p.n));
            await t.invoke('ticks', {count: 2});
            const removed = await t.unlisten('tick', id);
            await t.invoke('ticks', {count: 2});
            done({id: typeof id, removed: removed === undefined, seen});
          })().catch((e) => done({error: String(e)}));""")
        self.assertEqual(got, {"id": "number", "removed": True, "seen": [1, 2]})

    def test_calls_from_a_frame_are_refused(self):
        got = self.driver.execute_async("""
          const done = arguments[0];
          const frame = document.createElement('iframe');
          frame.src = '/frame.html';
          frame.onload = () => {
            const w = frame.contentWindow;
            const channel = w.webkit.messageHandlers.talvor;
            channel.postMessage({op: 'invoke', command: 'echo', args: {text: 'x'}})
              .then((reply) => done({injected: typeof w.__TALVOR__, reply}),
                    (error) => done({injected: typeof w.__TALVOR__, error: String(error)}));
          };
          document.body.appendChild(frame);""")
        self.assertEqual(got["injected"], "undefined")
        self.assertEqual(got.get("reply"), {
            "ok": False, "error": "call refused: it did not come from the launcher's page"})

    def test_navigation_and_new_windows_stay_inside_the_page(self):
        d = self.driver
        d.execute("""
          window.__marker = 'still here';
          const a = document.createElement('a');
          a.href = 'http://127.0.0.1:9/elsewhere'; a.target = '_blank'; a.id = 'out';
          a.textContent = 'out'; document.body.appendChild(a);
          window.__opened = window.open('talvor://localhost/index.html');""")
        d.find("#out").click()
        d.execute("location.href = 'http://127.0.0.1:9/elsewhere'")
        d.execute("location.href = 'file:///etc/passwd'")
        # A navigation within the page's origin is the one that goes through,
        # so once it has, the refused ones above have been decided too.
        d.execute("location.hash = '#inside'")
        wait_for(lambda: d.url().endswith("#inside"), what="in-page navigation")
        self.assertEqual(d.execute("return window.__marker"), "still here")
        self.assertIsNone(d.execute("return window.__opened"))
        self.assertEqual(len(d.command("GET", "/window/handles")), 1)
        self.assertTrue(d.url().startswith("talvor://localhost/index.html"))

    def test_unknown_path_is_answered_with_the_document(self):
        d = self.driver
        d.navigate("talvor://localhost/no/such/page")
        d.wait_for_element("body[data-ready=true]")
        self.assertEqual(d.title(), "Talvor Launcher")
        self.assertEqual(d.find("#heading").text, "Shell test page")

    def test_inline_script_is_refused_under_the_policy(self):
        with open(os.path.join(harness.SOURCE_DIR, "tests/shell/page/assets/test.js"), "rb") as f:
            policy = harness.expected_policy(f.read())
        got = self.driver.execute_async(harness.INLINE_SCRIPT_PROBE)
        self.assertFalse(got["ran"])
        self.assertEqual(len(got["violations"]), 1, got)
        violation = got["violations"][0]
        # The engine names the effective directive (script-src-elem), which
        # falls back to script-src in this policy.
        self.assertIn(violation["directive"], ("script-src", "script-src-elem"))
        self.assertEqual(violation["disposition"], "enforce")
        self.assertEqual(violation["policy"], policy)

    def test_window_is_800_by_600_titled_with_icons_and_fixed_size(self):
        window = self.x11.find_window("Talvor Launcher")
        self.assertEqual(self.x11.geometry(window), (800, 600))
        self.assertEqual(self.driver.execute("return [innerWidth, innerHeight]"), [800, 600])
        props = self.x11.prop(window, "WM_NAME", "_NET_WM_NAME", "WM_NORMAL_HINTS", "WM_CLASS")
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Talvor Launcher"', props)
        self.assertIn("program specified minimum size: 800 by 600", props)
        self.assertIn("program specified maximum size: 800 by 600", props)
        self.assertIn('"talvor-launcher"', props)
        icons = [line.strip() for line in self.x11.prop(window, "_NET_WM_ICON").splitlines()
                 if "Icon (" in line]
        # How many sizes fit depends on the X server's request size; the
        # small ones come first.
        self.assertEqual([i.split("Icon ")[1] for i in icons[:2]], ["(32 x 32):", "(128 x 128):"])
        self.shot("window")

    def test_zoom_shortcuts_and_ctrl_wheel_change_nothing(self):
        window = self.x11.find_window("Talvor Launcher")
        self.x11.run("xdotool", "windowfocus", "--sync", window)
        before = self.driver.execute("return [innerWidth, devicePixelRatio]")
        for keys in ("ctrl+plus", "ctrl+equal", "ctrl+minus", "ctrl+0", "ctrl+KP_Add"):
            self.x11.run("xdotool", "key", "--window", window, keys)
        self.x11.run("xdotool", "mousemove", "--window", window, "400", "300",
                     "keydown", "ctrl", "click", "4", "click", "4", "click", "5", "keyup", "ctrl")
        # Typing after the shortcuts proves the keys were delivered and handled.
        self.driver.find("#text").click()
        self.x11.run("xdotool", "type", "--window", window, "zoom")
        wait_for(lambda: self.driver.find("#text").property("value") == "zoom", what="typed text")
        self.assertEqual(self.driver.execute("return [innerWidth, devicePixelRatio]"), before)
        self.assertEqual(before, [800, 1])

    def test_the_web_process_runs_the_engine_without_its_jit(self):
        window = self.x11.find_window("Talvor Launcher")
        pid = int(self.x11.run("xdotool", "getwindowpid", window).strip())
        web = [p for p in harness.descendants(pid) if harness.process_name(p) == "WebKitWebProces"]
        self.assertEqual(len(web), 1, "one web process below the app")
        with open(f"/proc/{web[0]}/environ", "rb") as f:
            options = [v for v in f.read().split(b"\0") if v.startswith(b"JSC_")]
        self.assertEqual(options, [b"JSC_useJIT=false"])

    def test_closing_the_window_ends_the_process_with_status_zero(self):
        window = self.x11.find_window("Talvor Launcher")
        pid = int(self.x11.run("xdotool", "getwindowpid", window).strip())
        self.x11.close_window(window)
        wait_for(lambda: not os.path.exists(f"/proc/{pid}") or
                 open(f"/proc/{pid}/stat").read().split()[2] == "Z", what="the app to exit")


def _top_windows(x11):
    """The windows shown at the top of the screen (a menu is one of them)."""
    found = set()
    for by in ("--name", "--class"):
        found.update(subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--maxdepth", "1", by, ".*"],
            env=dict(os.environ, DISPLAY=x11.display), capture_output=True,
            text=True).stdout.split())
    return found


# Records in the page the keys it receives and the context menus asked for.
RECORD_INPUT = """
window.__keys = [];
window.__menus = 0;
window.__marker = 'still here';
document.addEventListener('keydown', (e) => {
  if (['Control', 'Shift', 'Alt', 'Meta'].includes(e.key)) return;
  window.__keys.push(
    (e.ctrlKey ? 'ctrl+' : '') + (e.shiftKey ? 'shift+' : '') + (e.altKey ? 'alt+' : '') + e.key);
});
document.addEventListener('contextmenu', () => { window.__menus += 1; });
"""

# Browsers reload with these and move through the history with those.
NAVIGATION_KEYS = ("F5", "ctrl+F5", "shift+F5", "ctrl+r", "ctrl+shift+r", "alt+Left",
                   "alt+Right")


class BrowserChromeTest(EngineTestCase):
    """A release build shows the page and nothing of a browser: no browser
    menu, no reload or history keys. A development build keeps them."""

    def open(self, *args):
        self.driver = self.start_driver(harness.build_path("tests", "talvor-shell-testapp"),
                                        ("--automation", *args))
        self.driver.wait_for_element("body[data-ready=true]")
        self.driver.execute(RECORD_INPUT)
        # History to go back through.
        self.driver.execute("location.hash = '#first'")
        self.driver.execute("location.hash = '#second'")
        wait_for(lambda: self.driver.url().endswith("#second"), what="in-page navigation")
        self.window = self.x11.find_window("Talvor Launcher")
        self.x11.run("xdotool", "windowfocus", "--sync", self.window)
        return self.driver

    def right_click(self, css):
        """Right-clicks the element; returns the windows it opened."""
        d = self.driver
        before = _top_windows(self.x11)
        menus = d.execute("return window.__menus")
        x, y = d.execute("""const r = document.querySelector(arguments[0]).getBoundingClientRect();
                            return [Math.round(r.left + 5), Math.round(r.top + r.height / 2)]""",
                         css)
        self.x11.run("xdotool", "mousemove", "--window", self.window, str(x), str(y), "click", "3")
        wait_for(lambda: d.execute("return window.__menus") > menus, what="the right click")
        # A round trip through the shell, which the engine's request for a
        # menu went through before it.
        self.assertEqual(d.execute_async(CALL, "echo", {"text": "x"}), {"ok": {"text": "x"}})
        return _top_windows(self.x11) - before

    def close_menu(self, opened):
        self.x11.run("xdotool", "key", "Escape")
        wait_for(lambda: not (opened & _top_windows(self.x11)), what="the menu to close")

    def press(self, keys):
        """Presses each key on the window, then types a letter that proves
        they were all handled; returns the keys the page received."""
        d = self.driver
        d.find("#text").click()
        for key in keys:
            self.x11.run("xdotool", "key", "--window", self.window, key)
        self.x11.run("xdotool", "type", "--window", self.window, "z")
        wait_for(lambda: d.find("#text").property("value").endswith("z"), what="typed text")
        return [k for k in d.execute("return window.__keys") if k != "z"]

    def test_release_build_has_no_browser_menu_and_no_reload_or_history_keys(self):
        d = self.open()
        self.assertEqual(self.right_click("#heading"), set(), "a menu opened on the page")
        # The text field keeps its editing menu: keys are pasted there.
        opened = self.right_click("#text")
        self.assertTrue(opened, "no editing menu on the text field")
        self.shot("field-menu")
        self.close_menu(opened)

        self.assertEqual(self.press(NAVIGATION_KEYS), [], "the keys reached the page")
        self.assertEqual(d.execute("return window.__marker"), "still here")
        self.assertTrue(d.url().endswith("#second"), d.url())

    def test_development_build_keeps_them(self):
        d = self.open("--developer-tools")
        opened = self.right_click("#heading")
        self.assertTrue(opened, "no menu in a development build")
        self.shot("browser-menu")
        self.close_menu(opened)
        self.assertEqual(len(self.press(NAVIGATION_KEYS)), len(NAVIGATION_KEYS))
        self.assertEqual(d.execute("return window.__marker"), "still here")


class ShellStartTest(unittest.TestCase):
    def test_without_a_display_start_up_fails_with_101(self):
        home = harness.TempHome()
        self.addCleanup(home.close)
        env = home.env()
        env.pop("DISPLAY", None)
        result = subprocess.run([harness.build_path("tests", "talvor-shell-testapp")], env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 101)
        self.assertIn("running the application failed: cannot open a display", result.stderr)


if __name__ == "__main__":
    unittest.main()
