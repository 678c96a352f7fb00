#pragma once
// What the workbench needs of the operating system, behind plain functions.
// One header; the sources come in two forms, linux/ and windows/ (the build
// takes the running system's):
//   Text.cpp         UTF-8 text -> path, the user's language
//                    (path -> UTF-8 text is the core's path_to_utf8, in Common.cpp)
//   Paths.cpp        executable, data, backup, settings and asset locations
//   FileReplace.cpp  the file-size signal (Linux)
//   Shell.cpp        opening folders and revealing files in the file manager
//   Spawn.cpp        child processes without a shell (Linux)
//   Identity.cpp     file stamps (identity, modification and change times) and
//                    holds on replaced files; whether a process runs
//   FileLock.cpp     locks between programs on lock files (flock; LockFileEx)
//   Common.cpp       asset paths, temporary names, atomic replacement and verified
//                    copies (over fs::FileOutput), file locks
//   gui/*/Dialogs.cpp  file and folder choosers (zenity or kdialog; the common item dialogs)
//   gui/*/Window.cpp   native handle, window icon and title bar variant
//   gui/*/Fonts.cpp    the system's fallback fonts
// The gui/ sources form zedireve_platform_gui (GLFW; X11 or DWM), which only
// the user interface links; the rest is zedireve_platform.
// Every function may run on any thread except the dialogs and the window
// functions, which belong to the user-interface thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fs/LockFile.h"
#include "fs/RangeReader.h"
#include "fs/Result.h"
#include "fs/SameFile.h"

namespace zedireve::platform {

// The path's native text as UTF-8; invalid sequences (bytes on Linux, unpaired
// surrogates on Windows) become U+FFFD.
std::string to_utf8(const std::filesystem::path& path);
// to_utf8 of the path's last component, for messages that name a file.
std::string file_name_utf8(const std::filesystem::path& path);
// A path whose native text is the text: its bytes on Linux, its UTF-16 form on Windows.
std::filesystem::path from_utf8(const std::string& text);
// Two lower-case ASCII letters from LC_ALL, LC_MESSAGES or LANG (the user's
// default locale name on Windows); "en" otherwise.
std::string detect_system_language();

struct SystemPaths {
    std::filesystem::path exe_dir;        // folder of the running executable
    std::filesystem::path data_dir;       // per-user data folder ("ZEDIreve"; under LocalAppData on Windows)
    std::filesystem::path backup_dir;     // data_dir / "backups"
    std::filesystem::path settings_file;  // data_dir / "settings.json"
    std::filesystem::path assets_dir;     // read-only fonts and locale files
};

// Works the locations out afresh on each call; creates nothing.
SystemPaths get_system_paths();
// assets_dir/relative; callers test its existence. Never under the current folder.
std::filesystem::path resolve_asset_path(const std::string& relative);

// target + "." + pid + "." + monotonic nanoseconds + suffix; nothing is
// created (fs::unique_temp_path, the name every temporary file gets).
std::filesystem::path make_unique_temp_path(const std::filesystem::path& target, const std::string& suffix);
// Flushes `temp` and renames it over `target`, whose permission bits it
// takes; `temp` is left to the caller on failure.
fs::Result<void> atomic_replace_file(const std::filesystem::path& temp, const std::filesystem::path& target);
// Copies `source` (a regular file) to a temporary file beside `destination`,
// creating its folder, and moves it into place; no temporary file stays.
fs::Result<void> copy_file_verified(const std::filesystem::path& source, const std::filesystem::path& destination);
// Creates `folder` and its missing parents, the folders made here their
// maker's alone from the start (Linux: 0700; Windows: what their parent
// passes on, a profile's folders being private already). A failure in `ec`.
void create_private_folders(const std::filesystem::path& folder, std::error_code& ec);
// Why `archive` may not be written over before any work begins: on Windows
// the read-only attribute, which refuses the replacement; nothing on Linux,
// where the folder's rights decide and the rename says so.
fs::Result<void> check_archive_writable(const std::filesystem::path& archive);
inline constexpr const char* kArchiveReadOnlyMessage =
    "The archive has the read-only attribute; clear it in the file's properties to commit.";
// Ignores SIGXFSZ for the whole process, so a write past the file-size limit
// fails with EFBIG and is reported instead of ending the program. Call first.
// Nothing to do on Windows.
void ignore_file_size_signal();
// Raises the soft limit on open files to the hard one (the usual soft limit
// is 1024): a rebuild holds each staged file open from its plan to its end.
// Nothing to do on Windows.
void raise_open_file_limit();

// Asks the system to back the whole 2 MiB pages of [data, data + bytes) with
// large pages when they are first written, so that filling a large fresh
// buffer takes a few page faults instead of one per 4 KiB. Advice only: the
// memory and its contents are the same whether or not the system follows it.
// Nothing to do on Windows, whose large pages need a privilege.
void prefer_large_pages(void* data, std::size_t bytes);

// What a path names now, links followed (fs::FileStamp); nothing when the
// path cannot be examined.
using fs::FileStamp;
std::optional<FileStamp> read_file_stamp(const std::filesystem::path& path);
// The name of the user who owns the file at `path` (Windows: DOMAIN\name),
// or "uid N" where no name is known; empty when it cannot be examined.
std::string file_owner_name(const std::filesystem::path& path);
// A lock file as a refusal names it: its path, and its owner while it is there.
std::string lock_file_text(const std::filesystem::path& lock_file);
// Whether two paths name one file, and the lock file every spelling of a
// file shares: the core's one answer (core/SameFile.h, core/LockFile.h),
// under these names.
using fs::DiskQuestions;
using fs::file_ids_last;
using fs::final_path;
using fs::has_short_alias_form;
using fs::holds_short_alias;
using fs::is_lock_file_name;
using fs::lock_file_path;
using fs::may_be_same;
using fs::PathFacts;
using fs::same_entry;
using fs::same_file;
using fs::Sameness;
using fs::surely_same;
// Whether `path` is absolute, a \\?\ path on Windows included (which the
// standard library counts as relative).
bool is_absolute_path(const std::filesystem::path& path);

// Whom a lock or a claim waits for: another task of this program, or
// another program.
enum class WaitingFor : std::uint8_t { ThisProgram, AnotherProgram };
// Told when a wait begins, and again when whom it waits for changes.
using WaitNotice = std::function<void(WaitingFor)>;

// An exclusive lock between programs, and between threads too (each FileLock
// is an open file of its own), on a lock file that exists while the lock is
// held: taken creates the file, letting go removes it. Linux: flock on the
// file, which is unlinked before it is closed; Windows: LockFileEx on a file
// opened delete-on-close. A taker that finds, once it holds the lock, that
// the name no longer leads to its file (removed or replaced meanwhile) tries
// again on what is there now, so two holders never meet. A holder that dies
// lets go with its process; on Linux its file stays until the next taker
// lets go of it. A lock file is empty: a file with bytes at the name is
// nobody's lock, and is neither taken nor removed (EEXIST).
class FileLock {
public:
    // How a taker treats a holder in this process: as any other, waited for
    // up to the wait given; or waited out however long it holds, as a task
    // of this program that will let go when done (a holder on the taker's
    // own thread is never waited out: the taker is refused at once).
    enum class HolderHere : std::uint8_t { AsAnyOther, WaitOut };

