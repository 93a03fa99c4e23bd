"""The launcher where the machine fails it: calls made to fail by the fault shim, real
limits, a parent that ignores SIGCHLD, stops that must not wait one grace per process.
Each row runs the launcher's window (fault_driver, or the real binary) on a project
with the stand-in server and checks that it went on, what it showed, and that no
process of the project is left.

Usage: fault_table.py FAULT_DRIVER FAULT_SHIM VASKEL STAND_IN_SERVER [NAME_PART]
(with NAME_PART, only the rows whose name, as the row prints it, holds it)
"""
import collections
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import support  # noqa: E402
import x11  # noqa: E402
from no_netlink import refuse_netlink  # noqa: E402
from support import free_port, project_processes  # noqa: E402

DRIVER, SHIM, VASKEL, STAND_IN = sys.argv[1:5]
ONLY = sys.argv[5] if len(sys.argv) > 5 else ""
WORKER_APART = "MODE=worker\nWORKER_SESSION=1\nWORKER_IGNORES_TERM=1\n"

# Each row: its name; the project's settings; servers started by hand; the fault rule at
# load; the steps ("{handN}" is the PID of the Nth server started by hand); the lines
# expected (in order, each a start of a line); how long a stop may take; and what else
# it checks: how many pages the stand-in opener was given (None: not counted), whether
# no box may be shown, whether the launcher runs without netlink (a seccomp filter).
# Every rule must have made a call fail. Afterwards no process of the project runs.
FaultRow = collections.namedtuple(
    "FaultRow", "name settings hand rule steps expected stop_limit opened no_box no_netlink",
    defaults=(None, False, False))


def first_look_row(name, rule):
    """A server started by hand, not known while `rule` fails the first look at it, known
    once the next check asks again, and ended by Parar."""
    return FaultRow(name, "", ["run_prod.py"], rule,
                    ["print", "fault:", "wait:2000", "print", "stop", "print"],
                    ["Status: porta em uso por outro processo", "Status: rodando",
                     "Status: parado"], 7000)


