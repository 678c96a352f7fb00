#pragma once
// A staged file as the rebuild and the extraction read it: opened once, its
// size taken from that open, its bytes read through it, and looked at again
// once read, so that a file that grew, shrank, was rewritten or replaced
// meanwhile is refused rather than stored in part.

#include <cstdint>
#include <filesystem>
#include <string>

#include "fs/RangeReader.h"

namespace zedireve::fs {

// "grew from <from> to <to> bytes while it was read", or "shrank ...".
std::string resized_text(std::uint64_t from, std::uint64_t to);

class StagedFile {
public:
    // Opens `path` and takes its stamp from the open; false, errno in
    // reader().error_number() (or of the failed stamp), when it cannot.
    bool open(const std::filesystem::path& path);

    const RangeReader& reader() const { return reader_; }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return opened_.size_bytes; }
    // The failed open as system_error_text tells it.
    std::error_code error_code() const;

    // How the file differs now from the one opened: it grew or shrank, was
    // written to, or its path leads elsewhere (replaced or removed). Empty
    // when it is as it was.
    std::string change() const;

private:
    RangeReader reader_;
    std::filesystem::path path_;  // as given to open
    FileStamp opened_;            // the open file's stamp when opened
    int stamp_error_ = 0;         // errno of a failed stamp after a good open
};

}  // namespace zedireve::fs
