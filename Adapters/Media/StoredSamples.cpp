/*
 * Reads, copies and checks the byte ranges of a movie's samples in an already opened file. Each
 * public read first totals its entries through size, which refuses negative, overflowing or
 * oversized lists before any memory is sized. It then merges entries that follow one another into
 * single reads. A short read becomes a cut-short failure and a failed one an unreadable failure,
 * so callers see the same wording whichever function they called.
 */
#include "Adapters/Media/StoredSamples.hpp"

#include "Adapters/Files/FileName.hpp"
#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Media/RandomAccessFile.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "korvel-engine/Jobs.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>

namespace korvel::StoredSamples {

namespace {

EngineFailure unreadable(const std::filesystem::path& path, int error) { return MediaFailure::sourceFailed(error, path); }

EngineFailure cutShort(const std::filesystem::path& path) { return MediaFailure::cutShort(path); }

} // namespace

int64_t size(std::span<const Entry> entries, const RandomAccessFile& file) {
    const auto& path = file.path();
    int64_t total = 0;
    for (const auto& e : entries) {
        // A negative offset is refused here, which also keeps the start of -1 used by read from
        // ever matching an entry.
        if (e.size < 0 || e.offset < 0) throw cutShort(path);
        // Bytes past the end can't be read, whatever the tables claim; asking
        // for them must not cost memory.
        if (__builtin_add_overflow(total, e.size, &total) || total > file.size()) throw cutShort(path);
    }
    return total;
}

void read(std::span<const Entry> entries, const RandomAccessFile& file, std::span<uint8_t> into) {
    const auto& path = file.path();
    if (static_cast<int64_t>(into.size()) != size(entries, file)) throw std::invalid_argument("stored samples: wrong room");
    size_t at = 0;
    // A start of -1 with length 0 matches no valid offset, so the first entry always opens a run;
    // the flush it triggers reads nothing.
    int64_t start = -1, length = 0;
    auto flush = [&] {
        if (length <= 0) return;
        int error = 0;
        switch (file.read(start, static_cast<size_t>(length), into.data() + at, &error)) {
        case RandomAccessFile::Read::whole: break;
        case RandomAccessFile::Read::short_: throw cutShort(path);
        case RandomAccessFile::Read::failed:
        case RandomAccessFile::Read::unwritten: throw unreadable(path, error);
        }
        // Runs fill `into` back to back, in entry order, which the size check above makes exactly
        // full.
        at += static_cast<size_t>(length);
    };
    for (const auto& e : entries) {
        // Runs merge only when an entry begins exactly where the run ends: entries (100,10),
        // (110,5), (200,4) become a 15-byte read at 100 and a 4-byte read at 200.
        if (start + length != e.offset) {
            flush();
            start = e.offset;
            length = 0;
        }
        length += e.size;
    }
    flush();
}

void checkWithin(const Entry& entry, const RandomAccessFile& file) {
    int64_t end = 0;
    if (entry.offset < 0 || entry.size < 0 || __builtin_add_overflow(entry.offset, entry.size, &end) || end > file.size()) {
        throw cutShort(file.path());
    }
}

void checkTracksWithin(const MovieBox& movie, const RandomAccessFile& file, uint64_t limit) {
    for (const auto& track : movie.tracks) {
        // Tracks past the limit, or whose tables throw, are skipped rather than walked.
        if (track.sampleCount() > limit) continue;
        std::vector<MovieSample> samples;
        try {
            samples = track.samples(limit);
        } catch (const MovieBoxError&) {
            continue;
        }
        for (const auto& s : samples) {
            if (isStored(track, s)) checkWithin({s.offset, s.size}, file);
        }
    }
}

void copy(const Entry& entry, const RandomAccessFile& file, int fd, int64_t at) {
    const auto& path = file.path();
    // Called only for its checks: the entry must have no negative field and a size within the
    // file's length; the total is dropped.
    size(std::span(&entry, 1), file);
    int error = 0;
    switch (file.copy(entry.offset, static_cast<size_t>(entry.size), fd, at, &error)) {
    case RandomAccessFile::Read::whole: return;
    case RandomAccessFile::Read::short_: throw cutShort(path);
    case RandomAccessFile::Read::failed: throw unreadable(path, error);
    // The written file's failure, worded by its writer.
    case RandomAccessFile::Read::unwritten: throw SystemError::posix(error, "write");
    }
}

std::vector<uint8_t> read(std::span<const Entry> entries, const RandomAccessFile& file) {
    std::vector<uint8_t> out(static_cast<size_t>(size(entries, file)));
    read(entries, file, out);
    return out;
}

std::vector<uint8_t> read(std::span<const Entry> entries, const std::filesystem::path& path) {
    std::optional<RandomAccessFile> file;
    try {
        file.emplace(path);
    } catch (...) {
        // Any failure to open, whatever its type, is reworded as the source's failure for this
        // path.
        throw MediaFailure::sourceFailed(std::current_exception(), path);
    }
    return read(entries, *file);
}

bool isStored(const MovieTrack& track, const MovieSample& sample) {
    // An out-of-range description index counts as not stored, so its bytes are never checked.
    if (sample.descriptionIndex >= track.sampleEntries.size()) return false;
    uint16_t reference = track.sampleEntries[sample.descriptionIndex].dataReferenceIndex;
    // Without a data reference box the bytes can only be in this file.
    if (track.dataInFile.empty()) return true;
    // Data reference indices count from 1; 0, or one past the list, is not in this file.
    if (reference < 1 || reference > track.dataInFile.size()) return false;
    return track.dataInFile[reference - 1];
}

} // namespace korvel::StoredSamples
