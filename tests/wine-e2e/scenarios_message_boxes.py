"""Scenarios of the message boxes: what cannot start, and settings that cannot be
read."""
import os
import socket
import subprocess

from harness import (
    QUIET, WINE, args, check_log_closed, message_boxes, taskkills, wait_for,
    wait_message_box, winpath)


def scenario_message_boxes(project):
    """Missing run_prod.py, a port that already answers, a missing interpreter: each a
    Windows message box titled "Vaskel" with its text, and no server started."""
    launcher = project.launch()

    os.rename(project.run_prod, project.run_prod + ".off")
    launcher.click("start")
    box = wait_message_box()
    assert box.text == "Nao encontrei o arquivo run_prod.py em:\n" + winpath(project.dir), box.text
    box.answer("OK")
    wait_for(lambda: not message_boxes(), 5, "the message box to go")
    assert not os.path.exists(project.log)
    os.rename(project.run_prod + ".off", project.run_prod)

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", project.port))
        listener.listen(8)
        launcher.click("start")
        box = wait_message_box()
        assert box.text == "O sistema ja parece estar rodando nessa porta.", box.text
        assert project.opened_urls() == [], "the browser opened before the box was answered"
        box.answer("OK")
        wait_for(project.opened_urls, 10, "the browser")
        assert project.opened_urls() == [f"http://localhost:{project.port}/ open"]
        assert not os.path.exists(project.log)

    os.rename(os.path.join(project.dir, "venv"), os.path.join(project.dir, "venv.off"))
    launcher.click("start")
    box = wait_message_box()
    first, _, reason = box.text.partition("\n")
    # No venv: the bare "python", found nowhere on the search path, is the file named.
    assert first == "Nao foi possivel iniciar o sistema:" and reason.startswith("python: "), \
        box.text
    box.answer("OK")
    launcher.expect("parado", start=True, stop=False, browser=False)
    check_log_closed(project, "server-failed.log")
    assert taskkills(project.calls()) == []


def scenario_unreadable_settings(project):
    """A config.env that is a folder: an error box with its full path and the system's
    reason, before any window; once answered, the launcher ends with a failure status."""
    config = os.path.join(project.dir, "config.env")
    os.remove(config)
    os.mkdir(config)
    process = subprocess.Popen([WINE, project.exe], env=QUIET, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=args.work)
    try:
        box = wait_message_box(30)
        lines = box.text.split("\n")
        assert len(lines) == 3 and lines[:2] == ["Nao foi possivel ler config.env:",
                                                  winpath(config)] and lines[2].strip(), \
            box.text
        box.answer("OK")
        assert process.wait(timeout=10) != 0
    finally:
        if process.poll() is None:
            process.kill()
