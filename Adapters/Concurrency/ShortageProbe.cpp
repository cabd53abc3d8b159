#include "Adapters/Concurrency/ShortageProbe.hpp"

#include <pthread.h>
#include <sys/mman.h>

namespace korvel::ShortageProbe {

namespace {
constexpr size_t probedBytes = size_t{64} << 20;

void* nothing(void*) { return nullptr; }
} // namespace

std::optional<Shortage::Kind> now() {
    void* block = ::mmap(nullptr, probedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return Shortage::Kind::memory;
    ::munmap(block, probedBytes);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, nothing, nullptr) != 0) return Shortage::Kind::threads;
    ::pthread_join(thread, nullptr);
    return std::nullopt;
}

} // namespace korvel::ShortageProbe
