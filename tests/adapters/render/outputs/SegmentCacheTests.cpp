/*
 * Tests SegmentCache, a folder of preview segments in which each valid key maps to a <key>.m4s
 * file of bytes and a <key>.json record. store writes both; entry returns the record only when the
 * fingerprint matches, every field parses with the right type and the segment is a regular file of
 * the recorded length. deliver replaces an output path with a stored segment, and sweep removes
 * temporaries left by stores that died. Each test starts from an emptied folder under
 * KORVEL_TEST_TMP and alters files directly to check hits, misses, refused keys, error wording and
 * what the sweep keeps.
 */
#include "Adapters/Render/Outputs/SegmentCache.hpp"
#include "korvel-engine/Jobs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// 63 'a' characters and a '0' make 64 lowercase hex characters, the form of key the refusal test
// accepts.
const std::string key = std::string(63, 'a') + "0";

fs::path freshRoot(const std::string& name) {
    // The folder is removed and created again, so no files carry over from an earlier run.
    fs::path root = fs::path(KORVEL_TEST_TMP) / "segment-cache" / name;
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out(n);
    // The values wrap in uint8_t, e.g. i = 37 gives 259, stored as 3; the pattern lets content
    // comparisons notice shifted or cut bytes.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7);
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Overwrites the file with the text, or creates it.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The fields are fingerprint, byteLength, frameCount, durationUs and firstPtsUs, in the order the
// written record shows; entryOf(0).fingerprint is used only to get the fingerprint.
SegmentCache::Entry entryOf(size_t size) { return {"{\"engine\":\"0.1.0.r1\"}", static_cast<int64_t>(size), 60, 2000000, 0}; }

} // namespace

TEST(SegmentCache, StoresAndFindsAWindow) {
    fs::path root = freshRoot("store");
    SegmentCache cache(root / "after");
    auto data = bytes(5000);
    cache.store(data, key, entryOf(data.size()));

    EXPECT_EQ(slurp(root / "after" / (key + ".m4s")), std::string(data.begin(), data.end()));
    // entry takes the key and the fingerprint the caller expects, and returns the full record on a
    // hit.
    EXPECT_EQ(cache.entry(key, entryOf(0).fingerprint), entryOf(data.size()));
    // Only the two files: no temporary leftovers.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "after"), fs::directory_iterator()), 2);
    // Another variant's folder does not see it.
    EXPECT_EQ(SegmentCache(root / "before").entry(key, entryOf(0).fingerprint), std::nullopt);
}

TEST(SegmentCache, MissesUnlessFingerprintAndLengthMatch) {
    const std::string fp = entryOf(0).fingerprint;
    struct Case {
        const char* name;
        std::function<void(const fs::path& json, const fs::path& m4s)> spoil;
    };
    // Each case alters one file of an otherwise valid 100-byte entry, and the entry must then
    // miss.
    std::vector<Case> cases{
        {"other fingerprint", [](auto& json, auto&) {
             put(json, R"({"fingerprint":"x","byteLength":100,"frameCount":60,"durationUs":2000000,"firstPtsUs":0})");
         }},
        {"one byte short", [](auto&, auto& m4s) { fs::resize_file(m4s, 99); }},
        {"no firstPtsUs", [&](auto& json, auto&) {
             put(json, R"({"fingerprint":"{\"engine\":\"0.1.0.r1\"}","byteLength":100,"frameCount":60,"durationUs":2000000})");
         }},
        {"missing m4s", [](auto&, auto& m4s) { fs::remove(m4s); }},
        {"missing record", [](auto& json, auto&) { fs::remove(json); }},
        {"not JSON", [](auto& json, auto&) { put(json, "{"); }},
        {"m4s a FIFO and the record's length 0", [&](auto& json, auto& m4s) {
             // A FIFO reports size 0, which matches the recorded length of 0, so the miss has to
             // come from the FIFO not being a regular file.
             put(json, R"({"fingerprint":"{\"engine\":\"0.1.0.r1\"}","byteLength":0,"frameCount":60,"durationUs":2000000,"firstPtsUs":0})");
             fs::remove(m4s);
             ASSERT_EQ(::mkfifo(m4s.c_str(), 0644), 0);
         }},
        {"m4s a link to the real bytes", [](auto&, auto& m4s) {
             // The link leads to the correct bytes, yet the entry must still miss, because a link
             // is not the stored file itself.
             fs::rename(m4s, m4s.string() + ".real");
             fs::create_symlink(m4s.string() + ".real", m4s);
         }},
        {"record a FIFO", [](auto& json, auto&) {
             fs::remove(json);
             ASSERT_EQ(::mkfifo(json.c_str(), 0644), 0);
         }},
        {"record a link to /dev/zero", [](auto& json, auto&) {
             fs::remove(json);
             fs::create_symlink("/dev/zero", json);
         }},
        {"length as text", [&](auto& json, auto&) {
             // The right number written as a string must miss, so the field's JSON type matters as
             // well as its value.
             put(json, R"({"fingerprint":"{\"engine\":\"0.1.0.r1\"}","byteLength":"100","frameCount":60,"durationUs":2000000,"firstPtsUs":0})");
         }},
    };
    for (const auto& c : cases) {
        fs::path root = freshRoot("miss");
        SegmentCache cache(root);
        cache.store(bytes(100), key, entryOf(100));
        // Confirms a hit before the spoiling, so the miss that follows is caused by the spoiling
        // alone.
        ASSERT_TRUE(cache.entry(key, fp)) << c.name;
        c.spoil(root / (key + ".json"), root / (key + ".m4s"));
        EXPECT_EQ(cache.entry(key, fp), std::nullopt) << c.name;
    }
}

