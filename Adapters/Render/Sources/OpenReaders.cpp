/*
 * Keeps decoders open between uses: a Lease takes a matching reader out of the shared list or
 * opens one, and on ending puts it back at the front. Putting back trims from the back to the
 * reader, thread and byte budgets, and starts a watcher that wakes every roomChecked while readers
 * are kept and closes them all under memory pressure. One lock guards the list, the watcher and
 * the room source.
 */
#include "Adapters/Render/Sources/OpenReaders.hpp"

#include "Adapters/Concurrency/Cores.hpp"
#include "Adapters/Concurrency/EngineLifetimes.hpp"
#include "Adapters/Concurrency/FrameMemory.hpp"
#include "Adapters/Concurrency/MemoryRoom.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace korvel {

OpenReaders::Lease::Lease(OpenReaders* home, std::optional<Key> key, std::unique_ptr<VideoFrames::Reader> reader)
    : home_(home), key_(std::move(key)), reader_(std::move(reader)) {}

OpenReaders::Lease::~Lease() { giveBack(); }

OpenReaders::Lease::Lease(Lease&& other) noexcept
    : home_(other.home_), key_(std::move(other.key_)), reader_(std::move(other.reader_)) {
    // A moved-from lease has no home, so its destructor puts nothing back.
    other.home_ = nullptr;
}

OpenReaders::Lease& OpenReaders::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        giveBack();
        home_ = other.home_;
        key_ = std::move(other.key_);
        reader_ = std::move(other.reader_);
        other.home_ = nullptr;
    }
    return *this;
}

void OpenReaders::Lease::giveBack() {
    if (home_ && key_ && reader_) {
        try {
            home_->put(std::move(*key_), std::move(reader_));
        } catch (...) {
            // Not kept: the reader closes here.
        }
    }
    reader_.reset();
    home_ = nullptr;
}

OpenReaders::OpenReaders(Budget budget, Room room)
    : budget_(budget), room_(std::move(room)), refusals_(FrameMemory::refusedSoFar()) {}

OpenReaders::~OpenReaders() {
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
}

void OpenReaders::closeAll() {
    std::list<Entry> closed;
    std::jthread watcher;
    {
        // Entries and watcher are taken out under the lock and closed and joined after it, since
        // the watcher needs the lock to end.
        std::lock_guard g(lock_);
        closed.swap(entries_);
        watcher.swap(watcher_);
        // Stopped under the lock, so it sees the stop before anything else
        // here: a watcher started meanwhile is the only one left running.
        watcher.request_stop();
        watching_ = false;
    }
    if (watcher.joinable()) watcher.join();
    if (!closed.empty()) {
        closed.clear();
        FrameMemory::heapLetGo();
    }
}

OpenReaders::Budget OpenReaders::budgetFor(std::optional<size_t> memory, int cores) {
    constexpr size_t most = size_t{1} << 30;
    // A decoder alone runs a thread a core and one more (libavcodec's choice).
    const int alone = std::max(1, cores) + 1;
    // With 8 cores a decoder runs 9 threads, so 36 in all; an 8 GiB limit gives 512 MiB, a 32 GiB
    // one is capped at 1 GiB, an unknown limit gives 256 MiB.
    return {memory ? std::min(most, *memory / 16) : most / 4, 4 * alone, 8};
}

OpenReaders& OpenReaders::shared() {
    static OpenReaders readers(budgetFor(MemoryRoom::limit(), Cores::count()),
                               MemoryRoom::available);
    // The comma expression registers closeAll once, on first use, so the shared readers close when
    // the last engine ends.
    static const bool released = (EngineLifetimes::onLastEnded([] { readers.closeAll(); }), true);
    (void)released;
    return readers;
}

namespace {
std::unique_ptr<VideoFrames::Reader> reader(const IndexedVideo& video, DynamicRange output, VideoFrames::FrameValues values) {
    return std::make_unique<VideoFrames::Reader>(video.path, video.track, video.color, output, values, video.storedSize);
}
} // namespace

OpenReaders::Lease OpenReaders::unkept(const IndexedVideo& video, DynamicRange output, VideoFrames::FrameValues values) {
    return Lease(nullptr, std::nullopt, reader(video, output, values));
}

