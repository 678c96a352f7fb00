#pragma once
// Files written whole through a temporary file beside the target, flushed,
// then moved over the target in one step.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace zedireve::app {

struct AtomicWriteMessages {
    const char* open_failed;   // the temporary file cannot be created
    const char* write_failed;  // writing, flushing or closing it failed; the temporary is removed
    bool open_failed_names_temp = false;  // the open failure's detail is the temporary's path, else empty
};

// What becomes of the temporary file when the final replacement fails.
enum class TempOnReplaceFailure : bool { Keep, Remove };

// Writes `bytes` as they are into platform::make_unique_temp_path(target, suffix) and
// replaces `target` with it. The write failure carries an empty detail; a failed
// replacement returns platform::atomic_replace_file's failure unchanged.
core::Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                         const std::string& suffix, const AtomicWriteMessages& messages,
                                         TempOnReplaceFailure on_replace_failure);

}  // namespace zedireve::app
