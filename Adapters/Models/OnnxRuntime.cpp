#include "Adapters/Models/OnnxRuntime.hpp"

#include "Adapters/Concurrency/EngineLifetimes.hpp"
#include "Adapters/Server/Stderr.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::OnnxRuntime {

namespace {

std::atomic<uint64_t> refused{0};

// The runtime's own allocators throw when the system refuses them, and the
// runtime uses what an allocator answers unchecked: a null block would be
// written to by a kernel. Counted, so that the run it fails can tell.
[[noreturn]] void refuse() {
    refused.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
}

// The file's bytes mapped read-only, so that reading a model puts nothing on
// the heap. Unmapped when it goes.
class MappedFile {
public:
    static std::optional<MappedFile> of(const std::filesystem::path& file) {
        int error = 0;
        return of(file, error);
    }
    // Throws the failing call's error; a folder is EISDIR.
    static MappedFile mapped(const std::filesystem::path& file) {
        int error = 0;
        auto mapped = of(file, error);
        if (!mapped) throw std::system_error(error, std::generic_category(), "map " + file.string());
        return std::move(*mapped);
    }
    MappedFile(MappedFile&& other) noexcept : at_(std::exchange(other.at_, nullptr)), size_(other.size_) {}
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile() {
        if (at_) ::munmap(at_, size_);
    }
    const void* data() const { return at_; }
    size_t size() const { return size_; }

private:
    MappedFile(void* at, size_t size) : at_(at), size_(size) {}
    static std::optional<MappedFile> of(const std::filesystem::path& file, int& error) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return std::nullopt;
        }
        struct stat st {};
        std::optional<MappedFile> mapped;
        if (::fstat(fd, &st) != 0) {
            error = errno;
        } else if (!S_ISREG(st.st_mode)) {
            error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        } else {
            const auto size = static_cast<size_t>(st.st_size);
            void* at = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
            if (!size || at != MAP_FAILED) mapped.emplace(MappedFile(at, size));
            else error = errno;
        }
        ::close(fd);
        return mapped;
    }
    void* at_;
    size_t size_;
};

// The models' memory: large blocks are mapped from the system, kept for
// the next run while engines are open, and unmapped when the last one ends.
// Taken from the C library's heap, each block a model frees raises the size
// below which that heap keeps freed memory (up to 64 MB in every thread's
// heap), and a host that opens and closes engines would keep a share of
// every model it loaded.
class PageAllocator : public OrtAllocator {
public:
    PageAllocator() : OrtAllocator{} {
        version = ORT_API_VERSION;
        Alloc = [](OrtAllocator* self, size_t size) { return static_cast<PageAllocator*>(self)->allocate(size); };
        Free = [](OrtAllocator* self, void* p) { static_cast<PageAllocator*>(self)->release(p); };
        Info = [](const OrtAllocator*) -> const OrtMemoryInfo* { return memoryInfo(); };
        Reserve = Alloc;
        EngineLifetimes::onLastEnded([this] { unmapIdle(); });
    }

private:
    static constexpr size_t alignment = 64;          // what the runtime's CPU kernels expect
    static constexpr size_t mappedFrom = 128 << 10;  // the heap itself maps blocks this large at first
    static constexpr size_t mostIdle = 128 << 20;    // a run's worth of the largest model, and then some

    struct alignas(alignment) Header {
        size_t mappedBytes; // 0 for a block of the heap
    };

