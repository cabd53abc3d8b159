// File identity, digests, media failure wording, temporary outputs, folders.

#include "Adapters/Files/FileDigest.hpp"
#include "Adapters/Files/FileTarget.hpp"
#include "Adapters/Files/FileStamp.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "korvel-engine/EngineFolders.hpp"
#include "Adapters/Files/EngineCaches.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Server/Stderr.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "Core/Digest.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}
#include <glib.h>

#include <fstream>
#include <functional>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;

namespace {
// Each call gives a folder of its own under KORVEL_TEST_TMP, named after the test and the process
// id so that runs in parallel processes never share one; remove_all first empties what an earlier
// run with the same pid left, so every test starts from nothing.
fs::path fresh(const std::string& name) {
    fs::path p = fs::path(KORVEL_TEST_TMP) / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}
// The ofstream is a temporary, so it is flushed and closed at the end of the statement: the bytes
// are on disk before the next line reads the file or hands it to the code under test. The file is
// truncated, not appended to.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// Reads the whole file as bytes; a file that can't be opened reads as an empty string rather than
// failing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Every case below hands MediaFailure an exception_ptr, so a bare errno is wrapped here as a
// POSIX-domain SystemError.
std::exception_ptr posix(int e) { return std::make_exception_ptr(SystemError::posix(e, "test")); }
// A free-space probe that answers n for any path, so a case picks between the disk-full and other
// wordings without depending on the room left on the real disk.
MediaFailure::FreeSpace freeBytes(int64_t n) {
    return [n](const fs::path&) { return std::optional<int64_t>(n); };
}
} // namespace

// A stamp is equal, and hashes equal, while the file is untouched; moving its modification time
// changes it; a folder has a stamp that is not a regular file's; a missing path has none.
TEST(FileStamp, ChangesWithTheFile) {
    auto dir = fresh("stamp");
    auto file = dir / "a.txt";
    write(file, "one");
    auto first = FileStamp::of(file);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, FileStamp::of(file));
    EXPECT_EQ(std::hash<FileStamp>{}(*first), std::hash<FileStamp>{}(*FileStamp::of(file)));
    EXPECT_TRUE(first->isRegularFile);
    // Only the time moves here, the size stays 3 bytes, so the inequality comes from the
    // modification time alone.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_NE(first, FileStamp::of(file));
    EXPECT_FALSE(FileStamp::of(dir)->isRegularFile);
    EXPECT_FALSE(FileStamp::of(dir / "missing"));
    // Copy tools put size and modification time back on a file they
    // rewrote, in place (cp -p) or by a rename (rsync -t).
    enum class Rewrite { inPlace, renamedOver };
    // In both rewrites the content changes from "one" to "two", same length, and the times are put
    // back, so size and modified match; the stamp must still tell the two files apart.
    for (Rewrite rewrite : {Rewrite::inPlace, Rewrite::renamedOver}) {
        write(file, "one");
        const auto before = FileStamp::of(file);
        // Taken before the rewrite so that the old access and modification times can be restored
        // afterwards.
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        if (rewrite == Rewrite::inPlace) {
            write(file, "two");
        } else {
            write(dir / "copy.tmp", "two");
            fs::rename(dir / "copy.tmp", file);
        }
        // The first entry is the access time, the second the modification time; flag 0 follows
        // links, as the copy tools do on a plain file.
        const struct timespec kept[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), kept, 0), 0);
        const auto after = FileStamp::of(file);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->size, before->size);
        EXPECT_EQ(after->modified, before->modified);
        EXPECT_NE(after, before) << (rewrite == Rewrite::inPlace ? "in place" : "renamed over");
    }
    // A link's stamp keeps the path as it was spelled, so the link and its target carry different
    // paths.
    fs::create_symlink(file, dir / "link.txt");
    EXPECT_NE(FileStamp::of(dir / "link.txt")->path, FileStamp::of(file)->path);
}

// However an output is spelled, it is the source when writing there would
// replace the source's bytes; an output beside it is not.
TEST(FileTarget, SeesTheSourceThroughEverySpelling) {
    // The source is reached by a hard link, an absolute link, a relative link, a chain of two
    // links, and through a linked folder; the dangling link points at a file not there.
    const fs::path dir = fresh("file-identity");
    const fs::path source = dir / "src.mp4";
    write(source, "footage");
    fs::create_directories(dir / "other" / "deep");
    fs::create_hard_link(source, dir / "other" / "hard.mp4");
    fs::create_symlink(source, dir / "other" / "soft.mp4");
    fs::create_symlink("../src.mp4", dir / "other" / "relative.mp4");
    fs::create_symlink(dir / "other" / "soft.mp4", dir / "chain.mp4");
    fs::create_directory_symlink(dir / "other" / "deep", dir / "into");
    fs::create_symlink(dir / "other" / "gone.mp4", dir / "dangling.mp4");
    struct Case {
        fs::path output;
        bool same;
    };
    // Worked example for the linked folder: dir/into leads to dir/other/deep, the first ".." gives
    // dir/other and the second gives dir, so dir/into/../../src.mp4 is the source; with one ".."
    // the path is dir/other/src.mp4, which is not. The x folders don't exist, so their ".." is
    // taken as spelled.
    const Case cases[] = {
        {source, true},
        {dir / "other" / "hard.mp4", true},
        {dir / "other" / "soft.mp4", true},
        {dir / "other" / "relative.mp4", true},
        {dir / "chain.mp4", true},
        {dir / "." / "src.mp4", true},
        {dir / "x" / ".." / "src.mp4", true},
        {dir / "x" / "y" / ".." / ".." / "src.mp4", true},
        // ".." after a linked folder is the parent of where the link leads.
        {dir / "into" / ".." / ".." / "src.mp4", true},
        {dir / "out.mp4", false},
        {dir / "x" / ".." / "out.mp4", false},
        {dir / "into" / ".." / "src.mp4", false},
        {dir / "src.mp4.png", false},
    };
    // Compared by FileTarget equality, not by string, so each spelling is resolved before the
    // match.
    for (const auto& c : cases) {
        EXPECT_EQ(FileTarget::of(c.output) == FileTarget::of(source), c.same) << c.output;
    }
    // Two spellings of one path not there yet are one file; a dangling link is
    // the file it would create.
    EXPECT_EQ(FileTarget::of(dir / "x" / ".." / "new.mp4"), FileTarget::of(dir / "new.mp4"));
    // A dangling link is taken as the file it names, so writing through it counts as writing
    // dir/other/gone.mp4.
    EXPECT_EQ(FileTarget::of(dir / "dangling.mp4"), FileTarget::of(dir / "other" / "gone.mp4"));
    EXPECT_NE(FileTarget::of(dir / "new.mp4"), FileTarget::of(dir / "other" / "new.mp4"));
    // Resolving spellings through a folder that is not there must not create it.
    EXPECT_FALSE(fs::exists(dir / "x"));
}

