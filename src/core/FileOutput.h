#pragma once
// A new file written under a temporary name beside its target and moved into
// place only when complete. The temporary name is created exclusively and
// never through a symbolic link; every way out but a successful commit closes
// and removes it, so a failure leaves whatever stood at the target untouched.
//
//   create -> write... -> [sync] -> close -> commit(replace)
//
// Each step returns false on failure and keeps errno in error_number().

#include <filesystem>
#include <string>
#include <string_view>

namespace zedireve::core {

// "System error N" for errno value N, then ": " and the system's text when it has one.
std::string system_error_text(int error_number);

class FileOutput {
public:
    FileOutput() = default;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;
    ~FileOutput();

    // Creates target + "." + pid + "." + clock + "." + serial + suffix, with
    // O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC; a name that exists is retried.
    bool create(const std::filesystem::path& target, std::string_view suffix);
    // Writes all bytes or fails.
    bool write(const void* data, std::size_t size);
    // The file's data to the disk.
    bool sync();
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
    // A path that opens the file behind the descriptor whatever happens to
    // its name meanwhile; the temporary path when the system has none.
    std::filesystem::path descriptor_path() const;
    int error_number() const { return error_; }
    // system_error_text of error_number().
    std::string error_text() const { return system_error_text(error_); }

private:
    bool fail();  // records errno, returns false

    std::filesystem::path target_;  // final name
    std::filesystem::path temp_;    // the file being written; empty once committed or removed
    int fd_ = -1;                   // open descriptor, -1 once closed
    int error_ = 0;                 // errno of the last failed step
};

}  // namespace zedireve::core
