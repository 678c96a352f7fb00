#pragma once
// Translated texts of the user interface: locale files loaded from a folder,
// the language in use with its fallbacks, key lookups and {name} placeholders.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/Result.h"

namespace zedireve::app {

// One loaded language.
struct LocaleMetadata {
    std::string code;          // ASCII letters in lower case: en, de, pt-br
    std::string native_name;   // the language's name in itself (UTF-8); the code when none is given
    std::string english_name;  // its English name (UTF-8); the code when none is given
};

// One problem met by the last load.
struct LocaleLoadDiagnostic {
    std::string file;     // locale file name (UTF-8), or the folder's full path for a folder problem
    std::string message;  // English sentence
};

// Hash and equality that let string maps be searched by string_view without a copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// Name and value pairs for placeholder substitution.
using PlaceholderValues = std::vector<std::pair<std::string_view, std::string>>;

// Every operation but substitute_placeholders holds the mutex while it runs.
// References returned by tr stay valid until the next load_from_directory
// (locale texts and bracketed keys) or set_builtin_fallback_strings (fallback texts):
// the maps are node-based, so adding elements moves none.
class LocalizationManager {
public:
    struct LoadedLocale {
        std::string code;          // as in LocaleMetadata
        std::string native_name;
        std::string english_name;
        TextMap strings;           // key -> translated text
    };

    // Replaces every loaded language with the locale files of `folder`.
    fs::Result<void> load_from_directory(const std::filesystem::path& folder);
    // Records the requested language ("auto" when empty) and selects the one in
    // use; false when the request could not be met and English was taken.
    bool set_language(std::string_view code);

    // The key's text in the language in use, else in English, else from the
    // fallback table, else the bracketed key. Never fails.
    const std::string& tr(std::string_view key);
    const char* tr_c(std::string_view key);
    std::string trf(std::string_view key, const PlaceholderValues& values);
    // Replaces each {name} that has a value (the first pair of that name); other text stays.
    static std::string substitute_placeholders(std::string_view text, const PlaceholderValues& values);

    // "en" first, then the rest by code in byte order.
    std::vector<LocaleMetadata> available_locales();
    std::string current_language();
    std::string requested_language();
    std::vector<LocaleLoadDiagnostic> load_diagnostics();
    // Each "code:key" looked up in a language that lacked it, sorted.
    std::vector<std::string> missing_keys();
    void clear_diagnostics();
    void set_builtin_fallback_strings(TextMap strings);

private:
    const std::string& tr_locked(std::string_view key);
    void log_missing(std::string_view key);

    std::mutex mutex;                                                    // held for the whole of every operation
    std::unordered_map<std::string, LoadedLocale> locales;              // code -> loaded language
    TextMap builtin_fallback_strings;                                    // used when no locale has a key
    std::string requested_code = "auto";                                 // the language last asked for
    std::string current_code = "en";                                     // the language in use
    std::unordered_set<std::string> missing_log;                         // "code:key", once each
    TextMap missing_texts;                                               // key -> "[key]"
    std::vector<LocaleLoadDiagnostic> diagnostics;                       // problems of the last load, in order
};

struct Localization {
    // The process-wide manager, created on first use.
    static LocalizationManager& instance();
};

}  // namespace zedireve::app
