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
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#endif

namespace zedireve::test {

#ifdef _WIN32
struct EndedProcess {
    int exit_code = -1;  // the code it ended with
    long id = -1;        // its process id, no longer in use by it
};

// Starts the program (`application`, or the first word of `command_line` when
// it is null) and waits for it to end; nothing when it could not be started.
inline std::optional<EndedProcess> run_to_end(const wchar_t* application, std::wstring command_line) {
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
    CloseHandle(child.hProcess);
    return EndedProcess{exited ? static_cast<int>(code) : -1, static_cast<long>(child.dwProcessId)};
}
#endif

// The id of a child process that has ended and been reaped (fork and _exit on
// Linux; on Windows "cmd /c exit", waited for, its handles closed). -1 when
// no child could be started.
inline long ended_process_id() {
#ifdef _WIN32
    const std::optional<EndedProcess> ended = run_to_end(nullptr, L"cmd.exe /c exit 0");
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
    int error = 0;
    const bool refused = ::read(refusal[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
    ::close(refusal[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        why = "no child process";
        return std::nullopt;
    }
    if (refused) {
        why = std::string("unshare(CLONE_NEWPID) refused: ") + std::strerror(error);
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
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
