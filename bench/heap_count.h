// Heap accounting for the benchmarks: this executable replaces the global
// operator new/delete and the malloc family with counting forwarders, so a
// benchmark can tell how many allocations an operation makes and how many
// bytes an object holds. jsoncpp copies its texts with malloc, so both
// kinds are counted, apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace heap {

struct Counts {
    uint64_t news = 0;     // operator new calls, all forms
    uint64_t mallocs = 0;  // malloc, calloc, realloc, aligned forms
    int64_t live = 0;      // bytes held now (usable sizes), both kinds

    uint64_t allocations() const { return news + mallocs; }
};

Counts now();
void counting(bool on);

// What happened between two snapshots.
inline Counts delta(const Counts& before, const Counts& after) {
    Counts d;
    d.news = after.news - before.news;
    d.mallocs = after.mallocs - before.mallocs;
    d.live = after.live - before.live;
    return d;
}

// Counts only what f does. A block allocated outside a window and released
// inside one shows as a negative live count, so f should own what it frees.
template <class F>
Counts during(F&& f) {
    const Counts before = now();
    counting(true);
    try {
        f();
    } catch (...) {
        counting(false);
        throw;
    }
    counting(false);
    return delta(before, now());
}

}  // namespace heap
