// Backup folder, its index file and the verified copies.
//   index lock and JSON form of a record
//   load_index / save_index / list_backups / delete_backup
//   create_backup: claim a name, copy, prove by SHA-256, record under the lock
//   restore_backup: prove the copy, check the target's place, back up the target, copy beside it, replace

#include "app/BackupManager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/JsonFile.h"
#include "core/BinaryIO.h"
#include "core/FileOutput.h"
#include "core/ImgArchive.h"
#include "core/WholeFile.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace fs = std::filesystem;
using json = nlohmann::json;
using VoidResult = core::Result<void>;

namespace {

constexpr const char* kIndexFileName = "backups_index.json";
constexpr const char* kIndexUpdateFailed = "Backup file was created, but updating backup index failed.";
constexpr std::size_t kHashBlockBytes = 65536;
// About 150,000 records; a larger index is unreadable and never overwritten.
constexpr std::uint64_t kMaxIndexFileBytes = 64u << 20;

// Shared by every manager whatever its folder; always the innermost lock.
std::mutex& index_mutex() {
    static std::mutex m;
    return m;
}

// The failure's message, then " (detail)" when it has one.
std::string message_with_detail(const core::ErrorInfo& error) {
    if (error.detail.empty()) return error.message;
    return error.message + " (" + error.detail + ")";
}

fs::path weakly_canonical_or_self(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? path : canonical;
}

// U+FFFD in a path's own text: what to_utf8 writes for a name that has no
// UTF-8 form, so a recorded path holding it was written down lossily.
bool holds_replacement_character(const fs::path& path) {
#ifdef _WIN32
    return path.native().find(L'\uFFFD') != fs::path::string_type::npos;
#else
    return path.native().find("\xEF\xBF\xBD") != std::string::npos;
#endif
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// --- JSON form of a record ---

json record_to_json(const BackupRecord& record) {
    json object = json::object();
    object["backup_file_path"] = platform::to_utf8(record.backup_file_path);
    object["id"] = record.id;
    object["kind"] = static_cast<int>(record.kind);
    object["original_archive_path"] = platform::to_utf8(record.original_archive_path);
    object["reason"] = record.reason;
    object["sha256_hex"] = record.sha256_hex;
    object["size_bytes"] = record.size_bytes;
    object["timestamp_utc"] = record.timestamp_utc;
    return object;
}

// Whole part of a double as the 64-bit integer it names; out of range gives nothing.
std::optional<std::int64_t> truncate_to_int64(double value) {
    const double whole = std::trunc(value);
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::uint64_t read_size(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    const double number = value.get<double>();
    if (number >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(truncate_to_int64(number).value_or(0));
}

BackupKind read_kind(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? BackupKind::Manual : BackupKind::Automatic;
    std::uint64_t bits = 0;
    if (value.is_number_unsigned()) {
        bits = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        bits = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else {
        const std::optional<std::int64_t> whole = truncate_to_int64(value.get<double>());
        if (!whole) return BackupKind::Automatic;
        bits = static_cast<std::uint64_t>(*whole);
    }
    return static_cast<std::uint32_t>(bits) == 1 ? BackupKind::Manual : BackupKind::Automatic;
}

// False when a key is present with the wrong type.
bool record_from_json(const json& object, BackupRecord& record) {
    const auto text = [&object](const char* key, std::string& out) {
        const auto it = object.find(key);
        if (it == object.end()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    std::string backup_path;
    std::string original_path;
    if (!text("id", record.id) || !text("backup_file_path", backup_path) ||
        !text("original_archive_path", original_path) || !text("timestamp_utc", record.timestamp_utc) ||
        !text("sha256_hex", record.sha256_hex) || !text("reason", record.reason)) {
        return false;
    }
    record.backup_file_path = platform::from_utf8(backup_path);
    record.original_archive_path = platform::from_utf8(original_path);

    if (const auto it = object.find("size_bytes"); it != object.end()) {
        if (!it->is_number()) return false;
        record.size_bytes = read_size(*it);
    }
    if (const auto it = object.find("kind"); it != object.end()) {
        if (!it->is_number() && !it->is_boolean()) return false;
        record.kind = read_kind(*it);
    }
    return true;
}

// --- backup names and times ---

struct CreationTime {
    std::string stamp;      // "%Y%m%d_%H%M%S", for the file name
    std::string timestamp;  // "%Y-%m-%dT%H:%M:%SZ", for the record
};

CreationTime creation_time_now() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{now - day};
    const int y = static_cast<int>(date.year());
    const unsigned mo = static_cast<unsigned>(date.month());
    const unsigned d = static_cast<unsigned>(date.day());
    const long h = time.hours().count();
    const long mi = time.minutes().count();
    const long s = static_cast<long>(time.seconds().count());
    char stamp[40];
    char timestamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u_%02ld%02ld%02ld", y, mo, d, h, mi, s);
    std::snprintf(timestamp, sizeof timestamp, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", y, mo, d, h, mi, s);
    return {stamp, timestamp};
}

// Creates the file exclusively, so two backups never share a name. Gives
// nothing when the name is taken; an error when it cannot be created at all.
enum class Claim { Claimed, Taken, Failed };

Claim claim_name(const fs::path& candidate, std::string& error_text) {
    if (std::FILE* file = platform::open_file(candidate, "wbx")) {
        std::fclose(file);
        return Claim::Claimed;
    }
    const int saved = errno;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(candidate, ec);
    if (saved == EEXIST || (!ec && fs::exists(status))) return Claim::Taken;
    error_text = std::error_code(saved, std::generic_category()).message();
    return Claim::Failed;
}

// A record's file may be removed only when it sits directly in the backup
// folder: the index can name any path.
bool is_directly_inside(const fs::path& file, const fs::path& folder) {
    const fs::path name = file.filename();
    if (name.empty() || name == "." || name == "..") return false;
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(file.parent_path(), ec);
    if (ec || parent.empty()) return false;
    const fs::path dir = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    return parent == dir;
}

}  // namespace

// --- index ---

BackupManager::BackupManager(fs::path directory) : backup_dir(std::move(directory)) {}

void BackupManager::set_backup_directory(fs::path directory) { backup_dir = std::move(directory); }

fs::path BackupManager::index_path() const { return backup_dir / kIndexFileName; }

BackupIndexContent BackupManager::load_index() const {
    BackupIndexContent content;
    const fs::path path = index_path();
    const auto unreadable = [&content] {
        content.records.clear();
        content.unreadable = true;
        return content;
    };
    // Something there that is not a regular file (a folder, a pipe that would
    // never end), too large or unreadable: unreadable, so it is never written over.
    const core::WholeFile file = core::read_whole_file(path, kMaxIndexFileBytes);
    if (file.failure == core::WholeFileFailure::Missing) return content;
    if (!file.ok()) return unreadable();
    std::error_code ec;
    try {
        const json root = parse_first_json_value(file.bytes);  // one value from the start
        if (!root.is_array()) return content;
        for (const json& element : root) {
            if (!element.is_object()) continue;
            BackupRecord record;
            if (!record_from_json(element, record)) return unreadable();
            if (record.id.empty() || record.backup_file_path.empty()) continue;
            record.file_exists = fs::exists(record.backup_file_path, ec);
            content.records.push_back(std::move(record));
        }
    } catch (const std::exception&) {
        return unreadable();
    }
    return content;
}

VoidResult BackupManager::save_index(const std::vector<BackupRecord>& records) const {
    std::error_code ec;
    fs::create_directories(backup_dir, ec);
    if (ec) return VoidResult::failure("Failed to create backup directory.", ec.message());

    std::string text;
    try {
        json root = json::array();
        for (const BackupRecord& record : records) root.push_back(record_to_json(record));
        // Invalid UTF-8 in a text becomes U+FFFD rather than failing the index.
        text = root.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return VoidResult::failure("Failed to flush backup index.", e.what());
    }
    text += '\n';

    return core::write_file_atomically(index_path(), text, ".json.tmp",
                                       {"Failed to open temporary backup index.", "Failed to flush backup index."});
}

std::vector<BackupRecord> BackupManager::list_backups(const fs::path& archive) const {
    BackupIndexContent content;
    {
        std::lock_guard<std::mutex> lock(index_mutex());
        content = load_index();
    }
    if (archive.empty()) return std::move(content.records);
    const std::string key = platform::to_utf8(weakly_canonical_or_self(archive));
    std::vector<BackupRecord> matching;
    for (BackupRecord& record : content.records) {
        if (platform::to_utf8(record.original_archive_path) == key) matching.push_back(std::move(record));
    }
    return matching;
}

VoidResult BackupManager::delete_backup(const std::string& id) {
    std::lock_guard<std::mutex> lock(index_mutex());
    BackupIndexContent content = load_index();
    auto& records = content.records;
    const auto it = std::find_if(records.begin(), records.end(), [&id](const BackupRecord& r) { return r.id == id; });
    if (it == records.end()) return VoidResult::failure("Backup record not found.", id);

    std::error_code ec;
    const fs::file_status status = fs::symlink_status(it->backup_file_path, ec);
    if (!ec && (fs::is_regular_file(status) || fs::is_symlink(status)) &&
        is_directly_inside(it->backup_file_path, backup_dir)) {
        remove_quietly(it->backup_file_path);
    }
    records.erase(it);
    return save_index(records);
}

// --- copies ---

core::Result<BackupRecord> BackupManager::create_backup(const fs::path& source, BackupKind kind,
                                                        const std::string& reason) {
    return detail::create_backup_with(*this, source, kind, reason, {});
}

VoidResult BackupManager::restore_backup(const BackupRecord& record, const fs::path& target) {
    return detail::restore_backup_with(*this, record, target, {});
}

std::string BackupManager::compute_file_sha256(const fs::path& path) {
    std::FILE* file = platform::open_file(path, "rb");
    if (file == nullptr) return {};
    std::vector<std::uint8_t> buffer(kHashBlockBytes);
    core::Sha256 hasher;
    bool read_failed = false;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        if (n > 0) hasher.update(std::span<const std::uint8_t>(buffer.data(), n));
        if (n < buffer.size()) {
            read_failed = std::ferror(file) != 0;
            break;
        }
    }
    std::fclose(file);
    // A digest of the bytes before a read error would pass for the file's own.
    if (read_failed) return {};
    return hasher.finalize_hex();
}

std::string BackupManager::recovery_instructions(const BackupRecord& record) {
    std::string text = "Manual Recovery Instructions:\n";
    text += "1. Close GTA San Andreas or any modding tool using the target IMG.\n";
    text += "2. Locate backup file:\n";
    text += "   " + platform::to_utf8(record.backup_file_path) + "\n";
    text += "3. Copy it over the original archive:\n";
    text += "   " + platform::to_utf8(record.original_archive_path) + "\n";
    text += "4. Verify SHA-256 if needed: " + record.sha256_hex;
    return text;
}

namespace detail {

std::string backup_file_name(const fs::path& source, const std::string& stamp, BackupKind kind,
                             std::uint64_t counter) {
    const std::string file_name = platform::to_utf8(source.filename());
    const std::size_t dot = file_name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? file_name : file_name.substr(0, dot);
    for (char& c : stem) {
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                          c == '_';
        if (!keep) c = '_';
    }
    if (stem.empty()) stem = "archive";
    std::string name = stem + "_" + stamp + "_" + (kind == BackupKind::Manual ? "manual" : "auto");
    if (counter > 0) name += "_" + std::to_string(counter);
    return name + ".img";
}

core::Result<BackupRecord> create_backup_with(const BackupManager& manager, const fs::path& source, BackupKind kind,
                                              const std::string& reason, const BackupStepHooks& hooks) {
    using Result = core::Result<BackupRecord>;
    std::error_code ec;
    const fs::file_status source_status = fs::status(source, ec);
    if (ec || !fs::is_regular_file(source_status)) {
        return Result::failure("Source archive does not exist for backup.", platform::to_utf8(source));
    }
    fs::create_directories(manager.backup_dir, ec);
    if (ec) return Result::failure("Failed to create backup directory.", ec.message());

    const CreationTime time = creation_time_now();

    // An empty file at the name holds it until the copy moves over it.
    fs::path candidate;
    for (std::uint64_t counter = 0;; ++counter) {
        candidate = manager.backup_dir / backup_file_name(source, time.stamp, kind, counter);
        std::string error_text;
        const Claim claim = claim_name(candidate, error_text);
        if (claim == Claim::Claimed) break;
        if (claim == Claim::Failed) {
            return Result::failure("Failed to copy archive to backup location.",
                                   "Failed to create backup file. (" + error_text + ")");
        }
    }

    const VoidResult copied = platform::copy_file_verified(source, candidate);
    if (!copied.is_ok()) {
        remove_quietly(candidate);
        const core::ErrorInfo error = copied.error.value_or(core::ErrorInfo{"Failed to copy file.", ""});
        return Result::failure("Failed to copy archive to backup location.", message_with_detail(error));
    }
    if (hooks.after_copy) hooks.after_copy();

    const std::string source_hash = BackupManager::compute_file_sha256(source);
    const std::string copy_hash = BackupManager::compute_file_sha256(candidate);
    if (source_hash.empty() || source_hash != copy_hash) {
        remove_quietly(candidate);
        return Result::failure("Backup SHA-256 verification failed after copy.", "");
    }

    BackupRecord record;
    record.id = platform::to_utf8(candidate.filename());
    record.original_archive_path = weakly_canonical_or_self(source);
    record.backup_file_path = candidate;
    record.timestamp_utc = time.timestamp;
    const std::uintmax_t size = fs::file_size(candidate, ec);
    record.size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
    record.sha256_hex = copy_hash;
    record.kind = kind;
    record.reason = reason;
    if (record.reason.empty()) {
        record.reason = kind == BackupKind::Manual ? "Manual backup" : "Pre-commit automatic backup";
    }
    record.file_exists = true;

    {
        std::lock_guard<std::mutex> lock(index_mutex());
        BackupIndexContent content = manager.load_index();
        // An index that cannot be read is left as it is: writing would lose its records.
        if (content.unreadable) return Result::failure(kIndexUpdateFailed, platform::to_utf8(manager.index_path()));
        content.records.insert(content.records.begin(), record);
        const VoidResult saved = manager.save_index(content.records);
        if (!saved.is_ok()) {
            return Result::failure(kIndexUpdateFailed, saved.error ? saved.error->message : std::string());
        }
    }
    return Result::success(std::move(record));
}

VoidResult restore_backup_with(const BackupManager& manager, const BackupRecord& record, const fs::path& target,
                               const BackupStepHooks& hooks) {
    const std::string backup_text = platform::to_utf8(record.backup_file_path);
    std::error_code ec;
    if (!fs::exists(record.backup_file_path, ec) || ec) {
        return VoidResult::failure("Backup file is missing on disk.", backup_text);
    }
    if (!record.sha256_hex.empty() &&
        BackupManager::compute_file_sha256(record.backup_file_path) != record.sha256_hex) {
        return VoidResult::failure("Backup SHA-256 checksum does not match recorded hash; restore aborted.",
                                   backup_text);
    }
    const core::Result<core::ImgArchive> opened =
        core::ImgArchive::open(record.backup_file_path, core::ValidationOptions{});
    if (!opened.is_ok() || opened.value->report.error_count != 0) {
        return VoidResult::failure("Backup archive failed structural VER2 validation; restore aborted.",
                                   backup_text);
    }
    fs::path destination = target.empty() ? record.original_archive_path : target;
    if (destination.empty()) return VoidResult::failure("No target path specified for backup restore.", "");
    if (target.empty() && holds_replacement_character(destination)) {
        return VoidResult::failure(BackupManager::kRecordedPathMismatchMessage, platform::to_utf8(destination));
    }
    // A missing folder means the path leads somewhere else than the archive did.
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec)) {
        return VoidResult::failure(BackupManager::kRestoreFolderMissingMessage, platform::to_utf8(folder));
    }
    // Through a link the file it names is restored; the link stays a link.
    if (fs::is_symlink(fs::symlink_status(destination, ec))) {
        std::error_code resolve_ec;
        fs::path real = fs::canonical(destination, resolve_ec);
        if (!resolve_ec) destination = std::move(real);
    }

    // The target comes from the index, which may sit in a shared folder: only a
    // regular file (or nothing) is replaced, and never without a copy of it.
    const fs::file_status target_status = fs::status(destination, ec);
    if (target_status.type() != fs::file_type::not_found) {
        if (ec || !fs::is_regular_file(target_status)) {
            return VoidResult::failure("Restore target is not a regular file.", platform::to_utf8(destination));
        }
        const core::Result<BackupRecord> saved =
            create_backup_with(manager, destination, BackupKind::Automatic, "Automatic backup before restore", {});
        if (!saved.is_ok()) {
            const core::ErrorInfo error = saved.error.value_or(core::ErrorInfo{});
            return VoidResult::failure("Failed to back up the current archive before restore; restore aborted.",
                                       message_with_detail(error));
        }
    }

    const fs::path temp = platform::make_unique_temp_path(destination, ".restoretmp");
    const VoidResult copied = platform::copy_file_verified(record.backup_file_path, temp);
    if (!copied.is_ok()) {
        remove_quietly(temp);
        return copied;
    }
    if (hooks.before_replace) hooks.before_replace();
    VoidResult replaced = platform::atomic_replace_file(temp, destination);
    if (!replaced.is_ok()) remove_quietly(temp);
    return replaced;
}

}  // namespace detail
}  // namespace zedireve::app
