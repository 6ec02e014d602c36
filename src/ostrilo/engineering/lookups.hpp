// Look-ups the engineering findings share: a result's barrel records and
// statistics, the metadata of a copper item. For the engineering module only.
#pragma once

#include <limits>
#include <utility>

#include "ostrilo/engineering.hpp"

namespace ostrilo {

// The "via_metrics" records of the result's statistics, or an empty list.
const Json& via_metrics_of(const Results& result);

// A real or point entry of the item's metadata, absent when it is missing or
// of another kind.
const double* meta_real(const CopperItem& item, const char* key);
const std::pair<double, double>* meta_point(const CopperItem& item, const char* key);

// A statistic as a real, NaN when it is not a number.
double stat_real(const Results& result, const char* key);

}  // namespace ostrilo
