// Stack a piece of code needs: it runs on a thread whose stack is allocated
// here, painted, and guarded below by a page that faults on overflow; the
// paint left untouched afterwards gives the peak. Shared by the stack test,
// the nesting test and the nesting fuzz target, so all three judge by the
// same measurement.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_PAINTED_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_PAINTED_STACK_ASAN 1
#endif
#endif

namespace kestrune_5_test {

// The thread size a host must at least give the driver, and the most any
// entry point may need of it on each target, as the README states them.
constexpr std::size_t kThreadStack = 64 * 1024;
#if defined(__arm__)
constexpr std::size_t kStackBudget = 32 * 1024;
#else
constexpr std::size_t kStackBudget = 48 * 1024;
#endif

struct StackRun {
    bool ran = false;          // the thread was made and joined
    std::size_t peak = 0;      // bytes used, the thread's descriptor and TLS included
    std::exception_ptr error;  // what the body threw, if anything
};

namespace painted_stack_detail {

constexpr unsigned char kPaint = 0xA5;

// The paint is read without the sanitizer's shadow, which the finished
// thread may have left poisoned, and, in the fuzzers, without the coverage
// hooks, which would otherwise take a call per byte.
#ifdef KESTRUNE_PAINTED_STACK_ASAN
__attribute__((no_sanitize_address))
#endif
#ifdef __clang__
__attribute__((no_sanitize("coverage")))
#endif
inline std::size_t untouched_bytes(const unsigned char* stack, std::size_t size) {
    std::size_t n = 0;
    while (n < size && stack[n] == kPaint) ++n;
    return n;
}

struct Thread {
    const std::function<void()>* body;
    std::exception_ptr error;
};

inline void* thread_main(void* arg) {
    auto* t = static_cast<Thread*>(arg);
    try {
        (*t->body)();
    } catch (...) {
        t->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace painted_stack_detail

// Runs body on a fresh thread with a stack of the given size.
inline StackRun run_on_painted_stack(std::size_t size, const std::function<void()>& body) {
    namespace d = painted_stack_detail;
    StackRun run;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mem = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return run;
    // Stacks grow down on both targets: the guard page lies below.
    unsigned char* stack = static_cast<unsigned char*>(mem) + page;
    if (::mprotect(mem, page, PROT_NONE) == 0) {
        std::memset(stack, d::kPaint, size);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        d::Thread t{&body, nullptr};
        pthread_t id;
        if (pthread_attr_setstack(&attr, stack, size) == 0 &&
            pthread_create(&id, &attr, d::thread_main, &t) == 0) {
            pthread_join(id, nullptr);
            run.ran = true;
            run.peak = size - d::untouched_bytes(stack, size);
            run.error = t.error;
        }
        pthread_attr_destroy(&attr);
    }
    ::munmap(mem, size + page);
    return run;
}

}  // namespace kestrune_5_test
