/*
 * Turns UTF-8 text into a native path and picks a two-letter language code from the locale
 * variables, with "en" when none can be derived.
 */
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Platform.h"
#include "platform/linux/LinuxDetail.h"

namespace zedireve::platform {

std::filesystem::path from_utf8(const std::string& text) {
    return std::filesystem::path(text);
}

std::string detect_system_language() {
    // The first non-empty of these decides, as for the C library's messages.
    const char* name = nullptr;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (value && *value) {
            name = value;
            break;
        }
    }
    if (!name) return "en";
    const std::string_view locale(name);
    // "C", "POSIX" and forms such as "C.UTF-8" or "POSIX@x" mean English.
    for (std::string_view plain : {"C", "POSIX"}) {
        if (locale == plain || (locale.size() > plain.size() && locale.substr(0, plain.size()) == plain &&
                                (locale[plain.size()] == '.' || locale[plain.size()] == '@'))) {
            return "en";
        }
    }
    // The first two leading letters are lower-cased, so "de_DE.UTF-8" gives "de"; a single letter
    // such as "x_Y" falls through to "en".
    std::string letters;
    for (char c : locale) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c < 'a' || c > 'z') break;
        letters.push_back(c);
        if (letters.size() == 2) return letters;
    }
    return "en";
}

}  // namespace zedireve::platform
