// Child processes started with posix_spawnp from an argument vector; no shell
// ever sees the arguments. Standard input and error go to /dev/null, and no
// other descriptor of ours is inherited.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/linux/LinuxDetail.h"

extern char** environ;

namespace zedireve::platform::detail {
namespace stdfs = std::filesystem;
namespace {

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    // stdout_fd < 0 sends standard output to /dev/null as well.
    SpawnSetup(int stdout_fd, bool new_session) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (stdout_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Streams elsewhere in the program are opened without O_CLOEXEC; a file
        // manager that outlives us must not hold them open.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

        // An empty signal mask and default SIGPIPE, whatever the program set for itself.
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (new_session) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attr, flags);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Waits for this one child only, so other children and SIGCHLD handlers are left alone.
int wait_for(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

std::optional<stdfs::path> find_on_path(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            stdfs::path candidate = stdfs::path(std::string(dir)) / program;
            std::error_code ec;
            if (::access(candidate.c_str(), X_OK) == 0 && !stdfs::is_directory(candidate, ec)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

ProcessOutput run_and_capture(const std::vector<std::string>& argv) {
    ProcessOutput result;
    if (argv.empty()) return result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    pid_t pid = 0;
    int rc;
    {
        SpawnSetup setup(fds[1], false);
        std::vector<char*> args = c_argv(argv);
        rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    }
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return result;
    }
    result.started = true;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    result.exit_status = wait_for(pid);
    return result;
}

bool spawn_detached(const std::vector<std::string>& argv, std::function<void(int)> on_exit) {
    if (argv.empty()) return false;
    pid_t pid = 0;
    int rc;
    {
        SpawnSetup setup(-1, true);
        std::vector<char*> args = c_argv(argv);
        rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    }
    if (rc != 0) return false;
    // A watcher thread of its own, detached: the child (a file manager) may
    // outlive the program, and a pool's or runner's thread is joined, which
    // would hold up the exit or the next watcher until the child ends.
    try {
        std::thread([pid, on_exit = std::move(on_exit)] {
            const int status = wait_for(pid);
            if (on_exit) on_exit(status);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays unreaped rather than block the caller.
    }
    return true;
}

}  // namespace zedireve::platform::detail
