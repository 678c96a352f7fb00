#include <string>
#include <vector>

#include "platform/Platform.h"
#include "ui/AppWindow.h"

int main(int argc, char** argv) {
    zedireve::platform::ignore_file_size_signal();
    std::vector<std::string> args(argv + 1, argv + argc);
    return zedireve::ui::run_app(args);
}
