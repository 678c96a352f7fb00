#pragma once
// Makes thread creation fail, for tests of services whose worker cannot start:
// while it lives, the default thread attributes ask for a stack no address
// space can hold. Windows has no default thread attributes: there `kAvailable`
// is false, thread creation is never made to fail, and the tests that need it
// skip.

#include <cstddef>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace zedireve::test {

class ThreadStartFailure {
public:
#ifdef _WIN32
    static constexpr bool kAvailable = false;
    static constexpr const char* kSkipReason =
        "the Windows thread library has no default attributes that make thread creation fail";
    ThreadStartFailure() = default;
    bool ok() const { return false; }
#else
    static constexpr bool kAvailable = true;
    static constexpr const char* kSkipReason = "";
    ThreadStartFailure() {
        if (pthread_getattr_default_np(&saved_) != 0) return;
        pthread_attr_init(&huge_);
        ok_ = pthread_attr_setstacksize(&huge_, std::size_t{1} << 46) == 0 && pthread_setattr_default_np(&huge_) == 0;
    }
    ~ThreadStartFailure() {
        if (ok_) pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&huge_);
        pthread_attr_destroy(&saved_);
    }
    bool ok() const { return ok_; }  // thread creation fails now
#endif
    ThreadStartFailure(const ThreadStartFailure&) = delete;
    ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;

private:
#ifndef _WIN32
    pthread_attr_t saved_{};
    pthread_attr_t huge_{};
    bool ok_ = false;
#endif
};

}  // namespace zedireve::test
