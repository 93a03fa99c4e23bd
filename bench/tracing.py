"""What the bench reads of a running launcher from outside: its status checks timed by
uprobes (perf), its system calls (strace), and its CPU, threads, descriptors, memory
and zombie children from /proc. Takes support from tests/e2e, which measure.py puts on
sys.path."""
import os
import re
import signal
import subprocess
import tempfile
import time

import support

# The function one status check runs in, probed by its symbol in the unchanged binary:
# the one place that names it, for the probes and for the table's words.
CHECK_FUNCTION = "ServerControl::refresh_status"
CHECK_SYMBOL = "_ZN13ServerControl14refresh_statusEv"  # ServerControl::refresh_status()
# The hold around a check, from its start to its end with the events it handles then:
# a check's whole cost where the check runs in one.
HOLD_FUNCTION = "HeldWindow::run_held"
HOLD_SYMBOL = ("_ZN10HeldWindow8run_heldENSt6chrono8durationIlSt5ratioILl1ELl1000EEEEPFvPvES5_")
# The one query of bench/bare_run (a read of the /proc tables) and bench/bare_diag (a
# sock_diag dump), the checks' baselines.
BARE_SYMBOL = "run_once"
PROBE_GROUP = "vaskelbench"
STATUS_PERIOD_S = 1.5  # the launcher's check period


