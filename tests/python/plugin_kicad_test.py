#!/usr/bin/env python3
"""The plug-in's board save with KiCad's own scripting module: a real board
and the example board are loaded, saved the way a run saves them, and the
copies are read by our own reader (the ostrilo program reads the board
before it asks for a set-up). Skipped (status 77) where KiCad is missing.

Usage: plugin_kicad_test.py OSTRILO_PROGRAM TEST_DATA_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGIN_ROOT = os.path.join(HERE, "..", "..", "plugin")
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "railvane_demo.kicad_pcb")
# In CI the set-up installs KiCad, Xvfb and xdotool: a missing one there is a
# broken set-up, not a machine without them, so it fails instead of skipping.
SKIP = 1 if os.environ.get("CI") == "true" else 77


def kicad_python():
    """KiCad's module belongs to the system's interpreter, which need not be
    the one on the search path."""
    try:
        import pcbnew  # noqa: F401
        return None
    except ImportError:
        pass
    if os.environ.get("PLUGIN_KICAD_TEST_REEXEC"):
        return False
    for candidate in ("/usr/bin/python3",):
        if os.path.realpath(candidate) != os.path.realpath(sys.executable) and os.access(candidate, os.X_OK):
            probe = subprocess.run([candidate, "-c", "import pcbnew"], capture_output=True)
            if probe.returncode == 0:
                return candidate
    return False


def zone_report(plugin, pcbnew, program, tmp, failures):
    """Which zones the plug-in reports out of date, as KiCad 6 tells it, and
    what the program makes of them: a track moved through a filled zone
    makes its fill stale and the net is refused until the zone is refilled."""
    original = os.path.join(tmp, "zones", "railvane_demo.kicad_pcb")
    os.makedirs(os.path.dirname(original))
    shutil.copy(EXAMPLE, original)
    board = pcbnew.LoadBoard(original)
    plane = [z for z in board.Zones() if z.GetNetname() == "VCC"][0]
    plane_id = plane.m_Uuid.AsString()
    track = [t for t in board.GetTracks() if t.GetNetname() == "VIN"][0]
    config = os.path.join(os.path.dirname(EXAMPLE), "railvane_demo.kitrel.json")

    def report(step):
        folder = tempfile.mkdtemp(prefix="copy_", dir=tmp)
        copy = plugin.save_board_copy(board, folder)
        stale = plugin.stale_zones(board, copy)
        if os.listdir(folder) != [os.path.basename(copy)]:
            failures.append("%s: the fill check left %s" % (step, os.listdir(folder)))
        run = subprocess.run([program, copy, "--config", config], capture_output=True, text=True, timeout=240,
                             env=dict(os.environ, OSTRILO_STALE_ZONES=",".join(sorted(stale))))
        return stale, run

    def refill():
        pcbnew.ZONE_FILLER(board).Fill(board.Zones())

    refill()
    stale, run = report("refilled")
    if stale or run.returncode != 0:
        failures.append("a refilled board: stale %s, status %d: %s" % (stale, run.returncode, run.stderr[-300:]))
    # The VIN track drawn on into the VCC plane from its pad, the plane not
    # refilled.
    track.SetStart(pcbnew.wxPoint(track.GetStart().x, pcbnew.FromMM(112)))
    stale, run = report("track moved")
    message = "has stale or missing fill. Refill zones in KiCad, then read the board again."
    if stale != {plane_id} or run.returncode != 1 or message not in run.stderr:
        failures.append("a track through the plane: stale %s, status %d: %s"
                        % (stale, run.returncode, run.stderr[-300:]))
    refill()
    stale, run = report("refilled again")
    if stale or run.returncode != 0:
        failures.append("refilled after the move: stale %s, status %d: %s"
                        % (stale, run.returncode, run.stderr[-300:]))
    # KiCad's own mark of a zone edited and not refilled since counts too.
    plane.SetNeedRefill(True)
    stale, _ = report("marked")
    if stale != {plane_id}:
        failures.append("a zone KiCad marks for a refill: stale %s" % stale)


def main():
    chosen = kicad_python()
    if chosen is False:
        print("KiCad's scripting module is not installed; skipped.")
        return SKIP
    if chosen:
        env = dict(os.environ, PLUGIN_KICAD_TEST_REEXEC="1")
        return subprocess.run([chosen, os.path.abspath(__file__)] + sys.argv[1:], env=env).returncode

    program, data = sys.argv[1], sys.argv[2]
    import pcbnew
    sys.path.insert(0, PLUGIN_ROOT)
    from ostrilo import plugin

    failures = []
    # KiCad's own plug-in base reads what the plug-in declares.
    registered = plugin.register()
    if (registered.GetName(), registered.GetCategoryName()) != ("Railvane by Brastoke",
                                                                "Power Integrity / PDN Analysis"):
        failures.append("registered as %r / %r" % (registered.GetName(), registered.GetCategoryName()))
    if not os.path.isfile(registered.GetIconFileName(False)):
        failures.append("icon %r missing" % registered.GetIconFileName(False))
    boards = [os.path.join(data, "boards", "pic_programmer.kicad_pcb"), EXAMPLE]
    tmp = tempfile.mkdtemp(prefix="plugin_kicad_test_")
    try:
        for original in boards:
            board = pcbnew.LoadBoard(original)
            pads = sorted((p.GetParent().GetReference(), p.GetNumber(), p.GetNetname()) for p in board.GetPads())
            folder = os.path.join(tmp, os.path.basename(original) + ".copy")
            os.mkdir(folder)
            copy = plugin.save_board_copy(board, folder)
            # Only the board file: no project settings written beside it.
            if os.listdir(folder) != [os.path.basename(original)]:
                failures.append("%s: the save wrote %s" % (original, os.listdir(folder)))
            again = pcbnew.LoadBoard(copy)
            if sorted((p.GetParent().GetReference(), p.GetNumber(), p.GetNetname())
                      for p in again.GetPads()) != pads:
                failures.append("%s: the copy's pads differ" % original)
            run = subprocess.run([program, copy], capture_output=True, text=True, timeout=240)
            expected = "Headless analysis requires --config; use --gui to set up sources and loads."
            if run.returncode != 2 or expected not in run.stderr or run.stdout:
                failures.append("%s: our reader did not read the copy (status %d): %s"
                                % (original, run.returncode, run.stderr.strip()[-400:]))
        zone_report(plugin, pcbnew, program, tmp, failures)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    print("ok" if not failures else "%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
