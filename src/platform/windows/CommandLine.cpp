// The program's arguments from the wide command line, as UTF-8.

#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

#include <shellapi.h>

namespace zedireve::platform {

std::vector<std::string> command_line_utf8_arguments(const wchar_t* command_line) {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** split = CommandLineToArgvW(command_line, &count);
    if (!split) return arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(fs::wide_to_utf8(split[i]));
    LocalFree(split);
    return arguments;
}

}  // namespace zedireve::platform
