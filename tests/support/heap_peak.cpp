#include "support/heap_peak.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

std::atomic<qint64> g_held{0};
std::atomic<qint64> g_peak{0};
std::atomic<qint64> g_markHeld{0};

void *counted(void *block)
{
    if (!block)
        throw std::bad_alloc();
    const qint64 held = g_held.fetch_add(qint64(malloc_usable_size(block)), std::memory_order_relaxed)
        + qint64(malloc_usable_size(block));
    qint64 peak = g_peak.load(std::memory_order_relaxed);
    while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
    return block;
}

void released(void *block)
{
    if (!block)
        return;
    g_held.fetch_sub(qint64(malloc_usable_size(block)), std::memory_order_relaxed);
    std::free(block);
}

void *alignedBlock(std::size_t size, std::align_val_t alignment)
{
    const std::size_t align = std::max(std::size_t(alignment), sizeof(void *));
    void *block = nullptr;
    if (posix_memalign(&block, align, size ? size : 1) != 0)
        return nullptr;
    return block;
}

} // namespace

void heap_peak::mark()
{
    const qint64 held = g_held.load();
    g_markHeld.store(held);
    g_peak.store(held);
}

qint64 heap_peak::growthBytes() { return g_peak.load() - g_markHeld.load(); }

void *operator new(std::size_t size) { return counted(std::malloc(size ? size : 1)); }
void *operator new[](std::size_t size) { return counted(std::malloc(size ? size : 1)); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return counted(std::malloc(size ? size : 1));
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return counted(std::malloc(size ? size : 1));
    } catch (...) {
        return nullptr;
    }
}
void *operator new(std::size_t size, std::align_val_t alignment) { return counted(alignedBlock(size, alignment)); }
void *operator new[](std::size_t size, std::align_val_t alignment) { return counted(alignedBlock(size, alignment)); }
void operator delete(void *block) noexcept { released(block); }
void operator delete[](void *block) noexcept { released(block); }
void operator delete(void *block, std::size_t) noexcept { released(block); }
void operator delete[](void *block, std::size_t) noexcept { released(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { released(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { released(block); }
void operator delete(void *block, std::align_val_t) noexcept { released(block); }
void operator delete[](void *block, std::align_val_t) noexcept { released(block); }
void operator delete(void *block, std::size_t, std::align_val_t) noexcept { released(block); }
void operator delete[](void *block, std::size_t, std::align_val_t) noexcept { released(block); }
