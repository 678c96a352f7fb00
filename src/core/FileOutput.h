#pragma once
// A new file written under a temporary name beside its target and moved into
// place only when complete. The temporary name is created exclusively and
// never through a symbolic link; every way out but a successful commit closes
// and removes it, so a failure leaves whatever stood at the target untouched.
//
//   create -> write... -> [sync] -> close -> commit(replace)
//
// Each step returns false on failure and keeps errno in error_number().
// write_file_atomically runs the whole route for a file written from memory.
//
// Sections: names, FileOutput, the whole-file writer, the test fault.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace zedireve::core {

// "System error N" for errno value N, then ": " and the system's text when it has one.
std::string system_error_text(int error_number);

// target + "." + process id + "." + the steady clock in nanoseconds + suffix:
// a name in the target's folder, so the final rename stays on one volume.
// Nothing is created or tested on disk.
std::filesystem::path unique_temp_path(const std::filesystem::path& target, const std::filesystem::path& suffix);

// Flushes the folder holding `file`, so that a rename into it survives a
// crash; best effort, nothing to do on Windows (moves are written through).
void sync_parent_folder(const std::filesystem::path& file);

class FileOutput {
public:
    FileOutput() = default;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;
    ~FileOutput();

    // Creates unique_temp_path(target, suffix) with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC;
    // a name that exists is retried with a later clock reading.
    bool create(const std::filesystem::path& target, std::string_view suffix);
    // Writes all bytes or fails.
    bool write(const void* data, std::size_t size);
    // The file's data to the disk.
    bool sync();
    // Gives the open file the permission bits of `file` when that is a regular
    // file; best effort, nothing on Windows.
    void keep_permissions_of(const std::filesystem::path& file);
    // Closes the descriptor; a failed close counts as a failed write.
    bool close();
    // Renames the closed temporary file to the target. With `replace` off an
    // existing target stays and the commit fails with EEXIST. The temporary
    // file is removed on failure.
    bool commit(bool replace);
    // Closes and removes the temporary file now.
    void discard();

    int fd() const { return fd_; }
    const std::filesystem::path& temp_path() const { return temp_; }
    // The last name create() tried, also when it failed.
    const std::filesystem::path& attempted_path() const { return attempted_; }
    // A path that opens the file behind the descriptor whatever happens to
    // its name meanwhile; the temporary path when the system has none.
    std::filesystem::path descriptor_path() const;
    int error_number() const { return error_; }
    // system_error_text of error_number().
    std::string error_text() const { return system_error_text(error_); }

private:
    bool fail();  // records errno, returns false

    std::filesystem::path target_;     // final name
    std::filesystem::path temp_;       // the file being written; empty once committed or removed
    std::filesystem::path attempted_;  // last name create() tried
    int fd_ = -1;                      // open descriptor, -1 once closed
    int error_ = 0;                    // errno of the last failed step
};

// ---------------------------------------------------------------------------
// The whole-file writer

// The sentences of a failed rename, as platform::atomic_replace_file words them.
inline constexpr const char* kReplaceTargetFailedMessage = "Failed to atomically replace target file.";
inline constexpr const char* kMoveToTargetFailedMessage = "Failed to move rebuilt file to destination.";

// The failure sentences of one kind of file.
struct AtomicWriteMessages {
    const char* create_failed;              // the temporary file cannot be created
    const char* write_failed;               // writing, flushing or closing it failed
    bool create_failed_names_temp = false;  // that failure's detail is the temporary's path, else the system error
};

// Writes `bytes` into a FileOutput beside `target` (unique_temp_path with
// `suffix`), flushes it to the disk, gives it the permission bits of the file
// it replaces and renames it over `target`. Details carry the system error.
// The target must be a regular file or nothing: anything else (a folder, a
// pipe, a device) fails with kReplaceTargetFailedMessage and "Not a regular
// file: " and its path, before anything is written. A failed rename reads
// kReplaceTargetFailedMessage over an existing target and
// kMoveToTargetFailedMessage onto a new name. On every failure the target is
// as it was and no temporary file remains.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   std::string_view suffix, const AtomicWriteMessages& messages);

// ---------------------------------------------------------------------------
// The test fault

// The steps of a FileOutput that a test can make fail.
enum class FileOutputStep : std::uint8_t { Create, Write, Sync, Close, Commit };

// While one lives, the named step of every FileOutput on the constructing
// thread fails with `error_number` as errno, as if the system had refused it
// (tests run as root, where permissions cannot make a write fail). Faults
// nest; the innermost one that names a step decides it. Tests only.
class FileOutputFault {
public:
    FileOutputFault(FileOutputStep step, int error_number);
    ~FileOutputFault();
    FileOutputFault(const FileOutputFault&) = delete;
    FileOutputFault& operator=(const FileOutputFault&) = delete;

    // True, with errno set, when a fault on this thread names `step`.
    static bool strikes(FileOutputStep step);

private:
    FileOutputStep step_;
    int error_number_;
    FileOutputFault* outer_;  // the fault this one hides, if any
};

}  // namespace zedireve::core
