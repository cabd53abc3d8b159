#pragma once

#include "Adapters/Files/FileStamp.hpp"
#include "Adapters/Media/IndexedVideo.hpp"
#include "Core/Plan/EngineSource.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel {

struct CopySource;
struct CopiedAudio;
struct Picture;
class RandomAccessFile;
class OpenedMedia;
namespace StillImages {
struct Still;
}

// The one owner of opened sources: every road (probe, thumbnail, frames,
// windows, exports, live preview, the picture and sound analyses) asks it
// for the opened file and hands that opening down, instead of opening the
// file by its path again. Work is kept per file identity (FileStamp), so
// each file is hashed and opened once per process however many requests ask
// at the same moment; a changed file gets a new stamp and is opened again.
// Failed work is forgotten and retried.
// Each table keeps the files used last, a bounded number: a file re-saved
// all day long gets a new stamp each time.
class SourceLibrary {
public:
    // Opened files hold their sample tables; hashes and answers are small.
    static constexpr size_t keptOpenings = 32;
    static constexpr size_t keptAnswers = 4096;
    // Decoded pictures are the largest: a few logos and backgrounds.
    static constexpr size_t keptPictures = 8;

    // What the library runs once per file; tests replace it to count.
    struct Work {
        std::function<std::string(const std::filesystem::path&)> hash;
        // The one opening of the file that every reader shares.
        std::function<std::shared_ptr<const RandomAccessFile>(const std::filesystem::path&)> open;
        // Opens without the check of the last frame, which checkEnd makes.
        std::function<IndexedVideo(const OpenedMedia&)> openVideo;
        std::function<void(const IndexedVideo&)> checkEnd;
        std::function<std::shared_ptr<const CopySource>(const IndexedVideo&)> openCopy;
        std::function<bool(const OpenedMedia&)> hasPicture;

        static Work real();
    };

    SourceLibrary();
    explicit SourceLibrary(Work work);
    SourceLibrary(const SourceLibrary&) = delete;
    SourceLibrary& operator=(const SourceLibrary&) = delete;

    // The process-wide library, made on first use.
    static std::shared_ptr<SourceLibrary> shared();

    // Throws -32001 "<name> is not there anymore." or "<name> is not a file.".
    FileStamp stamp(const std::filesystem::path& location) const;
    // Lowercase hex SHA-256 of the file's bytes.
    std::string contentHash(const std::filesystem::path& location);
    // Throws -32001 "<name> changed since it was imported." when the file's
    // hash is not the one the client holds.
    void verify(const EngineSource& source);
    // The file opened, kept per stamp; throws -32001 as stamp() does. A file
    // that can't be opened is not kept: its readers throw what opening threw.
    std::shared_ptr<const OpenedMedia> media(const std::filesystem::path& location);
    // The file as a still picture: whether it is one, told by its first
    // bytes, and the allowed loader that reads it, decided once per file:
    // the one rule every road follows, and the opening every still reader
    // reads. Null for any other file and for a file that can't be read.
    std::shared_ptr<const StillImages::Still> still(const std::filesystem::path& location);
    bool isStill(const std::filesystem::path& location) { return still(location) != nullptr; }
    // The still's picture as StillImages::thumbnail makes it, its long edge
    // at most `longEdge`, decoded once per file and size and kept: a logo
    // every request shows is read once. Null when `still` is none an
    // allowed loader reads.
    std::shared_ptr<const Picture> stillPicture(const StillImages::Still& still, int64_t longEdge);
    // The opened and checked video of a file.
    std::shared_ptr<const IndexedVideo> video(const std::filesystem::path& location);
    // The same before its last frame is checked: the caller checks it with
    // checkEnd before it relies on the whole track.
    std::shared_ptr<const IndexedVideo> opened(const std::filesystem::path& location);
    // Throws -32002 "<name> is cut short or damaged, so its end can't be
    // read." when the last frame of the opened video does not decode.
    void checkEnd(const IndexedVideo& video);
    // The stream-copy view of an opened video; null when it can't be copied.
    std::shared_ptr<const CopySource> copySource(const IndexedVideo& video);
    // Whether the file has a video track, asked by the roads that read its
    // sound. A file that can't be read fails as its sound does
    // (ContainerTracks::soundFailure), `what` naming it, such as "This audio track".
    bool hasPicture(const std::filesystem::path& location, std::string_view what);
    // The verified source's own AAC for copied audio segments, indexed
    // through the request's opening of it; nothing when it can't be copied
    // or its packets fall short of the duration.
    std::optional<std::pair<std::filesystem::path, std::shared_ptr<const CopiedAudio>>>
    copiedSound(const EngineSource& source, const OpenedMedia& media, int64_t durationUs);

    // Opened videos kept now (for tests).
    size_t keptVideos();
    // How often the library has read a file whole for its hash and opened
    // one for its readers, since it was made: each is a pass over the file
    // or a descriptor that every road then shares.
    struct Openings {
        uint64_t hashes = 0;
        uint64_t media = 0;
        bool operator==(const Openings&) const = default;
    };
    Openings openings() const;

private:
    template <class T> struct Entry {
        uint64_t id = 0;
        std::shared_future<T> result;
        uint64_t used = 0;
    };
    template <class T> using Table = std::unordered_map<FileStamp, Entry<T>>;
    // A file's picture at one bound.
    struct SizedStamp {
        FileStamp stamp;
        int64_t longEdge = 0;
        bool operator==(const SizedStamp&) const = default;
    };
    struct SizedStampHash {
        size_t operator()(const SizedStamp& s) const noexcept {
            return std::hash<FileStamp>{}(s.stamp) ^ (std::hash<int64_t>{}(s.longEdge) * 31);
        }
    };

    template <class T, class Map>
    T joined(Map& table, size_t kept, const typename Map::key_type& key, std::function<T()> work);

    Work work_;
    std::atomic<uint64_t> hashings_{0}, mediaOpenings_{0};
    std::mutex lock_;
    uint64_t nextId_ = 0;
    uint64_t uses_ = 0;
    Table<std::shared_ptr<const OpenedMedia>> media_;
    Table<std::shared_ptr<const StillImages::Still>> stills_;
    std::unordered_map<SizedStamp, Entry<std::shared_ptr<const Picture>>, SizedStampHash> stillPictures_;
    Table<std::shared_ptr<const IndexedVideo>> videos_;
    Table<bool> ends_;
    Table<std::shared_ptr<const CopySource>> copies_;
    Table<std::string> hashes_;
    Table<bool> pictures_;
    Table<std::shared_ptr<const CopiedAudio>> sounds_;
};

} // namespace korvel
