"""The page as a player meets it in the real window: a way back from a key the
gate refused, the whole path from key to Play by keyboard alone, the
high-contrast palette checked by axe-core in the engine, the live regions as
a screen reader reads them through AT-SPI, a web process that dies, and the
font stacks drawn the same with the shell's settled-family rule.
Screenshots of every state go to $TALVOR_E2E_SHOTS (/tmp/talvor-e2e-shots)."""

import base64
import json
import os
import re
import shutil
import signal
import tempfile
import unittest
import zipfile

import harness
from harness import wait_for
from launcher_test import KEY, LauncherTestCase

WRONG_KEY = "k-wrong0000000000000000000"
NEW_KEY = "Enter a new invite key"
REJECTED = "invite key rejected"
ENTER = "\ue007"
TAB = "\ue004"


class PageTestCase(LauncherTestCase):
    def store_key(self, key=KEY):
        os.makedirs(self.home.data_dir, exist_ok=True)
        with open(os.path.join(self.home.data_dir, "invite_key"), "w") as f:
            f.write(key + "\n")

    def action_error(self):
        return self.driver.execute("return document.getElementById('action-error').textContent")

    def type_into_key_field(self, key):
        field = self.driver.wait_for_element("#invite-key")
        field.clear()
        field.send_keys(key)
        return field


class WrongKeyTest(PageTestCase):
    # Slow enough that the updating state can be seen.
    gate_args = ("--piece-delay-ms", "400")

    def test_wrong_key_then_new_key_then_update(self):
        self.store_key(WRONG_KEY)
        d = self.open_launcher()
        self.assertEqual(self.wait_for_panel().text, "Update")
        self.footer_button().click()
        wait_for(lambda: self.action_error() == REJECTED, timeout=60, what="the refusal")
        new_key = d.wait_for_button(NEW_KEY)
        self.assertTrue(new_key.enabled())
        self.shot("1-key-rejected")

        # Cancel goes back to the panel as it was.
        new_key.click()
        field = d.wait_for_element("#invite-key")
        self.assertEqual(field.property("value"), "")
        self.assertEqual(d.execute("return document.activeElement.id"), "invite-key")
        self.assertIsNotNone(d.find_button("Cancel"))
        self.shot("2-new-key-screen")
        field.send_keys("k-typed-then-cancelled")
        d.find_button("Cancel").click()
        wait_for(lambda: d.find_all("#invite-key") == [], what="the panel again")
        self.assertEqual(self.action_error(), REJECTED)
        self.assertEqual(d.active_text(), NEW_KEY)
        with open(os.path.join(self.home.data_dir, "invite_key")) as f:
            self.assertEqual(f.read().strip(), WRONG_KEY)

        # A new key, saved, then the update the gate now grants.
        d.find_button(NEW_KEY).click()
        self.type_into_key_field(KEY)
        self.shot("3-new-key-typed")
        d.find("form button[type=submit]").click()
        wait_for(lambda: d.find_all("#invite-key") == [], what="the panel after the save")
        self.assertEqual(self.action_error(), "")
        self.assertIsNone(d.find_button(NEW_KEY))
        self.assertEqual(self.footer_button().text, "Update")
        self.shot("4-new-key-saved")
        self.footer_button().click()
        d.wait_for_element("[role=progressbar]")
        self.shot("5-updating")
        wait_for(lambda: self.footer_button().text == "Play", timeout=90, what="Play")
        self.assertEqual(self.action_error(), "")
        self.shot("6-up-to-date")


