#!/usr/bin/env python3
"""Measures the launcher against its floor on an X server of its own and prints the
table of docs/performance.md. bench/run builds what this needs and calls it.

usage: measure.py VASKEL BARE_RUN BARE_DIAG HOLD_SOCKETS [ROWS]
(ROWS: some of start, idle, running, cycles, busy, sockets, joined by commas; all by
default)

Every figure is taken from outside the real, unchanged binary (driver.py); each group
of rows below is one function, returning its rows and the distributions behind them.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import driver  # noqa: E402
from figures import log, median, ms, print_details, print_table, spread  # noqa: E402
from tracing import (  # noqa: E402
    CHECK_FUNCTION, HOLD_FUNCTION, STATUS_PERIOD_S, Probes, cpu_per_minute, cpu_sample,
    per_check, process_count, resources, syscall_counts, timed_checks, zombie_children)

IDLE_NO_CHILD_S = 90   # checks timed and CPU read while nothing runs
IDLE_CHILD_S = 20      # CPU read while the launcher's own server runs
STRACE_S = 6           # system calls counted, about 4 checks
CYCLES = 100
WARM_CYCLES = 5        # resources are compared from this cycle on
BUSY_S = 30            # checks timed while another program holds the port, per machine
BUSY_PROCESSES = 2000  # the busy machine's processes, sleepers started to reach it
SOCKETS = (100, 1000, 10000)  # the machine's TCP sockets for the check's cost, about
SOCKETS_S = 40         # checks timed at each
ROWS = ("start", "idle", "running", "cycles", "busy", "sockets")

# What each check is timed by, for the table's words.
TIMED = f"uprobes on `{HOLD_FUNCTION}`, the hold around `{CHECK_FUNCTION}`"
BARE_READ = "bare read of /proc/net/tcp and tcp6 by `bench/bare_run`"
BARE_DIAG = "bare sock_diag query by `bench/bare_diag`"

# Each row: figure, vaskel, baseline, ratio (or None), target, met (or None: reported).


def start_rows(bench):
    """The window's start to its first paint, and its peak memory, against `wish`."""
    log(f"start → first paint: {driver.START_RUNS} runs each, alternating")
    start = bench.measure_start()
    ratio = median(start["vaskel"]) / median(start["wish"])
    rows = [("process start → window mapped with its first status drawn (median of "
             f"{driver.START_RUNS})", ms(median(start["vaskel"])),
             "`wish` script, same widgets: " + ms(median(start["wish"])), ratio, "≤ 1.1×",
             ratio <= 1.1)]
    details = [spread("start vaskel", start["vaskel"]), spread("start wish", start["wish"])]

    log(f"peak RSS: {driver.RSS_RUNS} runs each")
    rss = bench.measure_rss()
    ratio = rss["vaskel"] / rss["wish"]
    rows.append((f"peak RSS of that start (`/usr/bin/time`, median of {driver.RSS_RUNS})",
                 f"{rss['vaskel'] / 1024:.1f} MiB",
                 f"`wish` script, same widgets: {rss['wish'] / 1024:.1f} MiB", ratio,
                 "≤ 1.1×", ratio <= 1.1))
    return rows, details


def idle_rows(bench, pid, probes, bares, tmp):
    """The window open with nothing running: one status check against a bare sock_diag
    query and a bare read of the tables, the work of a check, the CPU it takes."""
    log(f"idle without a child: {IDLE_NO_CHILD_S} s, checks and bare runs in between "
        "timed by the same uprobes")
    before = cpu_sample(pid)
    checks, bare, lines = timed_checks(probes, pid, bares, bench.port, IDLE_NO_CHILD_S,
                                       os.path.join(tmp, "checks.data"))
    if any(found != "0" for name in lines for _, _, found in lines[name]):
        raise AssertionError("a bare run found a listener on the port, or failed")
    idle = cpu_per_minute(before, cpu_sample(pid), IDLE_NO_CHILD_S)
    base = (f"one {BARE_DIAG} for the port, same spacing, same uprobes (median of "
            f"{len(bare['diag'])}): {ms(median(bare['diag']))}; one {BARE_READ}: "
            f"{ms(median(bare['bare']))} (median of {len(bare['bare'])})")
    rows, details = [], []
    if checks:
        ratio = median(checks) / median(bare["diag"])
        rows.append((f"one status check without a child, UI blocked ({TIMED}, median of "
                     f"{len(checks)})", ms(median(checks)), base, ratio, "≤ 1.5×",
                     ratio <= 1.5))
        details.append(spread("check", checks))
    else:
        rows.append(("one status check without a child, UI blocked",
                     "n/a: perf could not place uprobes", base, None, "≤ 1.5×", False))
    details += [spread("bare sock_diag query", bare["diag"]), spread("bare read", bare["bare"])]

    counts = syscall_counts(pid, STRACE_S)
    # A check is one sock_diag query; by the clock where the lookup reads /proc instead.
    checks_seen = counts.get("netlink sockets") or STRACE_S / STATUS_PERIOD_S
    calls = per_check(counts, checks_seen)
    rows.append(("work per check without a child (`strace -f`: every thread of the launcher)",
                 f"{calls['all']:.1f} system calls: {calls['open']:.0f} files opened, "
                 f"{calls['threads']:.0f} threads and {calls['spawn']:.0f} processes started, "
                 f"{calls['x']:.0f} X writes", "—", None,
                 "no thread, no process, no X write", calls["threads"] == 0 and
                 calls["spawn"] == 0 and calls["x"] == 0))
    details.append("system calls per check, no child: " + calls["names"])
    rows.append((f"CPU while the window sits open, no child ({IDLE_NO_CHILD_S} s, per "
                 "minute)", f"{idle[0]:.3f} CPU s/min; {idle[1]:.0f} context switches/min",
                 f"+ {idle[2]:.2f} CPU s/min in reaped children", None,
                 "report; no busy loop", None))
    return rows, details