TEST(SegmentCache, RecordIsWrittenPlainInFieldOrder) {
    fs::path root = freshRoot("record");
    SegmentCache cache(root);
    // The fingerprint contains a slash, to show how the record escapes it.
    SegmentCache::Entry e{"{\"text\":\"a/b\"}", 3, 60, 2000000, 0};
    cache.store(bytes(3), key, e);
    // The record has no spaces, keeps the field order and escapes "/" as "\/", and it still reads
    // back as the same Entry.
    EXPECT_EQ(slurp(root / (key + ".json")),
              R"({"fingerprint":"{\"text\":\"a\/b\"}","byteLength":3,"frameCount":60,"durationUs":2000000,"firstPtsUs":0})");
    EXPECT_EQ(cache.entry(key, e.fingerprint), e);
}

TEST(SegmentCache, ReadsRecordKeysInAnyOrder) {
    fs::path root = freshRoot("order");
    SegmentCache cache(root);
    cache.store(bytes(10), key, entryOf(10));
    // The keys come in reverse order with an unknown key added; the entry must still equal the
    // stored one.
    put(root / (key + ".json"),
        R"({"firstPtsUs":0,"durationUs":2000000,"frameCount":60,"byteLength":10,"fingerprint":"{\"engine\":\"0.1.0.r1\"}","extra":1})");
    EXPECT_EQ(cache.entry(key, entryOf(0).fingerprint), entryOf(10));
}

TEST(SegmentCache, StoringCreatesTheVariantFolder) {
    fs::path root = freshRoot("create");
    // Two missing folder levels sit above the variant folder, and store creates both.
    SegmentCache cache(root / "cache" / "after");
    cache.store(bytes(3), key, entryOf(3));
    EXPECT_TRUE(fs::is_regular_file(root / "cache" / "after" / (key + ".json")));
}

TEST(SegmentCache, StoreFailureIsWordedForThePreview) {
    fs::path root = freshRoot("store-fail");
    put(root / "file", "x");
    try {
        // A regular file stands where a folder is needed, so the folders can't be created and
        // store must throw the preview wording.
        SegmentCache(root / "file" / "after").store(bytes(3), key, entryOf(3));
        FAIL() << "stored under a file";
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f, EngineFailure(-32003, "The preview could not be written."));
    }
}

TEST(SegmentCache, DeliverReplacesTheOutputAtomically) {
    fs::path root = freshRoot("deliver");
    SegmentCache cache(root / "after");
    auto data = bytes(3000);
    cache.store(data, key, entryOf(data.size()));
    fs::path out = root / "out" / "segment.m4s";
    fs::create_directories(out.parent_path());
    put(out, "old");
    cache.deliver(key, out);
    EXPECT_EQ(slurp(out), std::string(data.begin(), data.end()));
    // Only segment.m4s remains beside the output, so nothing temporary is left next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

TEST(SegmentCache, FailedDeliveryLeavesTheOldOutput) {
    fs::path root = freshRoot("deliver-fail");
    SegmentCache cache(root / "after");
    fs::path out = root / "segment.m4s";
    put(out, "old");
    try {
        cache.deliver(key, out);
        FAIL() << "delivered a window that is not stored";
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f, EngineFailure(-32003, "The preview could not be written."));
    }
    EXPECT_EQ(slurp(out), "old");
    // The root still holds only segment.m4s, so a failed delivery left no temporary and did not
    // create the after folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST(SegmentCache, RefusesKeysThatAreNotSegmentKeys) {
    fs::path root = freshRoot("keys");
    fs::path cacheFolder = root / "a" / "b";
    SegmentCache cache(cacheFolder);
    // "../../" plus 58 characters has the right length of 64 but climbs out of the folder.
    std::string climbing = "../../" + std::string(58, 'a');
    ASSERT_EQ(climbing.size(), 64u);
    // The bad keys are too short, too long, upper case, a non-hex letter, a trailing slash, and
    // empty.
    for (const std::string& bad : {climbing, std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                   std::string(63, 'a') + "g", std::string(63, 'a') + "/", std::string()}) {
        EXPECT_FALSE(SegmentCache::isKey(bad)) << bad;
        EXPECT_EQ(cache.entry(bad, "x"), std::nullopt) << bad;
        try {
            cache.store(bytes(3), bad, entryOf(3));
            ADD_FAILURE() << "stored under " << bad;
        } catch (const EngineFailure& f) {
            // Both store and deliver throw an EngineFailure with code -32602 for every bad key,
            // while entry just misses.
            EXPECT_EQ(f.code, -32602) << bad;
        }
        try {
            cache.deliver(bad, root / "out.m4s");
            ADD_FAILURE() << "delivered " << bad;
        } catch (const EngineFailure& f) {
            EXPECT_EQ(f.code, -32602) << bad;
        }
    }
    // Nothing was written anywhere, inside the folder or above it.
    EXPECT_FALSE(fs::exists(cacheFolder));
    // The root is completely empty, so not even the "a" folder above the cache was created.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(root), fs::recursive_directory_iterator()), 0);
    EXPECT_TRUE(SegmentCache::isKey(key));
}