class KeyboardTest(PageTestCase):
    def test_from_key_to_play_by_keyboard_alone(self):
        d = self.open_launcher()
        d.wait_for_text("Enter your invite key to join the alpha.")
        # The key field has the focus from the start.
        self.assertEqual(d.execute("return document.activeElement.id"), "invite-key")
        d.press_keys(list(KEY) + [ENTER])
        wait_for(lambda: d.active_text() == "Update", what="the focus on Update")
        self.shot("1-focus-on-update")
        d.press_keys([ENTER])
        wait_for(lambda: self.footer_button().text == "Play" and d.active_text() == "Play",
                 timeout=90, what="the focus on Play")
        self.shot("2-focus-on-play")
        d.press_keys([ENTER])
        game = json.loads(wait_for(lambda: open(self.report).read() if os.path.exists(self.report)
                                   else None, what="the sample game's report"))
        self.assertTrue(game["cwd"].startswith(os.path.join(self.home.data_dir, "versions")))

    def test_tab_order_through_the_panel(self):
        self.store_key(WRONG_KEY)
        d = self.open_launcher()
        self.wait_for_panel()
        d.execute("document.activeElement && document.activeElement.blur()")
        d.press_keys([TAB])
        wait_for(lambda: d.active_text() == "Update", what="Tab to Update")
        d.press_keys([ENTER])
        wait_for(lambda: self.action_error() == REJECTED, timeout=60, what="the refusal")
        wait_for(lambda: d.active_text() == "Update", what="the focus back on Update")
        d.press_keys(["\ue008", TAB, "\ue008"])  # Shift+Tab
        wait_for(lambda: d.active_text() == NEW_KEY, what="Shift+Tab to the new-key button")
        d.press_keys([ENTER])
        d.wait_for_element("#invite-key")
        d.press_keys(list(KEY) + [TAB])
        self.assertEqual(d.active_text(), "Continue")
        d.press_keys([TAB])
        self.assertEqual(d.active_text(), "Cancel")
        d.press_keys(["\ue00c"])  # Escape
        wait_for(lambda: d.active_text() == NEW_KEY, what="back on the new-key button")


def padded_builds(test, padding):
    """A copy of the native sample builds, each with `padding` incompressible
    bytes more; removed when `test` ends."""
    folder = tempfile.mkdtemp(prefix="talvor-padded-builds-")
    test.addCleanup(shutil.rmtree, folder, True)
    source = harness.build_path("sample-builds-native")
    for name in os.listdir(source):
        shutil.copyfile(os.path.join(source, name), os.path.join(folder, name))
        with zipfile.ZipFile(os.path.join(folder, name), "a") as archive:
            archive.writestr(zipfile.ZipInfo("padding.bin", date_time=(2024, 1, 1, 0, 0, 0)),
                             os.urandom(padding), compress_type=zipfile.ZIP_STORED)
    return folder


