"""What the Wine tests share: the one prefix of a test run, a launcher setup
against the development gate with the Windows sample builds, and stopping
Wine's server.

The prefix is made once per run by the first play of the setup test
(prefix_setup_test.py, a CTest fixture) in a data directory under the build
tree; the other tests start Wine in it through TALVOR_WINEPREFIX."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

KEY = "k-wine0123456789abcdefghij"
DATA_DIR_NAME = "com.kestrelworks.talvor-launcher"


def setup_home():
    """HOME of the setup test, kept for the whole run with the prefix in it."""
    return harness.build_path("wine-test", "home")


def shared_prefix():
    return os.path.join(setup_home(), ".local", "share", DATA_DIR_NAME, "wine")


def stop_wineserver(prefix, env=None):
    """Ends every Wine process of the prefix and waits until its server has
    gone, so nothing of it outlives the tests (nor a display they close)."""
    env = dict(env or os.environ, WINEPREFIX=prefix)
    subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run(["wineserver", "-w"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def launcher():
    return harness.build_path("talvor-launcher")


class Player:
    """A HOME with an invite key stored, the launcher's environment for it,
    and the game's report file."""

    def __init__(self, display, home=None):
        if home is None:
            self.root = tempfile.mkdtemp(prefix="talvor-wine-")
            self.home = os.path.join(self.root, "home")
        else:
            self.root = None
            self.home = home
        shutil.rmtree(self.home, ignore_errors=True)
        self.data_dir = os.path.join(self.home, ".local", "share", DATA_DIR_NAME)
        os.makedirs(self.data_dir)
        with open(os.path.join(self.data_dir, "invite_key"), "w") as f:
            f.write(KEY + "\n")
        self.report = os.path.join(os.path.dirname(self.home), "game-report.json")
        env = dict(os.environ)
        for name in list(env):
            if name.startswith("LC_") or name in (
                    "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                    "WINEPREFIX", "WINEDEBUG", "TALVOR_WINE", "TALVOR_WINEPREFIX", "LANGUAGE"):
                env.pop(name)
        # The launcher itself runs in the plain C locale.
        env.update(HOME=self.home, LANG="C", DISPLAY=display, TALVOR_SAMPLE_GAME_REPORT=self.report,
                   TALVOR_SAMPLE_GAME_LINGER_MS="0")
        self.env = env
        self.gate = None

    def serve(self, server, builds="sample-builds"):
        """(Re)starts the gate, naming `server` as the game server."""
        if self.gate:
            self.gate.close()
        self.gate = harness.GateServer(harness.build_path("tools", "gate_server",
                                                          "talvor-gate-server"),
                                       builds=builds if os.path.isabs(builds)
                                       else harness.build_path(builds),
                                       key=KEY, extra=["--quiet", "--server", server])
        self.env["TALVOR_GATE_URL"] = self.gate.url

    def run(self, command, **env):
        return subprocess.run([launcher(), command], env=dict(self.env, **env),
                              capture_output=True, text=True, timeout=180)

    def game_report(self):
        with open(self.report) as f:
            return json.loads(f.read())

    def wine_state(self):
        """What Wine left to look at when a game did not report: the tail of
        the launcher's Wine log and the game processes still running."""
        lines = []
        try:
            with open(os.path.join(self.data_dir, "wine.log"), errors="replace") as f:
                lines = f.read().splitlines()[-40:]
        except OSError as error:
            lines = [f"(no wine.log: {error})"]
        games = []
        for pid in game_processes(self.report):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(f"/proc/{pid}/wchan") as f:
                    wchan = f.read()
            except OSError:
                continue
            games.append(f"{pid} state {state} waiting in {wchan or '-'}")
        return ("wine.log ends with:\n  " + "\n  ".join(lines) +
                "\ngame processes: " + (", ".join(games) or "none"))

    def close(self):
        if self.gate:
            self.gate.close()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)


def game_processes(report):
    """Processes that run the sample game with this report file."""
    marker = ("TALVOR_SAMPLE_GAME_REPORT=" + report).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if b"Talvor.exe" in cmdline and marker in environ:
            found.append(int(pid))
    return found
