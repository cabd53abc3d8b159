#pragma once

// Media files made at test time with the ffmpeg tool (and libvips for the
// stills ffmpeg can't tag), kept under the build's test folder and shared by
// every test process: each is written under a temporary name and renamed.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vips/vips8>

#include "Adapters/Media/Vips.hpp"
#include "tests/support/MadeOnce.hpp"
#include "tests/support/Shell.hpp"

namespace korvel::MediaFixtures {

namespace fs = std::filesystem;

inline fs::path folder() { return testing::fixtureFolder("media"); }

using korvel::testing::runCommand;
using korvel::testing::sha256sum;

inline void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

namespace detail {
inline const std::string ff = "timeout 120 ffmpeg -nostdin -v error -y ";
inline const std::string testsrc = "-f lavfi -i testsrc2=size=320x240:rate=30 ";
inline const std::string x264 = "-c:v libx264 -pix_fmt yuv420p -preset veryfast ";
inline const std::string bt709 = "-color_primaries bt709 -color_trc bt709 -colorspace bt709 ";

inline void stillWithOrientation(const fs::path& out, int width, int height, int orientation, const char* saver) {
    Vips::start();
    auto image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)).linear(1, 128).cast(VIPS_FORMAT_UCHAR);
    image = image.copy();
    image.set("orientation", orientation);
    if (std::string(saver) == "jpeg") image.jpegsave(out.c_str());
    else image.heifsave(out.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
}
} // namespace detail

inline fs::path path(const std::string& name);

