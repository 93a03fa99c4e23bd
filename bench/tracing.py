"""What the bench reads of a running launcher from outside: its status checks timed by
uprobes (perf), its system calls (strace), and its CPU, threads, descriptors, memory
and zombie children from /proc. Takes support from tests/e2e, which measure.py puts on
sys.path."""
import os
import signal
import subprocess
import tempfile
import time

import support

# The function one status check runs in, probed by its symbol in the unchanged binary:
# the one place that names it, for the probes and for the table's words.
CHECK_FUNCTION = "ServerControl::refresh_status"
CHECK_SYMBOL = "_ZN13ServerControl14refresh_statusEv"  # ServerControl::refresh_status()
# bench/bare_run's one table read, the checks' baseline.
BARE_SYMBOL = "run_once"
PROBE_GROUP = "vaskelbench"
STATUS_PERIOD_S = 1.5  # the launcher's check period


class Probes:
    """Entry and return of the status check (CHECK_SYMBOL) in the binary and of
    BARE_SYMBOL in bench/bare_run, by uprobes: the launcher's checks and the bare runs
    carry the same probes, and so the same cost of being timed. `ok` is false where
    perf could not place them all."""

    def __init__(self, exe, bare_run):
        self.ok = True
        for binary, name, symbol in ((exe, "check", CHECK_SYMBOL), (bare_run, "bare", BARE_SYMBOL)):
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


def overlaps(a, b):
    return a[0] < b[1] and b[0] < a[1]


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
