"""Real-engine test harness: an Xvfb display of its own, the development gate
server, and a small W3C WebDriver client (standard library only) for
WebKitWebDriver, which starts the launcher with --automation."""

import base64
import ctypes
import ctypes.util
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

SHOTS_DIR = os.environ.get("TALVOR_E2E_SHOTS", "/tmp/talvor-e2e-shots")
DEFAULT_TIMEOUT = float(os.environ.get("TALVOR_E2E_TIMEOUT", "30"))


def wait_for(condition, timeout=DEFAULT_TIMEOUT, interval=0.05, what="condition"):
    """Polls an observable condition until it holds; returns its value."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # the condition may not be observable yet
            last_error = error
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}" +
                                 (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)


def listening_ports(pid):
    """TCP ports on which the process listens, read from /proc (so a server
    started on port 0 needs to print nothing)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return []
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in inodes:
                        ports.append(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def descendants(pid):
    """pid and every process below it, parents first."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        queue += children.get(current, [])
    return found


def process_name(pid):
    """The process's command name as the kernel keeps it (at most 15 bytes)."""
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def stop(process, timeout=10):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Xvfb:
    """A virtual display on a free display number chosen by Xvfb itself."""

    def __init__(self, width=1280, height=1024):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                stop(self.process)
                raise RuntimeError("Xvfb did not report a display number")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

    def close(self):
        stop(self.process)


class SessionBus:
    """A private D-Bus session bus, as a desktop session has one; without it
    GTK would autolaunch a bus that outlives the test. It activates no
    services: a test that wants one (a keyring, its prompter) starts it on the
    bus itself, so nothing the machine happens to have installed answers
    behind a test's back."""

    CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

    def __init__(self, env):
        self.config = tempfile.NamedTemporaryFile("w", prefix="talvor-bus-", suffix=".conf",
                                                  delete=False)
        self.config.write(self.CONFIG)
        self.config.close()
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={self.config.name}", "--nofork", "--nopidfile",
             f"--print-address={write_end}"],
            pass_fds=(write_end,), env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as f:
            self.address = f.readline().decode().strip()
        if not self.address:
            self.close()
            raise RuntimeError("dbus-daemon did not report its address")

    def start(self, args, env, **kwargs):
        """Starts a service for this bus; the caller stops it."""
        return subprocess.Popen(args, env=env, start_new_session=True, **kwargs)

    def close(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.process.wait()
        try:
            os.unlink(self.config.name)
        except OSError:
            pass


class GateServer:
    """The development gate server on a port of its own choosing."""

    def __init__(self, binary, builds=None, key=None, extra=(), env=None, log=None):
        """`log`: a file for the server's standard error (its request log
        unless --quiet), instead of a pipe."""
        args = [binary, "--port", "0"]
        if builds:
            args += ["--builds", builds]
        if key:
            args += ["--key", key]
        args += list(extra)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE,
                                        stderr=log if log is not None else subprocess.PIPE,
                                        text=True, env=env)
        self.url = self.process.stdout.readline().strip()
        if not self.url:
            stop(self.process)
            raise RuntimeError("gate server did not print its URL: " +
                               (self.process.stderr.read() if self.process.stderr else ""))

    def close(self):
        stop(self.process)


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def _url(self, suffix=""):
        return f"/element/{self.id}{suffix}"

    def click(self):
        self.session.command("POST", self._url("/click"), {})

    def send_keys(self, text):
        self.session.command("POST", self._url("/value"), {"text": text})

    def clear(self):
        self.session.command("POST", self._url("/clear"), {})

    @property
    def text(self):
        return self.session.command("GET", self._url("/text"))

    def enabled(self):
        return self.session.command("GET", self._url("/enabled"))

    def attribute(self, name):
        return self.session.command("GET", self._url(f"/attribute/{name}"))

    def property(self, name):
        return self.session.command("GET", self._url(f"/property/{name}"))


ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriver:
    """WebKitWebDriver plus one session whose browser is `binary args…`."""

    def __init__(self, binary, args=(), env=None):
        # The driver's and the launcher's own output, for failure messages.
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen(["WebKitWebDriver", "--port=0"], env=env,
                                        stdout=self.output, stderr=subprocess.STDOUT)
        try:
            port = wait_for(lambda: listening_ports(self.process.pid), what="WebKitWebDriver")[0]
            self.base = f"http://127.0.0.1:{port}"
            capabilities = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
            reply = self.request("POST", "/session", capabilities, timeout=60)
            self.session_id = reply["sessionId"]
            self.capabilities = reply.get("capabilities", {})
        except Exception as error:
            stop(self.process)
            raise RuntimeError(f"no WebDriver session: {error}\n{self.log()}") from None

    def log(self):
        self.output.seek(0)
        return self.output.read().decode(errors="replace")

    def request(self, method, path, body=None, timeout=DEFAULT_TIMEOUT):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                reply = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as error:
            reply = json.loads(error.read() or b"{}")
            value = reply.get("value", {})
            raise WebDriverError(error.code, value.get("error"), value.get("message")) from None
        return reply.get("value")

    def command(self, method, path, body=None, timeout=DEFAULT_TIMEOUT):
        return self.request(method, f"/session/{self.session_id}{path}", body, timeout)

    # Documents and scripts.
    def url(self):
        return self.command("GET", "/url")

    def title(self):
        return self.command("GET", "/title")

    def navigate(self, url):
        return self.command("POST", "/url", {"url": url})

    def execute(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)})

    # Elements.
    def find_all(self, css):
        found = self.command("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, item[ELEMENT_KEY]) for item in found]

    def find(self, css):
        found = self.command("POST", "/element", {"using": "css selector", "value": css})
        return Element(self, found[ELEMENT_KEY])

    def wait_for_element(self, css, timeout=DEFAULT_TIMEOUT):
        return wait_for(lambda: (self.find_all(css) or [None])[0], timeout, what=css)

    def find_button(self, label):
        """The button whose text is exactly `label`, or None."""
        found = self.execute("""return [...document.querySelectorAll('button')]
                                  .find((b) => b.textContent === arguments[0]) || null""", label)
        return Element(self, found[ELEMENT_KEY]) if found else None

    def wait_for_button(self, label, timeout=DEFAULT_TIMEOUT):
        return wait_for(lambda: self.find_button(label), timeout, what=f"the button {label!r}")

    def active_text(self):
        """The text of the element that has the keyboard focus."""
        return self.execute("return document.activeElement ? document.activeElement.textContent : null")

    def wait_for_text(self, text, timeout=DEFAULT_TIMEOUT):
        """Waits until the page shows `text`; returns the body's text."""
        return wait_for(lambda: (lambda body: body if text in body else None)(
            self.execute("return document.body ? document.body.innerText : ''")),
            timeout, what=repr(text))

    def body_text(self):
        return self.execute("return document.body ? document.body.innerText : ''")

    # Input with real events.
    def press_keys(self, keys):
        actions = []
        for key in keys:
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self.command("POST", "/actions",
                     {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    # Windows.
    def window_rect(self):
        return self.command("GET", "/window/rect")

    def close_window(self):
        try:
            self.command("DELETE", "/window")
        except (WebDriverError, OSError):
            pass

    def quit(self):
        try:
            self.request("DELETE", f"/session/{self.session_id}")
        except (WebDriverError, OSError):
            pass
        stop(self.process)
        self.output.close()


# axe-core, the accessibility checker, from the page's own npm packages.
AXE_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "web", "node_modules", "axe-core", "axe.min.js")

AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ['violations']}).then(
  (results) => done(results.violations.map((v) => ({
    id: v.id, impact: v.impact,
    nodes: v.nodes.map((n) => ({target: n.target.join(' '), summary: n.failureSummary}))}))),
  (error) => done({error: String(error)}));
