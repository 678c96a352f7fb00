// What the two forms of FileOutput share: temporary names, the steps of a
// FileOutput, copies, the whole-file writer and the test fault.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fs/FileOutput.h"
#include "fs/RangeReader.h"
#include "fs/Wait.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace zedireve::fs {
namespace stdfs = std::filesystem;

namespace {

// Head of this thread's stack of FileOutputFault objects. Each constructor pushes itself here and
// each destructor restores its outer fault, so a fault only affects steps run on the thread that
// made it.
thread_local FileOutputFault* t_innermost_fault = nullptr;

// The owner number written into each temporary name; parse_unique_temp_name reads it back as
// TempNameParts' owner.
long long process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return ::getpid();
#endif
}

}  // namespace

// Shortens a native name to at most `room` units, backing up so the cut never splits a character.
// Example on POSIX: "aé" is the bytes 'a', 0xC3, 0xA9; with room 2, name[2] is a continuation
// byte, so cut drops to 1 and the result is "a". The result can therefore be shorter than `room`.
stdfs::path::string_type cut_file_name(const stdfs::path::string_type& name, std::size_t room) {
    if (name.size() <= room) return name;
    std::size_t cut = room;
#ifdef _WIN32
    // Not between the two halves of a surrogate pair.
    if (cut > 0 && name[cut - 1] >= 0xD800 && name[cut - 1] <= 0xDBFF) --cut;
#else
    // Not before a continuation byte of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
#endif
    return name.substr(0, cut);
}

// Builds "<target>.<pid>.<steady-clock nanoseconds><suffix>". For example, pid 4242, ticks 9000
// and suffix ".tmp" turn "/d/report" into "/d/report.4242.9000.tmp". Two calls only differ if the
// clock has moved between them, so callers retry on an existing name.
stdfs::path unique_temp_path(const stdfs::path& target, const stdfs::path& suffix) {
    using Native = stdfs::path::string_type;
    const long long ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::string middle(1, '.');  // appended: GCC 12 warns -Wrestrict on "." + string
    middle += std::to_string(process_id());
    middle += '.';
    middle += std::to_string(ticks);
    const std::size_t tail = middle.size() + suffix.native().size();
    const Native file_name = target.filename().native();
    Native name = target.native();
    // Only the final component is cut, and only when it would overflow. If the tail alone reaches
    // the limit, nothing is cut, because `kLongestFileName - tail` would leave no room.
    if (file_name.size() + tail > kLongestFileName && tail < kLongestFileName) {
        // Drops the file name and keeps the folder part of the path, so the cut name can be
        // appended in its place.
        name.resize(name.size() - file_name.size());
        name += cut_file_name(file_name, kLongestFileName - tail);
    }
    name.append(middle.begin(), middle.end());
    name += suffix.native();
    return stdfs::path(std::move(name));
}

// Tells whether `target_part`, as parsed from `temp_name`, is `target_name` itself or the cut that
// unique_temp_path would have made of it. `tail` is the length of the ".pid.tick" middle plus the
// suffix. A cut match counts only if the full name plus that tail really overflowed and cutting it
// to the same room gives exactly `target_part`.
bool temp_name_made_for(const stdfs::path& temp_name, const stdfs::path& target_part, const stdfs::path& target_name) {
    if (target_part == target_name) return true;
    if (target_part.native().size() >= temp_name.native().size()) return false;
    const std::size_t tail = temp_name.native().size() - target_part.native().size();
    if (tail >= kLongestFileName) return false;
    return target_name.native().size() + tail > kLongestFileName &&
           cut_file_name(target_name.native(), kLongestFileName - tail) == target_part.native();
}

