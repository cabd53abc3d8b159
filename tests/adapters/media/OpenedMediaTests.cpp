// One opening of a media file serves every reader of a request: the movie
// box, the WAV header and the demuxers read the file that was opened, each
// at its own place.

#include "Adapters/Media/FFmpeg.hpp"
#include "Adapters/Media/ContainerTracks.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "tests/support/Shell.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path f = [] {
        fs::path p = fs::path(KORVEL_TEST_TMP) / ("opened-media-" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return f;
}

fs::path made(const std::string& name, const std::string& args) {
    const fs::path file = folder() / name;
    if (!fs::exists(file)) {
        const std::string command = "ffmpeg -v error -y " + args + " '" + file.string() + "'";
        EXPECT_TRUE(korvel::testing::runCommand(command)) << command;
    }
    return file;
}

std::string demuxerOf(const OpenedMedia& media) {
    FFmpeg::Format format;
    if (media.demux(ContainerTracks::allFormats(), format) < 0) return "unopened";
    return format->iformat->name;
}

// Packets of the first stream read to the end.
int packetCount(AVFormatContext& format) {
    auto packet = FFmpeg::packet();
    int count = 0;
    while (av_read_frame(&format, packet.get()) >= 0) {
        if (packet->stream_index == 0) ++count;
        av_packet_unref(packet.get());
    }
    return count;
}

} // namespace

TEST(OpenedMedia, EveryReaderReadsTheFileThatWasOpened) {
    const fs::path movie = made("tone.m4a", "-f lavfi -i sine=d=1 -c:a aac");
    const fs::path wave = made("tone.wav", "-f lavfi -i sine=d=1");
    struct Case {
        fs::path opened, replacement;
        bool movieBox, waveHeader;
        std::string demuxer;
    };
    for (const Case& c : {Case{movie, wave, true, false, "mov,mp4,m4a,3gp,3g2,mj2"},
                          Case{wave, movie, false, true, "wav"}}) {
        const fs::path path = folder() / ("replaced" + c.opened.extension().string());
        fs::copy_file(c.opened, path, fs::copy_options::overwrite_existing);
        const OpenedMedia media(path);
        media.file();
        // Another program puts another file in its place: what was opened is read.
        fs::copy_file(c.replacement, folder() / "next", fs::copy_options::overwrite_existing);
        fs::rename(folder() / "next", path);
        EXPECT_EQ(media.movieBox() != nullptr, c.movieBox) << c.opened;
        EXPECT_EQ(media.waveDataBytes().has_value(), c.waveHeader) << c.opened;
        EXPECT_EQ(demuxerOf(media), c.demuxer) << c.opened;
        EXPECT_EQ(ContainerTracks::open(media)->movie() != nullptr, c.movieBox) << c.opened;
    }
}

TEST(OpenedMedia, ItsTracksAreListedOnceForEveryRequest) {
    // A movie read by its boxes, a sound by libavformat: one listing each.
    for (const fs::path& file : {made("tone.m4a", "-f lavfi -i sine=d=1 -c:a aac"), made("tone.wav", "-f lavfi -i sine=d=1")}) {
        const OpenedMedia media(file);
        const auto first = media.tracks();
        ASSERT_TRUE(first);
        EXPECT_EQ(media.tracks(), first) << file;
        EXPECT_EQ(first->tracks(ContainerTracks::MediaType::audio).size(), 1u) << file;
    }
    // A file no container reads is refused each time it is asked, never kept.
    const fs::path text = folder() / "notes.txt";
    korvel::testing::runCommand("printf 'not a movie' > '" + text.string() + "'");
    const OpenedMedia media(text);
    EXPECT_ANY_THROW(media.tracks());
    EXPECT_ANY_THROW(media.tracks());
}

TEST(OpenedMedia, DemuxersOfOneOpeningKeepTheirOwnPlace) {
    const OpenedMedia media(made("long.wav", "-f lavfi -i sine=d=3"));
    FFmpeg::Format alone, first, second;
    ASSERT_GE(media.demux(ContainerTracks::allFormats(), alone), 0);
    const int packets = packetCount(*alone);
    ASSERT_GT(packets, 2);
    ASSERT_GE(media.demux(ContainerTracks::allFormats(), first), 0);
    ASSERT_GE(media.demux(ContainerTracks::allFormats(), second), 0);
    auto packet = FFmpeg::packet();
    // Each takes turns with the other, as a retry beside a running read does.
    ASSERT_GE(av_read_frame(first.get(), packet.get()), 0);
    av_packet_unref(packet.get());
    EXPECT_EQ(packetCount(*second), packets);
    EXPECT_EQ(packetCount(*first), packets - 1);
}

TEST(OpenedMedia, AFileThatCannotBeOpenedSaysSoToEveryReader) {
    const OpenedMedia media(folder() / "missing.wav");
    EXPECT_THROW(media.file(), SystemError);
    EXPECT_THROW(media.movieBox(), SystemError);
    EXPECT_FALSE(media.waveDataBytes());
    FFmpeg::Format format;
    EXPECT_EQ(media.demux(ContainerTracks::allFormats(), format), AVERROR(ENOENT));
    EXPECT_FALSE(format);
}
