#pragma once

#include "Core/Container/MovieBox.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace korvel {

class RandomAccessFile;

// Reads stored sample bytes straight from a file.
namespace StoredSamples {
struct Entry {
    int64_t offset = 0;
    int64_t size = 0;
};

// The bytes of every entry, in order; contiguous entries are read at once.
// Throws EngineFailure: -32001 "<name> can't be read." when the file can't
// be opened or read, -32002 "<name> is cut short or damaged, so its end
// can't be read." when it ends before an entry does.
std::vector<uint8_t> read(std::span<const Entry> entries, const std::filesystem::path& path);
// The same on a file already open.
std::vector<uint8_t> read(std::span<const Entry> entries, const RandomAccessFile& file);
// The same into `into`, which holds exactly the entries' bytes (see size).
void read(std::span<const Entry> entries, const RandomAccessFile& file, std::span<uint8_t> into);
// Throws as read does for an entry whose bytes end past the file's end.
void checkWithin(const Entry& entry, const RandomAccessFile& file);
// Throws as read does when the tables of any of a movie's tracks place a
// stored sample past the file's end: the file was cut after its movie box.
// Tracks whose tables can't be walked, or list more than `limit` samples,
// are left to their readers.
void checkTracksWithin(const MovieBox& movie, const RandomAccessFile& file, uint64_t limit);
// Copies an entry's bytes to `at` in the file open for writing as `fd`.
// Throws as read does, and SystemError when the writing fails.
void copy(const Entry& entry, const RandomAccessFile& file, int fd, int64_t at);
// The entries' bytes together; throws as read does for sizes no file of
// that length holds.
int64_t size(std::span<const Entry> entries, const RandomAccessFile& file);

// Whether a sample's bytes lie in the track's own file rather than in a
// file it refers to.
bool isStored(const MovieTrack& track, const MovieSample& sample);
} // namespace StoredSamples

} // namespace korvel