"""


# Colour transitions still running: a button that has just been enabled fades
# from its disabled colours, and axe would measure a colour in between.
COLOUR_TRANSITIONS = """return document.getAnimations().filter(
    (a) => a.playState === 'running' && /color/.test(a.transitionProperty || '')).length"""


def axe_violations(driver):
    """Runs every rule of axe-core (colour contrast included) on the page as
    the engine draws it once its colour transitions have ended; returns the
    violations."""
    wait_for(lambda: driver.execute(COLOUR_TRANSITIONS) == 0, what="colour transitions to end")
    if not driver.execute("return typeof window.axe === 'object'"):
        with open(AXE_SCRIPT) as f:
            driver.execute(f.read() + "\n;return true;")
    result = driver.execute_async(AXE_RUN)
    if isinstance(result, dict):
        raise AssertionError(f"axe failed: {result['error']}")
    return result


class AccessibilityBus:
    """The accessibility bus of a desktop session, on a test's own session
    bus: applications started after it register their accessible objects
    there, and a screen reader (here atspi_tree.py) reads them."""

    LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
    TREE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_tree.py")

    def __init__(self, bus, env):
        self.env = env
        self.process = bus.start([self.LAUNCHER, "--launch-immediately"], env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self._gdbus("wait", "--session", "--timeout", "20", "org.a11y.Bus")
            # What a screen reader does when it starts: toolkits then expose
            # their objects.
            self._gdbus("call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                        "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set",
                        "org.a11y.Status", "IsEnabled", "<true>")
        except Exception:
            self.close()
            raise

    def _gdbus(self, *args):
        subprocess.run(["gdbus", *args], env=self.env, check=True, capture_output=True,
                       timeout=30)

    def tree(self, application):
        """Every accessible object of the application, parents first."""
        # The system's Python: pyatspi is a Debian package.
        result = subprocess.run(["/usr/bin/python3", self.TREE_SCRIPT, application],
                                env=self.env, capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError("reading the accessibility tree failed: " + result.stderr)
        return json.loads(result.stdout)

    def close(self):
        # The launcher's own bus and the registry it started go with it.
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        stop(self.process)


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build_path(*parts):
    """A path in the build tree the tests run from."""
    return os.path.join(os.environ["TALVOR_BUILD_DIR"], *parts)


def launcher_version():
    """The launcher's version, from the build information the build wrote."""
    with open(build_path("generated", "build_info.h"), encoding="utf-8") as f:
        return re.search(r'launcher_version = "([^"]*)"', f.read()).group(1)


