// The caches' lock and their least-recently-used lists.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/cache/records.hpp"

namespace ostrilo::cache_detail {

constexpr std::size_t CAPACITY = 2;

std::recursive_mutex& cache_lock();

// Least recently used first.
template <typename V>
using LruList = std::vector<std::pair<std::string, V>>;

template <typename V>
typename LruList<V>::iterator find_entry(LruList<V>& list, const std::string& key) {
    auto it = list.begin();
    while (it != list.end() && it->first != key) ++it;
    return it;
}

// Moves the entry to the most recently used end; returns a reference to it.
template <typename V>
V& touch(LruList<V>& list, typename LruList<V>::iterator it) {
    std::rotate(it, it + 1, list.end());
    return list.back().second;
}

template <typename V>
void trim_to_capacity(LruList<V>& list) {
    while (list.size() > CAPACITY) list.erase(list.begin());
}

LruList<std::shared_ptr<const Network>>& meshes();
LruList<std::shared_ptr<Factorisation>>& factors();

// Under the cache lock: the factorisation cached under `key`, now the most
// recently used; null when there is none.
std::shared_ptr<Factorisation> cached_factor(const std::string& key);
// Under the cache lock: stores `f` under `key`.
void store_factor(const std::string& key, const std::shared_ptr<Factorisation>& f);

}  // namespace ostrilo::cache_detail
