"""The real launcher beside servers of its project that it did not start: the example
Flask project (reloader on) started by hand in a session of its own, with a task of the
project running too, and look-alikes that must be left alone; then two projects whose
folders differ only in letter case, each with its server started by hand. By clicks
under an X server of its own; what the window shows is read from the look of its Parar
button.

usage: by_hand_e2e.py VASKEL EXAMPLE_RUN_PROD STAND_IN_SERVER
"""
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x11  # noqa: E402
from support import (  # noqa: E402
    expect_own_server, free_port, kill_processes, make_project, port_open, running_processes,
    stand_in_opener)

MARK = "VASKEL_E2E_MARK"


def marked_processes(mark):
    """The running processes (zombies aside) started with `mark` in their environment,
    or started by one of them: what belongs to the servers this test started."""
    return running_processes("environ", lambda environ: f"{MARK}={mark}".encode() in environ)


def main():
    vaskel, run_prod, stand_in = sys.argv[1:4]
    python = sys.executable
    tmp = tempfile.mkdtemp(prefix="vaskel-by-hand-")
    project = make_project(os.path.join(tmp, "projeto à mão"), free_port(), run_prod,
                           settings="FLASK_DEBUG=1\n", exe=vaskel)
    # Another project, whose name starts like this one's.
    sibling = make_project(project.dir + "-old", free_port(), stand_in)
    port, other_port, exe, script = project.port, sibling.port, project.exe, project.script
    for folder in ("tarefas", os.path.join("venv", "bin")):
        os.makedirs(os.path.join(project.dir, folder))
    task = os.path.join(project.dir, "tarefas", "main.py")
    with open(task, "w") as f:
        f.write("import time\ntime.sleep(300)\n")
    os.symlink(python, os.path.join(project.dir, "venv", "bin", "python3"))

    mark = uuid.uuid4().hex
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    by_hand = dict(quiet, start_new_session=True, env=dict(os.environ, **{MARK: mark}))
    started = []

    def start(args, cwd, **how):
        started.append(subprocess.Popen(args, cwd=cwd, **how))
        return started[-1]

    xserver = x11.start_private_server()
    env = stand_in_opener(os.path.join(tmp, "tools"))
    launcher = None
    try:
        # Look-alikes: an editor-like program and Python running code of its own, both
        # naming the script, and the other project's server.
        look_alikes = [
            start(["tail", "-f", script], tmp, **quiet),
            start([python, "-c", "import time; time.sleep(300)", script], project.dir, **quiet),
            start([python, sibling.script], sibling.dir, **quiet),
        ]
        x11.wait_for(lambda: port_open(other_port), 20, "the other project's server")
        expect_own_server(other_port, sibling.dir)

        launcher = subprocess.Popen([exe], env=env, cwd=tmp)
        window, (_, stop, _) = x11.launcher_window()
        x11.run("xdotool", "mousemove", "0", "0")  # no button under the pointer
        disabled = x11.steady_look(stop)  # nothing runs: Parar is disabled

        # The server as a user starts it in a terminal, with the venv's interpreter and
        # the script relative to the project folder, and a task of the project by its
        # full path from elsewhere.
        start(["venv/bin/python3", "run_prod.py"], project.dir, **by_hand)
        start([python, "-u", task], "/", **by_hand)
        x11.wait_for(lambda: port_open(port), 30, "Flask's port")
        expect_own_server(port, project.dir)
        x11.wait_for(lambda: len(marked_processes(mark)) == 3, 30,
                     "Flask, its reloader and the task")
        x11.wait_for(lambda: x11.look(stop) != disabled, 5, "Parar enabled (rodando)")

        x11.click(*stop)
        x11.run("xdotool", "mousemove", "0", "0")
        x11.wait_for(lambda: not port_open(port), 10, "the port to close")
        x11.wait_for(lambda: not marked_processes(mark), 10, "no process of the project")
        for p in look_alikes:
            assert p.poll() is None, f"look-alike {p.args} ended"
        assert port_open(other_port), "the other project's server was stopped"
        x11.wait_for(lambda: x11.look(stop) == disabled, 5, "Parar disabled (parado)")

        # Started another way: the system's interpreter, the script's full path. Closing
        # asks, and Yes stops it.
        start([python, script], tmp, **by_hand)
        x11.wait_for(lambda: port_open(port), 30, "Flask's port again")
        x11.wait_for(lambda: x11.look(stop) != disabled, 5, "Parar enabled again")
        x11.close_answering_yes(window)
        assert launcher.wait(timeout=20) == 0
        assert not port_open(port), "port still open after closing with Yes"
        x11.wait_for(lambda: not marked_processes(mark), 5, "no process of the project")
        for p in look_alikes:
            assert p.poll() is None, f"look-alike {p.args} ended"

        # Two projects whose folders differ only in letter case: on Linux two folders.
        # Each server started by hand, meuapp's from its launcher's folder, as "../".
        lower = make_project(os.path.join(tmp, "meuapp"), free_port(), stand_in, exe=vaskel)
        upper = make_project(os.path.join(tmp, "MeuApp"), free_port(), stand_in)
        upper_mark = uuid.uuid4().hex
        other_server = start([python, upper.script], upper.dir, **dict(
            by_hand, env=dict(os.environ, **{MARK: upper_mark})))
        x11.wait_for(lambda: port_open(upper.port), 20, "MeuApp's server")
        launcher = subprocess.Popen([lower.exe], env=env, cwd=tmp)
        window, (_, stop, _) = x11.launcher_window()
        x11.run("xdotool", "mousemove", "0", "0")
        disabled = x11.steady_look(stop)
        start([python, os.path.join("..", "run_prod.py")], os.path.dirname(lower.exe), **by_hand)
        x11.wait_for(lambda: port_open(lower.port), 20, "meuapp's server")
        x11.wait_for(lambda: x11.look(stop) != disabled, 5, "Parar enabled for ../run_prod.py")
        x11.click(*stop)
        x11.run("xdotool", "mousemove", "0", "0")
        x11.wait_for(lambda: not port_open(lower.port), 10, "meuapp's port to close")
        x11.wait_for(lambda: not marked_processes(mark), 10, "no process of meuapp")
        x11.wait_for(lambda: x11.look(stop) == disabled, 5, "Parar disabled (parado)")
        assert other_server.poll() is None, "Parar in meuapp ended MeuApp's server"
        assert port_open(upper.port), "MeuApp's port closed"
        x11.request_close(window)
        assert launcher.wait(timeout=20) == 0
        kill_processes(marked_processes(upper_mark))
        print("servers started by hand: all steps passed")
    finally:
        if launcher and launcher.poll() is None:
            launcher.kill()
        kill_processes(marked_processes(mark))
        for p in started:
            if p.poll() is None:
                p.kill()
            p.wait()
        xserver.terminate()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