class TempHome:
    """HOME in a fresh temporary folder, so a test sees every file the
    launcher writes there, and a runtime folder beside it as a desktop
    session has one (sockets and flags of desktop services live there)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="talvor-e2e-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "runtime")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.data_dir = os.path.join(self.home, ".local", "share",
                                     "com.kestrelworks.talvor-launcher")

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["HOME"] = self.home
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                     "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "TALVOR_GATE_URL"):
            env.pop(name, None)
        env["XDG_RUNTIME_DIR"] = self.runtime
        return env

    def files(self, under="home"):
        """Files below HOME, relative to it."""
        top = os.path.join(self.root, under)
        found = []
        for directory, _, names in os.walk(top):
            for name in names:
                found.append(os.path.relpath(os.path.join(directory, name), top))
        return sorted(found)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def _xlib():
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XGetImage.restype = ctypes.c_void_p
    xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                               ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    xlib.XGetPixel.restype = ctypes.c_ulong
    xlib.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return xlib


def _libc():
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    return libc


def near(rgb, target, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, target))


# Where the footer's action button sits in the 800 by 600 window (the window
# is at the screen's origin: Xvfb runs no window manager), clear of its label.
ACTION_BUTTON = (100, 546)
SKY_600 = (0x00, 0x84, 0xd1)      # the Update button
EMERALD_600 = (0x00, 0x99, 0x66)  # the Play button


class X11:
    """The few X requests the tests make themselves, on one display."""

    def __init__(self, display):
        self.display = display
        self._dpy = None

    def run(self, *args):
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, check=True).stdout

    def find_window(self, title, timeout=DEFAULT_TIMEOUT):
        def search():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                   env=dict(os.environ, DISPLAY=self.display),
                                   capture_output=True, text=True).stdout.split()
            return found[0] if found else None
        return wait_for(search, timeout, what=f"a window titled {title!r}")

    def prop(self, window, *names):
        return self.run("xprop", "-id", window, *names)

    def geometry(self, window):
        info = self.run("xwininfo", "-id", window)
        fields = dict(line.strip().split(":", 1) for line in info.splitlines()
                      if line.strip().startswith(("Width", "Height")))
        return int(fields["Width"]), int(fields["Height"])

    def pixel(self, x, y):
        """The colour of one pixel of the screen, as (r, g, b)."""
        if self._dpy is None:
            self._xlib = _xlib()
            self._dpy = self._xlib.XOpenDisplay(self.display.encode())
            if not self._dpy:
                self._dpy = None
                raise RuntimeError(f"cannot open display {self.display}")
        xlib, dpy = self._xlib, self._dpy
        image = xlib.XGetImage(dpy, xlib.XDefaultRootWindow(dpy), x, y, 1, 1,
                               0xFFFFFFFF, 2)  # ZPixmap
        value = xlib.XGetPixel(image, 0, 0)
        # XImage begins with width, height, xoffset and format, then its data
        # pointer; both are plain allocations of Xlib.
        _libc().free(ctypes.c_void_p.from_address(image + 16).value)
        _libc().free(image)
        return ((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)

    def close(self):
        if self._dpy is not None:
            self._xlib.XCloseDisplay(self._dpy)
            self._dpy = None

    def screenshot(self, window, path):
        self.run("import", "-window", window, path)
        return path

    def close_window(self, window):
        """Asks the window to close the way a window manager does when the
        user clicks its close button: a WM_DELETE_WINDOW client message."""
        xlib = _xlib()

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 24)]

        dpy = xlib.XOpenDisplay(self.display.encode())
        if not dpy:
            raise RuntimeError(f"cannot open display {self.display}")
        try:
            event = ClientMessage()
            event.type = 33  # ClientMessage
            event.window = int(window)
            event.message_type = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            event.format = 32
            event.data[0] = xlib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            event.data[1] = 0  # CurrentTime
            if not xlib.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(event)):
                raise RuntimeError("XSendEvent failed")
            xlib.XFlush(dpy)
        finally:
            xlib.XCloseDisplay(dpy)


def expected_policy(script_bytes):
    """The page's policy, worked out here independently of the shell."""
    import hashlib
    digest = base64.b64encode(hashlib.sha256(script_bytes).digest()).decode()
    return ("default-src 'self'; "
            f"script-src 'self' 'sha256-{digest}'; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; "
            "connect-src ipc: talvor://ipc.localhost")


