#pragma once
// A fake "zenity" first and alone on PATH for tests of the native dialogs: it
// records its arguments and counts its runs, prints `output` and exits with
// `status`. PATH and XDG_CURRENT_DESKTOP come back when it goes. Header only.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/TestEnv.h"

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
        env_.set("PATH", dir_.string().c_str());
        env_.set("XDG_CURRENT_DESKTOP", nullptr);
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
    EnvGuard env_;
};

}  // namespace zedireve::test
