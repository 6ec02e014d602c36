#include "ostrilo/model.hpp"

#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

RealArray Results::values(const std::string& mode) const {
    if (mode == MODE_VOLTAGE) return voltage;
    if (mode == MODE_VOLTAGE_DROP) return (reference_voltage - voltage.array()).matrix();
    if (mode == MODE_CURRENT) return cell_current;
    if (mode == MODE_CURRENT_DENSITY) return cell_density;
    if (mode == MODE_POWER_LOSS) return cell_loss;
    throw LookupError("Unknown display mode " + repr(mode) + ".");
}

}  // namespace ostrilo
