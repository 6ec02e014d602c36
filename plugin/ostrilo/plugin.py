"""The action plug-in: KiCad lists it in its plug-in menu and toolbar; running
it saves the open board, unsaved edits included, to a private copy and starts
`ostrilo --gui` on that copy as a process of its own. While that window is
open, the plug-in answers its requests for a fresh copy of the board over a
channel in the copy's private folder."""

import contextlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

import pcbnew

from . import APP_NAME, AUTHOR

CATEGORY = "Power Integrity / PDN Analysis"
DESCRIPTION = "DC Power Distribution Network Analyzer for KiCad\nby Brastoke\n"

# The program to start: this variable, else the path the install command
# recorded beside this file, else `ostrilo` on the search path.
PROGRAM_ENV = "OSTRILO_PROGRAM"
PROGRAM_FILE = "program.txt"
# What the started program learns beside the board copy it is given.
ORIGINAL_BOARD_ENV = "OSTRILO_ORIGINAL_BOARD"
KICAD_VERSION_ENV = "OSTRILO_KICAD_VERSION"
# The ids of the zones whose fill is out of date, separated by commas.
STALE_ZONES_ENV = "OSTRILO_STALE_ZONES"
# The channel to the plug-in, a local socket in the private folder.
CHANNEL_ENV = "OSTRILO_CHANNEL"
CHANNEL_NAME = "channel"
# The one request the window may send, and the lines of the answer.
REQUEST = b"fresh-copy\n"
WORKING = b"working\n"
CLOSED = b"closed\n"
# The interpreter for the fill check: this variable, else the one running
# the plug-in, else python3 on the search path.
PYTHON_ENV = "OSTRILO_PYTHON"
# A fill check running longer is given up: the zones' own refill state stands.
FILL_CHECK_SECONDS = 120
# A connection that has not sent the request by then is dropped.
REQUEST_SECONDS = 2.0
# How often KiCad's main loop looks at the channels, in milliseconds.
POLL_MS = 100

# (process, folder of its board copy) of every run still going or not yet
# cleaned up; the folders of finished runs go at the next run.
_runs = []
# The channel of every window still open; the timer that serves them.
_channels = []
_timer = None


def _show_error(text):
    try:
        import wx
    except ImportError:
        sys.stderr.write(text)
        return
    wx.MessageBox(text, APP_NAME, wx.OK | wx.ICON_ERROR)


def program_path():
    configured = os.environ.get(PROGRAM_ENV, "").strip()
    if configured:
        # The program starts in the copy's folder: a relative path names a
        # file from where KiCad runs.
        return os.path.abspath(configured) if os.sep in configured else configured
    recorded = os.path.join(os.path.dirname(os.path.realpath(__file__)), PROGRAM_FILE)
    if os.path.isfile(recorded):
        with open(recorded, encoding="utf-8") as handle:
            path = handle.read().strip()
        if path:
            return path
    found = shutil.which("ostrilo")
    if found:
        return found
    raise RuntimeError(
        "The ostrilo program was not found; run scripts/install-plugin.sh or set %s." % PROGRAM_ENV)


def kicad_version():
    for name in ("GetBuildVersion", "Version"):
        getter = getattr(pcbnew, name, None)
        if callable(getter):
            try:
                return str(getter())
            except Exception:
                pass
    return ""


def _major(version):
    digits = ""
    for ch in version.lstrip("(").lstrip():
        if not ch.isdigit():
            break
        digits += ch
    return int(digits) if digits else 0


def save_board_copy(board, folder):
    """Writes the board as KiCad holds it now into `folder` and returns the path.

    KiCad's project settings stay as they are: from KiCad 7 the board save is
    told to skip them; KiCad 6's board save has no such switch and would
    re-point the open project at the copy, so there the board-file writer
    alone is used."""
    name = os.path.basename(board.GetFileName() or "") or "board.kicad_pcb"
    if not name.lower().endswith(".kicad_pcb"):
        name += ".kicad_pcb"
    path = os.path.join(folder, name)
    if _major(kicad_version()) >= 7:
        saved = pcbnew.SaveBoard(path, board, True)
    else:
        pcbnew.IO_MGR.Save(pcbnew.IO_MGR.KICAD_SEXP, path, board)
        saved = True
    if saved is False or not os.path.isfile(path):
        raise RuntimeError("KiCad could not save a copy of the board to %s." % path)
    return path


