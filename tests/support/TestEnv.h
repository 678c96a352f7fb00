#pragma once
// Environment variables, temporary folders, small files and path text for
// the tests of the disk and of the platform.

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zedireve::test {

#ifdef _WIN32
// The C runtime's environment: what getenv reads.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

// Sets or clears variables and restores them all when it goes out of scope.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }
    // A null value clears the variable.
    void set(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder under the system's temporary folder, removed with its content.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
#ifdef _WIN32
        const auto base = std::filesystem::temp_directory_path();
        for (unsigned n = 0; n < 1000 && path.empty(); ++n) {
            const auto candidate = base / ("zedireve-plat-" + std::to_string(_getpid()) + "-" + std::to_string(n));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) path = candidate;
        }
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "zedireve-plat-XXXXXX").string();
        if (mkdtemp(pattern.data())) path = pattern;
#endif
        EXPECT_FALSE(path.empty());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const std::filesystem::path& p, const std::string& content, unsigned mode = 0644) {
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }
#ifdef _WIN32
    _wchmod(p.c_str(), (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
#else
    chmod(p.c_str(), mode);
#endif
}

// The names in a folder, sorted.
inline std::vector<std::filesystem::path> listing(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The path whose name is the UTF-8 text: its bytes on Linux, its UTF-16
// form on Windows.
inline std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifndef _WIN32
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat info{};
    if (stat(p.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}
#endif

}  // namespace zedireve::test