class Probes:
    """Entry and return of the hold around a status check (HOLD_SYMBOL) in the binary,
    or where it cannot be probed of the check itself (CHECK_SYMBOL), and of BARE_SYMBOL
    in each baseline program, by uprobes: the launcher's checks and the bare runs carry
    the same probes, and so the same cost of being timed (a probe within a span would
    add its own cost to it: the check is not probed inside the hold). `ok` is false
    where perf could not place them; `holds` whether the hold's were placed."""

    def __init__(self, exe, bares):
        """`bares`: {name: program} of the baselines, each probed as name_in/name_out."""
        self.holds = self._add(exe, "hold", HOLD_SYMBOL)
        self.ok = self.holds or self._add(exe, "check", CHECK_SYMBOL)
        for name, program in bares.items():
            self.ok &= self._add(program, name, BARE_SYMBOL)

    @staticmethod
    def _add(binary, name, symbol):
        ok = True
        for probe in (f"{PROBE_GROUP}:{name}_in={symbol}",
                      f"{PROBE_GROUP}:{name}_out={symbol}%return"):
            ok &= subprocess.run(["perf", "probe", "-q", "-x", binary, "--no-demangle",
                                  "--add", probe], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode == 0
        return ok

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
        """(start, end) of each outermost run of probe pair `name` recorded (a hold
        may run within a hold: the launcher's checks do not, but an action's box does)."""
        found, start, depth = [], None, 0
        for t, event in events:
            if event.startswith(name + "_in"):
                if depth == 0:
                    start = t
                depth += 1
            elif event.startswith(name + "_out") and depth > 0:
                depth -= 1
                if depth == 0:
                    found.append((start, t))
        return found

    @staticmethod
    def remove():
        subprocess.run(["perf", "probe", "-q", "-d", f"{PROBE_GROUP}:*"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def overlaps(a, b):
    return a[0] < b[1] and b[0] < a[1]


def whole_checks(events):
    """Each check's span: its hold's where the holds are probed (the window takes no
    other input while the bench times checks), else its own."""
    return Probes.spans(events, "hold") or Probes.spans(events, "check")


def timed_checks(probes, pid, bares, port, seconds, data):
    """The launcher's status checks and each baseline's query at the same spacing over
    `seconds`, each as its uprobes time it, less those that overlap one of the other
    side: (checks, {name: bare runs}, {name: the baseline's lines}). `bares` is
    {name: program}; the baselines run apart within the period. No checks where perf
    cannot probe."""
    count = int((seconds - 3) / STATUS_PERIOD_S)
    period_ms = int(STATUS_PERIOD_S * 1000)
    procs = {}
    for i, (name, program) in enumerate(bares.items()):
        first = period_ms + i * period_ms // (len(bares) + 1)
        procs[name] = subprocess.Popen([program, str(count), str(period_ms), str(port),
                                        str(first)], stdout=subprocess.PIPE, text=True)
    recorder = (probes.record([pid] + [p.pid for p in procs.values()], seconds, data)
                if probes.ok else None)
    lines = {}
    for name, proc in procs.items():
        lines[name] = [line.split() for line in proc.communicate()[0].splitlines()]
        if proc.returncode != 0:
            raise AssertionError(f"{name} failed")
    if recorder:
        recorder.wait()
    else:
        time.sleep(max(0, seconds - (count + 1) * STATUS_PERIOD_S - 1))
    events = Probes.events(data) if probes.ok else []
    all_checks = whole_checks(events)
    bare = {}
    for name in bares:
        spans = (Probes.spans(events, name) if events else
                 [(float(s) / 1e6, (float(s) + float(d)) / 1e6) for s, d, _ in lines[name]])
        bare[name] = [b - a for a, b in spans if not any(overlaps((a, b), c) for c in all_checks)]
    others = [s for name in bares for s in
              (Probes.spans(events, name) if events else [])]
    checks = [b - a for a, b in all_checks if not any(overlaps((a, b), s) for s in others)]
    return checks, bare, lines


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
    fields = support.stat_fields(pid)
    children_ticks = int(fields[13]) + int(fields[14])  # cutime, cstime
    return cpu, switches, children_ticks


def cpu_per_minute(before, after, seconds):
    """cpu_sample's figures between two samples `seconds` apart, per minute: CPU
    seconds, context switches, CPU seconds of reaped children."""
    hz = os.sysconf("SC_CLK_TCK")
    scale = 60 / seconds
    return ((after[0] - before[0]) / 1e9 * scale, (after[1] - before[1]) * scale,
            (after[2] - before[2]) / hz * scale)


CALL_LINE = re.compile(r"(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()(.*)")
STARTERS = ("clone", "clone3", "fork", "vfork")


def syscall_counts(pid, seconds):
    """System calls of every thread of the launcher, those it starts included, over
    `seconds` (`strace -f`), not those of the processes it starts: {name: count}, with
    "threads started" (clone and clone3 with CLONE_THREAD), "processes started" and
    "netlink sockets" beside the calls' names."""
    out = tempfile.mktemp(prefix="strace-")
    own = {int(t) for t in task_ids(pid)}
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", out, "-p", str(pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    counts = {}
    starting = {}  # thread → whether the clone it began makes a thread
    with open(out) as f:
        for line in f:
            m = CALL_LINE.match(line)
            if not m or int(m[1]) not in own:
                continue
            tid, resumed, name, rest = int(m[1]), m[2], m[3], m[4]
            if name:
                counts[name] = counts.get(name, 0) + 1
                if name == "socket" and "AF_NETLINK" in rest:
                    counts["netlink sockets"] = counts.get("netlink sockets", 0) + 1
                if name in STARTERS:
                    starting[tid] = "CLONE_THREAD" in rest
                    kind = "threads started" if starting[tid] else "processes started"
                    counts[kind] = counts.get(kind, 0) + 1
            if (name or resumed) in STARTERS and tid in starting:
                made = re.search(r"= (\d+)", rest)
                if made:
                    if starting.pop(tid):
                        own.add(int(made[1]))
    os.unlink(out)
    return counts


NOT_CALLS = ("threads started", "processes started", "netlink sockets")


def per_check(counts, checks):
    """System calls per status check, in total and by kind, over `checks` checks."""
    checks = max(checks, 1)
    calls = {name: n for name, n in counts.items() if name not in NOT_CALLS}
    names = ", ".join(f"{name} {n / checks:.1f}" for name, n in
                      sorted(calls.items(), key=lambda item: -item[1]))
    return {"all": sum(calls.values()) / checks,
            "spawn": counts.get("processes started", 0) / checks,
            "threads": counts.get("threads started", 0) / checks,
            "wait4": counts.get("wait4", 0) / checks, "x": counts.get("writev", 0) / checks,
            "open": counts.get("openat", 0) / checks, "names": names}


def resources(pid):
    """(open descriptors, threads, resident memory in KiB) of `pid`."""
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return len(os.listdir(f"/proc/{pid}/fd")), len(task_ids(pid)), rss


def zombie_children(pid):
    count = 0
    for other in support.pids():
        fields = support.stat_fields(other)
        if fields and int(fields[1]) == pid and fields[0] == "Z":
            count += 1
    return count


def process_count():
    return len(support.pids())
