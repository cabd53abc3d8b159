// A source rewritten with its size and modification time kept, as copy tools
// do (cp -p in place, rsync -t by a rename), is a new file to a running
// engine: its new hash is answered, its new picture shown in frames and
// windows, its new sound mixed, and the old hash is refused as changed.

#include "OutputRoads.hpp"
#include "tests/support/Pictures.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// A 4-second clip of one colour with a tone, as the roads' plans take it.
void makeClip(const fs::path& file, const std::string& colour, int hertz) {
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=" + colour +
                           ":size=640x360:rate=30:duration=4 -f lavfi -i sine=frequency=" + std::to_string(hertz) +
                           ":duration=4 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest '" +
                           file.string() + "'"));
}

// Appends a "free" box, which every reader skips, to bring the file to `size`.
void padTo(const fs::path& file, uintmax_t size) {
    // An MP4 box needs at least its 8-byte header (a 4-byte length, then a 4-byte type). The test
    // pads both clips to 16 bytes past the larger one, so the larger clip gets a 16-byte box and
    // the smaller a longer one.
    const uintmax_t box = size - fs::file_size(file);
    ASSERT_GE(box, 8u);
    std::string bytes(box, '\0');
    // Writes the box length big-endian into the first four bytes: i=0 takes bits 24 to 31 and i=3
    // bits 0 to 7. A 20-byte box, for example, starts 00 00 00 14, and the bytes after "free" stay
    // zero.
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((box >> (24 - 8 * i)) & 0xff);
    bytes.replace(4, 4, "free");
    // Appending leaves every earlier byte in place, so the movie's own boxes keep their offsets.
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

// The two ways a copy tool replaces a file: writing into the existing path, or writing a sibling
// and renaming it over the path.
enum class Rewrite { inPlace, renamedOver };

// `file` gets the bytes of `from`, with its size and times set back.
void rewrite(const fs::path& file, const fs::path& from, Rewrite how) {
    // The old stat is read before the copy so its access and modification times can be put back
    // afterwards.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    if (how == Rewrite::inPlace) {
        fs::copy_file(from, file, fs::copy_options::overwrite_existing);
    } else {
        // The sibling sits in the same folder, so the rename stays on one filesystem and swaps the
        // path in one step.
        fs::copy_file(from, file.string() + ".incoming", fs::copy_options::overwrite_existing);
        fs::rename(file.string() + ".incoming", file);
    }
    // utimensat takes the access time first, then the modification time. Restoring both makes the
    // new bytes match the imported file by size and mtime alike.
    const struct timespec kept[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), kept, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Both clips were padded to one size, so a size mismatch here would mean the rewrite is not
    // the same-size case this test is about.
    ASSERT_EQ(after.st_size, before.st_size);
}

// The one source is keyed "a". The hash passed in is the one the request claims, not necessarily
// the file's current hash.
std::string sources(const fs::path& clip, const std::string& hash) {
    return R"({"a":{"path":")" + clip.string() + R"(","contentHash":")" + hash + R"("}})";
}

// Asks for the "after" picture at half a second, with a long edge of at most 640, written to
// `out`.
std::string frameParams(const fs::path& clip, const std::string& hash, const fs::path& out) {
    return R"({"plan":)" + RoadSession::plan(false) + R"(,"sources":)" + sources(clip, hash) +
           R"(,"variant":"after","atUs":500000,"maxLongEdge":640,"outPath":")" + out.string() + "\"}";
}

// Returns only the error object when there is one, else the whole answer, so an unexpected success
// is printed in full by the failed comparison.
std::string errorOf(const JSONValue& answer) {
    const JSONValue* error = answer.member("error");
    return error ? error->canonical() : answer.canonical();
}

} // namespace

