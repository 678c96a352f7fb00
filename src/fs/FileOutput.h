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
// Sections: names, FileOutput, copies, the whole-file writer, the test fault.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fs/Result.h"
#include "fs/SystemErrorText.h"

namespace zedireve::fs {

class RangeReader;

// The longest file name disks take: 255 bytes (Linux), 255 UTF-16 units (Windows).
inline constexpr std::size_t kLongestFileName = 255;

// `name` cut to at most `room` units, never inside a character.
std::filesystem::path::string_type cut_file_name(const std::filesystem::path::string_type& name, std::size_t room);

// target + "." + process id + "." + the steady clock in nanoseconds + suffix:
// a name in the target's folder, so the final rename stays on one volume.
// The target's name is cut (cut_file_name) where the whole would be longer
// than kLongestFileName. Nothing is created or tested on disk.
std::filesystem::path unique_temp_path(const std::filesystem::path& target, const std::filesystem::path& suffix);

// Whether the temporary `temp_name`, whose target part reads `target_part`,
// was named by unique_temp_path for a target named `target_name`: the whole
// name, or the cut that a name too long to carry the rest whole takes.
bool temp_name_made_for(const std::filesystem::path& temp_name, const std::filesystem::path& target_part,
                        const std::filesystem::path& target_name);

// What unique_temp_path put into a name: the target's file name and the id of
// the process that made it.
struct TempNameParts {
    std::filesystem::path target_name;  // file name of the target, cut where it was too long (never empty)
    long long owner_pid = 0;            // the process that named the file
};
// The parts of `file_name` when it reads target.pid.tick + `suffix` (pid in
// digits, tick in digits after an optional minus sign); nothing otherwise.
// Read from the end, so a target name holding dots and digits stays whole.
std::optional<TempNameParts> parse_unique_temp_name(const std::filesystem::path& file_name,
                                                    const std::filesystem::path& suffix);

// Whether a FileOutput of this process holds a temporary or a mark by the
// file name of `file` (from its creation or adoption until it is committed,
// removed or released): this process's process id in a name says nothing
// more, as ids repeat (Wine gives every fresh start the same, and so do
// containers).
bool temporary_held_here(const std::filesystem::path& file);

// Flushes the folder holding `file`, so that a rename into it survives a
// crash; best effort, nothing to do on Windows (moves are written through).
void sync_parent_folder(const std::filesystem::path& file);

#ifndef _WIN32
// Whether `path` still names the file open as `fd`: not removed, nor
// replaced by another since it was opened (the name is not followed).
bool names_open_file(const std::filesystem::path& path, int fd);
#endif

// Removes `file` only when no writer holds it: a FileOutput holds its
// temporary locked from its creation (and keep_held past its close). The
// lock is taken without waiting and kept until the name is gone, and the
// name must still lead to the locked file, so a writer whose lock falls in
// between finds its name gone and takes another. Windows removes it, which
// a writer's open handle refuses. True when it went.
bool remove_unheld_file(const std::filesystem::path& file);

// Why create() failed when every name it tried was taken, or removed by
// another program as soon as it was made (a clean-up that found it unheld).
inline constexpr const char* kNamesRanOutText =
    "Every temporary name tried was taken, or removed by another program as soon as it was made";

// The sentences of FileOutput::rights_note().
inline constexpr const char* kGroupNotKeptNote =
    "The group of the file replaced or copied could not be kept; the new file gives its group no rights";
inline constexpr const char* kAccessListNotKeptNote =
    "The access list of the file replaced or copied could not be kept; the new file gives the names it lists no rights, "
    "and its group no more than the list did";
// Followed by ": it was <user>'s, the new file is <user>'s".
inline constexpr const char* kOwnerNotKeptNote = "The owner of the file replaced could not be kept";
inline constexpr const char* kModeNotKeptNote =
    "The permissions of the file replaced or copied could not be set; the new file stays open to its owner only";
inline constexpr const char* kAccessListUnreadNote =
    "The access list of the file replaced or copied could not be read; the new file gives its group no write";
// Followed by ": " and who lost what, e.g. "user alice lost read and write; others lost read".
inline constexpr const char* kRightsLostNote = "The new file gives less than the file it replaces";

// How FileOutput::create makes its file.
enum class Creation : std::uint8_t {
    // As any program makes a file (open with 0666): the kernel gives it the
    // umask and the folder's default ACL (on Windows the folder's inheritable
    // entries), what `touch` gets there. For a file under a new name, with
    // nothing to take rights from (create_in_place_of).
    NewFile,
    // Its writer's alone (0600; on Windows a protected DACL of the writer
    // only) until keep_permissions_of or keep_privacy_of gives it the rights
    // of the file it replaces or copies; else it stays so. For a copy of an
    // archive and anything else that takes another file's rights.
    PrivateCopy,
};

class FileOutput {
public:
    FileOutput() = default;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;
    ~FileOutput();