def running_rows(bench, pid):
    """The window open while its own server runs: the CPU it takes, the work of a check."""
    log("starting the server")
    bench.start_server()
    time.sleep(1)
    log(f"idle with the server running: {IDLE_CHILD_S} s")
    before = cpu_sample(pid)
    time.sleep(IDLE_CHILD_S)
    busy = cpu_per_minute(before, cpu_sample(pid), IDLE_CHILD_S)
    counts = syscall_counts(pid, STRACE_S)
    calls = per_check(counts, counts.get("wait4", 0))  # one wait4 per check
    rows = [(f"CPU while the window sits open, own server running ({IDLE_CHILD_S} s, "
             "per minute)", f"{busy[0]:.3f} CPU s/min; {busy[1]:.0f} context switches/min",
             f"per check (`strace -f`): {calls['all']:.1f} system calls: {calls['wait4']:.0f} "
             f"wait4 (WNOHANG), {calls['threads']:.0f} threads and {calls['spawn']:.0f} "
             f"processes started, {calls['x']:.0f} X writes",
             None, "one non-blocking test per check: ≤ 16 system calls, no thread, no X write",
             calls["all"] <= 16 and calls["threads"] == 0 and calls["spawn"] == 0 and
             calls["x"] == 0)]
    return rows, ["system calls per check, own server running: " + calls["names"]]


def cycle_rows(bench, pid):
    """CYCLES clicks on Parar and Iniciar with the server running: how soon "parado" is
    drawn, how soon the browser is asked, and what the launcher holds after them."""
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
            if i == WARM_CYCLES:
                warm = resources(pid)
            else:
                final = resources(pid)
    bench.stop_server()
    grew = [n for n, a, b in zip(("fds", "threads", "RSS"), warm, final) if b > a]
    rows = [
        (f"Parar, own child ends at once → port closed and \"parado\" drawn ({CYCLES}×)",
         f"median {ms(median(stops))}, max {ms(max(stops))} after the child's exit"
         + ("" if closed else "; PORT LEFT OPEN"),
         f"the child's exit, {ms(median(exits))} after the click (median)", None,
         "≤ 50 ms after the exit", max(stops) <= 0.050 and closed),
        (f"port first answers → browser asked ({CYCLES}×)",
         f"median {ms(median(browsers))}, max {ms(max(browsers))}", "—", None, "≤ 350 ms",
         max(browsers) <= 0.350),
        (f"{CYCLES} start/stop cycles: open descriptors, threads, RSS after cycle "
         f"{WARM_CYCLES} → after cycle {CYCLES}; zombie children",
         f"fds {warm[0]} → {final[0]}, threads {warm[1]} → {final[1]}, "
         f"RSS {warm[2]} → {final[2]} KiB; zombies seen: {zombies}", "—", None,
         "no growth, no zombie", not grew and zombies == 0),
    ]
    return rows, [spread("Parar: exit → parado drawn", stops),
                  spread("port listening → browser asked", browsers)]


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


def busy_checks(bench, bares, probes, tmp):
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
        # Its first status: "porta em uso por outro processo".
        launcher, window, _, _ = bench.first_paint([bench.exe], parado=False)
        for wanted in (None, BUSY_PROCESSES):
            if wanted:
                log(f"starting {wanted - process_count()} sleeping processes")
                sleepers = started(SLEEPERS, max(0, wanted - process_count()))
            processes = process_count()
            log(f"status checks while another program holds the port, {processes} "
                f"processes: {BUSY_S} s")
            checks, bare, lines = timed_checks(probes, launcher.pid, bares, bench.port, BUSY_S,
                                               os.path.join(tmp, f"busy{processes}.data"))
            if any(listening != "1" for name in lines for _, _, listening in lines[name]):
                raise AssertionError("a bare run did not see the port's listener")
            found.append((processes, checks, bare["bare"]))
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


