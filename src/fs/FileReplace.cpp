#include "fs/FileReplace.h"

#include <system_error>

#include "fs/FileOutput.h"
#include "fs/SystemErrorText.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

// --- atomic replacement and copies: FileOutput's one route (replace_with_output) ---

namespace {

using VoidResult = Result<void>;

constexpr const char* kMissingTemp = "Temporary file does not exist for atomic replacement.";
constexpr const char* kCreateDirFailed = "Failed to create target directory.";
constexpr const char* kReplaceFailed = kReplaceTargetFailedMessage;
constexpr const char* kMoveFailed = kMoveToTargetFailedMessage;
constexpr const char* kCopyFailed = kCopyFailedMessage;

}  // namespace

VoidResult atomic_replace_file(const stdfs::path& temp, const stdfs::path& target) {
    if (std::error_code ec; !stdfs::exists(temp, ec)) return VoidResult::failure(kMissingTemp, path_to_utf8(temp));
    // Adopted, the temporary file stays the caller's whatever happens.
    FileOutput out;
    if (!out.adopt(temp, target)) {
        bool target_exists = false;
        if (VoidResult usable = check_replaceable(target, target_exists); !usable.is_ok()) return usable;
        return VoidResult::failure(target_exists ? kReplaceFailed : kMoveFailed,
                                   system_error_text(out.error_code()));
    }
    return replace_with_output(out, target);
}

// The route of a restore's copy: a temporary of our own, which every way out
// but the rename removes, with the rights of the file it replaces (a new
// copy's are the source's, so a read-only source stays read-only).
VoidResult copy_file_verified(const stdfs::path& source, const stdfs::path& destination) {
    std::error_code ec;
    if (const stdfs::path parent = destination.parent_path(); !parent.empty()) {
        stdfs::create_directories(parent, ec);
        if (ec) return VoidResult::failure(kCreateDirFailed, system_error_text(ec));
    }
    FileOutput out;
    if (!out.create(destination, ".copytmp", Creation::PrivateCopy))
        return VoidResult::failure(kCopyFailed, out.error_text());
    out.keep_permissions_of(stdfs::exists(destination, ec) ? destination : source);
    if (VoidResult copied = copy_file_into(source, out); !copied.is_ok()) return copied;
    return replace_with_output(out, destination);
}

}  // namespace zedireve::fs
