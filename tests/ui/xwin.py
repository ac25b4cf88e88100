"""Runs the real trelvo window under a private X server and looks at it from outside."""
import ctypes
import ctypes.util
import os
import shutil
import signal
import subprocess
import tempfile
import time

SCREEN_W, SCREEN_H = 1600, 900


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


# What a wait that gives up prints: each live window, process and display the test watches.
_watched = {}


def watch(key, describe):
    """describe() gives the text of what `key` shows now; watched until unwatch(key)."""
    _watched[key] = describe


def unwatch(key):
    _watched.pop(key, None)


def seen():
    parts = []
    for key, describe in list(_watched.items()):
        try:
            parts.append(describe())
        except Exception as e:  # a report of what failed must not hide the failure
            parts.append(f"--- {key}: could not be described: {e!r}")
    return "\n".join(p for p in parts if p)


def wait_for(pred, what, deadline=60.0, step=0.1, report=True):
    """pred's value once true; a wait that gives up prints what was seen (report=False: a wait
    whose end is an answer, not a failure)."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        got = pred()
        if got:
            return got
        time.sleep(step)
    if report and _watched:
        print(f"--- gave up waiting for {what} after {deadline:g} s; what was seen ---\n{seen()}", flush=True)
    raise Fail("timed out waiting for " + what)


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def process_tree(pid, name="the process", proc=None):
    """That process and all it started: state, wait channel and command line of each."""
    if proc is not None and proc.poll() is not None:
        return f"--- {name} {pid}: ended with {proc.returncode}"
    children = {}
    for p in filter(str.isdigit, os.listdir("/proc")):
        stat = _read(f"/proc/{p}/stat")
        if ")" in stat:
            children.setdefault(int(stat.rsplit(")", 1)[1].split()[1]), []).append(int(p))
    rows, todo = [], [(pid, 0)]
    while todo:
        p, depth = todo.pop()
        stat = _read(f"/proc/{p}/stat")
        if not stat:
            rows.append(f"  {p}: gone")
            continue
        state = stat.rsplit(")", 1)[1].split()[0]
        cmd = _read(f"/proc/{p}/cmdline").replace("\0", " ").strip()
        rows.append(f"  {'  ' * depth}{p} {state} {_read(f'/proc/{p}/wchan') or '-'} {cmd[:200]}")
        todo.extend((c, depth + 1) for c in sorted(children.get(p, []), reverse=True))
    return f"--- {name} {pid}, state and wait channel ---\n" + "\n".join(rows)


def display_windows(env, lines=40):
    """The windows an X server holds that have a name, or why they could not be listed."""
    try:
        r = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"--- the display's windows: {e}"
    named = [line.strip() for line in r.stdout.splitlines() if '"' in line]
    return f"--- the display {env.get('DISPLAY')}'s named windows ---\n" + "\n".join(named[-lines:] or [r.stderr.strip()])


def log_tail(text, name="the log", lines=30):
    return f"--- {name}, last {lines} lines ---\n" + "\n".join(text.splitlines()[-lines:])


class XServer:
    def __init__(self):
        r, w = os.pipe()
        # The servers of tests in network namespaces of their own all take display :0. Each
        # listens only on its namespace's abstract socket: the socket file in /tmp/.X11-unix is
        # shared, and one that took it over, or removed it as it ended, broke another's (and the
        # desktop's own :0). -noreset: a reset rebuilds the listeners, and a client connecting
        # meanwhile (the next box, the window after a probe) could not open the display.
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten", "tcp",
             "-nolisten", "unix"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            num = f.readline().strip()
        check(num, "the X server did not start")
        self.display = ":" + num

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort), ("cursor_serial", ctypes.c_ulong),
                ("pixels", ctypes.POINTER(ctypes.c_ulong))]


def cursor_image(display):
    """The pointer's current image on that X server through XFixes: (width, height, xhot, yhot,
    [ARGB per pixel]), or None when XFixes cannot be reached."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xfixes = ctypes.CDLL(ctypes.util.find_library("Xfixes") or "libXfixes.so.3")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xlib.XFree.argtypes = [ctypes.c_void_p]
    xfixes.XFixesQueryVersion.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(display.encode())
    if not dpy:
        return None
    try:
        major, minor = ctypes.c_int(4), ctypes.c_int(0)
        if not xfixes.XFixesQueryVersion(dpy, ctypes.byref(major), ctypes.byref(minor)):
            return None
        img = xfixes.XFixesGetCursorImage(dpy)
        if not img:
            return None
        c = img.contents
        pixels = [c.pixels[i] & 0xffffffff for i in range(c.width * c.height)]
        out = (c.width, c.height, c.xhot, c.yhot, pixels)
        xlib.XFree(img)
        return out
    finally:
        xlib.XCloseDisplay(dpy)