# Run in the page: adds an inline script and reports whether it ran and what
# the policy said about it. An inline script that is allowed runs within
# appendChild; one that is refused is reported by a violation event. The
# answer goes back once either has happened, after the tasks already queued
# by then (any further violation of the same insertion).
INLINE_SCRIPT_PROBE = """
const done = arguments[arguments.length - 1];
const seen = [];
const answer = () => setTimeout(() => done({ran: window.__inlineRan, violations: seen}), 0);
document.addEventListener('securitypolicyviolation', (e) => {
  seen.push({directive: e.violatedDirective, policy: e.originalPolicy,
             disposition: e.disposition});
  if (seen.length === 1 && !window.__inlineRan) answer();
});
window.__inlineRan = false;
const script = document.createElement('script');
script.textContent = 'window.__inlineRan = true;';
document.head.appendChild(script);
if (window.__inlineRan) answer();
"""


class EngineTestCase(unittest.TestCase):
    """Each test gets its own display, session bus and temporary home;
    subclasses add the gate server and the launcher session they need."""

    def setUp(self):
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.close)
        self.x11 = X11(self.xvfb.display)
        self.addCleanup(self.x11.close)
        self.home = TempHome()
        self.addCleanup(self.home.close)
        self.env = self.home.env()
        self.env["DISPLAY"] = self.xvfb.display
        self.bus = SessionBus(self.env)
        self.addCleanup(self.bus.close)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address

    def start_driver(self, binary, args=("--automation",), env=None):
        driver = WebDriver(binary, args, env or self.env)
        self.addCleanup(driver.quit)
        return driver

    def shot(self, name, title="Talvor Launcher"):
        """A screenshot of the window as the X server shows it."""
        os.makedirs(SHOTS_DIR, exist_ok=True)
        path = os.path.join(SHOTS_DIR, f"{type(self).__name__}.{self._testMethodName}.{name}.png")
        return self.x11.screenshot(self.x11.find_window(title), path)
