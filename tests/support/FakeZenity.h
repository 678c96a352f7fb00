#pragma once
// A fake "zenity" first and alone on PATH for tests of the native dialogs: it
// records its arguments and counts its runs, prints `output` and exits with
// `status`. PATH and XDG_CURRENT_DESKTOP come back when it goes. Header only.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zedireve::test {

class FakeZenity {
public:
    FakeZenity(const std::filesystem::path& dir, const std::string& output, int status)
        : dir_(dir / "bin"), args_(dir_ / "args"), runs_(dir_ / "runs") {
        std::filesystem::create_directories(dir_);
        const std::filesystem::path script = dir_ / "zenity";
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_.string()
                              << "'\necho run >> '" << runs_.string() << "'\nprintf '%s' '" << output << "'\nexit "
                              << status << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        for (const char* name : {"PATH", "XDG_CURRENT_DESKTOP"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        setenv("PATH", dir_.c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
    }
    ~FakeZenity() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
        }
    }
    FakeZenity(const FakeZenity&) = delete;
    FakeZenity& operator=(const FakeZenity&) = delete;

    bool ran() const { return std::filesystem::exists(args_); }
    std::string args() const {
        std::ifstream in(args_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Dialogs shown since the start or the last reset.
    int runs() const {
        std::ifstream in(runs_);
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
    void reset() const {
        std::filesystem::remove(args_);
        std::filesystem::remove(runs_);
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path args_;
    std::filesystem::path runs_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zedireve::test