// The refusal throws invalidParams carrying the caller's sentence unchanged; an output that
// matches no input, or an empty input list, goes through, and the input it matched keeps its
// bytes.
TEST(FileTarget, RefusesAnOutputThatIsAnInput) {
    const fs::path dir = fresh("file-identity-refusal");
    write(dir / "a.mov", "a");
    write(dir / "b.wav", "b");
    const std::vector<fs::path> inputs{dir / "a.mov", dir / "b.wav"};
    try {
        FileTarget::refuseOverwriting(dir / "x" / ".." / "b.wav", inputs, "Not over a source.");
        ADD_FAILURE() << "not refused";
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f, EngineFailure::invalidParams("Not over a source."));
    }
    EXPECT_NO_THROW(FileTarget::refuseOverwriting(dir / "c.mp4", inputs, "Not over a source."));
    EXPECT_NO_THROW(FileTarget::refuseOverwriting(dir / "c.mp4", {}, "Not over a source."));
    EXPECT_EQ(read(dir / "b.wav"), "b");
}

// The sizes are 0, 3, 1,048,576 and 1,048,577 bytes, so the last file runs one byte past a whole
// mebibyte; each must match the in-memory digest of the same text.
TEST(FileDigest, MatchesTheTextDigestAcrossChunks) {
    auto dir = fresh("digest");
    std::string big(1 << 20, 'x');
    struct Case {
        std::string content;
    };
    for (const auto& content : {std::string(), std::string("abc"), big, big + "y"}) {
        write(dir / "f", content);
        EXPECT_EQ(FileDigest::sha256(dir / "f"), Digest::sha256(content)) << content.size();
    }
    EXPECT_THROW(FileDigest::sha256(dir / "missing"), SystemError);
    // The stop is requested before the Scope installs the token, so the digest sees a cancelled
    // task on its first check and throws Cancelled instead of a digest.
    std::stop_source stop;
    stop.request_stop();
    Task::Scope scope(stop.get_token());
    EXPECT_THROW(FileDigest::sha256(dir / "f"), Cancelled);
}

// A file written while it is hashed would give a digest of bytes that were
// never on disk together: it is hashed again, and refused if it keeps changing.
TEST(FileDigest, SteadyDigestHashesAgainWhenTheFileChanged) {
    // The file is 3 MiB; without a hook the default call returns its plain digest.
    auto dir = fresh("digest-steady");
    const fs::path file = dir / "grow.bin";
    write(file, std::string(3 << 20, 'a'));
    EXPECT_EQ(FileDigest::sha256IfSteady(file), Digest::sha256(std::string(3 << 20, 'a')));

    int passes = 0;
    // The third argument is the number of passes allowed and the hook runs once a pass; the first
    // pass appends "tail", so a second pass is made, finds the file unchanged and returns the
    // digest of the grown bytes.
    auto grown = FileDigest::sha256IfSteady(file, 3, [&] {
        if (++passes == 1) std::ofstream(file, std::ios::app) << "tail";
    });
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(grown, Digest::sha256(std::string(3 << 20, 'a') + "tail"));

    // Replaced under the same name with the same size: the inode tells.
    passes = 0;
    // The replacement is (3 << 20) + 4 bytes, the same size as the file after "tail"; only the
    // first pass renames it in, and the result is the new content's digest.
    auto replaced = FileDigest::sha256IfSteady(file, 3, [&] {
        if (++passes > 1) return;
        write(dir / "other", std::string((3 << 20) + 4, 'b'));
        fs::rename(dir / "other", file);
    });
    EXPECT_EQ(replaced, Digest::sha256(std::string((3 << 20) + 4, 'b')));

    passes = 0;
    // The hook changes the file on every pass, so all 3 passes see a different file and the call
    // gives up with nothing.
    EXPECT_EQ(FileDigest::sha256IfSteady(file, 3, [&] { std::ofstream(file, std::ios::app) << ++passes; }), std::nullopt);
    EXPECT_EQ(passes, 3);
    EXPECT_THROW(FileDigest::sha256IfSteady(dir / "missing"), SystemError);
}

