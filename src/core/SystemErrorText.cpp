#include "core/SystemErrorText.h"

// The error code's form, then the POSIX form of the errno text;
// SystemErrorTextWindows.cpp holds the Windows one.

#include <cstring>
#include <string_view>

namespace zedireve::core {

namespace {

// The kind of a file, where a reader wanted another; its one code is 1.
class FileKindCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "file kind"; }
    std::string message(int) const override { return kNotRegularFileText; }
};

const FileKindCategory& file_kind_category() {
    static const FileKindCategory category;
    return category;
}

}  // namespace

std::error_code not_regular_file_error() { return {1, file_kind_category()}; }

std::string system_error_text(const std::error_code& error) {
    if (error.category() == file_kind_category()) return kNotRegularFileText;
#ifdef _WIN32
    if (error.category() != std::generic_category())
        return "Win32 error " + std::to_string(error.value()) + ": " + error.message();
#endif
    return system_error_text(error.value());
}

}  // namespace zedireve::core

#ifndef _WIN32

namespace zedireve::core {

namespace {

// GNU strerror_r returns the text; the XSI form fills the buffer.
[[maybe_unused]] const char* error_text(int result, const char* buffer) { return result == 0 ? buffer : ""; }
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text ? text : ""; }

// Whether the C library knows the number, rather than making up "Unknown error N".
bool has_error_text(int error_number) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    return strerrordesc_np(error_number) != nullptr;
#else
    (void)error_number;
    return true;
#endif
}

}  // namespace

std::string system_error_text(int error_number) {
    std::string result = "System error " + std::to_string(error_number);
    if (!has_error_text(error_number)) return result;
    char buffer[256] = {};
    std::string_view message(error_text(strerror_r(error_number, buffer, sizeof buffer), buffer));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    if (!message.empty()) result.append(": ").append(message);
    return result;
}

}  // namespace zedireve::core

#endif  // _WIN32
