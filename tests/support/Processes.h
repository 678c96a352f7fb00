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
// After windows.h.
#include <tlhelp32.h>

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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProgram.h"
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

// The id of another process that runs while this one does: a running
// writer's id in a temporary's name (this process's own id names only the
// temporaries it holds). The parent on Linux; on Windows the first other
// process the system lists that runs. -1 when none is found.
inline long running_process_id() {
#ifdef _WIN32
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    long found = -1;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && found < 0; more = Process32NextW(snapshot, &entry)) {
        const DWORD id = entry.th32ProcessID;
        if (id == 0 || id == GetCurrentProcessId()) continue;
        const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (process == nullptr) continue;
        DWORD code = 0;
        if (GetExitCodeProcess(process, &code) && code == STILL_ACTIVE) found = static_cast<long>(id);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
#else
    return static_cast<long>(::getppid());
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

// Runs the helper `name` of this test program (support/ChildProgram.h) as
// the first process of a pid namespace of its own, where no process id of
// this one names a process (a sandboxed or containerised program); gives its
// exit code, or nothing, with `why` set, when the system refuses such a
// namespace here.
inline std::optional<int> run_in_new_pid_namespace(const std::string& name, const HelperArgs& args,
                                                   std::string& why) {
    ChildOptions options;
    options.new_pid_namespace = true;
    return run_child_program(name, args, why, std::move(options));
}

// This process's environment with `set` added or replaced and `unset` left
// out, as NAME=value texts for execve.
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set,
                                                 const std::vector<std::string>& unset) {
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string key = text.substr(0, text.find('='));
        bool dropped = std::find(unset.begin(), unset.end(), key) != unset.end();
        for (const auto& [set_key, value] : set) dropped = dropped || set_key == key;
        if (!dropped) texts.push_back(text);
    }
    for (const auto& [key, value] : set) texts.push_back(key + "=" + value);
    return texts;
}

// Pointers to `texts` for exec, ended by a null pointer.
inline std::vector<char*> exec_list(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (std::string& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// The file that PATH names for `program`, or an empty text.
inline std::string find_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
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
    // Made before the fork: the child of a threaded process calls nothing that allocates.
    std::vector<std::pair<std::string, std::string>> set = environment;
    set.emplace_back(kOtherUserMark, "1");
    std::vector<std::string> env_texts = environment_with(set, {"GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS"});
    const std::vector<char*> env = exec_list(env_texts);
    std::vector<std::string> words = {"setpriv", uid, gid, "--clear-groups", "--inh-caps=-all", "--", exe, filter};
    const std::vector<char*> argv = exec_list(words);
    std::string setpriv = find_in_path("setpriv");
    if (setpriv.empty()) setpriv = "setpriv";  // not found: the exec fails and says so
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::execve(setpriv.c_str(), argv.data(), env.data());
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
    // Made before the fork: the child of a threaded process calls nothing that allocates.
    // The run is of one case, wherever the locales are looked for, and writes no report of its own.
    std::vector<std::string> env_texts = environment_with(
        {{kNoLocaleMark, "1"}}, {"LOCPATH", "GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS"});
    const std::vector<char*> env = exec_list(env_texts);
    std::vector<std::string> words = {"test", "--gtest_filter=" + name};
    const std::vector<char*> argv = exec_list(words);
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
        ::execve("/proc/self/exe", argv.data(), env.data());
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