// Worked threshold: an EIO with 10,485,759 bytes free is reported as a full disk (-32004), with
// 10,485,760 free as a plain write failure (-32003). ENOSPC and EDQUOT are a full disk whatever
// the room; EROFS and EACCES get the "can't be written to" sentence.
TEST(MediaFailure, WritingSentences) {
    struct Case {
        std::exception_ptr error;
        int64_t free;
        int code;
        std::string message;
    };
    const std::string full = "There isn't enough room on the disk for clip.mp4.";
    const std::string locked = "clip.mp4 can't be saved there, because that place can't be written to.";
    const std::string other = "clip.mp4 could not be written.";
    // An outer EACCES wrapping an inner ENOSPC: the case table expects the disk-full sentence, so
    // the inner error outranks the outer one.
    auto wrapped = std::make_exception_ptr(
        SystemError("POSIX", EACCES, "outer", std::make_shared<SystemError>(SystemError::posix(ENOSPC, "inner"))));
    const Case cases[] = {
        {posix(ENOSPC), 1LL << 40, -32004, full},
        {posix(EDQUOT), 1LL << 40, -32004, full},
        {posix(EIO), 10'485'759, -32004, full},
        {posix(EIO), 10'485'760, -32003, other},
        {posix(EROFS), 1LL << 40, -32003, locked},
        {posix(EACCES), 1LL << 40, -32003, locked},
        {wrapped, 1LL << 40, -32004, full},
        {nullptr, 1LL << 40, -32003, other},
    };
    for (const auto& c : cases) {
        auto failure = MediaFailure::writing(c.error, "clip.mp4", fs::path("/tmp/clip.mp4"), freeBytes(c.free));
        EXPECT_EQ(failure.code, c.code) << c.message;
        EXPECT_EQ(failure.message, c.message);
    }
    // An EngineFailure passed in comes back as it was, code and sentence both.
    auto own = EngineFailure::invalidParams("mine");
    EXPECT_EQ(MediaFailure::writing(std::make_exception_ptr(own), "x"), own);
}

// A file's name is quoted as it is wherever it sits; a phrase of ours starts
// lower-case inside a sentence, as "Part of …" does.
TEST(MediaFailure, SubjectsKeepTheirCaseWhereTheySit) {
    // With a Phrase the subject is lowered only inside a sentence: "The speech models" opens its
    // own sentence as is, but reads "the speech models" after "room on the disk for".
    struct Case {
        std::exception_ptr error;
        int64_t free;
        std::string message;
    };
    const Case phrases[] = {
        {posix(ENOSPC), 1LL << 40, "There isn't enough room on the disk for the speech models."},
        {posix(EIO), 1, "There isn't enough room on the disk for the speech models."},
        {posix(EACCES), 1LL << 40, "The speech models can't be saved there, because that place can't be written to."},
        {posix(EIO), 1LL << 40, "The speech models could not be written."},
    };
    for (const auto& c : phrases) {
        EXPECT_EQ(MediaFailure::writing(c.error, MediaFailure::Phrase{"The speech models"}, fs::path("/tmp/m"),
                                        freeBytes(c.free))
                      .message,
                  c.message);
    }
    // Without a path or probe, ENOSPC still gives diskFull and EIO writeFailed.
    EXPECT_EQ(MediaFailure::writing(posix(ENOSPC), MediaFailure::Phrase{"The preview"}),
              EngineFailure::diskFull("There isn't enough room on the disk for the preview."));
    EXPECT_EQ(MediaFailure::writing(posix(EIO), MediaFailure::Phrase{"The preview"}),
              EngineFailure::writeFailed("The preview could not be written."));
    // File names keep their case in every position, "Clip.MP4" and "The Preview.mp4" alike.
    EXPECT_EQ(MediaFailure::writing(posix(ENOSPC), "Clip.MP4").message,
              "There isn't enough room on the disk for Clip.MP4.");
    EXPECT_EQ(MediaFailure::writing(posix(ENOSPC), "The Preview.mp4").message,
              "There isn't enough room on the disk for The Preview.mp4.");
    EXPECT_EQ(MediaFailure::writing(posix(EIO), "Clip.MP4").message, "Clip.MP4 could not be written.");
}

// ENOENT gives sourceUnavailable; EIO gives unsupportedFormat with the subject after "Part of" in
// lower case, "This video" becoming "this video".
TEST(MediaFailure, ReadingSentences) {
    EXPECT_EQ(MediaFailure::reading(posix(ENOENT), "This video"),
              EngineFailure::sourceUnavailable("This video is not there anymore."));
    EXPECT_EQ(MediaFailure::reading(posix(EIO), "This video"),
              EngineFailure::unsupportedFormat("Part of this video can't be read. The file may be damaged."));
    // Here a file name starting with a capital is lowered too, non-ASCII letters included.
    EXPECT_EQ(MediaFailure::reading(posix(EIO), "Élan.mov").message,
              "Part of élan.mov can't be read. The file may be damaged.");
}

// ENXIO is a device that went away, such as an unplugged drive.
TEST(MediaFailure, MissingFileClass) {
    // ENOENT, ENXIO and ENOTDIR are all a missing source (-32001); EISDIR is not, and reads as
    // unsupported (-32002).
    for (int e : {ENOENT, ENXIO, ENOTDIR}) {
        EXPECT_EQ(MediaFailure::reading(posix(e), "The video").code, -32001) << e;
    }
    EXPECT_EQ(MediaFailure::reading(posix(EISDIR), "The video").code, -32002);
}

// /proc reports no free blocks because it has no blocks: an output there
// can't be made, but not for want of room.
TEST(MediaFailure, FreeSpaceIsMeasuredOnlyOnRealVolumes) {
    // dir/new does not exist, yet a capacity is measured for a path inside it.
    auto dir = fresh("capacity");
    auto measured = MediaFailure::volumeCapacity(dir / "new" / "clip.mp4");
    ASSERT_TRUE(measured);
    EXPECT_GT(*measured, 0);
    // On /proc no capacity is given, so a failure there is never worded as a full disk and stays
    // writeFailed.
    EXPECT_EQ(MediaFailure::volumeCapacity("/proc/clip.mp4"), std::nullopt);
    EXPECT_EQ(MediaFailure::writing(posix(ENOENT), "clip.mp4", fs::path("/proc/clip.mp4")),
              EngineFailure::writeFailed("clip.mp4 could not be written."));
}

// Twelve errors each wrapping the one before, codes 0 to 11; the chain handed back stops at 8
// entries.
TEST(MediaFailure, ChainIsCutAtEight) {
    std::shared_ptr<SystemError> inner;
    for (int i = 0; i < 12; ++i) inner = std::make_shared<SystemError>("POSIX", i, "e", inner);
    EXPECT_EQ(MediaFailure::chain(std::make_exception_ptr(*inner)).size(), 8u);
}

