#include "app/ArchiveWriteLease.h"

#include <map>
#include <mutex>

#include "platform/Platform.h"

namespace zedireve::app {
namespace {

struct HeldLeases {
    std::mutex mutex;
    std::map<std::uint64_t, std::filesystem::path> archives;  // by lease serial
    std::uint64_t next_serial = 1;
};

HeldLeases& held() {
    static HeldLeases leases;
    return leases;
}

}  // namespace

std::optional<ArchiveWriteLease> ArchiveWriteLease::try_acquire(const std::filesystem::path& archive) {
    HeldLeases& leases = held();
    std::lock_guard<std::mutex> lock(leases.mutex);
    for (const auto& [serial, other] : leases.archives) {
        // A doubt counts as one file: two rewrites of it would rename over each other.
        if (platform::same_file(other, archive) != platform::Sameness::Different) return std::nullopt;
    }
    const std::uint64_t serial = leases.next_serial++;
    leases.archives.emplace(serial, archive);
    return ArchiveWriteLease(serial);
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
    leases.archives.erase(serial_);
    serial_ = 0;
}

}  // namespace zedireve::app
