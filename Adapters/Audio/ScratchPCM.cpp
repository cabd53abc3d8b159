/*
 * Stores PCM in unlinked scratch files. File is a fixed-size, random-access PCMStore laid out
 * channel after channel. Spool::File is an append-only PCMSource written in blocks. Spool holds
 * samples in memory until a limit in samples is passed, then spills them, and everything after, to
 * a Spool::File; finish hands back whichever holds the sound. readFully and writeFully retry
 * interrupted calls and turn errors into worded failures through fail.
 */
#include "Adapters/Audio/ScratchPCM.hpp"

#include "Adapters/Files/MediaFailure.hpp"
#include "Adapters/Files/ProcessTempFile.hpp"
#include "Adapters/Files/SystemError.hpp"
#include "korvel-engine/Jobs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace korvel::ScratchPCM {

namespace {

// Worded here: the client never named these files, so no sentence about its
// paths fits them.
// `whose` names the work the files serve: "mix", "transcript".
[[noreturn]] void fail(int error, std::string_view doing, std::string_view whose = "mix") {
    // The underlying error is logged before it is replaced by a worded failure.
    MediaFailure::log(MediaFailure::chain(std::make_exception_ptr(SystemError::posix(error, doing))), doing);
    const std::string files = "The " + std::string(whose) + "'s scratch files";
    // The checks run in order: a full disk first, then any read, then permission-like write
    // errors, then a generic write failure.
    if (error == ENOSPC || error == EDQUOT)
        throw EngineFailure::diskFull("There isn't enough room on the disk for the " + std::string(whose) + "'s scratch files.");
    if (doing.starts_with("read")) throw EngineFailure::internalError(files + " could not be read.");
    if (error == EROFS || error == EACCES || error == EPERM)
        throw EngineFailure::writeFailed(files + " can't be saved there, because that place can't be written to.");
    throw EngineFailure::writeFailed(files + " could not be written.");
}

// A scratch file no other process can see: unlinked as soon as it is open.
int openUnlinked(const fs::path& folder, std::string_view whose = "mix") {
    const fs::path path = ProcessTempFile::pathFor("mix", "pcm", folder);
    const int fd = ProcessTempFile::create(path);
    if (fd < 0) fail(errno, "create " + path.string(), whose);
    ::unlink(path.c_str());
    return fd;
}

// Counts the bytes reads ask for. They are added before reading, so failed reads count too;
// relaxed order is enough because only the total is read.
std::atomic<int64_t> readSoFar{0};

void readFully(int fd, off_t at, float* out, int64_t count, std::string_view whose = "mix") {
    readSoFar.fetch_add(count * static_cast<int64_t>(sizeof(float)), std::memory_order_relaxed);
    auto* p = reinterpret_cast<char*>(out);
    size_t left = static_cast<size_t>(count) * sizeof(float);
    while (left > 0) {
        // pread leaves the file offset alone, so several threads can read through one descriptor
        // at once.
        const ssize_t n = ::pread(fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "read a scratch file", whose);
        // Reaching the end of the file before the count is met is treated as an I/O error.
        if (n == 0) fail(EIO, "read a scratch file", whose);
        p += n;
        at += n;
        left -= static_cast<size_t>(n);
    }
}

void writeFully(int fd, off_t at, const float* in, int64_t count, std::string_view whose = "mix") {
    const auto* p = reinterpret_cast<const char*>(in);
    size_t left = static_cast<size_t>(count) * sizeof(float);
    while (left > 0) {
        const ssize_t n = ::pwrite(fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "write a scratch file", whose);
        p += n;
        at += n;
        left -= static_cast<size_t>(n);
    }
}

// Channel after channel, each `frames` floats: reading one channel's block is one call.
class File : public PCMStore {
public:
    File(int channels, int64_t frames, const fs::path& folder)
        : channels_(channels), frames_(frames), fd_(openUnlinked(folder)) {
        // Unwritten stretches read as silence and take no room on disk.
        if (::ftruncate(fd_, static_cast<off_t>(channels) * frames * static_cast<off_t>(sizeof(float))) != 0) {
            // errno is saved because close can overwrite it.
            const int e = errno;
            ::close(fd_);
            fail(e, "create the mix's scratch file");
        }
    }
    ~File() override { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int64_t frameCount() const override { return frames_; }
    int channelCount() const override { return channels_; }

    void read(int c, int64_t from, int64_t count, float* out) const override {
        readFully(fd_, offset(c, from), out, count);
    }

    void write(int c, int64_t from, int64_t count, const float* in) override {
        writeFully(fd_, offset(c, from), in, count);
    }

private:
    off_t offset(int c, int64_t frame) const {
        // Example: two channels of 48000 frames put channel 1, frame 10 at (48000 + 10) × 4 =
        // 192040 bytes.
        return (static_cast<off_t>(c) * frames_ + frame) * static_cast<off_t>(sizeof(float));
    }

    int channels_;
    int64_t frames_;
    int fd_ = -1;
};

} // namespace

// Blocks of blockFrames frames one after another, each channel after
// channel, so the file grows at its end and a channel's stretch is a few
// reads. A block is gathered in memory before it is written.
class Spool::File : public PCMSource {
public:
    File(int channels, const fs::path& folder, std::string whose)
        : channels_(channels), block_(static_cast<size_t>(channels)), whose_(std::move(whose)),
          fd_(openUnlinked(folder, whose_)) {
        for (auto& c : block_) c.reserve(static_cast<size_t>(B));
    }
    ~File() override { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int64_t frameCount() const override { return frames_; }
    int channelCount() const override { return channels_; }

    void read(int c, int64_t from, int64_t count, float* out) const override {
        while (count > 0) {
            // A read is split at block boundaries, since each block stores its channels apart.
            const int64_t block = from / B, at = from % B;
            const int64_t n = std::min(count, B - at);
            readFully(fd_, offset(block, c, at), out, n, whose_);
            from += n;
            out += n;
            count -= n;
        }
    }

    void append(const std::vector<std::span<const float>>& piece) {
        size_t done = 0;
        const size_t total = piece.empty() ? 0 : piece[0].size();
        while (done < total) {
            // Takes at most what still fits in the current block, so a block is written as soon as
            // it fills.
            const size_t n = std::min(total - done, static_cast<size_t>(B) - block_[0].size());
            for (size_t c = 0; c < block_.size(); ++c) {
                // A piece with fewer channels than the file fills the remaining channels from its
                // first one.
                const auto& in = c < piece.size() ? piece[c] : piece[0];
                block_[c].insert(block_[c].end(), in.begin() + static_cast<std::ptrdiff_t>(done),
                                 in.begin() + static_cast<std::ptrdiff_t>(done + n));
            }
            done += n;
            if (block_[0].size() == static_cast<size_t>(B)) flush();
        }
    }

    // Writes what is gathered of the last block; no more is appended after.
    void flush() {
        const int64_t n = static_cast<int64_t>(block_[0].size());
        if (n == 0) return;
        // frames_ is a multiple of B here only while every earlier flush was of a full block; that
        // is why nothing may be appended after a partial flush.
        const int64_t block = frames_ / B;
        for (size_t c = 0; c < block_.size(); ++c) {
            writeFully(fd_, offset(block, static_cast<int>(c), 0), block_[c].data(), n, whose_);
            block_[c].clear();
        }
        frames_ += n;
    }

private:
    static constexpr int64_t B = PCMSources::blockFrames;

    off_t offset(int64_t block, int c, int64_t at) const {
        // Block k, channel c begins at (k × channels + c) × B floats. In stereo, frame B + 5 of
        // channel 1 is at ((1 × 2 + 1) × B + 5) × 4 bytes.
        return ((block * channels_ + c) * B + at) * static_cast<off_t>(sizeof(float));
    }

    int channels_;
    int64_t frames_ = 0;
    std::vector<std::vector<float>> block_;
    std::string whose_;
    int fd_ = -1;
};

Spool::Spool(int channels, int64_t heldSamples, std::string whose)
    : channels_(channels), limit_(heldSamples), held_(std::vector<std::vector<float>>(static_cast<size_t>(channels))),
      whose_(std::move(whose)) {}

Spool::~Spool() = default;

// Counts samples across all channels; it is zero once spilled, since nothing stays in memory.
int64_t Spool::heldSamples() const { return file_ ? 0 : held_.frameCount() * channels_; }

void Spool::append(const std::vector<std::span<const float>>& piece) {
    if (piece.empty()) return;
    const int64_t frames = static_cast<int64_t>(piece[0].size());
    // The limit is on samples, frames times channels. Example: stereo with a limit of 1,000,000
    // samples, 400,000 held frames plus 200,000 new ones make 1,200,000 samples and spill.
    if (!file_ && (held_.frameCount() + frames) * channels_ > limit_) spill();
    if (file_) {
        file_->append(piece);
        return;
    }
    for (size_t c = 0; c < held_.channels.size(); ++c) {
        const auto& in = c < piece.size() ? piece[c] : piece[0];
        held_.channels[c].insert(held_.channels[c].end(), in.begin(), in.end());
    }
}

void Spool::spill() {
    // The spill goes to the default scratch folder. The held sound is copied to the file, and
    // resetting held_ then releases its memory.
    file_ = std::make_shared<File>(channels_, ProcessTempFile::defaultFolder(), whose_);
    std::vector<std::span<const float>> all;
    for (const auto& c : held_.channels) all.emplace_back(c);
    file_->append(all);
    held_ = PCMAudio(std::vector<std::vector<float>>(static_cast<size_t>(channels_)));
}

PCMSources::Source Spool::finish() {
    if (file_) {
        file_->flush();
        // Moving the pointer out leaves the spool holding nothing.
        return std::move(file_);
    }
    // Hands over the held sound and leaves empty channels behind.
    return PCMSources::holding(std::exchange(held_, PCMAudio(std::vector<std::vector<float>>(static_cast<size_t>(channels_)))));
}

std::shared_ptr<PCMStore> make(int channels, int64_t frames, const fs::path& folder) {
    return std::make_shared<File>(channels, frames, folder);
}

// The total covers the reads of every scratch file in the process, from both kinds of file.
int64_t bytesRead() { return readSoFar.load(std::memory_order_relaxed); }

PCMStores inScratchFolder() {
    return [](int channels, int64_t frames) { return make(channels, frames, ProcessTempFile::defaultFolder()); };
}

} // namespace korvel::ScratchPCM