// The journal entry is JSON naming the temporary folder and this process's pid; the final keeps
// "old" until commit, which replaces it whole and then removes the folder and the entry.
TEST(TempOutput, CommitReplacesWholeAndCleansUp) {
    auto dir = fresh("temp-commit");
    auto journal = dir / "journal";
    write(dir / "out.mp4", "old");
    TempOutput output(dir / "out.mp4", journal);
    ASSERT_TRUE(fs::is_directory(output.folder()));
    ASSERT_TRUE(output.journalEntry() && fs::exists(*output.journalEntry()));
    // A plain encoder's text: slashes escaped.
    const std::string text = read(*output.journalEntry());
    // The first '/' in the text must sit just after a backslash, so the first slash is written as
    // "\/".
    EXPECT_EQ(text.find('/'), text.find("\\/") + 1) << text;
    auto entry = JSONValue::parsing(text);
    EXPECT_EQ(*entry.member("path")->stringValue(), output.folder().string());
    EXPECT_EQ(*entry.member("pid")->intValue(), ::getpid());
    write(output.path(), "new");
    EXPECT_EQ(read(dir / "out.mp4"), "old");
    output.commit();
    EXPECT_EQ(read(dir / "out.mp4"), "new");
    EXPECT_FALSE(fs::exists(output.folder()));
    EXPECT_TRUE(fs::is_empty(journal));
}

// A folder appears at the final path after the output was made: commit throws writeFailed, the
// folder and its content stay, and the temporary folder and journal entry are still cleaned up.
TEST(TempOutput, FailedReplaceKeepsTheOldFinal) {
    auto dir = fresh("temp-fail");
    TempOutput output(dir / "out.mp4", dir / "journal");
    write(output.path(), "new");
    fs::create_directories(dir / "out.mp4" / "occupied"); // a folder came while it was written
    try {
        output.commit();
        FAIL() << "commit should fail";
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f, EngineFailure::writeFailed("out.mp4 is a folder."));
    }
    EXPECT_TRUE(fs::is_directory(dir / "out.mp4" / "occupied"));
    EXPECT_FALSE(fs::exists(output.folder()));
    EXPECT_TRUE(fs::is_empty(dir / "journal"));
}

// The output's parent is a plain file, so set-up fails; no partial folder may be left anywhere in
// the tree, and the journal is either not made or empty.
TEST(TempOutput, FailedSetUpLeavesNoPartialFolderAndNoEntry) {
    auto dir = fresh("temp-setup");
    write(dir / "occupied", "a file where the output's folder should be");
    EXPECT_THROW(TempOutput(dir / "occupied" / "out.mp4", dir / "journal"), EngineFailure);
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        EXPECT_EQ(item.path().filename().string().find(".korvel-partial-"), std::string::npos) << item.path();
    }
    EXPECT_TRUE(!fs::exists(dir / "journal") || fs::is_empty(dir / "journal"));
}

// The journal serves the sweep, never the output: one that can't take an
// entry costs the output its entry only.
TEST(TempOutput, AnUnwritableJournalLeavesTheOutputWithoutAnEntry) {
    // The journal path is a file, so no entry can be written; the output is made and committed all
    // the same, and the journal file keeps its bytes.
    auto dir = fresh("temp-no-journal");
    write(dir / "journal", "a file where the journal folder should be");
    TempOutput output(dir / "out.mp4", dir / "journal");
    EXPECT_FALSE(output.journalEntry());
    write(output.path(), "new");
    output.commit();
    EXPECT_EQ(read(dir / "out.mp4"), "new");
    EXPECT_EQ(read(dir / "journal"), "a file where the journal folder should be");
    EXPECT_FALSE(fs::exists(output.folder()));
}

// Leaving scope without commit discards: the temporary folder goes and the final is never created.
// No journal was given, so there is no entry.
TEST(TempOutput, AbandonedOutputIsDiscarded) {
    auto dir = fresh("temp-abandon");
    fs::path folder;
    {
        TempOutput output(dir / "a.png", std::nullopt);
        folder = output.folder();
        EXPECT_FALSE(output.journalEntry());
        write(output.path(), "x");
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(dir / "a.png"));
}

