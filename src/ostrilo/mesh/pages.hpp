// Fresh memory for the pass's big arrays: backed by huge pages where the
// system grants them on request, and faulted in on every thread before one
// thread fills it in order.
#pragma once

#include <cstddef>

#include "ostrilo/materials.hpp"
#include "ostrilo/network.hpp"

namespace ostrilo::meshing {

// Asks that [data, data + bytes) be backed by huge pages once touched. A first
// touch of each small page of fresh memory costs far more than writing it
// (and, under a hypervisor's shadow page tables, several times more again),
// while a huge page is mapped in one go. Arrays below a few megabytes, and
// systems that refuse, are left as they are; nothing is read or written.
void advise_huge_pages(const void* data, std::size_t bytes);

// Maps [data, data + bytes) in, writable, on up to `threads` threads, in
// pieces of a fixed size, so that the thread that then fills the range in
// order takes no fault. Whatever the range holds is left as it is; a kernel
// without the request leaves the faults to the first touch.
void fault_in(const void* data, std::size_t bytes, unsigned threads, const Cancel& cancel);

// Both of the above on the first `count` elements of `v`'s storage (its
// capacity, not only its size).
template <class Vector>
void prepare_storage(const Vector& v, std::size_t count, unsigned threads, const Cancel& cancel) {
    const std::size_t bytes = sizeof(typename Vector::value_type) * (count < v.capacity() ? count : v.capacity());
    advise_huge_pages(v.data(), sizeof(typename Vector::value_type) * v.capacity());
    fault_in(v.data(), bytes, threads, cancel);
}

// Both of the above on a text column's reserved room.
inline void prepare_storage(const TextColumn& column, unsigned threads, const Cancel& cancel) {
    const auto [data, bytes] = column.storage();
    advise_huge_pages(data, bytes);
    fault_in(data, bytes, threads, cancel);
}

}  // namespace ostrilo::meshing