ROWS = [
    FaultRow("ESRCH on /proc/PID/stat during Parar, workers ignoring SIGTERM",
             "MODE=worker\nWORKER_IGNORES_TERM=1\n", [], None,
             ["start", "listening:20000",
              "fault:call=read errno=ESRCH mode=every:3 path=/proc/*/stat", "stop", "fault:",
              "print"],
             ["Status: parado"], 7000),
    first_look_row("ESRCH on /proc/PID/cmdline at the first look at a server started by hand",
                   "call=read errno=ESRCH path=/proc/*/cmdline"),
    first_look_row("a server's root folder unopenable (EMFILE) at the first look: asked again",
                   "call=open errno=EMFILE path=/proc/*/root"),
    first_look_row("the path of a server's script folder unreadable at the first look: "
                   "asked again", "call=readlink errno=EIO path=/proc/self/fd/*"),
    # The listener lookup fails whole: no netlink, and the tables it then reads fail.
    FaultRow("/proc/net/tcp unreadable at start and at the checks, without netlink",
             "", ["run_prod.py"], "call=read errno=EIO path=/proc/*/net/tcp*",
             ["print", "wait:2000", "fault:", "wait:2000", "print", "stop", "print"],
             ["Status: parado", "Status: rodando", "Status: parado"], 7000, no_netlink=True),
    FaultRow("no thread for the browser waiter at Iniciar",
             "", [], None,
             ["fault:call=pthread_create errno=EAGAIN", "start", "fault:", "listening:20000",
              "wait:1000", "print", "stop", "print"],
             ["Status: rodando", "Status: parado"], 7000, opened=0, no_box=True),
    FaultRow("no thread for the opener's reaper at Abrir navegador",
             "", ["run_prod.py"], None,
             ["fault:call=pthread_create errno=EAGAIN", "browser", "fault:", "browser", "wait:500",
              "print", "stop", "print"],
             ["Status: rodando", "Status: parado"], 7000, opened=2, no_box=True),
    FaultRow("EMFILE on /proc in the grace, a worker in its own session ignoring SIGTERM",
             WORKER_APART, [], None,
             ["start", "listening:20000", "fault:call=open errno=EMFILE path=/proc/* after_ms=1000",
              "stop", "fault:", "print"],
             ["Status: parado"], 7000),
    FaultRow("one failed read of the worker in the middle of the grace",
             WORKER_APART, [], None,
             ["start", "listening:20000",
              "fault:call=read errno=ESRCH mode=once path=/proc/{worker}/stat after_ms=1000",
              "stop", "fault:", "print"],
             ["Status: parado"], 7000),
    FaultRow("a failed read of a second instance's command line in the scan at Parar",
             "", ["run_prod.py", "task/main.py"], None,
             ["wait:500", "print",
              "fault:call=read errno=ESRCH mode=once path=/proc/{hand2}/cmdline", "stop",
              "fault:", "print"],
             ["Status: rodando", "Status: parado"], 7000),
    FaultRow("ECHILD from waitpid while the child runs",
             "MODE=never\n", [], None,
             ["start", "fault:call=waitpid errno=ECHILD", "wait:2000", "print", "stop", "print",
              "fault:"],
             ["Status: rodando", "Status: parado"], 7000),
    FaultRow("one failed read of a worker's stat as Parar reads the table, the worker in its "
             "own session",
             "MODE=worker\nWORKER_SESSION=1\n", [], None,
             ["start", "listening:20000",
              "fault:call=read errno=ESRCH mode=once path=/proc/{worker}/stat", "stop", "fault:",
              "print"],
             ["Status: parado"], 7000),
    FaultRow("one failed read of a second instance's stat in the scan at Parar",
             "", ["run_prod.py", "task/main.py"], None,
             ["wait:500", "print", "fault:call=read errno=ESRCH mode=once path=/proc/{hand2}/stat",
              "stop", "fault:", "print"],
             ["Status: rodando", "Status: parado"], 7000),
    FaultRow("a failed read of a command line at every check keeps no descriptor",
             "", ["run_prod.py"], "call=read errno=EIO path=/proc/*/cmdline",
             ["print", "descriptors", "wait:1600", "descriptors", "fault:", "wait:1600", "print",
              "stop", "print"],
             ["Status: porta em uso por outro processo", "descriptors", "descriptors",
              "Status: rodando", "Status: parado"], 7000),
    FaultRow("the process found at the last check cannot be looked at once: all are read",
             "", ["run_prod.py"], None,
             ["print", "fault:call=opendir errno=EMFILE mode=once path=/proc/{hand1}/fd",
              "wait:2000", "print", "fault:", "stop", "print"],
             ["Status: rodando", "Status: rodando", "Status: parado"], 7000),
    FaultRow("the kernel's PID counters unreadable: every check reads all processes",
             "", ["run_prod.py"], "call=read errno=EIO path=/proc/loadavg",
             ["print", "wait:2000", "print", "stop", "print"],
             ["Status: rodando", "Status: rodando", "Status: parado"], 7000),
    # Where the kernel's sock_diag cannot be had, the checks read the /proc tables: the
    # server started by hand is still found, and nothing once it is stopped.
    *[FaultRow(f"netlink {what} {how}: the /proc tables instead", "", ["run_prod.py"],
               f"call={call} errno={error} path=netlink:* mode={mode}",
               ["print", "wait:2000", "print", "stop", "print"],
               ["Status: rodando", "Status: rodando", "Status: parado"], 7000)
      for what, call, error in (("socket refused (no sock_diag, a seccomp filter)", "socket",
                                 "EPROTONOSUPPORT"),
                                ("request not sent", "send", "ENOBUFS"),
                                ("answer not received", "recv", "ENOBUFS"))
      for how, mode in (("once", "once"), ("always", "always"))],
    FaultRow("netlink answer received in part (every other receive fails): the /proc tables "
             "instead", "", ["run_prod.py"], "call=recv errno=EAGAIN path=netlink:* mode=every:2",
             ["print", "wait:2000", "print", "stop", "print"],
             ["Status: rodando", "Status: rodando", "Status: parado"], 7000),
    # An exception let out of a thread would end the launcher, and its hold on the server.
    FaultRow("an allocation failing in the browser waiter's thread",
             "", [], None,
             ["fault:call=new errno=ENOMEM mode=once thread=other", "start", "listening:20000",
              "wait:1500", "print", "stop", "print"],
             ["Status: rodando", "Status: parado"], 7000, opened=0),
    # The server the status check recognised is asked by its PID, even where the table
    # Parar reads misses it.
    FaultRow("the known server's /proc/PID/stat unreadable while Parar reads the table",
             "", ["run_prod.py"], None,
             ["wait:500", "print", "fault:call=read errno=ESRCH path=/proc/{hand1}/stat", "stop",
              "fault:", "print"],
             ["Status: rodando", "Status: parado"], 7000),
    # Known by its PID alone, as the table missed it, then seen again: it is the same
    # process until it ends.
    FaultRow("the known server's /proc/PID/stat unreadable while Parar reads the table, "
             "readable again once asked to end, the server ignoring SIGTERM",
             "IGNORE_TERM=1\n", ["run_prod.py"], None,
             ["wait:500", "print",
              "fault:call=read errno=ESRCH path=/proc/{hand1}/stat until=kill:15", "stop",
              "fault:", "print"],
             ["Status: rodando", "Status: parado"], 7000),
]


