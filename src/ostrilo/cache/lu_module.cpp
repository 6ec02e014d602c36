// Finding and loading the sparse LU module. SuperLU is reached through it
// alone, loaded with RTLD_LOCAL: the library's abort hook then binds to the
// module's own, and nothing of ours overrides a library's symbol for the
// whole process.

#include "ostrilo/cache/lu_module.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "ostrilo/cache.hpp"
#include "ostrilo/program.hpp"

namespace ostrilo::cache_detail {

namespace {

std::vector<std::string> module_candidates() {
    std::vector<std::string> candidates;
    const std::string folder = ostrilo::program_folder();
    if (!folder.empty()) candidates.push_back(folder + OSTRILO_SUPERLU_MODULE_NAME);
    candidates.push_back(std::string(OSTRILO_SUPERLU_MODULE_DIR) + "/" + OSTRILO_SUPERLU_MODULE_NAME);
    return candidates;
}

// The table of the module at `path`, or null with the reason.
const OstriloSuperLu* table_of(void* handle, const std::string& path, std::string& failure) {
    const auto entry = reinterpret_cast<OstriloSuperLuEntry>(::dlsym(handle, OSTRILO_SUPERLU_ENTRY));
    if (entry == nullptr) {
        failure = path + " has no entry " + OSTRILO_SUPERLU_ENTRY;
        return nullptr;
    }
    const OstriloSuperLu* table = entry();
    if (table == nullptr || table->version != OSTRILO_SUPERLU_TABLE_VERSION) {
        failure = path + " is of another build";
        return nullptr;
    }
    return table;
}

}  // namespace

const OstriloSuperLu* load_superlu_module(const std::vector<std::string>& candidates, std::string& failure) {
    std::string missing;
    for (const std::string& path : candidates) {
        // Never unloaded: the factors in the cache live in the module.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = ::dlerror();
            const std::string text = reason != nullptr ? reason : path;
            if (::access(path.c_str(), F_OK) == 0) {
                failure = text;
                return nullptr;
            }
            if (missing.empty()) missing = text;
            continue;
        }
        if (const OstriloSuperLu* table = table_of(handle, path, failure)) return table;
        ::dlclose(handle);
        return nullptr;
    }
    failure = missing.empty() ? "no place to look for it" : missing;
    return nullptr;
}

const OstriloSuperLu& superlu_module() {
    static std::atomic<const OstriloSuperLu*> loaded{nullptr};
    if (const OstriloSuperLu* table = loaded.load(std::memory_order_acquire)) return *table;
    static std::mutex loading;
    std::lock_guard guard(loading);
    if (const OstriloSuperLu* table = loaded.load(std::memory_order_relaxed)) return *table;
    std::string failure;
    const OstriloSuperLu* table = load_superlu_module(module_candidates(), failure);
    if (table == nullptr)
        throw FactorError(std::string("The sparse LU module ") + OSTRILO_SUPERLU_MODULE_NAME +
                          " could not be loaded: " + failure + ".");
    loaded.store(table, std::memory_order_release);
    return *table;
}

}  // namespace ostrilo::cache_detail