def _python():
    configured = os.environ.get(PYTHON_ENV, "").strip()
    if configured:
        return configured
    if os.path.basename(sys.executable or "").startswith("python"):
        return sys.executable
    # Inside KiCad the running program is KiCad itself; the interpreter of
    # its embedded Python is the one with KiCad's module.
    beside = os.path.join(sys.exec_prefix, "bin", "python3")
    return beside if os.access(beside, os.X_OK) else shutil.which("python3")


def _project_files(board, copy, folder):
    """The project settings beside the user's board, under the copy's name:
    the refill uses the same clearances as KiCad's."""
    original = board.GetFileName() or ""
    stem = os.path.splitext(os.path.basename(copy))[0]
    for extension in (".kicad_pro", ".kicad_dru"):
        settings = os.path.splitext(original)[0] + extension
        if original and os.path.isfile(settings):
            shutil.copyfile(settings, os.path.join(folder, stem + extension))


def _busy():
    """KiCad's busy cursor while its main loop runs, else nothing."""
    try:
        import wx
        if wx.App.IsMainLoopRunning():
            return wx.BusyCursor()
    except Exception:
        pass
    return contextlib.nullcontext()


def _refilled_differently(board, copy):
    """The fill check of `fills.py` on a copy of `copy`, in a folder of its own
    that goes afterwards; an empty set when it cannot run."""
    python = _python()
    if not python:
        return set()
    folder = tempfile.mkdtemp(prefix="fills_", dir=os.path.dirname(copy))
    try:
        checked = os.path.join(folder, os.path.basename(copy))
        shutil.copyfile(copy, checked)
        _project_files(board, checked, folder)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fills.py")
        # A refill takes seconds on a large board, and KiCad waits for it.
        with _busy():
            run = subprocess.run([python, script, checked], cwd=folder, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=FILL_CHECK_SECONDS)
        if run.returncode != 0:
            sys.stderr.write(run.stderr)
            return set()
        return set(run.stdout.split())
    except (OSError, subprocess.SubprocessError) as error:
        sys.stderr.write("The zone fill check did not run: %s\n" % error)
        return set()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def stale_zones(board, copy):
    """Ids of the zones whose fill is out of date in `board`, saved to `copy`:
    those KiCad marks for a refill, and those whose refill differs from the
    fill they have, as KiCad's own fill check finds them."""
    zones = getattr(board, "Zones", None)
    if zones is None:
        return set()
    marked, filled = set(), False
    for zone in zones():
        if zone.GetIsRuleArea():
            continue
        if zone.NeedRefill():
            marked.add(zone.m_Uuid.AsString())
        filled = filled or zone.IsFilled()
    return marked | (_refilled_differently(board, copy) if filled else set())


