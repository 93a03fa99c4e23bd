"""The real launcher binary, placed in a project's subfolder and driven by mouse clicks
on its real buttons under an X server of its own.

usage: launcher_e2e.py VASKEL STAND_IN_SERVER [SCREENSHOT]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x11  # noqa: E402
from support import (  # noqa: E402
    alive, expect_own_server, free_port, logged_pid, make_project, port_open, read_text,
    stand_in_opener)


def main():
    vaskel, stand_in = sys.argv[1], sys.argv[2]
    shot = sys.argv[3] if len(sys.argv) > 3 else None
    tmp = tempfile.mkdtemp(prefix="vaskel-e2e-")
    project = make_project(os.path.join(tmp, "meu projeto ção"), free_port(), stand_in,
                           exe=vaskel)
    port, exe, log = project.port, project.exe, project.log
    urls = os.path.join(tmp, "tools", "urls")
    env = stand_in_opener(os.path.join(tmp, "tools"), record=urls)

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
        expect_own_server(port, project.dir)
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
        pid = logged_pid(log)
        if pid and alive(pid):
            os.killpg(pid, 9)
        xserver.terminate()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
