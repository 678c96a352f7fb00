#include <string>
#include <vector>

#include "fs/FileReplace.h"
#include "platform/Platform.h"
#include "ui/AppRunner.h"
#include "ui/CommandLine.h"

namespace {

// Argument bytes pass unchanged: paths that are not UTF-8 still open.
int run_cli_main(int argc, char** argv) {
    const zedireve::ui::AppLaunchOptions options = zedireve::ui::parse_launch_options(argc, argv);
    return zedireve::ui::run_application(options);
}

}  // namespace

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The GUI entry: the wide command line, split and converted to UTF-8.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    std::vector<std::string> arguments = zedireve::platform::command_line_utf8_arguments(GetCommandLineW());
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_cli_main(static_cast<int>(arguments.size()), arguments.empty() ? nullptr : argv.data());
}
#else
int main(int argc, char** argv) {
    zedireve::fs::ignore_file_size_signal();
    zedireve::fs::raise_open_file_limit();
    return run_cli_main(argc, argv);
}
#endif
