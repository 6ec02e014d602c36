#!/usr/bin/env python3
"""The KiCad action plug-in under plain Python, with stand-ins for KiCad's
scripting module, the GUI toolkit and the ostrilo program: registration, the
hand-off to the program (saved copy, arguments, environment), the error
messages and the private dependency folder."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import types
import unittest

PLUGIN_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "plugin")


def make_pcbnew(version):
    """A scripting module as far as the plug-in uses it."""
    pcbnew = types.ModuleType("pcbnew")
    pcbnew.registered = []
    pcbnew.saves = []
    pcbnew.board = None
    pcbnew.version = version

    class ActionPlugin:
        def __init__(self):
            self.show_toolbar_button = False
            self.icon_file_name = ""
            self.defaults()

        def register(self):
            pcbnew.registered.append(self)

    class Board:
        def __init__(self, path, contents):
            self.path, self.contents = path, contents

        def GetFileName(self):
            return self.path

    def write(path, board):
        with open(path, "w") as handle:
            handle.write(board.contents)

    def SaveBoard(path, board, skip_settings=False):
        pcbnew.saves.append(("SaveBoard", path, skip_settings))
        write(path, board)
        return True

    class IO_MGR:
        KICAD_SEXP = 1

        @staticmethod
        def Save(kind, path, board):
            pcbnew.saves.append(("IO_MGR.Save", path, kind))
            write(path, board)

    pcbnew.ActionPlugin = ActionPlugin
    pcbnew.Board = Board
    pcbnew.SaveBoard = SaveBoard
    pcbnew.IO_MGR = IO_MGR
    pcbnew.GetBoard = lambda: pcbnew.board
    pcbnew.Version = lambda: pcbnew.version
    pcbnew.GetBuildVersion = lambda: "(%s)" % pcbnew.version
    return pcbnew


def make_wx():
    wx = types.ModuleType("wx")
    wx.OK, wx.ICON_ERROR = 4, 512
    wx.boxes = []
    wx.MessageBox = lambda text, caption, style: wx.boxes.append((text, caption, style))
    return wx


def load_plugin(version="7.0.10"):
    for name in [m for m in sys.modules if m == "ostrilo" or m.startswith("ostrilo.")]:
        del sys.modules[name]
    sys.modules["pcbnew"] = make_pcbnew(version)
    sys.modules["wx"] = make_wx()
    if PLUGIN_ROOT not in sys.path:
        sys.path.insert(0, PLUGIN_ROOT)
    import ostrilo
    import ostrilo.plugin
    return ostrilo, sys.modules["pcbnew"], sys.modules["wx"]


def end_runs():
    """Waits for the runs the plug-in started and lets it clean up after them:
    no test leaves a private folder behind."""
    plugin = sys.modules.get("ostrilo.plugin")
    if plugin is None:
        return
    for process, _ in plugin._runs:
        process.wait(timeout=30)
    plugin._prune()


STAND_IN_PROGRAM = textwrap.dedent("""\
    #!%s
    import json, os, sys
    with open(sys.argv[2], encoding="utf-8") as handle:
        board = handle.read()
    record = {"args": sys.argv[1:], "board": board, "cwd": os.getcwd(),
              "original": os.environ.get("OSTRILO_ORIGINAL_BOARD"),
              "kicad": os.environ.get("OSTRILO_KICAD_VERSION")}
    with open(os.environ["STAND_IN_RECORD"], "w", encoding="utf-8") as handle:
        json.dump(record, handle)
    """) % sys.executable


class PluginTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="plugin_test_")
        self.program = os.path.join(self.tmp, "ostrilo")
        with open(self.program, "w") as handle:
            handle.write(STAND_IN_PROGRAM)
        os.chmod(self.program, 0o755)
        os.environ["OSTRILO_PROGRAM"] = self.program
        self.board_path = os.path.join(self.tmp, "project", "demo.kicad_pcb")
        os.makedirs(os.path.dirname(self.board_path))
        with open(self.board_path, "w") as handle:
            handle.write("(kicad_pcb saved)")

    def tearDown(self):
        end_runs()
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.environ.pop("OSTRILO_PROGRAM", None)
        os.environ.pop("STAND_IN_RECORD", None)

    def run_once(self, plugin_object, record):
        os.environ["STAND_IN_RECORD"] = record
        plugin_object.Run()
        for _ in range(500):
            if os.path.exists(record):
                with open(record, encoding="utf-8") as handle:
                    try:
                        return json.load(handle)
                    except ValueError:
                        pass
            time.sleep(0.01)
        self.fail("the program was not started")

    def test_registers_with_its_name_category_description_and_icon(self):
        package, pcbnew, _ = load_plugin()
        # Loading the package inside KiCad registers the plug-in once.
        self.assertEqual(len(pcbnew.registered), 1)
        plugin = pcbnew.registered[0]
        self.assertEqual(plugin.name, "Railvane by Brastoke")
        self.assertEqual(plugin.category, "Power Integrity / PDN Analysis")
        self.assertEqual(plugin.description,
                         "DC Power Distribution Network Analyzer for KiCad\nby Brastoke\n" + package.AUTHOR)
        self.assertTrue(plugin.show_toolbar_button)
        self.assertEqual(plugin.icon_file_name,
                         os.path.join(os.path.dirname(package.plugin.__file__), "icon.png"))
        with open(plugin.icon_file_name, "rb") as handle:
            self.assertEqual(handle.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(package.__version__, "1.1")
        again = package.plugin.register()
        self.assertIs(pcbnew.registered[-1], again)

    def test_run_hands_a_saved_copy_to_the_program(self):
        for version, saver in (("7.0.10", ("SaveBoard", True)), ("8.0.5", ("SaveBoard", True)),
                               ("6.0.11+dfsg-1", ("IO_MGR.Save", 1))):
            with self.subTest(version=version):
                package, pcbnew, wx = load_plugin(version)
                # The editor holds edits that are not in the file yet.
                pcbnew.board = pcbnew.Board(self.board_path, "(kicad_pcb with unsaved edits)")
                record = os.path.join(self.tmp, "record-%s.json" % version)
                seen = self.run_once(pcbnew.registered[0], record)
                self.assertEqual(wx.boxes, [])
                self.assertEqual(len(pcbnew.saves), 1)
                kind, copy, option = pcbnew.saves[0]
                self.assertEqual((kind, option), saver)
                self.assertEqual(seen["args"], ["--gui", copy])
                self.assertEqual(seen["board"], "(kicad_pcb with unsaved edits)")
                self.assertEqual(os.path.basename(copy), "demo.kicad_pcb")
                self.assertNotEqual(os.path.dirname(copy), os.path.dirname(self.board_path))
                self.assertEqual(seen["original"], self.board_path)
                self.assertEqual(seen["kicad"], "(%s)" % version)
                # The file in the project stays as it was saved.
                with open(self.board_path) as handle:
                    self.assertEqual(handle.read(), "(kicad_pcb saved)")
                # The next run cleans up after the finished one.
                package.plugin._runs[0][0].wait()
                pcbnew.board = pcbnew.Board("", "(kicad_pcb new)")
                second = self.run_once(pcbnew.registered[0], record + ".2")
                self.assertEqual(os.path.basename(second["args"][1]), "board.kicad_pcb")
                self.assertFalse(os.path.exists(os.path.dirname(copy)))
                self.assertEqual(len(package.plugin._runs), 1)
                package.plugin._runs[0][0].wait()
                package.plugin._prune()
                self.assertEqual(package.plugin._runs, [])

    def test_a_relative_program_path_names_the_file_from_where_kicad_runs(self):
        _, pcbnew, wx = load_plugin()
        pcbnew.board = pcbnew.Board(self.board_path, "(kicad_pcb)")
        # The program starts in the copy's folder, where the relative name
        # would name nothing.
        here = os.getcwd()
        os.chdir(self.tmp)
        try:
            os.environ["OSTRILO_PROGRAM"] = os.path.join(".", "ostrilo")
            seen = self.run_once(pcbnew.registered[0], os.path.join(self.tmp, "record-relative.json"))
        finally:
            os.chdir(here)
        self.assertEqual(wx.boxes, [])
        self.assertEqual(seen["args"][0], "--gui")
        self.assertNotEqual(seen["cwd"], self.tmp)

    def test_errors_are_shown_in_a_message_box(self):
        package, pcbnew, wx = load_plugin()
        plugin = pcbnew.registered[0]
        plugin.Run()  # no board open
        self.assertEqual(len(wx.boxes), 1)
        text, caption, style = wx.boxes[0]
        self.assertTrue(text.rstrip().endswith("RuntimeError: Open a PCB in KiCad before launching the analyzer."))
        self.assertEqual(caption, "Railvane by Brastoke")
        self.assertEqual(style, wx.OK | wx.ICON_ERROR)
        self.assertEqual(pcbnew.saves, [])

        # A board that KiCad cannot save: reported, nothing started, nothing left behind.
        pcbnew.board = pcbnew.Board(self.board_path, "x")

        def refuse(path, board, skip_settings=False):
            return False
        pcbnew.SaveBoard = refuse
        # A temporary folder of this test's own: the other plug-in tests run
        # alongside and make copies in the shared one.
        own_temp = os.path.join(self.tmp, "temp")
        os.mkdir(own_temp)
        shared_temp, tempfile.tempdir = tempfile.tempdir, own_temp
        try:
            plugin.Run()
        finally:
            tempfile.tempdir = shared_temp
        self.assertIn("RuntimeError: KiCad could not save a copy of the board to", wx.boxes[-1][0])
        self.assertEqual(package.plugin._runs, [])
        self.assertEqual(os.listdir(own_temp), [])

        # No program to start.
        os.environ["OSTRILO_PROGRAM"] = os.path.join(self.tmp, "missing-program")
        pcbnew.SaveBoard = lambda path, board, skip=False: open(path, "w").close() or True
        plugin.Run()
        self.assertIn("FileNotFoundError", wx.boxes[-1][0])
        self.assertEqual(package.plugin._runs, [])


ASKING_PROGRAM = textwrap.dedent("""\
    #!%s
    import json, os, socket, sys
    answers = []
    for request in json.loads(os.environ["STAND_IN_REQUESTS"]):
        channel = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        channel.settimeout(20)
        channel.connect(os.environ["OSTRILO_CHANNEL"])
        channel.sendall(request.encode())
        answer = b""
        while True:
            chunk = channel.recv(4096)
            if not chunk:
                break
            answer += chunk
        channel.close()
        copy = ""
        for line in answer.decode().splitlines():
            if line.startswith("board\t"):
                with open(line[6:], encoding="utf-8") as handle:
                    copy = handle.read()
        answers.append([answer.decode(), copy])
    with open(os.environ["STAND_IN_RECORD"], "w", encoding="utf-8") as handle:
        json.dump({"answers": answers, "stale": os.environ.get("OSTRILO_STALE_ZONES")}, handle)
    """) % sys.executable


class ChannelTest(unittest.TestCase):
    """The window asks over the channel for a fresh copy of the board KiCad
    holds; the plug-in, served by KiCad's timer (here by the test), answers
    only that request, and only from that window."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="plugin_channel_test_")
        self.program = os.path.join(self.tmp, "ostrilo")
        with open(self.program, "w") as handle:
            handle.write(ASKING_PROGRAM)
        os.chmod(self.program, 0o755)
        os.environ["OSTRILO_PROGRAM"] = self.program
        self.record = os.path.join(self.tmp, "record.json")
        os.environ["STAND_IN_RECORD"] = self.record
        self.board_path = os.path.join(self.tmp, "demo.kicad_pcb")

    def tearDown(self):
        end_runs()
        shutil.rmtree(self.tmp, ignore_errors=True)
        for name in ("OSTRILO_PROGRAM", "STAND_IN_RECORD", "STAND_IN_REQUESTS"):
            os.environ.pop(name, None)

    def serve_until_ended(self, plugin, pcbnew, on_save=None):
        process = plugin._runs[-1][0]
        for _ in range(2000):
            plugin.serve_channels()
            if on_save:
                on_save(len(pcbnew.saves))
            if process.poll() is not None:
                break
            time.sleep(0.01)
        self.assertEqual(process.wait(timeout=10), 0)
        plugin.serve_channels()
        with open(self.record, encoding="utf-8") as handle:
            return json.load(handle)

    def test_the_window_gets_the_board_as_kicad_holds_it_now(self):
        package, pcbnew, wx = load_plugin("6.0.11")
        board = pcbnew.Board(self.board_path, "(kicad_pcb first)")
        pcbnew.board = board
        os.environ["STAND_IN_REQUESTS"] = json.dumps(["hello\n", "fresh-copy\n", "fresh-copy\n"])
        pcbnew.registered[0].Run()
        self.assertEqual(wx.boxes, [])
        folder = package.plugin._runs[-1][1]
        self.assertEqual(os.stat(folder).st_mode & 0o077, 0)
        board.contents = "(kicad_pcb edited)"

        def close_board(saves):
            if saves == 2:  # the first fresh copy is made: KiCad closes the board
                pcbnew.board = None
        seen = self.serve_until_ended(package.plugin, pcbnew, close_board)
        copy = os.path.join(folder, "demo.kicad_pcb")
        self.assertEqual(seen["answers"], [
            ["", ""],  # anything else is not answered
            ["working\nboard\t%s\nend\n" % copy, "(kicad_pcb edited)"],
            ["working\nclosed\n", ""],
        ])
        self.assertEqual(seen["stale"], "")
        # The window has ended: its channel is closed and its folder gone.
        self.assertEqual(package.plugin._channels, [])
        self.assertFalse(os.path.exists(folder))

    def test_no_one_but_the_window_is_heard(self):
        package, pcbnew, _ = load_plugin("6.0.11")
        pcbnew.board = pcbnew.Board(self.board_path, "(kicad_pcb)")
        os.environ["STAND_IN_REQUESTS"] = json.dumps([])
        # The window waits (its request list is empty, it ends at once); the
        # channel stays until the plug-in sees it ended.
        pcbnew.registered[0].Run()
        channel = package.plugin._channels[-1]
        channel.process.wait(timeout=10)
        channel.process = types.SimpleNamespace(pid=-1, poll=lambda: None)
        stranger = socket.socket(socket.AF_UNIX)
        stranger.settimeout(5)
        stranger.connect(channel.path)
        stranger.sendall(b"fresh-copy\n")
        for _ in range(20):
            package.plugin.serve_channels()
            time.sleep(0.01)
        try:
            answer = stranger.recv(100)
        except ConnectionResetError:  # closed with the request unread
            answer = b""
        self.assertEqual(answer, b"")
        stranger.close()
        self.assertEqual(len(pcbnew.saves), 1)  # only Run's own copy
        channel.close()
        package.plugin._channels.remove(channel)
        shutil.rmtree(channel.folder)


