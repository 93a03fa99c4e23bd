"""The Windows build where the machine fails it: vaskel_faults.exe (vaskel.exe with
chosen Win32 and C runtime calls failing by rule, tests/wine-e2e/fault_layer.cpp)
under Wine, one row per fault, each on a fresh project with the stand-ins of the end
to end run (harness.py), driven by clicks on its real buttons. Each injected fault
leaves a mark that its row checks first, so that a row that passes has met its fault.

usage: fault_table.py --exe VASKEL_FAULTS_EXE --helpers DIR --work DIR [NAME_PART...]
(with NAME_PARTs, only the rows whose name holds one of them). Needs what launcher_wine_e2e.py
needs (WINE, WINEPREFIX, DISPLAY); ends every Wine process of the prefix when done.
"""
import argparse
import os
import re
import sys
import time
import traceback

import harness
from harness import (
    QUIET, check_log_closed, message_boxes, new_windows, port_open, probe, running, taskkills,
    tk_dialogs, wait_for, wait_message_box, winpath)

START_BOX = "Nao foi possivel iniciar o sistema:\n"


def marks(project):
    try:
        with open(os.path.join(project.root, "marks.txt"), encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def expect_marks(project, *calls):
    """Waits until each of `calls` has been made to fail."""
    for call in calls:
        wait_for(lambda: any(line.split(" ")[0] == call for line in marks(project)), 15,
                 lambda: f"a failed {call} (marks: {marks(project)})")


def launch(project, rule=None):
    env = dict(QUIET, FAULT_MARKS=winpath(os.path.join(project.root, "marks.txt")))
    if rule:
        env["FAULT_RULE"] = rule
    return project.launch(env=env)


def drawn_statuses(launcher, offset):
    """Every status drawn since `offset` of the launcher's trace."""
    with open(launcher.trace, "rb") as f:
        f.seek(offset)
        data = f.read()
    return [m.decode() for m in re.findall(rb'NtGdiExtTextOutW .*L"Status: ([^"]*)"', data)]


def drawn_texts(launcher, offset):
    """Every string drawn since `offset` of the launcher's trace, as drawn: the trace
    escapes a backslash, a quote, line ends and every character beyond ASCII."""
    with open(launcher.trace, "rb") as f:
        f.seek(offset)
        data = f.read().decode("utf-8", "replace")
    plain = {"\\\\": "\\", '\\"': '"', "\\n": "\n", "\\r": "\r", "\\t": "\t"}

    def text(quoted):
        return re.sub(r"\\(?:[0-9a-f]{4}|.)",
                      lambda m: plain.get(m.group(0)) or chr(int(m.group(0)[1:], 16)), quoted)
    return [text(m) for m in re.findall(r'NtGdiExtTextOutW .*L"((?:[^"\\]|\\.)*)"', data)]


def without_spaces(text):
    return "".join(text.split())


def wait_tk_box(launcher, offset, text, buttons):
    """Tk's own box, up with `text` (as its lines drawn since `offset`, wrapped where Tk
    wraps them) and that many buttons, and no box of the system's."""
    dialog = wait_for(lambda: next((d for d in tk_dialogs() if len(d.buttons) == buttons), None),
                      15, f"Tk's own box with {buttons} buttons")
    wait_for(lambda: without_spaces(text) in without_spaces("".join(drawn_texts(launcher, offset))),
             5, lambda: f"Tk's box to show {text!r} (drawn: {drawn_texts(launcher, offset)})")
    assert len(tk_dialogs()) == 1, "more than one of Tk's own boxes"
    assert message_boxes() == [], [b.text for b in message_boxes()]
    return dialog


def trace_size(launcher):
    return os.path.getsize(launcher.trace)


def servers_running():
    return probe("processes", "python.exe").split()


def start_and_wait(project, launcher):
    launcher.click("start")
    wait_for(lambda: port_open(project.port), 10, "the server's port")
    launcher.expect("rodando", start=False, stop=True, browser=True)
    return int(wait_for(lambda: project.logged("pid"), 5, "the server's PID")[-1])


def log_free(project):
    return probe("exclusive", winpath(project.log)).strip() == "free"


def start_by_other_means(project, helpers=()):
    """A server of the project on its port, started by other means and known to netstat
    and PowerShell, and more instances in the folders `helpers` that hold no port."""
    command = {}
    pids = []
    for folder in helpers:
        script = os.path.join(project.dir, folder, "run_prod.py")
        os.makedirs(os.path.dirname(script))
        with open(script, "w") as f:
            f.write("# another instance\n")
        project.configure("never", folder=os.path.dirname(script))
        pid = project.start_process(project.python, script, f"{folder}.out")
        command[pid] = f'"{winpath(project.python)}" "{winpath(script)}"'
        pids.append(pid)
    server = project.start_process(project.python, project.run_prod, "server.out")
    wait_for(lambda: port_open(project.port), 10, "the server's port")
    command[server] = f'"{winpath(project.python)}" "{winpath(project.run_prod)}"'
    project.set_processes(command)
    project.set_listener(server)
    return server, pids


# A launch that fails: the box naming the interpreter, no server process left (none
# suspended either), the log let go; after a fault made once, a later start works.
# Rows: name, rule, the calls made to fail, and the system's error whose description
# the box ends with. The environment is taken once, at the launcher's start: without
# it every start is refused.
LAUNCH_FAILURES = [
    ("CreateProcessW fails for the server", r"call=CreateProcessW path=*python.exe error=5",
     ["CreateProcessW"], 5),
    ("ResumeThread fails", r"call=ResumeThread path=*python.exe error=5", ["ResumeThread"], 5),
    ("ResumeThread and TerminateProcess both fail",
     r"call=ResumeThread,TerminateProcess path=*python.exe error=5",
     ["ResumeThread", "TerminateProcess"], 5),
    ("UpdateProcThreadAttribute fails at the launch",
     r"call=UpdateProcThreadAttribute mode=once after=CreateFileW:*server.log error=87",
     ["UpdateProcThreadAttribute"], 87),
    ("DuplicateHandle fails for the log at the launch",
     r"call=DuplicateHandle path=*server.log error=6", ["DuplicateHandle"], 6),
    ("GetEnvironmentStringsW fails", "call=GetEnvironmentStringsW mode=once error=8",
     ["GetEnvironmentStringsW"], 8),
    ("the server can join no job, be resumed or be ended",
     r"call=AssignProcessToJobObject,ResumeThread,TerminateProcess path=*python.exe",
     ["AssignProcessToJobObject", "ResumeThread", "TerminateProcess"], 5),
]


def launch_failure_row(rule, calls, error):
    def row(project):
        launcher = launch(project, rule)
        launcher.expect("parado", start=True, stop=False, browser=False)
        launcher.click("start")
        box = wait_message_box()
        expect_marks(project, *calls)
        description = probe("message", error).strip()
        assert box.text.startswith(START_BOX + winpath(project.python) + ": "), box.text
        assert box.text.endswith(description), f"{box.text!r}, not ending {description!r}"
        assert servers_running() == [], f"a server process is left: {servers_running()}"
        assert log_free(project), "the log is still open"
        box.answer("OK")
        wait_for(lambda: not message_boxes(), 5, "the box to go")
        launcher.expect("parado", start=True, stop=False, browser=False)
        if "once" not in rule or "GetEnvironmentStringsW" in rule:
            return
        start_and_wait(project, launcher)
        launcher.click("stop")
        launcher.expect("parado", start=True, stop=False, browser=False)
        check_log_closed(project, "server-after.log")
    return row


def unendable_server_row(project):
    """The server can join no job, be resumed or be ended, and taskkill cannot start:
    the box says so, naming the process left suspended; nothing else is started."""
    launcher = launch(project, r"call=AssignProcessToJobObject,ResumeThread,TerminateProcess "
                               r"path=*python.exe;call=CreateProcessW path=*taskkill.exe")
    launcher.click("start")
    box = wait_message_box()
    expect_marks(project, "AssignProcessToJobObject", "ResumeThread", "TerminateProcess",
                 "CreateProcessW")
    left = servers_running()
    assert len(left) == 1, left
    assert box.text == (START_BOX + winpath(project.python) + ": " + probe("message", 5).strip()
                        + f"\nO processo {left[0]} nao pode ser encerrado: segue suspenso, com "
                        "o log aberto."), box.text
    box.answer("OK")
    wait_for(lambda: not message_boxes(), 5, "the box to go")
    launcher.expect("parado", start=True, stop=False, browser=False)
    assert servers_running() == left, servers_running()
    probe("end", left[0])


def allocation_after_log_row(project):
    """An allocation failing once after server.log is opened: the error box, the log
    let go at once, and free again after a later start and Parar."""
    launcher = launch(project, r"call=new mode=once after=CreateFileW:*server.log")
    launcher.expect("parado", start=True, stop=False, browser=False)
    launcher.click("start")
    box = wait_message_box()
    expect_marks(project, "new")
    assert box.text.startswith("Falha inesperada em Iniciar sistema:"), box.text
    assert log_free(project), "the log is still open after the failed start"
    box.answer("OK")
    wait_for(lambda: not message_boxes(), 5, "the box to go")
    start_and_wait(project, launcher)
    launcher.click("stop")
    launcher.expect("parado", start=True, stop=False, browser=False)
    check_log_closed(project, "server-after.log")


def allocation_in_waiter_row(project):
    """An allocation failing in the browser waiter's thread: the launcher runs on, with
    no box of any kind, holding its server, and stops it."""
    launcher = launch(project, "call=new mode=once thread=other")
    pid = start_and_wait(project, launcher)
    expect_marks(project, "new")
    time.sleep(2)  # more than one status check after the fault
    assert launcher.process.poll() is None, "the launcher ended"
    assert new_windows(launcher) == set(), f"new windows: {new_windows(launcher)}"
    launcher.expect("rodando", start=False, stop=True, browser=True)
    launcher.click("stop")
    launcher.expect("parado", start=True, stop=False, browser=False)
    assert running(pid) == {pid: False}


def failed_wait_row(project):
    """WaitForSingleObject failing on the child's check: the child is still held,
    "rodando" at every check, and Parar still ends it."""
    launcher = launch(project, r"call=WaitForSingleObject path=*python.exe error=6")
    launcher.expect("parado", start=True, stop=False, browser=False)
    offset = trace_size(launcher)
    pid = start_and_wait(project, launcher)
    expect_marks(project, "WaitForSingleObject")
    time.sleep(3.5)  # two more status checks
    launcher.expect("rodando", start=False, stop=True, browser=True)
    # The window may still be drawing its first "parado" when the click is made; what
    # counts is that nothing but "rodando" is drawn once the server is known.
    drawn = drawn_statuses(launcher, offset)
    since = drawn[drawn.index("rodando"):] if "rodando" in drawn else []
    assert since and set(since) == {"rodando"}, f"drawn since the start: {drawn}"
    assert message_boxes() == [], [b.text for b in message_boxes()]
    launcher.click("stop")
    launcher.expect("parado", start=True, stop=False, browser=False)
    assert running(pid) == {pid: False}
    check_log_closed(project, "server-after.log")


def winsock_once_row(project):
    """WSAStartup failing once, at the launcher's first probe: the next probe starts
    Winsock, and the browser opens. (Tcl starts Winsock for itself once before.)"""
    launcher = launch(project, "call=WSAStartup mode=nth:2 error=10091")
    assert marks(project) == [], f"failed before the start: {marks(project)}"
    start_and_wait(project, launcher)
    expect_marks(project, "WSAStartup")
    wait_for(project.opened_urls, 15, "the browser")
    assert project.opened_urls() == [f"http://localhost:{project.port}/ open"], \
        project.opened_urls()


def slow_scan_row(project):
    """Parar of a server started by other means while PowerShell takes 6 s to answer,
    past the whole grace: the known server ends within about 1 s of the click, and the
    other instance, which only the scan finds, ends too, with a taskkill of its own."""
    server, (helper,) = start_by_other_means(project, ["jobs"])
    launcher = launch(project)
    launcher.expect("rodando", start=False, stop=True, browser=True)
    with open(os.path.join(project.tools, "powershell.delay"), "w") as f:
        f.write("6000")
    before = len(project.calls())
    launcher.click("stop")
    clicked = time.monotonic()
    wait_for(lambda: not port_open(project.port), 10, "the known server's port to close",
             every=0.02)
    took = time.monotonic() - clicked
    print(f"  the known server's port closed {took:.2f} s after the click", file=sys.stderr)
    assert took < 1.6, f"the known server ended {took:.2f} s after the click"
    launcher.wait_status("parado", timeout=20)
    states = running(server, helper)
    assert states == {server: False, helper: False}, states
    stops = taskkills(project.calls()[before:])
    assert stops == [["/PID", str(server), "/T", "/F"], ["/PID", str(helper), "/T", "/F"]], stops


def tool_handle_row(project):
    """DuplicateHandle failing for the output of PowerShell's command-line query: the
    run has failed, not answered "no server"; asked again, "rodando"."""
    server, _ = start_by_other_means(project)
    launcher = launch(project, "call=DuplicateHandle path=pipe mode=nth:2 error=6")
    expect_marks(project, "DuplicateHandle")
    launcher.wait_status("rodando", timeout=15)
    # The failed query never started; the next check asked again.
    names = [name for name, _ in project.calls()]
    assert names[:names.index("powershell") + 1] == ["netstat", "netstat", "powershell"], names
    query = next(a for name, a in project.calls() if name == "powershell")
    assert f"ProcessId = {server}" in query[2], query


def launcher_peak_memory(launcher):
    """The peak resident memory of the launcher's process, in bytes."""
    with open(f"/proc/{launcher.process.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def tool_pids(project, name):
    try:
        with open(os.path.join(project.tools, "pids.txt")) as f:
            return [int(p) for n, p in (line.split() for line in f) if n == name]
    except FileNotFoundError:
        return []


def netstat_runs(project):
    return sum(1 for name, _ in project.calls() if name == "netstat")


def flooding_tool_row(project):
    """A netstat that prints 100 MB: what is read stays bounded, the run fails ("parado"),
    the checks go on at their pace, and no netstat is left running."""
    launcher = launch(project)
    launcher.expect("parado", start=True, stop=False, browser=False)
    before = launcher_peak_memory(launcher)
    open(os.path.join(project.tools, "netstat.flood"), "w").close()
    runs = netstat_runs(project)
    wait_for(lambda: netstat_runs(project) >= runs + 3, 15, "three more status checks")
    os.remove(os.path.join(project.tools, "netstat.flood"))
    grown = launcher_peak_memory(launcher) - before
    print(f"  the launcher's peak memory grew {grown / 2**20:.1f} MiB", file=sys.stderr)
    assert grown < 64 * 2**20, f"the launcher's peak memory grew {grown / 2**20:.1f} MiB"
    launcher.expect("parado", start=True, stop=False, browser=False)
    wait_for(lambda: not any(running(*tool_pids(project, "netstat")).values()), 10,
             "every netstat to have ended")


def orphaning_tool_row(project):
    """A netstat that ends leaving a child on its output: each check ends when netstat
    does, the checks go on at their pace, and the child is ended."""
    launcher = launch(project)
    launcher.expect("parado", start=True, stop=False, browser=False)
    orphans = os.path.join(project.tools, "netstat.orphan")
    open(orphans, "w").close()
    runs = netstat_runs(project)
    wait_for(lambda: netstat_runs(project) >= runs + 3, 10, "three more status checks")
    with open(orphans) as f:
        left = [int(p) for p in f.read().split()]
    os.remove(orphans)
    assert left, "netstat left no child"
    wait_for(lambda: not any(running(*left).values()), 10,
             lambda: f"the children netstat left to end: {running(*left)}")
    launcher.expect("parado", start=True, stop=False, browser=False)


def job_failure_row(rule, call):
    def row(project):
        launcher = launch(project, rule)
        pid = start_and_wait(project, launcher)
        launcher.click("stop")
        clicked = time.monotonic()
        expect_marks(project, call)
        launcher.wait_status("parado", timeout=10)
        assert time.monotonic() - clicked < 6, "Parar held the window past the grace"
        assert not port_open(project.port), "the port is open after Parar"
        wait_for(lambda: running(pid) == {pid: False}, 5, "the server to have ended")
        check_log_closed(project, "server-after.log")
    return row


def no_kill_row(project):
    """Every way to end the server fails (its job, its handle, taskkill): Parar holds the
    window no longer than the grace, shows no box, and the status shows the server,
    which runs on, as started by other means."""
    launcher = launch(project, "call=TerminateJobObject;call=TerminateProcess path=*python.exe;"
                               "call=CreateProcessW path=*taskkill.exe")
    pid = start_and_wait(project, launcher)
    project.set_listener(pid)
    project.set_processes({pid: f'"{winpath(project.python)}" "{winpath(project.run_prod)}"'})
    launcher.click("stop")
    clicked = time.monotonic()
    expect_marks(project, "TerminateJobObject", "CreateProcessW", "TerminateProcess")
    launcher.wait_status("rodando", timeout=10)
    assert time.monotonic() - clicked < 8, "Parar held the window past the grace"
    launcher.expect("rodando", start=False, stop=True, browser=True)
    assert message_boxes() == [], [b.text for b in message_boxes()]
    assert running(pid) == {pid: True}


def logs_folder_row(project):
    """The logs folder cannot be made: the box gives the system's own description."""
    launcher = launch(project, r"call=CreateDirectoryW path=*logs error=5")
    launcher.click("start")
    box = wait_message_box()
    expect_marks(project, "CreateDirectoryW")
    logs = os.path.dirname(project.log)
    assert box.text == START_BOX + winpath(logs) + ": " + probe("message", 5).strip(), box.text
    assert servers_running() == []


def exit_code_unknown_row(project):
    """GetExitCodeProcess failing for a server that ends at once: the early-exit box
    all the same, naming the log, with its code unknown."""
    project.configure("exit")
    launcher = launch(project, r"call=GetExitCodeProcess path=*python.exe error=6")
    launcher.click("start")
    box = wait_message_box()
    expect_marks(project, "GetExitCodeProcess")
    assert box.text == ("O sistema parou logo apos iniciar (codigo desconhecido). Veja o log em:\n"
                        + winpath(project.log)), box.text
    box.answer("OK")
    launcher.expect("parado", start=True, stop=False, browser=False)
    check_log_closed(project, "server-after.log")


def hung_pids(project, tool):
    """The PIDs of the runs of `tool` that hung as asked (its .hang file)."""
    try:
        with open(os.path.join(project.tools, f"{tool}.hang")) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def uncancelled_hung_read_row(project):
    """A netstat that hangs, and CancelIoEx failing on its output when its run is given
    up at the 30 s limit: the run still ends within seconds, netstat with it, and the
    checks go on."""
    launcher = launch(project, "call=CancelIoEx path=pipe")
    launcher.expect("parado", start=True, stop=False, browser=False)
    hang = os.path.join(project.tools, "netstat.hang")
    open(hang, "w").close()
    hung = wait_for(lambda: hung_pids(project, "netstat"), 10, "a netstat to hang")
    asked = time.monotonic()
    os.remove(hang)  # the next checks' netstat answers
    runs = netstat_runs(project)
    wait_for(lambda: not any(running(*hung).values()), 45 - (time.monotonic() - asked),
             lambda: f"the hung netstat to end (marks: {marks(project)}): {running(*hung)}",
             every=0.5)
    took = time.monotonic() - asked
    print(f"  the hung netstat ended {took:.1f} s after it was run", file=sys.stderr)
    expect_marks(project, "CancelIoEx")
    wait_for(lambda: netstat_runs(project) >= runs + 2, 10, "two more status checks")
    launcher.expect("parado", start=True, stop=False, browser=False)


def uncancelled_orphan_read_row(project):
    """A netstat that ends leaving a child on its output, and CancelIoEx failing on that
    output: the run ends all the same, with netstat's answer (another program on the
    port), the child with it, and the checks go on."""
    stranger, other = project.start_other_program()
    project.set_processes({stranger: f'"{winpath(other)}\\python.exe" "{winpath(other)}\\app.py"'})
    launcher = launch(project, "call=CancelIoEx path=pipe")
    taken = "porta em uso por outro processo"
    launcher.expect(taken, start=False, stop=False, browser=True)
    offset = trace_size(launcher)
    orphans = os.path.join(project.tools, "netstat.orphan")
    open(orphans, "w").close()

    def left():
        with open(orphans) as f:
            return [int(p) for p in f.read().split()]
    children = wait_for(left, 10, "netstat to leave a child")
    os.remove(orphans)
    expect_marks(project, "CancelIoEx")
    runs = netstat_runs(project)
    wait_for(lambda: netstat_runs(project) >= runs + 2, 20, "two more status checks")
    wait_for(lambda: not any(running(*children).values()), 10,
             lambda: f"the children netstat left to end: {running(*children)}")
    launcher.expect(taken, start=False, stop=False, browser=True)
    drawn = drawn_statuses(launcher, offset)
    assert set(drawn) <= {taken}, f"drawn since the child was left: {drawn}"


def netstats_running():
    return probe("processes", "netstat.exe").split()


def unendable_tool_row(project):
    """netstat can join no job, be resumed or be ended by its handle: each run still
    ends it (with taskkill), so that none is left behind suspended, one per check."""
    launcher = launch(project, r"call=AssignProcessToJobObject,ResumeThread,TerminateProcess "
                               r"path=*netstat.exe")
    expect_marks(project, "AssignProcessToJobObject", "ResumeThread", "TerminateProcess")
    wait_for(lambda: sum(m.startswith("ResumeThread ") for m in marks(project)) >= 3, 20,
             "three netstat runs")
    launcher.expect("parado", start=True, stop=False, browser=False)
    # Between two checks none runs.
    wait_for(lambda: netstats_running() == [], 10,
             lambda: f"no netstat running (running: {netstats_running()})", every=0.2)
    stops = taskkills(project.calls())
    assert stops and all(a[0] == "/PID" and a[2:] == ["/T", "/F"] for a in stops), stops


def jobless_tool_row(rule, call):
    def row(project):
        """netstat without a job, leaving a child on its output at every check: each
        child is ended once its run is over, none is left when the launcher ends."""
        launcher = launch(project, rule)
        launcher.expect("parado", start=True, stop=False, browser=False)
        orphans = os.path.join(project.tools, "netstat.orphan")
        open(orphans, "w").close()
        runs = netstat_runs(project)
        wait_for(lambda: netstat_runs(project) >= runs + 3, 15, "three more status checks")
        with open(orphans) as f:
            left = [int(p) for p in f.read().split()]
        os.remove(orphans)
        expect_marks(project, call)
        assert len(left) >= 2, left
        wait_for(lambda: not any(running(*left).values()), 10,
                 lambda: f"the children netstat left to end: {running(*left)}")
        launcher.expect("parado", start=True, stop=False, browser=False)
        launcher.request_close()
        assert launcher.wait_exit() == 0
        assert netstats_running() == [], netstats_running()
    return row


def jobless_hung_tool_row(project):
    """A netstat without a job that leaves a child on its output and hangs: ended at its
    run's 30 s limit, and the child with it, once the run is over."""
    launcher = launch(project, r"call=AssignProcessToJobObject path=*netstat.exe")
    launcher.expect("parado", start=True, stop=False, browser=False)
    orphans = os.path.join(project.tools, "netstat.orphan")
    for name in ("netstat.orphan", "netstat.hang"):
        open(os.path.join(project.tools, name), "w").close()
    hung = wait_for(lambda: hung_pids(project, "netstat"), 10, "a netstat to hang")
    os.remove(os.path.join(project.tools, "netstat.hang"))
    with open(orphans) as f:
        left = [int(p) for p in f.read().split()]
    os.remove(orphans)
    asked = time.monotonic()
    assert left, "netstat left no child"
    expect_marks(project, "AssignProcessToJobObject")
    wait_for(lambda: not any(running(*hung, *left).values()), 45,
             lambda: f"the hung netstat and its child to end: {running(*hung, *left)}", every=0.5)
    took = time.monotonic() - asked
    print(f"  the hung netstat and its child ended {took:.1f} s after it hung", file=sys.stderr)
    launcher.expect("parado", start=True, stop=False, browser=False)


def hung_taskkill_row(project):
    """A hung netstat that neither its job nor its handle can end, whose output cannot
    be cancelled, and taskkill hanging too (TerminateProcess failing for every process):
    the run still ends within seconds of its 30 s limit, with one taskkill for it though
    both the read and the exit wait give it up, and nothing is left running: netstat
    goes with its job when the run closes it, taskkill with its own."""
    launcher = launch(project, "call=TerminateJobObject;call=TerminateProcess;"
                               "call=CancelIoEx path=pipe")
    launcher.expect("parado", start=True, stop=False, browser=False)
    for tool in ("netstat", "taskkill"):
        open(os.path.join(project.tools, f"{tool}.hang"), "w").close()
    hung = wait_for(lambda: hung_pids(project, "netstat"), 10, "a netstat to hang")
    asked = time.monotonic()
    os.remove(os.path.join(project.tools, "netstat.hang"))  # the next checks' netstat answers
    runs = netstat_runs(project)
    # 30 s, then 2 s for the cancel, taskkill's 2 s, 2 s more for the read, and a check.
    wait_for(lambda: netstat_runs(project) > runs, 60, "the next status check", every=0.5)
    took = time.monotonic() - asked
    print(f"  the next check ran {took:.1f} s after the hung netstat", file=sys.stderr)
    assert took < 50, f"the next check ran {took:.1f} s after the hung netstat"
    expect_marks(project, "TerminateJobObject", "TerminateProcess", "CancelIoEx")
    stops = [a for a in taskkills(project.calls()) if a[:2] == ["/PID", str(hung[0])]]
    assert stops == [["/PID", str(hung[0]), "/T", "/F"]], taskkills(project.calls())
    killers = hung_pids(project, "taskkill")
    assert killers, "no taskkill hung"
    wait_for(lambda: not any(running(*hung, *killers).values()), 10,
             lambda: f"the hung netstat and taskkill to end: {running(*hung, *killers)}")
    launcher.expect("parado", start=True, stop=False, browser=False)


# Boxes the system cannot show (MessageBoxW failing), shown by Tk's own with their one
# button: name, the rule besides MessageBoxW's, the server's mode, and the start of the
# text, for the project.
UNSHOWN_BOXES = [
    ("a start that fails", r"call=CreateProcessW path=*python.exe", "listen",
     lambda project: START_BOX + winpath(project.python) + ": " + probe("message", 5).strip()),
    ("the early exit", None, "exit", lambda project: "O sistema parou logo apos iniciar"),
    ("an unexpected failure", r"call=new mode=once after=CreateFileW:*server.log", "listen",
     lambda project: "Falha inesperada em Iniciar sistema:"),
]


def unshown_box_row(rule, mode, text):
    def row(project):
        project.configure(mode)
        launcher = launch(project, "call=MessageBoxW" + (";" + rule if rule else ""))
        launcher.expect("parado", start=True, stop=False, browser=False)
        offset = trace_size(launcher)
        launcher.click("start")
        dialog = wait_tk_box(launcher, offset, text(project), 1)
        expect_marks(project, "MessageBoxW")
        dialog.click(0)
        wait_for(lambda: not tk_dialogs(), 5, "Tk's box to go")
        launcher.expect("parado", start=True, stop=False, browser=False)
        assert servers_running() == [], servers_running()
    return row


def unshown_close_question_row(button, server_runs):
    def row(project):
        """The close question the system's box cannot show: Tk's own asks it, and the
        answer is carried out."""
        launcher = launch(project, "call=MessageBoxW")
        pid = start_and_wait(project, launcher)
        offset = trace_size(launcher)
        launcher.request_close()
        dialog = wait_tk_box(launcher, offset, "Deseja parar o sistema antes de fechar?", 2)
        expect_marks(project, "MessageBoxW")
        assert launcher.process.poll() is None, "the launcher ended with the question up"
        dialog.click(button)
        assert launcher.wait_exit() == 0
        wait_for(lambda: running(pid) == {pid: server_runs}, 10,
                 f"the server {'running' if server_runs else 'ended'}")
    return row


def main_window_children():
    return len([w for w in harness.windows_titled() if w.cls == "TkTopLevel"][0].children)


def no_stacked_box_row(project):
    """A start that fails after 3 s with "Nao foi possivel iniciar o sistema: ...", and
    a second click on Iniciar sistema during it: never two boxes at once, though status
    checks fall due while the box is up; the second click acts, if at all, only once the
    box is answered."""
    launcher = launch(project, r"call=CreateProcessW path=*python.exe error=5 delay=3000")
    launcher.expect("parado", start=True, stop=False, browser=False)
    launcher.click("start")
    time.sleep(0.4)
    harness.click_rect(launcher.buttons["start"])
    box = wait_message_box()
    assert box.text.startswith(START_BOX), box.text

    def starts():
        return sum(m.startswith("CreateProcessW ") for m in marks(project))
    up = time.monotonic()
    while time.monotonic() - up < 5:  # more than two status checks, and a slow start
        boxes = message_boxes()
        assert len(boxes) == 1, f"{len(boxes)} boxes at once: {[b.text for b in boxes]}"
        assert starts() == 1, f"{starts()} starts while the box was up"
    box.answer("OK")
    # The second click acts now, or was dropped: one more box at most, alone.
    answered = time.monotonic()
    while time.monotonic() - answered < 8:
        boxes = message_boxes()
        if boxes:
            assert len(boxes) == 1 and boxes[0].text.startswith(START_BOX), \
                [b.text for b in boxes]
            boxes[0].answer("OK")
            break
    wait_for(lambda: not message_boxes(), 5, "the boxes to go")
    time.sleep(2)  # a later start would have shown its box by now
    assert message_boxes() == [], [b.text for b in message_boxes()]
    assert starts() <= 2, f"{starts()} starts for two clicks"
    print(f"  {starts()} starts for the two clicks", file=sys.stderr)
    launcher.expect("parado", start=True, stop=False, browser=False)
    assert servers_running() == [], servers_running()


def outlived_stop_row(project):
    """Parar of a server started by other means, with taskkill and PowerShell both hung:
    the window comes back once Parar's own bounds are spent (the 5 s grace, 0.5 s and
    the scan's 30 s), the server that outlived it still known as this project's
    ("rodando", Parar enabled) without a second lookup of its PID; closing then asks."""
    server, _ = start_by_other_means(project)
    launcher = launch(project)
    launcher.expect("rodando", start=False, stop=True, browser=True)
    plain = main_window_children()
    for tool in ("taskkill", "powershell"):
        open(os.path.join(project.tools, f"{tool}.hang"), "w").close()
    offset = trace_size(launcher)
    before = len(project.calls())
    launcher.click("stop")
    clicked = time.monotonic()
    wait_for(lambda: main_window_children() > plain, 10, "the busy window")
    wait_for(lambda: main_window_children() == plain, 50 - (time.monotonic() - clicked),
             "the busy window to go", every=0.5)
    took = time.monotonic() - clicked
    print(f"  the window came back {took:.1f} s after Parar", file=sys.stderr)
    assert took < 45, f"the window came back {took:.1f} s after Parar"
    launcher.expect("rodando", start=False, stop=True, browser=True)
    drawn = drawn_statuses(launcher, offset)
    assert "porta em uso por outro processo" not in drawn, f"drawn since Parar: {drawn}"
    asked = [a for name, a in project.calls()[before:] if name == "powershell"]
    assert len(asked) == 1 and "ProcessId = " not in asked[0][2], \
        f"PowerShell asked more than the scan: {asked}"
    assert running(server) == {server: True}
    launcher.request_close()
    box = wait_message_box()
    assert box.text == "Deseja parar o sistema antes de fechar?", box.text
    box.answer("No")
    assert launcher.wait_exit() == 0
    assert running(server) == {server: True}


def held_stop_allocation_row(project):
    """An allocation failing on the window's thread right after the click on Parar, for
    the hold's own worker thread, and a Parar slow to end the server (its job refusing
    for 1 s): Parar runs all the same, on the window's thread without the busy look,
    and ends the server; no box, and the log is let go."""
    launcher = launch(project, "call=new mode=once thread=first after=SetCapture@2;"
                               "call=TerminateJobObject mode=once delay=1000")
    pid = start_and_wait(project, launcher)
    time.sleep(2)  # the start's hold is long over, a check or two later
    assert marks(project) == [], f"failed before Parar: {marks(project)}"
    plain = main_window_children()
    launcher.click("stop")
    clicked = time.monotonic()
    expect_marks(project, "new")
    # Parar's hold goes on after the server has ended, with the status check that ends
    # it, which has a worker and shows the busy look at once, the hold being older than
    # its 0.3 s. Only a busy window seen while the port is open still afterwards was
    # there while the server ran: the window is looked at first, the port after.
    while True:
        busy = main_window_children() != plain
        boxes = [b.text for b in message_boxes()]
        if not port_open(project.port):
            break
        assert not busy, "the busy window showed while the server ran"
        assert boxes == [], boxes
        assert time.monotonic() - clicked < 15, "the server's port is still open"
        time.sleep(0.1)
    expect_marks(project, "TerminateJobObject")
    launcher.expect("parado", start=True, stop=False, browser=False)
    assert message_boxes() == [], [b.text for b in message_boxes()]
    assert running(pid) == {pid: False}
    check_log_closed(project, "server-after.log")
    failed = [m.split(" ")[0] for m in marks(project)]
    assert failed == ["new", "TerminateJobObject"], marks(project)


def no_waiter_row(project):
    """No thread for the browser waiter at Iniciar; the port answered, and the server is
    ended from outside later, within the early-exit window: no early-exit box, for a
    server that came up."""
    launcher = launch(project, r"call=_beginthreadex mode=once after=CreateProcessW:*python.exe")
    launcher.expect("parado", start=True, stop=False, browser=False)
    launcher.click("start")
    clicked = time.monotonic()
    wait_for(lambda: port_open(project.port), 10, "the server's port")
    pid = int(wait_for(lambda: project.logged("pid"), 5, "the server's PID")[-1])
    expect_marks(project, "_beginthreadex")
    time.sleep(2.5)  # a status check while the port answers
    assert port_open(project.port)
    probe("end", pid)
    took = time.monotonic() - clicked
    assert took < 9, f"ended {took:.1f} s after the start, past the early-exit window"
    launcher.wait_status("parado")
    time.sleep(3.5)  # two more status checks
    assert message_boxes() == [], [b.text for b in message_boxes()]
    launcher.expect("parado", start=True, stop=False, browser=False)
    assert project.opened_urls() == [], project.opened_urls()
    check_log_closed(project, "server-after.log")


ROWS = [
    *((name, launch_failure_row(rule, calls, error))
      for name, rule, calls, error in LAUNCH_FAILURES),
    ("an allocation fails once after server.log is opened", allocation_after_log_row),
    ("an allocation fails in the browser waiter", allocation_in_waiter_row),
    ("WaitForSingleObject fails on the child's check", failed_wait_row),
    ("WSAStartup fails once", winsock_once_row),
    ("Parar of a server started by other means, PowerShell answering after 6 s",
     slow_scan_row),
    ("DuplicateHandle fails in a tool run", tool_handle_row),
    ("a tool printing 100 MB", flooding_tool_row),
    ("a tool that ends leaving a child on its output", orphaning_tool_row),
    ("the server's job cannot be made",
     job_failure_row("call=CreateJobObjectW", "CreateJobObjectW")),
    ("the server cannot join its job",
     job_failure_row(r"call=AssignProcessToJobObject path=*python.exe",
                     "AssignProcessToJobObject")),
    ("the server's job cannot be ended",
     job_failure_row("call=TerminateJobObject", "TerminateJobObject")),
    ("every way to end the server fails", no_kill_row),
    ("the logs folder cannot be made", logs_folder_row),
    ("GetExitCodeProcess fails for a server that ends at once", exit_code_unknown_row),
    ("CancelIoEx fails for a hung tool's output", uncancelled_hung_read_row),
    ("CancelIoEx fails for the output a tool's child holds", uncancelled_orphan_read_row),
    ("a tool that can join no job, be resumed or be ended", unendable_tool_row),
    ("a tool without a job, its job not made, leaves nothing",
     jobless_tool_row("call=CreateJobObjectW", "CreateJobObjectW")),
    ("a tool without a job, unable to join it, leaves nothing",
     jobless_tool_row(r"call=AssignProcessToJobObject path=*netstat.exe",
                      "AssignProcessToJobObject")),
    ("a hung tool without a job, its child on its output", jobless_hung_tool_row),
    ("a hung tool that nothing ends, its output not cancelled, taskkill hung too",
     hung_taskkill_row),
    ("the server can join no job, be resumed or be ended, taskkill cannot start",
     unendable_server_row),
    *((f"a box the system cannot show: {name}", unshown_box_row(rule, mode, text))
      for name, rule, mode, text in UNSHOWN_BOXES),
    ("the close question the system cannot show, answered No",
     unshown_close_question_row(1, True)),
    ("the close question the system cannot show, answered Yes",
     unshown_close_question_row(0, False)),
    ("a start that fails slowly, clicked twice", no_stacked_box_row),
    ("Parar of a server started by other means, taskkill and PowerShell hung",
     outlived_stop_row),
    ("an allocation fails in the hold's machinery at Parar", held_stop_allocation_row),
    ("no thread for the browser waiter, the server ended from outside later", no_waiter_row),
]


def main():
    args = harness.args
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--helpers", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--project-name", default=harness.PROJECT_NAME)
    parser.add_argument("--screenshot")
    parser.add_argument("only", nargs="*")
    parser.parse_args(namespace=args)
    args.work = os.path.abspath(args.work)
    results = []
    for number, (name, row) in enumerate(ROWS):
        if args.only and not any(part in name for part in args.only):
            continue
        began = time.monotonic()
        project = harness.Project(f"fault-{number}")
        try:
            row(project)
            failure = None
        except Exception:  # noqa: BLE001  (any failure fails the row, the table goes on)
            failure = traceback.format_exc()
        finally:
            project.clean_up()
        took = time.monotonic() - began
        if failure:
            print(f"FAIL {name} ({took:.1f} s):\n  " + failure.replace("\n", "\n  "))
        else:
            print(f"ok   {name} ({took:.1f} s)")
        results.append(failure is None)
    print(f"{results.count(True)} of {len(results)} rows passed")
    return 0 if results and all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
