"""What the scripts that run the real launcher share: the one wait (wait_for), a free
port and whether it answers, a project folder to run the launcher on, stand-in tools
first on PATH, the stand-in server's log, and the processes of a project as /proc
shows them.

Used by the end-to-end scripts beside it, tests/listener_holders.py, the fault tables
(tests/faults, tests/wine-e2e) and bench/; each puts this folder on sys.path.
"""
import errno
import fcntl
import os
import shutil
import signal
import socket
import time


def wait_for(predicate, timeout, what, every=0.05):
    """The first true value of predicate(), asked every `every` s; `what` (text, or a
    function giving the text at that moment) names it when `timeout` s pass first. The
    one wait of these scripts: each waits by a question answering "not yet"."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            what = what() if callable(what) else what
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(every)


# Every test's port helpers, in Python and C++, reserve the ports they hand out in this
# file: byte N of it, locked for writing (fcntl), is port N, held by the test's process
# for its life and let go by the kernel when that process ends, however it ends. A port
# of 127.0.0.1 that the system calls free may still be another test's, handed to it
# but not yet bound by its server.
PORT_RESERVATIONS = "/tmp/vaskel-test-ports.lock"
_reservations = None  # this process's descriptor of the file, kept open for its life
_reserved = set()  # the ports this process holds: its own locks never stop it


def reserve_port(port):
    """Reserves `port` for this process's life; False where another live process holds
    it, or this one handed it out already."""
    global _reservations
    if port in _reserved:
        return False
    if _reservations is None:
        _reservations = os.open(PORT_RESERVATIONS, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            os.fchmod(_reservations, 0o666)  # tests of other users share it
        except PermissionError:
            pass
    try:
        fcntl.lockf(_reservations, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
    except OSError as e:
        if e.errno in (errno.EACCES, errno.EAGAIN):
            return False
        raise
    _reserved.add(port)
    return True


def free_port():
    """A TCP port on 127.0.0.1 that nothing holds at this moment, reserved for this
    process: no other test's port helper hands it out while this process lives."""
    refused = []  # kept bound until the end, so that the system offers others
    try:
        for _ in range(1000):
            s = socket.socket()
            refused.append(s)
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            if reserve_port(port):
                return port
        raise RuntimeError(f"no free port of 1000 tried was free of reservations"
                           f" ({PORT_RESERVATIONS})")
    finally:
        for s in refused:
            s.close()


def port_open(port, timeout=0.25):
    """Whether something listens on `port` of 127.0.0.1."""
    with socket.socket() as s:
        s.settimeout(timeout)
        return s.connect_ex(("127.0.0.1", port)) == 0


def port_listeners(port):
    """The PIDs of the processes holding a listening socket on `port` (IPv4 or IPv6),
    as /proc shows them; empty where nothing listens or its process cannot be seen."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(f"socket:[{fields[9]}]")
    found = []
    for pid in pids() if inodes else []:
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") in inodes
                   for fd in os.listdir(f"/proc/{pid}/fd")):
                found.append(pid)
        except OSError:
            continue
    return found


def expect_own_server(port, project_dir):
    """Fails, saying so plainly, where the server that answers on `port` is not the
    project's at `project_dir` (run from it, or with it on its command line): then
    another program's server holds a port that should be this test's alone."""
    folder = os.path.realpath(project_dir)
    strangers = []
    for pid in port_listeners(port):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            cwd = os.path.realpath(os.readlink(f"/proc/{pid}/cwd"))
        except OSError:
            continue
        if cwd == folder or any(os.path.join(f, "") in command for f in (folder, project_dir)):
            return
        strangers.append(f"PID {pid}, {command!r} in {cwd}")
    if strangers:
        raise AssertionError(f"port {port} answered with someone else's server, not the"
                             f" project's at {project_dir}: {'; '.join(strangers)}")


def winpath(path):
    """The Windows path Wine shows for a Linux one (drive Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class ProjectFolder:
    """A project folder made for one run (make_project): its path `dir`, `port`,
    `script` (run_prod.py), `log` (logs/server.log, once the launcher makes it) and
    `exe`, the launcher's copy in it (None where none was placed)."""

    def __init__(self, folder, port, exe):
        self.dir = folder
        self.port = port
        self.script = os.path.join(folder, "run_prod.py")
        self.log = os.path.join(folder, "logs", "server.log")
        self.exe = exe


def make_project(folder, port, run_prod=None, settings="", exe=None, exe_at=None):
    """Makes `folder` (and the folders above it) a project folder: run_prod.py, a copy
    of the file `run_prod` (or, without one, a comment the server never runs),
    config.env with FLASK_PORT=`port` and then the lines `settings`, and, given the
    launcher's binary `exe`, a copy of it at `exe_at` below the folder (by default
    under its own name in the subfolder launcher/)."""
    os.makedirs(folder, exist_ok=True)
    script = os.path.join(folder, "run_prod.py")
    if run_prod:
        shutil.copy(run_prod, script)
    else:
        with open(script, "w") as f:
            f.write("# not run\n")
    with open(os.path.join(folder, "config.env"), "w") as f:
        f.write(f"FLASK_PORT={port}\n{settings}")
    copy = None
    if exe:
        copy = os.path.join(folder, exe_at or os.path.join("launcher", os.path.basename(exe)))
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copy(exe, copy)
    return ProjectFolder(folder, port, copy)


def write_tool(path, body, shell="/bin/sh"):
    """An executable script at `path` running `body` with `shell`."""
    with open(path, "w") as f:
        f.write(f"#!{shell}\n{body}")
    os.chmod(path, 0o755)


def stand_in_opener(tools, record=None):
    """Makes the folder `tools` with a stand-in `xdg-open` that appends each address it
    is given to the file `record` as a line (without `record`, does nothing), and
    returns this process's environment with `tools` first on PATH (its DISPLAY too:
    start the X server first)."""
    os.makedirs(tools, exist_ok=True)
    write_tool(os.path.join(tools, "xdg-open"),
               f'echo "$1" >> "{record}"\n' if record else "exit 0\n")
    return dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])


def read_text(path):
    """The file's text; empty while it is not there."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def logged_pids(log):
    """The PIDs of the "pid N" lines the stand-in server writes to the log, in order."""
    return [int(line.split()[1]) for line in read_text(log).splitlines()
            if line.startswith("pid ")]


def logged_pid(log):
    """The PID the stand-in server last logged; None before it logged one."""
    pids = logged_pids(log)
    return pids[-1] if pids else None


def alive(pid):
    """Whether a process `pid` is there (a zombie too)."""
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name (state, parent, group,
    ...); None once the process has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def pids():
    """Every PID in /proc."""
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def running_processes(entry, wanted):
    """PIDs of the running processes (zombies aside) whose /proc/PID/`entry` (cmdline or
    environ), split into its NUL-separated items, satisfies `wanted`."""
    found = []
    for pid in pids():
        try:
            with open(f"/proc/{pid}/{entry}", "rb") as f:
                items = f.read().split(b"\0")
        except OSError:
            continue
        fields = stat_fields(pid)
        if fields and fields[0] not in ("Z", "X") and wanted(items):
            found.append(pid)
    return found


def project_processes(text):
    """PIDs of the running processes (zombies aside) whose command line holds `text`: a
    project folder (the processes of that project) or a script's path."""
    return running_processes("cmdline", lambda items: text.encode() in b"\0".join(items))


def kill_processes(pids):
    """Kills each of `pids` that is still there."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
