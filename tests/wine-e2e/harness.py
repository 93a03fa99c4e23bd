"""The harness of the Wine end-to-end tests, which launcher_wine_e2e.py runs by name: a
project folder with vaskel.exe alone in a direct subfolder and the stand-ins
(Project), vaskel.exe running under Wine (Launcher), its windows and message boxes as
win_probe.exe sees them, and the shared wait (wait_for).

How it sees the window:
- Buttons and message boxes are real Win32 windows: win_probe.exe (tests/wine-e2e)
  lists them with their screen rectangles, which under Wine with no window manager are
  the X screen's coordinates, and a message box's texts and title; xdotool clicks them.
- A Tk label draws its text itself, so no window API can read it. The launcher runs
  with Wine's "font" trace channel on, which logs every string drawn with the string
  itself; the status is the last "Status: ..." string drawn.
- A button's state is what a user sees: an enabled button's text is black, a disabled
  one's grey. A screenshot tells them apart by the black pixels inside each button.

Stand-ins (built by tests/wine-e2e/CMakeLists.txt): netstat, powershell and taskkill in
a tools folder first on Wine's PATH (WINEPATH), each recording its arguments in
calls.txt; the server's interpreter as venv\\Scripts\\python.exe, which logs its
arguments, folder and environment; an xdg-open first on the PATH of the command that
starts the launcher, which receives the addresses ShellExecuteW hands to Linux; and
planted.dll, copied under the names of system libraries, which leaves a marker beside
itself when loaded.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import x11  # noqa: E402
# Also the scenarios' own, as harness.port_open, harness.wait_for, ...
from support import (  # noqa: E402
    free_port, make_project, port_open, reserve_port, wait_for, winpath, write_tool)

TITLE = "Vaskel"
PROJECT_NAME = "meu projeto d'Água ção"
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")
# Without PYTHONUNBUFFERED, which some machines export: the launcher adds it.
QUIET = dict({k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"},
             WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
# The command line, filled in by the runner before any scenario starts.
args = argparse.Namespace()


def probe(*words):
    """Runs win_probe.exe under Wine and returns its output."""
    # Into a file, not a pipe: a Wine process started on the way (wineserver, the
    # desktop) would keep a pipe open long after the probe has ended.
    # Wine itself fails now and then to start a program while the prefix's wineserver
    # is busy coming up or going down: such a start is tried again.
    codes = []

    def output():
        with tempfile.TemporaryFile() as out:
            done = subprocess.run([WINE, os.path.join(args.helpers, "win_probe.exe"),
                                   *map(str, words)], env=QUIET, stdout=out,
                                  stderr=subprocess.DEVNULL, timeout=30)
            codes.append(done.returncode)
            out.seek(0)
            return [out.read().decode()] if done.returncode == 0 else None
    return wait_for(output, 10, lambda: f"win_probe.exe {' '.join(map(str, words))} to "
                    f"run (last exit code {codes[-1]})", every=0.5)[0]


def running(*pids):
    out = probe("running", *pids)
    return {int(p): s == "1" for p, s in (line.split() for line in out.splitlines())}


def visible_x_windows():
    """Every mapped X window, named or not."""
    out = x11.run("xdotool", "search", "--onlyvisible", "--name", "", check=False)
    return {int(w) for w in out.split()}


class Window:
    """A top-level Win32 window as win_probe.exe reports it."""

    def __init__(self, header):
        _, self.cls, *rect = header.split(" ")
        self.rect = tuple(map(int, rect))
        self.children = []

    def add_child(self, line):
        parts = line.split(" ", 7)
        self.children.append({"class": parts[1], "rect": tuple(map(int, parts[2:6])),
                              "enabled": parts[6] == "1",
                              "text": parts[7].replace("\\n", "\n") if len(parts) > 7 else ""})

    def of_class(self, cls):
        return [c for c in self.children if c["class"] == cls]


def windows_titled(title=TITLE):
    found = []
    for line in probe("windows", title).splitlines():
        if line.startswith("window "):
            found.append(Window(line))
        elif line.startswith("child ") and found:
            found[-1].add_child(line)
    return found


def centre(rect):
    left, top, right, bottom = rect
    return (left + right) // 2, (top + bottom) // 2


def click_rect(rect):
    x11.click(*centre(rect))


def screen_pixels():
    """(width, height, RGB bytes) of the whole screen."""
    ppm = subprocess.run(["import", "-display", os.environ["DISPLAY"], "-window", "root",
                          "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
    return int(m.group(1)), int(m.group(2)), ppm[m.end():]


class MessageBox:
    def __init__(self, window):
        self.window = window
        statics = [c["text"] for c in window.of_class("Static") if c["text"]]
        self.text = statics[0] if statics else ""
        self.buttons = {c["text"].replace("&", ""): c["rect"] for c in window.of_class("Button")}

    def answer(self, button):
        assert button in self.buttons, f"no button {button!r} in {self.buttons}"
        x11.steady_look(centre(self.buttons[button]))
        click_rect(self.buttons[button])


def message_boxes():
    return [MessageBox(w) for w in windows_titled() if w.cls == "#32770"]


class TkDialog:
    """A box Tk draws itself (its msgbox.tcl, as on X11): a top-level Tk window titled
    as the launcher, its texts drawn by Tk and read from the trace, its buttons Tk's own
    windows in the frame along its bottom, left to right."""

    def __init__(self, window):
        self.window = window
        children = [c["rect"] for c in window.children]
        # While Tk builds it, it may have no windows of its own yet.
        lowest = max(children, key=lambda r: (r[3], r[1]), default=(0, 0, 0, 0))
        self.buttons = sorted((r for r in children if r != lowest and lowest[0] <= r[0]
                               and r[2] <= lowest[2] and lowest[1] <= r[1] and r[3] <= lowest[3]),
                              key=lambda r: r[0])

    def click(self, index):
        x11.steady_look(centre(self.buttons[index]))
        click_rect(self.buttons[index])


def tk_dialogs():
    """Tk's own boxes titled as the launcher: Tk top-level windows without its buttons."""
    return [TkDialog(w) for w in windows_titled()
            if w.cls == "TkTopLevel" and not w.of_class("Button")]


