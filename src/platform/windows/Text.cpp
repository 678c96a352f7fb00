// UTF-8 -> UTF-16, UTF-8 -> paths and the user's language. UTF-16 -> UTF-8
// is fs::wide_to_utf8 (fs/windows/Result.cpp), and so are Win32 error texts
// (fs::system_error_text of a system error code).

#include <string>

#include "fs/windows/WindowsText.h"
#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

namespace zedireve::platform {

namespace detail {

std::wstring utf8_to_wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
    return out;
}

std::string language_from_locale_name(const std::wstring& name) {
    std::string letters;
    for (char c : fs::wide_to_utf8(name)) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c < 'a' || c > 'z') break;
        letters.push_back(c);
        if (letters.size() == 2) return letters;
    }
    return "en";
}

}  // namespace detail

std::filesystem::path from_utf8(const std::string& text) { return std::filesystem::path(detail::utf8_to_wide(text)); }

std::string detect_system_language() {
    wchar_t buffer[LOCALE_NAME_MAX_LENGTH] = {};
    if (GetUserDefaultLocaleName(buffer, LOCALE_NAME_MAX_LENGTH) <= 0) return "en";
    return detail::language_from_locale_name(buffer);
}

}  // namespace zedireve::platform
