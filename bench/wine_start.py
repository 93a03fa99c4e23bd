#!/usr/bin/env python3
"""The Windows launcher's start under Wine against wish86.exe (the same Tcl/Tk built as
DLLs) running bench/baseline.tcl, on an X server and in a Wine prefix of their own.
Prints the rows of docs/performance.md's Windows table. bench/run builds what this needs
and calls it.

usage: wine_start.py VASKEL_EXE WISH86_EXE

vaskel.exe lies alone in a temporary project's vaskel\\ folder (run_prod.py, config.env
with a free port, so that its first check finds the port closed and shows "parado");
wish86.exe runs from its own bin\\ folder, beside its DLLs. The two alternate, 20 runs
each after a warm-up, each started through `/usr/bin/time -f %M` with the prefix's
wineserver already running, so that one run gives both figures: the start, from the
moment the process is started to the end of its window's first paint (no pixel drawn
for 100 ms, seen through the X DAMAGE extension; the first status is drawn before the
window maps, in both), and the peak resident memory of the Wine process.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import x11  # noqa: E402
import xwatch  # noqa: E402
from figures import log, median, ms, print_details, print_table, spread  # noqa: E402
from support import free_port, make_project, winpath  # noqa: E402

RUNS = 20
TITLE = "Vaskel"
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"


def start_once(watch, cmd, cwd, env, out):
    """Start → end of the first paint (seconds) and peak RSS (KiB) of one run."""
    watch.drain()
    t0 = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", out, *cmd], env=env, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    t_end, window = watch.wait_map(TITLE, 60)
    while (ev := watch.next(0.1)) is not None:  # the paint ends at 100 ms of quiet
        if ev[1] == "damage":
            t_end = ev[0]
    x11.request_close(window)
    if proc.wait(timeout=30) != 0:
        raise AssertionError(f"{cmd[1]}: exit status {proc.returncode} after the close request")
    with open(out) as f:
        return t_end - t0, int(f.read().split()[-1])


def main():
    vaskel, wish = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="vaskel-bench-wine-")
    xserver = x11.start_private_server()
    env = dict(os.environ, WINEPREFIX=os.path.join(tmp, "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    wineserver = None
    try:
        log("Wine prefix")
        subprocess.run([WINE, "wineboot", "-i"], env=env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=env, timeout=300)
        wineserver = subprocess.Popen([WINESERVER, "-f", "-p"], env=env)
        project = make_project(os.path.join(tmp, "projeto"), free_port(), exe=vaskel,
                               exe_at=os.path.join("vaskel", "vaskel.exe"))
        exe, port = project.exe, project.port
        programs = {
            "vaskel": ([WINE, exe], tmp),
            "wish": ([WINE, wish, winpath(os.path.join(HERE, "baseline.tcl")), str(port)],
                     os.path.dirname(wish)),
        }
        watch = xwatch.Watcher()
        out = os.path.join(tmp, "time.out")
        for cmd, cwd in programs.values():
            start_once(watch, cmd, cwd, env, out)
        log(f"start under Wine: {RUNS} runs each, alternating")
        starts = {name: [] for name in programs}
        rss = {name: [] for name in programs}
        for i in range(RUNS):
            for name in (("vaskel", "wish") if i % 2 == 0 else ("wish", "vaskel")):
                seconds, kib = start_once(watch, *programs[name], env, out)
                starts[name].append(seconds)
                rss[name].append(kib)
        watch.close()

        size = os.path.getsize(vaskel)
        ratio_start = median(starts["vaskel"]) / median(starts["wish"])
        ratio_rss = median(rss["vaskel"]) / median(rss["wish"])
        rows = [
            ("size of `vaskel.exe`", f"{size / 1048576:.2f} MiB", "—", None, "≤ 6 MiB",
             size <= 6 * 1048576),
            (f"under Wine: process start → window mapped with its first status drawn (median "
             f"of {RUNS})", ms(median(starts["vaskel"])),
             "`wish86.exe` (DLLs) with the same script: " + ms(median(starts["wish"])),
             ratio_start, "≤ 1.0×", ratio_start <= 1.0),
            (f"under Wine: peak RSS of that start (`/usr/bin/time`, median of {RUNS})",
             f"{median(rss['vaskel']) / 1024:.1f} MiB",
             f"`wish86.exe` (DLLs) with the same script: {median(rss['wish']) / 1024:.1f} MiB",
             ratio_rss, "≤ 1.0×", ratio_rss <= 1.0),
        ]
        print_table(rows)
        print_details([spread(f"start under Wine, {name}", starts[name]) for name in programs])
    finally:
        subprocess.run([WINESERVER, "-k"], env=env, timeout=60, stderr=subprocess.DEVNULL)
        if wineserver is not None:
            wineserver.wait(timeout=60)
        xserver.terminate()
        xserver.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
