#pragma once
// Makes writes past a size fail, for tests of write failures: while it lives,
// RLIMIT_FSIZE is lowered and SIGXFSZ ignored, so write(2) returns EFBIG.
// Windows has no such limit: there `kAvailable` is false, the limit is never
// in force, and the tests that need it skip.

#include <cstdint>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

namespace zedireve::test {

class FileSizeLimit {
public:
#ifdef _WIN32
    static constexpr bool kAvailable = false;
    static constexpr const char* kSkipReason = "Windows has no per-process file-size limit";
    explicit FileSizeLimit(std::uint64_t) {}
    bool ok() const { return false; }
#else
    static constexpr bool kAvailable = true;
    static constexpr const char* kSkipReason = "";
    explicit FileSizeLimit(std::uint64_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        if (getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
        rlimit small = old_;
        small.rlim_cur = static_cast<rlim_t>(bytes);
        ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        if (ok_) setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }  // the limit is in force
#endif
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
#ifndef _WIN32
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
    bool ok_ = false;
#endif
};

}  // namespace zedireve::test
