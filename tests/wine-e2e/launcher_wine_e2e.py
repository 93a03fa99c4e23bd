"""The real vaskel.exe, copied alone into a direct subfolder of a project whose folder
name holds spaces, an apostrophe and non-ASCII letters (or the name given), driven
under Wine by mouse clicks on its real buttons and checked by its effects.

usage: launcher_wine_e2e.py --exe VASKEL_EXE --helpers DIR --work DIR [--screenshot PNG]
                            [--project-name NAME] SCENARIO

Runs one scenario (see SCENARIOS at the end) and exits 0 when it passes. Needs WINE
(the wine64 loader), WINEPREFIX (a prefix made ready by wineboot) and DISPLAY (an X
server of the caller's own, with nothing else on it); ends every Wine process of the
prefix when done.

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
import functools
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import x11  # noqa: E402

TITLE = "Vaskel"
PROJECT_NAME = "meu projeto d'Água ção"
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")
# Without PYTHONUNBUFFERED, which some machines export: the launcher adds it.
QUIET = dict({k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"},
             WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
args = None  # the command line, parsed in main()


def winpath(path):
    """The Windows path Wine shows for a Linux one (drive Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wait_for(predicate, timeout, what):
    """The first true value of predicate(); `what` (text, or a function giving the text
    at that moment) names it when it times out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            what = what() if callable(what) else what
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.1)


def probe(*words):
    """Runs win_probe.exe under Wine and returns its output."""
    # Into a file, not a pipe: a Wine process started on the way (wineserver, the
    # desktop) would keep a pipe open long after the probe has ended.
    # Wine itself fails now and then to start a program while the prefix's wineserver
    # is busy coming up or going down: such a start is tried again.
    for attempt in range(3):
        with tempfile.TemporaryFile() as out:
            done = subprocess.run([WINE, os.path.join(args.helpers, "win_probe.exe"),
                                   *map(str, words)], env=QUIET, stdout=out,
                                  stderr=subprocess.DEVNULL, timeout=30)
            out.seek(0)
            if done.returncode == 0 or attempt == 2:
                done.check_returncode()
                return out.read().decode()
        time.sleep(0.5)


def running(*pids):
    out = probe("running", *pids)
    return {int(p): s == "1" for p, s in (line.split() for line in out.splitlines())}


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.3)
        return s.connect_ex(("127.0.0.1", port)) == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        time.sleep(0.2)
        click_rect(self.buttons[button])


def message_boxes():
    return [MessageBox(w) for w in windows_titled() if w.cls == "#32770"]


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
        self.port = port if port and not port_open(port) else free_port()
        self.run_prod = os.path.join(self.dir, "run_prod.py")
        self.log = os.path.join(self.dir, "logs", "server.log")
        self.python = os.path.join(self.dir, "venv", "Scripts", "python.exe")
        os.makedirs(os.path.dirname(self.python))
        shutil.copy(os.path.join(args.helpers, "server_stand_in.exe"), self.python)
        with open(self.run_prod, "w") as f:
            f.write("# the stand-in interpreter does not read this\n")
        self.configure("listen")
        self.exe = os.path.join(self.dir, "vaskel", "vaskel.exe")
        os.makedirs(os.path.dirname(self.exe))
        shutil.copy(args.exe, self.exe)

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
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            # Records the address and whether its port answered at that moment.
            f.write('#!/bin/bash\nport=${1##*:}\nport=${port%%/*}\nstate=closed\n'
                    '(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && state=open\n'
                    f'printf "%s %s\\n" "$1" "$state" >>"{self.opened}"\n')
        os.chmod(opener, 0o755)
        self.launchers = []

    def configure(self, mode, delay_ms=0, folder=None, port=None):
        with open(os.path.join(folder or self.dir, "config.env"), "w") as f:
            f.write(f"FLASK_PORT={port or self.port}\nSERVER_MODE={mode}\n"
                    f"SERVER_DELAY_MS={delay_ms}\nSERVER_UNFLUSHED=1\n")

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
        time.sleep(0.2)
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


# The scenarios. Each starts from a fresh project and leaves no Wine process behind.

def scenario_start(project):
    """Start: hidden child in the project folder with run_prod.py's full path as its
    one argument, PYTHONIOENCODING=utf-8 and PYTHONUNBUFFERED=1, output appended to the log, status
    "rodando", the browser asked once after the port opens."""
    project.configure("listen", delay_ms=2000)
    earlier = "execução anterior\r\n"
    os.makedirs(os.path.dirname(project.log))
    with open(project.log, "w", encoding="utf-8", newline="") as f:
        f.write(earlier)
    launcher = project.launch()
    launcher.expect("parado", start=True, stop=False, browser=False)

    launcher.click("start")
    launcher.expect("rodando", start=False, stop=True, browser=True)
    wait_for(lambda: project.logged("cwd"), 5, "the server's report in the log")
    text = project.log_text()
    assert text.startswith(earlier), f"earlier log content lost: {text[:80]!r}"
    assert project.logged("arg") == [winpath(project.run_prod)], project.logged("arg")
    assert project.logged("cwd") == [winpath(project.dir)], project.logged("cwd")
    assert project.logged("env") == ["PYTHONIOENCODING=utf-8", "PYTHONUNBUFFERED=1"], \
        project.logged("env")

    wait_for(lambda: port_open(project.port), 10, "the server's port")
    page = urllib.request.urlopen(f"http://127.0.0.1:{project.port}/", timeout=5).read()
    assert page == b"stand-in\n", page
    wait_for(project.opened_urls, 10, "the browser")
    time.sleep(2)  # more than one status check later
    assert project.opened_urls() == [f"http://localhost:{project.port}/ open"], \
        project.opened_urls()
    assert new_windows(launcher) == set(), f"new windows appeared: {new_windows(launcher)}"
    launcher.expect("rodando", start=False, stop=True, browser=True)
    if args.screenshot:
        x11.run("import", "-display", os.environ["DISPLAY"], "-window", str(launcher.x_window),
                args.screenshot)


def user_files():
    """Every file below the Wine prefix's user folders."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    return {os.path.join(d, f) for d, _, files in os.walk(users) for f in files}


def scenario_stop(project):
    """Stop of the own child, and of one whose worker holds the port: the port closes,
    every process of it ends, the status says "parado" and the log is let go, all within
    the 5 s grace from the click, however long taskkill would take: the child's job
    ends them, and taskkill is not run. The launcher unpacks nothing: its folder holds
    only vaskel.exe, and no file appears in the user folders (temporary and application
    data)."""
    files_before = user_files()
    launcher = project.launch()
    open(os.path.join(project.tools, "taskkill.hang"), "w").close()
    for mode, name in (("listen", "server-1.log"), ("worker", "server-2.log")):
        project.configure(mode)
        launcher.click("start")
        wait_for(lambda: port_open(project.port), 10, f"the port ({mode})")
        launcher.expect("rodando", start=False, stop=True, browser=True)
        pids = [int(p) for p in project.logged("pid") + project.logged("worker-pid")]
        assert len(pids) == (1 if mode == "listen" else 2), project.log_text()
        assert probe("exclusive", winpath(project.log)).startswith("busy"), \
            "the open log is not seen as open"

        before = len(project.calls())
        launcher.click("stop")
        clicked = time.monotonic()
        launcher.wait_status("parado", timeout=10)
        held = time.monotonic() - clicked
        print(f"Stop ({mode}): \"parado\" drawn {held:.2f} s after the click", file=sys.stderr)
        assert held < 5, f"the window was held {held:.2f} s"
        assert not port_open(project.port), f"the port is open after Stop ({mode})"
        launcher.expect("parado", start=True, stop=False, browser=False)
        assert not any(running(*pids).values()), f"still running: {running(*pids)}"
        stops = taskkills(project.calls()[before:])
        assert stops == [], f"taskkill runs: {stops}"
        # What the server printed is in the log, though it had no chance to flush.
        assert "last-words" in project.log_text().splitlines(), project.log_text()
        check_log_closed(project, name)
    assert os.listdir(os.path.dirname(project.exe)) == ["vaskel.exe"], \
        os.listdir(os.path.dirname(project.exe))
    assert user_files() == files_before, f"new files: {user_files() - files_before}"


def scenario_other_means(project):
    """A server of this project started by other means, found through netstat
    ("LISTENING", then a translated "ESCUTANDO") and PowerShell: "rodando", its command
    line looked up once; Stop ends its tree and those of every other server of the
    project the scan lists with one taskkill, and nothing else. Then one whose listener goes and comes
    back (looked up once more), whose window closed asks whether to stop it (No), and
    which at last ends on its own: "parado", and closing asks nothing and ends
    nothing."""
    # Two more server processes of this project, listening nowhere, and another program.
    folders = {"jobs": "run_prod.py", "tarefas": "main.py"}
    scripts = [os.path.join(project.dir, folder, script) for folder, script in folders.items()]
    other = os.path.join(project.root, "outro app")
    stranger_script = os.path.join(other, "app.py")
    for script in scripts + [stranger_script]:
        os.makedirs(os.path.dirname(script))
        shutil.copy(project.run_prod, script)
        project.configure("never", folder=os.path.dirname(script))
    shutil.copy(project.python, other)
    stranger = project.start_process(os.path.join(other, "python.exe"), stranger_script,
                                     "other.out")
    launcher = project.launch()

    for state in ("LISTENING", "ESCUTANDO"):
        helpers = [project.start_process(project.python, script, f"helper-{state}-{n}.out")
                   for n, script in enumerate(scripts)]
        server = project.start_process(project.python, project.run_prod, f"server-{state}.out")
        wait_for(lambda: port_open(project.port), 10, "the server's port")
        project.set_processes({
            stranger: f'"{winpath(other)}\\python.exe" "{winpath(stranger_script)}"',
            server: f'"{winpath(project.python)}" "{winpath(project.run_prod)}"',
            **{helper: f'"{winpath(project.python)}" "{winpath(script)}"'
               for helper, script in zip(helpers, scripts)},
        })
        port = project.port
        phase = len(project.calls())
        project.set_netstat([
            "", "Conexoes ativas" if state == "ESCUTANDO" else "Active Connections", "",
            "  Proto  Local Address          Foreign Address        State           PID",
            f"  TCP    0.0.0.0:135            0.0.0.0:0              {state}       {stranger}",
            f"  TCP    127.0.0.1:{port}        127.0.0.1:50111        ESTABLISHED     {server}",
            f"  TCP    127.0.0.1:50111        127.0.0.1:{port}        ESTABLISHED     {stranger}",
            f"  TCP    127.0.0.1:{port}        0.0.0.0:0              {state}       {server}",
        ])
        launcher.expect("rodando", start=False, stop=True, browser=True)

        def netstat_runs():
            return sum(1 for name, _ in project.calls()[phase:] if name == "netstat")
        runs = netstat_runs()
        wait_for(lambda: netstat_runs() >= runs + 3, 8, "three more status checks")
        launcher.expect("rodando", start=False, stop=True, browser=True)
        lookups = [a for name, a in project.calls()[phase:] if name == "powershell"]
        assert len(lookups) == 1, f"{len(lookups)} PowerShell runs: {lookups}"
        assert lookups[0][:2] == ["-NoProfile", "-Command"], lookups[0]
        assert f'ProcessId = {server}"' in lookups[0][2], lookups[0]

        before = len(project.calls())
        launcher.click("stop")
        wait_for(lambda: not port_open(project.port), 5, "the port to close")
        launcher.expect("parado", start=True, stop=False, browser=False)
        calls = [c for c in project.calls()[before:] if c[0] != "netstat"]
        names = [name for name, _ in calls]
        assert names == ["powershell", "taskkill"], calls
        scan = calls[0][1]
        assert scan[:2] == ["-NoProfile", "-Command"] and "ProcessId = " not in scan[2], scan
        assert calls[1][1] == ["/PID", str(server), "/PID", str(helpers[0]), "/PID",
                               str(helpers[1]), "/T", "/F"], calls[1]
        states = running(server, *helpers, stranger)
        assert states == {server: False, **{h: False for h in helpers}, stranger: True}, states

    # One more, alone on the port, that the launcher will not be asked to stop.
    server = project.start_process(project.python, project.run_prod, "server-alone.out")
    wait_for(lambda: port_open(project.port), 10, "the server's port")
    project.set_processes({server: f'"{winpath(project.python)}" "{winpath(project.run_prod)}"'})
    phase = len(project.calls())

    def lookups():
        return [a for name, a in project.calls()[phase:] if name == "powershell"]
    project.set_listener(server)
    launcher.expect("rodando", start=False, stop=True, browser=True)
    assert len(lookups()) == 1, lookups()
    # Its listener goes, and the same PID listens again: looked up anew, once.
    project.set_netstat([])
    launcher.expect("parado", start=True, stop=False, browser=False)
    project.set_listener(server)
    launcher.expect("rodando", start=False, stop=True, browser=True)
    runs = sum(1 for name, _ in project.calls() if name == "netstat")
    wait_for(lambda: sum(1 for name, _ in project.calls() if name == "netstat") >= runs + 2, 6,
             "two more status checks")
    assert len(lookups()) == 2, lookups()
    assert all(f'ProcessId = {server}"' in a[2] for a in lookups()), lookups()

    # Closing while it runs asks first, as for the launcher's own child; No ends the
    # launcher alone.
    before = len(project.calls())
    launcher.request_close()
    box = wait_message_box()
    assert box.text == "Deseja parar o sistema antes de fechar?", box.text
    box.answer("No")
    assert launcher.wait_exit() == 0
    assert running(server) == {server: True}
    assert taskkills(project.calls()[before:]) == [], project.calls()[before:]
    launcher = project.launch()
    launcher.expect("rodando", start=False, stop=True, browser=True)

    # It ends, not by the launcher's hand: nothing of this project is left to ask about
    # or to end, whatever PID it had.
    probe("end", server)
    launcher.expect("parado", start=True, stop=False, browser=False)
    before = len(project.calls())
    launcher.request_close()
    assert launcher.wait_exit() == 0
    assert taskkills(project.calls()[before:]) == [], project.calls()[before:]


def scenario_look_alikes(project):
    """Stop of a server started by other means when the scan also lists programs that
    merely name this project's script or folder (an editor with run_prod.py open,
    IDLE, a sibling project, another script of the project, "python -m flask --app"):
    taskkill is asked for this project's servers only, and the look-alikes run on."""
    idle = os.path.join(project.root, "idle")
    os.makedirs(idle)
    shutil.copy(project.run_prod, os.path.join(idle, "idle.py"))
    project.configure("never", folder=idle)
    python = f'"{winpath(project.python)}"'
    folder = winpath(project.dir)
    run_prod = f'"{winpath(project.run_prod)}"'
    servers = {  # besides the one on the port
        "base interpreter, folder in capitals":
            r'"C:\Users\x\AppData\Local\Programs\Python\Python312\python.exe" '
            f'"{folder.upper()}\\tarefas\\main.py"',
        "py launcher": f"py.exe -3.12 -u {run_prod}",
    }
    look_alikes = {
        "Notepad++": rf'"C:\Program Files\Notepad++\notepad++.exe" {run_prod}',
        "VS Code": r'"C:\Users\x\AppData\Local\Programs\Microsoft VS Code\Code.exe" '
                   f"{run_prod}",
        "IDLE": rf'{python} "C:\Python312\Lib\idlelib\idle.pyw" -e {run_prod}',
        "sibling project": f'{python} "{folder}-old\\main.py"',
        "another script": f'{python} "{folder}\\lib\\domain.py"',
        "flask module": f'{python} -m flask --app "{folder}\\main.py" run',
    }
    pids = {what: project.start_process(project.python, os.path.join(idle, "idle.py"),
                                        f"{n}.out")
            for n, what in enumerate([*servers, *look_alikes])}
    server = project.start_process(project.python, project.run_prod, "server.out")
    wait_for(lambda: port_open(project.port), 10, "the server's port")
    project.set_processes({
        server: f"{python} {run_prod}",
        **{pids[what]: line for what, line in {**look_alikes, **servers}.items()},
    })
    project.set_listener(server)
    launcher = project.launch()
    launcher.expect("rodando", start=False, stop=True, browser=True)

    before = len(project.calls())
    launcher.click("stop")
    wait_for(lambda: not port_open(project.port), 5, "the port to close")
    launcher.expect("parado", start=True, stop=False, browser=False)
    stops = taskkills(project.calls()[before:])
    # The scan's order is processes.txt's: the look-alikes come first there.
    expected = [server, *(pids[what] for what in servers)]
    assert stops == [[word for pid in expected for word in ("/PID", str(pid))] + ["/T", "/F"]], \
        f"taskkill runs: {stops}, servers {expected}, look-alikes " \
        f"{ {what: pids[what] for what in look_alikes} }"
    states = running(server, *pids.values())
    wanted = {server: False, **{pids[w]: False for w in servers},
              **{pids[w]: True for w in look_alikes}}
    assert states == wanted, f"running: {states}, wanted {wanted}"


def scenario_other_program(project):
    """Another program on the port: "porta em uso por outro processo", only Open browser
    works, and closing asks nothing and leaves it running."""
    stranger, other = project.start_other_program()
    project.set_processes({stranger: f'"{winpath(other)}\\python.exe" "{winpath(other)}\\app.py"'})
    launcher = project.launch()
    launcher.expect("porta em uso por outro processo", start=False, stop=False, browser=True)

    launcher.click("start")
    launcher.click("stop")
    time.sleep(1.5)
    assert message_boxes() == [], "a disabled button acted"
    assert not os.path.exists(project.log), "a server was started"
    assert taskkills(project.calls()) == [], "something was stopped"
    launcher.click("browser")
    wait_for(project.opened_urls, 10, "the browser")
    time.sleep(1)
    assert project.opened_urls() == [f"http://localhost:{project.port}/ open"]

    launcher.request_close()
    assert launcher.wait_exit() == 0
    assert running(stranger) == {stranger: True} and port_open(project.port)


def scenario_message_boxes(project):
    """Missing run_prod.py, a port that already answers, a missing interpreter: each a
    Windows message box titled "Vaskel" with its text, and no server started."""
    launcher = project.launch()

    os.rename(project.run_prod, project.run_prod + ".off")
    launcher.click("start")
    box = wait_message_box()
    assert box.text == "Nao encontrei o arquivo run_prod.py em:\n" + winpath(project.dir), box.text
    box.answer("OK")
    wait_for(lambda: not message_boxes(), 5, "the message box to go")
    assert not os.path.exists(project.log)
    os.rename(project.run_prod + ".off", project.run_prod)

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", project.port))
        listener.listen(8)
        launcher.click("start")
        box = wait_message_box()
        assert box.text == "O sistema ja parece estar rodando nessa porta.", box.text
        assert project.opened_urls() == [], "the browser opened before the box was answered"
        box.answer("OK")
        wait_for(project.opened_urls, 10, "the browser")
        assert project.opened_urls() == [f"http://localhost:{project.port}/ open"]
        assert not os.path.exists(project.log)

    os.rename(os.path.join(project.dir, "venv"), os.path.join(project.dir, "venv.off"))
    launcher.click("start")
    box = wait_message_box()
    first, _, reason = box.text.partition("\n")
    # No venv: the bare "python", found nowhere on the search path, is the file named.
    assert first == "Nao foi possivel iniciar o sistema:" and reason.startswith("python: "), \
        box.text
    box.answer("OK")
    launcher.expect("parado", start=True, stop=False, browser=False)
    check_log_closed(project, "server-failed.log")
    assert taskkills(project.calls()) == []


def scenario_early_exit(project):
    """A server that ends with an error right after its start: the stopped display and
    one error box with its exit code and the log's path; the log is let go."""
    project.configure("exit")
    launcher = project.launch()
    launcher.expect("parado", start=True, stop=False, browser=False)
    launcher.click("start")
    box = wait_message_box(10)
    assert box.text == ("O sistema parou logo apos iniciar (codigo 3). Veja o log em:\n"
                        + winpath(project.log)), box.text
    box.answer("OK")
    wait_for(lambda: not message_boxes(), 5, "the message box to go")
    time.sleep(3.5)  # two more status checks: the box came once
    assert message_boxes() == [], [b.text for b in message_boxes()]
    launcher.expect("parado", start=True, stop=False, browser=False)
    check_log_closed(project, "server-exited.log")


def scenario_unreadable_settings(project):
    """A config.env that is a folder: an error box with its full path and the system's
    reason, before any window; once answered, the launcher ends with a failure status."""
    config = os.path.join(project.dir, "config.env")
    os.remove(config)
    os.mkdir(config)
    process = subprocess.Popen([WINE, project.exe], env=QUIET, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=args.work)
    try:
        box = wait_message_box(30)
        lines = box.text.split("\n")
        assert len(lines) == 3 and lines[:2] == ["Nao foi possivel ler config.env:",
                                                  winpath(config)] and lines[2].strip(), \
            box.text
        box.answer("OK")
        assert process.wait(timeout=10) != 0
    finally:
        if process.poll() is None:
            process.kill()


def scenario_close(project):
    """Closing with the server running asks first: Yes stops it, then the launcher ends;
    No ends the launcher and leaves the server running and logging, and a later launcher
    stops it as a server started by other means. Neither runs taskkill on the own
    child: its job ends it."""
    for answer in ("Yes", "No"):
        launcher = project.launch()
        launcher.click("start")
        wait_for(lambda: port_open(project.port), 10, "the server's port")
        launcher.expect("rodando", start=False, stop=True, browser=True)
        pid = int(project.logged("pid")[-1])
        before = len(project.calls())

        launcher.request_close()
        box = wait_message_box()
        assert box.text == "Deseja parar o sistema antes de fechar?", box.text
        assert set(box.buttons) == {"Yes", "No"}, box.buttons
        box.answer(answer)
        assert launcher.wait_exit() == 0
        stops = taskkills(project.calls()[before:])
        assert stops == [], f"taskkill runs: {stops}"
        if answer == "Yes":
            assert not port_open(project.port), "the port is open after Yes"
            assert running(pid) == {pid: False}
            check_log_closed(project, "server-yes.log")
        else:
            ticks = len(project.logged("tick"))
            time.sleep(1.5)
            assert port_open(project.port), "the port closed after No"
            assert running(pid) == {pid: True}
            assert len(project.logged("tick")) > ticks, "the server stopped logging"
            # A later launcher knows it as a server started by other means, and its
            # Stop ends it through taskkill.
            project.set_listener(pid)
            project.set_processes(
                {pid: f'"{winpath(project.python)}" "{winpath(project.run_prod)}"'})
            later = project.launch()
            later.expect("rodando", start=False, stop=True, browser=True)
            before = len(project.calls())
            later.click("stop")
            wait_for(lambda: not port_open(project.port), 10, "the port to close")
            later.expect("parado", start=True, stop=False, browser=False)
            assert running(pid) == {pid: False}
            assert taskkills(project.calls()[before:])[:1] == [["/PID", str(pid), "/T", "/F"]], \
                project.calls()[before:]
            later.request_close()
            assert later.wait_exit() == 0


def scenario_opens(project):
    """The window comes up with the stopped server's status and buttons, and closes at
    once when asked (a signed copy: the signature changes nothing of this)."""
    launcher = project.launch()
    launcher.expect("parado", start=True, stop=False, browser=False)
    assert new_windows(launcher) == set(), f"new windows appeared: {new_windows(launcher)}"
    launcher.request_close()
    assert launcher.wait_exit() == 0


# The window's widgets, as the layout places them.
WIDGETS = (".c.title", ".c.subtitle", ".c.status", ".c.url", ".c.actions.start",
           ".c.actions.stop", ".c.actions.browser", ".c.footer")

def set_display_dpi(dpi):
    """The prefix's display scale, as Windows keeps it, for the programs started next."""
    end_wine()
    for key in (r"HKCU\Control Panel\Desktop", r"HKCC\Software\Fonts"):
        subprocess.run([WINE, "reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d",
                        str(dpi), "/f"], env=QUIET, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=True)
    subprocess.run([WINESERVER, "-w"], env=QUIET, timeout=60)


def scenario_window_fits(project, dpi):
    """At a display scale of `dpi`: the window is at least the design's 420x260 scaled,
    larger only as far as its widgets ask, and every label and button is as large as it
    asks and lies wholly inside the window, with the longest status text shown."""
    set_display_dpi(dpi)
    try:
        # Another program on the port, for the longest status text.
        project.start_other_program()
        launcher = project.launch()
        launcher.wait_status("porta em uso por outro processo")
        # The same as Windows sees it: the buttons' own windows inside the top-level one.
        main = [w for w in windows_titled() if w.cls == "TkTopLevel"][0]
        problems = []
        left, top, right, bottom = main.rect
        if right - left < 420 * dpi / 96 * 0.99 or bottom - top < 260 * dpi / 96 * 0.99:
            problems.append(f"window {main.rect} smaller than 420x260 at {dpi} dpi")
        for b in main.of_class("Button"):
            bl, bt, br, bb = b["rect"]
            if bl < left or bt < top or br > right or bb > bottom:
                problems.append(f"button {b['text']!r} {b['rect']} outside window {main.rect}")
        if args.screenshot:
            x11.run("import", "-display", os.environ["DISPLAY"], "-window",
                    str(launcher.x_window), args.screenshot)
        launcher.request_close()
        assert launcher.wait_exit() == 0

        # What Tk makes of the window: the launcher's own window code and start-up, built
        # by the Tcl probe (the launcher reports nothing of itself) on the same project.
        probe = os.path.join(os.path.dirname(os.path.abspath(args.helpers)), "tcl_probe.exe")
        out = subprocess.run([WINE, probe, "window", winpath(project.dir)], env=launcher.env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60,
                             check=True).stdout.decode("utf-8")
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        rows = [["scaling", values["scaling"]], ["minsize", *values["minsize"].split()]]
        rows += [[w, *values["widget " + w].split()] for w in (".",) + WIDGETS]
        scaling = float(rows[0][1])
        minsize = tuple(map(int, rows[1][1:]))
        geometry = {r[0]: tuple(map(int, r[1:])) for r in rows[2:]}
        _, _, width, height, req_width, req_height = geometry["."]
        print(f"{dpi} dpi: tk scaling {scaling:.4f}, requested {req_width}x{req_height}, "
              f"window {width}x{height}")
        # Tk takes the screen's size in whole millimetres: its DPI is near, not exact.
        if abs(scaling * 72 - dpi) > dpi / 100:
            problems.append(f"tk scaling {scaling} is not {dpi} dpi")

        def px(design):
            return math.floor(design * scaling * 72 / 96 + 0.5)
        expected = (max(px(420), req_width), max(px(260), req_height))
        if (width, height) != expected:
            problems.append(f"window {width}x{height}, not {expected[0]}x{expected[1]}")
        if minsize != (width, height):
            problems.append(f"minimum size {minsize}, window {width}x{height}")
        for w in WIDGETS:
            x, y, ww, wh, rw, rh = geometry[w]
            if ww < rw or wh < rh:
                problems.append(f"{w} is {ww}x{wh} but asks {rw}x{rh}")
            if x < 0 or y < 0 or x + ww > width or y + wh > height:
                problems.append(f"{w} at {x},{y} size {ww}x{wh} is not inside {width}x{height}")
        assert not problems, "\n".join(problems)
    finally:
        set_display_dpi(96)


def scenario_hung_powershell(project):
    """Another program on the port while PowerShell never answers: the command-line
    lookup is given up 30 s after it began, the port-taken display follows within
    about 35 s, the hung PowerShell is ended, and the window answers again."""
    launcher = project.launch()
    launcher.expect("parado", start=True, stop=False, browser=False)
    hang = os.path.join(project.tools, "powershell.hang")
    open(hang, "w").close()
    stranger, _ = project.start_other_program()
    began = time.monotonic()

    def hung_pids():
        with open(hang) as f:
            return [int(p) for p in f.read().split()]
    wait_for(hung_pids, 10, "PowerShell to be asked")
    launcher.wait_status("porta em uso por outro processo", timeout=40)
    took = time.monotonic() - began
    assert 28 <= took <= 36, f"the port-taken display came after {took:.1f} s"
    assert not any(running(*hung_pids()).values()), "the hung PowerShell still runs"

    # Answering again: a click acts at once, the status checks go on.
    launcher.click("browser")
    wait_for(project.opened_urls, 5, "the browser")
    launcher.expect("porta em uso por outro processo", start=False, stop=False, browser=True)
    launcher.request_close()
    assert launcher.wait_exit() == 0
    assert running(stranger) == {stranger: True}


def scenario_environment(project):
    """The server's environment is the launcher's own with PYTHONIOENCODING=utf-8 and
    PYTHONUNBUFFERED=1 and nothing else (no HOME from Tcl when the launcher had none), and it can read its
    standard output's attributes."""
    launcher = project.launch()
    launcher.click("start")
    wait_for(lambda: project.logged("stdout-attributes"), 10, "the server's report in the log")
    assert project.logged("stdout-attributes") == ["read"], project.logged("stdout-attributes")
    assert project.logged("env") == ["PYTHONIOENCODING=utf-8", "PYTHONUNBUFFERED=1"], \
        project.logged("env")

    def entries(text):
        # "=C:=C:\dir" entries hold each drive's current folder, which differ.
        return {line for line in text.splitlines() if line and not line.startswith("=")}
    with open(os.path.join(os.path.dirname(project.python), "environment.txt"),
              encoding="utf-8") as f:
        server = entries(f.read())
    with tempfile.TemporaryFile() as out:
        subprocess.run([WINE, os.path.abspath(os.path.join(args.helpers, "win_probe.exe")),
                        "environment"],
                       env=launcher.env, stdout=out, stderr=subprocess.DEVNULL, timeout=30,
                       check=True, cwd=args.work)
        out.seek(0)
        launcher_own = entries(out.read().decode())
    assert not any(e.upper().startswith("HOME=") for e in launcher_own), "the launcher had HOME"
    added = sorted(server - launcher_own)
    removed = sorted(launcher_own - server)
    assert added == ["PYTHONIOENCODING=utf-8", "PYTHONUNBUFFERED=1"], \
        f"added for the server: {added}"
    assert removed == [], f"taken from the server: {removed}"
    launcher.click("stop")
    launcher.expect("parado", start=True, stop=False, browser=False)


def without_locale(env):
    """`env` with no LANG and no LC_* variable: a Windows process's usual state, where
    Tcl's msgcat asks the registry for the language."""
    return {k: v for k, v in env.items() if k != "LANG" and not k.startswith("LC_")}


def user_profile():
    """The prefix's user profile folder (%USERPROFILE%)."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    return os.path.join(users, next(u for u in sorted(os.listdir(users)) if u != "Public"))


def tcl_script_leaving(marker):
    return f"close [open {{{winpath(marker).replace(chr(92), '/')}}} w]\n"


# The ANSI code pages of Windows' languages.
ANSI_CODE_PAGES = [f"cp{n}" for n in (874, 932, 936, 949, 950, *range(1250, 1259))]


def scenario_planted(project):
    """Every place on disk Tcl and Tk would take scripts from, or the window's look,
    if they looked outside the program, filled with a script that leaves a marker
    when it runs (X resources for huge buttons, and an encoding that would make Tcl
    recurse without end), with LANG and LC_* unset: none of them runs, the buttons
    keep their size and the window works. (Without a Unix
    locale Wine opens no path beyond ASCII: run it with an ASCII --project-name.)"""
    launcher = project.launch(without_locale(QUIET))
    launcher.expect("parado", start=True, stop=False, browser=False)
    sizes = {name: (r[2] - r[0], r[3] - r[1]) for name, r in launcher.buttons.items()}
    launcher.request_close()
    assert launcher.wait_exit() == 0

    markers = os.path.join(project.root, "markers")
    os.makedirs(markers)
    above = os.path.dirname(os.path.dirname(project.exe))  # the folder above the exe's
    elsewhere = os.path.join(project.root, "elsewhere")
    env = without_locale(QUIET)
    # Each script, and the variable that names its folder where that is the way in.
    plants = [
        (os.path.join(above, "lib", "x", "pkgIndex.tcl"), None),
        (os.path.join(above, "lib", "tcl8", "8.5", "msgcat-9.0.tm"), None),
        (os.path.join(above, "lib", "tclIndex"), None),
        (os.path.join(elsewhere, "tcl", "init.tcl"), "TCL_LIBRARY"),
        (os.path.join(elsewhere, "tk", "tk.tcl"), "TK_LIBRARY"),
        (os.path.join(elsewhere, "packages", "pkgIndex.tcl"), "TCLLIBPATH"),
        (os.path.join(elsewhere, "modules", "msgcat-9.0.tm"), "TCL8_5_TM_PATH"),
    ]
    for n, (path, variable) in enumerate(plants):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            if path.endswith("tclIndex"):
                f.write("# Tcl autoload index file, version 2.0\n")
            f.write(tcl_script_leaving(os.path.join(markers, f"{n}-{os.path.basename(path)}")))
        if variable:  # forward slashes: TCLLIBPATH is a Tcl list
            env[variable] = winpath(os.path.dirname(path)).replace("\\", "/")
    # In both places Tcl would read the system's encoding from, for every ANSI code
    # page Windows may have: an escape encoding that names itself among its parts,
    # which Tcl would load again and again until its stack overflowed.
    for library in (os.path.join(above, "lib", "tcl8.6"), os.path.join(elsewhere, "tcl")):
        os.makedirs(os.path.join(library, "encoding"))
        for code_page in ANSI_CODE_PAGES:
            with open(os.path.join(library, "encoding", f"{code_page}.enc"), "w") as f:
                f.write(f"# Encoding file: {code_page}, escape-driven\nE\nname {code_page}\n"
                        f"init {{}}\nfinal {{}}\nascii \\x1b(B\n{code_page} \\x1b$B\n")
    xdefaults = os.path.join(user_profile(), ".Xdefaults")
    with open(xdefaults, "w") as f:
        f.write("*Button.font: Courier 30\n*font: Courier 30\n")
    try:
        try:
            launcher = project.launch(env)
        except AssertionError as error:
            raise AssertionError(f"{error}; planted scripts that ran: {os.listdir(markers)}")
        assert os.listdir(markers) == [], f"planted scripts ran: {os.listdir(markers)}"
        planted_sizes = {name: (r[2] - r[0], r[3] - r[1]) for name, r in launcher.buttons.items()}
        assert planted_sizes == sizes, f"buttons {planted_sizes}, without the plants {sizes}"
        launcher.expect("parado", start=True, stop=False, browser=False)
        launcher.click("start")
        wait_for(lambda: port_open(project.port), 10, "the server's port")
        launcher.expect("rodando", start=False, stop=True, browser=True)
        launcher.click("stop")
        launcher.expect("parado", start=True, stop=False, browser=False)
        launcher.request_close()
        assert launcher.wait_exit() == 0
        assert sorted(os.listdir(markers)) == [], f"planted scripts ran: {os.listdir(markers)}"
    finally:
        os.remove(xdefaults)


# DLLs that Windows would look for in the program's folder first, and in the working
# folder where System32 has none: those vaskel.exe imports on first use (Tcl's "~user"
# lookup), and uxtheme, which Tk loads by name once its window comes up.
PLANTED_DLLS = ["netapi32.dll", "userenv.dll", "uxtheme.dll"]


def library_searches(trace):
    """The folders the launcher's process searched, in order, for each library it
    loaded by name, as Wine's "module" and "pid" trace channels report them: a list of
    (name, [folder, ...]), folders in lower case without a closing backslash."""
    with open(trace, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    # The process whose own image is vaskel.exe; its children trace here too.
    pid = re.search(r'^(\w+):\w+:trace:module:.*\\vaskel\.exe"', text, re.M).group(1)
    found = re.findall(rf'^{pid}:\w+:trace:module:load_dll looking for L"([^"]*)" in L"([^"]*)"',
                       text, re.M)
    return [(name, [f.rstrip("\\").lower() for f in path.replace("\\\\", "\\").split(";")])
            for name, path in found]


def scenario_planted_dlls(project):
    """A DLL that leaves a marker when loaded, planted under each name of PLANTED_DLLS
    beside vaskel.exe, in the project folder and in the working folder of a launcher
    started from another folder: none of them is loaded, the window comes up and works,
    and from its first search of System32 alone (the program's own code has started by
    then) on, the launcher looks for each library it loads by name in System32 only.
    (Wine takes its own uxtheme wherever one lies, so only that last check shows where
    Tk's load of it would look on Windows.)"""
    planted = os.path.join(args.helpers, "planted.dll")
    # The stub leaves its marker whenever it is loaded.
    control = os.path.join(project.root, "control", "planted.dll")
    os.makedirs(os.path.dirname(control))
    shutil.copy(planted, control)
    assert probe("load", winpath(control)).strip() == "loaded"
    assert os.path.exists(control + ".loaded"), "a loaded stub leaves no marker"

    working = os.path.join(project.root, "atalho")
    folders = [os.path.dirname(project.exe), project.dir, working]
    os.makedirs(working)
    for folder in folders:
        for name in PLANTED_DLLS:
            shutil.copy(planted, os.path.join(folder, name))

    def loaded():
        return sorted(os.path.relpath(os.path.join(folder, name), project.root)
                      for folder in folders for name in os.listdir(folder)
                      if name.endswith(".loaded"))
    try:
        launcher = project.launch(cwd=working, channels=("pid", "module"))
    except AssertionError as error:
        raise AssertionError(f"{error}; planted DLLs loaded: {loaded()}")
    launcher.expect("parado", start=True, stop=False, browser=False)
    launcher.request_close()
    assert launcher.wait_exit() == 0
    assert loaded() == [], f"planted DLLs loaded: {loaded()}"

    system32 = ["c:\\windows\\system32"]
    searches = library_searches(launcher.trace)
    first = next((i for i, (_, path) in enumerate(searches) if path == system32), None)
    assert first is not None, f"no library looked for in System32 alone: {searches}"
    elsewhere = [(name, path) for name, path in searches[first:] if path != system32]
    assert elsewhere == [], f"libraries looked for beyond System32: {elsewhere}"


def unix_locale(name):
    """A folder for LOCPATH holding the Unix locale `name` ("pt_BR.UTF-8"), made once:
    Wine takes the Windows user's locale from the Unix one it is started in."""
    folder = os.path.join(args.work, "locales")
    if not os.path.isdir(os.path.join(folder, name)):
        language, charset = name.split(".")
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["localedef", "-i", language, "-f", charset, os.path.join(folder, name)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return folder


def scenario_locale(project):
    """A Portuguese (Brazil) Windows user, whose programs see no LANG or LC_*: the
    launcher's interpreter, as the Tcl probe starts it with the launcher's own code, has
    msgcat's locale pt_br and Tk's own texts in Portuguese. Wine takes the user's locale
    from LC_MESSAGES; a batch file drops that (and LOCPATH) from what the probe sees."""
    probe = os.path.join(os.path.dirname(os.path.abspath(args.helpers)), "tcl_probe.exe")
    batch = os.path.join(project.root, "probe.cmd")
    with open(batch, "w", newline="\r\n") as f:
        f.write(f'@set LC_MESSAGES=\n@set LOCPATH=\n@set\n@"{winpath(probe)}" x\n')
    env = dict(without_locale(QUIET), LC_MESSAGES="pt_BR.UTF-8",
               LOCPATH=unix_locale("pt_BR.UTF-8"))
    out = subprocess.run([WINE, "cmd", "/c", winpath(batch)], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=60, check=True).stdout.decode("utf-8")
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    seen = [k for k in values if k == "LANG" or k.startswith("LC_")]
    assert seen == [], f"the probe saw {seen}"
    assert values.get("msgcat_locale") == "pt_br", out
    assert values.get("tk_yes") == "&Sim", out

SCENARIOS = {
    "start": scenario_start,
    "stop": scenario_stop,
    "other-means": scenario_other_means,
    "look-alikes": scenario_look_alikes,
    "other-program": scenario_other_program,
    "message-boxes": scenario_message_boxes,
    "close": scenario_close,
    "early-exit": scenario_early_exit,
    "unreadable-settings": scenario_unreadable_settings,
    "hung-powershell": scenario_hung_powershell,
    "environment": scenario_environment,
    "planted": scenario_planted,
    "planted-dlls": scenario_planted_dlls,
    "locale": scenario_locale,
    "opens": scenario_opens,
}
# The window at the display scales of 100, 125, 150 and 200 %.
for _dpi in (96, 120, 144, 192):
    SCENARIOS[f"window-fits-{_dpi}"] = functools.partial(scenario_window_fits, dpi=_dpi)


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--helpers", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--project-name", default=PROJECT_NAME)
    parser.add_argument("scenario", choices=SCENARIOS)
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    # The screenshot shows the default port when it is free.
    project = Project(args.scenario, port=5000 if args.scenario == "start" else None)
    try:
        SCENARIOS[args.scenario](project)
    finally:
        project.clean_up()
    print(f"{args.scenario}: passed")


main()
