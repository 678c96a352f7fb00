// The file-size signal: a write past the limit fails instead of ending the
// program; the limit on open files raised as far as the system lets it.

#include <signal.h>
#include <sys/resource.h>

#include "platform/Platform.h"

namespace zedireve::platform {

void ignore_file_size_signal() {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

void raise_open_file_limit() {
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace zedireve::platform
