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
from launcher_e2e import free_port, port_open, running_processes, write_tool  # noqa: E402


def project_processes(script):
    """PIDs of the running processes (zombies aside) whose command line names `script`."""
    return running_processes("cmdline", lambda args: script.encode() in args)


def one_round(vaskel, run_prod, tmp, env, reloader):
    project = os.path.join(tmp, f"projeto flask {'com' if reloader else 'sem'} reloader")
    os.makedirs(os.path.join(project, "launcher"))
    script = os.path.join(project, "run_prod.py")
    shutil.copy(run_prod, script)
    port = free_port()
    with open(os.path.join(project, "config.env"), "w") as f:
        f.write(f"FLASK_PORT={port}\nFLASK_DEBUG={1 if reloader else 0}\n")
    exe = os.path.join(project, "launcher", "vaskel")
    shutil.copy(vaskel, exe)
    launcher = subprocess.Popen([exe], env=env, cwd=tmp)
    try:
        window, (start, stop, _) = x11.launcher_window()

        x11.click(*start)
        x11.wait_for(lambda: port_open(port), 20, "Flask's port")
        page = urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=30).read()
        assert b"O sistema de exemplo esta rodando" in page, page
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
        for pid in project_processes(script):
            os.kill(pid, 9)


def main():
    vaskel, run_prod = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="vaskel-flask-")
    tools = os.path.join(tmp, "tools")
    os.makedirs(tools)
    write_tool(os.path.join(tools, "xdg-open"), "exit 0\n")
    xserver = x11.start_private_server()
    env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
    try:
        for reloader in (True, False):
            one_round(vaskel, run_prod, tmp, env, reloader)
            print(f"Flask {'with' if reloader else 'without'} its reloader: all steps passed")
    finally:
        xserver.terminate()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
