#pragma once
// Named pipes (FIFOs) planted where a reader expects a file, for tests that
// the reader refuses them instead of waiting for a writer that never comes.
// Linux only: Windows keeps its named pipes apart from file paths, so there
// `kAvailable` is false and the tests that need one skip.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zedireve::test {

#ifdef _WIN32
inline constexpr bool kNamedPipesAvailable = false;
inline constexpr const char* kNoNamedPipesReason = "Windows has no named pipes at file paths";
inline bool make_named_pipe(const std::filesystem::path&) { return false; }
#else
inline constexpr bool kNamedPipesAvailable = true;
inline constexpr const char* kNoNamedPipesReason = "";
inline bool make_named_pipe(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }
#endif

// How long ends_within gives a body: one blocked on a pipe waits for ever,
// and a minute tells it from one slowed by a busy machine.
inline constexpr std::chrono::milliseconds kBlockedLimit{60000};

// Runs `body` on a thread of its own and tells whether it ended within
// `limit`. A body still waiting on the named pipe `pipe` then is set free by
// opening the pipe for writing until it ends, so a failing test ends too.
inline bool ends_within(std::chrono::milliseconds limit, const std::filesystem::path& pipe,
                        const std::function<void()>& body) {
    std::future<void> done = std::async(std::launch::async, body);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
#ifndef _WIN32
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
#else
    (void)pipe;
#endif
    done.get();
    return false;
}

}  // namespace zedireve::test
