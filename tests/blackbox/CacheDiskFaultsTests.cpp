// The cache and the journal serve the work and never stop it: with the cache
// root on a full or a read-only disk every road still writes its output, and
// a full output disk is named by the output.

#include "OutputRoads.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// A 20 MiB tmpfs of the test's own, writable by its owner alone (the engine
// keeps no cache where others can write); mounting needs root, as in CI.
class SmallDisk {
public:
    // The mount point must exist before mounting. A failed mount, as without root, leaves an
    // ordinary folder behind and mounted_ false, so callers skip instead of testing a disk with no
    // size limit.
    explicit SmallDisk(fs::path at) : at_(std::move(at)) {
        fs::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=20m,mode=0755") == 0;
    }
    // Only a disk this object mounted is unmounted. MNT_DETACH lets the unmount go through even
    // while something still holds files on it.
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const fs::path& path() const { return at_; }

    // Written until the disk refuses another byte.
    void fill() {
        // O_TRUNC empties a filler left from an earlier fill, so the loop always starts from the
        // disk's real free space.
        const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The filler is written in 64 KiB blocks (1 << 16 bytes).
        std::vector<char> block(1 << 16, 'x');
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            // A short write near the end is not an exit. The loop stops only when a write returns
            // 0 or fails, which on a full tmpfs is ENOSPC.
            if (n <= 0) break;
        }
        ::close(fd);
        // Creating the probe is expected to succeed, but its single byte must be refused. This
        // shows that even the smallest write now fails, not just a 64 KiB one.
        const int probe = ::open((at_ / "probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(probe, 0);
        EXPECT_EQ(::write(probe, "x", 1), -1);
        ::close(probe);
    }
    void makeReadOnly() {
        // The remount repeats the size and mode options alongside MS_RDONLY. If it fails, errno is
        // printed with the assertion.
        ASSERT_EQ(::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=20m,mode=0755"), 0) << errno;
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

enum class Fault { full, readOnly };

// The non-throwing overloads make a missing journal folder count as 0 entries, the same as an
// empty one. An error partway through the listing stops the count there.
size_t journalEntries(const fs::path& cache) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(cache / "journal", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

} // namespace

// Each fault gets its own folder and its own tmpfs, so the read-only round never sees the filler
// from the full round.
TEST(CacheDiskFaults, EveryRoadWritesItsOutputWhenTheCacheIsFullOrReadOnly) {
    for (Fault fault : {Fault::full, Fault::readOnly}) {
        const std::string faultName = fault == Fault::full ? "full" : "read-only";
        const fs::path dir = freshFolder(std::string("cache-fault-") + (fault == Fault::full ? "full" : "ro"));
        SmallDisk disk(dir / "cache");
        if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
        const fs::path out = dir / "out";
        fs::create_directories(out);
        // Only the cache root sits on the small disk. The output folder is on the ordinary disk
        // beside it, so the outputs have room to land.
        RoadSession session(disk.path());
        // Asked before the fault: the cached road's window is stored while the cache can take it.
        std::vector<std::string> params;
        // params[i] lines up with everyRoad()[i], so the second loop can pair each road with the
        // request made for it before the fault.
        for (const auto& road : everyRoad()) params.push_back(session.params(road.road, out / road.outName));
        if (fault == Fault::full) disk.fill();
        else disk.makeReadOnly();

        for (size_t i = 0; i < everyRoad().size(); ++i) {
            const RoadCase& road = everyRoad()[i];
            const JSONValue answer = session.ask(RoadSession::methodOf(road.road), params[i]);
            EXPECT_TRUE(answer.member("result")) << road.label << ", cache " << faultName << ": " << answer.canonical();
            // A non-empty list of stream kinds shows that a real media file was written, not just
            // that a result came back.
            EXPECT_NE(streamKinds(out / road.outName), "") << road.label << ", cache " << faultName;
        }
        // Neither fault may leave half-written files or journal entries behind.
        EXPECT_EQ(leftoversIn(dir), std::vector<std::string>()) << "cache " << faultName;
        EXPECT_EQ(journalEntries(disk.path()), 0u) << "cache " << faultName;
    }
}

TEST(CacheDiskFaults, AFullOutputDiskIsNamedByTheOutput) {
    const fs::path dir = freshFolder("cache-fault-output");
    SmallDisk disk(dir / "out");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // This is the reverse of the first test: the cache is on the ordinary disk and only the output
    // folder is on the small one.
    RoadSession session(dir / "cache");
    struct Case {
        Road road;
        const char* outName;
        std::string message;
    } cases[] = {
        {Road::thumbnail, "thumb.png", "There isn't enough room on the disk for thumb.png."},
        {Road::frame, "frame.png", "There isn't enough room on the disk for frame.png."},
        {Road::exportMovie, "export.mp4", "There isn't enough room on the disk for export.mp4."},
        {Road::mix, "mix.wav", "There isn't enough room on the disk for mix.wav."},
        {Road::matte, "matte.mov", "There isn't enough room on the disk for matte.mov."},
        {Road::renderedSegment, "rendered.mp4", "There isn't enough room on the disk for the preview."},
        {Road::cachedSegment, "cached.mp4", "There isn't enough room on the disk for the preview."},
        {Road::copiedSegment, "copied.mp4", "There isn't enough room on the disk for the preview."},
    };
    std::vector<std::string> params;
    for (const auto& c : cases) params.push_back(session.params(c.road, disk.path() / c.outName));
    disk.fill();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const JSONValue answer = session.ask(RoadSession::methodOf(cases[i].road), params[i]);
        const JSONValue* error = answer.member("error");
        ASSERT_TRUE(error) << cases[i].outName << ": " << answer.canonical();
        // Every road answers -32004. The three segment roads name "the preview" in their message
        // instead of their own file name.
        EXPECT_EQ(error->member("code")->intValue(), -32004) << cases[i].outName;
        EXPECT_EQ(error->member("message")->stringValue(), cases[i].message) << cases[i].outName;
        // A refused output must not leave a partial file under its name.
        EXPECT_FALSE(fs::exists(disk.path() / cases[i].outName)) << cases[i].outName;
    }
    EXPECT_EQ(leftoversIn(dir), std::vector<std::string>());
    EXPECT_EQ(journalEntries(dir / "cache"), 0u);
}

// The scratch folder is no cache: a request that can't go on without it
// fails, and its sentence names the scratch files and why.
TEST(CacheDiskFaults, AReadOnlyScratchFolderIsNamedByItsFiles) {
    const fs::path dir = freshFolder("scratch-fault");
    SmallDisk scratch(dir / "scratch");
    if (!scratch.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // The scratch disk is made read-only before the inputs are made. The inputs live in dir, not
    // on the scratch disk, so making them is unaffected.
    scratch.makeReadOnly();
    // A transport stream's samples are gathered in a scratch file.
    const fs::path stream = dir / "clip.ts";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=30:duration=1 "
                           "-c:v libx264 -pix_fmt yuv420p '" + stream.string() + "'"));
    // Past half a minute, a transcript keeps its sound in a scratch file.
    const fs::path talk = dir / "talk.wav";
    // The 40-second tone goes past the half minute after which a transcript moves its sound into a
    // scratch file.
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=300:d=40 '" + talk.string() + "'"));
    // The scratch folder is pointed at the read-only mount through the engine setting passed to
    // the session. The cache stays on the ordinary disk.
    RoadSession session(dir / "cache", {"KORVEL_ENGINE_TEMP_DIR=" + scratch.path().string(),
                                        "KORVEL_MODELS_URL=http://127.0.0.1:9/v1/models"});
    struct Case {
        std::string method, params, message;
    } cases[] = {
        {"analysis.run",
         R"({"assetId":"talk","source":{"path":")" + talk.string() + R"(","contentHash":")" + sha256sum(talk) +
             R"("},"kind":"transcript","language":"en"})",
         "The transcript's scratch files can't be saved there, because that place can't be written to."},
        {"audio.mix", session.params(Road::mix, dir / "mix.wav"),
         "The mix's scratch files can't be saved there, because that place can't be written to."},
        {"asset.thumbnail",
         R"({"source":{"path":")" + stream.string() + R"(","contentHash":")" + sha256sum(stream) +
             R"("},"atUs":0,"maxLongEdge":100,"outPath":")" + (dir / "thumb.png").string() + "\"}",
         "The video's scratch files can't be saved there, because that place can't be written to."},
    };
    for (const auto& c : cases) {
        const JSONValue answer = session.ask(c.method, c.params);
        const JSONValue* error = answer.member("error");
        ASSERT_TRUE(error) << c.method << ": " << answer.canonical();
        // All three requests answer -32003. Each message names whose scratch files could not be
        // saved: the transcript's, the mix's or the video's.
        EXPECT_EQ(error->member("code")->intValue(), -32003) << c.method;
        EXPECT_EQ(error->member("message")->stringValue(), c.message) << c.method;
    }
    // The mix and the thumbnail fail before writing, so neither output file exists afterwards.
    EXPECT_FALSE(fs::exists(dir / "mix.wav"));
    EXPECT_FALSE(fs::exists(dir / "thumb.png"));
}