// Reverses unique_temp_path. It strips the suffix, reads the tick digits (allowing a '-' sign
// before them), requires a dot, reads the pid digits, and requires another dot with a non-empty
// name before it. Example: "report.4242.9000.tmp" with ".tmp" gives target_name "report" and owner
// 4242. Any other shape gives nullopt.
std::optional<TempNameParts> parse_unique_temp_name(const stdfs::path& file_name, const stdfs::path& suffix) {
    // Native text throughout (UTF-16 on Windows), so that any name compares exactly.
    using Native = stdfs::path::string_type;
    const Native& name = file_name.native();
    const Native& tail = suffix.native();
    if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    std::size_t end = name.size() - tail.size();
    const auto is_digit = [](auto unit) { return unit >= '0' && unit <= '9'; };
    // Digits back to a dot; `start` is where they begin.
    const auto digits_before = [&](std::size_t stop) -> std::optional<std::size_t> {
        std::size_t start = stop;
        while (start > 0 && is_digit(name[start - 1])) --start;
        // No digits, or digits reaching the start of the name, fail: a name must precede them.
        if (start == stop || start == 0) return std::nullopt;
        return start;
    };
    std::optional<std::size_t> tick = digits_before(end);
    if (!tick) return std::nullopt;
    std::size_t before_tick = *tick;
    // std::to_string writes a minus sign for a negative tick count, so a sign is accepted here.
    if (name[before_tick - 1] == '-') --before_tick;
    if (before_tick == 0 || name[before_tick - 1] != '.') return std::nullopt;
    const std::optional<std::size_t> pid = digits_before(before_tick - 1);
    // `*pid - 1 == 0` rejects a name whose target part would be empty, such as ".4242.9000.tmp".
    if (!pid || name[*pid - 1] != '.' || *pid - 1 == 0) return std::nullopt;
    const std::size_t pid_digits = before_tick - 1 - *pid;
    // Eighteen decimal digits always fit in a long long, so the loop below cannot overflow.
    if (pid_digits > 18) return std::nullopt;
    long long owner = 0;
    for (std::size_t i = *pid; i < before_tick - 1; ++i) owner = owner * 10 + (name[i] - '0');
    return TempNameParts{stdfs::path(Native(name, 0, *pid - 1)), owner};
}

// ---------------------------------------------------------------------------
// FileOutput's steps over the system's calls of linux/FileOutput.cpp and windows/FileOutput.cpp

namespace {

// How many fresh names create and link_as try while each one they pick already exists (EEXIST).
constexpr int kCreateAttempts = 16;

// A suffix given as UTF-8 text, as a path.
stdfs::path suffix_as_path(std::string_view suffix) { return stdfs::path(std::u8string(suffix.begin(), suffix.end())); }

}  // namespace

// Destroying an unfinished output closes its files and removes the temporary it created.
FileOutput::~FileOutput() { discard(); }

// ---------------------------------------------------------------------------
// The names this process holds

namespace {

// The file names of the temporaries and marks that FileOutputs of this
// process hold, each as often as it is held.
std::mutex g_held_mutex;
// A multiset counts each holder, so set_held erases one copy at a time and a name stays held while
// any FileOutput still holds it. Entries are final components only, not folders. Access it only
// under g_held_mutex.
std::multiset<stdfs::path::string_type>& held_names() {
    static std::multiset<stdfs::path::string_type> names;
    return names;
}

}  // namespace

// Only the final component is compared, so the same name in another folder also counts as held.
bool temporary_held_here(const stdfs::path& file_name) {
    const std::lock_guard<std::mutex> lock(g_held_mutex);
    return held_names().contains(file_name.filename().native());
}

// Moves one registration: it removes one copy of the slot's old name, stores the new path, and
// registers that name. An empty path means the slot holds nothing.
void FileOutput::set_held(stdfs::path& slot, stdfs::path path) {
    const std::lock_guard<std::mutex> lock(g_held_mutex);
    std::multiset<stdfs::path::string_type>& names = held_names();
    if (!slot.empty()) {
        const auto it = names.find(slot.filename().native());
        if (it != names.end()) names.erase(it);
    }
    slot = std::move(path);
    if (!slot.empty()) names.insert(slot.filename().native());
}

void FileOutput::set_temp(stdfs::path path) { set_held(temp_, std::move(path)); }

