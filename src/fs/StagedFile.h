#pragma once
// A staged file as the rebuild and the extraction read it: opened once, its
// size taken from that open (the rebuild's plan takes it from a first look
// before, and the open must find that file at that size), its bytes read
// through it, and looked at again once read. Its bytes decide whether it
// changed: a stamp that moved (times, links, attributes, or a path that
// leads to another file now) only says to read it again and compare with
// what was stored.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "fs/RangeReader.h"

namespace zedireve::fs {

// "grew from <from> to <to> bytes while it was read", or "shrank ...".
std::string resized_text(std::uint64_t from, std::uint64_t to);

// A first look at a staged file, which sizes it before it is opened: one
// status query of its path (detail::look_regular_file), nothing opened, so
// a pipe is never waited on. What StagedFile::open refuses for its kind (a
// folder, a pipe, a device, a socket) it refuses too.
struct StagedLook {
    FileStamp stamp;         // the regular file found, when error is 0
    int error = 0;           // errno of the failure; EISDIR for a folder, ENOTSUP for another kind
    std::error_code reason;  // the failure as system_error_text tells it
};
StagedLook look_at_staged(const std::filesystem::path& path);

class StagedFile {
public:
    // Opens `path` and takes its stamp from the open; false, errno in
    // reader().error_number(), when it cannot.
    bool open(const std::filesystem::path& path);

    const RangeReader& reader() const { return reader_; }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return opened_.size_bytes; }
    // The failed open as system_error_text tells it.
    std::error_code error_code() const { return reader_.error_code(); }

    // How the open file differs from the one a first look found: empty when
    // it has the looked size and is the same file (device and id; where the
    // disk keeps no lasting ids, as through FUSE, the device alone), else
    // that it grew, shrank or is another file.
    std::string differs_from(const FileStamp& looked) const;

    // How the file's bytes differ now from the size() bytes stored from it,
    // whose lower-case SHA-256 `stored_sha256` gives (called only when the
    // bytes must be compared; an empty digest compares none). Where the open file's stamp moved, its bytes
    // are read again through the open; where the path leads to another file
    // now, that file's bytes are read. Empty when every byte is as stored,
    // whatever happened to times, links, attributes or the name; else why:
    // it grew or shrank, its bytes changed, it was replaced by a file with
    // other bytes, or removed.
    std::string change(const std::function<std::string()>& stored_sha256) const;

private:
    RangeReader reader_;
    std::filesystem::path path_;  // as given to open
    FileStamp opened_;            // the open file's stamp when opened
};

}  // namespace zedireve::fs
