#pragma once
// Write failures on demand: tests run as root, so a full disk is imitated with
// RLIMIT_FSIZE in a forked child.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace zedireve::test {

// Runs `body` in a forked child whose files may not grow past `limit` bytes;
// gives the child's exit code (0 when every check in `body` held).
inline int run_with_file_size_limit(rlim_t limit, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace zedireve::test