// The engine session stays open across the rewrite, so it must notice the changed bytes itself
// rather than through a restart. Each way gets its own folder and cache.
TEST(RewrittenSource, IsANewFileWithItsSizeAndTimeKept) {
    const fs::path media = freshFolder("rewritten-media");
    const fs::path red = media / "red.mp4", blue = media / "blue.mp4";
    makeClip(red, "red", 440);
    makeClip(blue, "blue", 880);
    const uintmax_t size = std::max(fs::file_size(red), fs::file_size(blue)) + 16;
    padTo(red, size);
    padTo(blue, size);
    const std::string redHash = sha256sum(red), blueHash = sha256sum(blue);
    // Different hashes prove the two files differ, even though their sizes are now equal.
    ASSERT_NE(redHash, blueHash);

    for (Rewrite how : {Rewrite::inPlace, Rewrite::renamedOver}) {
        const std::string label = how == Rewrite::inPlace ? "rewritten in place" : "renamed over";
        const fs::path dir = freshFolder(how == Rewrite::inPlace ? "rewritten-in-place" : "rewritten-renamed");
        const fs::path cache = dir / "cache", clip = dir / "clip.mp4", frame = dir / "frame.png";
        fs::copy_file(red, clip);
        {
            RoadSession session(cache);
            // This first probe and frame record the red content under the clip's path.
            const JSONValue probed = session.ask("asset.probe", R"({"path":")" + clip.string() + "\"}");
            ASSERT_TRUE(probed.member("result")) << probed.canonical();
            EXPECT_EQ(*probed.member("result")->member("contentHash")->stringValue(), redHash);
            ASSERT_TRUE(session.ask("render.frame", frameParams(clip, redHash, frame)).member("result"));
            EXPECT_EQ(pixelsOf(frame).quadrants(), "RRRR") << label;

            // From here the path has red's size and times but blue's bytes.
            rewrite(clip, blue, how);
            const JSONValue again = session.ask("asset.probe", R"({"path":")" + clip.string() + "\"}");
            ASSERT_TRUE(again.member("result")) << again.canonical();
            // The probe must hash the bytes again rather than reuse the red hash for an unchanged
            // size and time.
            EXPECT_EQ(*again.member("result")->member("contentHash")->stringValue(), blueHash) << label;
            const JSONValue shown = session.ask("render.frame", frameParams(clip, blueHash, frame));
            EXPECT_TRUE(shown.member("result")) << label << ": " << shown.canonical();
            EXPECT_EQ(pixelsOf(frame).quadrants(), "BBBB") << label;
            // The red hash is refused with code -32001 naming the file, instead of being served
            // from what was made for red.
            EXPECT_EQ(errorOf(session.ask("render.frame", frameParams(clip, redHash, frame))),
                      R"({"code":-32001,"message":"clip.mp4 changed since it was imported."})")
                << label;
            // A window of the new content shows the new picture.
            const JSONValue listed = session.ask("render.segments", R"({"plan":)" + RoadSession::plan(false) +
                                                                        R"(,"sources":)" + sources(clip, blueHash) +
                                                                        R"(,"variant":"after"})");
            // Takes the first window of the listing and draws its video track with the key and
            // times the listing gave.
            const JSONValue* windows = listed.member("result") ? listed.member("result")->member("segments") : nullptr;
            ASSERT_TRUE(windows && windows->arrayPtr() && !windows->arrayPtr()->empty()) << listed.canonical();
            const JSONValue& w = windows->arrayPtr()->front();
            const fs::path window = dir / "window.mp4";
            const JSONValue drawn = session.ask(
                "render.segment", R"({"plan":)" + RoadSession::plan(false) + R"(,"sources":)" + sources(clip, blueHash) +
                                      R"(,"variant":"after","key":")" + *w.member("key")->stringValue() +
                                      R"(","track":"video","outStartUs":)" +
                                      std::to_string(*w.member("outStartUs")->intValue()) + R"(,"outEndUs":)" +
                                      std::to_string(*w.member("outEndUs")->intValue()) + R"(,"outPath":")" +
                                      window.string() + "\"}");
            EXPECT_TRUE(drawn.member("result")) << label << ": " << drawn.canonical();
            EXPECT_EQ(pixelsOf(window).quadrants(), "BBBB") << label;
            const JSONValue mixed =
                session.ask("audio.mix", R"({"plan":)" + RoadSession::plan(false, true) + R"(,"sources":)" +
                                             sources(clip, blueHash) + R"(,"outPath":")" + (dir / "mix.wav").string() + "\"}");
            EXPECT_TRUE(mixed.member("result")) << label << ": " << mixed.canonical();
        }
        // With the session closed, leftoversIn must find nothing in the folder.
        EXPECT_EQ(leftoversIn(dir), std::vector<std::string>()) << label;
        // A second engine on the same cache must also show blue. The old frame is removed first,
        // so the check reads a file this engine wrote.
        RoadSession next(cache);
        fs::remove(frame);
        EXPECT_TRUE(next.ask("render.frame", frameParams(clip, blueHash, frame)).member("result")) << label;
        EXPECT_EQ(pixelsOf(frame).quadrants(), "BBBB") << label;
    }
}
