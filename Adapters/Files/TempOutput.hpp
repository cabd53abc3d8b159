#pragma once

#include "korvel-engine/Jobs.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// An output written in a private partial folder beside its final path and
// moved over it in one atomic rename, so the final path holds the old file
// or the whole new one. A journal entry lets a later process sweep what a
// dead one left behind.
//
// The partial folder has a short name of its own (".korvel-partial-" and
// twelve hexadecimal digits), and the writer reaches it through a descriptor
// of the output's folder: any name and path the file system takes for the
// output can be written, however long.
class TempOutput {
public:
    static constexpr std::string_view partialMarker = ".korvel-partial-";

    // Refuses an output path that is a folder (-32003 "<name> is a folder."),
    // so a request can refuse it before any work.
    static void refuseFolder(const std::filesystem::path& final);

    // Creates the folders the output's path lacks, the journal entry, then
    // the partial folder; throws EngineFailure when they can't be made. An
    // entry that can't be written (a full or read-only cache) is left out:
    // the output goes on.
    TempOutput(const std::filesystem::path& final, const std::optional<std::filesystem::path>& journal);
    // An output neither committed nor discarded is discarded.
    ~TempOutput();
    TempOutput(TempOutput&& other) noexcept;
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;
    TempOutput& operator=(TempOutput&&) = delete;

    // Where the writer writes: a path of this process only, through the
    // descriptor of the output's folder.
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& final() const { return final_; }
    const std::optional<std::filesystem::path>& journalEntry() const { return journalEntry_; }

    // How far a commit goes: to the disk (the file's data synced, then the
    // rename, then the folder synced), or no further than the system's cache,
    // for an output that is made again when it is lost.
    enum class Sync { disk, none };

    // The file's data to the disk now, ahead of its commit (which then
    // only renames and syncs the folder): for an output that must be whole
    // on the disk before another one lands. Throws EngineFailure, the
    // output discarded.
    void flush();
    // Throws EngineFailure; the output is discarded when the sync or the
    // replace fails. A folder that can't be synced after the rename fails
    // the commit and takes the rename back: the path holds the old file
    // again, or nothing when there was none (or no second name could be
    // kept for it).
    void commit(Sync sync = Sync::disk);
    // Removes the partial folder, and the folders made for this output when
    // they are empty. The journal entry goes only once the partial folder is
    // gone, so the next start sweeps what could not be removed now.
    void discard() noexcept;

    // Removes the leftovers of engine processes that are gone; never throws.
    static void sweep(const std::filesystem::path& journal) noexcept;
    static bool isFolderWritten(std::string_view entryName, std::string_view path);

private:
    // The entry's file, or nothing when the journal can't take it.
    std::optional<std::filesystem::path> journaled(const std::filesystem::path& journal);
    bool removeFolder() noexcept;
    void closeParent() noexcept;
    // The output discarded, and the failure worded for its file.
    EngineFailure failing(int error, const std::string& doing);

    std::filesystem::path path_, folder_, final_;
    std::optional<std::filesystem::path> journalEntry_;
    std::string id_;
    std::string name_;                          // the final's file name
    std::vector<std::filesystem::path> created_; // folders made for this output, innermost first
    int parent_ = -1;                           // the output's folder
    bool open_ = false;
    bool flushed_ = false;
    bool oldKept_ = false;                      // the old file has a second name in the partial folder
};

// A fresh random UUID in upper-case text.
std::string makeUUID();

} // namespace korvel