def make_project(root, settings, port):
    project = support.make_project(os.path.join(root, "project"), port, STAND_IN, settings).dir
    # A second instance, below the project, that holds no port.
    os.makedirs(os.path.join(project, "task"))
    shutil.copy(STAND_IN, os.path.join(project, "task", "main.py"))
    with open(os.path.join(project, "task", "config.env"), "w") as f:
        f.write(f"FLASK_PORT={port}\nMODE=never\nIGNORE_TERM=1\n")
    return project


def start_by_hand(project, script):
    return subprocess.Popen([sys.executable, os.path.join(project, script)], cwd=project,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def wait_for_port(port, limit=20):
    x11.wait_for(lambda: support.port_open(port), limit, f"port {port}")


def driver_env(tools, shim=True):
    env = dict(os.environ)
    env.pop("PYTHONUNBUFFERED", None)
    env["PATH"] = tools + ":" + env["PATH"]
    if shim:
        env["LD_PRELOAD"] = SHIM
        # A sanitizer runtime wants to be loaded first; the shim does not touch memory.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def make_tools(root):
    """A stand-in browser opener that notes each address it is given."""
    tools = os.path.join(root, "tools")
    support.stand_in_opener(tools, record=os.path.join(root, "opened"))
    return tools


def lines_in_order(output, expected):
    lines = output.splitlines()
    at = 0
    for want in expected:
        while at < len(lines) and not lines[at].startswith(want):
            at += 1
        if at == len(lines):
            return False
        at += 1
    return True


def step_times(output, name):
    return [int(line.split()[2]) for line in output.splitlines()
            if line.startswith(f"step {name} ")]


def kill_all(project):
    support.kill_processes(project_processes(project))


ALL_ROWS = []  # every row made, so that a row that fails midway is cleaned up too


class Row:
    """One project in a fresh folder, its by-hand servers, and the driver run on it."""

    def __init__(self, name, settings):
        ALL_ROWS.append(self)
        self.name = name
        self.root = tempfile.mkdtemp(prefix="vaskel-fault-")
        self.port = free_port()
        self.project = make_project(self.root, settings, self.port)
        self.tools = make_tools(self.root)
        self.failures = []
        self.output = ""

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)

    def by_hand(self, scripts):
        pids = [start_by_hand(self.project, script).pid for script in scripts]
        if scripts:
            wait_for_port(self.port)
        return pids

    def drive(self, steps, rule=None, preexec=None, on_sync=None, shim=True, driver=DRIVER,
              changes=None):
        env = driver_env(self.tools, shim)
        env.update(changes or {})
        if rule:
            env["FAULT_RULE"] = rule
        process = subprocess.Popen([driver, self.project, *steps], env=env, text=True,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, preexec_fn=preexec)
        output = []
        for line in process.stdout:
            output.append(line)
            if line.strip() == "sync" and on_sync:
                on_sync(process.pid)
                process.stdin.write("\n")
                process.stdin.flush()
        process.wait(timeout=120)
        self.output = "".join(output)
        self.check(process.returncode == 0, f"the launcher ended with {process.returncode}")
        return self.output

    def expect(self, expected, stop_limit_ms=None, faults=True):
        self.check(lines_in_order(self.output, expected), f"expected in order: {expected}")
        if faults:
            self.check(any(line.startswith("faults ") and line != "faults 0"
                           for line in self.output.splitlines()), "no call was made to fail")
        if stop_limit_ms is not None:
            slow = [t for t in step_times(self.output, "stop") if t > stop_limit_ms]
            self.check(not slow, f"a stop took {slow} ms")
        # What a failure opened is closed again: every count the row took is the same.
        counts = {line for line in self.output.splitlines() if line.startswith("descriptors ")}
        self.check(len(counts) <= 1, f"descriptors held changed: {sorted(counts)}")

    def expect_nothing_left(self):
        # What is ended is seen ended within moments; a process still there is left behind.
        try:
            x11.wait_for(lambda: not project_processes(self.project), 2,
                         "the project's processes to end")
        except AssertionError:
            pass
        left = project_processes(self.project)
        self.check(not left, f"left running: {left}")

    def log(self):
        try:
            with open(os.path.join(self.project, "logs", "server.log")) as f:
                return f.read()
        except OSError:
            return ""

    def opened(self):
        try:
            with open(os.path.join(self.root, "opened")) as f:
                return f.read().split()
        except OSError:
            return []

    def finish(self):
        kill_all(self.project)
        shutil.rmtree(self.root, ignore_errors=True)
        if self.failures:
            print(f"FAIL {self.name}:\n  " + "\n  ".join(self.failures) +
                  "\n  output:\n    " + self.output.replace("\n", "\n    "))
        else:
            print(f"ok   {self.name}")
        return not self.failures


