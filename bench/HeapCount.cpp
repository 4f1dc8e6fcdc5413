// Counts the heap bytes of the whole process, the engine's included, by replacing the global
// operator new and delete.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "Measure.h"

namespace kestrune::bench {

namespace {
// Live bytes are counted by malloc_usable_size, not by the size asked for, so the figures include
// the allocator's rounding.
std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};

void* Allocate(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    // fetch_add returns the total before this block, so the usable size is added again to get the
    // new total.
    const std::size_t live = gLive.fetch_add(::malloc_usable_size(p), std::memory_order_relaxed) +
                             ::malloc_usable_size(p);
    std::size_t peak = gPeak.load(std::memory_order_relaxed);
    // Raises the peak only while this total is above it; a failed compare_exchange_weak reloads
    // `peak`, so the loop ends once another thread has stored a higher one.
    while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

void Release(void* p) noexcept {
    if (!p) return;
    // Subtracts the same usable size that Allocate added for this block, so the live count returns
    // to its earlier value.
    gLive.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

std::size_t LiveHeapBytes() {
    return gLive.load();
}
std::size_t PeakHeapBytes() {
    return gPeak.load();
}
void ResetPeakHeapBytes() {
    // After this, the peak counts up from what is live now, not from zero.
    gPeak.store(gLive.load());
}

}  // namespace kestrune::bench

void* operator new(std::size_t size) {
    return kestrune::bench::Allocate(size);
}
void* operator new[](std::size_t size) {
    return kestrune::bench::Allocate(size);
}
void operator delete(void* p) noexcept {
    kestrune::bench::Release(p);
}
void operator delete[](void* p) noexcept {
    kestrune::bench::Release(p);
}
// The size passed in is ignored; Release queries the usable size itself, keeping the count matched
// with Allocate.
void operator delete(void* p, std::size_t) noexcept {
    kestrune::bench::Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    kestrune::bench::Release(p);
}