class HighContrastTest(PageTestCase):
    """GTK's high-contrast theme makes the engine report prefers-contrast:
    more; axe-core then finds nothing to report on any state of the page,
    colour contrast included."""

    gate_args = ("--piece-delay-ms", "400")

    def setUp(self):
        # Builds of its own, padded to many of the gate's 64 KiB pieces, so
        # that the updating state lasts seconds from the first piece on
        # whatever the sample game's size (in a release build it fits one
        # piece, and the state would be gone before it could be checked).
        self.builds = padded_builds(self, 3 << 19)
        super().setUp()
        self.env["GTK_THEME"] = "HighContrast"

    def assert_axe_clean(self, state):
        self.shot(state)
        violations = harness.axe_violations(self.driver)
        self.assertEqual(violations, [], f"axe in state {state}")

    def test_every_state_of_a_first_start(self):
        d = self.open_launcher()
        d.wait_for_text("Enter your invite key to join the alpha.")
        self.assertTrue(d.execute("return matchMedia('(prefers-contrast: more)').matches"))
        self.assert_axe_clean("key-screen")
        self.type_into_key_field(WRONG_KEY)
        self.assert_axe_clean("key-typed")
        d.find("form button[type=submit]").click()
        self.wait_for_panel()
        self.assert_axe_clean("update-available")
        self.footer_button().click()
        wait_for(lambda: self.action_error() == REJECTED, timeout=60, what="the refusal")
        self.assert_axe_clean("key-rejected")
        d.find_button(NEW_KEY).click()
        self.type_into_key_field(KEY)
        self.assert_axe_clean("new-key-screen")
        d.find("form button[type=submit]").click()
        wait_for(lambda: d.find_all("#invite-key") == [], what="the panel after the save")
        self.footer_button().click()
        d.wait_for_element("[role=progressbar]")
        wait_for(lambda: d.find_all("[role=progressbar][aria-valuenow]"), what="some progress")
        self.assert_axe_clean("updating")
        wait_for(lambda: self.footer_button().text == "Play", timeout=90, what="Play")
        self.assert_axe_clean("up-to-date")
        # The focus ring, on the page's black, reads as well as any text.
        d.execute("document.activeElement && document.activeElement.blur()")
        d.press_keys([TAB])
        wait_for(lambda: d.active_text() == "Play", what="Tab to Play")
        # The ring's colour fades in with the button's colour transition.
        wait_for(lambda: d.execute("return document.activeElement.getAnimations().length === 0"),
                 what="the focus ring's transition to end")
        ring = d.execute("""const s = getComputedStyle(document.activeElement);
                            return [s.outlineStyle, s.outlineColor,
                                    getComputedStyle(document.body).backgroundColor]""")
        self.assertEqual(ring[0], "solid")
        self.assertGreaterEqual(contrast(ring[1], ring[2]), 4.5, ring)

    def test_offline(self):
        self.store_key()
        self.gate.close()
        d = self.open_launcher()
        d.wait_for_text("Could not reach the update server.")
        self.assert_axe_clean("offline")

    def test_launcher_outdated(self):
        self.gate.close()
        self.gate = harness.GateServer(
            harness.build_path("tools", "gate_server", "talvor-gate-server"),
            builds=harness.build_path(self.builds), key=KEY,
            extra=["--quiet", "--min-launcher", "9.0.0"])
        self.addCleanup(self.gate.close)
        self.env["TALVOR_GATE_URL"] = self.gate.url
        self.store_key()
        d = self.open_launcher()
        d.wait_for_text("A launcher update is required")
        self.assert_axe_clean("launcher-outdated")


class DefaultPaletteTest(PageTestCase):
    def test_the_default_palette_is_the_launchers_own(self):
        # Without the preference the page keeps its own palette, whose grey
        # labels axe finds below 4.5:1: the check above is a real one.
        self.store_key()
        d = self.open_launcher()
        self.wait_for_panel()
        self.assertFalse(d.execute("return matchMedia('(prefers-contrast: more)').matches"))
        ids = [v["id"] for v in harness.axe_violations(d)]
        self.assertIn("color-contrast", ids)
        self.assertTrue(d.execute("""return getComputedStyle(
            document.querySelector('main .grid > div > div')).color""").startswith(
            "oklch(0.552 0.016 285.9"))


def contrast(first, second):
    def luminance(css):
        channels = [float(v) for v in re.findall(r"[\d.]+", css)[:3]]
        if css.startswith("oklch"):
            channels = _oklch_to_srgb(*channels)
        else:
            channels = [c / 255 for c in channels]
        linear = [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
        return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]
    a, b = sorted((luminance(first), luminance(second)), reverse=True)
    return (a + 0.05) / (b + 0.05)


def _oklch_to_srgb(lightness, chroma, hue):
    import math
    a, b = chroma * math.cos(math.radians(hue)), chroma * math.sin(math.radians(hue))
    l_ = (lightness + 0.3963377774 * a + 0.2158037573 * b) ** 3
    m_ = (lightness - 0.1055613458 * a - 0.0638541728 * b) ** 3
    s_ = (lightness - 0.0894841775 * a - 1.2914855480 * b) ** 3
    linear = [4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_,
              -1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_,
              -0.0041960863 * l_ - 0.7034186147 * m_ + 1.7076147010 * s_]
    encoded = []
    for c in linear:
        c = min(1.0, max(0.0, c))
        encoded.append(12.92 * c if c <= 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055)
    return encoded


