#include "app/ArchiveWriteLease.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Platform.h"

namespace zedireve::app {
namespace {

struct HeldLeases {
    struct Lease {
        std::filesystem::path archive;
        std::thread::id thread;  // the thread that took it
    };
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::uint64_t, Lease> leases;  // by lease serial
    std::uint64_t next_serial = 1;
    std::size_t waiting = 0;                // askers waiting on `released`
};

HeldLeases& held() {
    static HeldLeases leases;
    return leases;
}

}  // namespace

std::optional<ArchiveWriteLease> ArchiveWriteLease::try_acquire(const std::filesystem::path& archive) {
    HeldLeases& leases = held();
    std::unique_lock<std::mutex> lock(leases.mutex);
    for (;;) {
        bool doubt = false;
        for (const auto& [serial, other] : leases.leases) {
            const platform::Sameness answer = platform::same_file(other.archive, archive);
            if (platform::surely_same(answer)) return std::nullopt;
            // A doubt counts as one file: two rewrites of it would rename over each other.
            if (platform::may_be_same(answer)) {
                if (other.thread == std::this_thread::get_id()) return std::nullopt;
                doubt = true;
            }
        }
        if (!doubt) break;
        ++leases.waiting;
        leases.released.wait(lock);
        --leases.waiting;
    }
    const std::uint64_t serial = leases.next_serial++;
    leases.leases.emplace(serial, HeldLeases::Lease{archive, std::this_thread::get_id()});
    return ArchiveWriteLease(serial);
}

std::size_t ArchiveWriteLease::waiting() {
    HeldLeases& leases = held();
    std::lock_guard<std::mutex> lock(leases.mutex);
    return leases.waiting;
}

ArchiveWriteLease::ArchiveWriteLease(ArchiveWriteLease&& other) noexcept : serial_(other.serial_) {
    other.serial_ = 0;
}

ArchiveWriteLease& ArchiveWriteLease::operator=(ArchiveWriteLease&& other) noexcept {
    if (this != &other) {
        release();
        serial_ = other.serial_;
        other.serial_ = 0;
    }
    return *this;
}

ArchiveWriteLease::~ArchiveWriteLease() { release(); }

void ArchiveWriteLease::release() {
    if (serial_ == 0) return;
    HeldLeases& leases = held();
    std::lock_guard<std::mutex> lock(leases.mutex);
    leases.leases.erase(serial_);
    leases.released.notify_all();
    serial_ = 0;
}

}  // namespace zedireve::app
