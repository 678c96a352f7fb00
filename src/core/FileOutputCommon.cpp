// What the two forms of FileOutput share: temporary names, the whole-file
// writer and the test fault.

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/FileOutput.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace zedireve::core {
namespace fs = std::filesystem;

namespace {

// Innermost live FileOutputFault of this thread, linked outward through outer_; null when none is
// live, so each thread sees only its own faults.
thread_local FileOutputFault* t_innermost_fault = nullptr;

long long process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return ::getpid();
#endif
}

}  // namespace

// The temporary sits beside `target`, in the same folder, under target's name plus "." pid "."
// steady-clock nanoseconds plus `suffix`. Example: "a.img", pid 42, ticks 7, ".tmp" gives
// "a.img.42.7.tmp".
fs::path unique_temp_path(const fs::path& target, const fs::path& suffix) {
    using Native = fs::path::string_type;
    const long long ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const std::string middle = "." + std::to_string(process_id()) + "." + std::to_string(ticks);
    Native name = target.native();
    name.append(middle.begin(), middle.end());
    name += suffix.native();
    return fs::path(std::move(name));
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, std::string_view suffix,
                                   const AtomicWriteMessages& messages) {
    using R = Result<void>;
    // `ec` is not checked: when the status query fails, `replacing` is false and the write goes
    // ahead as a new file.
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    const bool replacing = fs::exists(status);
    if (replacing && !fs::is_regular_file(status))
        return R::failure(kReplaceTargetFailedMessage, "Not a regular file: " + path_to_utf8(target));

    FileOutput out;
    if (!out.create(target, suffix)) {
        return R::failure(messages.create_failed, messages.create_failed_names_temp
                                                      ? path_to_utf8(out.attempted_path())
                                                      : out.error_text());
    }
    if (replacing) out.keep_permissions_of(target);
    // Short-circuit order: the sync runs only after a full write and the close only after a sync;
    // any failure discards the temporary.
    if (!out.write(bytes.data(), bytes.size()) || !out.sync() || !out.close()) {
        out.discard();
        return R::failure(messages.write_failed, out.error_text());
    }
    if (!out.commit(true))
        return R::failure(replacing ? kReplaceTargetFailedMessage : kMoveToTargetFailedMessage, out.error_text());
    // Runs only after a successful commit, so that the folder's record of the move reaches the
    // disk.
    sync_parent_folder(target);
    return R::success();
}

// Pushes itself onto this thread's list and the destructor pops it, so nested faults must end in
// the reverse order of their construction.
FileOutputFault::FileOutputFault(FileOutputStep step, int error_number)
    : step_(step), error_number_(error_number), outer_(t_innermost_fault) {
    t_innermost_fault = this;
}

FileOutputFault::~FileOutputFault() { t_innermost_fault = outer_; }

bool FileOutputFault::strikes(FileOutputStep step) {
    // The search runs from the innermost fault outward, so an inner fault for a step shadows outer
    // ones; a hit sets errno for the caller to report.
    for (const FileOutputFault* f = t_innermost_fault; f != nullptr; f = f->outer_) {
        if (f->step_ == step) {
            errno = f->error_number_;
            return true;
        }
    }
    return false;
}

}  // namespace zedireve::core