    FileLock() = default;  // holds nothing
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Takes the lock at `lock_file`, trying again for up to `wait` while
    // another holder has it (a wait of 0 tries once). Every wait, a holder
    // of this process waited out included, ends once `cancel` is set.
    static FileLock acquire(const std::filesystem::path& lock_file, std::chrono::milliseconds wait,
                            HolderHere here = HolderHere::AsAnyOther, const std::atomic<bool>* cancel = nullptr,
                            const WaitNotice& notice = {});

    bool held() const { return handle_ != -1; }
    // Not held because another holder kept it for the whole wait.
    bool busy() const { return busy_; }
    // Busy, and the holder is in this process (another task of this program,
    // or the taker's own thread): no other program. Canceled: the wait the
    // cancel ended was for a holder in this process.
    bool held_here() const { return held_here_; }
    // Not held because the cancel flag ended the wait.
    bool canceled() const { return canceled_; }
    // Not held for another reason: errno of the failed step (the lock file
    // could not be created, or something that is not a lock file has its name).
    int error_number() const { return error_; }
    // Lets go and removes the lock file; nothing when not held.
    void release();

    // Takers of this process waiting out a holder of this process now, of
    // a FileLock or an ArchiveClaim (tests).
    static std::size_t takers_waiting_here();

private:
    std::filesystem::path path_;  // the lock file while held
    std::intptr_t handle_ = -1;   // descriptor or HANDLE; -1 when not held
    std::uint64_t serial_ = 0;    // among this process's holds; 0 when not held
    bool busy_ = false;
    bool held_here_ = false;      // busy through a holder of this process
    bool canceled_ = false;       // the cancel flag ended the wait
    int error_ = 0;
};

// A task's claim on rewriting an archive, in the one registry of this
// process's holds that FileLock keeps, keyed by the archive's lock file
// (lock_file_path, and the lock file's node while one is there): no two
// tasks of this program rewrite the archives of one lock file at once.
// Taken while no hold of the lock file is there. Refused while another
// claim's archive is surely the same file (same_file, asked at that moment:
// a holder whose own rename has replaced its file still counts by name),
// and while another claim of it is on the asking thread itself; waited for
// while another claim's archive only may be it, or another thread holds the
// lock file itself (FileLock), until that one lets go or `cancel` is set.
// A claim of another thread on another lock file whose archive may be this
// one (same_entry not Different: two mounts the disk cannot tell apart) is
// a doubt, and a doubt waits like a match: of two such claims the later one
// waits. A FileLock of the asking thread is left to that lock, which refuses.
class ArchiveClaim {
public:
    ArchiveClaim() = default;  // holds nothing
    static ArchiveClaim take(const std::filesystem::path& archive, const std::atomic<bool>* cancel = nullptr,
                             const WaitNotice& notice = {});
    ArchiveClaim(ArchiveClaim&& other) noexcept;
    ArchiveClaim& operator=(ArchiveClaim&& other) noexcept;
    ArchiveClaim(const ArchiveClaim&) = delete;
    ArchiveClaim& operator=(const ArchiveClaim&) = delete;
    ~ArchiveClaim();

