// A system short of memory, descriptors or threads is named as such, never
// as the file being damaged or the place unwritable: through the one wording
// of media failures, and at a job's edge for what reaches it unworded.

#include "Adapters/Concurrency/ShortageProbe.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Core/Protocol/RPC.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <system_error>

extern "C" {
#include <libavutil/error.h>
}

using namespace korvel;

namespace {

struct ShortageCase {
    const char* label;
    std::exception_ptr error;
    const char* sentence;
    bool standard = false; // an error of the standard library, which the job's edge knows
};

std::vector<ShortageCase> everyShortage() {
    const char* memory = "The system is out of memory.";
    const char* files = "Too many files are open.";
    const char* threads = "The system refused to start another thread.";
    return {
        {"ENOMEM", std::make_exception_ptr(SystemError::posix(ENOMEM, "read")), memory},
        {"FFmpeg's ENOMEM", std::make_exception_ptr(SystemError::ffmpeg(AVERROR(ENOMEM), "decode")), memory},
        {"std::bad_alloc", std::make_exception_ptr(std::bad_alloc()), memory, true},
        {"EMFILE", std::make_exception_ptr(SystemError::posix(EMFILE, "open")), files},
        {"ENFILE", std::make_exception_ptr(std::system_error(ENFILE, std::generic_category(), "open")), files, true},
        {"EMFILE under another error",
         std::make_exception_ptr(SystemError("FFmpeg", -1, "open", std::make_shared<SystemError>(SystemError::posix(EMFILE, "open")))),
         files},
        {"a refused thread", std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "thread")), threads, true},
        {"FFmpeg's refused codec thread", std::make_exception_ptr(SystemError::ffmpeg(AVERROR(EAGAIN), "open")), threads},
    };
}

} // namespace

TEST(ShortageWording, ReadingAndWritingNameTheShortageNotTheFile) {
    for (const ShortageCase& c : everyShortage()) {
        EXPECT_EQ(MediaFailure::reading(c.error, "This video"), EngineFailure::internalError(c.sentence)) << c.label;
        EXPECT_EQ(MediaFailure::writing(c.error, "clip.mp4", std::filesystem::path("/tmp/clip.mp4"),
                                        [](const std::filesystem::path&) { return std::optional<int64_t>(int64_t{1} << 40); }),
                  EngineFailure::internalError(c.sentence))
            << c.label;
    }
}

TEST(ShortageWording, AnUnwordedShortageIsNamedAtTheJobsEdge) {
    for (const ShortageCase& c : everyShortage()) {
        if (!c.standard) continue; // the engine's own errors are worded below the edge
        const RPC::Response answer = RPC::response(7, c.error);
        ASSERT_TRUE(answer.error) << c.label;
        EXPECT_EQ(answer.error->code, -32603) << c.label;
        EXPECT_EQ(answer.error->message, c.sentence) << c.label;
    }
    // Any other error keeps its description.
    EXPECT_EQ(RPC::response(7, std::make_exception_ptr(std::system_error(EIO, std::generic_category(), "x"))).error->code, -32603);
}

// With memory and threads to give, the probe finds no shortage.
TEST(ShortageWording, TheProbeFindsNoShortageOnAnIdleSystem) { EXPECT_EQ(ShortageProbe::now(), std::nullopt); }
