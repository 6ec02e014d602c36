// The fields a document may carry for each record, as the records list them.
#pragma once

#include <string>
#include <vector>

#include "ostrilo/persistence.hpp"

namespace ostrilo::document {

const std::vector<std::string>& fields_of(Record record);

}  // namespace ostrilo::document
