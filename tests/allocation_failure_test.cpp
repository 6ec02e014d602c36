// Memory running out at chosen allocations. This program replaces the global
// operator new (and, outside the address sanitizer's build, calloc) with
// versions that can be told to fail on the calling thread, so that a failure
// lands exactly inside a geometry operation or at the making of a thread's
// geometry context, instead of wherever a capped address space happens to
// run out.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <functional>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/geom.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/reserve.hpp"
#include "ostrilo/solver.hpp"
#include "track_board.hpp"

namespace {

// Per thread: allocations counted since the last arm(); the number of the
// one that fails (0: none); whether every one from there fails, retries
// included (memory gone), or only the first attempt of that one (memory
// that a handler can still free).
thread_local long counted = 0;
thread_local long fail_at = 0;
thread_local bool lasting = false;
thread_local bool calloc_fails = false;

void arm(long at, bool forever) {
    counted = 0;
    fail_at = at;
    lasting = forever;
}
void disarm() { fail_at = 0; }

bool first_attempt_fails() {
    ++counted;
    return fail_at != 0 && (counted == fail_at || (lasting && counted > fail_at));
}

void* allocate(std::size_t size) {
    if (size == 0) size = 1;
    bool fail = first_attempt_fails();
    for (;;) {
        if (void* p = fail ? nullptr : std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
        fail = lasting && fail_at != 0;
    }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// A sanitizer's allocator owns calloc: memory from glibc's own would reach
// its free.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// glibc allocates the record of a thread-local object's destructor with
// calloc, the first time a thread uses the object.
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* calloc(std::size_t n, std::size_t size) {
    if (calloc_fails) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(n, size);
}
#endif

namespace ostrilo {
namespace {

// A plane with a slot and a hole, some hundreds of vertices, clipped to a
// rectangle across the slot: GEOS's rectangle clipper builds several rings.
Geom comb() {
    std::vector<Pt> shell;
    for (int k = 0; k <= 100; ++k) shell.push_back({0.1 * k, (k % 2) == 0 ? 0.0 : 0.3});
    shell.push_back({10.0, 5.0});
    for (int k = 100; k >= 0; --k) shell.push_back({0.1 * k, (k % 2) == 0 ? 5.0 : 4.7});
    std::vector<Pt> hole = {{2.0, 2.0}, {8.0, 2.0}, {8.0, 3.0}, {2.0, 3.0}};
    return make_polygon(shell, {hole});
}

enum Outcome { RIGHT, WRONG, OUT_OF_MEMORY, OTHER };

// `run` answers whether it gave the right answer; running out of memory is
// either of the two ways it may be told.
Outcome outcome_of(const std::function<bool()>& run) {
    try {
        return run() ? RIGHT : WRONG;
    } catch (const std::bad_alloc&) {
        return OUT_OF_MEMORY;
    } catch (const MemoryError&) {
        return OUT_OF_MEMORY;
    } catch (...) {
        return OTHER;
    }
}

long allocations_of(const std::function<void()>& work) {
    arm(0, false);
    work();
    return counted;
}

TEST(AllocationFailure, InsideTheRectangleClipperIsAbsorbedAndTheNextClipRefuses) {
    // Without the reserve the failure unwinds GEOS's clipper, whose own
    // bookkeeping then frees what it already freed: the process crashes.
    // With it, the clip in flight completes exactly, and the next one
    // refuses to start, even with memory gone for good.
    const Geom g = comb();
    const Geom reference = clip_by_rect(g, 1.05, -1.0, 8.95, 0.2);
    ASSERT_GT(reference.num_geometries(), 1u);
    const long total = allocations_of([&] { clip_by_rect(g, 1.05, -1.0, 8.95, 0.2); });
    ASSERT_GT(total, 10);
    for (long at = 1; at <= total; ++at) {
        SCOPED_TRACE("allocation " + std::to_string(at) + " of " + std::to_string(total));
        const MemoryReserve reserve;
        arm(at, false);
        const Geom clipped = clip_by_rect(g, 1.05, -1.0, 8.95, 0.2);
        disarm();
        EXPECT_TRUE(clipped == reference);
        EXPECT_TRUE(memory_exhausted());
        arm(1, true);
        EXPECT_THROW(clip_by_rect(g, 1.05, -1.0, 8.95, 0.2), std::bad_alloc);
        disarm();
    }
    // A new run holds a new reserve.
    const MemoryReserve reserve;
    EXPECT_FALSE(memory_exhausted());
    EXPECT_TRUE(clip_by_rect(g, 1.05, -1.0, 8.95, 0.2) == reference);
}

TEST(AllocationFailure, GeometryOperationsWithMemoryGoneAreMemoryErrors) {
    // GEOS answers an allocation that failed inside it with a null writer,
    // reader or geometry: each has to become the memory error, at every
    // allocation the operation makes, not a null pointer read.
    const Geom g = comb();
    const std::string wkb = g.wkb(), wkt = g.wkt();
    const Geom multi = make_collection({make_box(0, 0, 1, 1), make_box(2, 0, 3, 1)});
    const double joined = unary_union(std::vector<Geom>{multi, g}).area();
    struct Case {
        const char* name;
        std::function<bool()> run;  // true: the right answer
    };
    const std::vector<Case> cases = {
        {"binary encoding", [&] { return g.wkb() == wkb; }},
        {"binary decoding", [&] { return Geom::from_wkb(wkb) == g; }},
        {"text encoding", [&] { return g.wkt() == wkt; }},
        {"text decoding", [&] { return Geom::from_wkt(wkt).wkb() == Geom::from_wkt(wkt).wkb(); }},
        {"collection", [&] { return make_collection({multi, g}).num_geometries() == 3; }},
        {"union", [&] { return unary_union(std::vector<Geom>{multi, g}).area() == joined; }},
    };
    for (const Case& c : cases) {
        const long total = allocations_of([&] { c.run(); });
        for (long at = 1; at <= total + 1; ++at) {
            Outcome outcome = OTHER;
#if defined(__SANITIZE_ADDRESS__)
            // GEOS leaves behind what it had built when an allocation fails
            // inside it; the leak checker is told to pass over what these
            // failing calls allocate.
            const __lsan::ScopedDisabler leaks_of_failed_calls;
#endif
            arm(at, true);
            outcome = outcome_of(c.run);
            disarm();
            if (at <= total) {
                EXPECT_EQ(outcome, OUT_OF_MEMORY) << c.name << ", allocation " << at << " of " << total;
            } else {
                EXPECT_EQ(outcome, RIGHT) << c.name;
            }
        }
    }
}

TEST(AllocationFailure, MakingANewThreadsGeometryContextIsAMemoryErrorOrSucceeds) {
    struct Case {
        const char* name;
        bool calloc_fails;  // glibc's records of thread-local destructors
        bool new_fails;     // GEOS's context itself
    };
    const std::vector<Case> cases = {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        {"calloc", true, false},
#endif
        {"operator new", false, true},
    };
    for (const Case& c : cases) {
        Outcome outcome = OTHER;
        std::thread t([&] {
            calloc_fails = c.calloc_fails;
            if (c.new_fails) arm(1, true);
            outcome = outcome_of([] { return make_box(0.0, 0.0, 1.0, 2.0).area() == 2.0; });
            disarm();
            calloc_fails = false;
        });
        t.join();
        EXPECT_TRUE(outcome == RIGHT || outcome == OUT_OF_MEMORY) << c.name << ": " << outcome;
        if (c.new_fails) {
            EXPECT_EQ(outcome, OUT_OF_MEMORY) << c.name;
        }
    }
}

TEST(AllocationFailure, AnAnalysisEndsWithAMemoryErrorOrItsAnswerWhereverMemoryRunsOut) {
    // One thread meshes, so that every allocation of the run is counted
    // here; a failure at any of them ends the run with std::bad_alloc (the
    // memory sentence) or lets it finish with the answer it gives anyway.
    fixtures::TrackBoard track(1.0, 0.25);
    clear_caches();
    const Results reference = analyze(track.board, track.config, {}, {}, {}, 1);
    clear_caches();
    const long total = allocations_of([&] { analyze(track.board, track.config, {}, {}, {}, 1); });
    ASSERT_GT(total, 100);
    const long step = std::max(1L, total / 400);
    int ended = 0, finished = 0;
    for (long at = 1; at <= total; at += step) {
        SCOPED_TRACE("allocation " + std::to_string(at) + " of " + std::to_string(total));
        clear_caches();
        arm(at, false);
        try {
            const Results r = analyze(track.board, track.config, {}, {}, {}, 1);
            disarm();
            ++finished;
            ASSERT_EQ(r.voltage.size(), reference.voltage.size());
            for (Eigen::Index i = 0; i < r.voltage.size(); ++i) ASSERT_EQ(r.voltage[i], reference.voltage[i]);
        } catch (const std::bad_alloc&) {
            disarm();
            ++ended;
        } catch (const MemoryError&) {
            disarm();
            ++ended;
        }
    }
    clear_caches();
    EXPECT_GT(ended, 0);
    EXPECT_GT(finished, 0);
}

}  // namespace
}  // namespace ostrilo