def wait_message_box(timeout=15):
    return wait_for(lambda: (message_boxes() or [None])[0], timeout,
                    f"a message box titled \"{TITLE}\"")


def end_wine():
    """Ends every Wine process of the prefix: a scenario's servers and stand-ins, and
    whatever an earlier check left."""
    subprocess.run([WINESERVER, "-k"], env=QUIET, timeout=30, stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-w"], env=QUIET, timeout=30)


class Project:
    """A project folder with vaskel.exe alone in a direct subfolder, the stand-in
    interpreter in its venv, and the stand-in tools and opener of its own."""

    def __init__(self, name, port=None):
        end_wine()
        self.root = os.path.join(args.work, name)
        shutil.rmtree(self.root, ignore_errors=True)
        self.dir = os.path.join(self.root, args.project_name)
        self.port = (port if port and not port_open(port) and reserve_port(port)
                     else free_port())
        made = make_project(self.dir, self.port, exe=args.exe,
                            exe_at=os.path.join("vaskel", "vaskel.exe"))
        self.run_prod, self.log, self.exe = made.script, made.log, made.exe
        self.configure("listen")
        self.python = os.path.join(self.dir, "venv", "Scripts", "python.exe")
        os.makedirs(os.path.dirname(self.python))
        shutil.copy(os.path.join(args.helpers, "server_stand_in.exe"), self.python)

        self.tools = os.path.join(self.root, "tools")
        os.makedirs(self.tools)
        for tool in ("netstat", "powershell", "taskkill"):
            shutil.copy(os.path.join(args.helpers, "tool_stand_in.exe"),
                        os.path.join(self.tools, tool + ".exe"))
        self.set_netstat([])
        self.set_processes({})

        self.bin = os.path.join(self.root, "bin")
        self.opened = os.path.join(self.root, "opened-urls.txt")
        os.makedirs(self.bin)
        # Records the address and whether its port answered at that moment.
        write_tool(os.path.join(self.bin, "xdg-open"),
                   'port=${1##*:}\nport=${port%%/*}\nstate=closed\n'
                   '(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && state=open\n'
                   f'printf "%s %s\\n" "$1" "$state" >>"{self.opened}"\n', shell="/bin/bash")
        self.launchers = []

    def configure(self, mode, delay_ms=0, folder=None, port=None, exit_code=None):
        with open(os.path.join(folder or self.dir, "config.env"), "w") as f:
            f.write(f"FLASK_PORT={port or self.port}\nSERVER_MODE={mode}\n"
                    f"SERVER_DELAY_MS={delay_ms}\nSERVER_UNFLUSHED=1\n")
            if exit_code is not None:
                f.write(f"SERVER_EXIT_CODE={exit_code}\n")

    def set_netstat(self, rows):
        with open(os.path.join(self.tools, "netstat.txt"), "w") as f:
            f.write("\r\n".join(rows) + "\r\n")

    def set_listener(self, pid):
        """netstat lists `pid` alone, listening on the project's port."""
        self.set_netstat([f"  TCP    127.0.0.1:{self.port}   0.0.0.0:0   LISTENING   {pid}"])

    def set_processes(self, command_lines):
        with open(os.path.join(self.tools, "processes.txt"), "w", encoding="utf-8") as f:
            f.write("".join(f"{pid}|{line}\r\n" for pid, line in command_lines.items()))

    def calls(self):
        """The tools run so far: (name, [arguments]) each, in order."""
        try:
            with open(os.path.join(self.tools, "calls.txt"), encoding="utf-8") as f:
                return [(line.split("\t")[0], line.rstrip("\n").split("\t")[1:]) for line in f]
        except FileNotFoundError:
            return []

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", newline="") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def logged(self, key):
        """The values of the log's "key value" lines, in order."""
        return [line[len(key) + 1:] for line in self.log_text().splitlines()
                if line.startswith(key + " ")]

    def start_other_program(self):
        """Another program, outside the project, listening on the project's port and
        listed by netstat there; returns its PID and its folder."""
        other = os.path.join(self.root, "outro app")
        os.makedirs(other)
        shutil.copy(self.python, other)
        self.configure("listen", folder=other)
        shutil.copy(self.run_prod, os.path.join(other, "app.py"))
        stranger = self.start_process(os.path.join(other, "python.exe"),
                                      os.path.join(other, "app.py"), "other.out")
        wait_for(lambda: port_open(self.port), 10, "the other program's port")
        self.set_listener(stranger)
        return stranger, other

    def start_process(self, program, script, out_name):
        """Starts a Windows process from Linux, as a server started by other means, and
        returns its Windows PID, which it logs."""
        out = os.path.join(self.root, out_name)
        with open(out, "wb") as f:
            subprocess.Popen([WINE, program, winpath(script)], env=QUIET, stdout=f,
                             stderr=subprocess.DEVNULL, cwd=os.path.dirname(script))

        def pid():
            with open(out) as f:
                m = re.search(r"^pid (\d+)$", f.read(), re.M)
            return m and int(m.group(1))
        return wait_for(pid, 15, f"{program} to start")

    def launch(self, env=None, cwd=None, channels=()):
        launcher = Launcher(self, env, cwd, channels)
        self.launchers.append(launcher)
        return launcher

    def clean_up(self):
        for launcher in self.launchers:
            if launcher.process.poll() is None:
                launcher.process.kill()
        end_wine()


class Launcher:
    """vaskel.exe running under Wine."""

    def __init__(self, project, env=None, cwd=None, channels=()):
        """`env`, when given, is the environment to start Wine with instead of this
        script's own; `cwd` the working folder instead of the --work folder; `channels`
        Wine's trace channels to turn on besides "font"."""
        self.project = project
        self.trace = os.path.join(project.root, f"trace-{len(project.launchers)}.txt")
        self.trace_offset = 0
        self.last_status = None
        self.before = visible_x_windows()
        self.env = dict(QUIET if env is None else env,
                        WINEDEBUG="".join(f",trace+{c}" for c in ("font", *channels))[1:],
                        WINEPATH=winpath(project.tools),
                        PATH=project.bin + os.pathsep + os.environ["PATH"])
        with open(self.trace, "wb") as trace:
            self.process = subprocess.Popen([WINE, project.exe], env=self.env, stdout=trace,
                                            stderr=trace, cwd=cwd or args.work)
        main = wait_for(lambda: [w for w in windows_titled() if w.cls == "TkTopLevel"
                                 and len(w.of_class("Button")) == 3], 20,
                        "the launcher's window with its three buttons")[0]
        buttons = sorted((b["rect"] for b in main.of_class("Button")), key=lambda r: r[0])
        self.buttons = dict(zip(("start", "stop", "browser"), buttons))
        self.x_window = wait_for(lambda: [w for w in x11.windows_named(TITLE)
                                          if w not in self.before], 5, "its X window")[0]
        self.wait_status(None)

    def status(self):
        """The status text last drawn ("Status: " left off)."""
        with open(self.trace, "rb") as f:
            f.seek(self.trace_offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.trace_offset += end
        for m in re.finditer(rb'NtGdiExtTextOutW .*L"Status: ([^"]*)"', data[:end]):
            self.last_status = m.group(1).decode()
        return self.last_status

    def wait_status(self, text, timeout=15):
        if text is None:
            return wait_for(lambda: self.status() not in (None, "verificando..."), timeout,
                            "a status")
        wait_for(lambda: self.status() == text, timeout,
                 lambda: f'status "{text}" (last drawn: "{self.last_status}")')

    def button_states(self):
        """Enabled (True) or not, each of start, stop and browser, as drawn."""
        width, _, pixels = screen_pixels()
        states = {}
        for name, (left, top, right, bottom) in self.buttons.items():
            black = 0
            for y in range(top + 4, bottom - 4):
                row = pixels[3 * (y * width + left + 4):3 * (y * width + right - 4)]
                black += sum(1 for i in range(0, len(row), 3) if max(row[i:i + 3]) < 48)
            states[name] = black > 10
        return states

    def expect(self, status, start, stop, browser):
        self.wait_status(status)
        expected = {"start": start, "stop": stop, "browser": browser}
        # The buttons are drawn just after the status; give them a moment.
        wait_for(lambda: self.button_states() == expected, 3,
                 lambda: f"buttons {expected} with status {status}, not {self.button_states()}")

    def click(self, button):
        x11.steady_look(centre(self.buttons[button]))
        click_rect(self.buttons[button])

    def request_close(self):
        x11.request_close(self.x_window)

    def wait_exit(self, timeout=20):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            boxes = [(b.text, list(b.buttons)) for b in message_boxes()]
            raise AssertionError(f"the launcher did not end (message boxes: {boxes})")


def new_windows(launcher):
    return visible_x_windows() - launcher.before - {launcher.x_window}


def check_log_closed(project, new_name):
    """Nothing holds the log open: a handle-free exclusive open succeeds, and the file
    can be renamed."""
    assert probe("exclusive", winpath(project.log)).strip() == "free", "the log is still open"
    renamed = os.path.join(os.path.dirname(project.log), new_name)
    assert probe("rename", winpath(project.log), winpath(renamed)).strip() == "renamed"
    assert os.path.exists(renamed)


def taskkills(calls):
    return [a for name, a in calls if name == "taskkill"]