// Writes the named fixture at `tmp`.
inline void make(const std::string& name, const fs::path& tmp) {
    using namespace detail;
    std::string t = "'" + tmp.string() + "'";
    auto src = [&](const std::string& n) { return "'" + path(n).string() + "'"; };
    std::string command;
    if (name == "h264.mp4") {
        command = ff + testsrc + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 " + x264 + bt709 +
                  "-c:a aac -shortest -f mp4 " + t;
    } else if (name == "hevc.mp4") {
        command = ff + testsrc + "-t 2 -c:v libx265 -tag:v hvc1 -x265-params log-level=error " + bt709 + "-f mp4 " + t;
    } else if (name == "edit.mov") {
        // Copied from 0.5 s: the samples before stay, an edit list skips them.
        command = ff + "-ss 0.5 -i " + src("h264.mp4") + " -an -c copy -f mov " + t;
    } else if (name == "fragmented.mp4") {
        // No sample tables in the movie box: every sample is in a fragment.
        command = ff + "-i " + src("h264.mp4") + " -an -c copy -movflags frag_keyframe+empty_moov -f mp4 " + t;
    } else if (name == "portrait.mp4") {
        command = ff + "-i " + src("corner.mp4") + " -c copy -metadata:s:v:0 rotate=-90 -f mp4 " + t;
    } else if (name == "corner.mp4") {
        // Blue with a red top-left corner, to see which way a picture turns.
        command = ff + "-f lavfi -i color=blue:size=320x240:rate=30 -t 1 -vf drawbox=x=0:y=0:w=80:h=60:color=red:t=fill " +
                  x264 + bt709 + "-f mp4 " + t;
    } else if (name == "copy.mp4") {
        // Key frames every 10 frames, B-frames between: the copy windows' source.
        command = ff + testsrc + "-t 4 " + x264 + bt709 + "-g 10 -keyint_min 10 -sc_threshold 0 -bf 2 -f mp4 " + t;
    } else if (name == "hd.mp4") {
        // Large enough for decoder threads.
        command = ff + "-f lavfi -i testsrc2=size=1280x720:rate=30 -t 0.2 " + x264 + bt709 + "-f mp4 " + t;
    } else if (name == "full-hd.mp4") {
        command = ff + "-f lavfi -i testsrc2=size=1920x1080:rate=30 -t 0.2 " + x264 + bt709 + "-f mp4 " + t;
    } else if (name == "plain.mp4") {
        command = ff + testsrc + "-t 1 " + x264 + "-bf 0 -f mp4 " + t;
    } else if (name == "untagged.mp4") {
        command = ff + testsrc + "-t 1 " + x264 + "-f mp4 " + t;
    } else if (name == "high10.mp4") {
        command = ff + testsrc + "-t 1 -c:v libx264 -pix_fmt yuv420p10le " + bt709 + "-f mp4 " + t;
    } else if (name == "hlg-grey.mp4") {
        // A flat grey tagged HLG, coded without loss so its level is known.
        command = ff + "-f lavfi -i color=c=0x808080:size=64x64:rate=30 -t 0.2 -c:v libx264 -qp 0 -pix_fmt yuv420p10le "
                       "-color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc -f mp4 " + t;
    } else if (name == "hlg-wide.mp4") {
        // A phone's HDR in small: 10-bit HLG with highlights past the tone
        // map's knee and edges in every direction.
        command = ff + "-f lavfi -i testsrc2=size=384x216:rate=30 -t 0.5 -c:v libx264 -preset veryfast -pix_fmt yuv420p10le "
                       "-color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc -f mp4 " + t;
    } else if (name == "hlg-turned.mp4") {
        // The same stored turned a quarter, as phones keep their portraits.
        command = ff + "-i " + src("hlg-wide.mp4") + " -c copy -metadata:s:v:0 rotate=90 -f mp4 " + t;
    } else if (name == "hlg-turned-back.mp4") {
        command = ff + "-i " + src("hlg-wide.mp4") + " -c copy -metadata:s:v:0 rotate=-90 -f mp4 " + t;
    } else if (name == "hlg-hd.mp4") {
        // HEVC Main10 HLG large enough for decoder threads, each picture
        // referring to the one before.
        command = ff + "-f lavfi -i testsrc2=size=1280x720:rate=30 -t 0.5 -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le "
                       "-x265-params log-level=error:bframes=0:ref=1 -color_primaries bt2020 -color_trc arib-std-b67 "
                       "-colorspace bt2020nc -tag:v hvc1 -f mp4 " + t;
    } else if (name == "hlg-hd-turned.mp4") {
        command = ff + "-i " + src("hlg-hd.mp4") + " -c copy -metadata:s:v:0 rotate=90 -f mp4 " + t;
    } else if (name == "empty.wav") {
        command = ff + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 0 -c:a pcm_s16le -f wav " + t;
    } else if (name == "cut.m4a") {
        fs::path whole = folder() / ".cut-source.m4a";
        runCommand(ff + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:a aac -movflags +faststart -f mp4 '" +
                   whole.string() + "'");
        fs::copy_file(whole, tmp, fs::copy_options::overwrite_existing);
        fs::resize_file(tmp, fs::file_size(whole) * 6 / 10);
    } else if (name == "tone.m4a") {
        command = ff + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -c:a aac -f mp4 " + t;
    } else if (name == "fragmented.m4a") {
        // Sound only, every packet in a fragment: the movie header gives no length.
        command = ff + "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:a aac -movflags frag_keyframe+empty_moov -f mp4 " + t;
    } else if (name == "tone.wav") {
        command = ff + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a pcm_s16le -f wav " + t;
    } else if (name == "cover.png") {
        command = ff + "-f lavfi -i testsrc2=size=64x48 -frames:v 1 -f image2 -c:v png " + t;
    } else if (name == "song.mp3") {
        command = ff + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -i " + src("cover.png") +
                  " -map 0 -map 1 -c:a libmp3lame -b:a 128k -c:v copy -disposition:v attached_pic -id3v2_version 3 -f mp3 " + t;
    } else if (name == "still.png") {
        command = ff + "-f lavfi -i testsrc2=size=64x48 -frames:v 1 -f image2 -c:v png " + t;
    } else if (name == "turned.jpg") {
        detail::stillWithOrientation(tmp, 400, 300, 6, "jpeg");
    } else if (name == "upside.jpg") {
        detail::stillWithOrientation(tmp, 400, 300, 3, "jpeg");
    } else if (name == "still.heic") {
        detail::stillWithOrientation(tmp, 160, 120, 1, "heif");
    } else if (name == "notes.txt") {
        writeText(tmp, "Not a movie.\nJust notes.\n");
    } else if (name == "cut.mp4") {
        // The movie box first, then the media data cut in half.
        fs::path whole = folder() / ".cut-source.mp4";
        runCommand(ff + testsrc + "-t 2 " + x264 + "-movflags +faststart -f mp4 '" + whole.string() + "'");
        fs::copy_file(whole, tmp, fs::copy_options::overwrite_existing);
        fs::resize_file(tmp, fs::file_size(whole) * 6 / 10);
    } else if (name == "copy.mkv") {
        // The same pictures in Matroska, which has no movie box.
        command = ff + "-i " + src("copy.mp4") + " -c copy -f matroska " + t;
    } else if (name == "moovless.mp4") {
        // Cut where its movie box, written last without faststart, begins.
        fs::path whole = folder() / ".moovless-source.mp4";
        runCommand(ff + testsrc + "-t 1 " + x264 + "-f mp4 '" + whole.string() + "'");
        std::ifstream in(whole, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const size_t moov = bytes.rfind("moov");
        if (moov == std::string::npos || moov < 4) throw std::runtime_error("no movie box in " + whole.string());
        fs::copy_file(whole, tmp, fs::copy_options::overwrite_existing);
        fs::resize_file(tmp, moov - 4);
    } else {
        throw std::runtime_error("no fixture named " + name);
    }
    if (!command.empty() && !runCommand(command)) throw std::runtime_error("could not make fixture " + name);
}

// The file of a named fixture, made on first use.
inline fs::path path(const std::string& name) {
    return testing::madeOnce(folder(), name, [&](const fs::path& tmp) { make(name, tmp); });
}

} // namespace korvel::MediaFixtures
