// A plan naming an asset its sources lack is worded by one builder: the
// pictures and the sound quote the id alike, and the timeline's fault is
// the pictures' sentence.

#include "Core/Plan/EngineSource.hpp"
#include "Core/Timeline/ResolvedTimeline.hpp"

#include <gtest/gtest.h>

using namespace korvel;

TEST(MissingSource, BothTracksQuoteTheIdAlike) {
    const std::string longId(65, 'x');
    const std::string cut = std::string(64, 'x') + "\u2026";
    const struct {
        std::string id;
        SourceUse use;
        std::string message;
    } cases[] = {
        {"a", SourceUse::pictures, "The render needs a source for asset a."},
        {"a", SourceUse::sound, "The plan uses a, and it is not among the sources."},
        {longId, SourceUse::pictures, "The render needs a source for asset " + cut + "."},
        {longId, SourceUse::sound, "The plan uses " + cut + ", and it is not among the sources."},
    };
    for (const auto& c : cases) EXPECT_EQ(missingSource(c.id, c.use), EngineFailure::invalidParams(c.message)) << c.message;
    EXPECT_EQ(TimelineError::missingSource(longId).failure(), missingSource(longId, SourceUse::pictures));
    EXPECT_EQ(TimelineError::emptySource(longId).failure(),
              EngineFailure::unsupportedFormat("Asset " + cut + " has no frames that can be shown."));
}
