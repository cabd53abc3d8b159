#pragma once

#include "Adapters/Concurrency/BlockingExecutor.hpp"
#include "Adapters/Files/FileTarget.hpp"
#include "Adapters/Files/FileStamp.hpp"
#include "Adapters/Render/Sources/VideoFrames.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace korvel {

// Readers kept open between single frames and preview windows drawn from the
// same source, so a later frame of the same stretch continues the running
// decoder instead of starting at its sync sample again, and a later window
// starts with a decoder whose threads and pictures are made. Each reader is
// lent to one caller at a time. They stay open across a user's pauses, as
// many as a budget of memory and decoder threads holds (each frame thread of
// a kept decoder holds pictures of its own), the least recently used going
// first; all of them go back when the system runs short of memory.
class OpenReaders {
public:
    struct Key {
        FileTarget identity;
        FileStamp stamp;
        const VideoTrack* track = nullptr; // kept alive by the reader
        std::optional<AssetColor> color;
        DynamicRange output = DynamicRange::sdr;
        VideoFrames::FrameValues values = VideoFrames::FrameValues::picture;
        // A decoder's threads keep the priority they were made at: a reader
        // serves requests of that priority only.
        TaskPriority priority = TaskPriority::userInitiated;
        bool operator==(const Key&) const = default;
    };

    // A reader for one caller; it goes back to its cache when the lease
    // ends, unless dropped.
    class Lease {
    public:
        Lease() = default;
        Lease(OpenReaders* home, std::optional<Key> key, std::unique_ptr<VideoFrames::Reader> reader);
        ~Lease();
        Lease(Lease&&) noexcept;
        Lease& operator=(Lease&&) noexcept;
        VideoFrames::Reader* operator->() const { return reader_.get(); }
        explicit operator bool() const { return reader_ != nullptr; }
        // Closes the reader instead of keeping it, as after a failure.
        void drop() { reader_.reset(); }

    private:
        void giveBack();
        OpenReaders* home_ = nullptr;
        std::optional<Key> key_;
        std::unique_ptr<VideoFrames::Reader> reader_;
    };

    // What the kept readers hold together at most; the newest is kept even
    // alone over it, as the likeliest asked for next.
    struct Budget {
        size_t bytes = 0; // their pictures (VideoFrames::Reader::heldBytes)
        int threads = 0;  // their decoders' threads
        size_t readers = 0;
    };
    // The memory the system has to give now (MemoryRoom::available);
    // nothing when it can't tell.
    using Room = std::function<std::optional<size_t>()>;
    // How often the room is looked at while readers are kept.
    static constexpr std::chrono::seconds roomChecked{2};

    OpenReaders(Budget budget, Room room);
    ~OpenReaders();
    OpenReaders(const OpenReaders&) = delete;
    OpenReaders& operator=(const OpenReaders&) = delete;

    // The process-wide cache of the frames and windows drawn, its budget
    // made by `budgetFor` from the memory limit and the cores.
    static OpenReaders& shared();
    // A sixteenth of the memory the process may hold, at most 1 GiB; the
    // threads of four decoders running on every core (so four readers of
    // large pictures, each a 1080p one's 70 MB or so); eight readers.
    static Budget budgetFor(std::optional<size_t> memory, int cores);
    // A reader that is not kept, for a render that reads with its own.
    static Lease unkept(const IndexedVideo& video, DynamicRange output, VideoFrames::FrameValues values);

    // A kept reader of the same file, unchanged, read the same way; else a
    // new one. A file whose attributes can't be read gets a reader that is
    // not kept.
    Lease take(const IndexedVideo& video, DynamicRange output, VideoFrames::FrameValues values);
    // Readers kept now, and the bytes of their pictures.
    size_t size() const;
    size_t heldBytes() const;
    // Closes the kept readers and ends the thread that watches the room; a
    // reader kept later starts it again.
    void closeAll();
    // When the system has less memory to give than the budget's bytes, or
    // refused a frame buffer since the last look, closes every kept reader
    // and gives back the frame buffers kept: true then. Its thread asks every
    // `roomChecked` while readers are kept; a reader given back after a
    // refusal is closed with the others.
    bool relieve();

    // Reads the room from `room` from now on, as a test hands in what the
    // system has to give.
    void readRoomFrom(Room room);

private:
    struct Entry {
        Key key;
        std::unique_ptr<VideoFrames::Reader> reader;
        size_t bytes = 0;
        int threads = 0;
    };
    void put(Key key, std::unique_ptr<VideoFrames::Reader> reader);
    bool pressed(bool lookingAtRoom);
    bool giveBackIfPressed(bool lookingAtRoom);
    void watch(std::stop_token stop);

    const Budget budget_;
    Room room_; // under lock_
    std::atomic<size_t> refusals_; // frame buffers refused as of the last look
    mutable std::mutex lock_;
    std::condition_variable_any wake_; // the watcher, when it is stopped
    std::list<Entry> entries_; // most recently used first
    std::jthread watcher_;
    bool watching_ = false; // watcher_ runs
};

} // namespace korvel
