#include "fs/LockFile.h"

// The lock's name (both systems); where each system puts it is in
// linux/LockFile.cpp and windows/LockFile.cpp.

#include "fs/Result.h"
#include "fs/Sha256.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

namespace {

// The end of every lock file's name, and the parts before it.
constexpr std::string_view kLockSuffix = ".zedireve-lock";
constexpr std::size_t kReadableBytes = 32;
constexpr std::size_t kDigestDigits = 32;

bool readable_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

// "<readable>~<digest>.zedireve-lock", where the readable part is the plain
// bytes of the folded name (a run of others as one "_"), and the digest the
// first digits of the SHA-256 of `key`.
std::string lock_file_name(std::string_view folded_name, std::string_view key) {
    std::string name;
    for (const char c : folded_name) {
        if (name.size() == kReadableBytes) break;
        if (readable_byte(c))
            name.push_back(c);
        else if (name.empty() || name.back() != '_')
            name.push_back('_');
    }
    if (!name.empty() && name.front() == '-') name.front() = '_';  // never read as an option
    Sha256 digest;
    digest.update({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    name += '~';
    name += digest.finalize_hex().substr(0, kDigestDigits);
    name += kLockSuffix;
    return name;
}

bool is_lock_file_name(const stdfs::path& file_name) {
    const std::string name = path_to_utf8(file_name);
    const std::size_t tail = kDigestDigits + kLockSuffix.size();
    if (name.size() <= tail || !name.ends_with(kLockSuffix)) return false;
    const std::size_t tilde = name.size() - tail - 1;
    if (name[tilde] != '~' || tilde > kReadableBytes) return false;
    for (std::size_t i = tilde + 1; i < tilde + 1 + kDigestDigits; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    for (std::size_t i = 0; i < tilde; ++i)
        if (!readable_byte(name[i]) || (i == 0 && name[i] == '-')) return false;
    return true;
}

}  // namespace zedireve::fs
