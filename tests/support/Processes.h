#pragma once
// Process ids for tests of process liveness; on Linux, children in
// namespaces of their own.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#else
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#endif

namespace zedireve::test {

#ifdef _WIN32
struct EndedProcess {
    int exit_code = -1;  // the code it ended with
    long id = -1;        // its process id, no longer in use by it
};

// Starts the program (`application`, or the first word of `command_line` when
// it is null) and waits for it to end; nothing when it could not be started.
// With `keep_id`, the ended process's handle stays open for the rest of this
// process, so that its id names no other process meanwhile (Wine hands a
// freed id out again after a few hundred new threads and processes, which
// suites running side by side make in moments).
inline std::optional<EndedProcess> run_to_end(const wchar_t* application, std::wstring command_line,
                                              bool keep_id = false) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(application, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &child))
        return std::nullopt;
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    const bool exited = GetExitCodeProcess(child.hProcess, &code) != 0;
    CloseHandle(child.hThread);
    if (!keep_id) CloseHandle(child.hProcess);
    return EndedProcess{exited ? static_cast<int>(code) : -1, static_cast<long>(child.dwProcessId)};
}
#endif

// The id of a child process that has ended and been reaped (fork and _exit on
// Linux; on Windows "cmd /c exit", waited for, its handle kept so that the id
// stays its own). -1 when no child could be started.
inline long ended_process_id() {
#ifdef _WIN32
    const std::optional<EndedProcess> ended = run_to_end(nullptr, L"cmd.exe /c exit 0", true);
    return ended ? ended->id : -1;
#else
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
#endif
}

// This process's id.
inline long own_process_id() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

