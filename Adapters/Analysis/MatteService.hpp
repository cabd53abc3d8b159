#pragma once

#include "Adapters/Concurrency/BackgroundGate.hpp"
#include "Adapters/Media/SourceLibrary.hpp"
#include "Adapters/Vision/MatteBuilder.hpp"
#include "Core/Plan/EngineSource.hpp"
#include "Core/Wire/AnalysisVersions.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace korvel {

// The params of matte.build.
struct MatteRequest {
    std::string assetId;
    EngineSource source;
    std::string method;
    int64_t longEdge = 0;
    std::string outPath;

    static MatteRequest decode(const JSONReader& in);
    void encode(JSONWriter& out) const;
};

// matte.build: a person-matte movie at the client's path with a sidecar
// "<outPath>.json" holding the answer, reused while both still match.
struct MatteService {
    // Raised when a change alters the mattes.
    static constexpr std::string_view revision = "4";

    std::shared_ptr<const MatteBuilder> matte;
    std::shared_ptr<SourceLibrary> library;
    AnalysisVersions versions;
    std::filesystem::path journal;
    // What a build nobody waits for gives way to.
    BackgroundGate* gate = nullptr;

    // Builds for one output path run one at a time, so a movie and its
    // sidecar always come from the same build. A build in the background
    // stops giving way once a foreground build for its path waits behind it,
    // which would otherwise wait for it for good.
    class Path {
    public:
        void enter(const std::shared_ptr<RaisedFlag>& background);
        void leave();

    private:
        std::mutex serial_;
        std::mutex lock_; // guards the two below
        int foregroundWaiting_ = 0;
        std::shared_ptr<RaisedFlag> holder_;
    };
    class PathLocks {
    public:
        std::shared_ptr<Path> of(const std::filesystem::path& path);

    private:
        std::mutex lock_;
        std::map<std::filesystem::path, std::weak_ptr<Path>> locks_;
    };
    std::shared_ptr<PathLocks> locks = std::make_shared<PathLocks>();

    // `background` when the request's priority says nobody waits for it.
    JSONValue build(const MatteRequest& request, bool background, const JobContext& job) const;
};

} // namespace korvel