def busy_rows(bench, bares, probes, tmp):
    """One status check while another program holds the port, at the machine's own
    number of processes and at about BUSY_PROCESSES, against bare reads."""
    (few, checks_few, bare_few), (many, checks_many, bare_many) = \
        busy_checks(bench, bares, probes, tmp)
    if not checks_few or not checks_many:
        return [("one status check while another program holds the port",
                 "n/a: perf could not place uprobes", "—", None, "≤ 1.5×", False)], []
    ratio = median(checks_many) / median(bare_many)
    spread_ratio = max(median(checks_few), median(checks_many)) / \
        min(median(checks_few), median(checks_many))
    row = (f"one status check while another program holds the port, at {few} and at {many} "
           f"processes on the machine ({TIMED}, median of "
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
    return [row], details


def sockets_rows(bench, probes, bares, hold_sockets, tmp):
    """One status check without a child while the machine holds about 100, 1 000 and
    10 000 TCP sockets (loopback connections held by `bench/hold_sockets`), against a
    bare sock_diag query and a bare read of the tables at each."""
    launcher, window, _, _ = bench.first_paint([bench.exe])
    found = []
    try:
        for wanted in SOCKETS:
            add = max(0, wanted - tcp_sockets())
            holder = subprocess.Popen([hold_sockets, str(add), str(SOCKETS_S + 60)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                if add and not holder.stdout.readline().startswith("ready"):
                    raise AssertionError("hold_sockets did not start")
                sockets = tcp_sockets()
                log(f"status checks without a child at {sockets} TCP sockets: {SOCKETS_S} s")
                checks, bare, _ = timed_checks(probes, launcher.pid, bares, bench.port,
                                               SOCKETS_S, os.path.join(tmp, f"s{wanted}.data"))
            finally:
                holder.stdin.close()
                holder.wait(timeout=60)
            found.append((sockets, checks, bare))
        bench.close_window(launcher, window)
        launcher = None
    finally:
        if launcher is not None and launcher.poll() is None:
            launcher.kill()
    rows, details = [], []
    for sockets, checks, bare in found:
        if not checks:
            rows.append((f"one status check without a child at {sockets} TCP sockets",
                         "n/a: perf could not place uprobes", "—", None, "≤ 1.5×", False))
            continue
        ratio = median(checks) / median(bare["diag"])
        rows.append((f"one status check without a child at {sockets} TCP sockets on the "
                     f"machine ({TIMED}, median of {len(checks)})", ms(median(checks)),
                     f"one {BARE_DIAG}: {ms(median(bare['diag']))}; one {BARE_READ}: "
                     f"{ms(median(bare['bare']))} ({median(checks) / median(bare['bare']):.2f}×)",
                     ratio, "≤ 1.5× the sock_diag query", ratio <= 1.5))
        details += [spread(f"check, {sockets} sockets", checks),
                    spread(f"bare sock_diag query, {sockets} sockets", bare["diag"]),
                    spread(f"bare read, {sockets} sockets", bare["bare"])]
    medians = [median(checks) for _, checks, _ in found if checks]
    if len(medians) == len(found):
        spread_ratio = max(medians) / min(medians)
        rows.append((f"the check from {found[0][0]} to {found[-1][0]} TCP sockets",
                     ", ".join(f"{ms(m)} at {s}" for m, (s, _, _) in zip(medians, found)),
                     "the bare read: " + ", ".join(f"{ms(median(b['bare']))} at {s}"
                                                   for s, _, b in found), spread_ratio,
                     "flat: within 1.2×", spread_ratio <= 1.2))
    return rows, details


def tcp_sockets():
    """The TCP sockets the machine's tables list, IPv4 and IPv6."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                count += sum(1 for _ in f) - 1
        except OSError:
            pass
    return count


def main():
    vaskel, bare_run, bare_diag, hold_sockets = sys.argv[1:5]
    wanted = sys.argv[5].split(",") if len(sys.argv) > 5 else ROWS
    bares = {"bare": bare_run, "diag": bare_diag}
    tmp = tempfile.mkdtemp(prefix="vaskel-bench-")
    bench = driver.Launcher(vaskel, tmp)
    rows, details = [], []  # the table's rows; the distributions behind the medians
    launcher = None

    def add(group):
        rows.extend(group[0])
        details.extend(group[1])

    Probes.remove()
    try:
        if "start" in wanted or "idle" in wanted or "running" in wanted or "cycles" in wanted:
            if "start" in wanted:
                add(start_rows(bench))
            else:
                # The layout the clicks need, from one start.
                proc, window, _, _ = bench.first_paint([bench.exe])
                bench.learn_layout(window)
                bench.close_window(proc, window)
            launcher, window, _, _ = bench.first_paint([bench.exe])
        probes = Probes(bench.exe, bares)
        if launcher is not None:
            time.sleep(1)
            if "idle" in wanted:
                add(idle_rows(bench, launcher.pid, probes, bares, tmp))
            if "running" in wanted or "cycles" in wanted:
                add(running_rows(bench, launcher.pid))
            if "cycles" in wanted:
                add(cycle_rows(bench, launcher.pid))
            elif "running" in wanted:
                bench.stop_server()
            bench.close_window(launcher, window)
            launcher = None
        if "sockets" in wanted:
            add(sockets_rows(bench, probes, bares, hold_sockets, tmp))
        if "busy" in wanted:
            add(busy_rows(bench, bares, probes, tmp))
        print_table(rows)
        print_details(details)
    finally:
        if launcher is not None and launcher.poll() is None:
            launcher.kill()
        bench.kill_server()
        Probes.remove()
        bench.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
