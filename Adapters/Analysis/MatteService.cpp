#include "Adapters/Analysis/MatteService.hpp"

#include "Adapters/Files/CacheFile.hpp"
#include "Adapters/Files/FileDigest.hpp"
#include "Adapters/Files/FileTarget.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/TempOutput.hpp"
#include "Adapters/Files/WholeFile.hpp"
#include "Adapters/Analysis/AnalysisCache.hpp"
#include "Adapters/Vision/MaskWriter.hpp"
#include "Core/ClientText.hpp"
#include "Core/Wire/MatteWire.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace korvel {

namespace {
// The sidecar's key of the movie's digest, read back and never answered.
constexpr std::string_view movieKey = "movieSha256";

std::optional<JSONValue> stored(const fs::path& sidecar, const std::string& fingerprint, const fs::path& output,
                                int64_t longEdge) {
    struct stat st {};
    if (::stat(output.c_str(), &st) != 0) return std::nullopt;
    const auto bytes = CacheFile::read(sidecar);
    if (!bytes) return std::nullopt;
    try {
        JSONValue value = JSONValue::parsing(*bytes);
        const JSONValue* f = value.member("fingerprint");
        const JSONValue* p = value.member("path");
        const JSONValue* m = value.member(movieKey);
        if (!f || !f->stringPtr() || *f->stringPtr() != fingerprint) return std::nullopt;
        if (!p || !p->stringPtr() || *p->stringPtr() != output.string()) return std::nullopt;
        // The movie is the one built with the record, not one cut short or
        // put in its place since.
        if (!m || !m->stringPtr() || *m->stringPtr() != FileDigest::sha256(output)) return std::nullopt;
        // Earlier builds could pass an odd bound by a pixel under the same
        // fingerprint: such a movie is built again, not answered.
        const JSONValue* w = value.member("width");
        const JSONValue* h = value.member("height");
        const auto width = w ? w->intValue() : std::nullopt;
        const auto height = h ? h->intValue() : std::nullopt;
        if (!width || !height || std::max(*width, *height) > longEdge) return std::nullopt;
        value.objectPtr()->erase(std::string(movieKey));
        return value;
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
}
} // namespace

MatteRequest MatteRequest::decode(const JSONReader& in) {
    MatteRequest r;
    in.read("assetId", r.assetId);
    in.read("source", r.source);
    in.read("method", r.method);
    in.read("longEdge", r.longEdge);
    in.read("outPath", r.outPath);
    return r;
}

void MatteRequest::encode(JSONWriter& out) const {
    out.write("assetId", assetId);
    out.write("source", source);
    out.write("method", method);
    out.write("longEdge", longEdge);
    out.write("outPath", outPath);
}

void MatteService::Path::enter(const std::shared_ptr<RaisedFlag>& background) {
    if (!background) {
        std::lock_guard g(lock_);
        ++foregroundWaiting_;
        if (holder_) holder_->raise();
    }
    serial_.lock();
    std::lock_guard g(lock_);
    if (!background) {
        --foregroundWaiting_;
        return;
    }
    holder_ = background;
    if (foregroundWaiting_ > 0) holder_->raise();
}

void MatteService::Path::leave() {
    {
        std::lock_guard g(lock_);
        holder_ = nullptr;
    }
    serial_.unlock();
}

std::shared_ptr<MatteService::Path> MatteService::PathLocks::of(const fs::path& path) {
    std::lock_guard g(lock_);
    for (auto it = locks_.begin(); it != locks_.end();) {
        if (it->second.expired()) it = locks_.erase(it);
        else ++it;
    }
    auto& slot = locks_[path];
    auto held = slot.lock();
    if (!held) {
        held = std::make_shared<Path>();
        slot = held;
    }
    return held;
}

JSONValue MatteService::build(const MatteRequest& request, bool background, const JobContext& job) const {
    const auto method = MatteBuilder::methodNamed(request.method);
    if (!method) throw EngineFailure::invalidParams("Unknown matte method: " + ClientText::quoted(request.method) + ".");
    if (request.longEdge < 1) throw EngineFailure::invalidParams("A matte needs a size.");
    // No source makes a mask movie the encoder takes from a shorter edge.
    if (request.longEdge < MaskWriter::minSide) {
        throw EngineFailure::invalidParams("A matte needs a long edge of at least " +
                                           std::to_string(MaskWriter::minSide) + " pixels.");
    }
    // The movie is named whole everywhere: its record, its lock, the answer.
    const fs::path output(writtenPath(request.outPath));
    const fs::path sidecar = fs::path(output.string() + ".json");
    const fs::path source(request.source.path);
    for (const auto& written : {output, sidecar}) {
        TempOutput::refuseFolder(written);
        FileTarget::refuseOverwriting(written, std::span(&source, 1), "A matte can't be written over its own source.");
    }
    library->verify(request.source);

    const std::string fingerprint = versions.ownFingerprint(rawValue(AnalysisKind::matte), revision,
                                                            request.source.contentHash,
                                                            {request.method, std::to_string(request.longEdge)});

    // Nobody waits for a background build: it gives way to the foreground as
    // every background analysis does, at the walk's give-way points.
    const auto raised = background && gate ? std::make_shared<RaisedFlag>() : nullptr;
    const JobContext context = raised ? gate->jobContext(job.reporter, raised) : job;
    std::optional<RaisedScope> raisedScope;
    if (raised) raisedScope.emplace(raised);

    const auto pathLock = locks->of(output);
    pathLock->enter(raised);
    struct Leaving {
        Path& path;
        ~Leaving() { path.leave(); }
    } leaving{*pathLock};
    // A movie reused for another asset answers with the asker's id.
    if (auto answer = stored(sidecar, fingerprint, output, request.longEdge)) return AnalysisCache::forAsset(std::move(*answer), request.assetId);

    // The old sidecar goes before a new movie can land beside it: a build
    // that fails half way leaves no record that still matches.
    std::error_code ec;
    fs::remove(sidecar, ec);
    // The record is written to the disk before the movie lands, and lands
    // after it: a disk that fails under either leaves the old movie, and
    // never a record over a movie that is not whole.
    JSONValue answer;
    std::optional<TempOutput> record;
    matte->build(source, *library, *method, request.longEdge, output, std::optional<fs::path>(journal), context,
                 [&](const MatteBuilder::Built& built) {
                     const MatteAnalysisRecord model(request.assetId, request.source.contentHash, fingerprint,
                                                    output.string(), request.method, built.width, built.height,
                                                    built.frameCount, built.durationUs, built.quality);
                     answer = encoding(model);
                     JSONValue kept = answer;
                     kept.objectPtr()->insert_or_assign(std::string(movieKey), JSONValue(built.movieSha256));
                     record.emplace(sidecar, journal);
                     const std::string text = PlainJSON::text(kept);
                     try {
                         WholeFile::write(record->path(),
                                          {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
                     } catch (...) {
                         throw MediaFailure::writing(std::current_exception(), nameOf(sidecar), sidecar);
                     }
                     record->flush();
                 });
    record.value().commit();
    return answer;
}

} // namespace korvel
