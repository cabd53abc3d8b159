/*
 * Tests the stream-copy export, where PictureCopyFeed takes an indexed source's video samples to a
 * MovieWriter without re-encoding. The helpers compare outputs through ffmpeg framemd5 lines and
 * ffprobe packet times, and measure bytes written through /proc/self/io. exportCopy runs the
 * writer's whole sequence: set the timescale, optionally plan, start, run the feed with a progress
 * callback, then finish. The tests cover unchanged samples and times, a single-write layout,
 * rotation, stop and cancel, the wording of disk-full and truncated-source failures, and the facts
 * the copy rule reads.
 */
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Render/Outputs/PictureCopyFeed.hpp"
#include "Adapters/Media/VideoIndexer.hpp"
#include "tests/adapters/render/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

using namespace korvel;
namespace fs = std::filesystem;
namespace fx = korvel::MediaFixtures;

namespace {

// Every export goes into one shared folder under the fixtures, created on each call if it is
// missing.
fs::path output(const std::string& name) {
    fs::path f = fx::folder() / "exports";
    fs::create_directories(f);
    return f / name;
}

// framemd5 lines end in "size, hash"; the text after the second-to-last comma keeps just those two
// fields, e.g. "0, 0, 0, 512, 1234, abcd" gives " 1234, abcd". Times are left out here and are
// checked separately with ffprobe.
std::vector<std::string> md5s(const std::string& arguments) {
    auto out = fx::runCommand("ffmpeg -nostdin -v error " + arguments + " -f framemd5 -");
    // A failed command is recorded, but parsing goes on with empty text, so the caller's
    // comparison fails as well.
    EXPECT_TRUE(out) << arguments;
    std::vector<std::string> lines;
    std::istringstream in(out.value_or(""));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        size_t hash = line.rfind(',');
        lines.push_back(line.substr(line.rfind(',', hash - 1) + 1));
    }
    return lines;
}

struct Exported {
    int64_t count = 0;
    // Each (done, total) pair the feed reported, in the order it reported them.
    std::vector<std::pair<int64_t, int64_t>> progress;
};

// Unplanned, the file is left to the muxer's own second pass.
Exported exportCopy(const IndexedVideo& video, const fs::path& out, bool planned = true) {
    MovieWriter writer(out);
    // The movie timescale is set to the source's so that the output can keep the source's tick
    // values, which the times comparison checks.
    writer.movieTimescale = video.table.timescale;
    PictureCopyFeed feed(video, video.track->firstDescription(), writer);
    // Only the unplanned case calls plan, with an empty plan; the planned case never calls plan
    // here.
    if (!planned) writer.plan({});
    EXPECT_NO_THROW(writer.startWriting());
    Exported e;
    StopFlag stop;
    e.count = feed.run(writer, stop, video.table.count(), [&](int64_t done, int64_t total) {
        e.progress.emplace_back(done, total);
    });
    EXPECT_NO_THROW(writer.finishWriting());
    return e;
}

// Bytes this process has handed to write calls so far.
int64_t bytesWritten() {
    // /proc/self/io lists "key: value" pairs, and wchar counts every byte this process passed to
    // write calls, including those to the terminal; -1 means the field was not found, which the
    // caller asserts against.
    std::ifstream in("/proc/self/io");
    for (std::string key; in >> key;) {
        int64_t value = 0;
        in >> value;
        if (key == "wchar:") return value;
    }
    return -1;
}

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(PictureCopyFeed, AnExportCarriesTheSourcesSamplesUnchanged) {
    for (const char* fixture : {"copy.mp4", "hevc.mp4"}) {
        fs::path source = fx::path(fixture);
        IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(source));
        fs::path out = output(std::string("export-") + fixture);
        Exported e = exportCopy(video, out);
        EXPECT_EQ(e.count, video.table.count()) << fixture;
        // The first pair compares packet size and hash; the second decodes every frame without
        // dropping or duplicating any and compares picture hashes.
        EXPECT_EQ(md5s("-i '" + out.string() + "' -c copy"), md5s("-i '" + source.string() + "' -map 0:v -c copy"))
            << fixture;
        EXPECT_EQ(md5s("-i '" + out.string() + "' -fps_mode passthrough"),
                  md5s("-i '" + source.string() + "' -map 0:v -fps_mode passthrough"))
            << fixture;
        auto times = [](const fs::path& f) {
            return fx::runCommand("ffprobe -v error -select_streams v -show_entries packet=pts,dts,duration:stream=time_base "
                                  "-of csv=p=0 '" + f.string() + "'");
        };
        EXPECT_EQ(times(out), times(source)) << fixture;
        auto tag = fx::runCommand("ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 '" + out.string() + "'");
        // The codec tag must equal the source description's format; the newline is the line end of
        // ffprobe's CSV output.
        EXPECT_EQ(tag.value_or(""), std::string(video.track->firstDescription()->format) + "\n");
    }
}

