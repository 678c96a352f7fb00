/*
 * Gives the platform tests scoped helpers and small file helpers. EnvGuard records each variable's
 * earlier value before changing it and restores them all on destruction. TempDir makes a unique
 * folder with mkdtemp and removes it with its content when destroyed. write_file, read_file and
 * mode_of write bytes with a permission mode, read a whole file back and report permission bits,
 * which lets tests build fake programs and check their results. Neither class can be copied, so
 * one object alone does each restore or removal.
 */
#pragma once
// Environment variables and temporary folders for the platform tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zedireve::platform::test {

// Sets or clears variables and restores them all when it goes out of scope.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        // Restoring newest first leaves a variable set twice at its value from before the first
        // set: PATH set to x and then to y saves (PATH, original) and (PATH, x), undone as x and
        // then original.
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
        // A variable that was unset is saved as nullopt, so it is unset again afterwards rather
        // than set to an empty value.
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
        std::string pattern = (std::filesystem::temp_directory_path() / "zedireve-plat-XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside the buffer; if it fails, path stays empty and the
        // expectation below fails the test.
        if (mkdtemp(pattern.data())) path = pattern;
        EXPECT_FALSE(path.empty());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const std::filesystem::path& p, const std::string& content, unsigned mode = 0644) {
    {
        // The inner scope closes the stream, so the content is flushed before chmod runs; mode
        // 0755 makes a script runnable.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(p.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat info{};
    if (stat(p.c_str(), &info) != 0) return 0;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type; a failed stat
    // gives 0.
    return info.st_mode & 07777;
}

}  // namespace zedireve::platform::test
