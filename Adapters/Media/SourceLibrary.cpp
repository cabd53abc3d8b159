#include "Adapters/Media/SourceLibrary.hpp"

#include "Adapters/Concurrency/BlockingWork.hpp"
#include "Adapters/Files/FileDigest.hpp"
#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/CopiedAudioReader.hpp"
#include "Adapters/Media/CopySource.hpp"
#include "Adapters/Media/ContainerTracks.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Media/OpenedMedia.hpp"
#include "Adapters/Media/StillImages.hpp"
#include "Adapters/Media/VideoIndexer.hpp"
#include "Core/ClientText.hpp"

#include <algorithm>

namespace korvel {

SourceLibrary::Work SourceLibrary::Work::real() {
    Work w;
    w.hash = [](const std::filesystem::path& path) {
        // A hash of bytes that were never on disk together would be cached
        // for good; a file that keeps changing while read is refused.
        auto digest = blockingWork([&](StopFlag&) { return FileDigest::sha256IfSteady(path); });
        if (!digest) throw EngineFailure::sourceUnavailable(nameOf(path) + " changed since it was imported.");
        return *digest;
    };
    w.open = [](const std::filesystem::path& path) { return std::make_shared<const RandomAccessFile>(path); };
    w.openVideo = [](const OpenedMedia& media) { return VideoIndexer::open(media, false); };
    w.checkEnd = [](const IndexedVideo& video) { VideoIndexer::checkEnd(video); };
    w.openCopy = [](const IndexedVideo& video) -> std::shared_ptr<const CopySource> {
        auto copy = CopySourceReader::open(video);
        if (!copy) return nullptr;
        return std::make_shared<const CopySource>(std::move(*copy));
    };
    w.hasPicture = [](const OpenedMedia& media) {
        auto asset = media.tracks();
        return !asset->tracks(ContainerTracks::MediaType::video).empty();
    };
    return w;
}

SourceLibrary::SourceLibrary() : SourceLibrary(Work::real()) {}
SourceLibrary::SourceLibrary(Work work) : work_(std::move(work)) {}

std::shared_ptr<SourceLibrary> SourceLibrary::shared() {
    static auto library = std::make_shared<SourceLibrary>();
    return library;
}

FileStamp SourceLibrary::stamp(const std::filesystem::path& location) const {
    auto stamp = FileStamp::of(location);
    if (!stamp) throw EngineFailure::sourceUnavailable(nameOf(location) + " is not there anymore.");
    if (!stamp->isRegularFile) throw EngineFailure::sourceUnavailable(nameOf(location) + " is not a file.");
    return *stamp;
}

// The shared-work pattern: the first caller for a stamp stores the work's
// future before it starts, so later callers join it. The work runs without
// cancellation: a waiting caller that is cancelled still waits, and the
// result is kept for later callers.
template <class T, class Map>
T SourceLibrary::joined(Map& table, size_t kept, const typename Map::key_type& stamp, std::function<T()> work) {
    std::shared_future<T> result;
    uint64_t id = 0;
    std::shared_ptr<std::promise<T>> promise;
    {
        std::lock_guard g(lock_);
        auto it = table.find(stamp);
        if (it != table.end()) {
            result = it->second.result;
            it->second.used = ++uses_;
        } else {
            promise = std::make_shared<std::promise<T>>();
            result = promise->get_future().share();
            id = ++nextId_;
            // The least recently used goes; whoever waits for it holds its result.
            if (table.size() >= kept) {
                auto oldest = std::min_element(table.begin(), table.end(),
                                               [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
                table.erase(oldest);
            }
            table[stamp] = typename Map::mapped_type{id, result, ++uses_};
        }
    }
    if (promise) {
        // The creator would only wait for the work, so it runs it itself:
        // a bounded executor could otherwise be full of waiting creators.
        Task::Scope free(std::stop_token{});
        try {
            promise->set_value(work());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }
    try {
        return result.get();
    } catch (...) {
        if (!promise) throw;
        {
            std::lock_guard g(lock_);
            auto it = table.find(stamp);
            if (it != table.end() && it->second.id == id) table.erase(it);
        }
        throw;
    }
}

std::string SourceLibrary::contentHash(const std::filesystem::path& location) {
    FileStamp s = stamp(location);
    auto hash = work_.hash;
    try {
        return joined<std::string>(hashes_, keptAnswers, s, [this, hash, location] {
            ++hashings_;
            return hash(location);
        });
    } catch (const EngineFailure&) {
        throw; // the work's own sentence, such as a file changing while read
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        // Every caller, joined or not, by what failed: the system's own text is no sentence.
        throw MediaFailure::sourceFailed(std::current_exception(), location);
    }
}

void SourceLibrary::verify(const EngineSource& source) {
    std::filesystem::path location(source.path);
    if (contentHash(location) != source.contentHash) {
        throw EngineFailure::sourceUnavailable(nameOf(location) + " changed since it was imported.");
    }
}

std::shared_ptr<const OpenedMedia> SourceLibrary::media(const std::filesystem::path& location) {
    FileStamp s = stamp(location);
    auto open = work_.open;
    try {
        return joined<std::shared_ptr<const OpenedMedia>>(
            media_, keptOpenings, s, [this, open, location] {
                ++mediaOpenings_;
                return std::make_shared<const OpenedMedia>(open(location));
            });
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        // Not kept: its readers word the failure as of a file they opened.
        return std::make_shared<const OpenedMedia>(location, std::current_exception());
    }
}

std::shared_ptr<const StillImages::Still> SourceLibrary::still(const std::filesystem::path& location) {
    std::shared_ptr<const OpenedMedia> opened;
    FileStamp s;
    try {
        s = stamp(location);
        opened = media(location);
        opened->sharedFile();
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        return nullptr; // no file there, or none it may read: the road that reads it says so
    }
    auto still = joined<std::shared_ptr<const StillImages::Still>>(
        stills_, keptOpenings, s, [opened]() -> std::shared_ptr<const StillImages::Still> {
            auto found = StillImages::still(opened);
            return found ? std::make_shared<const StillImages::Still>(std::move(*found)) : nullptr;
        });
    if (still && still->loader.empty()) {
        // No loader took it: a bitmap, a damaged still, or a read that failed
        // while libvips looked; the next ask looks again.
        std::lock_guard g(lock_);
        stills_.erase(s);
    }
    return still;
}

std::shared_ptr<const Picture> SourceLibrary::stillPicture(const StillImages::Still& still, int64_t longEdge) {
    const SizedStamp key{stamp(still.media->path()), longEdge};
    auto picture = joined<std::shared_ptr<const Picture>>(
        stillPictures_, keptPictures, key, [&still, longEdge]() -> std::shared_ptr<const Picture> {
            auto decoded = StillImages::thumbnail(still, longEdge);
            return decoded ? std::make_shared<const Picture>(std::move(*decoded)) : nullptr;
        });
    if (!picture) {
        // A read that failed while libvips decoded is looked at again next time.
        std::lock_guard g(lock_);
        stillPictures_.erase(key);
    }
    return picture;
}

std::shared_ptr<const IndexedVideo> SourceLibrary::video(const std::filesystem::path& location) {
    auto video = opened(location);
    checkEnd(*video);
    return video;
}

std::shared_ptr<const IndexedVideo> SourceLibrary::opened(const std::filesystem::path& location) {
    FileStamp s = stamp(location);
    auto open = work_.openVideo;
    return joined<std::shared_ptr<const IndexedVideo>>(videos_, keptOpenings, s, [this, open, location] {
        return std::make_shared<const IndexedVideo>(open(*media(location)));
    });
}

void SourceLibrary::checkEnd(const IndexedVideo& video) {
    if (!work_.checkEnd) return;
    // The creator runs the work in this call, while `video` lives.
    joined<bool>(ends_, keptOpenings, stamp(video.path), [this, &video] {
        work_.checkEnd(video);
        return true;
    });
}

std::shared_ptr<const CopySource> SourceLibrary::copySource(const IndexedVideo& video) {
    FileStamp s = stamp(video.path);
    auto open = work_.openCopy;
    auto source = std::make_shared<const IndexedVideo>(video);
    return joined<std::shared_ptr<const CopySource>>(
        copies_, keptOpenings, s,
        [open, source]() -> std::shared_ptr<const CopySource> {
            try {
                return open(*source);
            } catch (...) {
                return nullptr; // any reason not to copy is an absent copy
            }
        });
}

bool SourceLibrary::hasPicture(const std::filesystem::path& location, std::string_view what) {
    FileStamp s = stamp(location);
    auto has = work_.hasPicture;
    try {
        return joined<bool>(pictures_, keptAnswers, s, [this, has, location] { return has(*media(location)); });
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        throw ContainerTracks::soundFailure(std::current_exception(), location, what);
    }
}

std::optional<std::pair<std::filesystem::path, std::shared_ptr<const CopiedAudio>>>
SourceLibrary::copiedSound(const EngineSource& source, const OpenedMedia& media, int64_t durationUs) {
    verify(source);
    const std::filesystem::path location(source.path);
    auto audio = joined<std::shared_ptr<const CopiedAudio>>(
        sounds_, keptOpenings, stamp(location), [&media] { return CopiedAudioReader::open(media); });
    if (!audio || !audio->covers(durationUs)) return std::nullopt;
    return std::make_pair(location, audio);
}

SourceLibrary::Openings SourceLibrary::openings() const { return {hashings_.load(), mediaOpenings_.load()}; }

size_t SourceLibrary::keptVideos() {
    std::lock_guard g(lock_);
    return videos_.size();
}

} // namespace korvel
