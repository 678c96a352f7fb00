/*
 * Turns the program arguments into launch options. Each argument is compared against the known
 * option names. A value option consumes the argument after it, and a bare argument can fill
 * open_path. Unknown dash arguments are skipped.
 */
#include "ui/CommandLine.h"

#include <cstring>

#include "platform/Platform.h"

namespace zedireve::ui {

AppLaunchOptions parse_launch_options(int argc, const char* const* argv) {
    AppLaunchOptions options;
    if (!argv) return options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg || *arg == '\0') continue;
        // If a value option is the last argument, or the next argv slot is null, it falls through:
        // "--open" alone reaches the last branch, starts with '-', and is ignored.
        const bool has_value = i + 1 < argc && argv[i + 1];
        auto take_path = [&](std::optional<std::filesystem::path>& field) {
            // Advancing i keeps the value from being read as an argument of its own, so a value
            // such as "-x" is taken as a path.
            field = platform::from_utf8(argv[++i]);
        };
        if (has_value && std::strcmp(arg, "--open") == 0) {
            take_path(options.open_path);
        } else if (has_value && std::strcmp(arg, "--dff") == 0) {
            take_path(options.dff_path);
        } else if (has_value && std::strcmp(arg, "--txd") == 0) {
            take_path(options.txd_path);
        } else if (has_value && std::strcmp(arg, "--settings-file") == 0) {
            take_path(options.settings_file);
        } else if (has_value && std::strcmp(arg, "--smoke-test-out") == 0) {
            take_path(options.smoke_test_out);
        } else if (has_value && std::strcmp(arg, "--lang") == 0) {
            options.language = std::string(argv[++i]);
        } else if (std::strcmp(arg, "--save-lang") == 0) {
            options.save_language = true;
        } else if (std::strcmp(arg, "--smoke-test") == 0) {
            options.smoke_test = true;
        } else if (arg[0] != '-' && !options.open_path) {
            options.open_path = platform::from_utf8(arg);
        }
    }
    return options;
}

}  // namespace zedireve::ui
