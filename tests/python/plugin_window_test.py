#!/usr/bin/env python3
"""The plug-in's Run end to end with KiCad's own scripting module: a board
loaded by KiCad stands for the editor's board, Run saves its copy and starts
`ostrilo --gui`, and the window opens on a private X server (found by its
title); the window removes the copy once read. Saving the set-up from that
window (Ctrl+S, then Return in the file dialog) must land beside the user's
board, never in the temporary folder of the copy. A track is then edited in
KiCad's board and not saved: Ctrl+R asks the plug-in (served here as KiCad's
timer would) for a fresh copy, which holds the edit, names the plane whose
fill the edit made stale and is gone once read, while the user's board file
stays as it was. With KiCad gone, Ctrl+R reads the user's board file again.
Each reload replaces the window. The window then closes as a window manager
closes it, the program ends with status 0 and takes the private folder with
it, KiCad having quit first.

Skipped (status 77) where KiCad, Xvfb or xdotool is missing. With
PLUGIN_WINDOW_SHOTS set to a folder, the window is photographed there after
each reload.

Usage: plugin_window_test.py OSTRILO_PROGRAM"""

import ctypes
import ctypes.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from plugin_kicad_test import kicad_python, PLUGIN_ROOT, EXAMPLE, SKIP  # noqa: E402

TITLE = "Railvane by Brastoke"
SAVE_TITLE = "Save named simulation project"


def start_x_server():
    """A private Xvfb (24-bit, no TCP): keyboard focus on a display shared
    with other window tests would be a race."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        server.kill()
        server.wait()
        raise RuntimeError("Xvfb did not start")
    return server, ":" + number.decode().strip()


def visible_windows(pid, title, display):
    run = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^%s$" % title],
                         capture_output=True, text=True, env=dict(os.environ, DISPLAY=display))
    return [int(w) for w in run.stdout.split()]


def wait_for_window(pid, title, display, seconds=90):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = visible_windows(pid, title, display)
        if found:
            return found[0]
        time.sleep(0.25)
    return None


def xdotool(display, *args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True, env=dict(os.environ, DISPLAY=display))


def check_full_window(display, window, failures):
    """Still the full window, not an error box titled alike."""
    geometry = subprocess.run(["xdotool", "getwindowgeometry", str(window)], capture_output=True,
                              text=True, env=dict(os.environ, DISPLAY=display)).stdout
    if "1480x980" not in geometry:
        failures.append("after reload the window is %s" % geometry.strip())


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(display, window):
    """WM_DELETE_WINDOW, as a window manager's close button sends it."""
    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError("cannot open display %s" % display)
    event = _Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(connection, window, 0, 0, ctypes.byref(event))
    x.XFlush(connection)
    x.XCloseDisplay(connection)