class DependencyFolderTest(unittest.TestCase):
    """The private dependency folder beside the package folder goes first on
    the module search path, once, and only when it is a folder."""

    def start_up(self, root, link=None, already=None):
        code = ("import sys; sys.path.insert(1, %r); %s import ostrilo; "
                "print(repr(sys.path[0])); print(sys.path.count(%r))") % (
                    link or root, "sys.path.append(%r);" % already if already else "",
                    os.path.join(os.path.realpath(root), ".deps"))
        out = subprocess.run([sys.executable, "-S", "-c", code], check=True, capture_output=True, text=True,
                             cwd=tempfile.gettempdir()).stdout.split("\n")
        return out[0], int(out[1])

    def test_dependency_folder_rule(self):
        tmp = tempfile.mkdtemp(prefix="plugin_deps_")
        try:
            root = os.path.join(tmp, "root")
            shutil.copytree(os.path.join(PLUGIN_ROOT, "ostrilo"), os.path.join(root, "ostrilo"))
            deps = os.path.join(os.path.realpath(root), ".deps")
            first, count = self.start_up(root)
            self.assertNotEqual(first, repr(deps))
            self.assertEqual(count, 0)
            with open(deps, "w"):
                pass
            self.assertEqual(self.start_up(root)[1], 0)  # a file is no folder
            os.remove(deps)
            os.mkdir(deps)
            self.assertEqual(self.start_up(root), (repr(deps), 1))
            # Already there in the same form: neither added again nor moved.
            first, count = self.start_up(root, already=deps)
            self.assertEqual(count, 1)
            self.assertNotEqual(first, repr(deps))
            # There only in another form: the resolved form goes first all the same.
            self.assertEqual(self.start_up(root, already=deps + os.sep), (repr(deps), 1))
            # Reached through a link, the folder beside the target counts.
            link = os.path.join(tmp, "elsewhere")
            os.mkdir(link)
            os.symlink(os.path.join(root, "ostrilo"), os.path.join(link, "ostrilo"))
            self.assertEqual(self.start_up(root, link)[0], repr(deps))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
