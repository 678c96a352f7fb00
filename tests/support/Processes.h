#pragma once
// Process ids for tests of process liveness.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zedireve::test {

// The id of a child process that has ended and been reaped (fork and _exit on
// Linux; on Windows "cmd /c exit", waited for, its handles closed). -1 when
// no child could be started.
inline long ended_process_id() {
#ifdef _WIN32
    std::wstring command = L"cmd.exe /c exit 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &child))
        return -1;
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return static_cast<long>(child.dwProcessId);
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

}  // namespace zedireve::test
