"""The launcher as the bench drives it: the real, unchanged binary in a temporary
project's launcher/ folder on an X server of its own, watched from outside (X DAMAGE,
the server's log, a stand-in `xdg-open` that stamps when it was asked), and clicked
with xdotool. The project's run_prod.py is tests/fixtures/stand_in_server.py in serve
mode, which dies at once on SIGTERM and logs when its port listens. Like tracing.py,
it takes support and x11 from tests/e2e, which the bench's programs put on sys.path."""
import os
import subprocess
import time

import support
import x11
import xwatch
from figures import median

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

TITLE = "Vaskel"
START_RUNS = 20  # per program, alternating, after one warm-up run each
RSS_RUNS = 5     # per program


class Launcher:
    """A temporary project with the binary in its launcher/ folder, on a private X
    server, and the `wish` script that builds the same window (bench/baseline.tcl)."""

    def __init__(self, vaskel, tmp):
        self.tmp = tmp
        self.xserver = x11.start_private_server()
        project = support.make_project(
            os.path.join(tmp, "projeto"), support.free_port(),
            os.path.join(ROOT, "tests", "fixtures", "stand_in_server.py"), "MODE=serve\n",
            exe=vaskel)
        self.port, self.exe, self.server_log = project.port, project.exe, project.log
        tools = os.path.join(tmp, "tools")
        os.makedirs(tools)
        self.urls = os.path.join(tools, "urls")
        # bash for $EPOCHREALTIME: the moment it runs, on the clock the server logs with.
        support.write_tool(os.path.join(tools, "xdg-open"),
                           f'echo "$EPOCHREALTIME $1" >> "{self.urls}"\n', shell="/bin/bash")
        self.env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
        self.watch = xwatch.Watcher()
        self.baseline = ["wish", os.path.join(HERE, "baseline.tcl"), str(self.port)]
        self.status = None   # (x, y, width, height) of the status label showing "parado"
        self.buttons = None  # centres of Iniciar, Parar, Abrir

    def close(self):
        self.watch.close()
        self.xserver.terminate()
        self.xserver.wait()

    # -- start and first paint ------------------------------------------------------

    def first_paint(self, cmd, parado=True):
        """Starts `cmd` and follows its window to the end of its first paint, which must
        draw the status label as learn_layout found it, "parado", where `parado` (another
        status has a label of another size). Returns the process, the window, start →
        mapped and start → first paint done (seconds)."""
        self.watch.drain()
        t0 = time.monotonic()
        proc = subprocess.Popen(cmd, env=self.env, cwd=self.tmp, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t_map, window = self.watch.wait_map(TITLE, 30)
        t_end, status_drawn = t_map, False
        while (ev := self.watch.next(0.1)) is not None:  # the paint ends at 100 ms of quiet
            if ev[1] == "damage":
                t_end = ev[0]
                status_drawn |= self.status is not None and ev[2] == self.status
        if parado and self.status is not None and not status_drawn:
            raise AssertionError(f"{cmd[0]}: the first status was not drawn")
        return proc, window, t_map - t0, t_end - t0

    def close_window(self, proc, window):
        x11.request_close(window)
        if proc.wait(timeout=10) != 0:
            raise AssertionError(f"exit status {proc.returncode} after the close request")

    def learn_layout(self, window):
        """The status label and the buttons, from the window tree."""
        by_depth = {}
        for depth, _, w, h, x, y in x11.tree(window):
            by_depth.setdefault(depth, []).append((x, y, w, h))
        content = next(v for v in by_depth.values() if len(v) == 6)
        content.sort(key=lambda r: r[1])  # title, subtitle, status, url, actions, footer
        self.status = content[2]
        self.buttons = x11.button_row(window, 3)

    def measure_start(self):
        """Start → end of the first paint (seconds) of the launcher and of the `wish`
        script, START_RUNS each, alternating after a warm-up; learns the layout."""
        programs = {"vaskel": [self.exe], "wish": self.baseline}
        proc, window, _, _ = self.first_paint(programs["vaskel"])
        self.learn_layout(window)
        self.close_window(proc, window)
        proc, window, _, _ = self.first_paint(programs["wish"])
        self.close_window(proc, window)
        times = {name: [] for name in programs}
        for i in range(START_RUNS):
            for name in (("vaskel", "wish") if i % 2 == 0 else ("wish", "vaskel")):
                proc, window, _, painted = self.first_paint(programs[name])
                times[name].append(painted)
                self.close_window(proc, window)
        return times

    def measure_rss(self):
        """Peak resident memory (KiB) of that start, the median of RSS_RUNS each."""
        programs = {"vaskel": [self.exe], "wish": self.baseline}
        rss = {name: [] for name in programs}
        out = os.path.join(self.tmp, "time.out")
        for _ in range(RSS_RUNS):
            for name, cmd in programs.items():
                proc, window, _, _ = self.first_paint(["/usr/bin/time", "-f", "%M", "-o", out]
                                                      + cmd)
                self.close_window(proc, window)
                with open(out) as f:
                    rss[name].append(int(f.read().split()[-1]))
        return {name: median(v) for name, v in rss.items()}

    # -- the running launcher -------------------------------------------------------

    def click(self, index):
        x, y = self.buttons[index]
        return subprocess.Popen(["xdotool", "mousemove", str(x), str(y), "click", "1"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def logged(self, word):
        """The words of the server log's last line starting with `word`; None before
        there is one."""
        lines = [line.split() for line in support.read_text(self.server_log).splitlines()
                 if line.startswith(word + " ")]
        return lines[-1] if lines else None

    def url_lines(self):
        return [line for line in support.read_text(self.urls).splitlines(keepends=True)
                if line.endswith("\n")]

    def start_server(self):
        """Clicks Iniciar; returns port listening → browser asked (seconds)."""
        asked = len(self.url_lines())
        clicker = self.click(0)
        deadline = time.monotonic() + 10
        while len(self.url_lines()) <= asked:
            if time.monotonic() > deadline:
                raise AssertionError("the browser was not asked after Iniciar")
            time.sleep(0.005)
        clicker.wait()
        t_browser = float(self.url_lines()[asked].split()[0])
        listening = self.logged("listening")  # listening PORT at T
        return t_browser - float(listening[3])

    def stop_server(self):
        """Clicks Parar; returns (click → the child's exit, the child's exit → "parado"
        drawn, port closed)."""
        pid = support.logged_pid(self.server_log)
        pidfd = os.pidfd_open(pid)
        self.watch.drain()
        t_click = time.monotonic()
        clicker = self.click(1)
        t_exit = t_first = t_shown = None
        deadline = t_click + 10
        while True:
            left = deadline - time.monotonic()
            if t_first is not None:  # the label's clear and draw come within a few ms
                left = min(left, t_first + 0.02 - time.monotonic())
            ev = self.watch.next(max(left, 0), fds=[pidfd] if t_exit is None else [])
            if ev is None:
                break
            if ev[1] == "fd":
                t_exit = ev[0]
            elif ev[1] == "damage" and t_exit is not None and ev[2] == self.status:
                t_first = t_first or ev[0]
                t_shown = ev[0]
        os.close(pidfd)
        clicker.wait()
        if t_exit is None or t_shown is None:
            raise AssertionError("Parar: no exit of the child or no 'parado' drawn")
        return t_exit - t_click, t_shown - t_exit, not support.port_open(self.port)

    def kill_server(self):
        """Kills the server the launcher last started, with its group, if it runs."""
        pid = support.logged_pid(self.server_log)
        if pid:
            try:
                os.killpg(pid, 9)
            except (ProcessLookupError, PermissionError):
                pass
