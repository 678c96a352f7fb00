#pragma once
// The launch options and the reader that fills them from the program arguments.

#include <filesystem>
#include <optional>
#include <string>

namespace zedireve::ui {

struct AppLaunchOptions {
    std::optional<std::filesystem::path> open_path;       // "--open", or the first bare argument
    std::optional<std::filesystem::path> dff_path;        // "--dff"
    std::optional<std::filesystem::path> txd_path;        // "--txd"
    std::optional<std::filesystem::path> settings_file;   // "--settings-file"
    std::optional<std::string> language;                  // "--lang", bytes unchanged
    bool save_language = false;                           // "--save-lang"
    bool smoke_test = false;                              // "--smoke-test"
    std::optional<std::filesystem::path> smoke_test_out;  // "--smoke-test-out"

    bool operator==(const AppLaunchOptions&) const = default;
};

// Reads argv[1] to argv[argc - 1]. Options match whole arguments, byte for byte;
// a value option takes the next argument whatever it holds. Anything else that
// begins with '-', an empty argument and a value option without a value are
// ignored; the first other argument becomes open_path unless it is already set.
// Never fails, never prints.
AppLaunchOptions parse_launch_options(int argc, const char* const* argv);

}  // namespace zedireve::ui
