"""The real launcher while an action holds its window: Parar of a server that ignores
SIGTERM holds it for the 5 s grace, and clicks made meanwhile on the buttons it showed
disabled, or after the busy cursor came, never act. The periodic checks, short holds,
leave the cursor as it is.

usage: held_window_e2e.py VASKEL STAND_IN_SERVER
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x11  # noqa: E402
from support import (  # noqa: E402
    alive, expect_own_server, free_port, logged_pid, logged_pids, make_project, port_open,
    read_text, stand_in_opener)


def main():
    vaskel, stand_in = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="vaskel-held-")
    project = make_project(os.path.join(tmp, "projeto"), free_port(), stand_in,
                           settings="IGNORE_TERM=1\n", exe=vaskel, exe_at="vaskel")
    port, exe, log = project.port, project.exe, project.log
    urls = os.path.join(tmp, "tools", "urls")
    env = stand_in_opener(os.path.join(tmp, "tools"), record=urls)

    xserver = x11.start_private_server()
    env["DISPLAY"] = os.environ["DISPLAY"]
    launcher = subprocess.Popen([exe], env=env, cwd=tmp)
    cursor = inside = None
    try:
        window, (start, stop, browser) = x11.launcher_window()
        stopped_stop = x11.look(stop)  # parado: Parar disabled

        # Checks every 1.5 s hold the window for a moment: with the pointer on it, the
        # cursor keeps its look through two of them, and no busy window is mapped.
        cursor = x11.Cursor()
        inside = x11.MapWatcher(parent=x11.tree(window)[0][1])
        x11.move_to(*start)
        idle = x11.wait_for(lambda: cursor.serial(), 5, "the cursor")
        end = time.monotonic() + 3.2
        while time.monotonic() < end:
            assert cursor.serial() == idle, "the cursor changed during a periodic check"
            time.sleep(0.005)
        assert inside.maps() == 0, "a busy window came during the periodic checks"

        x11.click(*start)
        x11.wait_for(lambda: port_open(port), 10, "the server's port")
        expect_own_server(port, project.dir)
        x11.wait_for(lambda: read_text(urls).endswith("\n"), 5, "the browser")
        running_stop = x11.wait_for(lambda: x11.steady_look(stop) != stopped_stop and
                                    x11.look(stop), 5, "Parar enabled (rodando)")
        server = logged_pid(log)

        # Parar: the server is asked to end, ignores it, and the window is held until
        # it is killed at the end of the grace.
        x11.click(*stop)
        x11.wait_for(lambda: "term ignored" in read_text(log), 5, "the server asked to end")
        # Iniciar sistema showed disabled when clicked here.
        x11.click(*start)
        # Then the busy cursor shows and the window takes no input at all.
        x11.wait_for(lambda: x11.busy_window_shown(window) and cursor.serial() != idle, 3,
                     "the busy cursor")
        assert alive(server), "the hold ended before the clicks"
        assert inside.maps() == 1, inside.maps()
        x11.click(*start)
        x11.click(*browser)
        x11.move_to(*start)

        x11.wait_for(lambda: not alive(server), 8, "the server killed after the grace")
        x11.wait_for(lambda: not x11.busy_window_shown(window), 3, "the hold to end")
        x11.wait_for(lambda: x11.steady_look(stop) == stopped_stop, 5, "parado after the hold")
        time.sleep(1.6)  # one periodic check later: the clicks did not act after the hold
        assert x11.look(stop) == stopped_stop != running_stop, "not parado after the hold"
        pids = logged_pids(log)
        assert len(pids) == 1, f"the server's script ran {len(pids)} times"
        assert not port_open(port), "a server listens after the hold"
        assert read_text(urls) == f"http://localhost:{port}\n", read_text(urls)
        x11.wait_for(lambda: cursor.serial() == idle, 3, "the cursor back to its look")
        print("held window end to end: all steps passed")
    finally:
        for watcher in (cursor, inside):
            if watcher:
                watcher.close()
        launcher.kill()
        launcher.wait()
        for pid in logged_pids(log):
            if alive(pid):
                os.killpg(pid, 9)
        xserver.terminate()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