// Renames the temporary to a new suffix and keeps its ".pid.tick" middle, so
// "report.4242.9000.tmp" becomes "report.4242.9000.part". Only a name made by create, with its
// suffix still parseable, qualifies; otherwise it fails with EINVAL. The file is closed first. The
// target part is re-cut for the new tail, so a part that was already cut never grows back.
// move_to_free_name never replaces an existing file.
bool FileOutput::rename_suffix(std::string_view suffix) {
    using Native = stdfs::path::string_type;
    const std::optional<TempNameParts> parts =
        temp_.empty() || suffix_.empty() ? std::nullopt : parse_unique_temp_name(temp_.filename(), suffix_);
    if (!parts) {
        errno = EINVAL;
        return fail();
    }
    if (!close()) return false;
    const Native name = temp_.filename().native();
    const Native target_part = parts->target_name.native();
    // The text between the target part and the old suffix, i.e. ".pid.tick".
    const Native middle = name.substr(target_part.size(), name.size() - target_part.size() - suffix_.native().size());
    const stdfs::path new_suffix = suffix_as_path(suffix);
    const std::size_t tail = middle.size() + new_suffix.native().size();
    Native renamed = tail < kLongestFileName ? cut_file_name(target_part, kLongestFileName - tail) : target_part;
    renamed += middle;
    renamed += new_suffix.native();
    const stdfs::path to = temp_.parent_path() / stdfs::path(std::move(renamed));
    if (!move_to_free_name(to)) return fail();
    set_temp(to);
    suffix_ = new_suffix;
    return true;
}

// Records errno as the error, so errno must be set before the call. Moves any pending move error
// into move_error_ and clears names_ran_out_. It always returns false, so callers can write
// `return fail()` or `ok || fail()`.
bool FileOutput::fail() {
    error_ = errno;
    names_ran_out_ = false;
    move_error_ = failed_move_;
    failed_move_ = 0;
    return false;
}

// Forgets any earlier file, then tries up to kCreateAttempts fresh names. Only EEXIST leads to
// another try; any other error stops at once.
bool FileOutput::create(const stdfs::path& target, std::string_view suffix, Creation how) {
    discard();
    target_ = target;
    const stdfs::path suffix_path = suffix_as_path(suffix);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        attempted_ = unique_temp_path(target, suffix_path);
        // The fault is checked before anything touches the disk, so a test can fail this step
        // cleanly.
        if (FileOutputFault::strikes(FileOutputStep::Create)) return fail();
        const int fd = open_new(attempted_, how);
        if (fd >= 0) {
            fd_ = fd;
            set_temp(attempted_);
            suffix_ = suffix_path;
            owns_temp_ = true;
            rights_given_ = false;
            rights_note_.clear();
            rights_source_.clear();
            return true;
        }
        if (errno != EEXIST) return fail();
    }
    // fail() clears names_ran_out_, so the flag must be set after it.
    fail();
    names_ran_out_ = true;
    return false;
}

// Takes an existing file as the output. owns_temp_ is false, so discard forgets the file without
// removing it. The cleared suffix makes rename_suffix refuse with EINVAL.
bool FileOutput::adopt(const stdfs::path& file, const stdfs::path& target) {
    discard();
    target_ = target;
    attempted_ = file;
    const int fd = open_existing(file);
    if (fd < 0) return fail();
    fd_ = fd;
    set_temp(file);
    suffix_.clear();
    owns_temp_ = false;
    rights_given_ = false;
    rights_note_.clear();
    rights_source_.clear();
    return true;
}