def fault_rows():
    results = []
    for case in ROWS:
        if ONLY not in case.name:
            continue
        row = Row(case.name, case.settings)
        steps = case.steps
        for n, pid in enumerate(row.by_hand(case.hand), 1):
            steps = [step.replace(f"{{hand{n}}}", str(pid)) for step in steps]
        row.drive(steps, case.rule, preexec=refuse_netlink if case.no_netlink else None)
        row.expect(case.expected, case.stop_limit)
        if case.opened is not None:
            row.check(len(row.opened()) == case.opened,
                      f"opened {row.opened()}, not {case.opened} pages")
        if case.no_box:
            row.check("box " not in row.output, "a box was shown")
        row.expect_nothing_left()
        results.append(row.finish())
    return results


def unreadable_exe_row(name):
    """The real binary, where the system does not tell where it is: a box, then exit 1."""
    row = Row(name, "")
    env = driver_env(row.tools)
    env["FAULT_RULE"] = "call=readlink errno=EACCES path=/proc/self/exe"
    exe = os.path.join(row.project, "vaskel")
    shutil.copy(VASKEL, exe)
    process = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    row.output = ""
    try:
        box = x11.wait_for(lambda: x11.windows_named("Vaskel"), 20, "the box")[0]
        ok = x11.wait_for(lambda: x11.button_row(box, 1), 5, "its one button")
        x11.steady_look(ok[0])
        row.check(not x11.button_row(box, 3), "the window came up")
        x11.click(*ok[0])
        row.check(process.wait(timeout=10) == 1, f"exit status {process.returncode}")
    except (AssertionError, subprocess.TimeoutExpired) as e:
        row.check(False, str(e))
        process.kill()
        process.wait()
    row.output = process.stderr.read()
    return row.finish()