#ifndef _WIN32
// Reaps `child`, which writes its errno to a pipe whose read end is `report`
// (this process's write end closed) when what it was to do was refused;
// gives its exit code, or nothing, with `why` set to `refused`, ": " and
// that errno's text, or to why no child could be waited for.
inline std::optional<int> reap_child(pid_t child, int report, const char* refused, std::string& why) {
    int error = 0;
    const bool was_refused = ::read(report, &error, sizeof error) == static_cast<ssize_t>(sizeof error);
    ::close(report);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        why = "no child process";
        return std::nullopt;
    }
    if (was_refused) {
        why = std::string(refused) + ": " + std::strerror(error);
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs `body` in a forked process that is the first of a pid namespace of its
// own, where no process id of this one names a process (a sandboxed or
// containerised program); gives body's exit code, or nothing, with `why`
// set, when the system refuses such a namespace here.
inline std::optional<int> run_in_new_pid_namespace(const std::function<int()>& body, std::string& why) {
    int refusal[2];
    if (::pipe(refusal) != 0) {
        why = "no pipe";
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(refusal[0]);
        if (::unshare(CLONE_NEWPID) != 0) {
            const int error = errno;
            [[maybe_unused]] const ssize_t n = ::write(refusal[1], &error, sizeof error);
            ::_exit(1);
        }
        const pid_t first = ::fork();  // the namespace's process 1
        if (first == 0) ::_exit(body());
        int status = 0;
        ::waitpid(first, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }
    ::close(refusal[1]);
    return reap_child(child, refusal[0], "unshare(CLONE_NEWPID) refused", why);
}

// Set in the environment of a test program run by run_case_as_other_user.
inline constexpr const char* kOtherUserMark = "ZEDIREVE_TEST_AS_OTHER_USER";
// The user it runs as: nobody's ids, in no group and with no capability.
inline constexpr unsigned kOtherUserId = 65534;

// Runs the case `name` of this test program again as another user, through
// setpriv (uid and gid kOtherUserId, no supplementary groups), with
// kOtherUserMark and `environment` set; gives that run's exit code, or
// nothing, with `why` set, when it cannot be staged here. Root reaches what a
// user may not (a folder closed to others): a case that needs the user's
// view runs there, and skips without the mark. The program starts through a
// descriptor of its own file, so the folders that lead to it need not be
// open to that user.
inline std::optional<int> run_case_as_other_user(const std::string& name,
                                                 const std::vector<std::pair<std::string, std::string>>& environment,
                                                 std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root, to run a case as another user";
        return std::nullopt;
    }
    const int program = ::open("/proc/self/exe", O_RDONLY);  // inherited by the run
    if (program < 0) {
        why = std::string("this test program cannot be opened: ") + std::strerror(errno);
        return std::nullopt;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(program);
        why = "no pipe";
        return std::nullopt;
    }
    const std::string uid = "--reuid=" + std::to_string(kOtherUserId);
    const std::string gid = "--regid=" + std::to_string(kOtherUserId);
    const std::string exe = "/proc/self/fd/" + std::to_string(program);
    const std::string filter = "--gtest_filter=" + name;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        for (const char* unset : {"GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS"}) ::unsetenv(unset);
        ::setenv(kOtherUserMark, "1", 1);
        for (const auto& [key, value] : environment) ::setenv(key.c_str(), value.c_str(), 1);
        const char* argv[] = {"setpriv", uid.c_str(), gid.c_str(), "--clear-groups", "--inh-caps=-all", "--",
                              exe.c_str(), filter.c_str(), nullptr};
        ::execvp("setpriv", const_cast<char* const*>(argv));
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(program);
    ::close(report[1]);
    return reap_child(child, report[0], "setpriv cannot be started", why);
}

// A folder `name` made in `parent` that only its owner, root, may enter
// (0700), on a way open to others (`parent` 0755): a folder closed to the
// case that run_case_as_other_user runs. Empty when it cannot be made so.
inline std::filesystem::path make_closed_folder(const std::filesystem::path& parent, const char* name) {
    const std::filesystem::path folder = parent / name;
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    if (ec || ::chmod(folder.c_str(), 0700) != 0 || ::chmod(parent.c_str(), 0755) != 0) return {};
    return folder;
}

// Runs the case `name` of this test program again, as a program of its own
// (exec'd at once after the fork), with `environment` set, and waits for it
// to end: "another program" of a case, or a run of this program that has
// ended since. Gives that run's exit code, or nothing, with `why` set, when
// it cannot be started.
inline std::optional<int> run_case_again(const std::string& name,
                                         const std::vector<std::pair<std::string, std::string>>& environment,
                                         std::string& why) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        why = "no pipe";
        return std::nullopt;
    }
    const std::string filter = "--gtest_filter=" + name;
    // Made before the fork: the child only calls execve, no allocation that
    // another thread's lock might hold.
    std::vector<std::string> variables;
    for (char** at = environ; *at != nullptr; ++at) {
        const std::string variable = *at;
        const std::string key = variable.substr(0, variable.find('='));
        const bool dropped = key == "GTEST_OUTPUT" || key == "GTEST_SHARD_INDEX" || key == "GTEST_TOTAL_SHARDS";
        const bool replaced = std::any_of(environment.begin(), environment.end(),
                                          [&](const auto& pair) { return pair.first == key; });
        if (!dropped && !replaced) variables.push_back(variable);
    }
    for (const auto& [key, value] : environment) variables.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>("test"), const_cast<char*>(filter.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::execve("/proc/self/exe", argv, envp.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    return reap_child(child, report[0], "the test program could not be started again", why);
}

// Set in the environment of a test program run by run_case_without_locales.
inline constexpr const char* kNoLocaleMark = "ZEDIREVE_TEST_WITHOUT_LOCALES";

// Runs the case `name` of this test program again in a new process (so no
// locale it loaded is at hand), in a mount namespace of its own in which the
// compiled locales (/usr/lib/locale) are hidden under an empty tmpfs, with
// kNoLocaleMark set; gives that run's exit code, or nothing, with `why` set,
// when it cannot be staged here. The case itself checks that no locale
// loads, and skips without the mark.
inline std::optional<int> run_case_without_locales(const std::string& name, std::string& why) {
    enum Stage : int { kUnshare = 1, kPrivate, kHide, kExec };
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        why = "no pipe";
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const auto refuse = [&](int stage) {
            const int message[2] = {stage, errno};
            [[maybe_unused]] const ssize_t n = ::write(report[1], message, sizeof message);
            ::_exit(127);
        };
        if (::unshare(CLONE_NEWNS) != 0) refuse(kUnshare);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse(kPrivate);
        if (::mount("tmpfs", "/usr/lib/locale", "tmpfs", 0, "size=64k") != 0) refuse(kHide);
        // The run is of one case, wherever the locales are looked for, and writes no report of its own.
        for (const char* name : {"LOCPATH", "GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS"}) ::unsetenv(name);
        ::setenv(kNoLocaleMark, "1", 1);
        const std::string filter = "--gtest_filter=" + name;
        char* const argv[] = {const_cast<char*>("test"), const_cast<char*>(filter.c_str()), nullptr};
        ::execv("/proc/self/exe", argv);
        refuse(kExec);
    }
    ::close(report[1]);
    int message[2] = {0, 0};
    const bool refused = ::read(report[0], message, sizeof message) == static_cast<ssize_t>(sizeof message);
    ::close(report[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        why = "no child process";
        return std::nullopt;
    }
    if (refused) {
        static constexpr const char* kWhat[] = {"", "unshare(CLONE_NEWNS) refused", "mount --make-rprivate / refused",
                                                "mounting a tmpfs over /usr/lib/locale refused",
                                                "the test program could not be started again"};
        why = std::string(kWhat[message[0]]) + ": " + std::strerror(message[1]);
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
#endif

}  // namespace zedireve::test
