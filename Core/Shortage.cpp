/*
 * Sorts resource exhaustion into memory, files or threads, using either an errno code or a thrown
 * exception. Each kind has a fixed sentence and is reported as an internalError EngineFailure;
 * named maps such a failure back to its kind.
 */
#include "Core/Shortage.hpp"

#include <cerrno>
#include <new>
#include <system_error>

namespace korvel::Shortage {

std::optional<Kind> ofErrno(int error) {
    switch (error) {
    case ENOMEM: return Kind::memory;
    case EMFILE:
    case ENFILE: return Kind::files;
    // EAGAIN is read as a thread shortage; any unlisted code gives nothing.
    case EAGAIN: return Kind::threads;
    default: return std::nullopt;
    }
}

std::optional<Kind> of(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return Kind::memory;
    } catch (const std::system_error& e) {
        const auto& category = e.code().category();
        if (category == std::generic_category() || category == std::system_category()) return ofErrno(e.code().value());
    } catch (...) {
    }
    return std::nullopt;
}

std::string_view sentence(Kind kind) {
    switch (kind) {
    case Kind::memory: return "The system is out of memory.";
    case Kind::files: return "Too many files are open.";
    case Kind::threads: return "The system refused to start another thread.";
    }
    return {};
}

std::optional<Kind> named(const EngineFailure& failure) {
    // Only a failure equal to one that failure(kind) builds, code and sentence alike, is
    // recognized.
    for (Kind kind : {Kind::memory, Kind::files, Kind::threads})
        if (failure == Shortage::failure(kind)) return kind;
    return std::nullopt;
}

EngineFailure failure(Kind kind) { return EngineFailure::internalError(std::string(sentence(kind))); }

} // namespace korvel::Shortage
