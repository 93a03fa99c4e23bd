"""Watching a private X server from outside the programs under test: which top-level
windows get mapped and where their pixels are drawn (the DAMAGE extension), each event
stamped with time.monotonic() as it arrives. ctypes over libX11 and libXdamage."""
import ctypes
import select
import time

_x = ctypes.CDLL("libX11.so.6")
_d = ctypes.CDLL("libXdamage.so.1")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
_x.XConnectionNumber.argtypes = [ctypes.c_void_p]
_x.XEventsQueued.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
_d.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_int)]
_d.XDamageCreate.restype = ctypes.c_ulong
_d.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]

SUBSTRUCTURE_NOTIFY = 1 << 19
MAP_NOTIFY = 19
DESTROY_NOTIFY = 17
DAMAGE_REPORT_RAW_RECTANGLES = 0
QUEUED_AFTER_READING = 1

_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
    lambda dpy, err: 0)  # windows vanish under us; ignore BadWindow


class Watcher:
    """Map notifications of the root's children and every drawn rectangle on the screen."""

    def __init__(self):
        _x.XSetErrorHandler(ctypes.cast(_ERROR_HANDLER, ctypes.c_void_p))
        self.dpy = _x.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the display")
        self.root = _x.XDefaultRootWindow(self.dpy)
        base, error = ctypes.c_int(), ctypes.c_int()
        if not _d.XDamageQueryExtension(self.dpy, ctypes.byref(base), ctypes.byref(error)):
            raise RuntimeError("the X server has no DAMAGE extension")
        self.damage_notify = base.value
        _x.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY)
        _d.XDamageCreate(self.dpy, self.root, DAMAGE_REPORT_RAW_RECTANGLES)
        _x.XSync(self.dpy, 0)
        self.fd = _x.XConnectionNumber(self.dpy)
        self._event = (ctypes.c_long * 24)()
        self._queue = []
        self.drain()

    def name(self, window):
        out = ctypes.c_char_p()
        found = _x.XFetchName(self.dpy, window, ctypes.byref(out))
        self._pull(time.monotonic())  # what came in during the round trip
        if found and out.value is not None:
            text = out.value.decode("utf-8", "replace")
            _x.XFree(out)
            return text
        return None

    def _pull(self, now):
        """Moves the events Xlib holds or can read now into the queue, stamped `now`."""
        for _ in range(_x.XEventsQueued(self.dpy, QUEUED_AFTER_READING)):
            _x.XNextEvent(self.dpy, self._event)
            raw = bytes(self._event)
            kind = int.from_bytes(raw[0:4], "little") & 0x7F
            if kind == MAP_NOTIFY:
                self._queue.append((now, "map", int.from_bytes(raw[40:48], "little")))
            elif kind == self.damage_notify:
                x, y = (int.from_bytes(raw[o:o + 2], "little", signed=True) for o in (64, 66))
                w, h = (int.from_bytes(raw[o:o + 2], "little") for o in (68, 70))
                self._queue.append((now, "damage", (x, y, w, h)))

    def next(self, timeout, fds=()):
        """The next event as (time, kind, data), or None after `timeout` seconds.
        kind "map": data is the window; kind "damage": data is (x, y, w, h) on the root;
        kind "fd": data is one of `fds`, readable. Events are stamped when they arrive."""
        deadline = time.monotonic() + timeout
        while not self._queue:
            self._pull(time.monotonic())
            if self._queue:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready = select.select([self.fd, *fds], [], [], left)[0]
            now = time.monotonic()
            self._pull(now)
            for fd in ready:
                if fd != self.fd:
                    return now, "fd", fd
        return self._queue.pop(0)

    def drain(self, quiet=0.0):
        """Drops events until none arrives for `quiet` seconds."""
        while self.next(quiet) is not None:
            pass

    def wait_map(self, title, timeout):
        """Time and id of the first top-level window titled `title` mapped from now on."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            ev = self.next(left)
            if ev and ev[1] == "map" and self.name(ev[2]) == title:
                return ev[0], ev[2]
        raise TimeoutError(f"no window {title!r} mapped")

    def close(self):
        _x.XCloseDisplay(self.dpy)
