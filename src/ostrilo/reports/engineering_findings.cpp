// The report's link to the engineering module, kept apart so that writing the
// CSV tables never needs it.
#include "ostrilo/engineering.hpp"
#include "ostrilo/reports.hpp"

namespace ostrilo {

namespace reports {
EngineeringFindings engineering_findings(const BoardData& board, const SimulationConfig& config,
                                         const Results& results) {
    EngineeringFindings findings;
    findings.bottlenecks = bottlenecks(board, results, config);
    findings.density = density_summary(results);
    findings.via_groups = via_groups(board, results);
    return findings;
}
}  // namespace reports

std::filesystem::path export_html(const std::filesystem::path& path, const BoardData& board,
                                  const SimulationConfig& config, const Results& results,
                                  const ReportImages& images) {
    return reports::export_html(path, board, config, results, images, {reports::engineering_findings, {}});
}

}  // namespace ostrilo