// A store killed before its rename leaves a temporary file named after its
// process; the start-up sweep removes exactly those of processes that are
// gone, in the folder itself.
TEST(SegmentCache, SweepRemovesOnlyTheTemporariesOfDeadStores) {
    fs::path root = freshRoot("sweep");
    const fs::path after = root / "after", elsewhere = root / "elsewhere";
    fs::create_directories(after);
    fs::create_directories(elsewhere);
    // A process that has surely ended: a child that exited and was reaped.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // An upper-case UUID; the same UUID in lower case is one of the names that must be kept.
    const std::string uuid = "0F8D1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B";
    // Builds korvel-engine-<pid>-<word>-<uuid>.tmp, the name form of a store's temporary file.
    auto temp = [&](pid_t pid, const std::string& word = "segment") {
        return "korvel-engine-" + std::to_string(pid) + "-" + word + "-" + uuid + ".tmp";
    };
    // Older engines named no process: their temporaries go once an hour old.
    const std::string unowned = "." + key + ".m4s." + uuid + ".tmp";
    // Only three entries go: the dead child's temporary, even though it is fresh, and the
    // dot-named .m4s and .json temporaries over an hour old. The others stay: live owners, a
    // hyphenated word, a bad or lower-case UUID, process 0, the real segment files, an extra
    // suffix, an upper-case key, the .mp4 kind and a fresh unowned temporary.
    struct Case {
        std::string name;
        bool old, removed;
    } files[] = {
        {temp(child), false, true},
        {temp(::getpid()), true, false}, // a store of this very process
        {temp(1), true, false},          // a live process
        {temp(child, "two-words"), true, false},
        {"korvel-engine-" + std::to_string(child) + "-segment-NOT-A-UUID.tmp", true, false},
        {"korvel-engine-0-segment-" + uuid + ".tmp", true, false},
        {key + ".m4s", true, false},
        {key + ".json", true, false},
        {unowned, true, true},
        {"." + key + ".json." + uuid + ".tmp", true, true},
        {"." + key + ".json." + uuid + ".tmp.x", true, false},
        {"." + std::string(63, 'a') + "A.m4s." + uuid + ".tmp", true, false},
        {"." + key + ".m4s." + "0f8d1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b.tmp", true, false},
        {"." + key + ".mp4." + uuid + ".tmp", true, false},
        {"." + std::string(63, 'b') + "0.m4s." + uuid + ".tmp", false, false}, // may be a store running now
    };
    // The same two-hours-ago time is used for access and modification, past the one-hour age after
    // which unowned temporaries go.
    const timespec hoursAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    for (const auto& f : files) {
        put(after / f.name, "x");
        if (f.old) {
            ASSERT_EQ(::utimensat(AT_FDCWD, (after / f.name).c_str(), hoursAgo, 0), 0);
        }
    }
    // A folder and a link under a dead store's name, and a dead store's file
    // in a folder reached only through a link.
    const std::string folderName = temp(child, "folder"), linkName = temp(child, "link");
    fs::create_directory(after / folderName);
    put(elsewhere / temp(child), "x");
    fs::create_symlink(elsewhere / temp(child), after / linkName);
    // before is a link to elsewhere, so sweeping before would reach a dead store's file only by
    // following that link.
    fs::create_directory_symlink(elsewhere, root / "before");
    put(elsewhere / unowned, "x");
    ASSERT_EQ(::utimensat(AT_FDCWD, (elsewhere / unowned).c_str(), hoursAgo, 0), 0);
    // A different UUID keeps this link from clashing with the real .json temporary of the same key
    // in the list above.
    const std::string unownedLink = "." + key + ".json." + "1F8D1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B.tmp";
    fs::create_symlink(elsewhere / unowned, after / unownedLink);

    SegmentCache::sweep(after);
    SegmentCache::sweep(root / "before");
    // Sweeping a folder that does not exist must not throw, or the test would fail here.
    SegmentCache::sweep(root / "missing");
    for (const auto& f : files) EXPECT_EQ(fs::exists(after / f.name), !f.removed) << f.name;
    EXPECT_TRUE(fs::is_directory(after / folderName));
    EXPECT_TRUE(fs::is_symlink(after / linkName));
    EXPECT_TRUE(fs::exists(elsewhere / temp(child)));
    EXPECT_TRUE(fs::is_symlink(after / unownedLink));
    EXPECT_TRUE(fs::exists(elsewhere / unowned));
}
