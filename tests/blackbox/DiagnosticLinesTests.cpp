// Clients' log readers parse the engine's standard error: a reading or
// writing failure is said as "korvel-engine: could not read|write: <chain>",
// with nothing but the verb and the chain of domains and codes.

#include "EngineProcess.hpp"
#include "tests/support/Shell.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every line matches `form`, and at least one is there.
void expectTheForm(const std::string& label, const std::string& stderrText, const std::string& form) {
    const std::regex pattern(form);
    const auto lines = linesOf(stderrText);
    EXPECT_FALSE(lines.empty()) << label << ": nothing was said";
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, pattern)) << label << ": " << line;
}

// One error of a chain, as its domain and code.
const std::string entry = "[A-Za-z]+ -?[0-9]+";

std::string source(const fs::path& file) {
    return R"({"path":")" + file.string() + R"(","contentHash":")" + sha256sum(file) + R"("})";
}

} // namespace

// The failures a client meets every day (a damaged source, an output whose
// folder is a file, a cache folder others can write to), each said in its
// line's fixed form.
TEST(DiagnosticLines, EachFailureIsSaidInItsFixedForm) {
    const fs::path dir = freshFolder("diagnostic-lines");
    const fs::path clip = dir / "clip.mp4";
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=10:duration=3 "
                           "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 10 -bf 0 -movflags +faststart '" +
                           clip.string() + "'"));
    // A copy whose second second's samples are noise: its movie box is
    // whole, the pictures of that second do not decode.
    const fs::path damaged = dir / "damaged.mp4";
    fs::copy_file(clip, damaged);
    const auto packets = runCommand("ffprobe -v error -select_streams v -show_entries packet=pos,flags -of csv=p=0 '" +
                                    clip.string() + "'");
    ASSERT_TRUE(packets);
    std::vector<long> keys;
    for (const auto& line : linesOf(*packets))
        if (line.find('K') != std::string::npos) keys.push_back(std::stol(line.substr(0, line.find(','))));
    ASSERT_GE(keys.size(), 3u);
    const long second = keys[1], end = keys[2];
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(second);
        std::mt19937 noise(7);
        for (long i = second; i < end; ++i) file.put(static_cast<char>(noise() & 0xFF));
    }
    const fs::path notAFolder = dir / "file";
    std::ofstream(notAFolder) << "a file, not a folder";

    struct Case {
        std::string label, method, params;
        std::string form;
    };
    const std::vector<Case> cases{
        {"a damaged picture", "asset.thumbnail",
         R"({"source":)" + source(damaged) + R"(,"atUs":1500000,"maxLongEdge":160,"outPath":")" +
             (dir / "thumb.jpg").string() + "\"}",
         "korvel-engine: could not read: FFmpeg -?[0-9]+( < " + entry + ")*"},
        {"an output whose folder is a file", "asset.thumbnail",
         R"({"source":)" + source(clip) + R"(,"atUs":0,"maxLongEdge":160,"outPath":")" +
             (notAFolder / "thumb.jpg").string() + "\"}",
         "korvel-engine: could not write: POSIX 20"},
    };
    for (const Case& c : cases) {
        EngineProcess engine({"--cache-dir", (dir / "cache").string()});
        engine.offTheRecord();
        engine.sendLine(EngineProcess::request(1, c.method, c.params));
        const auto answer = engine.responseFor(1, nullptr, std::chrono::seconds(60));
        ASSERT_TRUE(answer) << c.label;
        ASSERT_TRUE(answer->member("error")) << c.label << ": " << answer->canonical();
        engine.closeInput();
        EXPECT_EQ(engine.wait(), 0) << c.label;
        expectTheForm(c.label, engine.stderrText(), c.form);
    }

    // A cache folder another user could have planted answers in: the engine
    // does not start.
    const fs::path shared = dir / "shared-cache";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    EngineProcess refused({"--cache-dir", shared.string(), "--models-dir", (dir / "models").string()});
    EXPECT_EQ(refused.wait(), 1);
    expectTheForm("a cache folder others can write to", refused.stderrText(),
                  "korvel-engine: the cache folder " + shared.string() +
                      " can be written by other users; give --cache-dir a folder of your own\\.");
}

// A job's answer that can't be written (the reader closed standard output)
// is said with the request's id.
TEST(DiagnosticLines, AnAnswerThatCanNotBeWrittenIsSaidInTheForm) {
    const fs::path dir = freshFolder("diagnostic-answer");
    EngineProcess engine({"--cache-dir", (dir / "cache").string()});
    engine.offTheRecord();
    engine.closeOutput();
    engine.sendLine(EngineProcess::request(7, "asset.probe", R"({"path":")" + (dir / "none.mp4").string() + "\"}"));
    engine.closeInput();
    engine.wait();
    expectTheForm("a closed output", engine.stderrText(), "korvel-engine: could not answer 7: .+");
}
