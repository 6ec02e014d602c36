// How a record names its fields to the boundaries it crosses.
#pragma once

#include <concepts>
#include <type_traits>

namespace ostrilo {

// Every record that crosses a boundary (the snapshot file, the mesh key, the
// set-up document) names its fields once, in a visit_fields beside it:
// f(name, member) for each field in declaration order, on a const or a
// mutable record. Each boundary walks that list, so a field added to a record
// reaches every one of them, or the build or a boundary's own table of what
// it leaves out says where it was forgotten.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

}  // namespace ostrilo
