// Stand-in until adaptive refinement lands: every entry point refuses.
#include "ostrilo/adaptive.hpp"

namespace ostrilo {

PieceGenerator fragments(const Geom&, const std::vector<const CopperItem*>&, const BoardData&,
                         const SimulationConfig&, int, const Cancel&, const std::vector<Pt>&) {
    throw AnalysisError("Adaptive mesh refinement is not available.");
}

void connections(const std::vector<Cell>&, const LayerIndices&, const AddBranch&, double, const Cancel&) {
    throw AnalysisError("Adaptive mesh refinement is not available.");
}

}  // namespace ostrilo
