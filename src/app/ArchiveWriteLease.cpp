#include "app/ArchiveWriteLease.h"

#include <mutex>
#include <set>

#include "platform/Platform.h"

namespace zedireve::app {
namespace {

std::mutex& lease_mutex() {
    static std::mutex m;
    return m;
}

std::set<std::string>& leased_keys() {
    static std::set<std::string> keys;
    return keys;
}

}  // namespace

std::string archive_lease_key(const std::filesystem::path& archive) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(archive, ec);
    if (ec || canonical.empty()) {
        ec.clear();
        canonical = std::filesystem::absolute(archive, ec);
        if (ec) canonical = archive;
        canonical = canonical.lexically_normal();
    }
    return platform::path_key(canonical);
}

std::optional<ArchiveWriteLease> ArchiveWriteLease::try_acquire(const std::filesystem::path& archive) {
    std::string key = archive_lease_key(archive);
    std::lock_guard<std::mutex> lock(lease_mutex());
    if (!leased_keys().insert(key).second) return std::nullopt;
    return ArchiveWriteLease(std::move(key));
}

ArchiveWriteLease::ArchiveWriteLease(ArchiveWriteLease&& other) noexcept : key_(std::move(other.key_)) {
    other.key_.clear();
}

ArchiveWriteLease& ArchiveWriteLease::operator=(ArchiveWriteLease&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

ArchiveWriteLease::~ArchiveWriteLease() { release(); }

void ArchiveWriteLease::release() {
    if (key_.empty()) return;
    std::lock_guard<std::mutex> lock(lease_mutex());
    leased_keys().erase(key_);
    key_.clear();
}

}  // namespace zedireve::app
