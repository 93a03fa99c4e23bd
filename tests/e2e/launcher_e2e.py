"""The real launcher binary, placed in a project's subfolder and driven by mouse clicks
on its real buttons under an X server of its own.

usage: launcher_e2e.py VASKEL STAND_IN_SERVER [SCREENSHOT]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x11  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.25)
        return s.connect_ex(("127.0.0.1", port)) == 0


def write_tool(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def read_text(path):
    """The file's text; empty while it is not there."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def logged_pid(log):
    with open(log) as f:
        pids = [int(line.split()[1]) for line in f if line.startswith("pid ")]
    return pids[-1] if pids else None


def running_processes(entry, wanted):
    """PIDs of the running processes (zombies aside) whose /proc/PID/`entry` (cmdline or
    environ), split into its NUL-separated items, satisfies `wanted`."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/{entry}", "rb") as f:
                items = f.read().split(b"\0")
            with open(f"/proc/{name}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if wanted(items) and state not in ("Z", "X"):
            pids.append(int(name))
    return pids


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def main():
    vaskel, stand_in = sys.argv[1], sys.argv[2]
    shot = sys.argv[3] if len(sys.argv) > 3 else None
    tmp = tempfile.mkdtemp(prefix="vaskel-e2e-")
    project = os.path.join(tmp, "meu projeto ção")
    tools = os.path.join(tmp, "tools")
    os.makedirs(os.path.join(project, "launcher"))
    os.makedirs(tools)
    port = free_port()
    shutil.copy(stand_in, os.path.join(project, "run_prod.py"))
    with open(os.path.join(project, "config.env"), "w") as f:
        f.write(f"FLASK_PORT={port}\n")
    exe = os.path.join(project, "launcher", "vaskel")
    shutil.copy(vaskel, exe)
    urls = os.path.join(tools, "urls")
    write_tool(os.path.join(tools, "xdg-open"), f'echo "$1" >> "{urls}"\n')
    env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
    log = os.path.join(project, "logs", "server.log")

    xserver = x11.start_private_server()
    env["DISPLAY"] = os.environ["DISPLAY"]
    watcher = x11.MapWatcher()
    launcher = subprocess.Popen([exe], env=env, cwd=tmp)
    try:
        window, (start, stop, _) = x11.launcher_window()
        disabled = x11.look(stop)  # nothing runs: Parar is disabled

        # The first frame is the final one: the window is mapped at the size it keeps.
        first = watcher.first_mapped_size(window)
        assert first == x11.window_size(window), f"first mapped at {first}, " \
            f"now {x11.window_size(window)}"
        watcher.close()

        # Start: the server runs from the project folder and the browser is asked once.
        x11.click(*start)
        x11.wait_for(lambda: port_open(port), 10, "the server's port")
        page = urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5).read()
        assert page == b"stand-in\n", page
        x11.wait_for(lambda: read_text(urls).endswith("\n"), 5, "the browser")
        time.sleep(1.6)  # one periodic check later the display is unchanged
        assert read_text(urls) == f"http://localhost:{port}\n", read_text(urls)
        if shot:
            x11.screenshot(os.environ["DISPLAY"], shot)

        # Stop: the port closes.
        x11.click(*stop)
        x11.wait_for(lambda: not port_open(port), 3, "the port to close")
        first = logged_pid(log)
        # The port closes as the server ends, a moment before the launcher has reaped it.
        x11.wait_for(lambda: not alive(first), 3, "the server to end after Stop")

        # Close while running, answer Yes: the server stops, then the launcher ends.
        x11.wait_for(lambda: x11.look(stop) == disabled, 5, "Parar disabled (parado)")
        x11.click(*start)
        x11.wait_for(lambda: port_open(port), 10, "the server's port again")
        second = logged_pid(log)
        x11.close_answering_yes(window)
        assert launcher.wait(timeout=10) == 0
        assert not port_open(port), "port still open after closing with Yes"
        assert not alive(second), "server still running after closing with Yes"
        print("launcher end to end: all steps passed")
    finally:
        if launcher.poll() is None:
            launcher.kill()
        for pid in filter(None, [logged_pid(log) if os.path.exists(log) else None]):
            if alive(pid):
                os.killpg(pid, 9)
        xserver.terminate()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
