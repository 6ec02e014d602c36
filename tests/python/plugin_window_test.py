#!/usr/bin/env python3
"""The plug-in's Run end to end with KiCad's own scripting module: a board
loaded by KiCad stands for the editor's board, Run saves its copy and starts
`ostrilo --gui`, and the window opens on a private X server (found by its
title). Saving the set-up from that window (Ctrl+S, then Return in the file
dialog) must land beside the user's board, never in the temporary folder of
the copy; Ctrl+R reads the user's board again into a new window, with the
copy already gone; that window then closes as a window manager closes it,
the program ends with status 0 and the next run removes the copy's folder.

Skipped (status 77) where KiCad, Xvfb or xdotool is missing.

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
            if os.path.isdir(copy_folder) and os.listdir(copy_folder) != ["railvane_demo.kicad_pcb"]:
                failures.append("the temporary folder got files: %s" % os.listdir(copy_folder))

        # Reload reads the user's board again, not the copy (gone by now):
        # a new window replaces the old one.
        os.remove(os.path.join(copy_folder, "railvane_demo.kicad_pcb"))
        xdotool(display, "windowfocus", window)
        time.sleep(0.3)
        xdotool(display, "key", "--clearmodifiers", "ctrl+r")
        deadline = time.monotonic() + 90
        windows = [window]
        while time.monotonic() < deadline:
            windows = visible_windows(process.pid, TITLE, display)
            if windows and window not in windows:
                break
            time.sleep(0.25)
        if len(windows) != 1 or window in windows:
            failures.append("reload did not replace the window: %s (was %d)" % (windows, window))
        else:
            window = windows[0]
            time.sleep(0.5)
            # Still the full window, not an error box titled alike.
            geometry = subprocess.run(["xdotool", "getwindowgeometry", str(window)], capture_output=True,
                                      text=True, env=dict(os.environ, DISPLAY=display)).stdout
            if "1480x980" not in geometry:
                failures.append("after reload the window is %s" % geometry.strip())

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
        plugin._prune()
        if os.path.exists(copy_folder):
            failures.append("the board copy's folder %s was not removed" % copy_folder)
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
