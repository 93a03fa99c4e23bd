#!/usr/bin/env python3
"""Measures the launcher against its floor on an X server of its own and prints the
table of docs/performance.md. bench/run builds what this needs and calls it.

usage: measure.py VASKEL BARE_RUN [busy]
(with "busy", only the status check while another program holds the port)

Every figure is taken from outside the real, unchanged binary placed in a temporary
project's launcher/ folder, with a stand-in `xdg-open` first on PATH (records when it
was asked). The project's run_prod.py is
tests/fixtures/stand_in_server.py in serve mode, which dies at once on SIGTERM and logs
when its port listens.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import x11  # noqa: E402
import xwatch  # noqa: E402
from launcher_e2e import free_port, port_open  # noqa: E402

START_RUNS = 20        # per program, alternating, after one warm-up run each
RSS_RUNS = 5           # per program
IDLE_NO_CHILD_S = 90   # checks timed and CPU read while nothing runs
IDLE_CHILD_S = 20      # CPU read while the launcher's own server runs
STRACE_S = 6           # system calls counted, about 4 checks
CYCLES = 100
WARM_CYCLES = 5        # resources are compared from this cycle on
STATUS_PERIOD_S = 1.5  # the launcher's check period
BUSY_S = 30            # checks timed while another program holds the port, per machine
BUSY_PROCESSES = 2000  # the busy machine's processes, sleepers started to reach it
TITLE = "Vaskel"
CHECK_SYMBOL = "_ZN13ServerControl14refresh_statusEv"  # ServerControl::refresh_status()
PROBE_GROUP = "vaskelbench"


def write_tool(path, body, shell="/bin/sh"):
    with open(path, "w") as f:
        f.write(f"#!{shell}\n{body}")
    os.chmod(path, 0o755)


def median(values):
    return statistics.median(values) if values else float("nan")


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class Launcher:
    """A temporary project with the binary in its launcher/ folder, on a private X server."""

    def __init__(self, vaskel, tmp):
        self.tmp = tmp
        self.project = os.path.join(tmp, "projeto")
        self.tools = os.path.join(tmp, "tools")
        os.makedirs(os.path.join(self.project, "launcher"))
        os.makedirs(self.tools)
        self.port = free_port()
        shutil.copy(os.path.join(ROOT, "tests", "fixtures", "stand_in_server.py"),
                    os.path.join(self.project, "run_prod.py"))
        with open(os.path.join(self.project, "config.env"), "w") as f:
            f.write(f"FLASK_PORT={self.port}\nMODE=serve\n")
        self.exe = os.path.join(self.project, "launcher", "vaskel")
        shutil.copy(vaskel, self.exe)
        self.urls = os.path.join(self.tools, "urls")
        # bash for $EPOCHREALTIME: the moment it runs, on the clock the server logs with.
        write_tool(os.path.join(self.tools, "xdg-open"),
                   f'echo "$EPOCHREALTIME $1" >> "{self.urls}"\n', shell="/bin/bash")
        self.server_log = os.path.join(self.project, "logs", "server.log")
        self.xserver = x11.start_private_server()
        self.env = dict(os.environ, PATH=self.tools + os.pathsep + os.environ["PATH"])
        self.watch = xwatch.Watcher()
        self.baseline = ["wish", os.path.join(HERE, "baseline.tcl"), str(self.port)]
        self.status = None   # (x, y, width, height) of the status label showing "parado"
        self.buttons = None  # centres of Iniciar, Parar, Abrir

    def close(self):
        self.watch.close()
        self.xserver.terminate()
        self.xserver.wait()

    # -- start and first paint ------------------------------------------------------

    def first_paint(self, cmd):
        """Starts `cmd` and follows its window to the end of its first paint. Returns the
        process, the window, start → mapped and start → first paint done (seconds)."""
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
        if self.status is not None and not status_drawn:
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
        with open(self.server_log) as f:
            lines = [line.split() for line in f if line.startswith(word + " ")]
        return lines[-1] if lines else None

    def url_lines(self):
        if not os.path.exists(self.urls):
            return []
        with open(self.urls) as f:
            return [line for line in f.read().splitlines(keepends=True) if line.endswith("\n")]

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
        pid = int(self.logged("pid")[1])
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
        return t_exit - t_click, t_shown - t_exit, not port_open(self.port)


def task_ids(pid):
    return os.listdir(f"/proc/{pid}/task")


def cpu_sample(pid):
    """(CPU ns of all the launcher's threads, context switches, CPU ticks of its reaped
    children)."""
    cpu = switches = 0
    for tid in task_ids(pid):
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            cpu += int(f.read().split()[0])
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    children_ticks = int(fields[13]) + int(fields[14])  # cutime, cstime
    return cpu, switches, children_ticks


def cpu_per_minute(before, after, seconds):
    hz = os.sysconf("SC_CLK_TCK")
    scale = 60 / seconds
    return ((after[0] - before[0]) / 1e9 * scale, (after[1] - before[1]) * scale,
            (after[2] - before[2]) / hz * scale)


def syscall_counts(pid, seconds):
    """System calls of the launcher's threads (not of its children) over `seconds`."""
    out = tempfile.mktemp(prefix="strace-")
    cmd = ["strace", "-c", "-o", out]
    for tid in task_ids(pid):
        cmd += ["-p", tid]
    tracer = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    counts = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] not in ("syscall", "total") and parts[3].isdigit():
                counts[parts[-1]] = int(parts[3])
    os.unlink(out)
    return counts


