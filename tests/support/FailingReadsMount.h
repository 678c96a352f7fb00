#pragma once
// A file on a disk that fails: a FUSE file system of one read-only file,
// served by a thread of the test process itself straight over /dev/fuse (no
// FUSE library), whose reads of a chosen byte range fail with EIO, as a disk
// with a bad sector does. Every read that reaches it, by pread, by
// copy_file_range or by a read-ahead, goes through the kernel as the
// program's reads of a real disk do. A hook can also hold the first read of
// a range, so that a test acts while the reader waits inside that read. Linux only, and only as root with
// /dev/fuse; elsewhere nothing is mounted and skip_reason() says why.
//
// The mount point is /tmp/zedireve-eio.<pid>.<n>/mnt; the file is its only
// entry. stop_serving() leaves it as a driver that has gone does. The
// destructor unmounts it; the constructor first does the same for what test
// processes that have ended left behind.

#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zedireve::test {

class FailingReadsMount {
public:
    // Serves `content` as `file_name`; reads that touch bytes [fail_from,
    // fail_to) fail with EIO but for the first `good_reads` of them, the
    // rest give the bytes.
    FailingReadsMount(std::string file_name, std::vector<std::uint8_t> content, std::uint64_t fail_from,
                      std::uint64_t fail_to, int good_reads = 0)
        : name_(std::move(file_name)),
          content_(std::move(content)),
          fail_from_(fail_from),
          fail_to_(fail_to),
          good_reads_(good_reads) {
        remove_stale();
        if (::geteuid() != 0) {
            skip_reason_ = "mounting needs root";
            return;
        }
        fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            skip_reason_ = std::string("no /dev/fuse to open: ") + std::strerror(errno);
            return;
        }
        static std::atomic<int> counter{0};
        folder_ = std::filesystem::path("/tmp") /
                  (std::string(kPrefix) + std::to_string(::getpid()) + "." + std::to_string(counter++));
        std::error_code ec;
        std::filesystem::create_directories(root(), ec);
        if (ec || ::pipe2(stop_, O_CLOEXEC) != 0) {
            skip_reason_ = "the mount point or the stop pipe cannot be made";
            return;
        }
        const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (::mount("zedireve-eio", root().c_str(), "fuse", MS_NOSUID | MS_NODEV | MS_RDONLY, options.c_str()) != 0) {
            skip_reason_ = std::string("mount of a FUSE file system refused: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        server_ = std::thread([this] { serve(); });
    }

    ~FailingReadsMount() {
        if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
        if (stop_[1] >= 0) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
        }
        if (server_.joinable()) server_.join();
        for (int fd : {fd_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }

    FailingReadsMount(const FailingReadsMount&) = delete;
    FailingReadsMount& operator=(const FailingReadsMount&) = delete;

    // Ends the server as the death of its process would: the mount stays,
    // and every access to it fails with ENOTCONN from then on.
    void stop_serving() {
        if (stop_[1] >= 0) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
        }
        if (server_.joinable()) server_.join();
        if (fd_ >= 0) ::close(fd_);  // the last one: the kernel drops the connection
        fd_ = -1;
    }

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    std::filesystem::path root() const { return folder_ / "mnt"; }
    // The served file.
    std::filesystem::path file() const { return root() / name_; }
    // Reads that failed so far.
    int failed_reads() const { return failed_reads_.load(); }

    // Runs `hook` on the server's thread when a read first touches bytes
    // [from, to), before that read is answered: the reader waits in its read
    // until the hook returns.
    void on_first_read(std::uint64_t from, std::uint64_t to, std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(hook_mutex_);
        hook_from_ = from;
        hook_to_ = to;
        hook_ = std::move(hook);
    }

private:
    static constexpr const char* kPrefix = "zedireve-eio.";
    static constexpr std::uint64_t kFileNode = 2;

    void serve() {
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1u << 20));
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;  // ENOENT: interrupted
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // ENODEV: unmounted
            const auto* in = reinterpret_cast<const fuse_in_header*>(buffer.data());
            answer(*in, buffer.data() + sizeof(fuse_in_header));
        }
    }

    void answer(const fuse_in_header& in, const char* arg) {
        switch (in.opcode) {
        case FUSE_INIT: {
            const auto* init = reinterpret_cast<const fuse_init_in*>(arg);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init->max_readahead;
            out.max_write = 4096;
            out.time_gran = 1;
            return reply(in, 0, &out, sizeof out);
        }
        case FUSE_LOOKUP: {
            if (in.nodeid != FUSE_ROOT_ID || name_ != arg) return reply(in, -ENOENT);
            fuse_entry_out out{};
            out.nodeid = kFileNode;
            fill(out.attr, kFileNode);
            return reply(in, 0, &out, sizeof out);
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            fill(out.attr, in.nodeid);
            return reply(in, 0, &out, sizeof out);
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_out out{};
            // Each read comes here as the caller asked it, never from a cache.
            if (in.opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
            return reply(in, 0, &out, sizeof out);
        }
        case FUSE_READ: {
            const auto* read = reinterpret_cast<const fuse_read_in*>(arg);
            const std::uint64_t size = content_.size();
            const std::uint64_t from = std::min<std::uint64_t>(read->offset, size);
            const std::uint64_t to = std::min<std::uint64_t>(read->offset + read->size, size);
            if (std::function<void()> hook = take_hook(from, to)) hook();
            if (from < fail_to_ && to > fail_from_ && from < to && good_reads_-- <= 0) {
                ++failed_reads_;
                return reply(in, -EIO);
            }
            return reply(in, 0, content_.data() + from, static_cast<std::size_t>(to - from));
        }
        case FUSE_READDIR: return reply(in, 0);  // an empty listing
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = 4096;
            out.st.namelen = 255;
            out.st.frsize = 4096;
            return reply(in, 0, &out, sizeof out);
        }
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        case FUSE_ACCESS: return reply(in, 0);
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: return;  // no answer is awaited
        case FUSE_DESTROY: return reply(in, 0);
        case FUSE_SETATTR:
        case FUSE_MKNOD:
        case FUSE_MKDIR:
        case FUSE_UNLINK:
        case FUSE_RMDIR:
        case FUSE_RENAME:
        case FUSE_RENAME2:
        case FUSE_LINK:
        case FUSE_SYMLINK:
        case FUSE_CREATE:
        case FUSE_WRITE: return reply(in, -EROFS);
        default: return reply(in, -ENOSYS);
        }
    }

    // The hook of a range that [from, to) touches, once.
    std::function<void()> take_hook(std::uint64_t from, std::uint64_t to) {
        std::lock_guard<std::mutex> lock(hook_mutex_);
        if (!hook_ || from >= hook_to_ || to <= hook_from_) return {};
        return std::exchange(hook_, {});
    }

    void fill(fuse_attr& attr, std::uint64_t node) const {
        attr.ino = node;
        attr.nlink = node == kFileNode ? 1 : 2;
        attr.mode = node == kFileNode ? (S_IFREG | 0444) : (S_IFDIR | 0555);
        attr.size = node == kFileNode ? content_.size() : 0;
        attr.blocks = (attr.size + 511) / 512;
        attr.blksize = 4096;
    }

    void reply(const fuse_in_header& in, int error, const void* data = nullptr, std::size_t size = 0) {
        std::vector<char> message(sizeof(fuse_out_header) + size);
        fuse_out_header header{};
        header.len = static_cast<std::uint32_t>(message.size());
        header.error = error;
        header.unique = in.unique;
        std::memcpy(message.data(), &header, sizeof header);
        if (size > 0) std::memcpy(message.data() + sizeof header, data, size);
        // A request interrupted meanwhile is answered in vain (ENOENT); nothing to do.
        [[maybe_unused]] const ssize_t n = ::write(fd_, message.data(), message.size());
    }

    // Mounts of test processes that have ended: their server went with them.
    static void remove_stale() {
        DIR* tmp = ::opendir("/tmp");
        if (tmp == nullptr) return;
        while (const dirent* entry = ::readdir(tmp)) {
            const std::string name = entry->d_name;
            if (name.rfind(kPrefix, 0) != 0) continue;
            const std::string rest = name.substr(std::strlen(kPrefix));
            const long pid = std::strtol(rest.c_str(), nullptr, 10);
            if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
            const std::filesystem::path folder = std::filesystem::path("/tmp") / name;
            ::umount2((folder / "mnt").c_str(), MNT_DETACH);
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
        ::closedir(tmp);
    }

    std::string name_;
    std::vector<std::uint8_t> content_;
    std::uint64_t fail_from_;
    std::uint64_t fail_to_;
    int good_reads_;  // reads of the range still to give the bytes (the server's thread only)
    std::filesystem::path folder_;
    std::string skip_reason_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};  // written to end the server
    bool mounted_ = false;
    std::atomic<int> failed_reads_{0};
    std::mutex hook_mutex_;  // guards the three below
    std::uint64_t hook_from_ = 0;
    std::uint64_t hook_to_ = 0;
    std::function<void()> hook_;  // on_first_read's, until a read takes it
    std::thread server_;  // last: started once the rest is set
};

}  // namespace zedireve::test

#endif  // _WIN32
