#pragma once

// What the system ran short of (memory, descriptors, threads), named for the
// user: a good file or disk is never blamed for it.

#include "korvel-engine/Jobs.hpp"

#include <exception>
#include <optional>
#include <string_view>

namespace korvel::Shortage {

enum class Kind { memory, files, threads };

// ENOMEM; EMFILE or ENFILE; EAGAIN, which is what a refused thread answers.
std::optional<Kind> ofErrno(int error);
// std::bad_alloc, or a std::system_error of one of the codes above.
std::optional<Kind> of(const std::exception_ptr& error);

// The shortage a failure already names, if it names one.
std::optional<Kind> named(const EngineFailure& failure);

std::string_view sentence(Kind kind);
// -32603 with the sentence: nothing is wrong with what the client sent.
EngineFailure failure(Kind kind);

} // namespace korvel::Shortage
