// The two caches: the meshes and the factorisations, least recently used
// first, under one re-entrant lock.

#include "ostrilo/cache/store.hpp"

#include <future>
#include <system_error>

namespace ostrilo::cache_detail {

std::recursive_mutex& cache_lock() {
    static std::recursive_mutex lock;
    return lock;
}

LruList<std::shared_ptr<const Network>>& meshes() {
    static LruList<std::shared_ptr<const Network>> list;
    return list;
}

LruList<std::shared_ptr<Factorisation>>& factors() {
    static LruList<std::shared_ptr<Factorisation>> list;
    return list;
}

std::shared_ptr<Factorisation> cached_factor(const std::string& key) {
    auto& list = factors();
    auto it = find_entry(list, key);
    if (it == list.end()) return nullptr;
    return touch(list, it);
}

void store_factor(const std::string& key, const std::shared_ptr<Factorisation>& f) {
    auto& list = factors();
    auto it = find_entry(list, key);
    if (it != list.end()) {
        it->second = f;  // a concurrent store: replaced, keeping its place
    } else {
        list.emplace_back(key, f);
        trim_to_capacity(list);
    }
}

namespace {

// Under the cache lock. Two callers missing on one key both mesh; the later
// store replaces the earlier one, keeping its place.
void store_mesh(const std::string& key, const std::shared_ptr<const Network>& built) {
    auto& list = meshes();
    auto it = find_entry(list, key);
    if (it != list.end()) {
        it->second = built;
    } else {
        list.emplace_back(key, built);
        trim_to_capacity(list);
    }
}

}  // namespace

}  // namespace ostrilo::cache_detail

namespace ostrilo {

using namespace cache_detail;

std::pair<std::shared_ptr<const Network>, bool> cached_mesh(
    const std::string& key, const std::function<std::shared_ptr<const Network>()>& factory) {
    {
        std::lock_guard guard(cache_lock());
        auto& list = meshes();
        auto it = find_entry(list, key);
        if (it != list.end()) return {touch(list, it), true};
    }
    // Meshing runs outside the lock: two callers missing on one key both mesh.
    std::shared_ptr<const Network> built = factory();
    {
        std::lock_guard guard(cache_lock());
        store_mesh(key, built);
    }
    return {built, false};
}

std::pair<std::shared_ptr<const Network>, bool> cached_mesh(
    const std::function<std::string()>& key, const std::function<std::shared_ptr<const Network>()>& factory) {
    bool empty = false;
    {
        std::lock_guard guard(cache_lock());
        empty = meshes().empty();
    }
    if (!empty) return cached_mesh(key(), factory);
    std::future<std::string> later;
    try {
        later = std::async(std::launch::async, key);
    } catch (const std::system_error&) {
        return cached_mesh(key(), factory);  // no thread to spare
    }
    std::shared_ptr<const Network> built = factory();
    const std::string k = later.get();
    std::lock_guard guard(cache_lock());
    store_mesh(k, built);
    return {built, false};
}

void clear_caches() {
    std::lock_guard guard(cache_lock());
    meshes().clear();
    factors().clear();
}

std::size_t cached_mesh_count() {
    std::lock_guard guard(cache_lock());
    return meshes().size();
}

std::size_t cached_factor_count() {
    std::lock_guard guard(cache_lock());
    return factors().size();
}

std::size_t cached_cholesky_count() {
    std::lock_guard guard(cache_lock());
    std::size_t count = 0;
    for (const auto& entry : factors()) count += entry.second->cholesky ? 1 : 0;
    return count;
}

}  // namespace ostrilo