// Laid out in advance, a copy writes each byte once, and the file is the one
// the muxer's second pass makes when it moves the movie box to the front.
TEST(PictureCopyFeed, ACopyIsWrittenOnceAsTheMuxerWouldLayItOut) {
    for (const char* fixture : {"copy.mp4", "hevc.mp4", "portrait.mp4", "edit.mov"}) {
        IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path(fixture)));
        fs::path laid = output(std::string("laid-") + fixture + ".mp4");
        fs::path moved = output(std::string("moved-") + fixture + ".mp4");
        // Only the planned export falls between the two readings; the unplanned one runs
        // afterwards and serves only for the byte comparison.
        int64_t before = bytesWritten();
        ASSERT_GE(before, 0);
        exportCopy(video, laid);
        int64_t written = bytesWritten() - before;
        exportCopy(video, moved, false);
        auto size = static_cast<int64_t>(fs::file_size(laid));
        // Writing at least the file size but less than one eighth more allows for unrelated writes
        // such as logging, e.g. an 800,000-byte file allows at most 899,999 bytes.
        EXPECT_LT(written, size + size / 8) << fixture;
        EXPECT_GE(written, size) << fixture;
        EXPECT_TRUE(bytesOf(laid) == bytesOf(moved)) << fixture;
    }
}

TEST(PictureCopyFeed, AFullDiskUnderALaidOutCopyReachesTheClientInItsWords) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4")));
    std::optional<EngineFailure> failure;
    try {
        // Every write to /dev/full fails for lack of space, and the expected message carries
        // "full", the output's file name.
        MovieWriter writer("/dev/full");
        PictureCopyFeed feed(video, video.track->firstDescription(), writer);
        writer.startWriting();
        StopFlag stop;
        feed.run(writer, stop, video.table.count(), {});
        writer.finishWriting();
    } catch (const EngineFailure& f) {
        failure = f;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, (EngineFailure{-32004, "There isn't enough room on the disk for full."}));
}

TEST(PictureCopyFeed, ProgressEveryThirtySamplesAndOnceAtTheEnd) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4"))); // 120 frames
    Exported e = exportCopy(video, output("progress.mp4"));
    // 120 is a multiple of 30, so the last periodic report and the closing report are both (120,
    // 120).
    EXPECT_EQ(e.progress, (std::vector<std::pair<int64_t, int64_t>>{{30, 120}, {60, 120}, {90, 120}, {120, 120}, {120, 120}}));
}

TEST(PictureCopyFeed, TheTurnOfThePictureIsKept) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("portrait.mp4")));
    fs::path out = output("portrait.mp4");
    exportCopy(video, out);
    // The output is indexed again and its display matrix compared with the source's.
    EXPECT_EQ(VideoIndexer::open(*SourceLibrary::shared()->media(out)).displayMatrix, video.displayMatrix);
}

TEST(PictureCopyFeed, ARaisedStopFlagCancels) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4")));
    MovieWriter writer(output("stopped.mp4"));
    PictureCopyFeed feed(video, video.track->firstDescription(), writer);
    ASSERT_NO_THROW(writer.startWriting());
    StopFlag stop;
    // The flag is raised before run starts; the writer is then cancelled so the unfinished file is
    // not finished.
    stop.stop();
    EXPECT_THROW(feed.run(writer, stop, 120, {}), Cancelled);
    writer.cancelWriting();
}

// The stop flag stays down: the cancelled writer alone must end the feed.
TEST(PictureCopyFeed, ACancelledWriterEndsTheFeedAtOnce) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4")));
    MovieWriter writer(output("cancelled.mp4"));
    PictureCopyFeed feed(video, video.track->firstDescription(), writer);
    ASSERT_NO_THROW(writer.startWriting());
    writer.cancelWriting();
    StopFlag stop;
    int64_t reported = 0;
    EXPECT_THROW(feed.run(writer, stop, 120, [&](int64_t done, int64_t) { reported = done; }), Cancelled);
    // reported staying 0 shows that no sample was counted before the cancelled writer ended the
    // run.
    EXPECT_EQ(reported, 0);
    EXPECT_THROW(writer.finishWriting(), Cancelled);
}

