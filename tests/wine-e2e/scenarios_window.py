"""Scenarios of the window itself: it opens with the stopped server's status and closes
at once, and at the display scales of 100, 125, 150 and 200 % no text is cut."""
import math
import os
import subprocess

from harness import (
    QUIET, WINE, WINESERVER, args, end_wine, new_windows, windows_titled, winpath, x11)


def scenario_opens(project):
    """The window comes up with the stopped server's status and buttons, and closes at
    once when asked (a signed copy: the signature changes nothing of this)."""
    launcher = project.launch()
    launcher.expect("parado", start=True, stop=False, browser=False)
    assert new_windows(launcher) == set(), f"new windows appeared: {new_windows(launcher)}"
    launcher.request_close()
    assert launcher.wait_exit() == 0


# The window's widgets, as the layout places them.
WIDGETS = (".c.title", ".c.subtitle", ".c.status", ".c.url", ".c.actions.start",
           ".c.actions.stop", ".c.actions.browser", ".c.footer")


def set_display_dpi(dpi):
    """The prefix's display scale, as Windows keeps it, for the programs started next."""
    end_wine()
    for key in (r"HKCU\Control Panel\Desktop", r"HKCC\Software\Fonts"):
        subprocess.run([WINE, "reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d",
                        str(dpi), "/f"], env=QUIET, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=True)
    subprocess.run([WINESERVER, "-w"], env=QUIET, timeout=60)


def scenario_window_fits(project, dpi):
    """At a display scale of `dpi`: the window is at least the design's 420x260 scaled,
    larger only as far as its widgets ask, and every label and button is as large as it
    asks and lies wholly inside the window, with the longest status text shown."""
    set_display_dpi(dpi)
    try:
        # Another program on the port, for the longest status text.
        project.start_other_program()
        launcher = project.launch()
        launcher.wait_status("porta em uso por outro processo")
        # The same as Windows sees it: the buttons' own windows inside the top-level one.
        main = [w for w in windows_titled() if w.cls == "TkTopLevel"][0]
        problems = []
        left, top, right, bottom = main.rect
        if right - left < 420 * dpi / 96 * 0.99 or bottom - top < 260 * dpi / 96 * 0.99:
            problems.append(f"window {main.rect} smaller than 420x260 at {dpi} dpi")
        for b in main.of_class("Button"):
            bl, bt, br, bb = b["rect"]
            if bl < left or bt < top or br > right or bb > bottom:
                problems.append(f"button {b['text']!r} {b['rect']} outside window {main.rect}")
        if args.screenshot:
            x11.run("import", "-display", os.environ["DISPLAY"], "-window",
                    str(launcher.x_window), args.screenshot)
        launcher.request_close()
        assert launcher.wait_exit() == 0

        # What Tk makes of the window: the launcher's own window code and start-up, built
        # by the Tcl probe (the launcher reports nothing of itself) on the same project.
        probe = os.path.join(os.path.dirname(os.path.abspath(args.helpers)), "tcl_probe.exe")
        out = subprocess.run([WINE, probe, "window", winpath(project.dir)], env=launcher.env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60,
                             check=True).stdout.decode("utf-8")
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        rows = [["scaling", values["scaling"]], ["minsize", *values["minsize"].split()]]
        rows += [[w, *values["widget " + w].split()] for w in (".",) + WIDGETS]
        scaling = float(rows[0][1])
        minsize = tuple(map(int, rows[1][1:]))
        geometry = {r[0]: tuple(map(int, r[1:])) for r in rows[2:]}
        _, _, width, height, req_width, req_height = geometry["."]
        print(f"{dpi} dpi: tk scaling {scaling:.4f}, requested {req_width}x{req_height}, "
              f"window {width}x{height}")
        # Tk takes the screen's size in whole millimetres: its DPI is near, not exact.
        if abs(scaling * 72 - dpi) > dpi / 100:
            problems.append(f"tk scaling {scaling} is not {dpi} dpi")

        def px(design):
            return math.floor(design * scaling * 72 / 96 + 0.5)
        expected = (max(px(420), req_width), max(px(260), req_height))
        if (width, height) != expected:
            problems.append(f"window {width}x{height}, not {expected[0]}x{expected[1]}")
        if minsize != (width, height):
            problems.append(f"minimum size {minsize}, window {width}x{height}")
        for w in WIDGETS:
            x, y, ww, wh, rw, rh = geometry[w]
            if ww < rw or wh < rh:
                problems.append(f"{w} is {ww}x{wh} but asks {rw}x{rh}")
            if x < 0 or y < 0 or x + ww > width or y + wh > height:
                problems.append(f"{w} at {x},{y} size {ww}x{wh} is not inside {width}x{height}")
        assert not problems, "\n".join(problems)
    finally:
        set_display_dpi(96)
