// The file-size signal: a write past the limit fails instead of ending the program.

#include <signal.h>

#include "platform/Platform.h"

namespace zedireve::platform {

void ignore_file_size_signal() {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace zedireve::platform