def bind_keysyms(display, names):
    """Gives each keysym a spare key of that X server for good. xdotool otherwise maps a spare
    key for each press and undoes it after: a client that reads the key map only after the
    undo, as a slow frame does, gets no character."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
    xlib.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    xlib.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    xlib.XStringToKeysym.restype = ctypes.c_ulong
    for f in ("XDisplayKeycodes", "XFree", "XSync", "XCloseDisplay"):
        getattr(xlib, f).argtypes = [ctypes.c_void_p] + {"XDisplayKeycodes": [ctypes.c_void_p] * 2,
                                                         "XSync": [ctypes.c_int]}.get(f, [])
    dpy = xlib.XOpenDisplay(display.encode())
    check(dpy, f"the display {display} cannot be opened")
    try:
        lo, hi, per = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        xlib.XDisplayKeycodes(dpy, ctypes.byref(lo), ctypes.byref(hi))
        syms = xlib.XGetKeyboardMapping(dpy, lo.value, hi.value - lo.value + 1, ctypes.byref(per))
        spare = [k for k in range(lo.value, hi.value + 1)
                 if not any(syms[(k - lo.value) * per.value + i] for i in range(per.value))]
        xlib.XFree(syms)
        check(len(spare) >= len(names), "the X server has too few spare keys")
        for name, key in zip(names, reversed(spare)):
            sym = xlib.XStringToKeysym(name.encode())
            check(sym, f"no keysym {name}")
            xlib.XChangeKeyboardMapping(dpy, key, 2, (ctypes.c_ulong * 2)(sym, sym), 1)
        xlib.XSync(dpy, 0)
    finally:
        xlib.XCloseDisplay(dpy)


class Window:
    """One trelvo process with its own home folder, and its window."""

    def __init__(self, exe, xserver, shots, env_extra=None, user=None, prepare=None):
        """user: run as that uid; prepare(home) fills the home folder first."""
        self.x = xserver
        self.shots = shots
        self.home = tempfile.mkdtemp(prefix="trelvo-ui-")
        if prepare:
            prepare(self.home)
        env = dict(os.environ, DISPLAY=xserver.display, HOME=self.home, XDG_DATA_HOME=self.home,
                   XDG_RUNTIME_DIR=self.home, LIBGL_ALWAYS_SOFTWARE="1",
                   TMPDIR=self.home)  # what the window leaves in its temporary folder goes with the home
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no tray unless a test brings its own bus
        env.update(env_extra or {})
        self.env = env
        argv = [exe] if user is None else ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", exe]
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_shown_or_close()

    def wait_shown_or_close(self):
        """wait_shown; a window that never shows is closed, once the wait has said what it saw
        (its log goes with its home folder)."""
        try:
            self.wait_shown()
        except Fail:
            self.close()
            raise

    def wait_shown(self):
        """The window and its first frame; software rendering on a loaded machine may take long.
        From here on, a wait that gives up describes this window."""
        watch(id(self), self.describe)
        self.wid = wait_for(self._find, "the window", deadline=120)
        # Until the first frame is drawn the window is black; input sent earlier can be lost.
        self.first_frame = wait_for(
            lambda: (lambda g: g if g and g[0] > 640 and g[1] > 700 and self.pixel_of(g, 640, 700) != (0, 0, 0)
                     else None)(self.grab()),
            "the first frame", deadline=120)

    def describe(self):
        """Its process, the display's windows and its log's end; nothing once it was closed."""
        home, proc = getattr(self, "home", None), getattr(self, "proc", None)
        if home and not os.path.isdir(home) and (proc is None or proc.poll() is not None):
            return ""
        parts = []
        pid = proc.pid if proc is not None else getattr(self, "pid", None)
        if pid:
            parts.append(process_tree(pid, "the window's process", proc))
        parts.append(display_windows(self.env))
        parts.append(log_tail(self.log(), "the window's log"))
        return "\n".join(parts)

    @staticmethod
    def pixel_of(frame, x, y):
        width, height, data = frame
        i = (y * width + x) * 3
        return tuple(data[i:i + 3]) if 0 <= x < width and 0 <= y < height else None

    def _find(self):
        r = self.tool("search", "--class", "TrelvoHQ", check=False)
        ids = r.split()
        return ids[0] if ids else None

    # Every call to the X server has a time limit: on a loaded machine a client was seen waiting
    # minutes for a reply the server gave only once another client connected.
    def _run(self, argv, what, **kw):
        for _ in range(3):
            try:
                return subprocess.run(argv, env=self.env, capture_output=True, timeout=15, **kw)
            except subprocess.TimeoutExpired:
                print(f"{what} took more than 15 s; again", flush=True)
        raise Fail(f"{what} did not answer three times")

    def tool(self, *args, check=True):
        r = self._run(["xdotool", *args], "xdotool " + args[0], text=True)
        if check and r.returncode != 0:
            raise Fail("xdotool " + " ".join(args) + ": " + r.stderr.strip())
        return r.stdout

    def xprop(self, *args):
        return self._run(["xprop", "-id", self.wid, *args], "xprop", text=True).stdout

    def geometry(self):
        out = self.tool("getwindowgeometry", "--shell", self.wid, check=False)
        v = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(v.get("X", 0)), int(v.get("Y", 0)), int(v.get("WIDTH", 0)), int(v.get("HEIGHT", 0))

    def grab(self):
        """The window's pixels as (width, height, rgb bytes)."""
        _, _, w, h = self.geometry()
        r = self._run(["import", "-window", self.wid, "-depth", "8", "rgb:-"], "a screen grab")
        if r.returncode != 0 or len(r.stdout) != w * h * 3:
            return None
        return w, h, r.stdout

    def pixel(self, x, y):
        g = self.grab()
        return None if g is None else self.pixel_of(g, x, y)

    def wait_pixel(self, x, y, rgb, what, tolerance=2, deadline=60.0):
        def near():
            p = self.pixel(x, y)
            return p is not None and all(abs(a - b) <= tolerance for a, b in zip(p, rgb))
        try:
            wait_for(near, what, deadline, step=0.2)
        except Fail:
            raise Fail(f"{what}: pixel ({x}, {y}) is {self.pixel(x, y)}, expected {rgb}")

    def shot(self, name):
        os.makedirs(self.shots, exist_ok=True)
        path = os.path.join(self.shots, name + ".png")
        r = self._run(["import", "-window", self.wid, path], "a screenshot")
        check(r.returncode == 0, "the screenshot " + name + " failed")
        return path

    def move(self, x, y):
        self.tool("mousemove", "--window", self.wid, str(x), str(y))

    def click(self, x, y, repeat=1):
        self.move(x, y)
        time.sleep(0.2)
        self.tool("click", "--repeat", str(repeat), "--delay", "120", "1")

    def click_and_wait_change(self, x, y, what, deadline=30.0):
        """Clicks and waits for a frame that differs from the one before the click."""
        before = self.grab()
        self.click(x, y)
        wait_for(lambda: (lambda g: g is not None and g != before)(self.grab()), what, deadline=deadline, step=0.2)

    def drag(self, x0, y0, x1, y1):
        """Presses at a window point and moves in screen terms (the window may move meanwhile)."""
        wx, wy, _, _ = self.geometry()
        self.move(x0, y0)
        time.sleep(0.2)
        self.tool("mousedown", "1")
        for k in range(1, 11):
            time.sleep(0.05)
            self.tool("mousemove", str(wx + x0 + (x1 - x0) * k // 10), str(wy + y0 + (y1 - y0) * k // 10))
        time.sleep(0.3)
        self.tool("mouseup", "1")
        # Where the pointer really went (under load the server may drop a late motion).
        loc = dict(kv.split(":") for kv in self.tool("getmouselocation").split() if ":" in kv)
        return int(loc["x"]) - wx - x0, int(loc["y"]) - wy - y0

    def type(self, text):
        self.tool("type", "--delay", "30", text)

    def key(self, *keys):
        self.tool("key", *keys)

    def log(self):
        if not getattr(self, "home", None):
            return ""
        path = os.path.join(self.home, "TrelvoHQ", "trelvo.log")
        for root, _, files in os.walk(self.home):
            for f in files:
                if f.endswith(".log"):
                    path = os.path.join(root, f)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        unwatch(id(self))
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def run(tests, exe, shots):
    """Runs each test(exe, xserver, shots) against one private X server; prints a closing line."""
    x = XServer()
    passed = failed = 0
    try:
        for t in tests:
            start = time.monotonic()  # each test's share of the script's time limit is printed
            try:
                t(exe, x, shots)
                passed += 1
                print("ok  ", t.__name__, f"({time.monotonic() - start:.0f} s)", flush=True)
            except Fail as e:
                failed += 1
                print("FAIL", t.__name__, f"({time.monotonic() - start:.0f} s) -", e, flush=True)
            _watched.clear()  # what a test watched ended with it
    finally:
        x.close()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0