// The cases checked: a dead pid with a well-formed absolute path loses its folder; pid 1 keeps
// both folder and entry; a relative path, a path naming another id's folder, or a path holding
// ".." keeps its folder but loses its entry; a short id removes only the exact
// ".korvel-partial-<id>" folder. The entries carrying 2147483600 are all expected to be swept as
// gone.
TEST(TempOutput, SweepRemovesOnlyWhatDeadProcessesLeft) {
    auto dir = fresh("temp-sweep");
    auto journal = dir / "journal";
    fs::create_directories(journal);
    auto entry = [&](const std::string& uuid, const std::string& path, int64_t pid) {
        write(journal / (uuid + ".json"),
              R"({"path":")" + path + R"(","pid":)" + std::to_string(pid) + "}");
    };
    auto partial = [&](const std::string& uuid) {
        auto p = dir / ("x.mp4.korvel-partial-" + uuid);
        fs::create_directories(p);
        return p;
    };
    const std::string dead = "11111111-1111-4111-8111-111111111111";
    const std::string alive = "22222222-2222-4222-8222-222222222222";
    const std::string relative = "33333333-3333-4333-8333-333333333333";
    const std::string other = "44444444-4444-4444-8444-444444444444";
    const std::string dotdot = "55555555-5555-4555-8555-555555555555";
    auto deadFolder = partial(dead);
    entry(dead, deadFolder.string(), 2147483600);
    auto aliveFolder = partial(alive);
    // Kept whole by the sweep: both the folder and its entry survive, as this pid is taken as
    // running.
    entry(alive, aliveFolder.string(), 1); // init is always there
    auto relativeFolder = partial(relative);
    entry(relative, "x.mp4.korvel-partial-" + relative, 2147483600);
    auto otherFolder = partial(other);
    // partial(dead) only recreates the dead entry's folder; the entry is named by the other id, so
    // the name doesn't match and the other id's folder survives.
    entry(other, partial(dead).string(), 2147483600); // names another uuid's folder
    entry(dotdot, (dir / ".." / dir.filename() / ("x.mp4.korvel-partial-" + dotdot)).string(), 2147483600);
    auto dotdotFolder = partial(dotdot);
    // Short names: the partial folder is named ".korvel-partial-<id>" exactly.
    const std::string shortDead = "0123456789AB", shortOther = "BA9876543210";
    auto shortFolder = dir / (".korvel-partial-" + shortDead);
    fs::create_directories(shortFolder / "x.mp4");
    entry(shortDead, shortFolder.string(), 2147483600);
    // A 12-character id inside a long-form name is not the short shape, so this folder is left
    // alone.
    auto namedFolder = dir / ("x.mp4.korvel-partial-" + shortOther); // not a short id's shape
    fs::create_directories(namedFolder);
    entry(shortOther, namedFolder.string(), 2147483600);
    // An unparsable .json entry is removed; a file not ending in .json is never touched.
    write(journal / "broken.json", "{");
    write(journal / "notes.txt", "keep");

    // A live output of this very process survives a second sweep in-process.
    TempOutput live(dir / "live.mp4", journal);

    TempOutput::sweep(journal);
    EXPECT_FALSE(fs::exists(deadFolder));
    EXPECT_TRUE(fs::exists(aliveFolder));
    EXPECT_TRUE(fs::exists(journal / (alive + ".json")));
    EXPECT_TRUE(fs::exists(relativeFolder));
    EXPECT_TRUE(fs::exists(otherFolder));
    EXPECT_TRUE(fs::exists(dotdotFolder));
    EXPECT_FALSE(fs::exists(shortFolder));
    EXPECT_TRUE(fs::exists(namedFolder));
    for (const auto& gone : {dead, relative, other, dotdot, shortDead, shortOther})
        EXPECT_FALSE(fs::exists(journal / (gone + ".json")));
    EXPECT_FALSE(fs::exists(journal / "broken.json"));
    EXPECT_TRUE(fs::exists(journal / "notes.txt"));
    EXPECT_TRUE(fs::exists(live.folder()));
    EXPECT_TRUE(fs::exists(*live.journalEntry()));
    live.discard();
}

// An entry with this process's own pid but no live TempOutput behind it counts as a dead
// process's, and its folder is removed.
TEST(TempOutput, SweepTreatsOwnPidWithoutLiveOutputAsGone) {
    auto dir = fresh("temp-ownpid");
    auto journal = dir / "journal";
    fs::create_directories(journal);
    const std::string uuid = "66666666-6666-4666-8666-666666666666";
    auto folder = dir / ("y.mp4.korvel-partial-" + uuid);
    fs::create_directories(folder);
    write(journal / (uuid + ".json"), R"({"path":")" + folder.string() + R"(","pid":)" + std::to_string(::getpid()) + "}");
    TempOutput::sweep(journal);
    EXPECT_FALSE(fs::exists(folder));
}

// An output path that is a folder is refused before anything is made.
TEST(TempOutput, RefusesAFolderBeforeAnyWork) {
    // refuseFolder throws for an existing folder and passes a path not there; the constructor
    // refuses the same folder before making the journal or touching the folder's contents.
    auto dir = fresh("temp-folder");
    fs::create_directories(dir / "clip.mp4");
    EXPECT_THROW(TempOutput::refuseFolder(dir / "clip.mp4"), EngineFailure);
    EXPECT_NO_THROW(TempOutput::refuseFolder(dir / "other.mp4"));
    try {
        TempOutput output(dir / "clip.mp4", dir / "journal");
        ADD_FAILURE() << "made an output over a folder";
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f, EngineFailure::writeFailed("clip.mp4 is a folder."));
    }
    EXPECT_TRUE(fs::is_empty(dir / "clip.mp4"));
    EXPECT_FALSE(fs::exists(dir / "journal"));
}

// Every name and path the file system takes for the output can be written:
// the partial folder's own name is short, and the writer reaches it through
// the output folder's descriptor.
TEST(TempOutput, WritesEveryNameAndPathTheFileSystemTakes) {
    // 68 three-byte characters make 204 bytes, within one 255-byte name.
    auto dir = fresh("temp-long");
    std::string cjk;
    for (int i = 0; i < 68; ++i) cjk += "\xe5\xbd\xb1"; // 影, three bytes
    std::string longest = cjk;
    while (longest.size() + 3 + 4 <= 255) longest += "\xe5\xbd\xb1";
    longest += std::string(255 - 4 - longest.size(), 'a');
    // Folders of 200 bytes down to just under the path limit.
    fs::path deep = dir;
    while (deep.native().size() + 201 + 1 + 255 < 4095) deep /= std::string(200, 'd');
    fs::create_directories(deep);
    // <deep>/<e...>/<200 f>/a.mp4 is 4,095 bytes: the longest path there is.
    const fs::path deepest = deep / std::string(4095 - deep.native().size() - 1 - 1 - 200 - 1 - 5, 'e');
    struct Case {
        const char* label;
        fs::path final;
    };
    const std::vector<Case> cases{
        {"68 CJK characters", dir / (cjk + ".mp4")},
        {"a 255-byte name", dir / (longest + ".mp4")},
        {"a 255-byte name deep down", deep / (longest + ".mp4")},
        {"a short name at the path's limit", deepest / std::string(200, 'f') / "a.mp4"},
    };
    for (const auto& c : cases) {
        ASSERT_LE(c.final.native().size(), 4095u) << c.label;
        EXPECT_LE(c.final.filename().native().size(), 255u) << c.label;
        {
            // Each output is committed in its own scope so the destructor runs before the final is
            // checked; afterwards no partial folder may sit beside the final and the journal must
            // be empty.
            TempOutput output(c.final, dir / "journal");
            write(output.path(), "whole");
            output.commit();
        }
        std::ifstream in(c.final, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "whole") << c.label;
        for (const auto& item : fs::directory_iterator(c.final.parent_path()))
            EXPECT_EQ(item.path().filename().string().find(".korvel-partial-"), std::string::npos) << c.label;
        EXPECT_TRUE(fs::is_empty(dir / "journal")) << c.label;
    }
}

