#include "ostrilo/circuit.hpp"

namespace ostrilo {

double contact_voltage(const Results&, const std::string&) { throw AnalysisError("The circuit solve is not available."); }
double contact_voltage(const Results&, const std::string&, const std::string&) {
    throw AnalysisError("The circuit solve is not available.");
}
Results& decorate_results(Results& result, const SimulationConfig&) { return result; }
Results solve_circuit(std::shared_ptr<const Network>, const SimulationConfig&, const Progress&, const Cancel&) {
    throw AnalysisError("The circuit solve is not available.");
}

}  // namespace ostrilo