    // Creates unique_temp_path(target, suffix) with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC;
    // a name that exists, or that is gone once the file is locked, is retried
    // with a later clock reading, a few times (then error_text() says so).
    // The file starts with the rights `how` says, which every writer chooses:
    // a new file, or a copy that takes another file's rights.
    bool create(const std::filesystem::path& target, std::string_view suffix, Creation how);
    // Takes `file`, finished and closed by its writer, as the temporary file
    // for `target`, open for sync() and then commit(). Linux opens it
    // read-only (which fsync needs no more than), never through a symbolic
    // link and without waiting on a pipe; Windows for writing, as a flush
    // needs. It stays its writer's: a failed step or discard() leaves it.
    bool adopt(const std::filesystem::path& file, const std::filesystem::path& target);
    // Writes all bytes or fails.
    bool write(const void* data, std::size_t size);
    // Copies up to `size` bytes of `in` from `offset` inside the kernel where
    // the file systems allow (RangeReader::copy_to); returns how many. What
    // is left, and why, is for write() to find out. A test fault on Write
    // stops it at once, so the fault strikes there.
    std::uint64_t copy_in_kernel(const RangeReader& in, std::uint64_t offset, std::uint64_t size);
    // The file's data to the disk.
    bool sync();
    // Starts writing bytes [offset, offset + size) to the disk without
    // waiting, so that a later sync() has less left to do; best effort,
    // nothing on Windows.
    void start_writeback(std::uint64_t offset, std::uint64_t size);
    // Gives the open file, created as a PrivateCopy, what `file`, when a
    // regular file, gives: its owner (where this process may give the file
    // away, as root may), its group, its access ACL, which also replaces what
    // the folder's default ACL added, and its mode, the ACL before any mode,
    // so that no step opens the file wider than `file`. Each call's result
    // is checked; what cannot be set falls back to the stricter: a group
    // that cannot be set (the writer is not in it) gets no rights; where the
    // ACL cannot be set (a disk without ACLs) the group gets no more than the
    // ACL's entry of the group itself; where it cannot be read, or the disk
    // keeps no extended attributes and so cannot show it, the mode's group
    // digits may be a mask and the group gets no write; where the mode cannot
    // be set the file stays 0600. Never fails; rights_note() tells what
    // could not be kept and, from what the file then has, who lost what.
    // On Windows the DACL, and the attributes of the target when `file` is
    // the target (again at a replacing commit, which the move needs).
    void keep_permissions_of(const std::filesystem::path& file);
    // As keep_permissions_of, but the owner reads and writes it and it keeps
    // no set-id bits: a copy no more open to others than `file`. Its owner
    // is the writer's where it cannot be given away, which is no loss.
    void keep_privacy_of(const std::filesystem::path& file);
    // Gives the file again the rights of the file the last keep_permissions_of
    // or keep_privacy_of took them from, as that file has them now, also
    // once the file is closed: its writer's alone first (0600, which empties
    // an ACL's mask), then as that call gives them, so that no step leaves
    // it wider than the file it takes them from. For a copy whose source's
    // status moved since it took them (a chmod, an ACL entry removed, a new
    // group). rights_note() then tells what could not be kept. True where it
    // took none; false, with errno, where the file cannot be reached.
    bool renew_rights();
    // What the last keep_permissions_of or keep_privacy_of could not keep,
    // and on Windows what the replacing commit since could not (the DACL of
    // an adopted file, the target's attributes where they changed): the
    // sentences above, each with the system's reason in brackets, joined by
    // "; ". Empty when all was kept.
    const std::string& rights_note() const { return rights_note_; }
    // Keeps the file held past close() as it is while open, until commit(),
    // discard() or the end of this FileOutput: a second descriptor of the
    // file (Linux: its flock goes on; Windows: a handle that refuses the
    // file's removal, let go before the file is moved). For a temporary that
    // keeps its name after its data is closed: a clean-up in another pid
    // namespace, to which the process id in the name means nothing, still
    // sees a writer at work.
    bool keep_held();
    // Closes the file made by create() and gives it the name
    // unique_temp_path gave it with `suffix` in place of the one it was made
    // with (the target's part cut again where the whole would be too long),
    // as a move to a free name: a writer's mark that the file has passed a
    // step (fs::kKeptCopyForms). False, with errno, when it keeps its name.
    bool rename_suffix(std::string_view suffix);
    // Closes the descriptor; a failed close counts as a failed write.
    bool close();
    // Renames the closed temporary file to the target. With `replace` off an
    // existing target stays and the commit fails with EEXIST (see
    // move_to_free_name). The temporary file is removed on failure, unless
    // keep_if_replace_fails() asked otherwise for a replacing commit.
    bool commit(bool replace);
    // Gives the closed file the name `name` as well, which must be free:
    // with something there it fails with EEXIST. The temporary name stays
    // (until discard() or the destructor), so the two names are one file for
    // a moment; a file system without hard links moves the file instead
    // (move_to_free_name), the temporary name is gone, and an empty mark,
    // unique_temp_path(name, mark_suffix), made before the move and held
    // open as the temporary is, stands until discard(): a writer killed
    // meanwhile leaves a sign of whose the file is. What the sign means is
    // the caller's to say, who gives the suffix (the backup store's is
    // described at its kLinkMarkSuffix).
    // On failure the temporary file stays for another name or discard().
    bool link_as(const std::filesystem::path& name, std::string_view mark_suffix);
    // Closes and removes the temporary file (or link_as's mark) now.
    void discard();
    // Closes the file and gives it up: it stays on disk under its temporary
    // name, no longer this FileOutput's to remove. Its path, or nothing
    // when there is no file.
    std::filesystem::path release();
    // Makes a file at `path` where nothing is (an exclusive create, never
    // through a link) that holds `content` (the file's name that is to take
    // it, which the claim then names). False, with errno, when something is
    // there or it cannot be made or written; a claim not written is removed.
    static bool claim_name(const std::filesystem::path& path, std::string_view content);
    // A failed commit(true) then leaves the closed file under its temporary
    // name for the caller, who looks at the target first and then calls
    // discard() or release().
    void keep_if_replace_fails() { keep_failed_replace_ = true; }
    bool keeps_failed_replace() const { return keep_failed_replace_; }

