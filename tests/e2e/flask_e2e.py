"""The real launcher on the example Flask project, clicked through under an X server of
its own: with Flask's reloader on (a second process holds the port) and off, Start
serves the page, and Stop closes the port and leaves no process of the project.

usage: flask_e2e.py VASKEL EXAMPLE_RUN_PROD
"""
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x11  # noqa: E402
from support import (  # noqa: E402
    expect_own_server, free_port, kill_processes, make_project, port_open, project_processes,
    stand_in_opener)


def one_round(vaskel, run_prod, tmp, env, reloader):
    reloader_word = "com" if reloader else "sem"
    project = make_project(os.path.join(tmp, f"projeto flask {reloader_word} reloader"),
                           free_port(), run_prod, settings=f"FLASK_DEBUG={int(reloader)}\n",
                           exe=vaskel)
    port, exe, script = project.port, project.exe, project.script
    launcher = subprocess.Popen([exe], env=env, cwd=tmp)
    try:
        window, (start, stop, _) = x11.launcher_window()

        x11.click(*start)
        x11.wait_for(lambda: port_open(port), 20, "Flask's port")
        expect_own_server(port, project.dir)
        page = urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=30).read()
        assert b"O sistema de exemplo esta rodando" in page, \
            f"port {port} answered with a page not the example's: {page[:300]!r}"
        expected = 2 if reloader else 1
        x11.wait_for(lambda: len(project_processes(script)) == expected, 30,
                     f"{expected} processes of the project")

        x11.click(*stop)
        # Stop returns once the whole group has gone; the click's own latency aside.
        x11.wait_for(lambda: not port_open(port), 10, "the port to close")
        x11.wait_for(lambda: not project_processes(script), 2, "no process of the project")

        x11.request_close(window)  # stopped: no question
        assert launcher.wait(timeout=10) == 0
    finally:
        if launcher.poll() is None:
            launcher.kill()
        kill_processes(project_processes(script))


def main():
    vaskel, run_prod = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="vaskel-flask-")
    xserver = x11.start_private_server()
    env = stand_in_opener(os.path.join(tmp, "tools"))
    try:
        for reloader in (True, False):
            one_round(vaskel, run_prod, tmp, env, reloader)
            print(f"Flask {'with' if reloader else 'without'} its reloader: all steps passed")
    finally:
        xserver.terminate()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
