// How GEOS's C interface scales with threads when each thread has its own
// context: the same number of small polygons (a ring of five points, as a
// cell of the mesh) made and freed on 1, 2, 4 and 8 threads, and, for
// comparison, the same blocks taken from malloc alone. Every context hands
// out geometries of one shared default factory, whose reference count each
// geometry made or freed writes; the threads then contend for that one
// cache line, which is what limits the cutting of the mesh on many threads.
//
//   geos_threads_bench [POLYGONS]   (default 2,000,000)
#include <geos_c.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

void make_polygons(long count) {
    GEOSContextHandle_t h = GEOS_init_r();
    for (long k = 0; k < count; ++k) {
        const double x = static_cast<double>(k % 1000), y = static_cast<double>(k / 1000);
        const double points[5][2] = {{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}, {x, y}};
        GEOSCoordSequence* ring = GEOSCoordSeq_create_r(h, 5, 2);
        for (unsigned i = 0; i < 5; ++i) GEOSCoordSeq_setXY_r(h, ring, i, points[i][0], points[i][1]);
        GEOSGeometry* polygon = GEOSGeom_createPolygon_r(h, GEOSGeom_createLinearRing_r(h, ring), nullptr, 0);
        GEOSGeom_destroy_r(h, polygon);
    }
    GEOS_finish_r(h);
}

// Blocks of about the sizes a polygon's parts take.
void take_blocks(long count) {
    for (long k = 0; k < count; ++k) {
        void* parts[] = {std::malloc(40), std::malloc(104), std::malloc(96), std::malloc(48)};
        for (void* p : parts) std::free(p);
    }
}

double seconds_on(unsigned threads, long total, void (*work)(long)) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, total / static_cast<long>(threads));
    for (std::thread& t : pool) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::atol(argv[1]) : 2000000;
    if (total <= 0) {
        std::fprintf(stderr, "usage: geos_threads_bench [POLYGONS]\n");
        return 2;
    }
    for (unsigned threads : {1u, 2u, 4u, 8u})
        std::printf("threads %u  polygons %.3f s  malloc alone %.3f s  (%ld polygons)\n", threads,
                    seconds_on(threads, total, make_polygons), seconds_on(threads, total, take_blocks), total);
    return 0;
}
