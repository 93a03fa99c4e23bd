"""Just enough X11 for driving a real window in tests: finding windows by title and
layout (xdotool, xwininfo), clicking, screenshots, and the window manager's close
request, which xdotool cannot send and no window manager runs here to send."""
import ctypes
import re
import subprocess
import time

from support import wait_for  # the scripts' one wait, also as x11.wait_for


def start_private_server():
    """Starts an Xvfb of this test's own, so that no other window shares its screen, and
    points DISPLAY at it. Returns the server's process."""
    import os
    server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    os.environ["DISPLAY"] = ":" + server.stdout.readline().strip()
    return server


def run(*args, check=True):
    return subprocess.run(args, capture_output=True, text=True, check=check).stdout


def windows_named(title):
    out = run("xdotool", "search", "--name", f"^{re.escape(title)}$", check=False)
    return [int(w) for w in out.split()]


def look(centre, size=(30, 12)):
    """The pixels around a point of the screen: a button's text, grey when disabled."""
    w, h = size
    x, y = centre
    return subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x - w // 2}+"
                           f"{y - h // 2}", "rgb:-"], capture_output=True, check=True).stdout


def steady_look(centre):
    """The look once two of them, a moment apart, agree: the window is drawn there."""
    def same_twice():
        first = look(centre)
        time.sleep(0.2)
        return first if look(centre) == first else None
    return wait_for(same_twice, 5, "a steady look of the button")


def tree(window):
    """(depth, id, width, height, abs_x, abs_y) of every window below `window`; none
    while the window is not there (yet, or any more)."""
    rows = []
    for line in run("xwininfo", "-id", str(window), "-tree", check=False).splitlines():
        m = re.match(r"^(\s+)(0x[0-9a-f]+) .*?(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
        if m:
            rows.append((len(m.group(1)), int(m.group(2), 16), int(m.group(3)),
                         int(m.group(4)), int(m.group(5)), int(m.group(6))))
    return rows


def button_row(window, count):
    """Centres of the `count` sibling windows of one height that lie side by side at the
    deepest level: a row of buttons, left to right. None while there is no such row: a
    question for wait_for, which a window still being built answers "not yet"."""
    rows = tree(window)
    if not rows:
        return None
    deepest = max(r[0] for r in rows)
    groups = {}
    for depth, _, w, h, x, y in rows:
        if depth == deepest:
            groups.setdefault(y, []).append((x + w // 2, y + h // 2))
    for centres in groups.values():
        if len(centres) == count:
            return sorted(centres)
    return None


def launcher_window(title="Vaskel"):
    """The launcher's window once it shows, and the centres of its three buttons, left
    to right, once they are drawn."""
    window = wait_for(lambda: windows_named(title), 10, "the window")[0]
    buttons = wait_for(lambda: button_row(window, 3), 5, "the buttons")
    for centre in buttons:
        steady_look(centre)
    return window, buttons


def window_size(window):
    out = run("xwininfo", "-id", str(window))
    return (int(re.search(r"Width: (\d+)", out).group(1)),
            int(re.search(r"Height: (\d+)", out).group(1)))


def click(x, y):
    run("xdotool", "mousemove", str(x), str(y), "click", "1")


def screenshot(display, path):
    run("import", "-display", display, "-window", "root", path)


class _AnyEvent(ctypes.Structure):
    # The head that CreateNotify, ConfigureNotify and MapNotify share up to the window,
    # then their own fields; XEvent is 24 longs.
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("parent", ctypes.c_ulong),
                ("window", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("width", ctypes.c_int), ("height", ctypes.c_int), ("pad", ctypes.c_long * 16)]


_CREATE_NOTIFY, _CONFIGURE_NOTIFY, _MAP_NOTIFY = 16, 22, 19


class MapWatcher:
    """The sizes at which the top-level windows (or the children of `parent`) are
    mapped, as the X server has them when it maps them: it reports their creation,
    resizing and mapping in order. Start it before the program whose windows it is to
    see."""

    def __init__(self, parent=None):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(None)
        self.x.XSelectInput(self.dpy, parent or self.x.XDefaultRootWindow(self.dpy), 1 << 19)
        self.x.XSync(self.dpy, 0)
        self.sizes = {}
        self.mapped = {}  # window -> [(width, height) at each map]

    def first_mapped_size(self, window):
        """The size `window` had when it was first mapped; None before that."""
        self.x.XSync(self.dpy, 0)
        event = _AnyEvent()
        while self.x.XPending(self.dpy):
            self.x.XNextEvent(self.dpy, ctypes.byref(event))
            if event.type in (_CREATE_NOTIFY, _CONFIGURE_NOTIFY):
                self.sizes[event.window] = (event.width, event.height)
            elif event.type == _MAP_NOTIFY:
                self.mapped.setdefault(event.window, []).append(self.sizes.get(event.window))
        return self.mapped.get(window, [None])[0]

    def maps(self):
        """How many times any window was mapped so far."""
        self.first_mapped_size(None)
        return sum(len(sizes) for sizes in self.mapped.values())

    def close(self):
        self.x.XCloseDisplay(self.dpy)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def request_close(window):
    """Sends WM_DELETE_WINDOW, as a window manager's close control does."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    ev = _ClientMessage()
    ev.type = 33  # ClientMessage
    ev.window = window
    ev.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.format = 32
    ev.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.data[1] = 0  # CurrentTime
    x.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def close_answering_yes(window, title="Vaskel"):
    """Asks `window` to close and answers Yes to the question it puts."""
    request_close(window)
    dialog = wait_for(lambda: [w for w in windows_named(title) if w != window], 5,
                      "the question")[0]
    yes, _ = wait_for(lambda: button_row(dialog, 2), 5, "Yes and No")
    steady_look(yes)
    click(*yes)


def busy_window_shown(window):
    """Whether `tk busy` covers the top-level `window`: its busy window is one more window
    of the top level's full size beside the top level's own two (wrapper and interior)."""
    rows = tree(window)
    if not rows:
        return False
    width, height = window_size(window)
    return sum(1 for r in rows if (r[2], r[3]) == (width, height)) > 2


class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort),
                ("yhot", ctypes.c_ushort), ("cursor_serial", ctypes.c_ulong),
                ("pixels", ctypes.c_void_p), ("atom", ctypes.c_ulong),
                ("name", ctypes.c_char_p)]


class Cursor:
    """The cursor the X server shows now, as XFixes numbers it: each cursor shape has
    its serial, so a changed serial is a changed look."""

    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xfixes = ctypes.CDLL("libXfixes.so.3")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
        self.xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(None)

    def serial(self):
        image = self.xfixes.XFixesGetCursorImage(self.dpy)
        value = image.contents.cursor_serial
        self.x.XFree(image)
        return value

    def close(self):
        self.x.XCloseDisplay(self.dpy)


def move_to(x, y):
    run("xdotool", "mousemove", str(x), str(y))
