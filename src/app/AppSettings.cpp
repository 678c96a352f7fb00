// The settings record, its file and the recent-files list.
//   load_or_default  removes what killed saves left beside the file (their
//                    temporaries, an unheld lock file); where no file is
//                    found, waits for a save that holds the lock; then
//                    the whole file (a regular file, bounded), one JSON value
//                    read as stream extraction does; each key taken only when
//                    its type fits, numbers range-checked before any narrowing
//                    conversion
//   save             sorted two-space JSON and a line feed, through a temporary
//                    file and an atomic replacement of the file a link at the
//                    path leads to, as a commit replaces an archive
//   save_changes     under the file's lock (FileLock), the file read again
//                    (refused where it is there but cannot be read whole),
//                    one window's changes over it (merge_settings), then as
//                    save

#include "app/AppSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "app/JsonFile.h"
#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/Folders.h"
#include "fs/Leftovers.h"
#include "fs/LockFile.h"
#include "fs/SameFile.h"
#include "fs/WholeFile.h"

namespace zedireve::app {
namespace stdfs = std::filesystem;
using json = nlohmann::json;

namespace {

using VoidResult = fs::Result<void>;

// Far beyond any settings file the program writes.
constexpr std::uint64_t kMaxSettingsFileBytes = 16u << 20;

// Takes a boolean key; other types leave the field as it is.
void take_bool(const json& root, const char* key, bool& field) {
    const auto it = root.find(key);
    if (it != root.end() && it->is_boolean()) field = it->get<bool>();
}

// Takes any number, clamped in double first: a value beyond the float range
// (1e300) would make the narrowing conversion undefined.
void take_clamped_float(const json& root, const char* key, float low, float high, float& field) {
    const auto it = root.find(key);
    if (it == root.end() || !it->is_number()) return;
    const double value = std::min(std::max(it->get<double>(), double{low}), double{high});
    field = static_cast<float>(value);
}

// An integer 0 to 3, range-checked in 64 bits; fractions and exponents do not count.
void take_duplicate_policy(const json& root, DuplicateImportPolicy& field) {
    const auto it = root.find("duplicate_policy");
    if (it == root.end() || !it->is_number_integer()) return;
    const bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() <= 3
                                                   : it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 3;
    if (in_range) field = static_cast<DuplicateImportPolicy>(it->get<std::int64_t>());
}

void take_recent_files(const json& root, AppSettings& settings) {
    const auto it = root.find("recent_files");
    if (it == root.end() || !it->is_array()) return;
    settings.recent_files.clear();
    for (const json& element : *it) {
        if (settings.recent_files.size() >= settings.max_recent_files) break;
        if (!element.is_string()) continue;
        stdfs::path path = platform::from_utf8(element.get<std::string>());
        if (!path.empty()) settings.recent_files.push_back(std::move(path));
    }
}

// The keys in the order the file's reader takes them.
void take_keys(const json& root, AppSettings& s) {
    if (const auto it = root.find("backup_directory"); it != root.end() && it->is_string()) {
        stdfs::path dir = platform::from_utf8(it->get<std::string>());
        if (!dir.empty()) s.backup_directory = std::move(dir);
    }
    take_bool(root, "auto_backup_before_commit", s.auto_backup_before_commit);
    take_duplicate_policy(root, s.duplicate_policy);
    take_bool(root, "show_deleted_entries", s.show_deleted_entries);
    take_bool(root, "verify_payloads_on_open", s.verify_payloads_on_open);
    take_clamped_float(root, "ui_scale", 0.8f, 2.0f, s.ui_scale);
    take_clamped_float(root, "sidebar_width", 200.0f, 450.0f, s.sidebar_width);
    take_clamped_float(root, "inspector_width", 240.0f, 520.0f, s.inspector_width);
    take_bool(root, "show_sidebar", s.show_sidebar);
    take_bool(root, "show_inspector", s.show_inspector);
    take_recent_files(root, s);
    if (const auto it = root.find("language"); it != root.end() && it->is_string()) {
        std::string language = it->get<std::string>();
        if (!language.empty()) s.language = std::move(language);
    }
}

// The file's text: keys sorted (the object is an ordered map), two-space
// indent, UTF-8 unescaped, a final line feed. Text that is not valid UTF-8
// (a language code from the command line) is written with U+FFFD.
std::string settings_json_text(const AppSettings& s) {
    json recent = json::array();
    for (const stdfs::path& path : s.recent_files) recent.push_back(platform::to_utf8(path));
    json root = json::object();
    root["auto_backup_before_commit"] = s.auto_backup_before_commit;
    root["backup_directory"] = platform::to_utf8(s.backup_directory);
    root["duplicate_policy"] = static_cast<int>(s.duplicate_policy);
    root["inspector_width"] = static_cast<double>(s.inspector_width);
    root["language"] = s.language;
    root["recent_files"] = std::move(recent);
    root["show_deleted_entries"] = s.show_deleted_entries;
    root["show_inspector"] = s.show_inspector;
    root["show_sidebar"] = s.show_sidebar;
    root["sidebar_width"] = static_cast<double>(s.sidebar_width);
    root["ui_scale"] = static_cast<double>(s.ui_scale);
    root["verify_payloads_on_open"] = s.verify_payloads_on_open;
    return json_file_text(root);
}

}  // namespace

const char* duplicate_policy_label(DuplicateImportPolicy policy) {
    switch (policy) {
        case DuplicateImportPolicy::Replace:
            return "Replace existing";
        case DuplicateImportPolicy::Skip:
            return "Skip duplicates";
        case DuplicateImportPolicy::AutoRename:
            return "Auto-rename incoming";
        default:
            return "Ask every time";
    }
}

void AppSettings::add_recent_file(const stdfs::path& path) {
    if (path.empty()) return;
    std::erase_if(recent_files, [&](const stdfs::path& p) { return p.native() == path.native(); });
    recent_files.insert(recent_files.begin(), path);
    if (recent_files.size() > max_recent_files) recent_files.resize(max_recent_files);
}

AppSettings merge_settings(const AppSettings& on_disk, const AppSettings& base, const AppSettings& mine,
                           const std::vector<stdfs::path>& added) {
    AppSettings merged = on_disk;
    const auto take = [&](auto field) {
        if (!(mine.*field == base.*field)) merged.*field = mine.*field;
    };
    take(&AppSettings::backup_directory);
    take(&AppSettings::auto_backup_before_commit);
    take(&AppSettings::duplicate_policy);
    take(&AppSettings::show_deleted_entries);
    take(&AppSettings::verify_payloads_on_open);
    take(&AppSettings::ui_scale);
    take(&AppSettings::sidebar_width);
    take(&AppSettings::inspector_width);
    take(&AppSettings::show_sidebar);
    take(&AppSettings::show_inspector);
    take(&AppSettings::language);

    merged.max_recent_files = mine.max_recent_files;
    AppSettings expected = base;
    expected.max_recent_files = mine.max_recent_files;
    for (const stdfs::path& path : added) expected.add_recent_file(path);
    // By their text, as add_recent_file tells entries apart.
    const bool only_added = std::equal(expected.recent_files.begin(), expected.recent_files.end(),
                                       mine.recent_files.begin(), mine.recent_files.end(),
                                       [](const stdfs::path& a, const stdfs::path& b) { return a.native() == b.native(); });
    if (!only_added) {
        merged.recent_files = mine.recent_files;
        return merged;
    }
    if (merged.recent_files.size() > merged.max_recent_files) merged.recent_files.resize(merged.max_recent_files);
    for (const stdfs::path& path : added) merged.add_recent_file(path);
    return merged;
}

namespace {

// What the settings file at `path` holds: a record, no such file, or a file
// that cannot be read whole (not a regular file, too large, refused, a read
// that failed), which a save must not write over.
struct SettingsRead {
    std::optional<AppSettings> settings;  // read whole, a JSON object
    bool missing = false;                 // no such file (ENOENT; on Windows the file or path not found)
    std::string unread;                   // why the file there was not read whole; empty when it was, or none is there
};

SettingsRead read_settings(const stdfs::path& path) {
    const fs::WholeFile file = fs::read_whole_file(path, kMaxSettingsFileBytes);
    SettingsRead read;
    if (!file.ok()) {
        // Either step may find the name gone: the status, or the open after it.
        const bool at_name =
            file.failure == fs::WholeFileFailure::Missing || file.failure == fs::WholeFileFailure::OpenFailed;
        if (at_name && file.error_number == ENOENT)
            read.missing = true;
        else
            read.unread = file.error_number == 0 ? "the file ended before its size was read" : file.error_text();
        return read;
    }
    try {
        const json root = parse_first_json_value(file.bytes);
        if (!root.is_object()) return read;
        AppSettings settings;
        take_keys(root, settings);
        read.settings = std::move(settings);
    } catch (const std::bad_alloc&) {
        read.unread = fs::system_error_text(ENOMEM);
    } catch (const std::exception&) {
        // syntax error, comment: a file read whole that holds no settings
    }
    return read;
}

// The folder of the settings file at `path`, made where missing.
VoidResult make_settings_folder(const stdfs::path& path) {
    const stdfs::path parent = path.parent_path();
    if (parent.empty()) return VoidResult::success();
    std::error_code ec;
    fs::create_folders(parent, ec);
    if (ec) return VoidResult::failure("Failed to create settings directory.", fs::system_error_text(ec));
    return VoidResult::success();
}

// Writes the record over `file`, the settings file itself (not a link to it):
// a rename over a link would replace the link and leave its target old.
VoidResult write_settings(const AppSettings& settings, const stdfs::path& file) {
    std::string text;
    try {
        text = settings_json_text(settings);
    } catch (const std::exception&) {
        return VoidResult::failure("Failed to flush settings JSON.", "");
    }
    fs::AtomicWriteMessages messages{"Failed to write temporary settings file.", "Failed to flush settings JSON.",
                                       true, "Failed to save settings file."};
    messages.create_failed_names_temp = true;
    return fs::write_file_atomically(file, text, ".json.tmp", messages);
}

// The lock of the settings file `file`, waited for kSettingsLockWait whoever
// holds it; a failure names the lock file, which the user may have to remove.
VoidResult lock_settings(const stdfs::path& file, fs::FileLock& lock) {
    const stdfs::path lock_file = fs::lock_file_path(file);
    lock = fs::FileLock::acquire(lock_file, kSettingsLockWait);
    if (lock.held()) return VoidResult::success();
    const std::string lock_text = fs::lock_file_text(lock_file);
    if (lock.busy()) return VoidResult::failure(kSettingsLockedMessage, lock_text);
    return VoidResult::failure(kSettingsLockFailedMessage,
                               fs::named_reason(lock_text, fs::system_error_text(lock.error_number())));
}

}  // namespace

AppSettings AppSettingsStore::load_or_default(const stdfs::path& path, const fs::WaitNotice& notice) {
    if (path.filename().empty()) return read_settings(path).settings.value_or(AppSettings{});
    // What saves of ended processes left beside the file ("settings.json.<pid>.<tick>.json.tmp",
    // and the lock file of one killed while it held it), which is the link's target when the
    // path is a link.
    const stdfs::path written = fs::final_path(path);
    fs::remove_leftover_temporaries(written.parent_path(), written.filename(), {".json.tmp"});
    const stdfs::path lock_file = fs::lock_file_path(written);
    fs::remove_unheld_lock_file(lock_file);
    SettingsRead read = read_settings(path);
    if (!read.missing) return read.settings.value_or(AppSettings{});
    // A rename over the file may show no file for a moment (FUSE: exFAT,
    // bindfs). A save at work holds the lock: it is waited for, and the file
    // read again under the lock. A save that let go before the look had
    // renamed already, so the second read finds its file.
    fs::FileLock lock;
    std::error_code ec;
    if (stdfs::exists(lock_file, ec))
        lock = fs::FileLock::acquire(lock_file, kSettingsLockWait, fs::FileLock::HolderHere::AsAnyOther, nullptr,
                                     notice);
    read = read_settings(path);
    return read.settings.value_or(AppSettings{});
}

VoidResult AppSettingsStore::save(const AppSettings& settings, const stdfs::path& path) {
    if (const VoidResult folder = make_settings_folder(path); !folder.is_ok()) return folder;
    return write_settings(settings, fs::final_path(path));
}

fs::Result<AppSettings> AppSettingsStore::save_changes(const AppSettings& base, const AppSettings& mine,
                                                       const std::vector<stdfs::path>& added,
                                                       const stdfs::path& path) {
    using R = fs::Result<AppSettings>;
    if (const VoidResult folder = make_settings_folder(path); !folder.is_ok()) return R::failure(*folder.error);
    const stdfs::path file = fs::final_path(path);
    fs::FileLock lock;
    if (const VoidResult locked = lock_settings(file, lock); !locked.is_ok()) return R::failure(*locked.error);
    // Only a file read whole is written over: another user's file, or one a
    // read failed on, keeps the settings this window cannot see.
    const SettingsRead on_disk = read_settings(file);
    if (!on_disk.unread.empty())
        return R::failure(kSettingsUnreadableMessage, fs::named_reason(fs::path_to_utf8(file), on_disk.unread));
    AppSettings written = on_disk.settings ? merge_settings(*on_disk.settings, base, mine, added) : mine;
    if (const VoidResult saved = write_settings(written, file); !saved.is_ok()) return R::failure(*saved.error);
    return R::success(std::move(written));
}

}  // namespace zedireve::app
