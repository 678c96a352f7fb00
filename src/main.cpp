#include <string>
#include <vector>

#include "ui/AppWindow.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return zedireve::ui::run_app(args);
}