class LiveRegionTest(PageTestCase):
    """The notices and error texts as a screen reader reads them: each sits in
    a live region (polite for the notices, assertive for the errors)."""

    def setUp(self):
        super().setUp()
        self.a11y = harness.AccessibilityBus(self.bus, self.env)
        self.addCleanup(self.a11y.close)

    def region_of(self, text):
        """The live-region setting a screen reader finds on the accessible
        object that shows `text` (its own or its container's); "" for none."""
        def find():
            shown = [node for node in self.a11y.tree("talvor-launcher")["nodes"]
                     if text in (node["text"] or "") + " " + (node["name"] or "")]
            if not shown:
                return None
            for node in shown:
                attributes = node["attributes"]
                live = attributes.get("container-live") or attributes.get("live")
                if live:
                    return live
            return "none"
        found = wait_for(find, timeout=60, interval=0.5, what=f"an object showing {text!r}")
        return "" if found == "none" else found

    def regions(self):
        """The live regions of the page: (role, setting) of each."""
        return sorted((node["attributes"].get("xml-roles"), node["attributes"]["live"])
                      for node in self.a11y.tree("talvor-launcher")["nodes"]
                      if "live" in node["attributes"])

    def test_notices_and_errors_are_live_regions(self):
        self.store_key(WRONG_KEY)
        d = self.open_launcher()
        self.wait_for_panel().click()
        wait_for(lambda: self.action_error() == REJECTED, timeout=60, what="the refusal")
        self.assertEqual(self.region_of(REJECTED), "assertive")

        # A save that fails: the key file cannot be replaced.
        d.find_button(NEW_KEY).click()
        key_file = os.path.join(self.home.data_dir, "invite_key")
        os.unlink(key_file)
        os.mkdir(key_file)
        self.type_into_key_field(KEY)
        d.find("form button[type=submit]").click()
        error = wait_for(lambda: d.execute(
            "return document.querySelector('form [role=alert]').textContent"),
            what="the save error")
        self.shot("save-error")
        self.assertEqual(self.region_of(error), "assertive")

    def test_offline_notice_is_a_live_region(self):
        self.store_key()
        self.gate.close()
        self.open_launcher().wait_for_text("Could not reach the update server.")
        self.assertEqual(self.region_of("Could not reach the update server."), "polite")
        self.assertEqual(self.region_of("Play"), "")  # the footer button
        # Every region is there, empty or not, so that a text arriving in it
        # is announced.
        self.assertEqual(self.regions(), [("alert", "assertive"), ("status", "polite"),
                                          ("status", "polite")])

    def test_launcher_outdated_notice_is_a_live_region(self):
        self.gate.close()
        self.gate = harness.GateServer(
            harness.build_path("tools", "gate_server", "talvor-gate-server"),
            builds=harness.build_path(self.builds), key=KEY,
            extra=["--quiet", "--min-launcher", "9.0.0"])
        self.addCleanup(self.gate.close)
        self.env["TALVOR_GATE_URL"] = self.gate.url
        self.store_key()
        self.open_launcher().wait_for_text("A launcher update is required")
        self.assertEqual(self.region_of("A launcher update is required"), "polite")


class WebProcessTest(PageTestCase):
    """Started directly: the driver ends its session with the page's process."""

    def test_a_dead_web_process_is_followed_by_the_page_once_more(self):
        self.store_key()
        self.gate.close()
        log = open(os.path.join(self.home.root, "gate.log"), "w+")
        self.addCleanup(log.close)
        self.gate = harness.GateServer(
            harness.build_path("tools", "gate_server", "talvor-gate-server"),
            builds=harness.build_path(self.builds), key=KEY, log=log)
        self.addCleanup(self.gate.close)
        self.env["TALVOR_GATE_URL"] = self.gate.url

        def status_loads():
            log.seek(0)
            return log.read().count("GET /manifest")

        process = harness.subprocess.Popen([harness.build_path("talvor-launcher")], env=self.env,
                                           stdout=harness.subprocess.DEVNULL,
                                           stderr=harness.subprocess.DEVNULL)
        self.addCleanup(harness.stop, process)
        self.x11.find_window("Talvor Launcher")
        wait_for(lambda: harness.near(self.x11.pixel(*harness.ACTION_BUTTON), harness.SKY_600),
                 what="the Update button")
        self.assertEqual(status_loads(), 1)

        def web_processes():
            return [p for p in harness.descendants(process.pid)
                    if harness.process_name(p) == "WebKitWebProces"]
        first = web_processes()
        self.assertEqual(len(first), 1)
        os.kill(first[0], signal.SIGKILL)
        # A new web process, whose fresh document asks for the status again
        # and shows the panel.
        wait_for(lambda: web_processes() and web_processes() != first, what="a new web process")
        wait_for(lambda: status_loads() == 2, what="the page's status load")
        wait_for(lambda: harness.near(self.x11.pixel(*harness.ACTION_BUTTON), harness.SKY_600),
                 what="the Update button again")
        self.assertIsNone(process.poll())
        self.shot("after-web-process-died")


