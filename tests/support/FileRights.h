#pragma once
// The rights of files as tests stage and read them: the umask for a scope,
// ACLs set and read as text, and the file any program makes (`touch`), to
// which a writer's new file is compared. Linux.

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zedireve::test {

// The process's umask for a scope.
struct UmaskFor {
    mode_t old;
    explicit UmaskFor(mode_t mask) : old(::umask(mask)) {}
    ~UmaskFor() { ::umask(old); }
    UmaskFor(const UmaskFor&) = delete;
    UmaskFor& operator=(const UmaskFor&) = delete;
};

// `text` set as `path`'s ACL of `type`; false where the disk keeps none.
inline bool set_acl_text(const std::filesystem::path& path, acl_type_t type, const char* text) {
    acl_t acl = acl_from_text(text);
    const bool set = acl != nullptr && acl_set_file(path.c_str(), type, acl) == 0;
    if (acl != nullptr) acl_free(acl);
    return set;
}

// `text` set as `folder`'s default ACL; false where the disk keeps none.
inline bool set_default_acl(const std::filesystem::path& folder, const char* text) {
    return set_acl_text(folder, ACL_TYPE_DEFAULT, text);
}

// The access ACL of `file` as text, its mode's three entries where it has none.
inline std::string acl_text(const std::filesystem::path& file) {
    acl_t acl = acl_get_file(file.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) return "unreadable";
    char* text = acl_to_any_text(acl, nullptr, ',', 0);
    std::string out = text ? text : "";
    acl_free(text);
    acl_free(acl);
    return out;
}

// A new empty file at `path` made as `touch` makes it (open with 0666: the
// umask and the folder's default ACL); false when it cannot be made.
inline bool touch(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace zedireve::test
