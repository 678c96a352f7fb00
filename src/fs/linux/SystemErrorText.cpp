#include "fs/SystemErrorText.h"

#include <cstring>
#include <string_view>

namespace zedireve::fs {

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

}  // namespace zedireve::fs
