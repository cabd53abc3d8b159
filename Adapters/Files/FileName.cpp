/*
 * Paths become the text that messages and answers give a file.
 */
#include "Adapters/Files/FileName.hpp"

#include "Core/AsciiText.hpp"
#include "Core/ClientText.hpp"

namespace korvel {

std::string nameOf(const std::filesystem::path& location) {
    std::filesystem::path p = location;
    while (!p.empty() && p.filename().empty() && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
    return ClientText::quoted(p.filename().string());
}

std::string writtenPath(const std::filesystem::path& location) {
    std::error_code ec;
    std::filesystem::path whole = std::filesystem::absolute(location, ec);
    return (ec ? location : whole).string();
}

std::string extensionOf(const std::filesystem::path& location) {
    const std::string dotted = location.extension().string();
    // A bare "." has size 1 and gives an empty extension.
    return dotted.size() < 2 ? std::string() : AsciiText::lowered(std::string_view(dotted).substr(1));
}

} // namespace korvel
