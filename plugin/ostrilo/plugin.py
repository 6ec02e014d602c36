"""The action plug-in: KiCad lists it in its plug-in menu and toolbar; running
it saves the open board, unsaved edits included, to a private copy and starts
`ostrilo --gui` on that copy as a process of its own."""

import os
import shutil
import subprocess
import sys
import tempfile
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

# (process, folder of its board copy) of every run still going or not yet
# cleaned up; the folders of finished runs go at the next run.
_runs = []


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


def _prune():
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
    try:
        copy = save_board_copy(board, folder)
        env = dict(os.environ)
        env[ORIGINAL_BOARD_ENV] = board.GetFileName() or ""
        env[KICAD_VERSION_ENV] = kicad_version()
        process = subprocess.Popen(
            [program, "--gui", copy], env=env, cwd=folder, stdin=subprocess.DEVNULL,
            close_fds=True, start_new_session=True)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    _runs.append((process, folder))
    return process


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
