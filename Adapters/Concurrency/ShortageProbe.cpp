/*
 * The shortage probe tries memory, then a thread, then a descriptor, and reports the first that
 * fails. Each thing it gets is given back at once. room() checks address space only under a finite
 * RLIMIT_AS, by reserving the bytes without touching them.
 */
#include "Adapters/Concurrency/ShortageProbe.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <unistd.h>

namespace korvel::ShortageProbe {

namespace {
constexpr size_t probedBytes = size_t{64} << 20;

void* nothing(void*) { return nullptr; }
} // namespace

std::optional<Shortage::Kind> now() {
    void* block = ::mmap(nullptr, probedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Any mapping failure counts as short of memory; a successful mapping is unmapped untouched.
    if (block == MAP_FAILED) return Shortage::Kind::memory;
    ::munmap(block, probedBytes);
    pthread_t thread;
    // The thread returns at once and is joined, so none is left running.
    if (::pthread_create(&thread, nullptr, nothing, nullptr) != 0) return Shortage::Kind::threads;
    ::pthread_join(thread, nullptr);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Other open errors are not counted as a shortage and fall through to nothing.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) return Shortage::Kind::files;
    if (fd >= 0) ::close(fd);
    return std::nullopt;
}

bool room(size_t bytes) {
    rlimit space{};
    // A failed getrlimit is answered like no limit at all: true.
    if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return true;
    // Reserved, never touched: the limit counts address space, not memory.
    void* block = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) return false;
    ::munmap(block, bytes);
    return true;
}

} // namespace korvel::ShortageProbe