namespace {
// Takes every free descriptor of the process while it lives.
struct DescriptorsTaken {
    std::vector<int> fds;
    // Opens /dev/null until open fails, so while the object lives the process has no descriptor
    // left; the destructor gives them all back.
    DescriptorsTaken() {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
    }
    ~DescriptorsTaken() {
        for (int fd : fds) ::close(fd);
    }
};
} // namespace

// A partial folder that can't be removed now keeps its journal entry, so
// that a later sweep still finds it.
TEST(TempOutput, AFolderThatCannotBeRemovedKeepsItsEntry) {
    // The temporary folder holds a second file, so with no descriptor free the discard can't empty
    // it: folder and entry both stay for a later sweep.
    auto dir = fresh("temp-kept-entry");
    auto journal = dir / "journal";
    TempOutput output(dir / "out.mp4", journal);
    write(output.path(), "half");
    write(output.folder() / "out.mp4.index", "a writer's own scratch file");
    const fs::path folder = output.folder(), entry = *output.journalEntry();
    {
        DescriptorsTaken none;
        output.discard();
    }
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(entry));
    // With descriptors back the sweep removes both, though the TempOutput is still in scope: once
    // discarded it no longer counts as a live output of this process.
    TempOutput::sweep(journal);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(entry));
    // The one file a writer leaves needs no descriptor to go.
    TempOutput plain(dir / "plain.mp4", journal);
    write(plain.path(), "half");
    {
        DescriptorsTaken none;
        plain.discard();
    }
    EXPECT_FALSE(fs::exists(plain.folder()));
    EXPECT_TRUE(fs::is_empty(journal));
}

// A discarded output takes away the folders it made for itself, and only
// while they are empty; a committed one keeps them.
TEST(TempOutput, DiscardRemovesOnlyTheEmptyFoldersItMade) {
    // The first output made dir/new/deeper and is dropped uncommitted, so both folders go, while
    // dir, which it did not make, stays.
    auto dir = fresh("temp-made-folders");
    {
        TempOutput output(dir / "new" / "deeper" / "out.mp4", dir / "journal");
        write(output.path(), "half");
    }
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_TRUE(fs::exists(dir));
    {
        // A file of another's in dir/new keeps that folder, while the empty deeper folder is
        // removed.
        TempOutput output(dir / "new" / "deeper" / "out.mp4", dir / "journal");
        write(dir / "new" / "someone else's.txt", "keep");
        output.discard();
    }
    EXPECT_FALSE(fs::exists(dir / "new" / "deeper"));
    EXPECT_EQ(read(dir / "new" / "someone else's.txt"), "keep");
    {
        // A discard after commit leaves the committed final in place.
        TempOutput output(dir / "made" / "out.mp4", dir / "journal");
        write(output.path(), "whole");
        output.commit();
        output.discard();
    }
    EXPECT_EQ(read(dir / "made" / "out.mp4"), "whole");
}

// std::filesystem keeps a NUL that every system call stops at: an output
// named "Precious\0.jpg" must never touch the folder "Precious".
TEST(TempOutput, RefusesPathsWithNul) {
    auto dir = fresh("temp-nul");
    fs::create_directories(dir / "Precious");
    write(dir / "Precious" / "photo.jpg", "keep");
    // The path holds a NUL after "Precious"; the system would stop reading there, so any write
    // through it would land on the folder of that name.
    const fs::path hostile = dir.string() + "/Precious" + std::string(1, '\0') + ".jpg";
    try {
        TempOutput output(hostile, dir / "journal");
        write(output.path(), "x");
        output.commit();
        ADD_FAILURE() << "wrote through a NUL";
    } catch (const EngineFailure& f) {
        // Either the constructor or the commit may refuse; the case only needs writeFailed and the
        // photo unchanged.
        EXPECT_EQ(f.code, -32003);
    }
    EXPECT_EQ(read(dir / "Precious" / "photo.jpg"), "keep");
    // The same holds for stamps and digests: a NUL path has no stamp, and hashing it throws.
    EXPECT_EQ(FileStamp::of(dir.string() + "/Precious/photo.jpg" + std::string(1, '\0') + "x"), std::nullopt);
    EXPECT_THROW(FileDigest::sha256(dir.string() + "/Precious/photo.jpg" + std::string(1, '\0')), SystemError);
}

// A device, FIFO or socket at the final path is refused before anything is written.
TEST(TempOutput, RefusesFinalsThatAreNotFiles) {
    auto dir = fresh("temp-special");
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0644), 0);
    // A FIFO, and /dev/null as a device, are refused at construction with writeFailed naming the
    // last component ("null" for the device).
    for (const fs::path& final : {dir / "pipe.jpg", fs::path("/dev/null")}) {
        try {
            TempOutput output(final, std::nullopt);
            ADD_FAILURE() << final;
        } catch (const EngineFailure& f) {
            EXPECT_EQ(f, EngineFailure::writeFailed(final.filename().string() + " could not be written."));
        }
    }
    EXPECT_TRUE(fs::is_fifo(dir / "pipe.jpg"));
    // Made before the FIFO appeared, the output is still not renamed over it.
    TempOutput output(dir / "late.jpg", std::nullopt);
    write(output.path(), "x");
    ASSERT_EQ(::mkfifo((dir / "late.jpg").c_str(), 0644), 0);
    EXPECT_THROW(output.commit(), EngineFailure);
    EXPECT_TRUE(fs::is_fifo(dir / "late.jpg"));
    EXPECT_FALSE(fs::exists(output.folder()));
}

