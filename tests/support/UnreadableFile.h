#pragma once
// A file that the code under test could read and then, while held, cannot,
// its stamp unchanged; tests run as root, where permissions alone make no
// file unreadable.
//   Windows: another handle opens it without sharing (a sharing violation,
//            Win32 error 32, as when another program holds it).
//   Linux:   its permission bits allow nobody to read it from the start, and
//            while held this thread (and the threads it starts) drops the
//            capabilities that let root read it anyway (EACCES).
// Make it before the code under test first reads the file's stamp.

#include <filesystem>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace zedireve::test {

class UnreadableFile {
public:
    explicit UnreadableFile(std::filesystem::path file) : file_(std::move(file)) {
#ifndef _WIN32
        if (::geteuid() != 0) {
            skip_reason_ = "needs root, whose reading this thread can give up";
            return;
        }
        std::error_code ec;
        std::filesystem::permissions(file_, std::filesystem::perms::none, ec);
        if (ec) skip_reason_ = "the file's permission bits cannot be set: " + ec.message();
#endif
    }
    ~UnreadableFile() { let_go(); }
    UnreadableFile(const UnreadableFile&) = delete;
    UnreadableFile& operator=(const UnreadableFile&) = delete;

    // Empty when the case can be staged here.
    const std::string& skip_reason() const { return skip_reason_; }

    // The file cannot be read from here on; false, with skip_reason() set, when that failed.
    bool hold() {
#ifdef _WIN32
        handle_ = CreateFileW(file_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) skip_reason_ = "the file cannot be opened without sharing";
        return handle_ != INVALID_HANDLE_VALUE;
#else
        if (!skip_reason_.empty()) return false;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header, caps_) != 0) {
            skip_reason_ = "capget failed";
            return false;
        }
        __user_cap_data_struct dropped[2] = {caps_[0], caps_[1]};
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (::syscall(SYS_capset, &header, dropped) != 0) {
            skip_reason_ = "capset failed";
            return false;
        }
        held_ = true;
        return true;
#endif
    }

    // The file can be read again (by root, on Linux).
    void let_go() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
#else
        if (!held_) return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        ::syscall(SYS_capset, &header, caps_);
        held_ = false;
#endif
    }

private:
    std::filesystem::path file_;
    std::string skip_reason_;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;  // the handle that shares nothing, while held
#else
    __user_cap_data_struct caps_[2] = {};  // this thread's capabilities before hold()
    bool held_ = false;
#endif
};

}  // namespace zedireve::test