bool FileOutput::write(const void* data, std::size_t size) {
    // Empty writes skip the fault and always succeed. Partial writes are looped until every byte
    // is written.
    if (size > 0 && FileOutputFault::strikes(FileOutputStep::Write)) return fail();
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const long long n = write_some(fd_, p, size);
        if (n < 0) return fail();
        if (n == 0) {  // no progress and no error: treat as a full device
            errno = ENOSPC;
            return fail();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FileOutput::sync() {
    if (FileOutputFault::strikes(FileOutputStep::Sync)) return fail();
    // A failed sync records errno through fail().
    return sync_descriptor(fd_) || fail();
}

bool FileOutput::close() {
    // Already closed counts as success, so close is safe to call again, as rename_suffix, commit
    // and link_as do.
    if (fd_ < 0) return true;
    const int fd = fd_;
    // The descriptor is marked closed before closing, so a failed close is never retried and
    // discard will not close the number a second time.
    fd_ = -1;
    if (FileOutputFault::strikes(FileOutputStep::Close)) {
        // Under an injected fault the descriptor is still closed, but the fault's errno is put
        // back afterwards so fail() records it.
        const int saved = errno;
        close_descriptor(fd);
        errno = saved;
        return fail();
    }
    return close_descriptor(fd) || fail();
}

void FileOutput::keep_permissions_of(const stdfs::path& file) {
    // Both keep_ methods record the source and the privacy flag before calling keep_rights_of;
    // they differ only in that flag.
    rights_source_ = file;
    rights_private_ = false;
    keep_rights_of(file, false);
}

void FileOutput::keep_privacy_of(const stdfs::path& file) {
    rights_source_ = file;
    rights_private_ = true;
    keep_rights_of(file, true);
}

// A second descriptor, duplicated from fd_, that stays open after close(). It is made once; later
// calls return true. It needs an open fd_, otherwise the call fails with EBADF.
bool FileOutput::keep_held() {
    if (hold_ != -1) return true;
    if (fd_ < 0) {
        errno = EBADF;
        return fail();
    }
    hold_ = duplicate_hold(fd_);
    return hold_ != -1 || fail();
}

void FileOutput::let_go_of_hold() {
    if (hold_ == -1) return;
    close_hold(hold_);
    hold_ = -1;
}

// Each file is let go before its name goes: FUSE would keep an open file
// removed under a hidden name, and Windows refuses to remove one.
void FileOutput::discard() {
    if (fd_ >= 0) {
        close_descriptor(fd_);
        fd_ = -1;
    }
    let_go_of_hold();
    if (!temp_.empty()) {
        // Only a temporary this object created is removed; an adopted file is only forgotten.
        // Clearing the slot also removes its name from the held set.
        if (owns_temp_) remove_file(temp_);
        set_temp({});
    }
    if (mark_fd_ >= 0) {
        close_descriptor(mark_fd_);
        mark_fd_ = -1;
    }
    if (!mark_.empty()) {
        // The mark left by link_as is always removed.
        remove_file(mark_);
        set_held(mark_, {});
    }
}

// Hands the temporary's path to the caller without removing it and removes its name from the held
// set. A mark, if any, stays until discard.
stdfs::path FileOutput::release() {
    if (fd_ >= 0) {
        close_descriptor(fd_);
        fd_ = -1;
    }
    let_go_of_hold();
    stdfs::path released = temp_;
    set_temp({});
    return released;
}

// Creates `path` exclusively (private), writes `content`, and closes it. A zero-byte write counts
// as ENOSPC. On any failure the file is removed and errno is kept. close_descriptor runs before
// `&& written`, so the file is closed even when writing failed.
bool FileOutput::claim_name(const stdfs::path& path, std::string_view content) {
    const int fd = open_new(path, Creation::PrivateCopy);
    if (fd < 0) return false;
    bool written = true;
    for (std::string_view left = content; written && !left.empty();) {
        const long long n = write_some(fd, left.data(), left.size());
        if (n == 0) errno = ENOSPC;
        written = n > 0;
        if (written) left.remove_prefix(static_cast<std::size_t>(n));
    }
    written = close_descriptor(fd) && written;
    if (written) return true;
    const int saved = errno;
    remove_file(path);
    errno = saved;
    return false;
}

std::uint64_t FileOutput::copy_in_kernel(const RangeReader& in, std::uint64_t offset, std::uint64_t size) {
    // Returning 0 (closed output, nothing to copy, or an injected write fault) tells
    // copy_range_into to fall back to buffered copying.
    if (fd_ < 0 || size == 0 || FileOutputFault::strikes(FileOutputStep::Write)) return 0;
    return in.copy_to(fd_, offset, size);
}

namespace {

// errno of a hard link on a file system that has none (FAT, exFAT, some network shares).
bool lacks_hard_links(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == EMLINK || error == ENOSYS;
}

// errno of a rename given a flag the file system does not know.
bool lacks_no_replace_rename(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

bool FileOutput::hard_link_to(const stdfs::path& name) const {
    // An injected Link fault reports failure with the fault's errno.
    return !FileOutputFault::strikes(FileOutputStep::Link) && link_file(temp_, name);
}

// Moves the temporary to `name` without replacing anything, in three tiers. First a no-replace
// rename. If the file system lacks that flag, a hard link and then removal of the temporary. If it
// lacks hard links too, an exclusive claim of `name` that the temporary is then renamed over. Any
// other errno, such as EEXIST, stops at that tier. An injected fault's errno decides which
// fallback runs.
bool FileOutput::move_to_free_name(const stdfs::path& name) {
    if (!FileOutputFault::strikes(FileOutputStep::RenameNoReplace) && rename_no_replace(temp_, name)) return true;
    if (!lacks_no_replace_rename(errno)) return false;
    // A hard link fails on an existing name too.
    if (hard_link_to(name)) {
        // The hold is let go before the temporary is removed, in the same order discard uses.
        let_go_of_hold();
        remove_file(temp_);
        return true;
    }
    if (!lacks_hard_links(errno)) return false;
    // Neither: the name is claimed exclusively, then the file takes the claim's place.
    if (!claim_name(name, path_to_utf8(temp_.filename()))) return false;
    if (rename_replacing(temp_, name)) return true;
    // If the rename over the claim fails, the claim is removed and the rename's errno is kept.
    const int saved = errno;
    remove_file(name);
    errno = saved;
    return false;
}

// Closes the output and then moves it to the target. A failed close has already recorded its
// error, so the output is simply discarded. A failed move discards too, except a replace while
// keep_failed_replace_ is set, which keeps the temporary. On success the slot is cleared, so
// discard no longer removes the file that now sits at the target.
bool FileOutput::commit(bool replace) {
    if (!close()) {
        discard();
        return false;
    }
    if (FileOutputFault::strikes(FileOutputStep::Commit) ||
        !(replace ? rename_replacing(temp_, target_) : move_to_free_name(target_))) {
        fail();
        if (!(replace && keep_failed_replace_)) discard();
        return false;
    }
    set_temp({});
    let_go_of_hold();
    return true;
}

// Gives the closed file the name `name`. With a hard link, the temporary stays held and owned, so
// discard later removes only the temporary name. Without hard links, a mark file is created beside
// `name` and kept open, the temporary itself is moved to `name`, and the mark is held until
// discard removes it.
bool FileOutput::link_as(const stdfs::path& name, std::string_view mark_suffix) {
    if (!close()) return false;
    if (FileOutputFault::strikes(FileOutputStep::Commit)) return fail();
    if (hard_link_to(name)) return true;
    if (!lacks_hard_links(errno)) return fail();
    // Held, as the temporary is, until discard(); a new name where one was taken.
    stdfs::path mark;
    int mark_fd = -1;
    for (int attempt = 0; attempt < kCreateAttempts && mark_fd < 0; ++attempt) {
        mark = unique_temp_path(name, suffix_as_path(mark_suffix));
        mark_fd = open_new(mark, Creation::PrivateCopy);
        // Any error other than an existing name stops the search, and fail() below records it.
        if (mark_fd < 0 && errno != EEXIST) break;
    }
    if (mark_fd < 0) return fail();
    if (!move_to_free_name(name)) {
        const int saved = errno;
        close_descriptor(mark_fd);
        remove_file(mark);
        errno = saved;
        return fail();
    }
    set_held(mark_, mark);
    mark_fd_ = mark_fd;
    set_temp({});
    return true;
}

namespace {

// 16 MiB steps: cancel is checked and progress reported once per step.
constexpr std::uint64_t kCopyStepBytes = 16u << 20;  // a copy reports its growth after each step
constexpr std::size_t kCopyBufferBytes = 1 << 20;

}  // namespace

// Copies bytes [0, size) of `in` onto `out`. Each step tries a kernel copy first; once one falls
// short, the rest of that step and every later step go through a 1 MiB buffer, resuming at done +
// moved. Example: size 40 MiB gives steps of 16, 16 and 8 MiB, and `copied` receives 16, 32 and 40
// MiB.
Result<void> copy_range_into(const RangeReader& in, std::uint64_t size, FileOutput& out,
                             const std::function<void(std::uint64_t)>& copied, const std::atomic<bool>* cancel) {
    std::vector<std::uint8_t> buffer;
    bool in_kernel = true;
    for (std::uint64_t done = 0; done < size;) {
        if (cancel_requested(cancel)) return canceled_failure<Result<void>>(kCopyCanceledMessage);
        const std::uint64_t step = std::min<std::uint64_t>(kCopyStepBytes, size - done);
        const std::uint64_t moved = in_kernel ? out.copy_in_kernel(in, done, step) : 0;
        if (moved < step) {
            in_kernel = false;
            if (buffer.empty()) buffer.resize(kCopyBufferBytes);
            bool write_failed = false;
            std::uint64_t reached = done + moved;
            // Cleared so that, after a short read, a nonzero errno marks a read error and zero
            // marks a source that is shorter than when it was sized.
            errno = 0;
            const RangeRead read =
                in.read_range(reached, step - moved, buffer, [&](std::span<const std::uint8_t> piece) {
                    reached += piece.size();
                    write_failed = !out.write(piece.data(), piece.size());
                    return !write_failed;
                });
            // Checked first: a failed write stops the read, so the read's result alone would not
            // say why.
            if (write_failed) return Result<void>::failure(kCopyFailedMessage, out.error_text());
            if (read != RangeRead::Complete && errno != 0)
                return Result<void>::failure(kCopyFailedMessage, system_error_text(errno));
            // No error: the source is shorter than it was when sized (another program cut it).
            if (read != RangeRead::Complete) {
                return Result<void>::failure(kCopyFailedMessage, "the source ended early, after " +
                                                                     std::to_string(reached) + " of its " +
                                                                     std::to_string(size) + " bytes");
            }
        }
        done += step;
        if (copied) copied(done);
    }
    return Result<void>::success();
}

// Sizes the source once and copies exactly that many bytes; bytes added later are not copied. It
// then syncs and closes the output but leaves committing to the caller.
Result<void> copy_file_into(const stdfs::path& source, FileOutput& out, const std::atomic<bool>* cancel) {
    RangeReader in;
    if (!in.open(source)) return Result<void>::failure(kCopyFailedMessage, system_error_text(in.error_code()));
    std::uint64_t size = 0;
    if (!in.size(size)) return Result<void>::failure(kCopyFailedMessage, system_error_text(errno));
    if (Result<void> copied = copy_range_into(in, size, out, {}, cancel); !copied.is_ok()) return copied;
    if (!out.sync() || !out.close()) return Result<void>::failure(kCopyFailedMessage, out.error_text());
    return Result<void>::success();
}

// Over a file, whose rights it takes, private until it has them.
bool create_in_place_of(FileOutput& out, const stdfs::path& target, std::string_view suffix, bool replacing) {
    // A replacement starts private and then takes the target's rights.
    if (!out.create(target, suffix, replacing ? Creation::PrivateCopy : Creation::NewFile)) return false;
    if (replacing) out.keep_permissions_of(target);
    return true;
}

bool create_in_place_of(FileOutput& out, const stdfs::path& target, std::string_view suffix) {
    std::error_code ec;
    // An error from status counts as no regular file, so a new file is made.
    return create_in_place_of(out, target, suffix, stdfs::is_regular_file(stdfs::status(target, ec)));
}

Result<void> check_replaceable(const stdfs::path& target, bool& exists) {
    std::error_code ec;
    const stdfs::file_status status = stdfs::status(target, ec);
    // std::filesystem::exists is false for both a missing target and a status that could not be
    // read, and both are let through.
    exists = stdfs::exists(status);
    if (!exists || stdfs::is_regular_file(status)) return Result<void>::success();
#ifndef _WIN32
    // The rename over a folder fails with the system's reason and touches nothing.
    if (stdfs::is_directory(status)) return Result<void>::success();
#endif
    // Other kinds of file at the target (devices, pipes, sockets, and folders on Windows) are
    // refused before any temporary is made.
    return Result<void>::failure(kReplaceTargetFailedMessage,
                                 std::string(kNotRegularFileText) + ": " + path_to_utf8(target));
}

// First half of an atomic write. It checks the target, creates the temporary beside it, then
// writes, syncs and closes all the bytes. The closed temporary is left in `out` for
// replace_with_output. A failed write discards it.
Result<void> write_temporary_file(FileOutput& out, const stdfs::path& target, std::string_view bytes,
                                  std::string_view suffix, const AtomicWriteMessages& messages) {
    using R = Result<void>;
    bool replacing = false;
    if (R usable = check_replaceable(target, replacing); !usable.is_ok()) {
        if (messages.save_failed) usable.error->message = messages.save_failed;
        return usable;
    }
    if (!create_in_place_of(out, target, suffix, replacing)) {
        // The create failure names either the attempted temporary path or the system's reason, as
        // the messages ask.
        return R::failure(messages.create_failed, messages.create_failed_names_temp
                                                      ? path_to_utf8(out.attempted_path())
                                                      : out.error_text());
    }
    if (!out.write(bytes.data(), bytes.size()) || !out.sync() || !out.close()) {
        out.discard();
        return R::failure(messages.write_failed, out.error_text());
    }
    return R::success();
}

Result<void> replace_with_output(FileOutput& out, const stdfs::path& target, bool flush_folder,
                                 const char* failed_message) {
    using R = Result<void>;
    // Keeps the temporary only when the output is set to keep a failed replace.
    const auto give_up = [&out] {
        if (!out.keeps_failed_replace()) out.discard();
    };
    bool replacing = false;
    if (R usable = check_replaceable(target, replacing); !usable.is_ok()) {
        give_up();
        if (failed_message) usable.error->message = failed_message;
        return usable;
    }
    // A failed flush or rename reads as what was being saved, else as the
    // replacement or the move it prevents.
    const char* const message = failed_message  ? failed_message
                                : replacing     ? kReplaceTargetFailedMessage
                                                : kMoveToTargetFailedMessage;
    // Only an output still open has its rights set and is synced here; one closed by
    // write_temporary_file took both earlier.
    if (out.fd() >= 0) {
        if (replacing) out.keep_permissions_of(target);
        if (!out.sync()) {
            // The failure is built first, so its text is taken before give_up can discard the
            // output.
            const R failure = R::failure(message, system_error_text(out.error_code()));
            give_up();
            return failure;
        }
    }
    // The rename names its target: another program may hold that file.
    if (!out.commit(true))
        return R::failure(message, named_reason(path_to_utf8(target), system_error_text(out.error_code())));
    // Flushing the folder makes the rename itself durable, not just the file's bytes.
    if (flush_folder) sync_parent_folder(target);
    return R::success();
}

Result<void> write_file_atomically(const stdfs::path& target, std::string_view bytes, std::string_view suffix,
                                   const AtomicWriteMessages& messages) {
    FileOutput out;
    if (Result<void> written = write_temporary_file(out, target, bytes, suffix, messages); !written.is_ok())
        return written;
    // The target is checked again here, since it may have changed while the bytes were being
    // written.
    return replace_with_output(out, target, true, messages.save_failed);
}

FileOutputFault::FileOutputFault(FileOutputStep step, int error_number)
    : step_(step), error_number_(error_number), outer_(t_innermost_fault) {
    // Pushes this fault on the thread's stack. The destructor pops it, so faults must be destroyed
    // in reverse order of creation, as scoped objects are.
    t_innermost_fault = this;
}

FileOutputFault::FileOutputFault(FileOutputStep step, std::chrono::milliseconds delay)
    : step_(step), error_number_(0), delay_(delay), outer_(t_innermost_fault) {
    t_innermost_fault = this;
}

FileOutputFault::FileOutputFault(FileOutputStep step, std::function<void()> action, int error_number, int times)
    : step_(step), error_number_(error_number), action_(std::move(action)), times_left_(times),
      outer_(t_innermost_fault) {
    t_innermost_fault = this;
}

FileOutputFault::~FileOutputFault() { t_innermost_fault = outer_; }

// Walks from the innermost fault outward; the first one matching `step` with uses left decides.
// Negative counts are never decremented, so they never run out. An action runs, and with error 0
// the step proceeds. A fault with neither action nor error waits for its delay and lets the step
// proceed. Otherwise errno is set and the step fails. Example:
// FileOutputFault(FileOutputStep::Write, ENOSPC) makes the next non-empty write fail with ENOSPC.
bool FileOutputFault::strikes(FileOutputStep step) {
    for (const FileOutputFault* f = t_innermost_fault; f != nullptr; f = f->outer_) {
        if (f->step_ != step || f->times_left_ == 0) continue;
        if (f->times_left_ > 0) --f->times_left_;
        if (f->action_) {
            f->action_();
            // A matching fault ends the search even when the step proceeds, so outer faults for
            // the same step are not consulted.
            if (f->error_number_ == 0) return false;
        } else if (f->error_number_ == 0) {
            std::this_thread::sleep_for(f->delay_);
            return false;
        }
        errno = f->error_number_;
        return true;
    }
    return false;
}

}  // namespace zedireve::fs
