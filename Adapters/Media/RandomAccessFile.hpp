#pragma once

#include "Core/Container/MovieBox.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace korvel {

// A file opened for reads at offsets, with the top-level layout of movie
// files (MP4, MOV) read on demand.
class RandomAccessFile {
public:
    // Throws SystemError when the file can't be opened.
    explicit RandomAccessFile(const std::filesystem::path& path);
    // Takes over a descriptor already open for reading, such as a scratch
    // file removed at once; `path` names it in messages. Throws SystemError
    // when it is no regular file.
    RandomAccessFile(int fd, const std::filesystem::path& path);
    ~RandomAccessFile();
    RandomAccessFile(const RandomAccessFile&) = delete;
    RandomAccessFile& operator=(const RandomAccessFile&) = delete;

    int64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }
    // The descriptor it reads through, for readers that share the opening.
    int descriptor() const { return fd_; }

    // `unwritten`: a copy's written side failed, not this file.
    enum class Read { whole, short_, failed, unwritten };
    // Reads exactly `count` bytes at `offset`; `error` receives errno on failure.
    Read read(int64_t offset, size_t count, uint8_t* into, int* error = nullptr) const;
    // Copies exactly `count` bytes at `offset` to `at` in the file open for
    // writing as `fd`, within the kernel where it can; the same answers, or
    // `unwritten` with the written file's errno.
    Read copy(int64_t offset, size_t count, int fd, int64_t at, int* error = nullptr) const;

    // The top level starts like a movie file. These three throw SystemError
    // when a read fails.
    bool isMovieFile() const;
    // A box of that type at the top level.
    bool hasTopLevelBox(std::string_view type) const;
    // The parsed movie box; nothing when the file has none. Throws MovieBoxError.
    std::optional<MovieBox> movieBox() const;

private:
    MovieFileLayout::Reader reader() const;

    std::filesystem::path path_;
    int fd_ = -1;
    int64_t size_ = 0;
};

} // namespace korvel