def wait_for(condition, seconds, step=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        if step:
            step()
        time.sleep(0.05)
    return condition()


def reload_window(process, window, display, serve=None):
    """Ctrl+R in `window`; the window that replaces it, or None."""
    xdotool(display, "windowfocus", window)
    time.sleep(0.3)
    xdotool(display, "key", "--clearmodifiers", "ctrl+r")
    found = []

    def replaced():
        found[:] = visible_windows(process.pid, TITLE, display)
        return bool(found) and window not in found
    if not wait_for(replaced, 90, serve) or len(found) != 1:
        return None
    time.sleep(0.5)
    return found[0]


SHOT = """import sys, wx
app = wx.App(False)
screen = wx.ScreenDC()
width, height = screen.GetSize()
image = wx.Bitmap(width, height)
memory = wx.MemoryDC(image)
memory.Blit(0, 0, width, height, screen, 0, 0)
memory.SelectObject(wx.NullBitmap)
image.SaveFile(sys.argv[1], wx.BITMAP_TYPE_PNG)
"""


def photograph(display, name):
    folder = os.environ.get("PLUGIN_WINDOW_SHOTS")
    if folder:
        subprocess.run([sys.executable, "-c", SHOT, os.path.join(folder, name)],
                       env=dict(os.environ, DISPLAY=display), check=False, timeout=60)


def main():
    chosen = kicad_python()
    if chosen is False:
        print("KiCad's scripting module is not installed; skipped.")
        return SKIP
    if chosen:
        env = dict(os.environ, PLUGIN_KICAD_TEST_REEXEC="1")
        return subprocess.run([chosen, os.path.abspath(__file__)] + sys.argv[1:], env=env).returncode
    for tool in ("Xvfb", "xdotool"):
        if not shutil.which(tool):
            print("%s is not installed; skipped." % tool)
            return SKIP

    program = sys.argv[1]
    import pcbnew
    sys.path.insert(0, PLUGIN_ROOT)
    from ostrilo import plugin

    failures = []
    tmp = tempfile.mkdtemp(prefix="plugin_window_test_")
    server, display = start_x_server()
    process = None
    saved_env = dict(os.environ)
    try:
        # The user's board, in a project folder of its own.
        project = os.path.join(tmp, "project")
        os.mkdir(project)
        original = os.path.join(project, "railvane_demo.kicad_pcb")
        shutil.copy(EXAMPLE, original)
        board = pcbnew.LoadBoard(original)
        # Its plane filled as KiCad 6 fills it: up to date.
        pcbnew.ZONE_FILLER(board).Fill(board.Zones())
        # Outside KiCad's editor there is no open board: the loaded one stands in.
        pcbnew.GetBoard = lambda: board
        shown = []
        plugin._show_error = shown.append
        os.environ.update(OSTRILO_PROGRAM=program, DISPLAY=display, OSTRILO_SERVICE_ORIGIN="none")
        before = set(p for p, _ in plugin._runs)
        plugin.register().Run()
        started = [(p, f) for p, f in plugin._runs if p not in before]
        if shown or len(started) != 1:
            failures.append("Run did not start one program: %s" % shown)
            return 1
        process, copy_folder = started[0]

        window = wait_for_window(process.pid, TITLE, display)
        if window is None:
            failures.append("no window titled %r appeared" % TITLE)
            return 1
        first_copy = os.path.join(copy_folder, "railvane_demo.kicad_pcb")
        if not wait_for(lambda: not os.path.exists(first_copy), 10, plugin.serve_channels):
            failures.append("the window did not remove the copy it read")
        # Ctrl+S asks where to save the set-up; Return takes the folder and
        # name the dialog starts with.
        xdotool(display, "windowfocus", window)
        time.sleep(0.3)
        xdotool(display, "key", "--clearmodifiers", "ctrl+s")
        dialog = wait_for_window(process.pid, SAVE_TITLE, display, 30)
        if dialog is None:
            failures.append("Ctrl+S opened no %r dialog" % SAVE_TITLE)
        else:
            xdotool(display, "windowfocus", dialog)
            time.sleep(0.5)
            xdotool(display, "key", "Return")
            expected = os.path.join(project, "railvane_demo.kitrel.json")
            deadline = time.monotonic() + 30
            while not os.path.isfile(expected) and time.monotonic() < deadline:
                time.sleep(0.2)
            if not os.path.isfile(expected):
                failures.append("the set-up was not saved beside the user's board: %s" % os.listdir(project))
            else:
                time.sleep(0.5)  # the document is renamed into place whole
                with open(expected, encoding="utf-8") as handle:
                    document = json.load(handle)
                # The window saves its named simulations as one project document.
                if (not isinstance(document, dict) or document.get("schema_version") != 2
                        or list(document.get("simulations", {})) != ["Simulation 1"]):
                    failures.append("the saved set-up is not a project document: %r" % document)
            if os.path.isdir(copy_folder) and os.listdir(copy_folder) != [plugin.CHANNEL_NAME]:
                failures.append("the temporary folder got files: %s" % os.listdir(copy_folder))

        # An edit in KiCad, not saved: the VIN track drawn on from its pad
        # into the VCC plane, whose fill it makes stale.
        track = [t for t in board.GetTracks() if t.GetNetname() == "VIN"][0]
        track.SetStart(pcbnew.wxPoint(track.GetStart().x, pcbnew.FromMM(112)))
        plane = [z for z in board.Zones() if z.GetNetname() == "VCC"][0].m_Uuid.AsString()
        copies, reports = [], []
        save_board_copy, stale_zones = plugin.save_board_copy, plugin.stale_zones

        def saving(live, folder):
            path = save_board_copy(live, folder)
            with open(path, encoding="utf-8") as handle:
                copies.append((path, handle.read()))
            return path

        def reporting(live, copy):
            reports.append(stale_zones(live, copy))
            return reports[-1]
        plugin.save_board_copy, plugin.stale_zones = saving, reporting
        with open(original, encoding="utf-8") as handle:
            saved_text = handle.read()
        # Ctrl+R: the window asks KiCad for the board as it is now.
        fresh = reload_window(process, window, display, plugin.serve_channels)
        if fresh is None:
            failures.append("reload did not replace the window")
        else:
            window = fresh
            photograph(display, "reload_live.png")
            check_full_window(display, window, failures)
        if len(copies) != 1 or "(segment (start 108.3 112) (end 108.3 128)" not in copies[0][1]:
            failures.append("the reload's copy lacks the edit: %d copies" % len(copies))
        elif os.path.exists(copies[0][0]):
            failures.append("the reload's copy was not removed once read")
        if reports != [{plane}]:
            failures.append("the plane made stale by the edit was not reported: %s" % reports)
        with open(original, encoding="utf-8") as handle:
            if handle.read() != saved_text:
                failures.append("the user's board file changed")

        # KiCad quits: no one answers on the channel any more, and Ctrl+R
        # reads the user's board file again.
        for channel in list(plugin._channels):
            channel.close()
        plugin._channels[:] = []
        fresh = reload_window(process, window, display)
        if fresh is None:
            failures.append("with KiCad gone, reload did not replace the window")
        else:
            window = fresh
            photograph(display, "reload_saved.png")
            check_full_window(display, window, failures)
        if len(copies) != 1:
            failures.append("KiCad gone, and yet a copy was made")

        close_window(display, window)
        try:
            status = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            failures.append("the program did not end when its window closed")
        else:
            if status != 0:
                failures.append("the program ended with status %d" % status)
            if visible_windows(process.pid, TITLE, display):
                failures.append("the window is still shown")
        if os.path.exists(copy_folder):
            failures.append("the window left the private folder %s" % copy_folder)
        plugin._prune()
    finally:
        os.environ.clear()
        os.environ.update(saved_env)
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        server.terminate()
        server.wait()
        shutil.rmtree(tmp, ignore_errors=True)
        for failure in failures:
            print("FAIL:", failure)
        print("ok" if not failures else "%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
