#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/FileIO.hpp"
#include "tests/blackbox/EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// The flags the system reports for the descriptor this process holds on
// `file`, or -1 when it holds none.
long flagsHeldOn(const fs::path& file) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) != file) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string line;
        while (std::getline(info, line))
            if (line.rfind("flags:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 8);
    }
    return -1;
}

} // namespace

// What FFmpeg writes and reads through the engine's own descriptors lands
// and comes back as through its file protocol: written whole, rewritten in
// place after a seek, measured, read to its end; and the descriptor is
// close-on-exec while it is held.
TEST(FileIO, WritesSeeksAndReadsBackWithTheFileHeldCloseOnExec) {
    const fs::path folder = fs::path(korvel::testing::freshFolder("file-io"));
    const fs::path file = folder / "out.bin";
    std::vector<uint8_t> bytes(100000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    AVIOContext* out = nullptr;
    ASSERT_EQ(FileIO::open(&out, ("file:" + file.string()).c_str(), AVIO_FLAG_WRITE), 0);
    EXPECT_TRUE(FileIO::owns(out));
    EXPECT_NE(flagsHeldOn(file) & O_CLOEXEC, 0);
    avio_write(out, bytes.data(), static_cast<int>(bytes.size()));
    avio_seek(out, 10, SEEK_SET);
    const uint8_t mark[4] = {1, 2, 3, 4};
    avio_write(out, mark, 4);
    std::memcpy(bytes.data() + 10, mark, 4);
    EXPECT_EQ(FileIO::close(&out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(flagsHeldOn(file), -1);

    AVIOContext* in = nullptr;
    ASSERT_EQ(FileIO::open(&in, file.c_str(), AVIO_FLAG_READ), 0);
    EXPECT_NE(flagsHeldOn(file) & O_CLOEXEC, 0);
    EXPECT_EQ(avio_size(in), static_cast<int64_t>(bytes.size()));
    std::vector<uint8_t> back(bytes.size() + 10);
    EXPECT_EQ(avio_read(in, back.data(), static_cast<int>(back.size())), static_cast<int>(bytes.size()));
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
    EXPECT_TRUE(avio_feof(in));
    EXPECT_EQ(FileIO::close(&in), 0);
}

// Files that can't be had answer FFmpeg's own numbers, and no other
// protocol is reached through a local file's name.
TEST(FileIO, FailuresAnswerTheSystemsNumbers) {
    const fs::path folder = fs::path(korvel::testing::freshFolder("file-io-failures"));
    struct Case {
        std::string url;
        int flags;
        int expected;
    };
    const Case cases[] = {{(folder / "missing.mp4").string(), AVIO_FLAG_READ, AVERROR(ENOENT)},
                          {(folder / "no-folder" / "out.mp4").string(), AVIO_FLAG_WRITE, AVERROR(ENOENT)},
                          {"http://example.com/a.mp4", AVIO_FLAG_READ, AVERROR(EINVAL)},
                          {"", AVIO_FLAG_READ, AVERROR(EINVAL)}};
    for (const Case& c : cases) {
        AVIOContext* pb = nullptr;
        EXPECT_EQ(FileIO::open(&pb, c.url.c_str(), c.flags), c.expected) << c.url;
        EXPECT_EQ(pb, nullptr);
    }
}

// A demuxer opened on a file holds it through the engine's descriptor, and
// lets go of it when closed.
TEST(FileIO, AnInputIsHeldCloseOnExecAndLetGo) {
    const fs::path folder = fs::path(korvel::testing::freshFolder("file-io-input"));
    const fs::path clip = folder / "clip.mp4";
    ASSERT_TRUE(korvel::testing::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 "
                                            "-c:v libx264 -pix_fmt yuv420p '" + clip.string() + "'"));
    {
        FFmpeg::Format format;
        ASSERT_GE(FFmpeg::openInput(clip, "mov,mp4,m4a,3gp,3g2,mj2", format), 0);
        EXPECT_TRUE(FileIO::owns(format->pb));
        EXPECT_NE(flagsHeldOn(clip) & O_CLOEXEC, 0);
        EXPECT_EQ(format->nb_streams, 1u);
    }
    EXPECT_EQ(flagsHeldOn(clip), -1);
}
