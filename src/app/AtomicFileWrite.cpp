/*
 * Writes the bytes into a uniquely named temporary beside the target, then lets
 * platform::atomic_replace_file swap it in one step; a failed write removes the temporary, and the
 * caller chooses whether a failed replacement does.
 */
#include "app/AtomicFileWrite.h"

#include <fstream>

#include "platform/Platform.h"

namespace zedireve::app {

namespace fs = std::filesystem;

core::Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, const std::string& suffix,
                                         const AtomicWriteMessages& messages,
                                         TempOnReplaceFailure on_replace_failure) {
    using VoidResult = core::Result<void>;
    const fs::path temp = platform::make_unique_temp_path(target, suffix);
    std::error_code ignored;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.is_open())
        return VoidResult::failure(messages.open_failed,
                                   messages.open_failed_names_temp ? platform::to_utf8(temp) : std::string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    out.close();
    // The stream's state after close reflects any failed write, flush or close, so one check
    // covers all three.
    if (!out) {
        fs::remove(temp, ignored);
        return VoidResult::failure(messages.write_failed, "");
    }
    VoidResult replaced = platform::atomic_replace_file(temp, target);
    // With Keep, a failed replacement leaves the written temporary on disk.
    if (!replaced.is_ok() && on_replace_failure == TempOnReplaceFailure::Remove) fs::remove(temp, ignored);
    return replaced;
}

}  // namespace zedireve::app
