// The file-size signal, and std::fopen for a path.

#include <signal.h>

#include <cstdio>

#include "platform/Platform.h"

namespace zedireve::platform {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

void ignore_file_size_signal() {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace zedireve::platform
