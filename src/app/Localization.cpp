// Locale files and translated-text lookup.
//   load_from_directory  every *.json of the folder but template.json, in name
//                        order; a bad file becomes a diagnostic, never a stop
//   set_language         requested code, else its two-letter base, else "en"
//   tr                   language in use -> "en" -> fallback table -> "[key]"

#include "app/Localization.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/JsonFile.h"
#include "core/ImgFilename.h"
#include "fs/Folders.h"
#include "fs/Status.h"
#include "fs/WholeFile.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace stdfs = std::filesystem;
using json = nlohmann::json;

namespace {

// Each of these texts serves both as the diagnostic message and as the failure's message.
constexpr const char* kFolderMissing = "Locales directory does not exist.";
constexpr const char* kNothingLoaded = "No valid locale files could be loaded.";
// Far beyond any locale file; a larger one is not opened.
constexpr std::uint64_t kMaxLocaleFileBytes = 16u << 20;

// Regular files (links followed) named *.json in any letter case, except template.json.
std::vector<stdfs::path> locale_files(const stdfs::path& folder) {
    std::vector<stdfs::path> files;
    std::error_code ec;
    // A listing that fails part way keeps what it found so far.
    for (const stdfs::path& name : fs::folder_names(folder, ec)) {
        // Both parts are lowercased first, so "DE.JSON" is loaded and "Template.json" is skipped.
        if (core::to_ascii_lower(platform::to_utf8(name.extension())) != ".json") continue;
        if (core::to_ascii_lower(platform::to_utf8(name.stem())) == "template") continue;
        const stdfs::path path = folder / name;
        std::error_code type_ec;
        if (!stdfs::is_regular_file(fs::status_of(path, type_ec))) continue;
        files.push_back(path);
    }
    // Every path shares the folder, so this is file name order. It fixes the load order, and with
    // it which file wins when two declare the same code.
    std::sort(files.begin(), files.end());
    return files;
}

// Reads one locale file's bytes into `locale`; false when the file has no
// "strings" object. Throws the JSON library's errors (syntax, a "_meta" name
// that is not a string).
bool parse_locale(std::span<const std::uint8_t> bytes, const stdfs::path& path, const std::string& name,
                  LocalizationManager::LoadedLocale& locale, std::vector<LocaleLoadDiagnostic>& diagnostics) {
    const json root = parse_first_json_value(bytes);  // one value; trailing text left unread
    if (!root.is_object()) return false;
    const auto strings = root.find("strings");
    if (strings == root.end() || !strings->is_object()) return false;

    static const json kEmptyMeta = json::object();
    const auto meta_it = root.find("_meta");
    // A missing "_meta", or one that is not an object, acts as an empty one, so the code and both
    // names fall back.
    const json& meta = meta_it != root.end() && meta_it->is_object() ? *meta_it : kEmptyMeta;
    const auto code = meta.find("code");
    if (code != meta.end() && code->is_string() && !code->get_ref<const std::string&>().empty()) {
        locale.code = core::to_ascii_lower(code->get<std::string>());
    } else {
        // No usable code in "_meta": the file name decides, so "PT-BR.json" gives "pt-br".
        locale.code = core::to_ascii_lower(platform::to_utf8(path.stem()));
    }
    const auto native = meta.find("native_name");
    // A present name that is not a string makes get throw. The caller reports that as invalid JSON
    // and drops the whole file.
    locale.native_name = native != meta.end() ? native->get<std::string>() : locale.code;
    const auto english = meta.find("english_name");
    locale.english_name = english != meta.end() ? english->get<std::string>() : locale.code;

    for (const auto& [key, value] : strings->items()) {  // the object's keys are in byte order
        if (value.is_string()) {
            // A non-string value costs only its own key, with a diagnostic; the rest of the locale
            // still loads.
            locale.strings.emplace(key, value.get<std::string>());
        } else {
            diagnostics.push_back({name, "Non-string translation value for key: " + key});
        }
    }
    return true;
}

}  // namespace

