// std::fopen for a wide path; Windows has no file-size signal.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/Platform.h"
#include "platform/windows/WindowsDetail.h"

namespace zedireve::platform {
namespace fs = std::filesystem;

std::FILE* open_file(const fs::path& path, const char* mode) {
    std::string plain;  // the mode without 'x', which the C runtime does not know
    for (const char* c = mode; *c; ++c) {
        if (*c != 'x') plain += *c;
    }
    if (plain.size() == std::strlen(mode)) return _wfopen(path.c_str(), detail::utf8_to_wide(mode).c_str());
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, plain.c_str());
    if (!file) _close(fd);
    return file;
}

// Windows has no file-size signal.
void ignore_file_size_signal() {}

}  // namespace zedireve::platform
