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

int main(int argc, char** argv) {
    zedireve::platform::ignore_file_size_signal();
    return run_cli_main(argc, argv);
}
