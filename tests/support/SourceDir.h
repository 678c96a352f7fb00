#pragma once
// The source tree of this build, for tests that read files of it (the locale
// files, golden outputs, the sources the locale check walks). The path is
// compiled in, so a test program runs on its own as well as under ctest.

#include <filesystem>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace zedireve::test {

inline std::filesystem::path source_dir() {
    std::filesystem::path dir(ZEDIREVE_SOURCE_DIR);
#ifdef _WIN32
    // A tree cross-built on Linux names the folder by its Unix path, which Wine
    // finds on the drive that maps the Unix root: the drive of this program.
    if (!dir.has_root_name()) {
        wchar_t self[MAX_PATH] = {};
        if (GetModuleFileNameW(nullptr, self, MAX_PATH) != 0) {
            dir = std::filesystem::path(self).root_name() / dir;
        }
    }
#endif
    return dir;
}

}  // namespace zedireve::test
