// The set-up a board opens with when no set-up document is given, and the
// terminals a power-net change puts on the new net. No toolkit header.
#pragma once

#include <string>

#include "ostrilo/model.hpp"

namespace ostrilo::gui {

// The return-net name that stands for no return net at all.
inline constexpr const char* IDEAL_REFERENCE = "(ideal reference)";

// Power net VCC (else the first net that is not GND, else ""), return net GND
// (else the first other net, else IDEAL_REFERENCE); one source "Source 1" on
// J1.1 (else the first power-net pad) and one load "Load 1" on U2.1 (else the
// last), each tied to the nearest return-net pad (the earlier one on a tie).
// Power-net contacts of other kinds count only when the net has no pad.
SimulationConfig default_config(const BoardData& board);

// The contacts a net offers for terminals, in board order: its pads, or all
// its contacts when it has no pad.
std::vector<const Contact*> terminal_candidates(const BoardData& board, const std::string& net);

}  // namespace ostrilo::gui