// An edited entry whose path holds a NUL passes every text test but names
// the folder before the NUL; only the entry goes.
TEST(TempOutput, SweepRefusesEntriesWithNul) {
    auto dir = fresh("temp-sweep-nul");
    auto journal = dir / "journal";
    fs::create_directories(journal);
    const std::string uuid = "77777777-7777-4777-8777-777777777777";
    fs::create_directories(dir / "Precious");
    write(dir / "Precious" / "photo.jpg", "keep");
    write(journal / (uuid + ".json"), R"({"path":")" + (dir / "Precious").string() + R"(\u0000.korvel-partial-)" + uuid +
                                          R"(","pid":2147483600})");
    // isFolderWritten rejects the decoded path with its NUL, so the sweep removes only the entry
    // and the photo keeps its bytes.
    EXPECT_FALSE(TempOutput::isFolderWritten(uuid + ".json", (dir / "Precious").string() + std::string(1, '\0') +
                                                                 ".korvel-partial-" + uuid));
    TempOutput::sweep(journal);
    EXPECT_EQ(read(dir / "Precious" / "photo.jpg"), "keep");
    EXPECT_FALSE(fs::exists(journal / (uuid + ".json")));
}

// Entries that are no plain files are unreadable entries: removed, and the
// start-up sweep is never held by a FIFO or fed by a device.
TEST(TempOutput, SweepRemovesEntriesThatAreNoFiles) {
    auto dir = fresh("temp-sweep-special");
    auto journal = dir / "journal";
    fs::create_directories(journal);
    ASSERT_EQ(::mkfifo((journal / "pipe.json").c_str(), 0644), 0);
    // A link to a device under a .json name, which a plain read would never finish.
    fs::create_symlink("/dev/zero", journal / "zero.json");
    TempOutput::sweep(journal);
    // symlink_status checks the entry itself, not what it points to; a plain exists would follow
    // the link to /dev/zero and find it there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal / "pipe.json")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal / "zero.json")));
}

TEST(EngineFolders, FlagsAndEnvironment) {
    std::map<std::string, std::string> env{{"HOME", "/home/u"}};
    // With --cache-dir given twice the first value is used; models fall back to the folder under
    // HOME.
    auto f = EngineFolders::from({"engine", "--cache-dir", "/tmp/c", "--cache-dir", "/tmp/d"}, env);
    EXPECT_EQ(f.cache, "/tmp/c");
    EXPECT_EQ(f.models, "/home/u/.local/share/korvel-engine/models");
    EXPECT_EQ(f.modelsBaseURL, EngineFolders::defaultModelsBaseURL);
    // A flag with no value after it leaves the default in place.
    EXPECT_EQ(EngineFolders::from({"engine", "--cache-dir"}, env).cache, "/home/u/.cache/korvel-engine");
    // A value holding a NUL names no folder: the default stands.
    const std::string nul(1, '\0');
    auto h = EngineFolders::from({"engine", "--cache-dir", "/tmp/c" + nul + "d", "--models-dir", "/m" + nul}, env);
    EXPECT_EQ(h.cache, "/home/u/.cache/korvel-engine");
    EXPECT_EQ(h.models, "/home/u/.local/share/korvel-engine/models");
    // Each flag is looked up on its own: "--models-dir" is taken as the cache's value, made
    // absolute against the current folder, and also found as the models flag with "/m".
    auto g = EngineFolders::from({"engine", "--cache-dir", "--models-dir", "/m"}, env);
    EXPECT_EQ(g.cache, fs::absolute("--models-dir"));
    EXPECT_EQ(g.models, "/m");
    // An empty value names the current folder; building the folders never fails.
    EXPECT_EQ(EngineFolders::from({"engine", "--cache-dir", "", "--models-dir", ""}, env).cache, fs::current_path());
    EXPECT_EQ(EngineFolders::from({"engine", "--models-dir", ""}, env).models, fs::current_path());
    // An empty KORVEL_MODELS_URL counts as unset; a non-empty one is used as given.
    env["KORVEL_MODELS_URL"] = "";
    EXPECT_EQ(EngineFolders::from({"engine"}, env).modelsBaseURL, EngineFolders::defaultModelsBaseURL);
    env["KORVEL_MODELS_URL"] = "http://127.0.0.1:8080/v1/models";
    EXPECT_EQ(EngineFolders::from({"engine"}, env).modelsBaseURL, "http://127.0.0.1:8080/v1/models");
    env["XDG_CACHE_HOME"] = "/xdg";
    EXPECT_EQ(EngineFolders::from({"engine"}, env).cache, "/xdg/korvel-engine");
    // Without a home, the temporary folder stands in, even one that isn't there.
    const char* tmpdir = std::getenv("TMPDIR");
    // TMPDIR is saved and put back so later tests see the environment they started with.
    std::optional<std::string> saved = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", "/nonexistent-tmp", 1);
    EngineFolders homeless;
    // An empty environment: no HOME, no XDG folders, and a TMPDIR that does not exist; building
    // the folders must still not throw.
    EXPECT_NO_THROW(homeless = EngineFolders::from({"engine"}, {}));
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
    else ::unsetenv("TMPDIR");
    // Without HOME the home is the password database's, as desktop programs find it.
    const struct passwd* user = ::getpwuid(::geteuid());
    ASSERT_TRUE(user && user->pw_dir);
    EXPECT_EQ(homeless.cache, fs::path(user->pw_dir) / ".cache/korvel-engine");
    EXPECT_EQ(homeless.models, fs::path(user->pw_dir) / ".local/share/korvel-engine/models");
    // Each cache folder is a fixed subfolder of the root, isolation inside analysis.
    EngineCaches caches{"/r"};
    EXPECT_EQ(caches.journal(), "/r/journal");
    EXPECT_EQ(caches.analysis(), "/r/analysis");
    EXPECT_EQ(caches.isolation(), "/r/analysis/isolation");
    EXPECT_EQ(caches.before(), "/r/before");
    EXPECT_EQ(caches.after(), "/r/after");
}

