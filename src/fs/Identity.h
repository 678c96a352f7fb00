#pragma once
// Stamps and owners of files, holds on replaced files, and whether a process
// runs (Identity.cpp; linux/ and windows/ forms).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fs/RangeReader.h"

namespace zedireve::fs {

// What a path names now, links followed; nothing when the path cannot be
// examined.
std::optional<FileStamp> read_file_stamp(const std::filesystem::path& path);
// The name of the user who owns the file at `path` (Windows: DOMAIN\name),
// or "uid N" where no name is known; empty when it cannot be examined.
std::string file_owner_name(const std::filesystem::path& path);
// The id of this process.
long this_process_id();

// A writer's hold on the file it is about to replace. Freeing a large file's
// blocks can take a disk a good part of a second (0.3-0.5 s a GiB on an ext4
// volume mounted with discard), and a rename over a file frees the old one
// inside the rename when nothing else has it open. Held across the rename
// and handed to app::release_in_background, the old file is freed
// after the writer has returned. Linux holds a read-only descriptor, except on FUSE,
// which would move an open file it replaces to a hidden name beside it;
// Windows holds nothing, as an open handle would make the replacement fail.
class FileHold {
public:
    FileHold() = default;  // holds nothing
    // A hold on the regular file `file` names now; nothing when there is none.
    static FileHold of(const std::filesystem::path& file);
    FileHold(FileHold&& other) noexcept;
    FileHold& operator=(FileHold&& other) noexcept;
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;
    ~FileHold();  // lets go here

    bool held() const { return handle_ != -1; }
    void release();

private:
    std::intptr_t handle_ = -1;  // descriptor; -1 when nothing is held
};

// False only when no process with the id is running. This process, ids of 0
// or less, and processes that may not be examined count as running.
bool process_running(long pid);
// Whether an open of `file` elsewhere holds it locked, as FileOutput
// holds the temporary it writes (flock on Linux): a temporary whose process
// id names no process here (a writer in another pid namespace) is then still
// in use. False on Windows, where a file being written cannot be removed.
bool file_held_by_writer(const std::filesystem::path& file);

}  // namespace zedireve::fs