OpenReaders::Lease OpenReaders::take(const IndexedVideo& video, DynamicRange output, VideoFrames::FrameValues values) {
    auto stamp = FileStamp::of(video.path);
    // A path with no stamp gets a reader for this lease alone, closed when the lease ends.
    if (!stamp) return unkept(video, output, values);
    // Reuse needs every field equal, the current task's priority too.
    Key key{FileTarget::of(video.path), *stamp, video.track.get(), video.color, output, values,
            BlockingExecutor::currentPriority()};
    {
        std::lock_guard g(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key == key) {
                // The found reader leaves the list, so one reader serves one lease at a time; a
                // new one is opened after the lock is let go.
                auto kept = std::move(it->reader);
                entries_.erase(it);
                return Lease(this, std::move(key), std::move(kept));
            }
        }
    }
    return Lease(this, std::move(key), reader(video, output, values));
}

size_t OpenReaders::size() const {
    std::lock_guard g(lock_);
    return entries_.size();
}

size_t OpenReaders::heldBytes() const {
    std::lock_guard g(lock_);
    size_t bytes = 0;
    for (const auto& e : entries_) bytes += e.bytes;
    return bytes;
}

bool OpenReaders::pressed(bool lookingAtRoom) {
    const size_t refused = FrameMemory::refusedSoFar();
    // A refusal by FrameMemory since the last look is pressure; exchange stores the new count so
    // each is counted once.
    if (refusals_.exchange(refused) != refused) return true;
    if (!lookingAtRoom) return false;
    Room look;
    {
        std::lock_guard g(lock_);
        look = room_;
    }
    // No room source, or a room it can't tell, is no pressure; a room below the byte budget is.
    if (!look) return false;
    const auto room = look();
    return room && *room < budget_.bytes;
}

void OpenReaders::readRoomFrom(Room room) {
    std::lock_guard g(lock_);
    room_ = std::move(room);
}

bool OpenReaders::relieve() { return giveBackIfPressed(true); }

bool OpenReaders::giveBackIfPressed(bool lookingAtRoom) {
    if (!pressed(lookingAtRoom)) return false;
    std::list<Entry> closed; // closed outside the lock
    {
        std::lock_guard g(lock_);
        closed.swap(entries_);
    }
    // Every kept reader closes, not only the oldest, and FrameMemory gives back what it kept.
    closed.clear();
    FrameMemory::giveBackKept();
    FrameMemory::heapLetGo();
    return true;
}

void OpenReaders::put(Key key, std::unique_ptr<VideoFrames::Reader> reader) {
    // The room is read by the watcher alone: files read for every frame
    // would take descriptors from the requests under a tight limit.
    if (giveBackIfPressed(false)) return; // the reader closes with the others
    Entry entry{std::move(key), std::move(reader), 0, 0};
    entry.bytes = entry.reader->heldBytes();
    entry.threads = entry.reader->decoderThreads();
    std::vector<std::unique_ptr<VideoFrames::Reader>> closed; // closed outside the lock
    {
        std::lock_guard g(lock_);
        // The front is the latest returned, so trimming from the back closes the readers unused
        // longest.
        entries_.push_front(std::move(entry));
        // Runs while readers are kept; the one before ended outside the lock.
        if (!watching_) {
            // A watcher here has already cleared watching_ and let go of the lock, so this join
            // can't wait on the lock held here.
            if (watcher_.joinable()) watcher_.join();
            watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
            watching_ = true;
        }
        size_t bytes = 0;
        int threads = 0;
        for (const auto& e : entries_) bytes += e.bytes, threads += e.threads;
        // One reader always stays, however large; with 8 readers allowed, the ninth kept closes
        // the one at the back.
        while (entries_.size() > 1 &&
               (entries_.size() > budget_.readers || threads > budget_.threads || bytes > budget_.bytes)) {
            bytes -= entries_.back().bytes;
            threads -= entries_.back().threads;
            closed.push_back(std::move(entries_.back().reader));
            entries_.pop_back();
        }
    }
    if (!closed.empty()) {
        closed.clear();
        FrameMemory::heapLetGo();
    }
}

void OpenReaders::watch(std::stop_token stop) {
    std::unique_lock g(lock_);
    while (!stop.stop_requested()) {
        if (entries_.empty()) {
            // Cleared under the lock, so a put that follows sees it and starts a new watcher.
            watching_ = false;
            return;
        }
        // The false predicate makes this a plain sleep of roomChecked that a stop cuts short.
        wake_.wait_for(g, stop, std::chrono::duration_cast<std::chrono::milliseconds>(roomChecked), [] { return false; });
        if (stop.stop_requested()) return;
        g.unlock();
        // relieve takes the lock itself, hence the unlock around it; if it emptied the list, the
        // next pass ends the watcher.
        relieve();
        g.lock();
    }
}

} // namespace korvel
