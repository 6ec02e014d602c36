#!/usr/bin/python3
"""Rebuilds tests/data/boards/oracle/*.json: what KiCad's own scripting
interface reports for each board under tests/data/boards/ that has an oracle
file (or for the boards named): item counts, net count, copper layer names,
outline area and, per net and copper layer, the area of the union of the
copper the layer carries (tracks, arcs, via lands, flashed pad copper, zone
fills), before any hole cut or outline clip.

Runs with the system Python, which finds KiCad's `pcbnew` module:
    /usr/bin/python3 tools/make_oracles.py [--check] [--into DIR] [BOARD.kicad_pcb ...]
--check writes nothing and names every file whose content would change.
"""

import argparse
import json
import math
import os
import sys

import pcbnew

HERE = os.path.dirname(os.path.abspath(__file__))
BOARDS = os.path.join(HERE, os.pardir, "tests", "data", "boards")
ORACLE = os.path.join(BOARDS, "oracle")

# The reader's areas are compared with these within 0.1 %. KiCad gives each
# pad its polygon within the board's maximum error (5 µm by default, vertices
# on the outline); track ends, arcs and via lands are drawn here within 20 nm,
# vertices on the true curve, which is how finely KiCad's own figures come
# out for them, so a comparison measures the reader, not the curves. (KiCad's own Transform* calls cannot be used from Python: its
# module does not expose the error-side type they take.)
TRACK_ERROR = 20
ARC_ERROR = 20
VIA_ERROR = 20
NM2_PER_MM2 = 1e12


def circle_steps(radius, error):
    """Segments of a full turn whose chords stay within `error` of the circle."""
    if radius <= error:
        return 8
    n = math.ceil(math.pi / math.acos(1.0 - error / radius))
    return max(8, n + (-n) % 4)


def add_chain(out, points):
    out.NewOutline()
    for x, y in points:
        out.Append(int(round(x)), int(round(y)))


def add_disc(out, c, radius, error):
    n = circle_steps(radius, error)
    add_chain(out, [(c.x + radius * math.cos(2 * math.pi * k / n), c.y + radius * math.sin(2 * math.pi * k / n))
                    for k in range(n)])


