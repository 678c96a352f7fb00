// The Windows form of the errno text: the C runtime's message.

#include "fs/SystemErrorText.h"

#include <cstring>
#include <string_view>

namespace zedireve::fs {

std::string system_error_text(int error_number) {
    std::string result = "System error " + std::to_string(error_number);
    char buffer[256] = {};
    if (strerror_s(buffer, sizeof buffer, error_number) != 0) return result;
    std::string_view message(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    // The C runtime's text for numbers it does not know.
    if (!message.empty() && message != "Unknown error") result.append(": ").append(message);
    return result;
}

}  // namespace zedireve::fs