def sigchld_ignored_row(name):
    """Started from a parent that ignores SIGCHLD: the early exit is still reported."""
    row = Row(name, "MODE=exit\nEXIT_STATUS=3\n")
    row.drive(["start", "wait:3000", "print"], shim=False,
              preexec=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    row.expect(["box Vaskel: O sistema parou logo apos iniciar (codigo 3)", "Status: parado"],
               faults=False)
    return row.finish()


def descriptor_limit_row(name):
    """Descriptors run out once the server runs: the stop still ends every process."""
    row = Row(name, "MODE=worker\nWORKER_IGNORES_TERM=1\n")

    def at_the_limit(pid):
        in_use = len(os.listdir(f"/proc/{pid}/fd"))
        subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={in_use}:{in_use}"], check=True)

    row.drive(["start", "listening:20000", "sync", "stop", "print"], on_sync=at_the_limit,
              shim=False)
    row.expect(["Status: parado"], 7000, faults=False)
    row.expect_nothing_left()
    return row.finish()


def process_limit_row(name):
    """Another user at its process limit: the server starts but no thread is left for the
    browser waiter, and the opener starts but no thread is left for its reaper."""
    row = Row(name, "")
    if os.geteuid() != 0:
        # Root's processes are not held to the limit; only root can run another user.
        print(f"skip {row.name}: needs root")
        return row.finish()
    nobody = 65534

    def as_nobody():
        os.setgroups([])
        os.setgid(nobody)
        os.setuid(nobody)

    # Copies of the driver and of the sanitizers' suppressions, in the row's folder that
    # nobody owns: a folder on the way to the build's own may be closed to other users.
    driver = shutil.copy2(DRIVER, row.root)
    leaks = os.environ.get("LSAN_OPTIONS", "")
    kept = re.search(r"suppressions=([^:]+)", leaks)
    if kept:
        leaks = leaks.replace(kept.group(1), shutil.copy2(kept.group(1), row.root))
    for folder, _, files in os.walk(row.root):
        for entry in [folder] + [os.path.join(folder, f) for f in files]:
            os.chown(entry, nobody, nobody)

    def at_the_limit(pid):
        tasks = 0
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.stat(f"/proc/{entry}").st_uid == nobody:
                    tasks += len(os.listdir(f"/proc/{entry}/task"))
            except OSError:
                pass
        # Room for one more process, none for a thread after it. Set by the same user:
        # root may lack the capability to set another user's limits in a container.
        limit = tasks + 1
        subprocess.run(["prlimit", f"--pid={pid}", f"--nproc={limit}:"], check=True,
                       preexec_fn=as_nobody)

    # An interpreter that nobody may run, whatever comes first on root's PATH.
    os.environ["PATH"] = "/usr/bin:" + os.environ["PATH"]
    row.drive(["sync", "start", "listening:20000", "wait:1000", "print", "sync", "browser",
               "wait:1000", "print", "stop", "print"], on_sync=at_the_limit, shim=False,
              preexec=as_nobody, driver=driver, changes={"LSAN_OPTIONS": leaks})
    row.expect(["step start", "Status: rodando", "step browser", "Status: rodando",
                "Status: parado"], 7000, faults=False)
    row.check("box " not in row.output, "a box for a missing thread")
    row.check(len(row.opened()) == 1, f"opened {row.opened()}, not once")
    row.expect_nothing_left()
    return row.finish()


def two_instances_row(name):
    """Two servers started by hand that ignore SIGTERM share one grace."""
    row = Row(name, "IGNORE_TERM=1\n")
    row.by_hand(["run_prod.py", os.path.join("task", "main.py")])
    row.drive(["wait:500", "print", "stop", "print"], shim=False)
    row.expect(["Status: rodando", "Status: parado"], 6000, faults=False)
    row.expect_nothing_left()
    return row.finish()


def unflushed_output_row(name):
    """What the server printed and never flushed is in the log after Parar."""
    row = Row(name, "UNFLUSHED_LINE=the last words\n")
    row.drive(["start", "listening:20000", "wait:2500", "stop", "print"], shim=False)
    row.expect(["Status: parado"], faults=False)
    row.check("the last words" in row.log(), "the line is not in the log")
    row.expect_nothing_left()
    return row.finish()


def another_users_process_row(name):
    """A process of another user whose stat cannot be read is none of ours: the table is
    whole without it, and a stop that ends at once does not wait out the grace. The
    server's worker, in its group, is left a zombie when the server goes first, as where
    nothing reaps orphans (a container's first process, often): the group is then told
    ended from the table, and only a whole table can tell it."""
    row = Row(name, "MODE=worker\n")
    if os.geteuid() != 0:
        print(f"skip {row.name}: needs root")
        return row.finish()

    def as_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    other = subprocess.Popen(["sleep", "60"], preexec_fn=as_nobody)
    # Orphans below come to this process, which reaps none of them during the drive.
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0)
    try:
        row.drive(["start", "listening:20000", "stop", "print"],
                  f"call=read errno=EACCES path=/proc/{other.pid}/stat")
    finally:
        libc.prctl(pr_set_child_subreaper, 0, 0, 0, 0)
        other.kill()
        other.wait()
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            pass
    row.expect(["Status: parado"], 2000)
    row.expect_nothing_left()
    return row.finish()


def relative_script_row(name):
    """python run_prod.py in the project folder, whose folder the first look cannot read:
    it is asked again, not taken for another program."""
    row = Row(name, "")
    subprocess.Popen([sys.executable, "run_prod.py"], cwd=row.project,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     start_new_session=True)
    wait_for_port(row.port)
    row.drive(["print", "wait:1700", "print", "stop", "print"],
              "call=readlink errno=EACCES mode=once path=/proc/*/cwd")
    row.expect(["Status: porta em uso por outro processo", "Status: rodando", "Status: parado"],
               7000)
    row.expect_nothing_left()
    return row.finish()