def add_stadium(out, a, b, width, error):
    """Segment a-b of full width `width` with round ends."""
    r = width / 2.0
    n = circle_steps(r, error)
    heading = math.atan2(b.y - a.y, b.x - a.x)
    pts = []
    for end, turn in ((b, -math.pi / 2), (a, math.pi / 2)):
        for k in range(n // 2 + 1):
            t = heading + turn + math.pi * k / (n // 2)
            pts.append((end.x + r * math.cos(t), end.y + r * math.sin(t)))
    add_chain(out, pts)


def add_arc_track(out, arc, error):
    """A track arc as the stadiums of its centre line, flattened within `error`."""
    c, r = arc.GetCenter(), arc.GetRadius()
    a0 = math.atan2(arc.GetStart().y - c.y, arc.GetStart().x - c.x)
    a1 = math.atan2(arc.GetEnd().y - c.y, arc.GetEnd().x - c.x)
    am = math.atan2(arc.GetMid().y - c.y, arc.GetMid().x - c.x)
    sweep = (a1 - a0) % (2 * math.pi)
    if (am - a0) % (2 * math.pi) > sweep:
        sweep -= 2 * math.pi
    n = max(1, math.ceil(abs(sweep) / (2 * math.pi) * circle_steps(r, error)))
    pts = [pcbnew.VECTOR2I(int(round(c.x + r * math.cos(a0 + sweep * k / n))),
                           int(round(c.y + r * math.sin(a0 + sweep * k / n)))) for k in range(n + 1)]
    pts[0], pts[-1] = arc.GetStart(), arc.GetEnd()
    for p, q in zip(pts, pts[1:]):
        add_stadium(out, p, q, arc.GetWidth(), error)


def counts(board):
    c = {"tracks": 0, "arcs": 0, "vias": 0, "pads": len(board.GetPads()), "zones": len(board.Zones())}
    for t in board.GetTracks():
        if isinstance(t, pcbnew.PCB_VIA):
            c["vias"] += 1
        elif isinstance(t, pcbnew.PCB_ARC):
            c["arcs"] += 1
        else:
            c["tracks"] += 1
    return {k: c[k] for k in ("tracks", "arcs", "vias", "pads", "zones")}


def outline_area(board):
    outline = pcbnew.SHAPE_POLY_SET()
    if not board.GetBoardPolygonOutlines(outline):
        return None
    return outline.Area() / NM2_PER_MM2


def copper_parts(board, copper):
    """(net, layer) -> one polygon set holding every piece of copper, not yet united."""
    parts = {}

    def part(net, layer):
        return parts.setdefault((net, layer), pcbnew.SHAPE_POLY_SET())

    enabled = board.GetEnabledLayers()
    for t in board.GetTracks():
        if isinstance(t, pcbnew.PCB_VIA):
            for layer in copper:
                if t.FlashLayer(layer):
                    add_disc(part(t.GetNetname(), layer), t.GetPosition(), t.GetWidth() / 2.0, VIA_ERROR)
        elif pcbnew.IsCopperLayer(t.GetLayer()) and enabled.Contains(t.GetLayer()):
            if isinstance(t, pcbnew.PCB_ARC):
                add_arc_track(part(t.GetNetname(), t.GetLayer()), t, ARC_ERROR)
            else:
                add_stadium(part(t.GetNetname(), t.GetLayer()), t.GetStart(), t.GetEnd(), t.GetWidth(), TRACK_ERROR)
    for p in board.GetPads():
        for layer in copper:
            if p.IsOnLayer(layer) and p.FlashLayer(layer):
                part(p.GetNetname(), layer).Append(p.GetEffectivePolygon())
    zones = list(board.Zones())
    for fp in board.GetFootprints():
        zones.extend(fp.Zones())
    for z in zones:
        if z.GetIsRuleArea():
            continue
        for layer in copper:
            if z.IsOnLayer(layer) and z.HasFilledPolysForLayer(layer):
                part(z.GetNetname(), layer).Append(z.GetFilledPolysList(layer))
    return parts


def copper_areas(board, copper):
    areas = {}
    for (net, layer), s in copper_parts(board, copper).items():
        s.Simplify(pcbnew.SHAPE_POLY_SET.PM_FAST)
        a = s.Area() / NM2_PER_MM2
        if a > 0.0:
            areas.setdefault(net, {})[board.GetLayerName(layer)] = round(a, 4)
    return {net: dict(sorted(per.items())) for net, per in sorted(areas.items())}


def oracle(path):
    board = pcbnew.LoadBoard(path)
    copper = list(board.GetEnabledLayers().CuStack())
    return {
        "board": os.path.basename(path),
        "kicad": pcbnew.GetBuildVersion(),
        "copper_layers": [board.GetLayerName(layer) for layer in copper],
        "nets": sum(1 for name in board.GetNetsByName().keys() if str(name) != ""),
        "counts": counts(board),
        "outline_area_mm2": outline_area(board),
        "copper_area_mm2": copper_areas(board, copper),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--check", action="store_true", help="write nothing; name the files that would change")
    ap.add_argument("--into", default=ORACLE, help="folder of the oracle files (default: the repository's)")
    ap.add_argument("boards", nargs="*", help="boards (default: every board with an oracle file)")
    args = ap.parse_args()
    boards = args.boards or sorted(
        os.path.join(BOARDS, os.path.splitext(f)[0] + ".kicad_pcb") for f in os.listdir(ORACLE) if f.endswith(".json"))
    changed = 0
    for path in boards:
        target = os.path.join(args.into, os.path.splitext(os.path.basename(path))[0] + ".json")
        text = json.dumps(oracle(path), indent=1, ensure_ascii=False)
        old = open(target, encoding="utf-8").read() if os.path.exists(target) else None
        if old == text:
            continue
        changed += 1
        print(("differs: " if args.check else "written: ") + target)
        if not args.check:
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
    return 1 if args.check and changed else 0


if __name__ == "__main__":
    sys.exit(main())
