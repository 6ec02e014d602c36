"""Which zones' fills are out of date in a saved board.

KiCad 6 keeps no saved mark of an outdated fill, and its own check (the one
behind "Zone fills are out-of-date. Refill?") refills the zones in place and
compares the result with the fill they had. The same is done here on a copy
of the board, in a process of its own: KiCad's board stays untouched, and a
failure of the refill cannot take KiCad down.

Usage: fills.py BOARD  (prints the id of every out-of-date zone, one a line)"""

import sys

# Area, in square nanometres, by which a refill may differ from the saved
# fill and still count as the same fill: the polygons of two equal fills may
# be split and ordered differently, never differ in copper (0.001 mm²).
SAME_FILL_NM2 = 1e9


def _copper_layers(pcbnew, zone):
    return [layer for layer in zone.GetLayerSet().Seq() if pcbnew.IsCopperLayer(layer)]


def _fills(pcbnew, zones):
    return {(zone.m_Uuid.AsString(), layer): pcbnew.SHAPE_POLY_SET(zone.GetFilledPolysList(layer))
            for zone in zones for layer in _copper_layers(pcbnew, zone)}


def _difference(pcbnew, first, second):
    one = pcbnew.SHAPE_POLY_SET(first)
    one.BooleanSubtract(second, pcbnew.SHAPE_POLY_SET.PM_FAST)
    other = pcbnew.SHAPE_POLY_SET(second)
    other.BooleanSubtract(first, pcbnew.SHAPE_POLY_SET.PM_FAST)
    return one.Area() + other.Area()


def out_of_date_zones(pcbnew, board):
    """Ids of the filled zones of `board` whose refill differs from their fill;
    the board's fills are replaced by the refill."""
    zones = [z for z in board.Zones() if not z.GetIsRuleArea() and z.IsFilled()]
    if not zones:
        return set()
    saved = _fills(pcbnew, zones)
    pcbnew.ZONE_FILLER(board).Fill(board.Zones())
    refilled = _fills(pcbnew, zones)
    return {zone_id for (zone_id, layer), fill in saved.items()
            if _difference(pcbnew, fill, refilled[(zone_id, layer)]) > SAME_FILL_NM2}


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: fills.py BOARD\n")
        return 2
    import pcbnew
    board = pcbnew.LoadBoard(argv[1])
    for zone_id in sorted(out_of_date_zones(pcbnew, board)):
        print(zone_id)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