TEST(PictureCopyFeed, FactsForTheCopyRule) {
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("copy.mp4")));
    PictureCopy::Source f = PictureCopyFeed::facts(video);
    EXPECT_EQ(f.displayWidth, 320);
    EXPECT_EQ(f.displayHeight, 240);
    EXPECT_EQ(f.firstPtsTicks, 0);
    // The fixture lasts 4 seconds at 15360 ticks per second, so the end is 61440 ticks; the bit
    // rate is the total sample bytes times 8 divided by 4 seconds.
    EXPECT_EQ(f.endTicks, 4 * 15360);
    EXPECT_EQ(f.timescale, 15360);
    EXPECT_FALSE(f.isHDR);
    EXPECT_TRUE(f.isDeliverable);
    EXPECT_TRUE(f.timesWritable);
    double bytes = 0;
    for (const auto& s : video.track->samples) bytes += s.size;
    EXPECT_NEAR(f.bitsPerSecond, bytes * 8 / 4, 1.0);

    EXPECT_TRUE(PictureCopyFeed::facts(VideoIndexer::open(*SourceLibrary::shared()->media(fx::path("hevc.mp4")))).isDeliverable);
    // Both names are absent from the deliverable set, even though hevc.mp4 itself counts as
    // deliverable.
    EXPECT_EQ(PictureCopyFeed::deliverable().count("hev1"), 0u);
    EXPECT_EQ(PictureCopyFeed::deliverable().count("avc3"), 0u);
}

// Several megabytes of pictures between sound chunks: samples are read in
// runs, broken by the sound and by the run's size limit.
TEST(PictureCopyFeed, SamplesReadInRunsComeOutAsStored) {
    fs::path source = output("runs-source.mp4");
    // Builds a 4-second, 640x360 noisy H.264 video with a key frame every 15 frames and AAC sound
    // interleaved, so video runs are broken by audio chunks.
    ASSERT_TRUE(fx::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30:duration=4 "
                               "-f lavfi -i sine=duration=4 -vf noise=alls=40:allf=t -c:v libx264 -preset ultrafast -qp 20 -g 15 -c:a aac "
                               "-shortest '" + source.string() + "'"));
    // 4 << 20 is 4 MiB, so the file must be larger than 12,582,912 bytes.
    ASSERT_GT(fs::file_size(source), 3u * (4 << 20)) << "large enough for several runs";
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(source));
    fs::path out = output("runs.mp4");
    Exported e = exportCopy(video, out);
    EXPECT_EQ(e.count, video.table.count());
    EXPECT_EQ(md5s("-i '" + out.string() + "' -c copy"), md5s("-i '" + source.string() + "' -map 0:v -c copy"));
    auto times = [](const fs::path& f) {
        // Flags are included here so that key-frame marks are compared as well as the times.
        return fx::runCommand("ffprobe -v error -select_streams v -show_entries packet=pts,dts,duration,flags "
                              "-of csv=p=0 '" + f.string() + "'");
    };
    EXPECT_EQ(times(out), times(source));
}

TEST(PictureCopyFeed, ASourceCutShortAfterOpeningFailsInTheUsersWords) {
    fs::path source = output("cut-source.mp4");
    fs::copy_file(fx::path("copy.mp4"), source, fs::copy_options::overwrite_existing);
    IndexedVideo video = VideoIndexer::open(*SourceLibrary::shared()->media(source));
    int64_t last = 0;
    // last is the end offset of the furthest sample, i.e. the smallest file length that still
    // holds every sample.
    for (const auto& s : video.track->samples) last = std::max<int64_t>(last, s.offset + s.size);
    // Each cut shrinks the file further: one byte short of the last sample, then half, then empty;
    // every size must give the same failure.
    for (int64_t keep : {last - 1, last / 2, int64_t{0}}) {
        fs::resize_file(source, static_cast<uintmax_t>(keep));
        MovieWriter writer(output("cut.mp4"));
        PictureCopyFeed feed(video, video.track->firstDescription(), writer);
        ASSERT_NO_THROW(writer.startWriting());
        StopFlag stop;
        try {
            feed.run(writer, stop, video.table.count(), {});
            ADD_FAILURE() << "a cut source copied, kept " << keep;
        } catch (const EngineFailure& f) {
            EXPECT_EQ(f, (EngineFailure{-32002, "cut-source.mp4 is cut short or damaged, so its end can't be read."})) << keep;
        }
        // Each attempt's writer is cancelled, so its unfinished output is not finished.
        writer.cancelWriting();
    }
}
