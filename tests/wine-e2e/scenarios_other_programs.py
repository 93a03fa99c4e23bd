"""Scenarios with other programs: a server of the project started by other means,
look-alikes of it, another program on the port, a PowerShell that hangs."""
import os
import shutil
import time

from harness import (
    centre, message_boxes, port_open, probe, running, taskkills, wait_for, wait_message_box,
    windows_titled, winpath, x11)


def scenario_other_means(project):
    """A server of this project started by other means, found through netstat
    ("LISTENING", then a translated "ESCUTANDO") and PowerShell: "rodando", its command
    line looked up once; Stop ends its tree first, then those of every other server of
    the project the scan lists with one taskkill, and nothing else. Then one whose first
    lookup fails ("rodando" all the same, once a later check has asked again), whose
    listener goes and comes back (looked up once more), whose window closed asks
    whether to stop it (No), and which at last ends on its own: "parado", and closing
    asks nothing and ends nothing."""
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
        assert names == ["taskkill", "powershell", "taskkill"], calls
        assert calls[0][1] == ["/PID", str(server), "/T", "/F"], calls[0]
        scan = calls[1][1]
        assert scan[:2] == ["-NoProfile", "-Command"] and "ProcessId = " not in scan[2], scan
        assert calls[2][1] == ["/PID", str(helpers[0]), "/PID", str(helpers[1]), "/T", "/F"], \
            calls[2]
        states = running(server, *helpers, stranger)
        assert states == {server: False, **{h: False for h in helpers}, stranger: True}, states

    # One more, alone on the port, that the launcher will not be asked to stop. Its
    # first lookup cannot run (PowerShell fails once): that tells nothing of it, and a
    # later check asks again.
    server = project.start_process(project.python, project.run_prod, "server-alone.out")
    wait_for(lambda: port_open(project.port), 10, "the server's port")
    project.set_processes({server: f'"{winpath(project.python)}" "{winpath(project.run_prod)}"'})
    phase = len(project.calls())

    def lookups():
        return [a for name, a in project.calls()[phase:] if name == "powershell"]
    fail = os.path.join(project.tools, "powershell.fail")
    open(fail, "w").close()
    project.set_listener(server)
    launcher.expect("rodando", start=False, stop=True, browser=True)
    assert not os.path.exists(fail), "PowerShell never failed"
    assert len(lookups()) == 2, lookups()
    # Its listener goes, and the same PID listens again: looked up anew, once.
    project.set_netstat([])
    launcher.expect("parado", start=True, stop=False, browser=False)
    project.set_listener(server)
    launcher.expect("rodando", start=False, stop=True, browser=True)
    runs = sum(1 for name, _ in project.calls() if name == "netstat")
    wait_for(lambda: sum(1 for name, _ in project.calls() if name == "netstat") >= runs + 2, 6,
             "two more status checks")
    assert len(lookups()) == 3, lookups()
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
    taskkill is asked for this project's servers only (the known one first), and the
    look-alikes run on."""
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
    expected = [pids[what] for what in servers]
    assert stops == [["/PID", str(server), "/T", "/F"],
                     [word for pid in expected for word in ("/PID", str(pid))] + ["/T", "/F"]], \
        f"taskkill runs: {stops}, server {server}, others {expected}, look-alikes " \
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
    time.sleep(1.5)  # what the clicks could have done is done by now
    assert message_boxes() == [], "a disabled button acted"
    assert not os.path.exists(project.log), "a server was started"
    assert taskkills(project.calls()) == [], "something was stopped"
    launcher.click("browser")
    wait_for(project.opened_urls, 10, "the browser")
    time.sleep(1)  # a second request would have come by now
    assert project.opened_urls() == [f"http://localhost:{project.port}/ open"]

    launcher.request_close()
    assert launcher.wait_exit() == 0
    assert running(stranger) == {stranger: True} and port_open(project.port)


def scenario_hung_powershell(project):
    """Another program on the port while PowerShell never answers: the command-line
    lookup is given up 30 s after it began, the port-taken display follows within
    about 35 s, the hung PowerShell is ended, and the window answers again: the checks
    that follow do not ask the hung lookup again."""
    launcher = project.launch()
    launcher.expect("parado", start=True, stop=False, browser=False)
    hang = os.path.join(project.tools, "powershell.hang")
    open(hang, "w").close()
    stranger, _ = project.start_other_program()
    began = time.monotonic()

    def hung_pids():
        with open(hang) as f:
            return [int(p) for p in f.read().split()]
    hung = wait_for(hung_pids, 10, "PowerShell to be asked")
    launcher.wait_status("porta em uso por outro processo", timeout=40)
    took = time.monotonic() - began
    assert 28 <= took <= 36, f"the port-taken display came after {took:.1f} s"
    assert not any(running(*hung).values()), "the hung PowerShell still runs"
    time.sleep(4)  # two more checks would have asked by now
    assert hung_pids() == hung, f"PowerShell asked again: {hung_pids()}"

    # Answering again: a click acts at once, the status checks go on.
    launcher.click("browser")
    wait_for(project.opened_urls, 5, "the browser")
    launcher.expect("porta em uso por outro processo", start=False, stop=False, browser=True)
    launcher.request_close()
    assert launcher.wait_exit() == 0
    assert running(stranger) == {stranger: True}


def scenario_held_stop(project):
    """Parar of a server started by other means whose taskkill does not end it: the
    window is held to the end of the 5 s grace. A click on "Iniciar sistema", shown
    disabled, at once, and another once the busy cursor shows, never act: though netstat
    lists the server no more by the end of the hold and the window then shows "parado",
    no start follows (no box, no server log)."""
    server = project.start_process(project.python, project.run_prod, "server.out")
    wait_for(lambda: port_open(project.port), 10, "the server's port")
    project.set_listener(server)
    project.set_processes({server: f'"{winpath(project.python)}" "{winpath(project.run_prod)}"'})
    launcher = project.launch()
    launcher.expect("rodando", start=False, stop=True, browser=True)
    cursor = x11.Cursor()

    def children():
        return len([w for w in windows_titled() if w.cls == "TkTopLevel"][0].children)
    try:
        x11.move_to(*centre(launcher.buttons["start"]))
        idle, plain = cursor.serial(), children()
        hang = os.path.join(project.tools, "taskkill.hang")
        open(hang, "w").close()
        launcher.click("stop")
        clicked = time.monotonic()
        wait_for(lambda: os.path.getsize(hang) > 0, 10, "taskkill to be asked")
        # netstat lists the server no more, as if it had ended late: the check that ends
        # the Stop shows "parado", while its port still answers a start (with a box).
        project.set_netstat([])
        launcher.click("start")
        wait_for(lambda: children() > plain and cursor.serial() != idle, 5,
                 "the busy window and cursor")
        assert time.monotonic() - clicked < 4.5, "the clicks came after the hold"
        launcher.click("start")

        launcher.expect("parado", start=True, stop=False, browser=False)
        time.sleep(2)  # more than one status check later
        launcher.expect("parado", start=True, stop=False, browser=False)
        assert not os.path.exists(project.log), f"a server was started: {project.log_text()}"
        assert message_boxes() == [], [b.text for b in message_boxes()]
        # Gone with the hold (Wine's arrow then may be another cursor than before it).
        assert children() == plain, "the busy window is still there"
    finally:
        cursor.close()
    launcher.request_close()
    assert launcher.wait_exit() == 0
