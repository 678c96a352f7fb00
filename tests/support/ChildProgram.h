#pragma once
// Another program for a test: this test program started again in a helper
// mode, `<program> --zedireve-helper <name> <args...>`, which runs one
// function registered under that name and ends with its code.
//
// A test process has threads (workers, the sanitizer's own), and a forked
// copy of it may wait forever on a lock that one of them held at the fork
// (the allocator's, stdio's). So the child of a fork calls nothing but
// async-signal-safe system calls before it execs: everything it needs
// (argv, descriptors) is made before the fork.
//
//   Helper kName("name", [](const HelperArgs& args) { ...; return 0; });  // at namespace scope
//   ChildProgram child("name", {"arg"});                                     // in the test
//   std::optional<int> code = child.wait();                                 // or ended at scope exit

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#endif

namespace zedireve::test {

// The first argument that makes a test program run a helper instead of its cases.
inline constexpr const char* kHelperFlag = "--zedireve-helper";

using HelperArgs = std::vector<std::string>;
using HelperBody = std::function<int(const HelperArgs&)>;

inline std::map<std::string, HelperBody>& helpers() {
    static std::map<std::string, HelperBody> registered;
    return registered;
}

// Registers `body` as the helper `name` of this test program.
struct Helper {
    Helper(const char* name, HelperBody body) {
        if (!helpers().emplace(name, std::move(body)).second) {
            std::fprintf(stderr, "two helpers named %s\n", name);
            std::abort();
        }
    }
};

// The code a helper run ends with: the helper's own, or 126 when there is no
// helper of that name.
inline int run_helper(const std::string& name, const HelperArgs& args) {
    const auto found = helpers().find(name);
    if (found == helpers().end()) {
        std::fprintf(stderr, "no helper named %s\n", name.c_str());
        return 126;
    }
    return found->second(args);
}

#ifndef _WIN32
// A user by ids alone: no account is needed.
struct UserIds {
    uid_t uid = 0;
    gid_t gid = 0;              // primary group
    std::vector<gid_t> groups;  // supplementary groups
};

struct ChildOptions {
    std::optional<UserIds> user;     // ids the program takes before it starts
    bool new_pid_namespace = false;  // started as process 1 of a pid namespace of its own
    std::vector<int> descriptors;    // handed to the program as descriptors 3, 4, ...
};

// A helper run of this test program, started at construction.
class ChildProgram {
public:
    ChildProgram(const std::string& helper, const HelperArgs& args, ChildOptions options = {})
        : options_(std::move(options)) {
        words_ = {"zedireve-test-helper", kHelperFlag, helper};
        words_.insert(words_.end(), args.begin(), args.end());
        for (std::string& word : words_) argv_.push_back(word.data());
        argv_.push_back(nullptr);
        start();
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    // Ends it first when nobody waited for it: a case that stops at a failed
    // assertion must not wait for a child that waits for it.
    ~ChildProgram() {
        kill();
        wait();
    }

    // Whether it started; when not, why() says why and wait() gives nothing.
    bool started() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    pid_t pid() const { return pid_; }
    void kill() const {
        if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
    }
    // Its exit code, 128 + the signal that ended it, or nothing when it never started.
    std::optional<int> wait() {
        if (pid_ <= 0 || reaped_) return code_;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        reaped_ = true;
        if (started()) code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
    }

private:
    // The steps of the child before its exec, named when one is refused.
    enum Step : int { kDescriptors = 1, kUser, kUnshare, kFork, kExec };

    void start() {
        const int program = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        int report[2];
        if (program < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
            why_ = std::string("this test program cannot be started again: ") + std::strerror(errno);
            if (program >= 0) ::close(program);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) run_child(program, report[1]);
        ::close(program);
        ::close(report[1]);
        int message[2] = {0, 0};  // the step refused and its errno; nothing once the program runs
        const bool refused = ::read(report[0], message, sizeof message) == static_cast<ssize_t>(sizeof message);
        ::close(report[0]);
        if (pid_ < 0) {
            why_ = std::string("fork failed: ") + std::strerror(errno);
        } else if (refused) {
            static constexpr const char* kWhat[] = {"", "handing over descriptors refused", "taking the user's ids refused",
                                                    "unshare(CLONE_NEWPID) refused", "fork in the new namespace failed",
                                                    "the test program could not be started again"};
            why_ = std::string(kWhat[message[0]]) + ": " + std::strerror(message[1]);
            wait();
        }
    }

    // After the fork: async-signal-safe calls only, then exec.
    [[noreturn]] void run_child(int program_at, int report_at) {
        // Every descriptor in use out of the way of 3, 4, ... first; dup2 then clears close-on-exec.
        const int report = ::fcntl(report_at, F_DUPFD_CLOEXEC, 64);
        if (report < 0) ::_exit(127);
        ::close(report_at);
        const auto refuse = [report](int step) {
            const int message[2] = {step, errno};
            [[maybe_unused]] const ssize_t n = ::write(report, message, sizeof message);
            ::_exit(127);
        };
        const int program = ::fcntl(program_at, F_DUPFD_CLOEXEC, 64);
        if (program < 0) refuse(kDescriptors);
        ::close(program_at);
        int moved[16];
        const std::size_t count = options_.descriptors.size();
        if (count > 16) refuse(kDescriptors);
        for (std::size_t i = 0; i < count; ++i)
            if ((moved[i] = ::fcntl(options_.descriptors[i], F_DUPFD_CLOEXEC, 64)) < 0) refuse(kDescriptors);
        for (std::size_t i = 0; i < count; ++i)
            if (::dup2(moved[i], static_cast<int>(3 + i)) < 0) refuse(kDescriptors);
        if (options_.user) {
            const UserIds& user = *options_.user;
            if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
                ::setresgid(user.gid, user.gid, user.gid) != 0 || ::setresuid(user.uid, user.uid, user.uid) != 0)
                refuse(kUser);
        }
        if (options_.new_pid_namespace) {
            if (::unshare(CLONE_NEWPID) != 0) refuse(kUnshare);
            const pid_t first = ::fork();  // the namespace's process 1
            if (first < 0) refuse(kFork);
            if (first > 0) {
                ::close(report);
                int status = 0;
                if (::waitpid(first, &status, 0) != first) ::_exit(127);
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
        }
        ::fexecve(program, argv_.data(), environ);
        refuse(kExec);
        ::_exit(127);
    }

    ChildOptions options_;
    std::vector<std::string> words_;
    std::vector<char*> argv_;
    std::string why_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> code_;
};

// Runs the helper to its end: its code, or nothing with `why` set when it
// could not be started.
inline std::optional<int> run_child_program(const std::string& helper, const HelperArgs& args, std::string& why,
                                            ChildOptions options = {}) {
    ChildProgram child(helper, args, std::move(options));
    if (!child.started()) {
        why = child.why();
        return std::nullopt;
    }
    return child.wait();
}
#endif

}  // namespace zedireve::test
