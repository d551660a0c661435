// Counting forwarders to glibc's allocator. Sizes are the allocator's usable
// sizes, taken on both allocation and release, so the live count balances.
#include "bench/heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

extern "C" {
// These are glibc's own entry points. The forwarders must call them, since a plain malloc here
// would come straight back into the replacement below.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);
}

namespace {

// Off outside a counting window, so the timed loops pay no more for the
// heap than the plain allocator costs.
std::atomic<bool> g_on{false};
std::atomic<uint64_t> g_news{0};
std::atomic<uint64_t> g_mallocs{0};
// Signed, because a window can release more than it allocates.
std::atomic<int64_t> g_live{0};

// Relaxed order is enough: the flag and the counters guard no other data.
bool on() { return g_on.load(std::memory_order_relaxed); }

// Needs a block that is still allocated, as it asks the allocator for its usable size. For the
// same reason drop_live has to run before the block is freed.
void add_live(void* p) {
    if (p != nullptr && on())
        g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
void drop_live(void* p) {
    if (p != nullptr && on())
        g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

// Goes to glibc directly, so an operator new is not counted as a malloc too. An align of 0 means
// the default alignment.
void* counted_new(std::size_t n, std::size_t align) {
    // operator new must return a usable pointer even for zero bytes, while malloc may return null
    // for them.
    if (n == 0) n = 1;
    void* p = align > alignof(std::max_align_t) ? __libc_memalign(align, n) : __libc_malloc(n);
    if (p == nullptr || !on()) return p;
    g_news.fetch_add(1, std::memory_order_relaxed);
    add_live(p);
    return p;
}

// Follows the standard's rule for operator new: on failure the installed handler runs and the
// allocation is tried again, until it succeeds, the handler throws, or no handler is left. Failed
// tries are not counted.
void* new_or_throw(std::size_t n, std::size_t align) {
    for (;;) {
        if (void* p = counted_new(n, align)) return p;
        std::new_handler h = std::get_new_handler();
        if (h == nullptr) throw std::bad_alloc();
        h();
    }
}

void counted_delete(void* p) {
    drop_live(p);
    __libc_free(p);
}

// Takes the pointer glibc has already returned. Null passes through uncounted, so callers see a
// failure as usual.
void* counted_malloc(void* p) {
    if (p != nullptr && on()) {
        g_mallocs.fetch_add(1, std::memory_order_relaxed);
        add_live(p);
    }
    return p;
}

}  // namespace

namespace heap {

// Switches counting without resetting totals, which is why a window's figures are a difference of
// two snapshots.
void counting(bool on) { g_on.store(on, std::memory_order_relaxed); }

// The three values are loaded one by one, so they belong together only if no other thread is
// allocating meanwhile.
Counts now() {
    Counts c;
    c.news = g_news.load(std::memory_order_relaxed);
    c.mallocs = g_mallocs.load(std::memory_order_relaxed);
    c.live = g_live.load(std::memory_order_relaxed);
    return c;
}

}  // namespace heap

extern "C" {

void* malloc(size_t n) { return counted_malloc(__libc_malloc(n)); }
void* calloc(size_t n, size_t size) { return counted_malloc(__libc_calloc(n, size)); }
void* realloc(void* p, size_t n) {
    // The old size has to be read before the call, because p may no longer be valid afterwards.
    // Going from 104 to 200 usable bytes subtracts 104 and adds 200, and counts as one malloc.
    const int64_t old = p != nullptr && on() ? static_cast<int64_t>(malloc_usable_size(p)) : 0;
    void* q = __libc_realloc(p, n);
    if (q == nullptr) {
        // A zero size frees p; any other failure leaves it held.
        if (n == 0) g_live.fetch_sub(old, std::memory_order_relaxed);
        return nullptr;
    }
    g_live.fetch_sub(old, std::memory_order_relaxed);
    return counted_malloc(q);
}
void* memalign(size_t align, size_t n) { return counted_malloc(__libc_memalign(align, n)); }
void* aligned_alloc(size_t align, size_t n) { return counted_malloc(__libc_memalign(align, n)); }
void* valloc(size_t n) { return counted_malloc(__libc_valloc(n)); }
void* pvalloc(size_t n) { return counted_malloc(__libc_pvalloc(n)); }
// Reports failure through its return value and leaves the caller's pointer untouched in that case.
int posix_memalign(void** out, size_t align, size_t n) {
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = counted_malloc(p);
    return 0;
}
void free(void* p) {
    drop_live(p);
    __libc_free(p);
}

}  // extern "C"

// Alignment 0 selects the plain malloc path in counted_new.
void* operator new(std::size_t n) { return new_or_throw(n, 0); }
void* operator new[](std::size_t n) { return new_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
    return new_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return new_or_throw(n, static_cast<std::size_t>(a));
}
// Runs the throwing form so that the new-handler still gets its turn, then turns the exception
// into null. Without the catch, noexcept would end the process.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return new_or_throw(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return new_or_throw(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return new_or_throw(n, static_cast<std::size_t>(a));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return new_or_throw(n, static_cast<std::size_t>(a));
    } catch (...) {
        return nullptr;
    }
}

// All delete forms end in the same release: glibc's free also takes blocks from memalign, and the
// size comes from the allocator, not from the argument.
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
// The nothrow forms are called when a constructor throws inside a nothrow new expression, so they
// must release and count like the others.
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    counted_delete(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    counted_delete(p);
}
