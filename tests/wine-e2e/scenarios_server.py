"""Scenarios of the launcher's own server: start, stop, closing with it running,
an early exit and the environment it gets."""
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

from harness import (
    WINE, args, check_log_closed, message_boxes, new_windows, port_open, probe, running,
    taskkills, wait_for, wait_message_box, winpath, x11)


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


def scenario_early_exit(project):
    """The box tells of a server that never came up: one that ends right after its start
    before its port ever answered, whatever its code (the stopped display and one error
    box with the code and the log's path; the log is let go); not one that answered and
    was then ended by another launcher's Parar or from outside (taskkill's /F leaves code
    1, as an error does)."""
    def by_another_launcher(first, pid):
        project.set_listener(pid)
        project.set_processes({pid: f'"{winpath(project.python)}" "{winpath(project.run_prod)}"'})
        second = project.launch()
        second.expect("rodando", start=False, stop=True, browser=True)
        second.click("stop")
        wait_for(lambda: not running(pid)[pid], 10, "the server ended by the second Parar")
        project.set_netstat([])
        second.expect("parado", start=True, stop=False, browser=False)
        second.request_close()
        assert second.wait_exit() == 0

    def from_outside(first, pid):
        probe("end", pid)

    port = project.port
    rows = [
        ("exit", 3, None, f"(codigo 3). Veja o log em:\n{winpath(project.log)}"),
        ("exit", 0, None,
         f"(codigo 0) sem nunca atender na porta {port}. Veja o log em:\n{winpath(project.log)}"),
        ("listen", None, by_another_launcher, None),
        ("listen", None, from_outside, None),
    ]
    for n, (mode, code, end, box_text) in enumerate(rows):
        print(f"early exit: {mode} {code} {end and end.__name__}", file=sys.stderr)
        project.configure(mode, exit_code=code)
        if os.path.exists(project.opened):
            os.remove(project.opened)
        launcher = project.launch()
        launcher.expect("parado", start=True, stop=False, browser=False)
        launcher.click("start")
        if end:
            # Once the launcher has seen the port answer: its waiter opened the browser.
            wait_for(project.opened_urls, 10, "the browser")
            end(launcher, int(project.logged("pid")[-1]))
        else:
            box = wait_message_box(10)
            assert box.text == "O sistema parou logo apos iniciar " + box_text, box.text
            box.answer("OK")
            wait_for(lambda: not message_boxes(), 5, "the message box to go")
        launcher.wait_status("parado")
        time.sleep(3.5)  # two more status checks: the box came once, or not at all
        assert message_boxes() == [], [b.text for b in message_boxes()]
        launcher.expect("parado", start=True, stop=False, browser=False)
        check_log_closed(project, f"server-{n}.log")
        launcher.request_close()
        assert launcher.wait_exit() == 0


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
            time.sleep(1.5)  # the server, left running, goes on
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
