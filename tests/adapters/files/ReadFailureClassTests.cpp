// A source the machine fails to read is named by the class of what failed:
// from the error of the call itself, or from what the calls of a request
// noted when a library lost the error on its way up.

#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/SystemError.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

using namespace korvel;

namespace {

const std::filesystem::path source = "/media/card/clip.mp4";

struct ClassCase {
    int error;
    EngineFailure named;
};

std::vector<ClassCase> everyClass() {
    const EngineFailure refused = EngineFailure::sourceUnavailable("clip.mp4 can't be read, because this user may not read it.");
    const EngineFailure disk = EngineFailure::unsupportedFormat("Part of clip.mp4 can't be read. The file may be damaged.");
    return {
        {EACCES, refused},
        {EPERM, refused},
        {EIO, disk},
        {EREMOTEIO, disk},
        {ESTALE, disk},
        {EMFILE, EngineFailure::internalError("Too many files are open.")},
        {ENFILE, EngineFailure::internalError("Too many files are open.")},
        {ENOMEM, EngineFailure::internalError("The system is out of memory.")},
        {ENOENT, EngineFailure::sourceUnavailable("clip.mp4 is not there anymore.")},
        {EINVAL, EngineFailure::sourceUnavailable("clip.mp4 can't be read.")},
    };
}

// A libary's own sentence for a file it could not open.
const EngineFailure libraryBlame = EngineFailure::unsupportedFormat("clip.mp4 is in a format that can't be opened.");

} // namespace

TEST(ReadFailureClass, ASourceCallIsNamedByItsError) {
    for (const ClassCase& c : everyClass()) {
        EXPECT_EQ(MediaFailure::sourceFailed(c.error, source), c.named) << c.error;
        // Under a library's own error, as a chain.
        const auto wrapped = std::make_exception_ptr(
            SystemError("FFmpeg", -1, "open", std::make_shared<SystemError>(SystemError::posix(c.error, "open"))));
        EXPECT_EQ(MediaFailure::sourceFailed(wrapped, source), c.named) << c.error;
    }
}

TEST(ReadFailureClass, ARefusedReadNamesThePermission) {
    for (int error : {EACCES, EPERM}) {
        EXPECT_EQ(MediaFailure::reading(std::make_exception_ptr(SystemError::posix(error, "open")), "This video"),
                  EngineFailure::sourceUnavailable("This video can't be read, because this user may not read it."));
    }
}

// What a library lost is found in the notes of the request's calls.
TEST(ReadFailureClass, TheNotedClassWinsOverALibrarysBlame) {
    for (const ClassCase& c : everyClass()) {
        if (c.error == ENOENT || c.error == EINVAL) continue; // not noted: the roads word these themselves
        Task::Arrival request(1000 + static_cast<uint64_t>(c.error));
        const MediaFailure::Watch watch({});
        MediaFailure::noteReading(c.error, source);
        EXPECT_EQ(watch.worded(libraryBlame), c.named) << c.error;
        EXPECT_EQ(watch.worded(MediaFailure::cutShort(source)), c.named) << c.error;
    }
}

TEST(ReadFailureClass, NotesOnTheRequestsFilesCountFromAnyThread) {
    Task::Arrival request(2001);
    const MediaFailure::Watch watch({source});
    // Work shared with another request reads the file for both.
    std::thread([] { MediaFailure::noteReading(EIO, source); }).join();
    EXPECT_EQ(watch.worded(libraryBlame), EngineFailure::unsupportedFormat("Part of clip.mp4 can't be read. The file may be damaged."));
    EXPECT_EQ(watch.met(), watch.worded(libraryBlame));
}

TEST(ReadFailureClass, OtherRequestsAndEarlierCallsAreNotCounted) {
    MediaFailure::noteReading(EACCES, source); // before the request began
    Task::Arrival request(2002);
    const MediaFailure::Watch watch({source});
    std::thread([] {
        Task::Arrival other(2003);
        MediaFailure::noteReading(EIO, "/media/card/other.mp4");
    }).join();
    EXPECT_EQ(watch.worded(libraryBlame), libraryBlame);
    EXPECT_EQ(watch.met(), std::nullopt);
}

// Memory or descriptors the system refused to any call while the request ran.
TEST(ReadFailureClass, AShortageNamesEveryFailureThatBlamesAFileOrAPlace) {
    Task::Arrival request(2004);
    const MediaFailure::Watch watch({source});
    std::thread([] { (void)SystemError::posix(EMFILE, "open"); }).join();
    const EngineFailure files = EngineFailure::internalError("Too many files are open.");
    EXPECT_EQ(watch.worded(libraryBlame), files);
    EXPECT_EQ(watch.worded(EngineFailure::writeFailed("t4.png could not be written.")), files);
    EXPECT_EQ(watch.worded(EngineFailure::internalError("The mix's scratch files could not be written.")), files);
    // The client's own mistakes and a full disk stay what they are.
    EXPECT_EQ(watch.worded(EngineFailure::invalidParams("atUs is past the end.")), EngineFailure::invalidParams("atUs is past the end."));
    EXPECT_EQ(watch.worded(EngineFailure::diskFull("There isn't enough room on the disk for t4.png.")),
              EngineFailure::diskFull("There isn't enough room on the disk for t4.png."));
}

// A permission or a failing disk is about a source: an output's failure keeps
// the writing side's sentence.
TEST(ReadFailureClass, ASourcesTroubleLeavesAnOutputsSentence) {
    Task::Arrival request(2005);
    const MediaFailure::Watch watch({source});
    MediaFailure::noteReading(EIO, source);
    const EngineFailure output = EngineFailure::writeFailed("t4.png can't be saved there, because that place can't be written to.");
    EXPECT_EQ(watch.worded(output), output);
}