// Missing folders are made for this user alone, whatever the umask, so the
// next start does not refuse the engine's own folders.
TEST(EngineFolders, ClaimMakesMissingFoldersForTheUserAlone) {
    const fs::path dir = fresh("claim");
    const EngineFolders folders = EngineFolders::make(dir / "a" / "cache", dir / "b" / "models");
    // umask 002 would leave group write on new folders; claim must still make them owner-only
    // (0700).
    const mode_t saved = ::umask(002);
    EXPECT_EQ(folders.claim(), std::nullopt);
    ::umask(saved);
    for (const fs::path& made : {folders.cache, folders.models})
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
    // claim gives nothing when all is in order, and a second claim over existing folders passes
    // too.
    EXPECT_EQ(folders.claim(), std::nullopt);
    // Once others can write the models folder, claim returns the sentence naming the folder and
    // the flag to change.
    fs::permissions(folders.models, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(folders.claim(), "the models folder " + folders.models.string() +
                                   " can be written by other users; give --models-dir a folder of your own.");
}

namespace {
// Everything written to standard error while the body runs.
template <class F> std::string stderrOf(F body) {
    // Standard error is pointed at the pipe's write end while body runs; the write end is closed
    // after fd 2 is restored so the reading loop sees end of file.
    int pipes[2];
    EXPECT_EQ(::pipe(pipes), 0);
    int saved = ::dup(2);
    ::dup2(pipes[1], 2);
    body();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(pipes[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipes[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(pipes[0]);
    return text;
}
} // namespace

TEST(Stderr, LibraryLinesGoThroughTheEnginesHandler) {
    // Once library logs are routed, the expected text holds only the two fatal lines: the error
    // and warning lines from FFmpeg, GLib, VIPS and whisper print nothing.
    Stderr::ownProcess();
    Stderr::routeLibraryLogs();
    std::string text = stderrOf([] {
        av_log(nullptr, AV_LOG_ERROR, "moov atom not found\n");
        g_warning("value out of range for property 'height'");
        g_log("VIPS", G_LOG_LEVEL_WARNING, "%s", "truncated file");
        Stderr::library("whisper", Stderr::Severity::warning, "slow");
        Stderr::library("ONNX Runtime", Stderr::Severity::fatal, "bad model\nsecond line\n");
        av_log(nullptr, AV_LOG_FATAL, "out of memory\n");
    });
    // Newlines inside a message become spaces and the trailing one is dropped; av_log lines are
    // credited to FFmpeg.
    EXPECT_EQ(text, "korvel-engine: ONNX Runtime: bad model second line\nkorvel-engine: FFmpeg: out of memory\n");
}

// A reading or writing failure's line is the verb and the chain alone, which
// log readers parse: nothing after the colon where no error was given. A
// plain exception has no domain or code: its line says what was being read
// or written, then its own words.
TEST(Stderr, AFailuresLineIsItsVerbAndTheChain) {
    // An FFmpeg error with no text wrapping a POSIX EACCES whose text names the file.
    const auto wrapped = std::make_exception_ptr(SystemError(
        "FFmpeg", -5, "", std::make_shared<SystemError>(SystemError::posix(EACCES, "open /work/clip.mp4"))));
    struct Case {
        std::function<void()> said;
        std::string line;
    };
    // Worked lines: a SystemError gives only "domain code", the outer error first and each wrapped
    // one after " < ", with its own text, path included, left out; a plain exception gives the
    // subject lowered as in a sentence except for file names, then its what(); no error leaves
    // nothing after the colon; couldNot turns "\n" into one space and "\r\n" into two.
    const Case cases[] = {
        {[] { MediaFailure::reading(std::make_exception_ptr(SystemError::ffmpeg(-1094995529, "decode the frame of clip.mp4")), "This video"); },
         "korvel-engine: could not read: FFmpeg -1094995529\n"},
        {[] { MediaFailure::reading(std::make_exception_ptr(std::runtime_error("no box")), "This video"); },
         "korvel-engine: could not read this video: no box\n"},
        {[] { MediaFailure::writing(std::make_exception_ptr(std::runtime_error("no muxer")), "Out.png", fs::path("/work/Out.png")); },
         "korvel-engine: could not write Out.png: no muxer\n"},
        {[] { MediaFailure::writing(std::make_exception_ptr(std::runtime_error("no muxer")), MediaFailure::Phrase{"The preview"}); },
         "korvel-engine: could not write the preview: no muxer\n"},
        {[] { MediaFailure::writing(std::make_exception_ptr(SystemError::posix(ENOTDIR, "create /work/file/out")), "out.png", fs::path("/work/file/out/out.png")); },
         "korvel-engine: could not write: POSIX 20\n"},
        {[] { MediaFailure::writing(nullptr, "out.png", fs::path("/work/out.png")); },
         "korvel-engine: could not write: \n"},
        {[] { MediaFailure::writing(nullptr, MediaFailure::Phrase{"The preview"}); },
         "korvel-engine: could not write: \n"},
        {[&] { MediaFailure::writing(wrapped, "clip.mp4", fs::path("/work/clip.mp4")); },
         "korvel-engine: could not write: FFmpeg -5 < POSIX 13\n"},
        {[] { MediaFailure::sourceFailed(std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "open /work/gone.mp4")), "/work/gone.mp4"); },
         "korvel-engine: could not read: POSIX 2\n"},
        {[] { Stderr::couldNot("load the picture model /m/a\nb", "bad\r\nmodel"); },
         "korvel-engine: could not load the picture model /m/a b: bad  model\n"},
    };
    // Each case runs in its own capture, so every call must print exactly one line.
    for (const Case& c : cases) EXPECT_EQ(stderrOf(c.said), c.line);
}