fs::Result<void> LocalizationManager::load_from_directory(const stdfs::path& folder) {
    std::lock_guard lock(mutex);
    // All earlier state goes before the folder is even checked, so a failed load leaves no
    // languages. Clearing missing_texts also ends the bracketed references tr handed out.
    locales.clear();
    diagnostics.clear();
    missing_log.clear();
    missing_texts.clear();

    std::error_code ec;
    const stdfs::file_status status = fs::status_of(folder, ec);
    if (ec || !stdfs::is_directory(status)) {
        diagnostics.push_back({platform::to_utf8(folder), kFolderMissing});
        return fs::Result<void>::failure(kFolderMissing, platform::to_utf8(folder));
    }

    for (const stdfs::path& path : locale_files(folder)) {
        const std::string name = platform::to_utf8(path.filename());
        // Also refused: a file that stopped being a regular file since the listing, or a huge one.
        const fs::WholeFile file = fs::read_whole_file(path, kMaxLocaleFileBytes);
        if (!file.ok()) {
            diagnostics.push_back({name, "Failed to open locale file."});
            continue;
        }
        // Diagnostics of a file count only when the file is stored.
        std::vector<LocaleLoadDiagnostic> file_diagnostics;
        try {
            LoadedLocale locale;
            if (!parse_locale(file.bytes, path, name, locale, file_diagnostics)) {
                diagnostics.push_back({name, "Missing top-level 'strings' object."});
                continue;
            }
            // The key is a separate copy, so moving it cannot empty the stored locale's own code.
            std::string code = locale.code;
            // A later file with the same code replaces the earlier one in name order.
            locales.insert_or_assign(std::move(code), std::move(locale));
        } catch (const std::exception& e) {
            diagnostics.push_back({name, std::string("Invalid JSON: ") + e.what()});
            continue;
        }
        diagnostics.insert(diagnostics.end(), file_diagnostics.begin(), file_diagnostics.end());
    }

    // The language in use survives a reload when its code is loaded again. Otherwise "en" is used
    // when it is loaded or when nothing loaded. Failing both, the first code in the unordered
    // map's order is used, which is not necessarily the lowest.
    if (!locales.contains(current_code)) {
        current_code = locales.empty() || locales.contains("en") ? "en" : locales.begin()->first;
    }
    // Even on this failure current_code is left at "en", so tr falls through to the fallback
    // table.
    if (locales.empty()) return fs::Result<void>::failure(kNothingLoaded, platform::to_utf8(folder));
    return fs::Result<void>::success();
}

bool LocalizationManager::set_language(std::string_view code) {
    std::lock_guard lock(mutex);
    requested_code = code.empty() ? "auto" : core::to_ascii_lower(code);
    const std::string candidate =
        requested_code == "auto" ? core::to_ascii_lower(platform::detect_system_language()) : requested_code;
    if (locales.contains(candidate)) {
        current_code = candidate;
        return true;
    }
    // Only the first two characters are tried: "de-at" can fall back to "de", while a plain
    // two-letter code goes straight to English.
    if (candidate.size() > 2 && locales.contains(candidate.substr(0, 2))) {
        current_code = candidate.substr(0, 2);  // pt-br falls back to pt
        return true;
    }
    // English is selected even when no "en" locale is loaded; tr then serves from the fallback
    // table.
    current_code = "en";
    // Falling back to English counts as success only when English or "auto" was what was asked
    // for.
    return requested_code == "auto" || requested_code == "en";
}

void LocalizationManager::log_missing(std::string_view key) {
    std::string entry;
    entry.reserve(current_code.size() + 1 + key.size());
    // Entries are tagged with the language in use, so "de:title" and "fr:title" are logged apart.
    entry.append(current_code).append(1, ':').append(key);
    missing_log.insert(std::move(entry));
}

