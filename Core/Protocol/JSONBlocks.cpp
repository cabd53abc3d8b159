// The small blocks JSON values live in, carved from aligned chunks.

#include "korvel-engine/JSONValue.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace korvel {

namespace detail {

namespace {

// A chunk starts with its count of blocks still in use. The thread carving
// it holds a large bias on the count instead of counting each block it hands
// out, and gives back the unused part of the bias when it moves on; the
// chunk is freed by whoever brings the count to zero.
constexpr std::size_t chunkSize = 16384;
constexpr std::size_t chunkHeader = 16;
constexpr int64_t bias = chunkSize; // more than the blocks a chunk can hold

struct Chunk {
    std::atomic<int64_t> live;
};

void release(Chunk* chunk, int64_t count) noexcept {
    if (chunk->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
        chunk->~Chunk();
        std::free(chunk);
    }
}

struct Carving {
    Chunk* chunk = nullptr;
    std::size_t used = chunkSize;
    int64_t handedOut = 0;

    void retire() noexcept {
        if (chunk) release(chunk, bias - handedOut);
        chunk = nullptr;
        used = chunkSize;
        handedOut = 0;
    }
    ~Carving() { retire(); }
};

thread_local Carving carving;

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_PLAIN_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_PLAIN_BLOCKS 1
#endif
#endif

} // namespace

void* smallBlock(std::size_t size) {
#if defined(KORVEL_PLAIN_BLOCKS)
    // The address sanitizer sees every block on its own.
    return ::operator new(size);
#else
    size = (size + 15) & ~std::size_t{15};
    Carving& c = carving;
    if (c.used + size > chunkSize) {
        void* raw = std::aligned_alloc(chunkSize, chunkSize);
        if (!raw) throw std::bad_alloc();
        c.retire();
        c.chunk = new (raw) Chunk{bias};
        c.used = chunkHeader;
    }
    void* block = reinterpret_cast<char*>(c.chunk) + c.used;
    c.used += size;
    ++c.handedOut;
    return block;
#endif
}

void freeSmallBlock(void* block) noexcept {
#if defined(KORVEL_PLAIN_BLOCKS)
    ::operator delete(block);
#else
    auto address = reinterpret_cast<std::uintptr_t>(block) & ~std::uintptr_t{chunkSize - 1};
    release(reinterpret_cast<Chunk*>(address), 1);
#endif
}

} // namespace detail

} // namespace korvel