    int fd() const { return fd_; }
    const std::filesystem::path& temp_path() const { return temp_; }
    // The last name create() tried, also when it failed.
    const std::filesystem::path& attempted_path() const { return attempted_; }
    // A path that opens the file behind the descriptor whatever happens to
    // its name meanwhile; the temporary path when the system has none.
    std::filesystem::path descriptor_path() const;
    int error_number() const { return error_; }
    // system_error_text of error_number(), or kNamesRanOutText.
    std::string error_text() const { return names_ran_out_ ? kNamesRanOutText : system_error_text(error_); }
    // The last failure as the system reported it: on Windows a failed move's
    // own code (system category), otherwise error_number() (generic category).
    std::error_code error_code() const {
        if (move_error_ != 0) return {static_cast<int>(move_error_), std::system_category()};
        return {error_, std::generic_category()};
    }

private:
    bool fail();  // records errno (and the code of a move that failed the step), returns false
    // The temporary file renamed to `name` only while nothing is there, else
    // EEXIST: a rename that refuses to replace; where the file system has no
    // such rename, a hard link and the temporary name dropped; where it has
    // neither (FUSE exFAT, some network shares), the name claimed by an
    // exclusive create of a file that names the temporary (claim_name) and
    // the file renamed over its own claim. A process killed between the two
    // leaves that claim.
    bool move_to_free_name(const std::filesystem::path& name);
    bool hard_link_to(const std::filesystem::path& name) const;

    // The system's calls, one form for each system; errno on failure.
    // A new file created exclusively, never through a link, not inherited by
    // child processes: its descriptor, or -1 (with EEXIST also when the name
    // no longer led to the file once it was locked).
    static int open_new(const std::filesystem::path& path, Creation how);
    // An existing file opened as adopt() says: its descriptor, or -1.
    static int open_existing(const std::filesystem::path& path);
    // One write of at most `size` bytes: how many were written, or -1.
    static long long write_some(int fd, const char* data, std::size_t size);
    static bool sync_descriptor(int fd);
    static bool close_descriptor(int fd);
    // keep_held's second descriptor or handle of the file behind `fd`, or -1.
    static std::intptr_t duplicate_hold(int fd);
    static void close_hold(std::intptr_t hold);
    void let_go_of_hold();
    static bool link_file(const std::filesystem::path& from, const std::filesystem::path& to);
    // The moves; on Windows a failure also leaves the call's code in failed_move_.
    bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
    bool rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

