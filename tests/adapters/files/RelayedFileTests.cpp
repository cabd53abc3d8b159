#include "Adapters/Files/RelayedFile.hpp"

#include "Adapters/Files/SystemError.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// What a library's stream does: open by path, write, close, never look back.
void writeByPath(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

TEST(RelayedFile, WritesWhatTheLibraryWroteAndThrowsWhatTheDiskSaid) {
    const fs::path root = fs::path(KORVEL_TEST_TMP) / ("relayed-file-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    // More than a pipe holds, so the library's writer waits on the relay.
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    struct Case {
        const char* what;
        fs::path file;
        std::optional<std::string> written; // nothing: the library never opens the path
        int error;                          // 0: the file holds the bytes
    };
    const Case cases[] = {
        {"bytes past the pipe's size", root / "big", big, 0},
        {"an empty file", root / "empty", std::string(), 0},
        {"a library that never writes", root / "never", std::nullopt, 0},
        // Every write fails; the library's writer still returns.
        {"a full disk", "/dev/full", big, ENOSPC},
    };
    for (const Case& c : cases) {
        RelayedFile file(c.file);
        EXPECT_NE(file.path(), c.file) << c.what << ": the library writes to the pipe";
        if (c.written) writeByPath(file.path(), *c.written);
        try {
            file.finish();
            EXPECT_EQ(c.error, 0) << c.what;
        } catch (const SystemError& e) {
            EXPECT_EQ(e.code, c.error) << c.what << ": " << e.what();
            continue;
        }
        std::ifstream in(c.file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.written.value_or("")) << c.what;
    }
}

TEST(RelayedFile, AFileThatCantBeMadeThrowsAtOnce) {
    try {
        RelayedFile file("/proc/no-such-folder/model.ort");
        FAIL() << "made " << file.path();
    } catch (const SystemError& e) {
        EXPECT_EQ(e.code, ENOENT) << e.what();
    }
}