    bool held() const { return serial_ != 0; }
    // Not held because the cancel flag ended the wait (else refused).
    bool canceled() const { return canceled_; }
    void release();

private:
    std::uint64_t serial_ = 0;  // among this process's holds; 0 when not held
    bool canceled_ = false;
};

// A writer's hold on the file it is about to replace. Freeing a large file's
// blocks can take a disk a good part of a second (0.3-0.5 s a GiB on an ext4
// volume mounted with discard), and a rename over a file frees the old one
// inside the rename when nothing else has it open. Held across the rename
// and handed to release_in_background, the old file is freed after the
// writer has returned. Linux holds a read-only descriptor, except on FUSE,
// which would move an open file it replaces to a hidden name beside it;
// Windows holds nothing, as an open handle would make the replacement fail.
class FileHold {
public:
    FileHold() = default;  // holds nothing
    // A hold on the regular file `file` names now; nothing when there is none.
    static FileHold of(const std::filesystem::path& file);
    FileHold(FileHold&& other) noexcept;
    FileHold& operator=(FileHold&& other) noexcept;
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;
    ~FileHold();  // lets go here

    bool held() const { return handle_ != -1; }
    void release();

private:
    std::intptr_t handle_ = -1;  // descriptor; -1 when nothing is held
};
// Lets go of `hold` on a worker of the process, one at a time; at once in a
// child forked after the worker started.
void release_in_background(FileHold hold);
// Returns once every hold handed over so far is let go.
void wait_for_background_releases();

// False only when no process with the id is running. This process, ids of 0
// or less, and processes that may not be examined count as running.
bool process_running(long pid);
// Whether an open of `file` elsewhere holds it locked, as fs::FileOutput
// holds the temporary it writes (flock on Linux): a temporary whose process
// id names no process here (a writer in another pid namespace) is then still
// in use. False on Windows, where a file being written cannot be removed.
bool file_held_by_writer(const std::filesystem::path& file);

// True when the file manager was started on the absolute folder path.
bool open_directory_in_file_manager(const std::filesystem::path& directory);
// True when the file manager was asked to show the file selected.
bool reveal_in_file_manager(const std::filesystem::path& file);

#ifdef _WIN32
// The program's arguments split from a wide command line (GetCommandLineW),
// each in UTF-8; element 0 is the program. Empty when it cannot be split.
std::vector<std::string> command_line_utf8_arguments(const wchar_t* command_line);
#endif

// --- zedireve_platform_gui ---
struct FileFilterSpec {
    std::string label;    // shown in the type list, e.g. "JSON Files (*.json)"
    std::string pattern;  // patterns separated by ';', e.g. "*.dff;*.txd"
};

// The handle that the dialogs and apply_dark_title_bar take, for a GLFWwindow*:
// its HWND on Windows, the GLFWwindow* itself on Linux; null for null.
void* native_window_handle(void* glfw_window);

// Blocking dialogs; `owner` is native_window_handle of the main window. Nothing on cancel.
std::optional<std::filesystem::path> pick_folder_dialog(void* owner, const std::string& title);
std::optional<std::filesystem::path> open_file_dialog(void* owner, const std::string& title,
                                                      const std::vector<FileFilterSpec>& filters);
std::optional<std::filesystem::path> save_file_dialog(void* owner, const std::string& title,
                                                      const std::string& default_name,
                                                      const std::vector<FileFilterSpec>& filters);
std::vector<std::filesystem::path> open_files_dialog(void* owner, const std::string& title,
                                                     const std::vector<FileFilterSpec>& filters);

// Sets the window icon and asks for a dark (or light) title bar; `window` is
// native_window_handle of the window.
void apply_dark_title_bar(void* window, bool dark);

// The system's fonts that stand in for the program's own when those are missing.
struct SystemFonts {
    std::filesystem::path ui;       // Segoe UI (segoeui.ttf); DejaVu Sans on Linux
    std::filesystem::path heading;  // Segoe UI Semibold (seguisb.ttf); DejaVu Sans Bold
    std::filesystem::path mono;     // Consolas (consola.ttf); DejaVu Sans Mono
};
// Files in the system's font folder; they may not exist.
SystemFonts system_fallback_fonts();

}  // namespace zedireve::platform