def per_check(counts, checks):
    """System calls per status check, in total and by kind, over `checks` checks."""
    checks = max(checks, 1)
    spawns = sum(counts.get(n, 0) for n in ("clone", "clone3", "vfork", "fork"))
    names = ", ".join(f"{name} {n / checks:.1f}" for name, n in
                      sorted(counts.items(), key=lambda item: -item[1]))
    return {"all": sum(counts.values()) / checks, "spawn": spawns / checks,
            "wait4": counts.get("wait4", 0) / checks, "x": counts.get("writev", 0) / checks,
            "open": counts.get("openat", 0) / checks, "names": names}


class Probes:
    """Entry and return of ServerControl::refresh_status in the binary and of run_once in
    bench/bare_run, by uprobes: the launcher's checks and the bare runs carry the same
    probes, and so the same cost of being timed."""

    def __init__(self, exe, bare_run):
        self.ok = True
        for binary, name, symbol in ((exe, "check", CHECK_SYMBOL), (bare_run, "bare", "run_once")):
            for probe in (f"{PROBE_GROUP}:{name}_in={symbol}",
                         f"{PROBE_GROUP}:{name}_out={symbol}%return"):
                rc = subprocess.run(["perf", "probe", "-q", "-x", binary, "--no-demangle",
                                     "--add", probe], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode
                self.ok &= rc == 0

    def record(self, pids, seconds, data):
        # --no-inherit: no counters on whatever the traced processes start.
        return subprocess.Popen(["perf", "record", "-q", "--no-inherit", "-k",
                                 "CLOCK_MONOTONIC", "-e", f"{PROBE_GROUP}:*", "-p",
                                 ",".join(str(p) for p in pids), "-o", data, "--", "sleep",
                                 str(seconds)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    @staticmethod
    def events(data):
        """(time, event name) of each probe hit recorded."""
        out = subprocess.run(["perf", "script", "-i", data, "-F", "time,event"],
                             capture_output=True, text=True).stdout
        found = []
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 2:
                found.append((float(parts[0].rstrip(":")), parts[1].split(":")[1]))
        return found

    @staticmethod
    def spans(events, name):
        """(start, end) of each run of probe pair `name` recorded."""
        found, start = [], None
        for t, event in events:
            if event.startswith(name + "_in"):
                start = t
            elif event.startswith(name + "_out") and start is not None:
                found.append((start, t))
                start = None
        return found

    @staticmethod
    def remove():
        subprocess.run(["perf", "probe", "-q", "-d", f"{PROBE_GROUP}:*"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed_checks(probes, pid, bare_run, port, seconds, data):
    """The launcher's status checks and bare_run's table reads at the same spacing over
    `seconds`, each as its uprobes time it, less those that overlap one of the other
    side: (checks, bare reads, bare_run's lines). No checks where perf cannot probe."""
    count = int((seconds - 3) / STATUS_PERIOD_S)
    bare_proc = subprocess.Popen([bare_run, str(count), str(int(STATUS_PERIOD_S * 1000)),
                                  str(port)], stdout=subprocess.PIPE, text=True)
    recorder = probes.record([pid, bare_proc.pid], seconds, data) if probes.ok else None
    lines = [line.split() for line in bare_proc.communicate()[0].splitlines()]
    if bare_proc.returncode != 0:
        raise AssertionError("bare_run failed")
    bare_spans = [(float(s) / 1e6, (float(s) + float(d)) / 1e6) for s, d, _ in lines]
    if recorder:
        recorder.wait()
    else:
        time.sleep(max(0, seconds - (count + 1) * STATUS_PERIOD_S))
    events = Probes.events(data) if probes.ok else []
    if events:
        bare_spans = Probes.spans(events, "bare")
    all_checks = Probes.spans(events, "check")
    checks = [b - a for a, b in all_checks if not any(overlaps((a, b), s) for s in bare_spans)]
    bare = [b - a for a, b in bare_spans if not any(overlaps((a, b), c) for c in all_checks)]
    return checks, bare, lines


def process_count():
    return sum(1 for entry in os.listdir("/proc") if entry.isdigit())


# Forks N children that sleep until killed; says "ready", and on end of input kills and
# reaps them all.
SLEEPERS = """
import os, signal, sys
children = []
for _ in range(int(sys.argv[1])):
    pid = os.fork()
    if pid == 0:
        while True:
            signal.pause()
    children.append(pid)
print("ready", flush=True)
sys.stdin.read()
for pid in children:
    os.kill(pid, signal.SIGKILL)
for pid in children:
    os.waitpid(pid, 0)
"""

# Listens on the port given, says "listening", and ends at the end of its input.
PORT_HOLDER = """
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("listening", flush=True)
sys.stdin.read()
"""


def busy_checks(bench, bare_run, probes, tmp):
    """One status check while another program holds the port, on the machine as it is
    and with sleeping processes added up to BUSY_PROCESSES: [(processes, checks, bare)]."""
    def started(code, arg):
        proc = subprocess.Popen([sys.executable, "-S", "-c", code, str(arg)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                start_new_session=True)
        if not proc.stdout.readline():
            raise AssertionError("a helper of the bench did not start")
        return proc

    def ended(proc):
        proc.stdin.close()
        try:
            proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()

    holder = started(PORT_HOLDER, bench.port)
    launcher = sleepers = None
    found = []
    try:
        launcher, window, _, _ = bench.first_paint([bench.exe])
        for wanted in (None, BUSY_PROCESSES):
            if wanted:
                log(f"starting {wanted - process_count()} sleeping processes")
                sleepers = started(SLEEPERS, max(0, wanted - process_count()))
            processes = process_count()
            log(f"status checks while another program holds the port, {processes} "
                f"processes: {BUSY_S} s")
            checks, bare, lines = timed_checks(probes, launcher.pid, bare_run, bench.port,
                                               BUSY_S, os.path.join(tmp, f"busy{processes}.data"))
            if any(listening != "1" for _, _, listening in lines):
                raise AssertionError("bare_run did not see the port's listener")
            found.append((processes, checks, bare))
            if sleepers:
                ended(sleepers)
                sleepers = None
        bench.close_window(launcher, window)
        launcher = None
    finally:
        if sleepers:
            ended(sleepers)
        if launcher is not None and launcher.poll() is None:
            launcher.kill()
        ended(holder)
    return found


def busy_row(found):
    """The table row and the distributions of busy_checks' figures."""
    (few, checks_few, bare_few), (many, checks_many, bare_many) = found
    if not checks_few or not checks_many:
        return ("one status check while another program holds the port",
                "n/a: perf could not place uprobes", "—", None, "≤ 1.5×", False), []
    ratio = median(checks_many) / median(bare_many)
    spread_ratio = max(median(checks_few), median(checks_many)) / \
        min(median(checks_few), median(checks_many))
    row = (f"one status check while another program holds the port, at {few} and at {many} "
           f"processes on the machine (uprobes on `ServerControl::refresh_status`, median of "
           f"{len(checks_few)} and {len(checks_many)})",
           f"{ms(median(checks_few))} at {few}, {ms(median(checks_many))} at {many} "
           f"({spread_ratio:.2f}× apart)",
           f"one bare read of /proc/net/tcp and /proc/net/tcp6 for the port by `bench/bare_run`, "
           f"same spacing, same uprobes: {ms(median(bare_few))} at {few}, "
           f"{ms(median(bare_many))} at {many}", ratio,
           f"≤ 1.5× at ~{BUSY_PROCESSES} processes; the two within 1.2×",
           ratio <= 1.5 and spread_ratio <= 1.2)
    details = [spread(f"check, port held, {few} processes", checks_few),
               spread(f"bare run, port held, {few} processes", bare_few),
               spread(f"check, port held, {many} processes", checks_many),
               spread(f"bare run, port held, {many} processes", bare_many)]
    return row, details


def overlaps(a, b):
    return a[0] < b[1] and b[0] < a[1]


def resources(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return len(os.listdir(f"/proc/{pid}/fd")), len(task_ids(pid)), rss


def zombie_children(pid):
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] == "Z":
            count += 1
    return count


def quartiles(values):
    v = sorted(values)
    return v[0], v[len(v) // 4], statistics.median(v), v[3 * len(v) // 4]


def spread(name, seconds):
    lo, q1, med, q3 = quartiles(seconds)
    return (f"{name}: n={len(seconds)}, min {lo * 1000:.2f}, q1 {q1 * 1000:.2f}, "
            f"median {med * 1000:.2f}, q3 {q3 * 1000:.2f} ms")


def main():
    vaskel, bare_run = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="vaskel-bench-")
    bench = Launcher(vaskel, tmp)
    rows = []     # figure, vaskel, baseline, ratio, target, met
    details = []  # distributions behind the medians
    launcher = None
    Probes.remove()
    if sys.argv[3:] == ["busy"]:
        try:
            row, details = busy_row(busy_checks(bench, bare_run, Probes(bench.exe, bare_run),
                                                tmp))
            print_table([row])
            print()
            for line in details:
                print("    " + line)
        finally:
            Probes.remove()
            bench.close()
            shutil.rmtree(tmp, ignore_errors=True)
        return
    try:
        log(f"start → first paint: {START_RUNS} runs each, alternating")
        start = bench.measure_start()
        ratio = median(start["vaskel"]) / median(start["wish"])
        rows.append(("process start → window mapped with its first status drawn (median of "
                     f"{START_RUNS})", ms(median(start["vaskel"])),
                     "`wish` script, same widgets: " + ms(median(start["wish"])), ratio,
                     "≤ 1.1×", ratio <= 1.1))
        details += [spread("start vaskel", start["vaskel"]), spread("start wish", start["wish"])]

        log(f"peak RSS: {RSS_RUNS} runs each")
        rss = bench.measure_rss()
        ratio = rss["vaskel"] / rss["wish"]
        rows.append((f"peak RSS of that start (`/usr/bin/time`, median of {RSS_RUNS})",
                     f"{rss['vaskel'] / 1024:.1f} MiB",
                     f"`wish` script, same widgets: {rss['wish'] / 1024:.1f} MiB", ratio,
                     "≤ 1.1×", ratio <= 1.1))

        launcher, window, _, _ = bench.first_paint([bench.exe])
        pid = launcher.pid
        probes = Probes(bench.exe, bare_run)
        time.sleep(1)

        log(f"idle without a child: {IDLE_NO_CHILD_S} s, checks and bare runs in between "
            "timed by the same uprobes")
        before = cpu_sample(pid)
        checks, bare, lines = timed_checks(probes, pid, bare_run, bench.port, IDLE_NO_CHILD_S,
                                           os.path.join(tmp, "checks.data"))
        if any(found != "0" for _, _, found in lines):
            raise AssertionError("bare_run found a listener on the port")
        idle = cpu_per_minute(before, cpu_sample(pid), IDLE_NO_CHILD_S)
        base = ("one bare read of /proc/net/tcp and /proc/net/tcp6 for the port by "
                f"`bench/bare_run`, same spacing, same uprobes (median of {len(bare)}): "
                f"{ms(median(bare))}")
        if checks:
            ratio = median(checks) / median(bare)
            rows.append(("one status check without a child, UI blocked (uprobes on "
                         f"`ServerControl::refresh_status`, median of {len(checks)})",
                         ms(median(checks)), base, ratio, "≤ 1.1×", ratio <= 1.1))
            details.append(spread("check", checks))
        else:
            rows.append(("one status check without a child, UI blocked",
                         "n/a: perf could not place uprobes", base, None, "≤ 1.1×", False))
        details.append(spread("bare run", bare))

        # Nothing marks a check among these calls: they are counted by the clock.
        calls = per_check(syscall_counts(pid, STRACE_S), STRACE_S / STATUS_PERIOD_S)
        rows.append(("work per check without a child (`strace -c`, the launcher's threads)",
                     f"{calls['all']:.1f} system calls: {calls['open']:.0f} files opened, "
                     f"{calls['spawn']:.0f} processes started, {calls['x']:.0f} X writes", "—",
                     None, "no other work than reading the two tables",
                     round(calls["open"]) == 2 and calls["spawn"] == 0 and calls["x"] == 0))
        details.append("system calls per check, no child: " + calls["names"])

        log("starting the server")
        bench.start_server()
        time.sleep(1)
        log(f"idle with the server running: {IDLE_CHILD_S} s")
        before = cpu_sample(pid)
        time.sleep(IDLE_CHILD_S)
        busy = cpu_per_minute(before, cpu_sample(pid), IDLE_CHILD_S)
        counts = syscall_counts(pid, STRACE_S)
        child_calls = per_check(counts, counts.get("wait4", 0))  # one wait4 per check
        rows.append((f"CPU while the window sits open, no child ({IDLE_NO_CHILD_S} s, per "
                     "minute)", f"{idle[0]:.3f} CPU s/min; {idle[1]:.0f} context switches/min",
                     f"+ {idle[2]:.2f} CPU s/min in reaped children", None,
                     "report; no busy loop", None))
        rows.append((f"CPU while the window sits open, own server running ({IDLE_CHILD_S} s, "
                     "per minute)", f"{busy[0]:.3f} CPU s/min; {busy[1]:.0f} context "
                     "switches/min",
                     f"per check: {child_calls['all']:.1f} system calls: "
                     f"{child_calls['wait4']:.0f} wait4 (WNOHANG), {child_calls['spawn']:.0f} "
                     f"processes started, {child_calls['x']:.0f} X writes", None,
                     "one non-blocking test per check",
                     child_calls["spawn"] == 0 and child_calls["x"] == 0))
        details.append("system calls per check, own server running: " + child_calls["names"])

        log(f"{CYCLES} stop/start cycles")
        stops, exits, browsers, closed, zombies = [], [], [], True, 0
        warm = final = None
        for i in range(1, CYCLES + 1):
            to_exit, to_shown, port_closed = bench.stop_server()
            exits.append(to_exit)
            stops.append(to_shown)
            closed &= port_closed
            browsers.append(bench.start_server())
            time.sleep(0.1)  # the opener ends and its reaper thread collects it
            zombies = max(zombies, zombie_children(pid))
            if i in (WARM_CYCLES, CYCLES):
                time.sleep(0.5)
                snapshot = resources(pid)
                if i == WARM_CYCLES:
                    warm = snapshot
                else:
                    final = snapshot
        bench.stop_server()
        rows.append((f"Parar, own child ends at once → port closed and \"parado\" drawn "
                     f"({CYCLES}×)", f"median {ms(median(stops))}, max {ms(max(stops))} after "
                     "the child's exit" + ("" if closed else "; PORT LEFT OPEN"),
                     f"the child's exit, {ms(median(exits))} after the click (median)", None,
                     "≤ 50 ms after the exit", max(stops) <= 0.050 and closed))
        rows.append((f"port first answers → browser asked ({CYCLES}×)",
                     f"median {ms(median(browsers))}, max {ms(max(browsers))}", "—", None,
                     "≤ 350 ms", max(browsers) <= 0.350))
        grew = [n for n, a, b in zip(("fds", "threads", "RSS"), warm, final) if b > a]
        rows.append((f"{CYCLES} start/stop cycles: open descriptors, threads, RSS after cycle "
                     f"{WARM_CYCLES} → after cycle {CYCLES}; zombie children",
                     f"fds {warm[0]} → {final[0]}, threads {warm[1]} → {final[1]}, "
                     f"RSS {warm[2]} → {final[2]} KiB; zombies seen: {zombies}", "—", None,
                     "no growth, no zombie", not grew and zombies == 0))
        details.append(spread("Parar: exit → parado drawn", stops))
        details.append(spread("port listening → browser asked", browsers))

        bench.close_window(launcher, window)
        launcher = None

        row, busy_details = busy_row(busy_checks(bench, bare_run, probes, tmp))
        rows.append(row)
        details += busy_details

        print_table(rows)
        print()
        for line in details:
            print("    " + line)
    finally:
        if launcher is not None and launcher.poll() is None:
            launcher.kill()
        if os.path.exists(bench.server_log):
            pid_line = bench.logged("pid")
            if pid_line:
                try:
                    os.killpg(int(pid_line[1]), signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
        Probes.remove()
        bench.close()
        shutil.rmtree(tmp, ignore_errors=True)


def print_table(rows):
    print("| figure | vaskel | baseline in the same run | ratio | target | met |")
    print("|---|---|---|---|---|---|")
    for figure, value, base, ratio, target, ok in rows:
        ratio_text = f"{ratio:.2f}×" if ratio is not None else "—"
        met = "—" if ok is None else ("yes" if ok else "**no**")
        print(f"| {figure} | {value} | {base} | {ratio_text} | {target} | {met} |")


if __name__ == "__main__":
    main()