    static void remove_file(const std::filesystem::path& path);
    // `slot` (temp_ or mark_) set to `path`, and the names this process
    // holds (temporary_held_here) with it.
    static void set_held(std::filesystem::path& slot, std::filesystem::path path);
    void set_temp(std::filesystem::path path);
    // keep_permissions_of, or with `privacy` keep_privacy_of.
    void keep_rights_of(const std::filesystem::path& file, bool privacy);

    std::filesystem::path target_;     // final name
    std::filesystem::path temp_;       // the file being written; empty once committed or removed
    std::filesystem::path suffix_;     // the suffix create() gave its name; empty for an adopted file
    std::filesystem::path attempted_;  // last name create() tried
    std::filesystem::path mark_;       // link_as's mark on a disk without hard links, until discard()
    int fd_ = -1;                      // open descriptor, -1 once closed
    std::intptr_t hold_ = -1;          // keep_held's descriptor or handle, -1 when none
    int mark_fd_ = -1;                 // the mark held open while it stands, -1 when none
    bool owns_temp_ = true;            // false for an adopted file, which is never removed
    bool keep_failed_replace_ = false; // a failed commit(true) leaves the file (keep_if_replace_fails)
    int error_ = 0;                    // errno of the last failed step
    bool names_ran_out_ = false;       // create() used up its names (kNamesRanOutText)
    unsigned long move_error_ = 0;     // Windows: code of the move that failed that step, else 0
    unsigned long failed_move_ = 0;    // Windows: code of a failed move until fail() takes it
    std::string rights_note_;          // what the last keep_permissions_of or keep_privacy_of could not keep
    bool rights_given_ = false;        // keep_permissions_of or keep_privacy_of gave the file its rights
    std::filesystem::path rights_source_;  // the file the last of them took the rights of; empty: none
    bool rights_private_ = false;          // that was keep_privacy_of
};

// Creates `out` for a file that is to take the place of `target`: with
// `replacing` (a file stands there), private and given that file's rights
// before a byte is written (Creation::PrivateCopy, keep_permissions_of,
// whose rights_note() tells what could not be kept), as a commit's rebuild
// is; else a new file (Creation::NewFile). False as create() is.
bool create_in_place_of(FileOutput& out, const std::filesystem::path& target, std::string_view suffix,
                        bool replacing);
// The same rule for a writer that has not looked at `target`: replacing
// where a regular file stands there (links followed, as its rights are
// read), so that a file written over keeps its rights and a new name gets
// what `touch` gives there. Every writer of a file that takes the place of
// whatever stands at its name creates it through one of the two.
bool create_in_place_of(FileOutput& out, const std::filesystem::path& target, std::string_view suffix);

// ---------------------------------------------------------------------------
// Copies

inline constexpr const char* kCopyFailedMessage = "Failed to copy file.";
inline constexpr const char* kCopyCanceledMessage = "Copy canceled.";

// Bytes [0, size) of `in` appended to the open `out`, in steps of 16 MiB;
// `copied(n)` hears after each step that the first n bytes are in the file.
// A set `cancel` stops it before the next step: a failure, canceled, with
// kCopyCanceledMessage.
// Inside the kernel where the file systems allow, through a buffer from the
// first step that could not be. A failure reads kCopyFailedMessage with the
// system's reason, or, when the file ended first, how far it went.
Result<void> copy_range_into(const RangeReader& in, std::uint64_t size, FileOutput& out,
                             const std::function<void(std::uint64_t)>& copied = {},
                             const std::atomic<bool>* cancel = nullptr);

// The whole of the regular file `source` copied into the open `out`, sized
// through the one open that reads it, then flushed and closed: the copy of a
// restore and of copy_file_verified, renamed after by
// replace_with_output. A failure reads kCopyFailedMessage with the system's
// reason (kNotRegularFileText for a source that is no regular file nor
// folder), or as copy_range_into's.
Result<void> copy_file_into(const std::filesystem::path& source, FileOutput& out,
                            const std::atomic<bool>* cancel = nullptr);

// ---------------------------------------------------------------------------
// The whole-file writer

// The sentences of a failed rename, as atomic_replace_file words them.
inline constexpr const char* kReplaceTargetFailedMessage = "Failed to atomically replace target file.";
inline constexpr const char* kMoveToTargetFailedMessage = "Failed to move rebuilt file to destination.";

// The failure sentences of one kind of file.
struct AtomicWriteMessages {
    const char* create_failed;              // the temporary file cannot be created
    const char* write_failed;               // writing, flushing or closing it failed
    bool create_failed_names_temp = false;  // that failure's detail is the temporary's path, else the system error
    // The rename into place (or the target's check) failed: what was being
    // saved, e.g. "Failed to save backup index."; none: the sentences of
    // replace_with_output, which speak of a rebuilt file.
    const char* save_failed = nullptr;
};

// Writes `bytes` into a FileOutput beside `target` (unique_temp_path with
// `suffix`), flushes it to the disk, gives it the permission bits of the file
// it replaces and renames it over `target`. Details carry the system error.
// A target check_replaceable refuses is refused before anything is written;
// the rest fails as replace_with_output says. On every failure the target
// is as it was and no temporary file remains.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   std::string_view suffix, const AtomicWriteMessages& messages);

// The one rule of what a finished file may be renamed over: nothing, or a
// regular file; on Linux also a folder, whose rename then fails with the
// system's reason. Anything else (a pipe, a device; a folder on Windows,
// where the move would put it aside) fails with kReplaceTargetFailedMessage
// and kNotRegularFileText, ": " and its path. `exists`: something is there.
Result<void> check_replaceable(const std::filesystem::path& target, bool& exists);

// write_file_atomically in two steps, for a writer that must do something
// between them: the temporary file written, flushed and closed in `out`
// (a new file, or, over an existing target, a private one that takes the
// target's rights) ...
Result<void> write_temporary_file(FileOutput& out, const std::filesystem::path& target, std::string_view bytes,
                                  std::string_view suffix, const AtomicWriteMessages& messages);
// ... and `out` renamed over `target`: the one route that finishes every
// write. A target check_replaceable refuses is refused (and `out`
// discarded); a file still open (adopted, or copied into) is flushed first
// and takes the permission bits of the file it replaces. A failed flush or
// rename reads kReplaceTargetFailedMessage over an existing target and
// kMoveToTargetFailedMessage onto a new name, or `failed_message` when
// given, with the system's reason (the failed Windows call's own code where
// there is one). Then, with `flush_folder`, the folder is flushed
// (sync_parent_folder), which a caller that renames under a lock of its own
// may do after letting go.
// An `out` that keeps_failed_replace() is left, on any failure, to its caller.
Result<void> replace_with_output(FileOutput& out, const std::filesystem::path& target, bool flush_folder = true,
                                 const char* failed_message = nullptr);

// ---------------------------------------------------------------------------
// The test fault

// The steps of a FileOutput that a test can make fail. Link is a hard link
// (link_as, or a commit without replacing that falls back to one),
// RenameNoReplace the rename that refuses to replace: failing with EPERM and
// EINVAL they act as on a disk without either (FUSE exFAT). Lock is each try
// to lock a file just created (Linux).
// Chown, Chmod, SetAcl and ReadAcl are the steps of the rights (Linux):
// each fchown, each fchmod, each ACL set on the file, and the read of the
// ACL of the file whose rights it takes, as on a disk that refuses them.
enum class FileOutputStep : std::uint8_t {
    Create, Write, Sync, Close, Commit, Link, RenameNoReplace, Lock, Chown, Chmod, SetAcl, ReadAcl
};

// While one lives, the named step of every FileOutput on the constructing
// thread fails with `error_number` as errno, as if the system had refused it
// (tests run as root, where permissions cannot make a write fail); or, built
// with a delay, the step waits that long and then runs, as on a slow disk;
// or, built with an action, the step runs it first, as another program
// would act just then (and then fails, when an error is given too), the
// first `times` times the step comes (every time with -1), after which the
// step runs as usual. Faults nest; the innermost one that names a step and
// is not spent decides it. Tests only.
class FileOutputFault {
public:
    FileOutputFault(FileOutputStep step, int error_number);
    FileOutputFault(FileOutputStep step, std::chrono::milliseconds delay);
    FileOutputFault(FileOutputStep step, std::function<void()> action, int error_number = 0, int times = -1);
    ~FileOutputFault();
    FileOutputFault(const FileOutputFault&) = delete;
    FileOutputFault& operator=(const FileOutputFault&) = delete;

    // True, with errno set, when a fault on this thread makes `step` fail;
    // a delay of the step is waited out, and an action run, here.
    static bool strikes(FileOutputStep step);

private:
    FileOutputStep step_;
    int error_number_;                    // 0 for a delay or an action that lets the step run
    std::chrono::milliseconds delay_{0};  // how long the step waits
    std::function<void()> action_;        // what runs before the step, if anything
    mutable int times_left_ = -1;         // strikes left before the fault is spent; -1: never spent
    FileOutputFault* outer_;              // the fault this one hides, if any
};

}  // namespace zedireve::fs