// Callers must hold the mutex.
const std::string& LocalizationManager::tr_locked(std::string_view key) {
    const auto current = locales.find(current_code);
    if (current != locales.end()) {
        const auto text = current->second.strings.find(key);
        if (text != current->second.strings.end()) return text->second;
    }
    // With English in use the miss is logged only once, below. With another language in use a key
    // missing everywhere is logged twice under the same "code:key", and the set keeps one entry.
    if (current_code != "en") {
        log_missing(key);
        const auto english = locales.find("en");
        if (english != locales.end()) {
            const auto text = english->second.strings.find(key);
            if (text != english->second.strings.end()) return text->second;
        }
    }
    const auto fallback = builtin_fallback_strings.find(key);
    // Fallback texts are not logged as missing once English has been checked.
    if (fallback != builtin_fallback_strings.end()) return fallback->second;

    log_missing(key);
    // The bracketed text is built once per key and kept, so the returned reference stays valid and
    // repeated misses reuse it.
    auto bracketed = missing_texts.find(key);
    if (bracketed == missing_texts.end()) {
        std::string text;
        text.reserve(key.size() + 2);
        text.append(1, '[').append(key).append(1, ']');
        bracketed = missing_texts.emplace(std::string(key), std::move(text)).first;
    }
    return bracketed->second;
}

const std::string& LocalizationManager::tr(std::string_view key) {
    std::lock_guard lock(mutex);
    return tr_locked(key);
}

const char* LocalizationManager::tr_c(std::string_view key) {
    // The pointer lives as long as tr's reference: until the next load or fallback replacement.
    return tr(key).c_str();
}

std::string LocalizationManager::trf(std::string_view key, const PlaceholderValues& values) {
    std::string text;
    {
        std::lock_guard lock(mutex);
        // The text is copied under the lock; substitution runs after it is released.
        text = tr_locked(key);
    }
    return substitute_placeholders(text, values);
}

std::string LocalizationManager::substitute_placeholders(std::string_view text, const PlaceholderValues& values) {
    std::string out;
    out.reserve(text.size() + 32);
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A '{' as the last character is copied as is.
        if (text[pos] == '{' && pos + 1 < text.size()) {
            // The name runs to the first '}' after the brace. With no value for it, only the '{'
            // is copied and scanning resumes inside. For example, "{x}{n}" with n=3 and no x gives
            // "{x}3".
            const std::size_t close = text.find('}', pos + 1);
            if (close != std::string_view::npos) {
                const std::string_view name = text.substr(pos + 1, close - pos - 1);
                const auto value = std::find_if(values.begin(), values.end(),
                                                [&](const auto& pair) { return pair.first == name; });
                if (value != values.end()) {
                    out += value->second;
                    pos = close + 1;
                    continue;
                }
            }
        }
        out += text[pos];
        ++pos;
    }
    return out;
}

std::vector<LocaleMetadata> LocalizationManager::available_locales() {
    std::vector<LocaleMetadata> list;
    {
        std::lock_guard lock(mutex);
        list.reserve(locales.size());
        for (const auto& [code, locale] : locales) {
            list.push_back({locale.code, locale.native_name, locale.english_name});
        }
    }
    // The sort runs after the lock is released, on the copied list.
    std::sort(list.begin(), list.end(), [](const LocaleMetadata& a, const LocaleMetadata& b) {
        // An "en" entry sorts before every other; the rest compare by code.
        if ((a.code == "en") != (b.code == "en")) return a.code == "en";
        return a.code < b.code;
    });
    return list;
}

std::string LocalizationManager::current_language() {
    std::lock_guard lock(mutex);
    return current_code;
}

std::string LocalizationManager::requested_language() {
    std::lock_guard lock(mutex);
    return requested_code;
}

std::vector<LocaleLoadDiagnostic> LocalizationManager::load_diagnostics() {
    std::lock_guard lock(mutex);
    return diagnostics;
}

std::vector<std::string> LocalizationManager::missing_keys() {
    std::vector<std::string> keys;
    {
        std::lock_guard lock(mutex);
        keys.assign(missing_log.begin(), missing_log.end());
    }
    // The set has no order, so the keys are sorted after copying them out under the lock.
    std::sort(keys.begin(), keys.end());
    return keys;
}

void LocalizationManager::clear_diagnostics() {
    std::lock_guard lock(mutex);
    // Loaded languages and the cached bracketed texts are kept; only the two logs empty.
    missing_log.clear();
    diagnostics.clear();
}

void LocalizationManager::set_builtin_fallback_strings(TextMap strings) {
    std::lock_guard lock(mutex);
    builtin_fallback_strings = std::move(strings);
}

LocalizationManager& Localization::instance() {
    // A function-local static, so the first call builds it once even when several threads race.
    static LocalizationManager manager;
    return manager;
}

}  // namespace zedireve::app