# Each entry from Tcl, as the driver takes it, the name its failure's box shows, and
# whether it acts only with a server running (a disabled button does nothing, and a
# close asks about the server first).
ENTRIES = [
    ("start", "Iniciar sistema", False),
    # The periodic check, beside a listener: with nothing on the port it allocates nothing.
    ("wait:1700", "Verificar status", True),
    ("browser", "Abrir navegador", True),
    ("stop", "Parar", True),
    ("close", "Fechar", True),
]


def entries_out_of_memory_row(name):
    """Memory running out once inside each entry from Tcl: a box naming the entry, and the
    window goes on; the checks follow a listener that appears (a server started by hand,
    once the entries without a server are done) and, after the failed check, its end."""
    row = Row(name, "")
    out_of_memory = "fault:call=new errno=ENOMEM mode=once"
    # An entry that holds the window for work on a worker (Iniciar sistema's probe of
    # the port, Parar; a check's lookup runs on the window's thread): once the worker is
    # made, since an allocation that fails in the making only keeps the work on the
    # window's thread.
    out_of_memory_at_work = out_of_memory + " after=pthread_create"
    steps = ["print", "descriptors"]
    expected = ["Status: parado", "descriptors"]
    for step, name, with_server in ENTRIES:
        if with_server and "sync" not in steps:
            steps += ["sync", "wait:1700", "print"]
            expected += ["Status: rodando"]
        at_work = step in ("start", "stop")
        steps += [out_of_memory_at_work if at_work else out_of_memory, step, "fault:"]
        expected += [f"box Vaskel: Falha inesperada em {name}:|std::bad_alloc",
                     f"step {step.split(':')[0]}"]
    steps += ["stop", "print", "descriptors"]
    expected += ["step stop", "Status: parado", "descriptors"]
    row.drive(steps, on_sync=lambda pid: row.by_hand(["run_prod.py"]))
    row.expect(expected, 7000)
    row.check(not row.opened(), f"opened {row.opened()}")
    row.expect_nothing_left()
    return row.finish()


def log_let_go_row(name):
    """An allocation failing once after server.log is opened: the box, and the launcher
    holds no descriptor of the log then, nor after a later start and Parar."""
    row = Row(name, "")
    held = []

    def log_descriptors(pid):
        count = 0
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                count += os.readlink(f"/proc/{pid}/fd/{fd}").endswith("/logs/server.log")
            except OSError:
                pass
        held.append(count)

    row.drive(["fault:call=new errno=ENOMEM mode=once after=open:*/logs/server.log", "start",
               "sync", "fault:", "start", "listening:20000", "print", "stop", "print", "sync"],
              on_sync=log_descriptors)
    row.expect(["box Vaskel: Falha inesperada em Iniciar sistema:", "Status: rodando",
                "Status: parado"], 7000)
    row.check(held == [0, 0], f"descriptors of server.log at the two looks: {held}")
    row.expect_nothing_left()
    return row.finish()


# The rows that do more than the table's columns tell, each by the name it prints.
OTHER_ROWS = [
    ("readlink of the running executable fails", unreadable_exe_row),
    ("a parent that ignores SIGCHLD, a server that ends at once", sigchld_ignored_row),
    ("the descriptor limit reached before Parar", descriptor_limit_row),
    ("the process limit reached at Iniciar and Abrir navegador", process_limit_row),
    ("two instances started by hand ignoring SIGTERM", two_instances_row),
    ("an unflushed print reaches the log", unflushed_output_row),
    ("another user's process whose stat cannot be read, at Parar", another_users_process_row),
    ("python run_prod.py by hand, the first readlink of its folder failing", relative_script_row),
    ("operator new failing once in each entry from Tcl", entries_out_of_memory_row),
    ("an allocation failing once after server.log is opened", log_let_go_row),
]


def main():
    server = x11.start_private_server()
    try:
        results = fault_rows()
        for name, row in OTHER_ROWS:
            if ONLY in name:
                results.append(row(name))
    finally:
        for row in ALL_ROWS:
            kill_all(row.project)
            shutil.rmtree(row.root, ignore_errors=True)
        server.terminate()
    print(f"{results.count(True)} of {len(results)} rows passed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