def _peer_pid(connection):
    pid, uid, _ = struct.unpack("3i", connection.getsockopt(
        socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
    return pid if uid == os.getuid() else None


class Channel:
    """The listening end in the private folder of one window's run. Only the
    window's own process is heard, and only its one request."""

    def __init__(self, board, folder):
        self.board_file = board.GetFileName() or ""
        self.folder = folder
        self.path = os.path.join(folder, CHANNEL_NAME)
        self.process = None
        self.waiting = []  # (connection, bytes so far, deadline)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.listener.bind(self.path)
            self.listener.listen(4)
            self.listener.setblocking(False)
        except BaseException:
            self.listener.close()
            raise

    def close(self):
        for connection, _, _ in self.waiting:
            connection.close()
        self.waiting = []
        self.listener.close()

    def serve(self):
        self._accept()
        kept = []
        for connection, received, deadline in self.waiting:
            try:
                received += connection.recv(len(REQUEST) + 1)
            except BlockingIOError:
                pass
            except OSError:
                connection.close()
                continue
            if received == REQUEST:
                self._answer(connection)
            elif REQUEST.startswith(received) and time.monotonic() < deadline:
                kept.append((connection, received, deadline))
            else:
                connection.close()
        self.waiting = kept

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except (BlockingIOError, OSError):
                return
            if self.process is None or _peer_pid(connection) != self.process.pid:
                connection.close()
                continue
            connection.setblocking(False)
            self.waiting.append((connection, b"", time.monotonic() + REQUEST_SECONDS))

    def _open_board(self):
        """The board the window was started on, when KiCad still has it open."""
        board = pcbnew.GetBoard()
        if board is None or (board.GetFileName() or "") != self.board_file:
            return None
        return board

    def _answer(self, connection):
        try:
            connection.setblocking(True)
            connection.sendall(WORKING)
            board = self._open_board()
            if board is None:
                connection.sendall(CLOSED)
                return
            copy = save_board_copy(board, self.folder)
            stale = stale_zones(board, copy)
            lines = ["board\t%s\n" % copy] + ["stale\t%s\n" % z for z in sorted(stale)] + ["end\n"]
            connection.sendall("".join(lines).encode("utf-8"))
        except Exception:
            sys.stderr.write(traceback.format_exc())
        finally:
            connection.close()


def serve_channels():
    """The timer's work on KiCad's main thread: the requests of the open
    windows are answered; the channels of ended ones are closed and their
    private folders removed."""
    for channel in list(_channels):
        if channel.process is not None and channel.process.poll() is not None:
            channel.close()
            _channels.remove(channel)
            shutil.rmtree(channel.folder, ignore_errors=True)
            continue
        channel.serve()
    if not _channels:
        _stop_timer()


def _start_timer():
    """Serves the channels from KiCad's own main loop; without a running
    main loop (a test) the caller serves them itself."""
    global _timer
    if _timer is not None:
        return
    try:
        import wx
    except ImportError:
        return
    # KiCad's application is its own, not one of wxPython's: asked of the
    # toolkit itself, not through wx.GetApp.
    running = getattr(getattr(wx, "App", None), "IsMainLoopRunning", None)
    if not callable(running) or not running():
        return

    class _Pump(wx.Timer):
        def Notify(self):
            try:
                serve_channels()
            except Exception:
                sys.stderr.write(traceback.format_exc())

    _timer = _Pump()
    _timer.Start(POLL_MS)


def _stop_timer():
    global _timer
    if _timer is not None:
        _timer.Stop()
        _timer = None


def _prune():
    for channel in [c for c in _channels if c.process.poll() is not None]:
        channel.close()
        _channels.remove(channel)
    kept = []
    for process, folder in _runs:
        if process.poll() is None:
            kept.append((process, folder))
        else:
            shutil.rmtree(folder, ignore_errors=True)
    _runs[:] = kept


def opened():
    """Starts one analysis window on the board open in the editor now."""
    board = pcbnew.GetBoard()
    if board is None:
        raise RuntimeError("Open a PCB before launching the analyzer.")
    program = program_path()
    folder = tempfile.mkdtemp(prefix="railvane_board_")
    channel = None
    try:
        copy = save_board_copy(board, folder)
        channel = Channel(board, folder)
        env = dict(os.environ)
        env[ORIGINAL_BOARD_ENV] = board.GetFileName() or ""
        env[KICAD_VERSION_ENV] = kicad_version()
        env[STALE_ZONES_ENV] = ",".join(sorted(stale_zones(board, copy)))
        env[CHANNEL_ENV] = channel.path
        channel.process = subprocess.Popen(
            [program, "--gui", copy], env=env, cwd=folder, stdin=subprocess.DEVNULL,
            close_fds=True, start_new_session=True)
    except BaseException:
        if channel is not None:
            channel.close()
        shutil.rmtree(folder, ignore_errors=True)
        raise
    _runs.append((channel.process, folder))
    _channels.append(channel)
    _start_timer()
    return channel.process


class RailvanePlugin(pcbnew.ActionPlugin):
    def defaults(self):
        self.name = APP_NAME
        self.category = CATEGORY
        self.description = DESCRIPTION + AUTHOR
        self.show_toolbar_button = True
        self.icon_file_name = os.path.join(os.path.dirname(__file__), "icon.png")

    def Run(self):
        try:
            if pcbnew.GetBoard() is None:
                raise RuntimeError("Open a PCB in KiCad before launching the analyzer.")
            _prune()
            opened()
        except Exception:
            try:
                _show_error(traceback.format_exc())
            except Exception:
                sys.stderr.write(traceback.format_exc())


def register():
    plugin = RailvanePlugin()
    plugin.register()
    return plugin
