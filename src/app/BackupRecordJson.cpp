// A backup record's JSON form in the index, both ways. Reading names the
// first key of the wrong type; a size or a kind is taken from any JSON
// number, a kind also from a boolean.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/BackupManagerParts.h"
#include "platform/Platform.h"

namespace zedireve::app::detail {
namespace {

using json = nlohmann::json;

// Whole part of a double as the 64-bit integer it names; out of range gives nothing.
std::optional<std::int64_t> truncate_to_int64(double value) {
    // The whole part is checked against -2^63 and 2^63. A NaN or infinity fails both comparisons
    // and gives nothing, so 3.9 gives 3 and 1e19 gives nothing.
    const double whole = std::trunc(value);
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

// Integer JSON numbers are taken as they are. A double of 2^64 or more saturates to UINT64_MAX.
// Any other double whose whole part fits in int64 gives that part, so 12.7 gives 12. The rest give
// 0.
std::uint64_t read_size(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    const double number = value.get<double>();
    if (number >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(truncate_to_int64(number).value_or(0));
}

// Only the low 32 bits are compared with 1. So 1, 1.5 and 4294967297 (2^32 + 1) all give Manual,
// while 2 gives Automatic. A double out of int64 range falls to Automatic.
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

}  // namespace

// Kind is stored as its number, 0 or 1, and both paths as UTF-8 text. The fields file_exists and
// rights_note are left out.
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

// A missing key leaves its field as the record already had it.
const char* record_from_json(const json& object, BackupRecord& record) {
    const auto text = [&object](const char* key, std::string& out) {
        const auto it = object.find(key);
        if (it == object.end()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    std::string backup_path;
    std::string original_path;
    const std::pair<const char*, std::string*> texts[] = {
        {"id", &record.id},           {"backup_file_path", &backup_path}, {"original_archive_path", &original_path},
        {"timestamp_utc", &record.timestamp_utc}, {"sha256_hex", &record.sha256_hex}, {"reason", &record.reason}};
    // The text keys are checked in this array's order. The first non-string key is returned, and
    // any earlier fields are already written into `record`.
    for (const auto& [key, out] : texts)
        if (!text(key, *out)) return key;
    // Both paths are converted only once every text key has proved to be a string.
    record.backup_file_path = platform::from_utf8(backup_path);
    record.original_archive_path = platform::from_utf8(original_path);

    // Size and kind are checked only after all text keys passed.
    if (const auto it = object.find("size_bytes"); it != object.end()) {
        if (!it->is_number()) return "size_bytes";
        record.size_bytes = read_size(*it);
    }
    if (const auto it = object.find("kind"); it != object.end()) {
        if (!it->is_number() && !it->is_boolean()) return "kind";
        record.kind = read_kind(*it);
    }
    // A null return means every present key had a usable type.
    return nullptr;
}

}  // namespace zedireve::app::detail
