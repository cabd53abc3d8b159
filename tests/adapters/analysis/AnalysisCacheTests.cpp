/*
 * Tests for AnalysisCache. store writes a record as <fingerprint>.json in the cache's folder and
 * clears its journal afterwards. load returns a record only when the file parses to an object
 * whose fingerprint, kind and string contentHash match the request. forAsset hands a loaded record
 * to another asset id. Each test builds its own root from its name and the process id, so tests
 * and parallel runs never share files.
 */
#include "Adapters/Analysis/AnalysisCache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace korvel;
namespace fs = std::filesystem;

namespace {
fs::path freshRoot(const std::string& name) {
    // For example, name "store" in process 1234 gives "analysis-cache-store-1234" under
    // KORVEL_TEST_TMP. Removing the folder first means nothing from an earlier run can answer a
    // load.
    fs::path root = fs::path(KORVEL_TEST_TMP) / ("analysis-cache-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

// The folder comes first and the journal second; the first test relies on this when it looks for
// root/analysis/f1.json and expects root/journal to be empty.
AnalysisCache cacheIn(const fs::path& root) { return {root / "analysis", root / "journal"}; }

// The fingerprint, kind and contentHash are the three keys load compares. The slashes in path let
// the first test check how they are escaped on disk.
JSONValue record(const std::string& fingerprint, const std::string& kind, const std::string& hash) {
    return JSONValue(JSONValue::Object{{"fingerprint", fingerprint}, {"kind", kind}, {"contentHash", hash},
                                       {"assetId", "first"}, {"path", "/a/b"}});
}

// Skips store so that any text, including malformed text, lands where load will look. The folder
// is created first because an ofstream does not create missing folders.
void writeRaw(const AnalysisCache& cache, const std::string& fingerprint, const std::string& text) {
    fs::create_directories(cache.folder);
    std::ofstream(cache.recordPath(fingerprint)) << text;
}
} // namespace

TEST(AnalysisCache, StoredRecordAnswersWithTheAskersId) {
    const auto root = freshRoot("store");
    const AnalysisCache cache = cacheIn(root);
    cache.store("f1", record("f1", "silences", "h"));
    ASSERT_TRUE(fs::exists(root / "analysis" / "f1.json"));
    // Written by a plain encoder: slashes escaped.
    std::ifstream in(root / "analysis" / "f1.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find(R"(\/a\/b)"), std::string::npos);
    // The stored record still has assetId "first". forAsset is what turns it into the asker's
    // record.
    auto loaded = cache.load("f1", "silences", "h");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*AnalysisCache::forAsset(*loaded, "second").member("assetId"), JSONValue("second"));
    EXPECT_EQ(*loaded->member("path"), JSONValue("/a/b"));
    // Nothing is left of the temporary output or its journal entry.
    EXPECT_TRUE(fs::is_empty(root / "journal"));
    // Exactly one entry is left: the record itself, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "analysis"), fs::directory_iterator()), 1);
}

TEST(AnalysisCache, RecordsThatDoNotMatchAreAbsent) {
    const auto root = freshRoot("mismatch");
    const AnalysisCache cache = cacheIn(root);
    struct Case {
        std::string text;
        const char* why;
    };
    // Each case differs from the request ("f", "silences", "h") in one way only. Wrong values,
    // wrong types, a missing key, a non-object, truncated JSON and empty text must all read as
    // absent, never as an error.
    const Case cases[] = {
        {R"({"fingerprint":"f","kind":"waveform","contentHash":"h"})", "another kind"},
        {R"({"fingerprint":"g","kind":"silences","contentHash":"h"})", "another fingerprint"},
        {R"({"fingerprint":"f","kind":"silences","contentHash":"x"})", "another content"},
        {R"({"fingerprint":"f","kind":"silences","contentHash":7})", "a number for the hash"},
        {R"({"fingerprint":"f","kind":"silences"})", "no hash"},
        {R"([{"fingerprint":"f","kind":"silences","contentHash":"h"}])", "an array"},
        {R"({"fingerprint":"f","kind":"silences","contentHash":"h")", "cut short"},
        {"", "empty"},
    };
    for (const Case& c : cases) {
        // The same file is overwritten each time, so each case is judged alone.
        writeRaw(cache, "f", c.text);
        EXPECT_FALSE(cache.load("f", "silences", "h")) << c.why;
    }
    EXPECT_FALSE(cache.load("missing", "silences", "h"));
}

TEST(AnalysisCache, AFolderThatCannotBeWrittenStoresNothingAndDoesNotFail) {
    const auto root = freshRoot("blocked");
    // A plain file named "analysis" makes the cache folder impossible to create. store has to give
    // up quietly, and load then finds nothing.
    std::ofstream(root / "analysis") << "a file where the folder should be";
    const AnalysisCache cache = cacheIn(root);
    cache.store("f", record("f", "silences", "h"));
    EXPECT_FALSE(cache.load("f", "silences", "h"));
}