class FontStackTest(PageTestCase):
    """The shell names first the family each stack settles on; the page must
    look exactly as the stacks as written would draw it."""

    PROBE = """
    const [stack, family] = arguments;
    let box = document.getElementById('font-probe');
    if (!box) {
      box = document.createElement('div');
      box.id = 'font-probe';
      box.style.cssText = 'position:fixed;inset:0;background:#000;color:#fff;padding:8px;z-index:9';
      document.body.appendChild(box);
      for (const weight of [400, 600, 700]) {
        for (const style of ['normal', 'italic']) {
          const line = document.createElement('p');
          line.textContent = 'Talvor Launcher 0123456789 — Installed, Latest, What\\u2019s new';
          line.style.cssText = `font-weight:${weight};font-style:${style};font-size:18px`;
          box.appendChild(line);
        }
      }
      const mono = document.createElement('p');
      mono.className = 'mono';
      mono.textContent = 'k-xxxxxxxxxxxxxxxxxxxxxxxx 1.1.0';
      box.appendChild(mono);
    }
    box.style.fontFamily = stack[0];
    box.querySelector('.mono').style.fontFamily = stack[1];
    return getComputedStyle(box).fontFamily;
    """

    def test_settled_families_draw_the_same_pixels_as_the_stacks(self):
        d = self.open_launcher()
        d.wait_for_text("Enter your invite key")
        css = d.execute("""return [...document.styleSheets].flatMap((s) => {
            try { return [...s.cssRules].map((r) => r.cssText); } catch (e) { return []; }
        }).join('\\n')""")
        declared = [re.search(name + r":\s*([^;]+);", css).group(1).strip()
                    for name in ("--font-sans", "--font-mono")]
        self.assertTrue(declared[0].startswith("-apple-system"), declared[0])
        self.assertTrue(declared[1].startswith("ui-monospace"), declared[1])
        used = d.execute("""const s = getComputedStyle(document.documentElement);
            return [s.getPropertyValue('--font-sans'), s.getPropertyValue('--font-mono')]""")
        # The shell's rule is in force: each stack begins with a settled family.
        for value, first in zip(used, ("-apple-system", "ui-monospace")):
            families = [f.strip() for f in value.split(",")]
            self.assertNotEqual(families[0], first, value)
            self.assertEqual(families[1], first, value)

        d.execute(self.PROBE, declared, None)
        as_written = self.element_png("#font-probe")
        d.execute(self.PROBE, ["var(--font-sans)", "var(--font-mono)"], None)
        settled = self.element_png("#font-probe")
        with open(os.path.join(harness.SHOTS_DIR, "FontStackTest.probe.png"), "wb") as f:
            f.write(settled)
        self.assertEqual(as_written, settled, "the settled families draw other pixels")
        # The comparison sees a change of font.
        d.execute(self.PROBE, ["serif", "serif"], None)
        self.assertNotEqual(self.element_png("#font-probe"), settled)

    def element_png(self, css):
        element = self.driver.find(css)
        os.makedirs(harness.SHOTS_DIR, exist_ok=True)
        return base64.b64decode(self.driver.command("GET", f"/element/{element.id}/screenshot"))


if __name__ == "__main__":
    unittest.main()