    static const OrtMemoryInfo* memoryInfo() {
        static auto* info = new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault));
        return *info;
    }

    static size_t pageSize() {
        static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        return size;
    }

    void* allocate(size_t size) {
        if (size == 0) return nullptr;
        if (size > SIZE_MAX / 2) refuse();
        const size_t whole = sizeof(Header) + size;
        if (size < mappedFrom) {
            auto* header = static_cast<Header*>(std::aligned_alloc(alignment, (whole + alignment - 1) / alignment * alignment));
            if (!header) refuse();
            header->mappedBytes = 0;
            return header + 1;
        }
        const size_t bytes = (whole + pageSize() - 1) / pageSize() * pageSize();
        void* at = idleBlock(bytes);
        size_t mapped = bytes;
        if (at) {
            mapped = static_cast<Header*>(at)->mappedBytes;
        } else {
            at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (at == MAP_FAILED) refuse();
        }
        static_cast<Header*>(at)->mappedBytes = mapped;
        return static_cast<Header*>(at) + 1;
    }

    void release(void* p) {
        if (!p) return;
        Header* header = static_cast<Header*>(p) - 1;
        const size_t mapped = header->mappedBytes;
        if (!mapped) {
            std::free(header);
            return;
        }
        {
            std::lock_guard g(lock_);
            if (idleBytes_ + mapped <= mostIdle) {
                idle_.emplace(mapped, header);
                idleBytes_ += mapped;
                return;
            }
        }
        ::munmap(header, mapped);
    }

    // A kept block of at least `bytes` and at most a quarter more: a model's
    // runs ask for the same sizes again.
    void* idleBlock(size_t bytes) {
        std::lock_guard g(lock_);
        auto found = idle_.lower_bound(bytes);
        if (found == idle_.end() || found->first > bytes + bytes / 4) return nullptr;
        void* at = found->second;
        idleBytes_ -= found->first;
        idle_.erase(found);
        return at;
    }

    void unmapIdle() {
        std::multimap<size_t, void*> gone;
        {
            std::lock_guard g(lock_);
            gone.swap(idle_);
            idleBytes_ = 0;
        }
        for (const auto& [bytes, at] : gone) ::munmap(at, bytes);
    }

    std::mutex lock_;
    std::multimap<size_t, void*> idle_;
    size_t idleBytes_ = 0;
};

void logLine(void*, OrtLoggingLevel severity, const char*, const char*, const char*, const char* message) {
    Stderr::Severity level = severity >= ORT_LOGGING_LEVEL_FATAL     ? Stderr::Severity::fatal
                             : severity >= ORT_LOGGING_LEVEL_ERROR   ? Stderr::Severity::error
                             : severity >= ORT_LOGGING_LEVEL_WARNING ? Stderr::Severity::warning
                                                                     : Stderr::Severity::info;
    Stderr::library("onnxruntime", level, message ? message : "");
}

} // namespace

// Never destroyed: sessions may still run while the process ends.
Ort::Env& environment() {
    static Ort::Env* env = [] {
        // The runtime starts its telemetry (a device id under ~/.cache, a log
        // in /tmp, a network client) as the environment is made, unless
        // ORT_DISABLE_TELEMETRY says no; the process sets it at its entry and
        // a host in its own environment, as no thread here may change it.
        // Turning it off now still stops its events.
        auto* made = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "korvel-engine", logLine, nullptr);
        made->DisableTelemetryEvents();
        // Never freed, like the environment that hands it to every session.
        static auto* pages = new PageAllocator;
        try {
            made->RegisterAllocator(pages);
        } catch (const Ort::Exception& e) {
            // Sessions then keep arenas of their own: memory kept longer, results the same.
            Stderr::library("onnxruntime", Stderr::Severity::warning, e.what());
        }
        return made;
    }();
    return *env;
}

uint64_t refusals() { return refused.load(std::memory_order_relaxed); }

bool refusedMemory(const Ort::Exception& e, uint64_t refusalsBefore) {
    if (refusals() != refusalsBefore) return true;
    const std::string_view message = e.what();
    return message.find("bad_alloc") != std::string_view::npos || message.find("bad allocation") != std::string_view::npos;
}

Ort::Session session(const std::filesystem::path& file, Ort::SessionOptions& options) {
    options.AddConfigEntry("session.use_env_allocators", "1");
    if (auto bytes = MappedFile::of(file)) return Ort::Session(environment(), bytes->data(), bytes->size(), options);
    return Ort::Session(environment(), file.c_str(), options);
}

Ort::Session sessionOfBytes(const std::filesystem::path& file, Ort::SessionOptions& options) {
    options.AddConfigEntry("session.use_env_allocators", "1");
    const MappedFile bytes = MappedFile::mapped(file);
    return Ort::Session(environment(), bytes.data(), bytes.size(), options);
}

} // namespace korvel::OnnxRuntime
